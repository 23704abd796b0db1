// The shell's part of the picture: a task bar along the bottom with the
// notification area at its right (one small icon per notification icon),
// and a tracked pop-up menu at its point, its default item in bold and
// grayed items in grey.
#include <cairo.h>

#include <algorithm>

#include "dialog_font.h"
#include "screenshot.h"
#include "text_cairo.h"

namespace screenshot {

namespace {

constexpr std::uint32_t kFace = 0xC0C0C0, kShadow = 0x808080, kHighlight = 0xFFFFFF, kDark = 0x000000;
constexpr std::uint32_t kText = 0x000000, kGrey = 0x808080, kIconColour = 0x008080;
constexpr int kBarHeight = 28, kIconSize = 16, kItemHeight = 18, kMenuWidth = 150;
constexpr std::uint32_t kGrayed = 0x1, kDisabled = 0x2, kSeparator = 0x800, kDefault = 0x1000;

void Box(cairo_t* cr, int left, int top, int right, int bottom, std::uint32_t colour) {
    text::SetColour(cr, colour);
    cairo_rectangle(cr, left, top, right - left, bottom - top);
    cairo_fill(cr);
}

// A raised (or, sunken, pressed-in) edge one pixel wide.
void Edge(cairo_t* cr, int left, int top, int right, int bottom, bool sunken) {
    Box(cr, left, top, right, top + 1, sunken ? kShadow : kHighlight);
    Box(cr, left, top, left + 1, bottom, sunken ? kShadow : kHighlight);
    Box(cr, left, bottom - 1, right, bottom, sunken ? kHighlight : kDark);
    Box(cr, right - 1, top, right, bottom, sunken ? kHighlight : kDark);
}

void TaskBar(cairo_t* cr, const Shell& shell) {
    const int w = dialog_font::kScreenWidth, h = dialog_font::kScreenHeight;
    Box(cr, 0, h - kBarHeight, w, h, kFace);
    Box(cr, 0, h - kBarHeight, w, h - kBarHeight + 1, kHighlight);
    // The start button.
    Edge(cr, 2, h - kBarHeight + 3, 56, h - 3, false);
    text::SetColour(cr, kText);
    text::DrawInBox(cr, text::Font{dialog_font::kHeight, 700}, "Start", {6, h - kBarHeight + 3, 56, h - 3},
                    text::kSingleLine | text::kVCenter | text::kCenter);
    // The notification area, as wide as its icons.
    int area = 8 + static_cast<int>(shell.tips.size()) * (kIconSize + 4) + 44;
    int left = w - 2 - area;
    Edge(cr, left, h - kBarHeight + 3, w - 2, h - 3, true);
    int x = left + 6;
    for (std::size_t i = 0; i < shell.tips.size(); ++i, x += kIconSize + 4) {
        int top = h - kBarHeight + (kBarHeight - kIconSize) / 2;
        Box(cr, x, top, x + kIconSize, top + kIconSize, kIconColour);
        Edge(cr, x, top, x + kIconSize, top + kIconSize, false);
    }
    text::SetColour(cr, kText);
    text::DrawInBox(cr, text::Font{}, "8:00", {x, h - kBarHeight + 3, w - 6, h - 3},
                    text::kSingleLine | text::kVCenter | text::kCenter);
}

void PopUp(cairo_t* cr, const Shell& shell) {
    int height = 4;
    for (const ShellItem& item : shell.menu) height += (item.flags & kSeparator) ? 8 : kItemHeight;
    // Opened upwards and leftwards where the screen ends, as at the notification area.
    int left = std::min(shell.menu_x, dialog_font::kScreenWidth - kMenuWidth);
    int top = std::min(shell.menu_y, dialog_font::kScreenHeight - height);
    Box(cr, left, top, left + kMenuWidth, top + height, kFace);
    Edge(cr, left, top, left + kMenuWidth, top + height, false);
    int y = top + 2;
    for (const ShellItem& item : shell.menu) {
        if (item.flags & kSeparator) {
            Box(cr, left + 3, y + 3, left + kMenuWidth - 3, y + 4, kShadow);
            Box(cr, left + 3, y + 4, left + kMenuWidth - 3, y + 5, kHighlight);
            y += 8;
            continue;
        }
        bool grayed = (item.flags & (kGrayed | kDisabled)) != 0;
        text::Font font{dialog_font::kHeight, (item.flags & kDefault) ? 700 : 400};
        text::Box box{left + 20, y, left + kMenuWidth - 4, y + kItemHeight};
        if (grayed) {
            text::SetColour(cr, kHighlight);
            text::DrawInBox(cr, font, item.text, {box.left + 1, box.top + 1, box.right + 1, box.bottom + 1},
                            text::kSingleLine | text::kVCenter);
        }
        text::SetColour(cr, grayed ? kGrey : kText);
        text::DrawInBox(cr, font, item.text, box, text::kSingleLine | text::kVCenter);
        y += kItemHeight;
    }
}

}  // namespace

void DrawShell(cairo_t* cr, const Shell& shell) {
    if (!shell.tips.empty()) TaskBar(cr, shell);
    if (shell.menu_open) PopUp(cr, shell);
}

}  // namespace screenshot
