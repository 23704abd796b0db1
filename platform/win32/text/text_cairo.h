// Drawing the dialog font with cairo: DejaVu Sans scaled to the font's
// metrics, each character placed at the advance the layout measured, so a
// picture lines up with what a program computed.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string_view>

#include "text_layout.h"

namespace text {

// A COLORREF (0x00BBGGRR) as cairo's source colour.
void SetColour(cairo_t* cr, std::uint32_t colorref);

// One line with its top-left at (x, top), in the current source colour.
void DrawLine(cairo_t* cr, const Font& font, const Line& line, double x, double top, int tab_width);

// As DrawText: the text laid out in `box` with `flags` (clipped to the box
// unless kNoClip); answers the layout it drew.
Layout DrawInBox(cairo_t* cr, const Font& font, std::string_view s, const Box& box, unsigned flags);

}  // namespace text
