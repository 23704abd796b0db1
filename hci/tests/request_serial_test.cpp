// Requests of several processes are served one at a time under the request
// mutex, and a process that dies or hangs inside a request stalls nobody.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "request.h"
#include "probe.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

int g_served = 0;
HciStatus CountServed(const HciRecordWindow&, void*) {
  ++g_served;
  return HCI_SUCCESS;
}

TEST(RequestSerial, TwoProcessesAreServedOneAfterTheOther) {
  TestMachine machine;
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TestProbe),
                                      kTestProbeName);
  TestProbe* probe = MapTestProbe(mapping);
  ASSERT_NE(probe, nullptr);
  HANDLE ready[2] = {CreateEventA(nullptr, TRUE, FALSE, "ready 0"), CreateEventA(nullptr, TRUE, FALSE, "ready 1")};
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "go");

  constexpr int kEach = 25;
  PROCESS_INFORMATION first = StartHciHelper(machine, "serve " + std::to_string(kEach) + " \"ready 0\" go");
  PROCESS_INFORMATION second = StartHciHelper(machine, "serve " + std::to_string(kEach) + " \"ready 1\" go");
  ASSERT_EQ(WaitForMultipleObjects(2, ready, TRUE, 20000), WAIT_OBJECT_0);
  SetEvent(go);
  EXPECT_EQ(TestMachine::Finish(first), 0u);
  EXPECT_EQ(TestMachine::Finish(second), 0u);

  EXPECT_EQ(probe->served, 2 * kEach);
  EXPECT_EQ(probe->max_inside, 1);
  UnmapViewOfFile(probe);
  CloseHandle(mapping);
  CloseHandle(go);
  CloseHandle(ready[0]);
  CloseHandle(ready[1]);
}

// Starts a helper that enters a request and stays inside it.
PROCESS_INFORMATION StartHanging(TestMachine& machine) {
  HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, "entered");
  PROCESS_INFORMATION hanging = StartHciHelper(machine, "hang entered");
  EXPECT_EQ(WaitForSingleObject(entered, 20000), WAIT_OBJECT_0);
  CloseHandle(entered);
  return hanging;
}

TEST(RequestSerial, AProcessKilledInsideARequestDoesNotStallTheNext) {
  TestMachine machine;
  PROCESS_INFORMATION hanging = StartHanging(machine);
  ASSERT_TRUE(TerminateProcess(hanging.hProcess, 9));
  EXPECT_EQ(TestMachine::Finish(hanging), 9u);

  RequestTable table(CountServed);
  g_served = 0;
  uint8_t buffer[4];
  EXPECT_EQ(HciRequestEntry(table.rows, HCI_OP_GET, 0, 0, 4, nullptr, buffer), HCI_SUCCESS);
  EXPECT_EQ(g_served, 1);
  // The abandoned mutex was taken and given back: the next one is plain.
  EXPECT_EQ(HciRequestEntry(table.rows, HCI_OP_GET, 0, 0, 4, nullptr, buffer), HCI_SUCCESS);
  EXPECT_EQ(g_served, 2);
}

// Virtual time: the wait for the hung holder runs out at once.
TEST(RequestSerial, AHungHolderMakesOthersGiveUpWithoutBeingServed) {
  TestMachine machine{{.virtual_clock = true}};
  PROCESS_INFORMATION hanging = StartHanging(machine);

  RequestTable table(CountServed);
  g_served = 0;
  uint8_t buffer[4];
  DWORD before = GetTickCount();
  EXPECT_EQ(HciRequestEntry(table.rows, HCI_OP_GET, 0, 0, 4, nullptr, buffer), HCI_ERROR_NOT_SERVED);
  EXPECT_GE(GetTickCount() - before, kRequestWaitMs);
  EXPECT_EQ(g_served, 0);

  ASSERT_TRUE(TerminateProcess(hanging.hProcess, 9));
  TestMachine::Finish(hanging);
  EXPECT_EQ(HciRequestEntry(table.rows, HCI_OP_GET, 0, 0, 4, nullptr, buffer), HCI_SUCCESS);
  EXPECT_EQ(g_served, 1);
}

HciStatus Throws(const HciRecordWindow&, void*) { throw std::bad_alloc(); }

// A handler that fails with an exception tells nothing about the device, and
// the mutex is given back for the next request.
TEST(RequestSerial, AHandlerThatThrowsAnswersNotServed) {
  TestMachine machine;
  RequestTable throwing(Throws);
  uint8_t buffer[4];
  EXPECT_EQ(HciRequestEntry(throwing.rows, HCI_OP_GET, 0, 0, 4, nullptr, buffer), HCI_ERROR_NOT_SERVED);
  RequestTable table(CountServed);
  g_served = 0;
  EXPECT_EQ(HciRequestEntry(table.rows, HCI_OP_GET, 0, 0, 4, nullptr, buffer), HCI_SUCCESS);
  EXPECT_EQ(g_served, 1);
}

}  // namespace

namespace {

// Another kind of object holds the name: the mutex can be neither created
// nor opened, and the request is refused rather than served unserialised.
TEST(RequestSerial, ARequestWithoutItsMutexIsRefused) {
  TestMachine machine;
  HANDLE squatter = CreateEventA(nullptr, TRUE, FALSE, kRequestMutexName);
  ASSERT_NE(squatter, nullptr);
  RequestTable table(CountServed);
  g_served = 0;
  uint8_t buffer[4];
  EXPECT_EQ(HciRequestEntry(table.rows, HCI_OP_GET, 0, 0, 4, nullptr, buffer), HCI_ERROR_NOT_SERVED);
  EXPECT_EQ(g_served, 0);
  CloseHandle(squatter);
  EXPECT_EQ(HciRequestEntry(table.rows, HCI_OP_GET, 0, 0, 4, nullptr, buffer), HCI_SUCCESS);
  EXPECT_EQ(g_served, 1);
}

}  // namespace
