// The tool's verbs for the notification area and menus: `machine tray`
// lists the icons and `tray click ID [right|double]` clicks one;
// `machine menu` lists the open menu, `menu pick ID` chooses an item and
// `menu close` closes it, as a person would.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dialog_verbs.h"

namespace tray_verbs {

// Posts a message to a window of the machine; 0 when it was posted.
using Post = std::function<int(std::uint32_t window, std::uint32_t message, std::uint32_t wparam, std::uint32_t lparam)>;

int Tray(const std::vector<std::string>& args, const dialog_verbs::Request& request, const Post& post);
int Menu(const std::vector<std::string>& args, const dialog_verbs::Request& request, const Post& post);

struct TrayIcon {
    std::uint32_t window = 0, id = 0, callback = 0;
    std::string tip;
};
std::vector<TrayIcon> ParseTray(const std::string& text);

struct MenuItem {
    std::uint32_t id = 0, flags = 0;
    std::string text;
};
struct OpenMenu {
    bool open = false;
    std::uint32_t window = 0, token = 0;
    int x = 0, y = 0;
    std::vector<MenuItem> items;
};
OpenMenu ParseMenu(const std::string& text);

}  // namespace tray_verbs
