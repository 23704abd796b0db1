// What the menus share with the machine tool.
#pragma once

#include <windows.h>

namespace win32 {

// Posted to the window of a tracked menu when a person picks an item:
// wParam the menu's token, lParam the item's id (0: the menu closed).
inline constexpr UINT kMenuPickMessage = 0x0395;

}  // namespace win32
