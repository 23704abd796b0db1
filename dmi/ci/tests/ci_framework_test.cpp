// The framework driven as the service provider drives it: command blocks
// laid out in one arena, queued to the command thread, answered through
// the response function; and the path queries. The attribute source is a
// small table: group 1 a scalar group, group 2 three keyed rows, group 4 a
// group that answers every key, group 9 nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ci_framework.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// A counted text as the source hands it out: the length word, which leaves out the zero, then the
// characters.
struct Text {
  std::uint32_t length;
  char text[64];
};

// What the source was asked, and switches that bend its next answers. The key pointer is kept to
// be compared with null, not to be read after the command. The fixture resets all of it before
// each test.
struct SourceLog {
  int gets = 0;
  DWORD key_count = 0;
  AttributeValue* keys = nullptr;
  bool cancel_in_get = false;
  std::uint32_t text_length = 0;  // group 1 attribute 3: a text of this many bytes
};
SourceLog g_log;

// One answer store shared by both source functions: each call overwrites the one before, so
// whoever asks has to copy the value before asking again.
AttributeValue g_answer;
std::uint32_t g_number;
Text g_text;
// Holds the long texts that do not fit the 64 characters of the other store.
std::vector<std::uint8_t> g_long;

AttributeValue* Number(DWORD id, std::uint32_t n) {
  g_number = n;
  g_answer = {id, 5, &g_number};
  return &g_answer;
}

// Copies the terminating zero but does not count it; a text may have at most 63 characters.
AttributeValue* String(DWORD id, const std::string& s) {
  g_text.length = static_cast<std::uint32_t>(s.size());
  std::memcpy(g_text.text, s.c_str(), s.size() + 1);
  g_answer = {id, 8, &g_text};
  return &g_answer;
}

// Returns 0 when there is no list, even if the count says there are keys; no row has key 0.
std::uint32_t KeyOf(DWORD count, AttributeValue* keys) {
  if (count == 0 || keys == nullptr) return 0;
  std::uint32_t k;
  std::memcpy(&k, keys[0].data, 4);
  return k;
}

}  // namespace

// Answers in two ways when it has nothing: null for a row outside 1 to 3, and a value of type 0
// without data for an unknown group or attribute. Group 4 gives 7 whatever the key, so it looks
// like a table without end.
extern "C" AttributeValue* WINAPI CiGetAttribute1x(DWORD, DWORD group, DWORD attribute, DWORD count,
                                                   AttributeValue* keys) {
  ++g_log.gets;
  g_log.key_count = count;
  g_log.keys = keys;
  // Cancelling from inside the get makes sure that the cancel falls while a command is running,
  // with no timing involved.
  if (g_log.cancel_in_get) DmiCiCancel();
  if (group == 1) {
    if (attribute == 1) return String(1, "Alpha");
    if (attribute == 2) return Number(2, 42);
    if (attribute == 3) {
      // The length word comes first, then that many letters, so a text of 236 takes 240 bytes.
      g_long.assign(4 + g_log.text_length, 'x');
      std::memcpy(g_long.data(), &g_log.text_length, 4);
      g_answer = {3, 7, g_long.data()};
      return &g_answer;
    }
  }
  if (group == 2) {
    // Without keys the first row answers. A key count with a null list gives row 0, which is
    // refused below.
    std::uint32_t row = count == 0 ? 1 : KeyOf(count, keys);
    if (row < 1 || row > 3) return nullptr;
    if (attribute == 1) return Number(1, row);
    if (attribute == 2) return String(2, "row " + std::to_string(row));
  }
  if (group == 4) return Number(attribute, 7);
  g_answer = {attribute, 0, nullptr};
  return &g_answer;
}

// Steps from the given key to the one after it: no key gives row 1, key 2 gives row 3, key 3 gives
// null. Only attribute 1 of group 2 is a key.
extern "C" AttributeValue* WINAPI CiGetNextAttribute1x(DWORD, DWORD group, DWORD attribute, DWORD count,
                                                       AttributeValue* keys) {
  std::uint32_t k = KeyOf(count, keys);
  if (group != 2 || attribute != 1 || k + 1 > 3) return nullptr;
  return Number(1, k + 1);
}

