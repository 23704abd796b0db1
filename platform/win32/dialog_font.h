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

inline constexpr int kScreenWidth = 1024;
inline constexpr int kScreenHeight = 768;

}  // namespace dialog_font
