#include "text_layout.h"

#include <algorithm>

#include "../dialog_font.h"

namespace text {

namespace {

// Scales a size at the dialog font's height to `height`, rounded.
int Scaled(int value, int height) { return (value * height + dialog_font::kHeight / 2) / dialog_font::kHeight; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A paragraph with its prefix characters taken out.
struct Paragraph {
    std::string text;
    int underline = -1;
};

Paragraph TakePrefixes(std::string_view text, bool prefixes) {
    Paragraph p;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (prefixes && text[i] == '&') {
            if (i + 1 >= text.size()) break;  // a last '&' shows nothing
            if (text[i + 1] != '&') p.underline = static_cast<int>(p.text.size());
            ++i;
        }
        p.text += text[i];
    }
    return p;
}

// The parts between line ends (CR LF, LF or CR).
std::vector<std::string_view> Paragraphs(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
        out.push_back(text.substr(start, i - start));
        if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    return out;
}

Line MakeLine(const Font& font, const Paragraph& p, std::size_t begin, std::size_t end, int tab) {
    Line line;
    line.text = p.text.substr(begin, end - begin);
    if (p.underline >= static_cast<int>(begin) && p.underline < static_cast<int>(end))
        line.underline = p.underline - static_cast<int>(begin);
    line.width = Width(font, line.text, tab);
    return line;
}

// Greedy breaking at blanks; a word wider than the line stands alone.
void Break(const Font& font, const Paragraph& p, int limit, int tab, std::vector<Line>& lines) {
    const std::string& s = p.text;
    std::size_t n = s.size();
    std::size_t start = 0;
    do {
        std::size_t fit = std::string::npos;
        std::size_t i = start;
        while (i < n || fit == std::string::npos) {
            std::size_t j = i;
            while (j < n && IsBlank(s[j])) ++j;
            while (j < n && !IsBlank(s[j])) ++j;
            int w = Width(font, std::string_view(s).substr(start, j - start), tab);
            if (w > limit && fit != std::string::npos) break;
            fit = j;
            i = j;
            if (i >= n) break;
        }
        // Blanks at a break belong to neither line.
        std::size_t end = fit;
        std::size_t next = fit;
        if (next < n) {
            while (end > start && IsBlank(s[end - 1])) --end;
            while (next < n && IsBlank(s[next])) ++next;
        }
        lines.push_back(MakeLine(font, p, start, end, tab));
        start = next;
    } while (start < n);
}

// Cuts a line that is too wide and ends it with "...".
void Ellipsis(const Font& font, Line& line, int limit, int tab) {
    if (line.width <= limit) return;
    int dots = Width(font, "...");
    while (!line.text.empty() && Width(font, line.text, tab) + dots > limit) line.text.pop_back();
    if (line.underline >= static_cast<int>(line.text.size())) line.underline = -1;
    line.text += "...";
    line.width = Width(font, line.text, tab);
}

}  // namespace

int CellHeight(long lf_height) {
    if (lf_height == 0) return dialog_font::kHeight;
    if (lf_height > 0) return static_cast<int>(std::min<long>(lf_height, 4096));
    long h = std::min<long>(-lf_height, 4096);
    return static_cast<int>((h * dialog_font::kHeight + dialog_font::kCharHeight / 2) / dialog_font::kCharHeight);
}

Metrics MetricsOf(const Font& font) {
    Metrics m;
    int h = std::max(font.height, 1);
    m.height = h;
    m.ascent = Scaled(dialog_font::kAscent, h);
    m.descent = h - m.ascent;
    m.internal_leading = Scaled(dialog_font::kInternalLeading, h);
    m.external_leading = 0;
    m.ave_char_width = std::max(Scaled(dialog_font::kAveCharWidth, h), 1);
    m.max_char_width = std::max(Scaled(dialog_font::kMaxCharWidth, h), 1);
    return m;
}

int Advance(const Font& font, unsigned char c) { return Scaled(dialog_font::Advance(c), std::max(font.height, 1)); }

int Width(const Font& font, std::string_view s, int tab_width) {
    int x = 0;
    for (char c : s) {
        if (c == '\t' && tab_width > 0)
            x = (x / tab_width + 1) * tab_width;
        else
            x += Advance(font, static_cast<unsigned char>(c));
    }
    return x;
}

int TabWidth(const Font& font, unsigned flags) {
    return (flags & kExpandTabs) != 0 ? 8 * MetricsOf(font).ave_char_width : 0;
}

Layout Lay(const Font& font, std::string_view s, int width, unsigned flags) {
    Layout layout;
    Metrics m = MetricsOf(font);
    layout.line_height = m.height + ((flags & kExternalLeading) != 0 ? m.external_leading : 0);
    int tab = TabWidth(font, flags);
    bool prefixes = (flags & kNoPrefix) == 0;
    if ((flags & kSingleLine) != 0) {
        std::string joined;
        for (char c : s)
            if (c != '\r' && c != '\n') joined += c;
        Paragraph p = TakePrefixes(joined, prefixes);
        layout.lines.push_back(MakeLine(font, p, 0, p.text.size(), tab));
    } else {
        for (std::string_view part : Paragraphs(s)) {
            Paragraph p = TakePrefixes(part, prefixes);
            if ((flags & kWordBreak) != 0)
                Break(font, p, width, tab, layout.lines);
            else
                layout.lines.push_back(MakeLine(font, p, 0, p.text.size(), tab));
        }
    }
    for (Line& line : layout.lines) {
        if ((flags & kAnyEllipsis) != 0) Ellipsis(font, line, width, tab);
        layout.width = std::max(layout.width, line.width);
    }
    return layout;
}

int FirstTop(const Layout& layout, const Box& box, unsigned flags) {
    if ((flags & kSingleLine) == 0) return box.top;
    if ((flags & kBottom) != 0) return box.bottom - layout.height();
    if ((flags & kVCenter) != 0) return box.top + (box.bottom - box.top - layout.height()) / 2;
    return box.top;
}

int LineLeft(const Line& line, const Box& box, unsigned flags) {
    if ((flags & kRight) != 0) return box.right - line.width;
    if ((flags & kCenter) != 0) return box.left + (box.right - box.left - line.width) / 2;
    return box.left;
}

}  // namespace text
