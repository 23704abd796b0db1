// Image lists: pictures of one size kept by index. An icon added is copied,
// so the list keeps it after the icon itself is destroyed.
#include <windows.h>

#include <map>
#include <mutex>
#include <vector>

#include "images.h"

namespace {

// Keeps image lists in one table under one lock. A handle is a number looked up there, not an
// address, so an unknown or destroyed one is simply not found. ImageList_ReplaceIcon copies a
// picture's record out of the process's images into a list, and ImageListImages copies a whole
// list out again for drawing.
struct ImageList {
    int cx = 0, cy = 0;
    UINT flags = 0;
    std::vector<win32::Image> images;
};

struct ImageLists {
    std::mutex lock;
    std::map<HIMAGELIST, ImageList> by_handle;
    std::uintptr_t next = 0x1000;
};

ImageLists& TheLists() {
    static ImageLists* lists = new ImageLists;  // lives until the process ends
    return *lists;
}

}  // namespace

namespace win32 {

// The pictures of a live image list (for the controls that show one).
bool ImageListImages(HIMAGELIST himl, std::vector<Image>& out) {
    ImageLists& lists = TheLists();
    std::lock_guard guard(lists.lock);
    auto it = lists.by_handle.find(himl);
    if (it == lists.by_handle.end()) return false;
    // A copy made under the lock, so the caller may go on using it while another thread changes or
    // destroys the list.
    out = it->second.images;
    return true;
}

}  // namespace win32

extern "C" {

HIMAGELIST WINAPI ImageList_Create(int cx, int cy, UINT flags, int cInitial, int) {
    if (cx <= 0 || cy <= 0 || cx > 256 || cy > 256 || cInitial < 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ImageLists& lists = TheLists();
    std::lock_guard guard(lists.lock);
    // Numbers count up from 0x1000 and are not handed out again, so an old handle does not come to
    // mean a newer list.
    auto handle = reinterpret_cast<HIMAGELIST>(lists.next++);
    lists.by_handle[handle] = ImageList{cx, cy, flags, {}};
    return handle;
}

BOOL WINAPI ImageList_Destroy(HIMAGELIST himl) {
    ImageLists& lists = TheLists();
    std::lock_guard guard(lists.lock);
    return lists.by_handle.erase(himl) != 0 ? TRUE : FALSE;
}

int WINAPI ImageList_ReplaceIcon(HIMAGELIST himl, int i, HICON hicon) {
    win32::Image icon;
    // Done before the list lock is taken, so this lock and the one inside FindImage are never held
    // together here.
    if (!win32::FindImage(hicon, icon) || icon.type == IMAGE_BITMAP) return -1;
    ImageLists& lists = TheLists();
    std::lock_guard guard(lists.lock);
    auto it = lists.by_handle.find(himl);
    if (it == lists.by_handle.end()) return -1;
    std::vector<win32::Image>& images = it->second.images;
    // -1 appends: on a list of three pictures the new one gets index 3.
    if (i == -1) {
        images.push_back(icon);
        return static_cast<int>(images.size() - 1);
    }
    // Other indexes must name an existing picture; one equal to the count fails and does not
    // append.
    if (i < 0 || static_cast<std::size_t>(i) >= images.size()) return -1;
    images[static_cast<std::size_t>(i)] = icon;
    return i;
}

int WINAPI ImageList_GetImageCount(HIMAGELIST himl) {
    ImageLists& lists = TheLists();
    std::lock_guard guard(lists.lock);
    auto it = lists.by_handle.find(himl);
    return it == lists.by_handle.end() ? 0 : static_cast<int>(it->second.images.size());
}

BOOL WINAPI ImageList_GetIconSize(HIMAGELIST himl, int* cx, int* cy) {
    ImageLists& lists = TheLists();
    std::lock_guard guard(lists.lock);
    auto it = lists.by_handle.find(himl);
    if (it == lists.by_handle.end() || cx == nullptr || cy == nullptr) return FALSE;
    *cx = it->second.cx;
    *cy = it->second.cy;
    return TRUE;
}

}  // extern "C"
