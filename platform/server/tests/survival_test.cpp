// The machine server survives what its clients do: a client killed in a
// wait or in a driver call, a mutex whose last handle closes while it is
// owned, running out of descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "connect.h"
#include "protocol.h"
#include "quilbrax_protocol.h"
#include "survival_support.h"
#include "sync_slots.h"
#include "test_machine.h"
#include "wire.h"

using testing_machine::TestMachine;

namespace survival {
namespace {

HANDLE MakeObject(const std::string& kind, const char* name) {
    if (kind == "mutex") return CreateMutexA(nullptr, TRUE, name);
    if (kind == "event") return CreateEventA(nullptr, TRUE, FALSE, name);
    return CreateSemaphoreA(nullptr, 0, 1, name);
}

void Signal(const std::string& kind, HANDLE object) {
    if (kind == "mutex") EXPECT_TRUE(ReleaseMutex(object));
    else if (kind == "event") EXPECT_TRUE(SetEvent(object));
    else EXPECT_TRUE(ReleaseSemaphore(object, 1, nullptr));
}

TEST(Survival, AClientKilledInAWaitLeavesNothingBehindInTheObjectItWaitedOn) {
    for (std::string kind : {"mutex", "event", "semaphore"}) {
        SCOPED_TRACE(kind);
        TestMachine machine;
        Install(machine);
        HANDLE object = MakeObject(kind, "waited on");
        HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "waiter ready");
        // The waiter's time-out falls after its death: its timer must go with it.
        PROCESS_INFORMATION waiter = StartClient("wait " + kind + " \"waited on\" 300 \"waiter ready\"");
        ASSERT_NE(waiter.hProcess, nullptr);
        ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
        ASSERT_TRUE(WaitUntilWaiting(machine, waiter.dwProcessId));
        Kill(machine, waiter);
        Signal(kind, object);
        Sleep(400);
        // The server still serves, and the object is ours to take.
        EXPECT_TRUE(Answers(machine));
        EXPECT_EQ(WaitForSingleObject(object, 0), WAIT_OBJECT_0);
        CloseHandle(object);
        CloseHandle(ready);
    }
}

TEST(Survival, ClientsKilledInDriverCallsLeaveTheDriverToTheOthers) {
    TestMachine machine;
    Install(machine);
    HANDLE device = CreateFileA(quilbrax::kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "callers ready");
    for (DWORD pause : {0u, 3u, 10u, 25u}) {
        SCOPED_TRACE(pause);
        ResetEvent(ready);
        PROCESS_INFORMATION callers = StartClient("ioctl-forever 3 \"callers ready\"");
        ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
        Sleep(pause);
        Kill(machine, callers);
        quilbrax::ByteRangeRequest range{0x10, 4};
        std::uint8_t bytes[4];
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(device, quilbrax::IOCTL_QUILBRAX_READ_CMOS, &range, sizeof range, bytes,
                                    sizeof bytes, &returned, nullptr))
            << GetLastError();
    }
    EXPECT_TRUE(Answers(machine));
    CloseHandle(ready);
    CloseHandle(device);
}

DWORD WINAPI OwnAndDrop(LPVOID name) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, static_cast<const char*>(name));
    CloseHandle(mutex);
    return 0;  // the thread ends owning a mutex nobody has a handle of
}

