// The request entry: its refusals, the range test, the class table's record
// sizes and key rules, the version, and the exports' calling convention.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "kavrim.h"
#include "request.h"
#include "probe.h"
#include "test_machine.h"

namespace {

// Handlers that record that they ran and write nothing.
int g_gets = 0;
int g_sets = 0;
HciStatus RecordGet(const HciRecordWindow&, void*) {
  ++g_gets;
  return HCI_SUCCESS;
}
HciStatus RecordSet(const HciRecordWindow&, void*) {
  ++g_sets;
  return HCI_SUCCESS;
}


constexpr uint8_t kSentinel = 0xA5;

struct EntryCase {
  const char* name;
  int32_t op;
  int32_t class_number;
  uint32_t offset;
  uint32_t length;
  bool null_buffer;
  HciStatus status;
  int gets;
  int sets;
};

TEST(RequestEntry, RefusalsAnswerOneAndTouchNothing) {
  const EntryCase cases[] = {
      {"op 5", 5, 0, 0, 4, false, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"op -1", -1, 0, 0, 4, false, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"class 43", 0, 43, 0, 4, false, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"class -1", 0, -1, 0, 4, false, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"op 2", 2, 0, 0, 4, false, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"op 3 with a NULL buffer", 3, 5, 0, 4, true, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"op 4 on a reserved class", 4, 23, 0, 0, true, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"get with a NULL buffer", 0, 0, 0, 4, true, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"set with a NULL buffer", 1, 14, 0, 4, true, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"one byte past the record", 0, 0, 0, 305, false, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"range ending past the record", 0, 0, 300, 5, false, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"offset past the record", 0, 0, 305, 0, false, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"wrapping range", 0, 0, 0xFFFFFFF0u, 0x20, false, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"set past the record", 1, 14, 0, 250, false, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"reserved class, one byte", 0, 23, 0, 1, false, HCI_ERROR_INVALID_REQUEST, 0, 0},
      {"exactly the record", 0, 0, 0, 304, false, HCI_SUCCESS, 1, 0},
      {"the record's end, zero length", 0, 0, 304, 0, false, HCI_SUCCESS, 1, 0},
      {"set in range", 1, 14, 0, 249, false, HCI_SUCCESS, 0, 1},
      {"reserved class, zero length", 0, 23, 0, 0, false, HCI_SUCCESS, 1, 0},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestTable table(RecordGet, RecordSet);
    g_gets = g_sets = 0;
    std::array<uint8_t, 400> buffer;
    buffer.fill(kSentinel);
    HciStatus status = HciServeRequest(table.rows, c.op, c.class_number, c.offset, c.length, nullptr,
                                       c.null_buffer ? nullptr : buffer.data());
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(g_gets, c.gets);
    EXPECT_EQ(g_sets, c.sets);
    for (uint8_t byte : buffer) ASSERT_EQ(byte, kSentinel);
  }
}

// The entry through the real table and the request mutex, on a machine.
class Exports : public ::testing::Test {
 protected:
  testing_machine::TestMachine machine;
};

enum KeyRule { kNone, kInstanceZero, kRefused, kPassedOn, kReserved };

struct ClassRow {
  uint32_t record_size;
  KeyRule key;
};

// Each class's record size (the wire contract) and what a NULL key gives.
constexpr ClassRow kClasses[kHciClassCount] = {
    {304, kInstanceZero}, {14, kRefused},  {221, kRefused},  {52, kInstanceZero}, {397, kInstanceZero},
    {118, kRefused},      {266, kRefused}, {683, kRefused},  {161, kRefused},     {255, kRefused},
    {320, kRefused},      {320, kRefused}, {9, kRefused},    {341, kRefused},     {249, kNone},
    {258, kRefused},      {233, kNone},    {16, kNone},      {435, kNone},        {4, kNone},
    {480, kInstanceZero}, {150, kPassedOn}, {23, kPassedOn}, {0, kReserved},      {0, kReserved},
    {0, kReserved},       {0, kReserved},  {8, kNone},       {0, kReserved},      {32, kPassedOn},
    {121, kPassedOn},     {81, kPassedOn}, {68, kRefused},   {65, kRefused},      {175, kNone},
    {147, kRefused},      {26, kRefused},  {528, kRefused},  {772, kRefused},     {1, kNone},
    {19, kNone},          {91, kInstanceZero}, {376, kRefused},
};

// The classes whose families are in this build: their own tests show what
// they answer.
bool IsServed(int32_t cls) {
  return cls == HCI_CLASS_SYSTEM_BOARD || cls == HCI_CLASS_MEMORY_MODULE || cls == HCI_CLASS_SYSTEM_MEMORY ||
         cls == HCI_CLASS_SYSTEM_ROM || cls == HCI_CLASS_PROCESSOR || cls == HCI_CLASS_PROCESSOR_CACHE ||
         cls == HCI_CLASS_COPROCESSOR || cls == HCI_CLASS_CPU_THERMAL;
}
// The classes served by the library's objects, absent from this process, and
// the option ROMs, of which a process without firmware finds none.
bool NeedsLibraryObjects(int32_t cls) {
  return cls == HCI_CLASS_SECURITY || cls == HCI_CLASS_HOOD_REMOVED || cls == HCI_CLASS_OPTION_ROM ||
         cls == HCI_CLASS_PC_CARD_SOCKET || cls == HCI_CLASS_DISPLAY || cls == HCI_CLASS_DISPLAY_PANEL;
}

TEST_F(Exports, EveryClassHasItsRecordSizeAndKeyRule) {
  std::array<uint8_t, 800> buffer;
  uint8_t key[12] = {};
  for (int32_t cls = 0; cls < kHciClassCount; ++cls) {
    SCOPED_TRACE(cls);
    const ClassRow& row = kClasses[cls];
    buffer.fill(kSentinel);
    EXPECT_EQ(CHCIRequest(HCI_OP_GET, cls, 0, row.record_size + 1, key, buffer.data()), HCI_ERROR_INVALID_REQUEST);
    if (IsServed(cls)) {
      // Without the library's start-up no module is known (socket 0 is past
      // the count), no memory size was read, no processor (with its cache
      // and coprocessor) is there and the firmware is not reached.
      const HciStatus whole = cls == HCI_CLASS_MEMORY_MODULE || cls == HCI_CLASS_COPROCESSOR ? HCI_ERROR_INVALID_REQUEST
                              : cls == HCI_CLASS_PROCESSOR_CACHE                          ? HCI_ERROR_INSTANCE_NOT_FOUND
                              : cls == HCI_CLASS_SYSTEM_MEMORY || cls == HCI_CLASS_PROCESSOR ||
                                      cls == HCI_CLASS_CPU_THERMAL
                                  ? HCI_ERROR_NOT_PRESENT
                                  : HCI_SUCCESS;
      EXPECT_EQ(CHCIRequest(HCI_OP_GET, cls, 0, row.record_size, key, buffer.data()), whole);
      EXPECT_EQ(CHCIRequest(HCI_OP_SET, cls, 0, row.record_size, key, buffer.data()), HCI_ERROR_NOT_SUPPORTED);
      continue;
    }
    if (NeedsLibraryObjects(cls)) continue;
    // Families not in this build, and those that find nothing here, answer
    // "not present"; the reserved classes 2;
    // the IRQ and DMA tables, without the start-up that reads the platform, 6.
    HciStatus whole = row.key == kReserved ? HCI_ERROR_CLASS_UNSUPPORTED : HCI_ERROR_NOT_PRESENT;
    if (cls == HCI_CLASS_IRQ || cls == HCI_CLASS_DMA_CHANNEL) whole = HCI_ERROR_PLATFORM;
    // The walk over the PCI functions, with no PCI BIOS to reach: 7.
    if (cls == HCI_CLASS_PCI_FUNCTION_NEXT) whole = HCI_ERROR_NOT_SUPPORTED;
    // The pointing devices answer 1 for every request of a platform they
    // cannot list.
    if (cls == HCI_CLASS_POINTING_DEVICE) whole = HCI_ERROR_INVALID_REQUEST;
    EXPECT_EQ(CHCIRequest(HCI_OP_GET, cls, 0, row.record_size, key, buffer.data()), whole);
    HciStatus null_key = row.key == kRefused ? HCI_ERROR_INVALID_REQUEST : whole;
    EXPECT_EQ(CHCIRequest(HCI_OP_GET, cls, 0, row.record_size, nullptr, buffer.data()), null_key);
    if (cls != HCI_CLASS_SECURITY) {
      EXPECT_EQ(CHCIRequest(HCI_OP_SET, cls, 0, row.record_size, key, buffer.data()), HCI_ERROR_NOT_SUPPORTED);
    }
    for (uint8_t byte : buffer) ASSERT_EQ(byte, kSentinel);
  }
}

TEST_F(Exports, VersionIs50001OnEveryCall) {
  for (int i = 0; i < 3; ++i) {
    DWORD version = 0;
    EXPECT_EQ(CHCIGetVersion(&version), 0u);
    EXPECT_EQ(version, 0x00050001u);
  }
  EXPECT_EQ(CHCIGetVersion(nullptr), static_cast<DWORD>(HCI_ERROR_INVALID_REQUEST));
}

// Calls a function with six 32-bit arguments pushed right to left, as a
// caller of the standard Windows convention does, without cleaning up after
// the call, and answers how many bytes of arguments the callee removed.
struct StackCall {
  uint32_t args[6];
  uint32_t saved_esp;
  void* function;
  uint32_t esp_after;
  uint32_t result;
  uint32_t esp_before;  // after aligning the stack for the call
};

uint32_t BytesRemovedByCallee(StackCall& call) {
  asm volatile(
      "movl %%esp, 24(%%esi)\n\t"
      "andl $-16, %%esp\n\t"
      "subl $8, %%esp\n\t"
      "movl %%esp, 40(%%esi)\n\t"
      "pushl 20(%%esi)\n\t"
      "pushl 16(%%esi)\n\t"
      "pushl 12(%%esi)\n\t"
      "pushl 8(%%esi)\n\t"
      "pushl 4(%%esi)\n\t"
      "pushl 0(%%esi)\n\t"
      "call *28(%%esi)\n\t"
      "movl %%eax, 36(%%esi)\n\t"
      "movl %%esp, 32(%%esi)\n\t"
      "movl 24(%%esi), %%esp\n\t"
      :
      : "S"(&call)
      : "eax", "ecx", "edx", "memory", "cc");
  return call.esp_after + 24 - call.esp_before;
}

TEST_F(Exports, TheCalleeRemovesItsArguments) {
  PFN_CHCIRequest request = CHCIRequest;
  PFN_CHCIGetVersion get_version = CHCIGetVersion;

  DWORD version = 0;
  StackCall version_call{{reinterpret_cast<uint32_t>(&version)}, 0, reinterpret_cast<void*>(get_version), 0, 99};
  EXPECT_EQ(BytesRemovedByCallee(version_call), 4u);
  EXPECT_EQ(version_call.result, 0u);
  EXPECT_EQ(version, 0x00050001u);

  uint8_t buffer[4];
  StackCall request_call{{HCI_OP_GET, HCI_CLASS_CPU_THERMAL, 0, 4, 0, reinterpret_cast<uint32_t>(buffer)},
                         0, reinterpret_cast<void*>(request), 0, 99};
  EXPECT_EQ(BytesRemovedByCallee(request_call), 24u);
  EXPECT_EQ(request_call.result, static_cast<uint32_t>(HCI_ERROR_NOT_PRESENT));

  // An ordinary call through the exact pointer type agrees.
  EXPECT_EQ(request(HCI_OP_GET, HCI_CLASS_CPU_THERMAL, 0, 4, nullptr, buffer), HCI_ERROR_NOT_PRESENT);
}

}  // namespace
