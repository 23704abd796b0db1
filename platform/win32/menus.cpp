// Menus: loaded from a module's MENU resource, changed item by item, and
// tracked as a pop-up. A tracked menu is shown to the machine server, so
// the tool lists it and a person picks an item (or closes it); until then
// the tracking thread goes on dispatching its messages.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client.h"
#include "code_page.h"
#include "menus.h"
#include "module_table.h"
#include "resource_format.h"
#include "resource_lookup.h"

using win32::Call;
using win32::HandleValue;

namespace {

struct Menu;

// One line of a menu. An item with a popup keeps id 0 when loaded, as the resource gives it none.
// Item has no destructor, so moving it about in a vector never frees the popup; the Menu that
// holds it does that.
struct Item {
    UINT id = 0;
    UINT flags = 0;
    std::string text;
    Menu* popup = nullptr;
};

struct Menu {
    std::vector<Item> items;
    // Index into items, or -1 for no default.
    int default_pos = -1;
    // Frees the whole tree below this menu, since each popup's own destructor does the same.
    ~Menu() {
        for (Item& item : items) delete item.popup;
    }
};

// An HMENU is the address of its Menu. The set allows a stale or made-up handle to be refused
// without reading the memory it points to.
struct Live {
    std::mutex lock;
    std::set<const Menu*> menus;  // every menu and sub-menu of this process
};

Live& TheLive() {
    static Live* live = new Live;
    return *live;
}

// Turns a handle into its menu, or sets the last error and returns null. The pointer is only
// compared, not followed, until the set is known to hold it.
Menu* Lookup(HMENU handle) {
    auto* menu = reinterpret_cast<Menu*>(handle);
    Live& l = TheLive();
    std::lock_guard guard(l.lock);
    if (l.menus.count(menu) == 0) {
        ::SetLastError(ERROR_INVALID_MENU_HANDLE);
        return nullptr;
    }
    return menu;
}

// Takes a menu and all its sub-menus out of the live set. The caller holds the lock, which isn't
// recursive, and must call this before the delete because it walks the items.
void Forget(Menu* menu) {
    for (Item& item : menu->items)
        if (item.popup != nullptr) Forget(item.popup);
    TheLive().menus.erase(menu);
}

// The item at a position or with a command id (searched in sub-menus too).
Item* Find(Menu* menu, UINT which, UINT flags, Menu** owner = nullptr, int* position = nullptr) {
    // A position counts in this menu alone; sub-menus are searched only by command id.
    if (flags & MF_BYPOSITION) {
        if (which >= menu->items.size()) return nullptr;
        if (owner) *owner = menu;
        if (position) *position = static_cast<int>(which);
        return &menu->items[which];
    }
    for (std::size_t i = 0; i < menu->items.size(); ++i) {
        Item& item = menu->items[i];
        // An item that opens a sub-menu never matches by id, so asking for 0 doesn't find one by
        // accident.
        if (item.popup == nullptr && item.id == which) {
            if (owner) *owner = menu;
            if (position) *position = static_cast<int>(i);
            return &item;
        }
        // Depth first: an id inside the first item's sub-menu is found before the same id further
        // down this level.
        if (item.popup != nullptr)
            if (Item* inner = Find(item.popup, which, flags, owner, position)) return inner;
    }
    return nullptr;
}

// One level of a compiled menu; false when the bytes end too soon.
bool Parse(const std::uint8_t*& at, const std::uint8_t* end, Menu& menu, int depth) {
    // Bounds the recursion that the resource's bytes drive: depths 0 to 8 are read, a tenth level
    // fails.
    if (depth > 8) return false;
    for (;;) {
        if (end - at < 2) return false;
        std::uint16_t flags;
        // Copied rather than read through a pointer, because texts of odd length leave the fields
        // unaligned.
        std::memcpy(&flags, at, 2);
        at += 2;
        Item item;
        // The last-item bit describes the list and not the item, so it isn't stored; the loop's
        // end tests the raw flags instead.
        item.flags = flags & ~static_cast<UINT>(rsrc::kMenuLast);
        if (!(flags & MF_POPUP)) {
            if (end - at < 2) return false;
            std::uint16_t id;
            std::memcpy(&id, at, 2);
            at += 2;
            item.id = id;
        }
        // The text must end within the bytes; with none left the search finds nothing and the menu
        // is refused.
        const auto* zero = static_cast<const std::uint8_t*>(std::memchr(at, 0, static_cast<std::size_t>(end - at)));
        if (zero == nullptr) return false;
        item.text = win32::Utf8ToCodePage(std::string_view(reinterpret_cast<const char*>(at), zero - at), GetACP(),
                                          255);
        at = zero + 1;
        if (flags & MF_POPUP) {
            item.popup = new Menu;
            // The position is shared by reference, so after this call it stands behind the
            // sub-menu's last item, where this level goes on.
            if (!Parse(at, end, *item.popup, depth + 1)) {
                // The half-read popup is still handed to the menu, whose destructor then frees it.
                menu.items.push_back(std::move(item));
                return false;
            }
        }
        menu.items.push_back(std::move(item));
        if (flags & rsrc::kMenuLast) return true;
    }
}

// Numbers each tracked menu, so that a late pick can be told from one for the menu now shown.
std::atomic<std::uint32_t> g_next_token{1};

}  // namespace

