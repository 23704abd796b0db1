#include "text_cairo.h"

#include <string>
#include <vector>

#include "../dialog_font.h"

namespace text {

namespace {

// DejaVu Sans is wider than the dialog font: its glyphs are drawn narrower
// than they are tall, at these sizes for the dialog font's cell height.
constexpr double kGlyphWidth = 9.5;
constexpr double kGlyphHeight = 11.0;

// Windows-1252's characters from 80h to 9Fh.
constexpr std::uint16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string Utf8(unsigned char c) {
    unsigned u = c >= 0x80 && c < 0xA0 ? kHighControls[c - 0x80] : c;
    std::string out;
    if (u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
    return out;
}

void SelectFace(cairo_t* cr, const Font& font) {
    cairo_select_font_face(cr, "DejaVu Sans", font.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           font.weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    double scale = static_cast<double>(font.height) / dialog_font::kHeight;
    // Bold glyphs are wider still; they keep the same advances.
    double width = kGlyphWidth * scale * (font.weight >= 600 ? 0.9 : 1.0);
    cairo_matrix_t matrix;
    cairo_matrix_init_scale(&matrix, width, kGlyphHeight * scale);
    cairo_set_font_matrix(cr, &matrix);
}

// The glyph of one character, or false when the face has none.
bool GlyphOf(cairo_scaled_font_t* scaled, unsigned char c, unsigned long& index) {
    std::string utf8 = Utf8(c);
    cairo_glyph_t* glyphs = nullptr;
    int count = 0;
    cairo_status_t status = cairo_scaled_font_text_to_glyphs(scaled, 0, 0, utf8.data(), static_cast<int>(utf8.size()),
                                                             &glyphs, &count, nullptr, nullptr, nullptr);
    bool ok = status == CAIRO_STATUS_SUCCESS && count == 1;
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
    SelectFace(cr, font);
    cairo_scaled_font_t* scaled = cairo_get_scaled_font(cr);
    Metrics m = MetricsOf(font);
    double baseline = top + m.ascent;
    std::vector<cairo_glyph_t> glyphs;
    double pen = 0;
    double underline_from = 0, underline_to = 0;
    for (std::size_t i = 0; i < line.text.size(); ++i) {
        auto c = static_cast<unsigned char>(line.text[i]);
        double start = pen;
        if (c == '\t' && tab_width > 0) {
            pen = (static_cast<int>(pen) / tab_width + 1) * tab_width;
        } else {
            unsigned long index = 0;
            if (c > ' ' && GlyphOf(scaled, c, index)) glyphs.push_back({index, x + pen, baseline});
            pen += Advance(font, c);
        }
        if (static_cast<int>(i) == line.underline) {
            underline_from = start;
            underline_to = pen;
        }
    }
    if (!glyphs.empty()) cairo_show_glyphs(cr, glyphs.data(), static_cast<int>(glyphs.size()));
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
