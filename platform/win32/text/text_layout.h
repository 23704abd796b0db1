// Text in the dialog font at any size: its metrics, the widths of texts and
// the lines DrawText makes of them. The client's device contexts and the
// pictures of the screen share it, so what a program measures is what a
// picture shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace text {

// The DrawText flags the layout knows (their DT_ values).
inline constexpr unsigned kCenter = 0x0001;
inline constexpr unsigned kRight = 0x0002;
inline constexpr unsigned kVCenter = 0x0004;
inline constexpr unsigned kBottom = 0x0008;
inline constexpr unsigned kWordBreak = 0x0010;
inline constexpr unsigned kSingleLine = 0x0020;
inline constexpr unsigned kExpandTabs = 0x0040;
inline constexpr unsigned kNoClip = 0x0100;
inline constexpr unsigned kExternalLeading = 0x0200;
inline constexpr unsigned kCalcRect = 0x0400;
inline constexpr unsigned kNoPrefix = 0x0800;
inline constexpr unsigned kPathEllipsis = 0x4000;
inline constexpr unsigned kEndEllipsis = 0x8000;
inline constexpr unsigned kWordEllipsis = 0x40000;
inline constexpr unsigned kAnyEllipsis = kPathEllipsis | kEndEllipsis | kWordEllipsis;

struct Font {
    int height = 13;  // the cell height in pixels (tmHeight)
    int weight = 400;
    bool italic = false;
    bool underline = false;
    bool strike_out = false;
    unsigned code_page = 1252;  // the machine's ANSI code page: how its bytes make characters
};

// The cell height of a LOGFONT's lfHeight: a negative value is the
// character height, 0 the dialog font's size.
int CellHeight(long lf_height);

struct Metrics {
    int height = 0;
    int ascent = 0;
    int descent = 0;
    int internal_leading = 0;
    int external_leading = 0;
    int ave_char_width = 0;
    int max_char_width = 0;
};

Metrics MetricsOf(const Font& font);

int Advance(const Font& font, unsigned char c);

// The advance of one character (one or two bytes): a double-byte character
// is a square cell, a Thai vowel or tone mark above or below its consonant
// takes no room of its own.
int CharAdvance(const Font& font, std::string_view character);

// The width of a text on one line; with tab_width > 0 a tab moves to the
// next multiple of it.
int Width(const Font& font, std::string_view text, int tab_width = 0);

// The tab stops DrawText uses with kExpandTabs (0 without it).
int TabWidth(const Font& font, unsigned flags);

struct Line {
    std::string text;    // without prefix characters
    int underline = -1;  // the character a prefix underlines, or -1
    int width = 0;
};

struct Layout {
    std::vector<Line> lines;
    int width = 0;        // of the widest line
    int line_height = 0;
    int height() const { return static_cast<int>(lines.size()) * line_height; }
};

// The lines of `text` in a rectangle `width` pixels wide, as DrawText with
// `flags` breaks them.
Layout Lay(const Font& font, std::string_view text, int width, unsigned flags);

struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// Where DrawText puts a layout's lines in `box`: the top of the first and
// the left of each.
int FirstTop(const Layout& layout, const Box& box, unsigned flags);
int LineLeft(const Line& line, const Box& box, unsigned flags);

}  // namespace text
