// Little-endian byte building for the firmware tables, and the allocator
// of the system ROM's free space.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simpc::firmware {

// A growing little-endian byte buffer.
class Bytes {
public:
    Bytes& u8(std::uint8_t v) { data_.push_back(v); return *this; }
    // Low byte goes first: 1234h is appended as 34h 12h. u32 sends its low half through here
    // before its high half, so the whole value comes out little-endian.
    Bytes& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
    Bytes& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16)); }
    Bytes& text(std::string_view t) { data_.insert(data_.end(), t.begin(), t.end()); return *this; }
    Bytes& zeros(std::size_t n) { data_.insert(data_.end(), n, 0); return *this; }
    Bytes& append(std::span<const std::uint8_t> b) { data_.insert(data_.end(), b.begin(), b.end()); return *this; }
    std::size_t size() const { return data_.size(); }
    std::vector<std::uint8_t>& data() { return data_; }
    const std::vector<std::uint8_t>& data() const { return data_; }
    std::uint8_t& operator[](std::size_t i) { return data_[i]; }
    // Overwrites bytes already in the buffer and never grows it, for lengths or checksums known
    // only once the rest is appended. The caller keeps at + 1 below size(), as the index is not
    // checked.
    void set16(std::size_t at, std::uint16_t v) {
        data_[at] = static_cast<std::uint8_t>(v);
        data_[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void set32(std::size_t at, std::uint32_t v) {
        set16(at, static_cast<std::uint16_t>(v));
        set16(at + 2, static_cast<std::uint16_t>(v >> 16));
    }

private:
    std::vector<std::uint8_t> data_;
};

// The byte that makes a range sum to 0 modulo 256, when stored at `at`.
inline std::uint8_t Checksum(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The byte at `at` is left out, so whatever it holds beforehand does not affect the
        // result.
        if (i != at) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    }
    // A sum of F0h gives 10h; a sum of 0 gives 100h, which the cast turns into 0.
    return static_cast<std::uint8_t>(0x100 - sum);
}

// Gives 0 for a range whose checksum byte is right.
inline std::uint8_t Sum(std::span<const std::uint8_t> bytes) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
    return sum;
}

// Hands out the free space of the system ROM in paragraph-aligned pieces.
class RomSpace {
public:
    RomSpace(std::uint32_t first, std::uint32_t end) : next_(first), end_(end) {}
    // 0 when the ROM is full.
    std::uint32_t Take(std::size_t size, std::uint32_t align = 16) {
        // Rounds up to the next multiple of `align`, which must be a power of two for the mask to
        // work: E0001h becomes E0010h with 16.
        std::uint32_t at = (next_ + align - 1) & ~(align - 1);
        // Testing `at` first keeps end_ - at from wrapping below zero. A refusal leaves next_
        // alone, so a smaller piece may still fit later.
        if (at > end_ || size > end_ - at) return 0;
        next_ = at + static_cast<std::uint32_t>(size);
        return at;
    }

private:
    std::uint32_t next_, end_;
};

// Copies all of the bytes or none: a range that would run past the end of memory is dropped
// without a report.
inline void Put(std::span<std::uint8_t> memory, std::uint32_t at, std::span<const std::uint8_t> bytes) {
    if (at <= memory.size() && bytes.size() <= memory.size() - at) std::memcpy(memory.data() + at, bytes.data(), bytes.size());
}

// Writes the characters only; a terminating zero has to be part of `text`.
inline void PutText(std::span<std::uint8_t> memory, std::uint32_t at, std::string_view text) {
    Put(memory, at, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace simpc::firmware
