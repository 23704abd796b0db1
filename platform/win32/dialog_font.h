// The one dialog font of the machine: MS Sans Serif 8 point at 96 dpi. Dialog
// units, text metrics and pictures of the screen all take their sizes from
// here, so a dialog measures the same everywhere.
#pragma once

namespace dialog_font {

inline constexpr int kDpi = 96;
inline constexpr int kPointSize = 8;
inline constexpr int kHeight = 13;  // tmHeight: ascent + descent, no internal leading beyond it
inline constexpr int kAscent = 11;
inline constexpr int kDescent = 2;
inline constexpr int kAveCharWidth = 5;  // tmAveCharWidth
// Dialog base units of a template in this font (the average width of the
// letters, rounded, and the height): one horizontal unit is a quarter of
// kBaseUnitX, one vertical unit an eighth of kBaseUnitY.
inline constexpr int kBaseUnitX = 6;
inline constexpr int kBaseUnitY = 13;
// GetDialogBaseUnits answers those of the system font.
inline constexpr int kSystemBaseUnitX = 8;
inline constexpr int kSystemBaseUnitY = 16;

// The font's face name in a LOGFONT, and its character height (the cell
// height less the internal leading).
inline constexpr char kFaceName[] = "MS Sans Serif";
inline constexpr int kCharHeight = 11;
inline constexpr int kInternalLeading = kHeight - kCharHeight;
inline constexpr int kMaxCharWidth = 13;

// The advance width of each character from 20h to FFh (Windows-1252) in
// pixels at kHeight; every other size scales these. Control characters take
// kDefaultAdvance.
inline constexpr int kFirstChar = 0x20;
inline constexpr int kDefaultAdvance = 6;
inline constexpr unsigned char kAdvance[224] = {
    3, 4, 4, 8, 6, 9, 7, 3, 4, 4, 5, 8, 3, 3, 3, 3,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 3, 3, 8, 8, 8, 5,
    10, 7, 7, 7, 7, 6, 5, 7, 7, 3, 3, 6, 5, 8, 7, 7,
    6, 7, 7, 6, 6, 7, 7, 9, 7, 6, 7, 4, 3, 4, 8, 5,
    5, 6, 6, 5, 6, 6, 3, 6, 6, 3, 3, 6, 3, 9, 6, 6,
    6, 6, 4, 5, 4, 6, 6, 8, 6, 6, 5, 6, 3, 6, 8, 6,
    6, 6, 3, 3, 5, 10, 5, 5, 5, 13, 6, 4, 10, 6, 7, 6,
    6, 3, 3, 5, 5, 6, 5, 10, 5, 10, 5, 4, 10, 6, 5, 6,
    3, 4, 6, 6, 6, 6, 3, 5, 5, 10, 4, 6, 8, 3, 10, 5,
    5, 8, 4, 4, 5, 6, 6, 3, 5, 4, 4, 6, 9, 9, 9, 5,
    7, 7, 7, 7, 7, 7, 9, 7, 6, 6, 6, 6, 3, 3, 3, 3,
    7, 7, 7, 7, 7, 7, 7, 8, 7, 7, 7, 7, 7, 6, 6, 6,
    6, 6, 6, 6, 6, 6, 9, 5, 6, 6, 6, 6, 3, 3, 3, 3,
    6, 6, 6, 6, 6, 6, 6, 8, 6, 6, 6, 6, 6, 6, 6, 6,
};

inline constexpr int Advance(unsigned char c) { return c < kFirstChar ? kDefaultAdvance : kAdvance[c - kFirstChar]; }

// The dialog base unit follows from the letters' widths as it does on the
// platform: (width of "A..Za..z" / 26 + 1) / 2.
inline constexpr int LettersWidth() {
    int sum = 0;
    for (int c = 'A'; c <= 'Z'; ++c) sum += Advance(static_cast<unsigned char>(c)) + Advance(static_cast<unsigned char>(c + 32));
    return sum;
}
static_assert((LettersWidth() / 26 + 1) / 2 == kBaseUnitX);

inline constexpr int kScreenWidth = 1024;
inline constexpr int kScreenHeight = 768;

}  // namespace dialog_font
