// The device-change thread: a shut-down's pulse makes the other processes
// drop their families once and go on; a set instead of a pulse does not make
// a thread spin.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "device_change.h"
#include "probe.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// Virtual time: "nothing more happens" is a wait that runs out at once.
class DeviceChange : public ::testing::Test {
 protected:
  TestMachine machine{{.virtual_clock = true}};
};

TEST_F(DeviceChange, AShutDownWakesTheOtherProcessOnceAndItGoesOn) {
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(TestProbe),
                                      kTestProbeName);
  TestProbe* probe = MapTestProbe(mapping);
  ASSERT_NE(probe, nullptr);
  HANDLE changed = CreateEventA(nullptr, FALSE, FALSE, "changed");
  HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, "quit");
  PROCESS_INFORMATION other = StartHciHelper(machine, "watch changed quit");
  ASSERT_EQ(WaitForSingleObject(changed, 20000), WAIT_OBJECT_0);  // its thread runs
  Sleep(100);  // and waits on the event

  for (LONG turn = 1; turn <= 2; ++turn) {
    SCOPED_TRACE(turn);
    std::atomic<int> own_changes{0};
    DeviceChangeThread ours;
    ASSERT_TRUE(ours.Start([&] { ++own_changes; }));
    Sleep(100);
    ours.Stop();  // the shut-down's pulse
    EXPECT_FALSE(ours.running());
    EXPECT_EQ(own_changes.load(), 0);
    ASSERT_EQ(WaitForSingleObject(changed, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(changed, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(probe->changes, turn);
  }

  SetEvent(quit);
  EXPECT_EQ(TestMachine::Finish(other), 0u);
  UnmapViewOfFile(probe);
  CloseHandle(mapping);
  CloseHandle(changed);
  CloseHandle(quit);
}

TEST_F(DeviceChange, ASetEventWakesTheThreadOnceNotForEver) {
  HANDLE changed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> changes{0};
  DeviceChangeThread watcher;
  ASSERT_TRUE(watcher.Start([&] {
    ++changes;
    SetEvent(changed);
  }));
  Sleep(100);
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, kDeviceChangeEventName);
  ASSERT_NE(event, nullptr);
  SetEvent(event);
  ASSERT_EQ(WaitForSingleObject(changed, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(changed, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(changes.load(), 1);
  watcher.Stop();
  CloseHandle(event);
  CloseHandle(changed);
}

DWORD WINAPI StopWatcher(LPVOID watcher) {
  static_cast<DeviceChangeThread*>(watcher)->Stop();
  return 0;
}

TEST_F(DeviceChange, StopEndsTheThreadAlsoWhenItWasBusy) {
  HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DeviceChangeThread watcher;
  ASSERT_TRUE(watcher.Start([&] {
    SetEvent(entered);
    WaitForSingleObject(release, INFINITE);
  }));
  Sleep(100);
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, kDeviceChangeEventName);
  PulseEvent(event);
  ASSERT_EQ(WaitForSingleObject(entered, 20000), WAIT_OBJECT_0);
  // The thread is inside its turn: the stop's pulse finds nobody waiting.
  HANDLE stopper = CreateThread(nullptr, 0, StopWatcher, &watcher, 0, nullptr);
  Sleep(100);
  DWORD released = GetTickCount();
  SetEvent(release);
  EXPECT_EQ(WaitForSingleObject(stopper, 20000), WAIT_OBJECT_0);
  EXPECT_LT(GetTickCount() - released, 1000u);  // it did not wait out its time limit
  EXPECT_FALSE(watcher.running());
  CloseHandle(stopper);
  CloseHandle(event);
  CloseHandle(entered);
  CloseHandle(release);
}

// A thread that misses the stop's time limit (virtual time: its wait runs
// out while the thread is held in its turn) keeps what it runs with after
// the object is gone, and lets it go when its turn ends.
TEST_F(DeviceChange, AThreadThatMissesTheStopDeadlineOutlivesItsObject) {
  HANDLE entered = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  auto token = std::make_shared<int>(0);
  auto watcher = std::make_unique<DeviceChangeThread>();
  ASSERT_TRUE(watcher->Start([token, entered, release] {
    SetEvent(entered);
    WaitForSingleObject(release, INFINITE);
    ++*token;
  }));
  Sleep(100);
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, kDeviceChangeEventName);
  PulseEvent(event);
  ASSERT_EQ(WaitForSingleObject(entered, 20000), WAIT_OBJECT_0);
  watcher->Stop();
  EXPECT_FALSE(watcher->running());
  watcher.reset();
  EXPECT_EQ(token.use_count(), 2);  // the thread's turn still holds its work

  SetEvent(release);
  for (int i = 0; i < 500 && token.use_count() > 1; ++i) Sleep(10);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(*token, 1);
  CloseHandle(event);
  CloseHandle(entered);
  CloseHandle(release);
}

}  // namespace
