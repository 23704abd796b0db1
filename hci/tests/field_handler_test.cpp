// The field-handler rules on a small record: start on a field, stop before a
// cut field, answer 1 when the length was not used up, never write outside
// the requested bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "field_handler.h"

namespace {

#pragma pack(push, 1)
// The fields start at offsets 0, 4 and 10 and the record ends at 12; the offsets and lengths in
// the tests below are chosen around these boundaries.
struct SmallRecord {
  uint32_t number;
  char text[6];
  uint16_t word;
};
#pragma pack(pop)
static_assert(sizeof(SmallRecord) == 12);

constexpr HciField kSmallFields[] = {
    HCI_FIELD(SmallRecord, number),
    HCI_FIELD(SmallRecord, text),
    HCI_FIELD(SmallRecord, word),
};
constexpr HciRecordLayout kSmallLayout{kSmallFields, sizeof(SmallRecord)};

const SmallRecord kRecord{0x11223344, {'a', 'b', 'c', 'd', 'e', 'f'}, 0x5566};

// No byte of kRecord has this value, so a byte the handler left alone can be told from one it
// copied.
constexpr uint8_t kSentinel = 0xCC;
constexpr std::size_t kGuard = 16;

// The caller's buffer of exactly `length` bytes, with guard bytes on both
// sides that must stay untouched.
struct GuardedBuffer {
  std::vector<uint8_t> bytes;
  uint32_t length;

  // The guards are allocated even for a length of 0, so data() still points inside the vector and
  // a stray write on either side shows.
  explicit GuardedBuffer(uint32_t n) : bytes(n + 2 * kGuard, kSentinel), length(n) {}
  uint8_t* data() { return bytes.data() + kGuard; }
  bool GuardsIntact() const {
    for (std::size_t i = 0; i < kGuard; ++i)
      if (bytes[i] != kSentinel || bytes[kGuard + length + i] != kSentinel) return false;
    return true;
  }
};

struct Case {
  const char* name;
  uint32_t offset;
  uint32_t length;
  HciStatus status;
  uint32_t written;  // bytes from the start of the buffer that hold record bytes
};

TEST(FieldHandler, RequestsTakeWholeFieldsFromAFieldStart) {
  // A field is written whole or not at all. With offset 0 and length 6, number fills bytes 0 to 3,
  // but text would need bytes 4 to 9; so 4 bytes are written, bytes 4 and 5 keep the sentinel, and
  // the status is an error although data was delivered.
  const Case cases[] = {
      {"whole record", 0, 12, HCI_SUCCESS, 12},
      {"one field", 4, 6, HCI_SUCCESS, 6},
      {"last two fields", 4, 8, HCI_SUCCESS, 8},
      {"zero length at a field start", 10, 0, HCI_SUCCESS, 0},
      {"start inside a field", 1, 3, HCI_ERROR_INVALID_REQUEST, 0},
      {"start inside a field, zero length", 5, 0, HCI_ERROR_INVALID_REQUEST, 0},
      {"end inside the second field", 0, 6, HCI_ERROR_INVALID_REQUEST, 4},
      {"end inside the last field", 0, 11, HCI_ERROR_INVALID_REQUEST, 10},
      {"cut first field", 0, 3, HCI_ERROR_INVALID_REQUEST, 0},
      {"offset at the record end", 12, 0, HCI_ERROR_INVALID_REQUEST, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedBuffer buffer(c.length);
    HciRecordWindow window{buffer.data(), c.offset, c.length};
    EXPECT_EQ(HciServeRecord(kSmallLayout, window, &kRecord), c.status);
    EXPECT_TRUE(buffer.GuardsIntact());
    const auto* record = reinterpret_cast<const uint8_t*>(&kRecord);
    for (uint32_t i = 0; i < c.length; ++i) {
      // Checking the bytes past `written` too catches a handler that copies part of a cut field
      // before it reports the error.
      uint8_t expected = i < c.written ? record[c.offset + i] : kSentinel;
      EXPECT_EQ(buffer.data()[i], expected) << "byte " << i;
    }
  }
}

TEST(FieldHandler, OnlyTheCoveredFieldsAreAskedFor) {
  GuardedBuffer buffer(6);
  std::vector<std::size_t> asked;
  // Offset 4 and length 6 span exactly text, the field at index 1, so the callback must run once
  // and fill the whole buffer.
  HciRecordWindow window{buffer.data(), 4, 6};
  EXPECT_EQ(HciServeFields(kSmallLayout, window,
                           [&](std::size_t index, std::span<uint8_t> out) {
                             asked.push_back(index);
                             EXPECT_EQ(out.size(), kSmallFields[index].width);
                             std::memset(out.data(), 'x', out.size());
                           }),
            HCI_SUCCESS);
  EXPECT_EQ(asked, std::vector<std::size_t>{1});
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 6), "xxxxxx");

  // Status and coverage are separate answers: six bytes from 0 cover number but cut text, so the
  // selection reports the error and still covers field 0.
  HciFieldSelection selection = HciSelectFields(kSmallLayout, {buffer.data(), 0, 6});
  EXPECT_EQ(selection.status, HCI_ERROR_INVALID_REQUEST);
  EXPECT_TRUE(selection.Covers(0));
  EXPECT_FALSE(selection.Covers(1));
}

TEST(FieldHandler, KeysAreReadUnalignedAndNullFollowsTheClassRule) {
  // The key begins at the second byte: 02 00 00 00 reads as 2, while a read from the array's start
  // would give 2FFh.
  uint8_t key_bytes[5] = {0xFF, 0x02, 0x00, 0x00, 0x00};
  int32_t index = -1;
  EXPECT_EQ(HciReadKey(key_bytes + 1, HciNullKey::kRefused, index), HCI_SUCCESS);
  EXPECT_EQ(index, 2);

  // Reset so that the 0 expected below can only come from the call.
  index = -1;
  EXPECT_EQ(HciReadKey<int32_t>(nullptr, HciNullKey::kInstanceZero, index), HCI_SUCCESS);
  EXPECT_EQ(index, 0);
  // A refused null key must leave the output as it was, hence a starting value other than 0.
  uint8_t byte_index = 7;
  EXPECT_EQ(HciReadKey<uint8_t>(nullptr, HciNullKey::kRefused, byte_index), HCI_ERROR_INVALID_REQUEST);
  EXPECT_EQ(byte_index, 7);
}

}  // namespace
