/*
 * Packs a list of typed values into message words and unpacks it again, both directions asking the
 * same two type tests for the payload's shape, so that writer and reader stay in step.
 */
#include "wire.h"

namespace dmi_wire {

// The DMI data types: 7 octet string, 8 display string; 2 counter64,
// 6 integer64; 11 date travels as its 28-byte text.
bool IsTextType(std::uint32_t type) { return type == 7 || type == 8 || type == 11; }
bool IsWideType(std::uint32_t type) { return type == 2 || type == 6; }

void WriteValues(Writer& w, const std::vector<Value>& values) {
    w.U32(static_cast<std::uint32_t>(values.size()));
    for (const Value& v : values) {
        w.U32(v.attribute);
        w.U32(v.type);
        if (IsTextType(v.type)) {
            w.Text(v.text);
        } else if (IsWideType(v.type)) {
            w.U32(static_cast<std::uint32_t>(v.number));
            w.U32(static_cast<std::uint32_t>(v.number >> 32));
        } else {
            w.U32(static_cast<std::uint32_t>(v.number));
        }
    }
}

bool ReadValues(Reader& r, std::vector<Value>& values) {
    std::uint32_t n;
    // Twelve bytes is the least a value takes: attribute, type and one word, the zero length for
    // an empty text. This bounds the resize by the bytes left: 30 admit at most 2.
    if (!r.Count(n, 12)) return false;
    values.resize(n);
    for (Value& v : values) {
        if (!r.U32(v.attribute) || !r.U32(v.type)) return false;
        if (IsTextType(v.type)) {
            if (!r.Text(v.text)) return false;
        } else if (IsWideType(v.type)) {
            std::uint32_t low, high;
            if (!r.U32(low) || !r.U32(high)) return false;
            // Widened before the shift, or the high word would be lost: low 5 and high 1 give
            // 0x100000005.
            v.number = low | static_cast<std::uint64_t>(high) << 32;
        } else {
            std::uint32_t low;
            if (!r.U32(low)) return false;
            v.number = low;
        }
    }
    return true;
}

}  // namespace dmi_wire