TEST(Survival, AnOwnedMutexOutlivesItsLastHandleUntilItsOwnerEnds) {
    TestMachine machine;
    for (const char* name : {static_cast<const char*>(nullptr), "dropped while owned"}) {
        HANDLE thread = CreateThread(nullptr, 0, OwnAndDrop, const_cast<char*>(name), 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        CloseHandle(thread);
    }
    EXPECT_TRUE(Answers(machine));
    // Abandoned with no handle left, it is gone.
    EXPECT_EQ(Objects(machine).find("dropped while owned"), std::string::npos);
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "dropped while owned");
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

// A client may write anything into the mutexes' slots of the arena: the
// server checks what it reads there, so an owner that is no live thread
// left the mutex abandoned, and the machine goes on serving.
TEST(Survival, GarbageInTheMutexSlotsLeavesTheServerServing) {
    TestMachine machine;
    const DWORD me = GetCurrentThreadId();
    constexpr std::uint32_t kNoThread = 0x7FFFFFF0;
    struct Case {
        const char* what;
        std::uint64_t word;
        DWORD other_gets;
    } cases[] = {
        {"owned by no thread", arena::MutexWord(kNoThread, 3, false), WAIT_ABANDONED},
        {"the server's, owned by no thread", arena::kServerBit | arena::MutexWord(kNoThread, 1, false), WAIT_ABANDONED},
        {"every bit", ~0ull, WAIT_ABANDONED},
        {"parked, owned by no thread", arena::kParkedBit | arena::kSoleBit | arena::MutexWord(kNoThread, 1, false),
         WAIT_ABANDONED},
        {"free and abandoned", arena::MutexWord(0, 0, true), WAIT_ABANDONED},
        {"the server bit alone", arena::kServerBit, WAIT_OBJECT_0},
        {"owned by this thread without a count", arena::MutexWord(me, 0, false), WAIT_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE mutex = CreateMutexA(nullptr, FALSE, "scribbled");
        ASSERT_NE(mutex, nullptr);
        // Once the server answered another request, the state is in the slot.
        ASSERT_TRUE(Answers(machine));
        for (std::uint32_t slot = 0; slot < arena::kSyncSlots; ++slot)
            arena::SyncSlot(slot).store(c.word, std::memory_order_release);
        EXPECT_EQ(testing_machine::OtherThreadTakes("scribbled"), c.other_gets);
        if (c.other_gets == WAIT_TIMEOUT) {
            // Garbage that names a live thread makes it the owner, until it
            // releases.
            EXPECT_TRUE(ReleaseMutex(mutex));
        }
        EXPECT_FALSE(ReleaseMutex(mutex));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
        EXPECT_EQ(testing_machine::OtherThreadTakes("scribbled"), WAIT_OBJECT_0);
        EXPECT_NE(Objects(machine).find("mutex scribbled"), std::string::npos);
        CloseHandle(mutex);
    }
    EXPECT_TRUE(Answers(machine));
}

// Garbage in the slots of an event and a semaphore: the server reads an
// event as set or not and a count as at most the maximum, so every wait and
// release answers cleanly and the objects work again once set or released.
TEST(Survival, GarbageInTheEventAndSemaphoreSlotsLeavesTheServerServing) {
    TestMachine machine;
    for (std::uint64_t word : {0ull, ~0ull, arena::kServerBit, arena::kEventSet, arena::SemaphoreWord(9, 1),
                               arena::kServerBit | arena::SemaphoreWord(0x7FFFFFFF, 0x7FFFFFFF)}) {
        SCOPED_TRACE(word);
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "scribbled event");
        HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 2, "scribbled semaphore");
        ASSERT_TRUE(Answers(machine));
        for (std::uint32_t slot = 0; slot < arena::kSyncSlots; ++slot)
            arena::SyncSlot(slot).store(word, std::memory_order_release);
        DWORD got = WaitForSingleObject(event, 0);
        EXPECT_TRUE(got == WAIT_OBJECT_0 || got == WAIT_TIMEOUT) << got;
        got = WaitForSingleObject(semaphore, 0);
        EXPECT_TRUE(got == WAIT_OBJECT_0 || got == WAIT_TIMEOUT) << got;
        std::string objects = Objects(machine);
        EXPECT_NE(objects.find("event scribbled event auto"), std::string::npos) << objects;
        std::size_t at = objects.find("semaphore scribbled semaphore ");
        ASSERT_NE(at, std::string::npos) << objects;
        EXPECT_LE(std::stoi(objects.substr(at + 30)), 2) << objects;
        // The objects work again.
        while (WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) {}
        LONG previous = -1;
        EXPECT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
        EXPECT_EQ(previous, 0);
        EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
        EXPECT_TRUE(SetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        CloseHandle(event);
        CloseHandle(semaphore);
    }
    EXPECT_TRUE(Answers(machine));
}

// Garbage that parks a mutex someone holds makes it gone for the others;
// its holder's handle still answers cleanly, and the name is new again.
TEST(Survival, GarbageThatParksAHeldMutexOnlyTakesItsName) {
    TestMachine machine;
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "parked by garbage");
    ASSERT_TRUE(Answers(machine));
    for (std::uint32_t slot = 0; slot < arena::kSyncSlots; ++slot)
        arena::SyncSlot(slot).store(arena::kParkedBit | arena::kSoleBit, std::memory_order_release);
    EXPECT_EQ(Objects(machine).find("parked by garbage"), std::string::npos);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(testing_machine::OtherThreadTakes("parked by garbage"), WAIT_FAILED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_TRUE(CloseHandle(mutex));
    mutex = CreateMutexA(nullptr, TRUE, "parked by garbage");
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(testing_machine::OtherThreadTakes("parked by garbage"), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
    EXPECT_TRUE(Answers(machine));
}

TEST(Survival, AProgramsThreadCannotSendTheToolsRequests) {
    TestMachine machine;
    ASSERT_TRUE(Answers(machine));
    pid_t server = ServerPid(machine);
    // A thread of a process of its own, over the raw protocol.
    std::string error;
    int process = machine::Connect(machine.dir(), false, "", error);
    int thread = machine::Connect(machine.dir(), false, "", error);
    ASSERT_GE(thread, 0);
    wire::Message back;
    proto::HelloProcess hello{static_cast<std::uint32_t>(::getpid()), 0, proto::Account::User};
    std::string image = "C:\\TOOLISH.EXE";
    ASSERT_TRUE(wire::Send(process, proto::Code::HelloProcess, proto::kRequest, {wire::AsBytes(hello), wire::AsBytes(image)}));
    ASSERT_TRUE(wire::Receive(process, back));
    wire::CloseAll(back.fds);
    proto::HelloProcess::Reply joined;
    std::memcpy(&joined, back.payload.data() + 4, sizeof joined);
    proto::HelloThread thread_hello{joined.process_id, joined.main_thread_token, static_cast<std::uint32_t>(::gettid())};
    ASSERT_TRUE(wire::Send(thread, proto::Code::HelloThread, proto::kRequest, {wire::AsBytes(thread_hello)}));
    ASSERT_TRUE(wire::Receive(thread, back));
    // The request breaks the protocol: the thread's connection goes, the machine stays.
    ASSERT_TRUE(wire::Send(thread, proto::Code::Shutdown, proto::kRequest, {}));
    EXPECT_FALSE(wire::Receive(thread, back));
    ::close(thread);
    ::close(process);
    EXPECT_TRUE(Answers(machine));
    EXPECT_EQ(ServerPid(machine), server);
}

// Virtual memory a Linux process has mapped, in bytes.
std::uint64_t MappedBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

TEST(Survival, ARequestThatThrowsFailsAloneAndIsLogged) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator reports a failed allocation instead of throwing";
#endif
    TestMachine machine;
    ASSERT_TRUE(Answers(machine));
    pid_t server = ServerPid(machine);
    ASSERT_GT(server, 0);
    // With little memory left to it, a dump of all memory as text cannot be
    // made: the allocation throws inside the request.
    rlimit saved{};
    ASSERT_EQ(::prlimit(server, RLIMIT_AS, nullptr, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = MappedBytes(server) + (16u << 20);
    ASSERT_EQ(::prlimit(server, RLIMIT_AS, &tight, nullptr), 0);
    proto::DumpHardware all{proto::DumpKind::Memory, 0, 16u << 20, 0};
    std::string text;
    std::uint32_t error = machine.Tool(static_cast<int>(proto::Code::DumpHardware), "", text, &all, sizeof all);
    ::prlimit(server, RLIMIT_AS, &saved, nullptr);
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(Answers(machine));
    EXPECT_EQ(ServerPid(machine), server);
    std::ifstream log(machine.dir() + "/machine.log");
    std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("request DumpHardware from pid"), std::string::npos) << logged;
}

// A raw connection to the machine's socket, never spoken on.
int Dial(const std::string& dir) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    std::string name = SocketNameOf(dir);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(Survival, OutOfDescriptorsTheServerWaitsForAConnectionToCloseAndSaysSo) {
    // The server inherits a small descriptor limit from the process that starts it.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    TestMachine machine;
    bool started = Answers(machine);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(started);
    pid_t server = ServerPid(machine);
    ASSERT_GT(server, 0);

    std::vector<int> dialled;
    for (int i = 0; i < 100; ++i)
        if (int fd = Dial(machine.dir()); fd >= 0) dialled.push_back(fd);
    ASSERT_GT(dialled.size(), 64u);
    // (Linux sleeps: a call of ours would need a connection of its own.)
    ::usleep(200'000);
    // The connections beyond the limit wait in the backlog, and the server
    // does not spin on them.
    double before = CpuSeconds(server);
    ::usleep(1'000'000);
    EXPECT_LT(CpuSeconds(server) - before, 0.3);
    std::ifstream log(machine.dir() + "/machine.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("out of file descriptors"), std::string::npos);
    for (int fd : dialled) ::close(fd);
    EXPECT_TRUE(Answers(machine));
}

}  // namespace
}  // namespace survival
