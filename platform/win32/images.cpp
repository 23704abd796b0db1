// Bitmaps, icons and cursors from a module's resources (or the system's
// icons and cursors): each handle stands for a record here, checked before
// use; shared ones (LR_SHARED, LoadIcon, LoadCursor) are loaded once.
#include "images.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <set>
#include <tuple>

#include "module_table.h"
#include "resource_format.h"
#include "resource_lookup.h"

namespace {

// Holds the process's bitmaps, icons and cursors. A handle is the address of a heap record, and it
// counts only while that address is in the live set. LoadImageA has Load build the record, then
// enters it; FindImage hands out copies, so callers never hold a pointer into the table. Shared
// records are also kept by module, type and number, and DestroyIcon leaves them in place, so those
// pointers stay good.
struct Images {
    std::mutex lock;
    std::set<const win32::Image*> live;
    std::map<std::tuple<HINSTANCE, UINT, UINT>, win32::Image*> shared;
    HCURSOR cursor = nullptr;
};

Images& TheImages() {
    static Images* images = new Images;  // lives until the process ends
    return *images;
}

// Copies the bytes since the offset need not be aligned; a read past the end gives 0.
std::int32_t Read32(const std::string& data, std::size_t at) {
    std::int32_t v = 0;
    if (at + 4 <= data.size()) std::memcpy(&v, data.data() + at, 4);
    return v;
}

// The size a bitmap or icon file gives; false when it names none.
bool SizeOf(UINT type, const std::string& data, int& width, int& height) {
    if (type == IMAGE_BITMAP) {
        // 40 bytes is the bitmap info header, with the width at 4 and the height at 8.
        if (data.size() < 40) return false;
        width = Read32(data, 4);
        height = Read32(data, 8);
        // A negative height marks rows stored top down; the size is the same, so -32 counts as 32.
        if (height < 0) height = -height;
        return width > 0 && height > 0 && width <= 0x8000 && height <= 0x8000;
    }
    // Needs the 6-byte icon header and one 16-byte entry, with type 1 for an icon. The size comes
    // from that first entry, even when the file holds several pictures.
    if (data.size() < 6 + 16 || data[2] != 1) return false;
    // Read as unsigned, or a side of 128 would come out as -128.
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(data[at]); };
    // One byte cannot hold 256, so the format writes it as 0.
    width = byte(6) == 0 ? 256 : byte(6);
    height = byte(7) == 0 ? 256 : byte(7);
    return true;
}

// The caller owns the record returned. Until release() the unique_ptr holds it, so the failing
// returns free it.
win32::Image* Load(HINSTANCE instance, UINT id, UINT type) {
    auto image = std::make_unique<win32::Image>();
    image->type = type;
    image->id = id;
    if (instance == nullptr) {
        // The system's own: icons 32512-32517, cursors 32512-32651.
        bool known = type == IMAGE_ICON ? id >= 32512 && id <= 32517 : type == IMAGE_CURSOR && id >= 32512 && id <= 32651;
        if (!known) return nullptr;
        // A system picture has a number and a size but no bytes: data stays empty.
        image->width = image->height = 32;
        return image.release();
    }
    // The local keeps the section alive while the table and entry point into it; the image takes
    // its own copy of the bytes below.
    std::shared_ptr<const std::string> section = win32::ModuleResources(instance);
    rsrc::Table table;
    rsrc::Entry entry;
    std::uint16_t resource_type = type == IMAGE_BITMAP ? rsrc::kBitmap : rsrc::kIcon;
    if (section == nullptr || type == IMAGE_CURSOR ||
        !table.Open(reinterpret_cast<const std::uint8_t*>(section->data()), section->size()) ||
        !win32::FindResourceEntry(table, resource_type, id, win32::ThreadLanguage(), entry))
        return nullptr;
    image->data.assign(reinterpret_cast<const char*>(table.bytes(entry)), entry.size);
    if (!SizeOf(type, image->data, image->width, image->height)) return nullptr;
    return image.release();
}

}  // namespace

