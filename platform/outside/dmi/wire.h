// The bytes between the client libraries and the provider: u32 words and
// counted texts, little-endian, read with their bounds checked, so that a
// short or damaged message is refused and never read past.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace dmi_wire {

// The operations of the channel. The registrations (kRegister,
// kMgmtRegister) carry the id of the registering process: the provider
// drops a process's registrations once it has ended.
enum Op : std::uint32_t {
    kRegister = 1,
    kUnregister,
    kGetVersion,
    kListComponents,
    kListGroups,
    kGetRows,
    kOriginate,
    kMgmtRegister,
    kMgmtUnregister,
    kMgmtListComponents,
};

// The largest message either way.
inline constexpr std::size_t kMaxMessage = 60 * 1024;
// Texts longer than this are refused (a class string, a display string).
inline constexpr std::uint32_t kMaxText = 4096;

class Writer {
public:
    void U32(std::uint32_t v) {
        std::uint8_t b[4];
        std::memcpy(b, &v, 4);
        bytes_.insert(bytes_.end(), b, b + 4);
    }
    void Text(std::string_view text) {
        U32(static_cast<std::uint32_t>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
    }
    void Append(const Writer& other) { bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end()); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool U32(std::uint32_t& v) {
        if (size_ - at_ < 4) return Fail();
        std::memcpy(&v, data_ + at_, 4);
        at_ += 4;
        return true;
    }
    bool Text(std::string& text) {
        std::uint32_t n;
        if (!U32(n) || n > kMaxText || size_ - at_ < n) return Fail();
        text.assign(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return true;
    }
    // A count of entries that each take at least `min_entry` bytes.
    bool Count(std::uint32_t& n, std::size_t min_entry) {
        if (!U32(n) || (min_entry != 0 && n > (size_ - at_) / min_entry)) return Fail();
        return true;
    }
    bool ok() const { return ok_; }
    bool AtEnd() const { return ok_ && at_ == size_; }

private:
    bool Fail() {
        ok_ = false;
        at_ = size_;
        return false;
    }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// A value as it crosses: attribute, type, then a u32 (integers), a text
// (strings) or two u32 (64-bit types).
struct Value {
    std::uint32_t attribute = 0;
    std::uint32_t type = 0;
    std::uint64_t number = 0;
    std::string text;
};

bool IsTextType(std::uint32_t type);
bool IsWideType(std::uint32_t type);
void WriteValues(Writer& w, const std::vector<Value>& values);
bool ReadValues(Reader& r, std::vector<Value>& values);

}  // namespace dmi_wire
