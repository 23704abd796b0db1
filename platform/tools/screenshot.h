// `machine screenshot FILE.png`: a picture of the machine's screen, drawn
// from its windows (the screen itself is headless): the desktop, then each
// visible top-level window from the bottom of the z-order up, with its
// frame, caption and controls, in the dialog font.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace screenshot {

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

// An item of an owner-drawn list as its owner drew it.
struct DrawnItem {
    int height = 0;
    int check = -1;  // a check box: 0 clear, 1 checked, 2 indeterminate; -1 none
    bool check_enabled = true;
    std::uint32_t colour = 0;  // the text's
    long fill = -1;            // the item's fill, or -1 for none
};

// What the picture knows of one window; rectangles are in screen
// coordinates.
struct Window {
    std::uint32_t handle = 0;
    std::string class_name;
    std::string text;
    std::uint32_t style = 0;
    std::uint32_t ex_style = 0;
    std::uint32_t id = 0;
    bool visible = true;
    bool enabled = true;
    bool active = false;  // the foreground window: an active caption
    Rect window;
    Rect client;
    // Control state, as the control published it.
    int check = 0;  // buttons: 0 unchecked, 1 checked, 2 indeterminate
    int position = 0, range_low = 0, range_high = 100;  // progress bars
    std::vector<std::string> items;                      // list boxes, tab controls
    bool owner_drawn = false;                            // a list whose owner draws its items
    std::vector<DrawnItem> drawn;
    int selection = -1;
    std::vector<int> edges;  // a tab control's tabs: left edges, then the last one's right edge
    int icon = 0;           // an icon static's resource id
    std::vector<int> levels;         // a tree view's rows: their levels
    std::vector<char> open;          // ... '+' closed, '-' open, '0' without children
    bool password = false;  // an edit that shows its text as asterisks
    std::vector<Window> children;  // from the top of their z-order down
};

// The shell's part of the screen: the task bar with the notification
// area's icons (when any), and a pop-up menu being tracked.
struct ShellItem {
    std::uint32_t id = 0, flags = 0;  // MF_ bits, 1000h the default item
    std::string text;
};
struct Shell {
    std::vector<std::string> tips;  // one per notification icon
    bool menu_open = false;
    int menu_x = 0, menu_y = 0;
    std::vector<ShellItem> menu;
};
// Draws it on top of the windows (screenshot_shell.cpp).
void DrawShell(struct _cairo* cr, const Shell& shell);

// Draws the screen (dialog_font::kScreenWidth by kScreenHeight) with
// `windows` (bottom of the z-order first, their texts in `code_page`) and
// the shell's part into a PNG file; false with the reason when it cannot
// be written.
bool Draw(const std::vector<Window>& windows, unsigned code_page, const std::string& png, std::string& error,
          const Shell& shell = {});

// The verb: gathers the running machine's windows and draws them.
int Command(const std::string& dir, const std::vector<std::string>& args);

}  // namespace screenshot
