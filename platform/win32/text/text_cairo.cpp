#include "text_cairo.h"

#include <string>
#include <vector>

#include "../dialog_font.h"
#include "code_page_text.h"

namespace text {

namespace {

// DejaVu Sans is wider than the dialog font: its glyphs are drawn narrower
// than they are tall, at these sizes for the dialog font's cell height.
constexpr double kGlyphWidth = 9.5;
constexpr double kGlyphHeight = 11.0;

// The faces that have each code page's script: DejaVu Sans for the
// alphabets (Latin, Greek, Cyrillic, Hebrew, Arabic), else the script's
// own face, which has the Latin letters too. The double-byte pages share
// one TrueType face with kana, hangul and both Chinese scripts (cairo's
// subsetting of the CID-keyed CFF faces that Debian also has leaks).
const char* ScriptFace(unsigned code_page) {
    switch (code_page) {
    case 932:
    case 936:
    case 949:
    case 950: return "WenQuanYi Micro Hei";
    case 874: return "Loma";
    default: return nullptr;
    }
}
constexpr const char* kAlphabetFace = "DejaVu Sans";

// The glyphs of one face and width drawn together.
struct Run {
    const char* face = kAlphabetFace;
    bool wide = false;  // double-byte characters: a square cell
    std::vector<cairo_glyph_t> glyphs;
    // Each glyph's character, so a document's reader gets the text back
    // (a face may give one glyph to several characters).
    std::string utf8;
    std::vector<cairo_text_cluster_t> clusters;
};

void SelectFace(cairo_t* cr, const Font& font, const char* face, bool wide) {
    cairo_select_font_face(cr, face, font.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           font.weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    double scale = static_cast<double>(font.height) / dialog_font::kHeight;
    // Bold glyphs are wider still; they keep the same advances. A wide
    // character fills its cell.
    double width = wide ? CharAdvance(font, "\x81\x81") : kGlyphWidth * scale * (font.weight >= 600 ? 0.9 : 1.0);
    cairo_matrix_t matrix;
    cairo_matrix_init_scale(&matrix, width, kGlyphHeight * scale);
    cairo_set_font_matrix(cr, &matrix);
}

// The glyph of one character in a face, or false when the face has none.
bool GlyphOf(cairo_t* cr, const Font& font, const char* face, char32_t u, unsigned long& index) {
    SelectFace(cr, font, face, false);
    std::string utf8 = Utf8Of(u);
    cairo_glyph_t* glyphs = nullptr;
    int count = 0;
    cairo_status_t status = cairo_scaled_font_text_to_glyphs(cairo_get_scaled_font(cr), 0, 0, utf8.data(),
                                                             static_cast<int>(utf8.size()), &glyphs, &count, nullptr,
                                                             nullptr, nullptr);
    bool ok = status == CAIRO_STATUS_SUCCESS && count == 1 && glyphs[0].index != 0;
    if (ok) index = glyphs[0].index;
    cairo_glyph_free(glyphs);
    return ok;
}

void Stroke(cairo_t* cr, double x0, double x1, double y, double thickness) {
    cairo_rectangle(cr, x0, y, x1 - x0, thickness);
    cairo_fill(cr);
}

}  // namespace

void SetColour(cairo_t* cr, std::uint32_t colorref) {
    cairo_set_source_rgb(cr, (colorref & 0xFF) / 255.0, ((colorref >> 8) & 0xFF) / 255.0,
                         ((colorref >> 16) & 0xFF) / 255.0);
}

void DrawLine(cairo_t* cr, const Font& font, const Line& line, double x, double top, int tab_width) {
    cairo_save(cr);
    Metrics m = MetricsOf(font);
    double baseline = top + m.ascent;
    const char* faces[2] = {ScriptFace(font.code_page), kAlphabetFace};
    std::vector<Run> runs;
    auto run = [&](const char* face, bool wide) -> Run& {
        for (Run& r : runs)
            if (r.face == face && r.wide == wide) return r;
        runs.push_back(Run{face, wide, {}});
        return runs.back();
    };
    double pen = 0;
    double underline_from = 0, underline_to = 0;
    const std::string& s = line.text;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = CharLength(font.code_page, s, i);
        auto c = static_cast<unsigned char>(s[i]);
        double start = pen;
        if (c == '\t' && tab_width > 0) {
            pen = (static_cast<int>(pen) / tab_width + 1) * tab_width;
        } else {
            std::string_view character(s.data() + i, n);
            char32_t u = c > ' ' ? CodePoint(font.code_page, character) : 0;
            unsigned long index = 0;
            for (const char* face : faces) {
                if (u == 0 || u == 0xFFFD || face == nullptr || !GlyphOf(cr, font, face, u, index)) continue;
                Run& r = run(face, n == 2);
                r.glyphs.push_back({index, x + pen, baseline});
                std::string utf8 = Utf8Of(u);
                r.utf8 += utf8;
                r.clusters.push_back({static_cast<int>(utf8.size()), 1});
                break;
            }
            pen += CharAdvance(font, character);
        }
        if (static_cast<int>(i) == line.underline) {
            underline_from = start;
            underline_to = pen;
        }
        i += n;
    }
    for (Run& r : runs) {
        SelectFace(cr, font, r.face, r.wide);
        cairo_show_text_glyphs(cr, r.utf8.data(), static_cast<int>(r.utf8.size()), r.glyphs.data(),
                               static_cast<int>(r.glyphs.size()), r.clusters.data(),
                               static_cast<int>(r.clusters.size()), cairo_text_cluster_flags_t{});
    }
    double thickness = font.height >= 26 ? font.height / 13.0 : 1.0;
    if (underline_to > underline_from) Stroke(cr, x + underline_from, x + underline_to, baseline + 1, thickness);
    if (font.underline) Stroke(cr, x, x + pen, baseline + 1, thickness);
    if (font.strike_out) Stroke(cr, x, x + pen, baseline - m.ascent / 3.0, thickness);
    cairo_restore(cr);
}

Layout DrawInBox(cairo_t* cr, const Font& font, std::string_view s, const Box& box, unsigned flags) {
    Layout layout = Lay(font, s, box.right - box.left, flags);
    cairo_save(cr);
    if ((flags & kNoClip) == 0) {
        cairo_rectangle(cr, box.left, box.top, box.right - box.left, box.bottom - box.top);
        cairo_clip(cr);
    }
    int tab = TabWidth(font, flags);
    int top = FirstTop(layout, box, flags);
    for (const Line& line : layout.lines) {
        DrawLine(cr, font, line, LineLeft(line, box, flags), top, tab);
        top += layout.line_height;
    }
    cairo_restore(cr);
    return layout;
}

}  // namespace text

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig, under cairo, keeps allocations of its own it never frees; the
// leak checker is told, so that it still reports ours.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif
