// The resource data of a module, as the resource compiler writes it into the
// ELF section ".rsrc" (not loaded into memory: the loader reads it from the
// module's file) and as the platform library reads it back.
//
// Layout, little-endian, every offset from the start of the section:
//   Header {magic "RSRC", count}
//   Entry[count] {type, language, id, offset, size}, sorted by type, id, then
//   language in script order
//   the entries' data
// A string resource is one entry per string id: the text's bytes without a
// terminator. A version resource is one tree of version nodes (below).
// A dialog is one template (below). A bitmap is a device-independent bitmap
// (a bitmap file without its 14-byte file header); an icon is an icon file
// as a whole. A menu is its items in order, each {u16 flags (MF_ bits;
// kMenuLast on the last item of its level), u16 id (not for a pop-up), the
// text in UTF-8 with its terminator}, a pop-up followed by its own items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace rsrc {

inline constexpr char kSectionName[] = ".rsrc";
inline constexpr std::uint32_t kMagic = 0x43525352;  // "RSRC"
// A section larger than this is taken as damaged.
inline constexpr std::uint32_t kMaxSectionSize = 16u << 20;

inline constexpr std::uint16_t kMenuLast = 0x0080;

enum Type : std::uint16_t {
    kBitmap = 2,
    kIcon = 3,
    kMenu = 4,
    kDialog = 5,
    kString = 6,
    kVersion = 16,
};

#pragma pack(push, 1)
struct Header {
    std::uint32_t magic;
    std::uint32_t count;
};
struct Entry {
    std::uint16_t type;
    std::uint16_t language;
    std::uint32_t id;
    std::uint32_t offset;
    std::uint32_t size;
};
// One node of a version tree: this header, the key with its terminator,
// zeros to a 4-byte boundary, the value, zeros to a 4-byte boundary, then the
// child nodes. `length` covers the node with its children; `value_length`
// counts bytes of a binary value and characters (with the terminator) of a
// text value. Boundaries are counted from the start of the tree.
struct VersionNode {
    std::uint16_t length;
    std::uint16_t value_length;
    std::uint16_t type;  // 0 binary, 1 text
};

// A dialog template: this header, then three texts each ended by a zero
// byte (caption, font face, window class: empty for the dialog class), then
// `control_count` controls, each at a 4-byte boundary counted from the start
// of the template: ControlHeader, then its class and its text, each ended by
// a zero byte. Places and sizes are in dialog units.
struct DialogHeader {
    std::uint32_t style;
    std::uint32_t ex_style;
    std::int16_t x, y, cx, cy;
    std::uint16_t point_size;  // 0: no font given (the system font)
    std::uint16_t weight;
    std::uint8_t italic;
    std::uint8_t extended;  // written from DIALOGEX
    std::uint16_t control_count;
};
struct ControlHeader {
    std::uint32_t style;
    std::uint32_t ex_style;
    std::int16_t x, y, cx, cy;
    std::uint32_t id;
    std::uint32_t image;  // the icon or bitmap resource a picture shows; 0: none
};
#pragma pack(pop)

static_assert(sizeof(Header) == 8 && sizeof(Entry) == 16 && sizeof(VersionNode) == 6);
static_assert(sizeof(DialogHeader) == 24 && offsetof(DialogHeader, point_size) == 16 &&
              offsetof(DialogHeader, control_count) == 22);
static_assert(sizeof(ControlHeader) == 24 && offsetof(ControlHeader, id) == 16 && offsetof(ControlHeader, image) == 20);
static_assert(offsetof(Entry, id) == 4 && offsetof(Entry, offset) == 8 && offsetof(Entry, size) == 12);

inline constexpr std::uint16_t kBinaryValue = 0;
inline constexpr std::uint16_t kTextValue = 1;

inline constexpr std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// A dialog template read back.
struct DialogControl {
    ControlHeader header;
    std::string class_name;
    std::string text;
};
struct Dialog {
    DialogHeader header;
    std::string caption;
    std::string font;
    std::string class_name;
    std::vector<DialogControl> controls;
};

namespace detail {
// The text at `at` up to its zero byte, which must lie inside the template.
inline bool TakeText(const std::uint8_t* data, std::size_t size, std::size_t& at, std::string& out) {
    const void* zero = at < size ? std::memchr(data + at, 0, size - at) : nullptr;
    if (zero == nullptr) return false;
    std::size_t end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data);
    out.assign(reinterpret_cast<const char*>(data) + at, end - at);
    at = end + 1;
    return true;
}
}  // namespace detail

// Reads a template; false when any part of it lies outside `size`.
inline bool ReadDialog(const std::uint8_t* data, std::size_t size, Dialog& out) {
    out = Dialog{};
    if (data == nullptr || size < sizeof(DialogHeader)) return false;
    std::memcpy(&out.header, data, sizeof out.header);
    std::size_t at = sizeof out.header;
    if (!detail::TakeText(data, size, at, out.caption) || !detail::TakeText(data, size, at, out.font) ||
        !detail::TakeText(data, size, at, out.class_name))
        return false;
    for (std::uint16_t i = 0; i < out.header.control_count; ++i) {
        at = Align4(at);
        DialogControl control;
        if (at > size || size - at < sizeof control.header) return false;
        std::memcpy(&control.header, data + at, sizeof control.header);
        at += sizeof control.header;
        if (!detail::TakeText(data, size, at, control.class_name) || !detail::TakeText(data, size, at, control.text))
            return false;
        out.controls.push_back(std::move(control));
    }
    return true;
}

// A checked view of a section: every entry lies inside it, or Open fails.
class Table {
public:
    bool Open(const std::uint8_t* data, std::size_t size) {
        data_ = nullptr;
        count_ = 0;
        Header header;
        if (data == nullptr || size < sizeof header || size > kMaxSectionSize) return false;
        std::memcpy(&header, data, sizeof header);
        if (header.magic != kMagic || header.count > (size - sizeof header) / sizeof(Entry)) return false;
        for (std::uint32_t i = 0; i < header.count; ++i) {
            Entry e = EntryAt(data, i);
            if (e.offset > size || e.size > size - e.offset) return false;
        }
        data_ = data;
        size_ = size;
        count_ = header.count;
        return true;
    }
    std::uint32_t count() const { return count_; }
    Entry at(std::uint32_t i) const { return EntryAt(data_, i); }
    const std::uint8_t* bytes(const Entry& e) const { return data_ + e.offset; }

    // The entry of exactly this type, id and language.
    bool Find(std::uint16_t type, std::uint32_t id, std::uint16_t language, Entry& found) const {
        for (std::uint32_t i = 0; i < count_; ++i) {
            Entry e = at(i);
            if (e.type == type && e.id == id && e.language == language) {
                found = e;
                return true;
            }
        }
        return false;
    }
    // The first entry of this type and id in any language.
    bool FindAny(std::uint16_t type, std::uint32_t id, Entry& found) const {
        for (std::uint32_t i = 0; i < count_; ++i) {
            Entry e = at(i);
            if (e.type == type && e.id == id) {
                found = e;
                return true;
            }
        }
        return false;
    }

private:
    static Entry EntryAt(const std::uint8_t* data, std::uint32_t i) {
        Entry e;
        std::memcpy(&e, data + sizeof(Header) + i * sizeof(Entry), sizeof e);
        return e;
    }
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t count_ = 0;
};

}  // namespace rsrc