// Goes by the group alone, so even the number in group 1 is reported as a text counter.
extern "C" DWORD AttributeCounterType(DWORD group, DWORD) { return group == 1 ? kCounterText : kCounterNumber; }

namespace {

// Written by the response function and read by the test only after the event below has been
// signalled.
CiResponseHeader g_header;
int g_responses = 0;
HANDLE g_answered = nullptr;

void WINAPI Respond(CiResponseHeader* header) {
  g_header = *header;
  ++g_responses;
  // Signalled last, so that the waiting test finds the header and the count already stored.
  SetEvent(g_answered);
}

// One block with its request, keys and confirm buffer in one arena, as the
// provider lays them out.
struct Arena {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(1024);
  std::vector<std::uint8_t> confirm = std::vector<std::uint8_t>(512);
  // Views the start of the byte vector as the block; the vector must not be resized while the
  // reference is in use.
  CiCommandBlock& block() { return *reinterpret_cast<CiCommandBlock*>(bytes.data()); }

  // Sets up a valid block whose free area runs from 64 to 320 of the 512 confirm bytes. The first
  // 64 bytes are left for the header words and the value list. The block keeps pointers into this
  // arena's own vectors, so a copied arena would still point at the original's confirm buffer.
  Arena(std::uint32_t command, std::uint32_t free_bytes = 256) {
    CiCommandBlock& b = block();
    b.magic = kCiMagic;
    b.command = command;
    b.length = static_cast<std::uint32_t>(bytes.size());
    b.command_handle = 7;
    b.confirm = confirm.data();
    b.free_base = confirm.data() + 64;
    b.free_bytes = free_bytes;
    b.response = Respond;
    b.component = 1;
  }
  void Put(std::uint32_t at, const void* data, std::size_t n) { std::memcpy(bytes.data() + at, data, n); }
  // Places the request at offset 100. The block refers to it, and the request to its keys, by
  // offset from the start of the block and not by pointer.
  void Request(std::uint32_t group, std::uint32_t attribute, std::uint32_t key_count = 0, std::uint32_t keys = 0) {
    CiAttributeRequest r{group, key_count, keys, attribute, 0};
    Put(100, &r, sizeof r);
    block().attribute_request = 100;
  }
  // `count` number keys at `at` (entries), their data after them.
  void Keys(std::uint32_t at, std::uint32_t count, std::uint32_t value) {
    for (std::uint32_t i = 0; i < count; ++i) {
      // The data starts behind the last 12-byte entry: one key at 200 has its number at 212, seven
      // keys at 300 have theirs from 384.
      std::uint32_t data = at + 12 * count + 4 * i;
      CiValueEntry e{1, 5, data};
      Put(at + 12 * i, &e, sizeof e);
      Put(data, &value, 4);
    }
  }
  std::uint32_t ConfirmWord(std::uint32_t at) const {
    std::uint32_t v;
    std::memcpy(&v, confirm.data() + at, 4);
    return v;
  }
  void SetConfirmWord(std::uint32_t at, std::uint32_t v) { std::memcpy(confirm.data() + at, &v, 4); }
};

// Attaches the framework for each test and detaches it afterwards, so that no command or cancel
// flag carries over from one test to the next.
class CiFramework : public testing::Test {
 protected:
  void SetUp() override {
    g_log = {};
    g_responses = 0;
    g_header = {};
    // Resets itself, so each wait uses up exactly one answer and the next wait needs a new one.
    g_answered = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CiProcessAttach(GetModuleHandleA(nullptr)));
  }
  void TearDown() override {
    // Detached before the event is closed, because the response function signals that event.
    CiProcessDetach(false);
    CloseHandle(g_answered);
  }
  // Queues the block and waits for its answer.
  std::uint32_t Invoke(Arena& a) {
    EXPECT_EQ(DmiCiInvoke(&a.block()), 0u);
    EXPECT_EQ(WaitForSingleObject(g_answered, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(g_header.magic, kCiMagic);
    EXPECT_EQ(g_header.block, &a.block());
    return g_header.status;
  }
  TestMachine machine_{Options{.virtual_clock = true}};
};

struct CommandCase {
  const char* name;
  std::uint32_t command, group, attribute, status;
};

// Runs each command code once against the source. An unknown code is still accepted into the
// queue, and its refusal comes through the response function like any other status.
TEST_F(CiFramework, CommandsAnswerTheirStatus) {
  const CommandCase cases[] = {
      {"get a number", kCiGetAttribute, 1, 2, kCiDone},
      {"get a text", kCiGetAttribute, 1, 1, kCiDone},
      {"get from a group without values", kCiGetAttribute, 9, 1, kCiNoValue},
      {"get of an attribute the source does not know", kCiGetAttribute, 1, 5, kCiNoValue},
      {"set", kCiSetAttribute, 1, 1, kCiNoValue},
      {"reserve", kCiReserveAttribute, 1, 1, kCiDone},
      {"release", kCiReleaseAttribute, 1, 1, kCiDone},
      {"unknown code", 775, 1, 1, kCiUnknownCommand},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh arena for each case, so nothing written by one command can pass for the answer of
    // the next.
    Arena a(c.command);
    a.Request(c.group, c.attribute);
    EXPECT_EQ(Invoke(a), c.status);
  }
  // The number's bytes end where the free area ends; entry 0 says where.
  Arena a(kCiGetAttribute);
  a.Request(1, 2);
  ASSERT_EQ(Invoke(a), kCiDone);
  // The free area ends at 64 + 256 = 320, so a four-byte number lies at 316.
  EXPECT_EQ(a.ConfirmWord(12), 64u + 256 - 4);
  EXPECT_EQ(a.ConfirmWord(64 + 256 - 4), 42u);
}

// The entry at the free base takes 16 of the 256 bytes and leaves 240. A text of 236 with its
// length word fills them exactly; 237 needs 241 and is refused.
TEST_F(CiFramework, GetNeedsRoomForItsEntryBesideTheValue) {
  // A text of n bytes takes n + 4; free is 256.
  for (auto [length, status] : {std::pair{256u - 16 - 4, kCiDone}, std::pair{256u - 16 - 3, kCiConfirmTooSmall}}) {
    SCOPED_TRACE(length);
    g_log.text_length = length;
    Arena a(kCiGetAttribute);
    a.Request(1, 3);
    EXPECT_EQ(Invoke(a), status);
    if (status == kCiDone) {
      // The value is placed from the end: 320 - 240 = 80, right behind the entry.
      EXPECT_EQ(a.ConfirmWord(12), 64u + 16) << "16 bytes left at the free base";
    }
  }
}

TEST_F(CiFramework, RowCommandServesKeysFromTheConfirmList) {
  // The confirm list holds key attribute 1 = 2; the entry at the free base
  // asks for attribute 1 (a key), then for attribute 2 (from the source).
  for (auto [attribute, gets, text] : {std::tuple{1u, 0, ""}, std::tuple{2u, 1, "row 2"}}) {
    SCOPED_TRACE(attribute);
    g_log.gets = 0;
    Arena a(kCiGetRow);
    a.block().key_count = 1;
    a.SetConfirmWord(4, 1);    // one value in the list
    a.SetConfirmWord(8, 16);   // at offset 16
    // The list entry at 16 names attribute 1, type 5, with its data at offset 40, where the next
    // word stored is the key, 2.
    CiValueEntry key{1, 5, 40};
    std::memcpy(a.confirm.data() + 16, &key, sizeof key);
    a.SetConfirmWord(40, 2);
    CiConfirmEntry entry{2, attribute, 0, 0};
    std::memcpy(a.confirm.data() + 64, &entry, sizeof entry);
    EXPECT_EQ(Invoke(a), kCiDone);
    EXPECT_EQ(g_log.gets, gets);
    EXPECT_EQ(a.ConfirmWord(12), 1u) << "served by 772";
    // The command fills the entry's fourth word with the offset at which the value lies in the
    // confirm buffer.
    std::uint32_t at = a.ConfirmWord(64 + 12);
    if (attribute == 1) {
      EXPECT_EQ(a.ConfirmWord(at), 2u);
    } else {
      // A text in the confirm buffer keeps its length word, so the characters start four bytes
      // further on.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.confirm.data() + at + 4), a.ConfirmWord(at)), text);
    }
  }
}

// Shows that the row commands find the key themselves: the caller gives only the key's attribute,
// and the command adds type, data and the count of the list.
TEST_F(CiFramework, FirstAndNextRowFillTheKeysThenServeTheRow) {
  // 773 with one key attribute: the key value first, then as 772.
  Arena a(kCiGetFirstRow);
  a.block().group = 2;
  a.block().key_count = 1;
  a.SetConfirmWord(8, 16);
  // Names key attribute 1 and leaves type and data at zero for the command to fill.
  CiValueEntry slot{1, 0, 0};
  std::memcpy(a.confirm.data() + 16, &slot, sizeof slot);
  ASSERT_EQ(Invoke(a), kCiDone);
  EXPECT_EQ(a.ConfirmWord(4), 1u);
  // Looked up in two steps: the slot's third word holds an offset, and the key's number lies at
  // that offset.
  EXPECT_EQ(a.ConfirmWord(a.ConfirmWord(16 + 8)), 1u) << "the first row's key";

  // 774 from key 3: past the last row.
  Arena next(kCiGetNextRow);
  next.block().group = 2;
  next.block().key_count = 1;
  // Here the starting key comes from the block, at offset 200, and not from the confirm buffer.
  next.block().key_list = 200;
  next.Keys(200, 1, 3);
  next.SetConfirmWord(8, 16);
  std::memcpy(next.confirm.data() + 16, &slot, sizeof slot);
  EXPECT_EQ(Invoke(next), kCiNoRowValue);
  // From key 2: row 3.
  next.Keys(200, 1, 2);
  EXPECT_EQ(Invoke(next), kCiDone);
  EXPECT_EQ(next.ConfirmWord(next.ConfirmWord(16 + 8)), 3u);
}

TEST_F(CiFramework, CancelledGetIsAnsweredAsCancelled) {
  // A command before it leaves its header; the cancelled one must not reuse it.
  Arena before(kCiGetAttribute);
  before.Request(1, 2);
  ASSERT_EQ(Invoke(before), kCiDone);
  // Set while no command is running, so the command thread finds it when it reaches the source.
  g_log.cancel_in_get = true;
  Arena a(kCiGetAttribute);
  a.Request(1, 2);
  EXPECT_EQ(Invoke(a), kCiCancelled);
  // One answer for each block: a cancelled command is answered once, not a second time when its
  // get returns.
  EXPECT_EQ(g_responses, 2);
  // The flag is cleared by the next command.
  g_log.cancel_in_get = false;
  EXPECT_EQ(Invoke(before), kCiDone);
}

// The seven entries and their data end at 412, well inside the block, so only their number can be
// the reason for the missing list. The count still reaches the source unchanged. The status is
// left unchecked.
TEST_F(CiFramework, MoreKeysThanTheListHoldsReachTheSourceAsNoList) {
  Arena a(kCiGetAttribute);
  a.Keys(300, 7, 1);
  a.Request(2, 1, 7, 300);
  Invoke(a);
  EXPECT_EQ(g_log.key_count, 7u);
  EXPECT_EQ(g_log.keys, nullptr);
}

// One way to damage a block that is otherwise valid, with the status it must give.
struct BadBlock {
  const char* name;
  std::uint32_t command;
  void (*spoil)(Arena&);
  std::uint32_t status;
};

// Each of these is queued and then answered with an error status, so a bad offset costs the caller
// its value but not its answer.
TEST_F(CiFramework, BlocksThatPointOutsideAreRefused) {
  const BadBlock cases[] = {
      {"request past the block", kCiGetAttribute, [](Arena& a) { a.block().attribute_request = 1020; }, kCiNoValue},
      {"key list past the block", kCiGetAttribute, [](Arena& a) { a.Request(2, 1, 2, 1000); }, kCiNoValue},
      {"key data past the block", kCiGetAttribute,
       [](Arena& a) {
         a.Request(2, 1, 1, 300);
         // The key entry itself lies inside the block; only its data offset, 5000, is past the
         // 1024 bytes.
         CiValueEntry e{1, 5, 5000};
         a.Put(300, &e, sizeof e);
       },
       kCiNoValue},
      {"confirm entry past the free area", kCiGetAttribute, [](Arena& a) { a.block().confirm_index = 1000; },
       kCiConfirmTooSmall},
      {"free base before the confirm buffer", kCiGetAttribute,
       [](Arena& a) { a.block().free_base = a.confirm.data() - 64; }, kCiNoValue},
      {"row value list past the free area", kCiGetFirstRow,
       [](Arena& a) {
         a.block().key_count = 1;
         a.SetConfirmWord(8, 4000);
       },
       kCiNoValue},
      {"next row's keys past the block", kCiGetNextRow,
       [](Arena& a) {
         a.block().key_count = 1;
         // The value list is valid in this case, so the status can only come from the keys to
         // start from.
         a.block().key_list = 2000;
         a.SetConfirmWord(8, 16);
       },
       kCiNoRowValue},
      {"row entry past the free area", kCiGetRow, [](Arena& a) { a.block().free_bytes = 8; }, kCiNoRowValue},
  };
  for (const BadBlock& c : cases) {
    SCOPED_TRACE(c.name);
    Arena a(c.command);
    a.Request(1, 2);
    // Runs after a good request was written, so each case differs from a working block only in
    // what it spoils.
    c.spoil(a);
    EXPECT_EQ(Invoke(a), c.status);
  }
  // Too short to be a block: refused at once, no answer follows.
  Arena a(kCiGetAttribute);
  a.block().length = 40;
  EXPECT_EQ(DmiCiInvoke(&a.block()), kCiUnknownCommand);
  EXPECT_EQ(DmiCiInvoke(nullptr), kCiUnknownCommand);
  // Waits for a moment to show that the refused blocks were not queued after all.
  EXPECT_EQ(WaitForSingleObject(g_answered, 100), static_cast<DWORD>(WAIT_TIMEOUT));
}

// The fixture has attached once already, so this is a second attach in the same process; a command
// must still get through. The fixture's detach then belongs to this second attach.
TEST_F(CiFramework, AReloadRegistersItsClassAgain) {
  CiProcessDetach(false);
  ASSERT_TRUE(CiProcessAttach(GetModuleHandleA(nullptr)));
  Arena a(kCiGetAttribute);
  a.Request(1, 2);
  EXPECT_EQ(Invoke(a), kCiDone);
}

// Covers the attribute with and without its comma and names in other case, then a missing part, a
// wrong second part, a part that is no number and an empty path.
TEST(CiQuery, PathsParse) {
  const std::tuple<const char*, bool, std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
      {"DesktopManagement\\Data\\1\\3\\,4", true, 1, 3, 4},
      {"desktopmanagement\\data\\2\\5\\,1", true, 2, 5, 1},
      {"DesktopManagement\\Data\\2\\5\\1", true, 2, 5, 1},
      {"DesktopManagement\\Data\\2", false, 0, 0, 0},
      {"DesktopManagement\\Other\\2\\5\\1", false, 0, 0, 0},
      {"DesktopManagement\\Data\\x\\5\\1", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (auto [path, ok, component, group, attribute] : cases) {
    SCOPED_TRACE(path);
    std::uint32_t c = 0, g = 0, a = 0;
    EXPECT_EQ(ParseQueryPath(path, c, g, a), ok);
    // The outputs are compared only after success, since a failed parse promises nothing about
    // them.
    if (ok) {
      EXPECT_EQ(std::tuple(c, g, a), std::tuple(component, group, attribute));
    }
  }
}

// The queries run on the calling thread, so these tests need neither the fixture nor a command
// thread.
TEST(CiQuery, ScalarModes) {
  const char path[] = "DesktopManagement\\Data\\1\\1\\,2";
  DWORD size = 0;
  EXPECT_EQ(DM_QueryScalar(path, nullptr, 2, nullptr, &size), 0u);
  EXPECT_EQ(size, 34u);
  std::uint8_t buffer[64] = {};
  size = 33;
  EXPECT_EQ(DM_QueryScalar(path, nullptr, 2, buffer, &size), kQueryBufferTooSmall);
  size = sizeof buffer;
  ASSERT_EQ(DM_QueryScalar(path, nullptr, 2, buffer, &size), 0u);
  QueryCounterEntry entry;
  std::memcpy(&entry, buffer + 4, sizeof entry);
  // Component 1, group 1, attribute 2 and key 1, a byte each.
  EXPECT_EQ(entry.counter, 0x01010201u);
  EXPECT_EQ(entry.type, kCounterText);
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer + entry.name), "Value");
  EXPECT_EQ(DM_QueryScalar(nullptr, nullptr, 0, buffer, &size), kQueryBadPath);
  EXPECT_EQ(DM_QueryScalar(path, nullptr, 0, buffer, &size), kQueryBadPath) << "no list";
  EXPECT_EQ(DM_QueryScalar(path, nullptr, 1, buffer, &size), kQueryUnsupportedMode);
  EXPECT_EQ(DM_QueryScalar(path, nullptr, 9, buffer, &size), 0u);

  // The 99s show that offset and size are really written. The key in this counter is 0, which
  // group 1 does not look at.
  QueryValueList list{1, {{0x01010100u, 0, 99, 99}}};
  size = sizeof buffer;
  ASSERT_EQ(DM_QueryScalar(path, &list, 0, buffer, &size), 0u);
  EXPECT_EQ(size, 6u);
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer), "Alpha");
  EXPECT_EQ(list.entries[0].offset, 0u);
  // One byte less than "Alpha" with its zero.
  size = 5;
  EXPECT_EQ(DM_QueryScalar(path, &list, 0, buffer, &size), kQueryBufferTooSmall);
}

