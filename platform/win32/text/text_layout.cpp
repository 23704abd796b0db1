#include "text_layout.h"

#include <thai/thbrk.h>

#include <algorithm>
#include <mutex>

#include "../dialog_font.h"
#include "code_page_text.h"

namespace text {

namespace {

// Scales a size at the dialog font's height to `height`, rounded.
int Scaled(int value, int height) { return (value * height + dialog_font::kHeight / 2) / dialog_font::kHeight; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A double-byte character's cell at the dialog font's height.
constexpr int kDoubleAdvance = 12;

// Thai vowels and tone marks above or below a consonant (their bytes in
// code page 874).
bool IsThaiMark(unsigned char c) { return c == 0xD1 || (c >= 0xD4 && c <= 0xDA) || (c >= 0xE7 && c <= 0xEE); }
// Thai vowels that follow a consonant in a syllable, and those written
// before it: a line begins neither with the one nor ends with the other.
bool IsThaiFollowing(unsigned char c) { return c == 0xD0 || c == 0xD2 || c == 0xD3 || c == 0xE6; }
bool IsThaiLeading(unsigned char c) { return c >= 0xE0 && c <= 0xE4; }
bool IsThai(unsigned char c) { return c >= 0xA1 && c <= 0xFB; }

// Characters a line does not begin with (closing marks, stops) or end
// with (opening marks), in the double-byte pages' scripts.
bool NoLineStart(char32_t u) {
    switch (u) {
    case ')': case ']': case '}': case '.': case ',': case '!': case '?': case ':': case ';': case '%':
    case 0x3001: case 0x3002: case 0xFF0C: case 0xFF0E: case 0xFF09: case 0x300D: case 0x300F: case 0x3009:
    case 0x300B: case 0x3011: case 0xFF01: case 0xFF1F: case 0xFF1A: case 0xFF1B: case 0x30FC: case 0x30FB:
    case 0xFF5D: case 0xFF3D: case 0x2019: case 0x201D: case 0xFF05:
        return true;
    default: return false;
    }
}
bool NoLineEnd(char32_t u) {
    switch (u) {
    case '(': case '[': case '{': case 0xFF08: case 0x300C: case 0x300E: case 0x3008: case 0x300A: case 0x3010:
    case 0xFF5B: case 0xFF3B: case 0x2018: case 0x201C:
        return true;
    default: return false;
    }
}

// Where the words of a Thai text (code page 874, whose Thai letters are
// those of TIS-620) end, by the host's Thai word list: the positions a line
// may break before. Empty when the list cannot be read.
std::vector<bool> ThaiWordEnds(std::string_view s) {
    static std::mutex lock;
    static ThBrk* words = th_brk_new(nullptr);  // kept for the process
    std::vector<bool> ends;
    if (words == nullptr) return ends;
    std::string text(s);
    std::vector<int> positions(s.size() + 1);
    int n = 0;
    {
        std::lock_guard guard(lock);
        n = th_brk_find_breaks(words, reinterpret_cast<const thchar_t*>(text.c_str()), positions.data(),
                               positions.size());
    }
    ends.assign(s.size() + 1, false);
    for (int i = 0; i < n; ++i)
        if (positions[i] > 0 && static_cast<std::size_t>(positions[i]) <= s.size()) ends[positions[i]] = true;
    return ends;
}

// Whether a line may break between the character that ends at `at` and
// the one that starts there (`previous` is where the first starts): after
// a word and its blanks; between the characters of scripts written
// without blanks where their rules allow: double-byte characters, Thai
// words (`thai_words`, else between syllables).
bool MayBreakAt(const Font& font, std::string_view s, std::size_t previous, std::size_t at,
                const std::vector<bool>& thai_words) {
    auto before = static_cast<unsigned char>(s[at - 1]);
    auto after = static_cast<unsigned char>(s[at]);
    if (IsBlank(s[at])) return false;
    if (IsBlank(s[previous])) return true;
    unsigned page = font.code_page;
    if (IsDoubleBytePage(page)) {
        std::size_t here = CharLength(page, s, at);
        bool wide_before = at - previous == 2, wide_after = here == 2;
        if (!wide_before && !wide_after) return false;
        return !NoLineStart(CodePoint(page, s.substr(at, here))) &&
               !NoLineEnd(CodePoint(page, s.substr(previous, at - previous)));
    }
    if (page == 874) {
        if (!IsThai(before) || !IsThai(after)) return false;
        if (!thai_words.empty()) return thai_words[at];
        return !IsThaiMark(after) && !IsThaiFollowing(after) && !IsThaiLeading(before);
    }
    return false;
}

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

// Greedy breaking where the script allows; a word wider than the line
// stands alone.
void Break(const Font& font, const Paragraph& p, int limit, int tab, std::vector<Line>& lines) {
    std::string_view s = p.text;
    std::size_t n = s.size();
    std::size_t start = 0;
    std::vector<bool> thai_words = font.code_page == 874 ? ThaiWordEnds(s) : std::vector<bool>();
    do {
        // The ends a line from `start` may have, the farthest that fits.
        std::size_t fit = std::string::npos;
        for (std::size_t previous = start, at = start + CharLength(font.code_page, s, start);; ) {
            if (at >= n || MayBreakAt(font, s, previous, at, thai_words)) {
                std::size_t end = at;
                while (end > start && IsBlank(s[end - 1]) && at < n) --end;
                if (end == start && at < n) {  // leading blanks go with the first word
                    previous = at;
                    at += CharLength(font.code_page, s, at);
                    continue;
                }
                bool fits = Width(font, s.substr(start, end - start), tab) <= limit;
                if (!fits && fit != std::string::npos) break;
                fit = at;
                if (!fits || at >= n) break;
            }
            previous = at;
            at += CharLength(font.code_page, s, at);
        }
        // Blanks at a break belong to neither line.
        std::size_t end = std::min(fit, n);
        std::size_t next = end;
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
    while (!line.text.empty() && Width(font, line.text, tab) + dots > limit) {
        // Whole characters go: the last one may be two bytes.
        std::size_t last = 0;
        for (std::size_t at = 0; at < line.text.size(); at += CharLength(font.code_page, line.text, at)) last = at;
        line.text.resize(last);
    }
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

int CharAdvance(const Font& font, std::string_view character) {
    if (character.empty()) return 0;
    if (character.size() == 2) return Scaled(kDoubleAdvance, std::max(font.height, 1));
    auto c = static_cast<unsigned char>(character[0]);
    // Thai letters are the width of the average letter; the table is
    // Western's.
    if (font.code_page == 874 && IsThai(c))
        return IsThaiMark(c) ? 0 : Scaled(dialog_font::kAveCharWidth + 1, std::max(font.height, 1));
    return Advance(font, c);
}

int Width(const Font& font, std::string_view s, int tab_width) {
    int x = 0;
    for (std::size_t at = 0; at < s.size();) {
        std::size_t n = CharLength(font.code_page, s, at);
        if (s[at] == '\t' && tab_width > 0)
            x = (x / tab_width + 1) * tab_width;
        else
            x += CharAdvance(font, s.substr(at, n));
        at += n;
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