namespace win32 {

// The handle is compared as a plain address and followed only once found, so a stale one fails
// without its memory being read.
bool FindImage(HANDLE handle, Image& out) {
    Images& images = TheImages();
    std::lock_guard guard(images.lock);
    auto it = images.live.find(static_cast<const Image*>(handle));
    if (it == images.live.end()) return false;
    out = **it;
    return true;
}

// Gives, for the system icon 32512, "icon 32512 32x32".
std::string DescribeImage(HANDLE handle) {
    Image image;
    if (!FindImage(handle, image)) return "image ?";
    const char* kind = image.type == IMAGE_BITMAP ? "bitmap" : image.type == IMAGE_ICON ? "icon" : "cursor";
    return std::string(kind) + " " + std::to_string(image.id) + " " + std::to_string(image.width) + "x" +
           std::to_string(image.height);
}

}  // namespace win32

extern "C" {

// The lock is released while Load runs, so two threads may load the same shared picture at once;
// the second look at the table settles which record stays.
HANDLE WINAPI LoadImageA(HINSTANCE hInst, LPCSTR name, UINT type, int, int, UINT fuLoad) {
    // Pictures are named by number; names and files are not looked up.
    if (reinterpret_cast<std::uintptr_t>(name) >= 0x10000 || (fuLoad & LR_LOADFROMFILE) != 0 ||
        type > IMAGE_CURSOR) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    auto id = static_cast<UINT>(reinterpret_cast<std::uintptr_t>(name));
    bool shared = (fuLoad & LR_SHARED) != 0;
    Images& images = TheImages();
    if (shared) {
        std::lock_guard guard(images.lock);
        auto it = images.shared.find({hInst, type, id});
        if (it != images.shared.end()) return it->second;
    }
    win32::Image* image = Load(hInst, id, type);
    if (image == nullptr) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    image->shared = shared;
    std::lock_guard guard(images.lock);
    if (shared) {
        auto [it, added] = images.shared.emplace(std::make_tuple(hInst, type, id), image);
        // Another thread entered its record first: this one was never given out, so it is deleted
        // and both callers get the same handle.
        if (!added) {
            delete image;
            return it->second;
        }
    }
    // Until it is in the live set, FindImage would refuse the handle.
    images.live.insert(image);
    return image;
}

HICON WINAPI LoadIconA(HINSTANCE hInstance, LPCSTR lpIconName) {
    return static_cast<HICON>(LoadImageA(hInstance, lpIconName, IMAGE_ICON, 0, 0, LR_SHARED | LR_DEFAULTSIZE));
}

// Not shared, so each successful call makes a new record with its own handle.
HBITMAP WINAPI LoadBitmapA(HINSTANCE hInstance, LPCSTR lpBitmapName) {
    return static_cast<HBITMAP>(LoadImageA(hInstance, lpBitmapName, IMAGE_BITMAP, 0, 0, 0));
}

HCURSOR WINAPI LoadCursorA(HINSTANCE hInstance, LPCSTR lpCursorName) {
    return static_cast<HCURSOR>(LoadImageA(hInstance, lpCursorName, IMAGE_CURSOR, 0, 0, LR_SHARED));
}

// Returns the handle set before, null the first time, and does not check the new one.
HCURSOR WINAPI SetCursor(HCURSOR hCursor) {
    Images& images = TheImages();
    std::lock_guard guard(images.lock);
    return std::exchange(images.cursor, hCursor);
}

BOOL WINAPI DestroyIcon(HICON hIcon) {
    Images& images = TheImages();
    std::lock_guard guard(images.lock);
    auto it = images.live.find(reinterpret_cast<const win32::Image*>(hIcon));
    // Bitmaps are refused, but an unshared cursor record passes, as the test is only for
    // IMAGE_BITMAP.
    if (it == images.live.end() || (*it)->type == IMAGE_BITMAP) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A shared icon stays: others hold the same handle.
    if ((*it)->shared) return TRUE;
    delete *it;
    // Erased by iterator, so the freed record is not touched again.
    images.live.erase(it);
    return TRUE;
}

}  // extern "C"