extern "C" {

WIN32_EXPORT HMENU WINAPI LoadMenuA(HINSTANCE hInstance, LPCSTR lpMenuName) {
    // A value below 0x10000 is a resource number carried in the pointer; a pointer to a real name
    // is refused.
    if (reinterpret_cast<std::uintptr_t>(lpMenuName) >= 0x10000) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    auto id = static_cast<UINT>(reinterpret_cast<std::uintptr_t>(lpMenuName));
    // Held until the end of the function, as the table is opened on a bare pointer into these
    // bytes.
    std::shared_ptr<const std::string> section = win32::ModuleResources(hInstance);
    rsrc::Table table;
    rsrc::Entry entry;
    if (section == nullptr ||
        !table.Open(reinterpret_cast<const std::uint8_t*>(section->data()), section->size()) ||
        !win32::FindResourceEntry(table, rsrc::kMenu, id, win32::ThreadLanguage(), entry)) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const std::uint8_t* at = table.bytes(entry);
    // Frees everything read so far if parsing fails; no handle to it exists yet.
    auto menu = std::make_unique<Menu>();
    if (!Parse(at, at + entry.size, *menu, 0)) {
        ::SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // Collects the menu and each sub-menu, level by level. The list grows during the walk, so the
    // outer loop goes by index: an iterator would not survive the growth.
    std::vector<Menu*> all{menu.get()};
    for (std::size_t i = 0; i < all.size(); ++i)
        for (Item& item : all[i]->items)
            if (item.popup != nullptr) all.push_back(item.popup);
    Live& l = TheLive();
    // The whole tree is entered under one lock, so handles from GetSubMenu pass Lookup like the
    // top one.
    std::lock_guard guard(l.lock);
    for (Menu* m : all) l.menus.insert(m);
    return reinterpret_cast<HMENU>(menu.release());
}

WIN32_EXPORT HMENU WINAPI GetSubMenu(HMENU hMenu, int nPos) {
    Menu* menu = Lookup(hMenu);
    if (menu == nullptr || nPos < 0 || static_cast<std::size_t>(nPos) >= menu->items.size()) return nullptr;
    // Null for an item without a sub-menu. The sub-menu still belongs to its parent.
    return reinterpret_cast<HMENU>(menu->items[nPos].popup);
}

WIN32_EXPORT int WINAPI GetMenuItemCount(HMENU hMenu) {
    Menu* menu = Lookup(hMenu);
    return menu == nullptr ? -1 : static_cast<int>(menu->items.size());
}

WIN32_EXPORT UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos) {
    Menu* menu = Lookup(hMenu);
    if (menu == nullptr || nPos < 0 || static_cast<std::size_t>(nPos) >= menu->items.size()) return 0xFFFFFFFFu;
    const Item& item = menu->items[nPos];
    return item.popup != nullptr ? 0xFFFFFFFFu : item.id;
}

WIN32_EXPORT UINT WINAPI GetMenuState(HMENU hMenu, UINT uId, UINT uFlags) {
    Menu* menu = Lookup(hMenu);
    Item* item = menu != nullptr ? Find(menu, uId, uFlags) : nullptr;
    return item == nullptr ? 0xFFFFFFFFu : item->flags;
}

WIN32_EXPORT int WINAPI GetMenuStringA(HMENU hMenu, UINT uIDItem, LPSTR lpString, int cchMax, UINT flags) {
    Menu* menu = Lookup(hMenu);
    Item* item = menu != nullptr ? Find(menu, uIDItem, flags) : nullptr;
    if (item == nullptr) return 0;
    // Without a buffer the answer is the full length, not counting the zero.
    if (lpString == nullptr || cchMax <= 0) return static_cast<int>(item->text.size());
    // One byte is kept for the zero: a text of 10 bytes with cchMax 5 copies 4 and returns 4.
    std::size_t n = std::min(item->text.size(), static_cast<std::size_t>(cchMax - 1));
    std::memcpy(lpString, item->text.data(), n);
    lpString[n] = '\0';
    return static_cast<int>(n);
}

WIN32_EXPORT BOOL WINAPI ModifyMenuA(HMENU hMnu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCSTR lpNewItem) {
    Menu* menu = Lookup(hMnu);
    Item* item = menu != nullptr ? Find(menu, uPosition, uFlags) : nullptr;
    if (item == nullptr || (uFlags & MF_POPUP)) {
        ::SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    // Only state bits are stored. uFlags also says how uPosition is meant, and that must not end
    // up in the item.
    item->flags = uFlags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR);
    item->id = static_cast<UINT>(uIDNewItem);
    // The text is copied, so the caller's string may go afterwards, and cut at 255 bytes.
    item->text = (uFlags & MF_SEPARATOR) || lpNewItem == nullptr ? "" : std::string(lpNewItem).substr(0, 255);
    return TRUE;
}

WIN32_EXPORT BOOL WINAPI EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable) {
    Menu* menu = Lookup(hMenu);
    // uEnable carries both the way to find the item and its new state.
    Item* item = menu != nullptr ? Find(menu, uIDEnableItem, uEnable) : nullptr;
    if (item == nullptr) return static_cast<BOOL>(-1);
    UINT before = item->flags & (MF_GRAYED | MF_DISABLED);
    item->flags = (item->flags & ~(MF_GRAYED | MF_DISABLED)) | (uEnable & (MF_GRAYED | MF_DISABLED));
    // The former state, so a grayed item that is enabled returns MF_GRAYED and an enabled one 0;
    // -1 is left for an item not found.
    return static_cast<BOOL>(before);
}

