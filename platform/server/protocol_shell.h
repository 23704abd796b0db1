// Requests about the shell's notification area and the menu on the screen;
// part of protocol.h.
#pragma once

#include <cstdint>

namespace proto {

enum class NotifyAction : std::uint32_t { Add = 0, Modify = 1, Delete = 2 };

// Shell_NotifyIconA. Data: the tip.
struct NotifyIcon {
    NotifyAction action;
    std::uint32_t window;
    std::uint32_t id;
    std::uint32_t flags;
    std::uint32_t callback;
    std::uint32_t icon;  // the icon resource's id, 0 if not known
    using Reply = Empty;
};

// The tool: data of the reply, one line per icon:
// "WINDOW ID callback MESSAGE icon ICON process PID tip TEXT".
struct ListTray {
    using Reply = Empty;
};

// A pop-up menu a thread tracks. Data: "x y" then one line per item:
// "ID FLAGS TEXT" (flags in hex: MF_ bits, 1000h the default item).
struct MenuShown {
    std::uint32_t window;
    std::uint32_t token;
    using Reply = Empty;
};

struct MenuGone {
    std::uint32_t token;
    using Reply = Empty;
};

// The tool: data of the reply, "menu WINDOW TOKEN THREAD x y" and the item lines; empty when none is open.
struct ListMenu {
    using Reply = Empty;
};

}  // namespace proto

#define PROTOCOL_SHELL(X) X(NotifyIcon) X(ListTray) X(MenuShown) X(MenuGone) X(ListMenu)