TEST(CiQuery, TableRowNamesAndValues) {
  std::uint8_t buffer[128] = {};
  DWORD size = sizeof buffer;
  ASSERT_EQ(DM_QueryTable("DesktopManagement\\Data\\1\\2\\,2", nullptr, 2, buffer, &size), 0u);
  std::uint32_t count;
  std::memcpy(&count, buffer, 4);
  ASSERT_EQ(count, 3u);
  for (std::uint32_t r = 1; r <= 3; ++r) {
    QueryCounterEntry e;
    std::memcpy(&e, buffer + 4 + 12 * (r - 1), sizeof e);
    EXPECT_EQ(e.counter, 0x01020200u | r);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer + e.name)), std::to_string(r));
    // Three entries end at 4 + 36 = 40, so 40 is the lowest place a name may take.
    EXPECT_GT(e.name, 4 + 12 * 3u - 1) << "names lie above the entries";
  }
  size = 0;
  EXPECT_EQ(DM_QueryTable("DesktopManagement\\Data\\1\\2\\,2", nullptr, 2, nullptr, &size), 0u);
  EXPECT_EQ(size, 16 * 3 + 15u);
  // A buffer too small for the count word: nothing written.
  std::uint8_t tiny[4] = {1, 2, 3, 4};
  size = 3;
  EXPECT_EQ(DM_QueryTable("DesktopManagement\\Data\\1\\2\\,2", nullptr, 2, tiny, &size), kQueryBufferTooSmall);
  EXPECT_EQ(tiny[3], 4);
  // A group that answers every key stops at the last key an id holds.
  size = 0;
  EXPECT_EQ(DM_QueryTable("DesktopManagement\\Data\\1\\4\\,1", nullptr, 2, nullptr, &size), 0u);
  EXPECT_EQ(size, 16 * kMaxQueryRows + 15);

  // Values: row 1's text "row 1" and row 2's key 2.
  struct {
    std::uint32_t count;
    QueryValueEntry entries[2];
  } list{2, {{0x01020201u, 0, 0, 0}, {0x01020102u, 0, 0, 0}}};
  auto* values = reinterpret_cast<QueryValueList*>(&list);
  size = 0;
  EXPECT_EQ(DM_QueryTable(nullptr, values, 0, nullptr, &size), 0u);
  // "row 1" with its zero takes 6 bytes, the number 4.
  EXPECT_EQ(size, 6u + 4);
  size = sizeof buffer;
  ASSERT_EQ(DM_QueryTable(nullptr, values, 0, buffer, &size), 0u);
  EXPECT_EQ(list.count, 2u) << "the caller's count stays";
  EXPECT_STREQ(reinterpret_cast<const char*>(buffer), "row 1");
  EXPECT_EQ(list.entries[1].offset, 6u);
  // The text fits and leaves 2 bytes, too few for the number, so the call fails at the second
  // entry.
  size = 8;
  EXPECT_EQ(DM_QueryTable(nullptr, values, 0, buffer, &size), kQueryBufferTooSmall);
  EXPECT_EQ(list.entries[0].size, 6u) << "the entry served before stays filled";
  EXPECT_EQ(DM_QueryTable(nullptr, values, 1, buffer, &size), kQueryUnsupportedMode);
}

}  // namespace