WIN32_EXPORT BOOL WINAPI SetMenuDefaultItem(HMENU hMenu, UINT uItem, UINT fByPos) {
    Menu* menu = Lookup(hMenu);
    if (menu == nullptr) return FALSE;
    // All bits set means no default item any more.
    if (uItem == 0xFFFFFFFFu) {
        menu->default_pos = -1;
        return TRUE;
    }
    Menu* owner = nullptr;
    int position = -1;
    // The search by id also enters sub-menus, but default_pos can only index this menu's own
    // items, so a match further down is refused.
    if (Find(menu, uItem, fByPos ? MF_BYPOSITION : MF_BYCOMMAND, &owner, &position) == nullptr || owner != menu) {
        ::SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    menu->default_pos = position;
    return TRUE;
}

WIN32_EXPORT UINT WINAPI GetMenuDefaultItem(HMENU hMenu, UINT fByPos, UINT) {
    Menu* menu = Lookup(hMenu);
    if (menu == nullptr || menu->default_pos < 0) return 0xFFFFFFFFu;
    // The index stays in range because items are changed in place and none is added or removed
    // after loading.
    return fByPos ? static_cast<UINT>(menu->default_pos) : menu->items[menu->default_pos].id;
}

WIN32_EXPORT BOOL WINAPI DestroyMenu(HMENU hMenu) {
    Menu* menu = Lookup(hMenu);
    if (menu == nullptr) return FALSE;
    {
        Live& l = TheLive();
        std::lock_guard guard(l.lock);
        // Off the live set before the delete, so no Lookup that starts later can return the freed
        // menu.
        Forget(menu);
    }
    delete menu;
    return TRUE;
}

WIN32_EXPORT BOOL WINAPI TrackPopupMenuEx(HMENU hMenu, UINT uFlags, int x, int y, HWND hWnd, LPTPMPARAMS) {
    Menu* menu = Lookup(hMenu);
    if (menu == nullptr || hWnd == nullptr) return FALSE;
    // The text starts with the position, then has one line per item of the top level: id, flags in
    // hex, text. A grayed item 40 reads "40 1 Open".
    std::string text = std::to_string(x) + " " + std::to_string(y) + "\n";
    // Room for a text of 255 bytes: with 10 digits of id, 8 of flags, two spaces, the newline and
    // the zero it comes to 277.
    char line[300];
    for (std::size_t i = 0; i < menu->items.size(); ++i) {
        const Item& item = menu->items[i];
        // The default and pop-up marks are worked out here, since the default is kept as an index
        // and the sub-menu as a pointer.
        UINT flags = item.flags | (static_cast<int>(i) == menu->default_pos ? MF_DEFAULT : 0) |
                     (item.popup != nullptr ? MF_POPUP : 0);
        std::snprintf(line, sizeof line, "%u %X %s\n", item.id, flags, item.text.c_str());
        text += line;
    }
    std::uint32_t token = g_next_token++;
    if (!win32::Succeeded(Call(proto::MenuShown{HandleValue(hWnd), token}, wire::AsBytes(text)))) return FALSE;
    // The menu's own loop: the thread's other messages go on as before.
    UINT picked = 0;
    MSG msg;
    for (;;) {
        // No window filter, so the thread's other windows stay alive while the menu is open.
        BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got <= 0) {
            // This loop has taken the WM_QUIT, so it is posted again for the caller's loop to end
            // on. Nothing is picked then.
            if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (msg.message == win32::kMenuPickMessage && msg.hwnd == hWnd) {
            // With token 8 on show, a pick that carries 7 is dropped and the loop goes on.
            if (msg.wParam != token) continue;  // a pick for a menu that is gone
            picked = static_cast<UINT>(msg.lParam);
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    // Reached on each way out of the loop, whether an item was picked, the menu closed or the loop
    // failed.
    Call(proto::MenuGone{token});
    if (picked == 0) return FALSE;
    // Only an item a person could choose.
    Item* item = Find(menu, picked, MF_BYCOMMAND);
    // The flags are read now and not as they were listed, because messages dispatched meanwhile
    // may have grayed the item.
    if (item == nullptr || (item->flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR)) || item->popup != nullptr)
        return FALSE;
    // The caller gets the id itself and no WM_COMMAND is posted.
    if (uFlags & TPM_RETURNCMD) return static_cast<BOOL>(picked);
    // Posted and not sent, so the window handles the command from its message queue.
    PostMessageA(hWnd, WM_COMMAND, picked, 0);
    return TRUE;
}

// The reserved number and the rectangle have no effect here.
WIN32_EXPORT BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int, HWND hWnd, const RECT*) {
    return TrackPopupMenuEx(hMenu, uFlags, x, y, hWnd, nullptr);
}

}  // extern "C"
