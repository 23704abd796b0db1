// The one way every class handler serves its record: the class describes the
// record's fields once, and the code here decides which whole fields a
// request covers, so that no handler repeats the rules:
// - a request must start on a field's start, else 1 and nothing is written;
// - fields are written in record order while the rest of the length holds
//   the next field whole; a partial field stops the request;
// - the answer is 0 when the length was used up, else 1, and the fields
//   written before the stop stay in the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "hci_status.h"

// What a handler is given of the caller's buffer: the bytes of record offsets
// [offset, offset + length). The wire form hands a get handler the record base
// (the buffer minus the offset); keeping the buffer and the offset instead
// gives the same addresses without forming a pointer outside the caller's
// buffer. A set handler receives the caller's bytes the same way.
struct HciRecordWindow {
  uint8_t* buffer;
  uint32_t offset;
  uint32_t length;

  // The caller's bytes of the field at record offset `field_offset`, which
  // the request must cover whole.
  std::span<uint8_t> Field(uint32_t field_offset, uint32_t width) const {
    return {buffer + (field_offset - offset), width};
  }
};

// The form of every get and set handler (the key is written back in place
// by the class that walks the PCI functions).
using HciFieldHandler = HciStatus (*)(const HciRecordWindow& window, void* key);

struct HciField {
  uint32_t offset;
  uint32_t width;
};

// One field of a record struct, by member.
#define HCI_FIELD(Record, member) \
  HciField { static_cast<uint32_t>(offsetof(Record, member)), static_cast<uint32_t>(sizeof(Record::member)) }

// A record's fields in record order. They must cover the record from 0 to
// its size without gaps or overlaps (a pad the record's layout lists is a
// field of its own): only so can a run of whole fields never write past the
// requested length. Built at compile time, where a bad description fails the
// build.
class HciRecordLayout {
 public:
  template <std::size_t N>
  consteval HciRecordLayout(const HciField (&fields)[N], uint32_t record_size)
      : fields_(fields, N), size_(record_size) {
    uint32_t next = 0;
    for (const HciField& field : fields_) {
      if (field.offset != next || field.width == 0) throw "record fields must cover the record in order";
      next += field.width;
    }
    if (next != record_size) throw "record fields must end at the record size";
  }

  std::span<const HciField> fields() const { return fields_; }
  uint32_t size() const { return size_; }

 private:
  std::span<const HciField> fields_;
  uint32_t size_;
};

// Which fields a request covers: [first, end) of the layout's fields.
struct HciFieldSelection {
  HciStatus status;  // 1 when the offset is not a field start or a field is cut
  std::size_t first = 0;
  std::size_t end = 0;

  bool Covers(std::size_t index) const { return index >= first && index < end; }
};

HciFieldSelection HciSelectFields(const HciRecordLayout& layout, const HciRecordWindow& window);

// Serves a get after the instance was resolved and brought up to date:
// `write_field(index, bytes)` fills the caller's bytes of each covered field
// (exactly the field's width). Classes that read some fields only when a
// request reaches them test HciSelectFields first.
template <class WriteField>
HciStatus HciServeFields(const HciRecordLayout& layout, const HciRecordWindow& window, WriteField&& write_field) {
  HciFieldSelection selection = HciSelectFields(layout, window);
  auto fields = layout.fields();
  for (std::size_t i = selection.first; i < selection.end; ++i)
    write_field(i, window.Field(fields[i].offset, fields[i].width));
  return selection.status;
}

// Serves a get from a whole record image of the layout's size.
inline HciStatus HciServeRecord(const HciRecordLayout& layout, const HciRecordWindow& window, const void* record) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  return HciServeFields(layout, window, [&](std::size_t i, std::span<uint8_t> out) {
    std::memcpy(out.data(), bytes + layout.fields()[i].offset, out.size());
  });
}

// How a keyed class takes a NULL key pointer.
enum class HciNullKey {
  kInstanceZero,  // the processor, coprocessor, keyboard, display and panel classes
  kRefused,       // every other keyed class: 1
};

// Reads the part of the key a class uses (the caller passes a key of the
// class's stored size; the handler reads only the leading T). The key may sit
// at any alignment.
template <class T>
HciStatus HciReadKey(const void* key, HciNullKey null_key, T& instance) {
  if (key == nullptr) {
    if (null_key == HciNullKey::kRefused) return HCI_ERROR_INVALID_REQUEST;
    instance = T{};
    return HCI_SUCCESS;
  }
  std::memcpy(&instance, key, sizeof(T));
  return HCI_SUCCESS;
}
