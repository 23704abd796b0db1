// The driver host through real processes: static and dynamic drivers, their
// control messages, DeviceIoControl from two processes, caller memory,
// ring-0 events and threads on the virtual clock, directed messages and the
// firmware reached both ways; the system's own devices.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connect.h"
#include "protocol.h"
#include "test_driver_codes.h"
#include "test_machine.h"
#include "wire.h"

extern "C" void MachineTestDisconnect();

using testing_machine::Options;
using testing_machine::TestMachine;
namespace fs = std::filesystem;
using namespace test_driver;

namespace {

// The machine's system folder holds the test drivers; SYSTEM.INI lists
// TESTVXD as static when asked.
void Install(TestMachine& m, bool static_driver) {
    // The drivers and the helper are linked into the machine's folders, not copied, so the tests
    // use the built files themselves.
    std::string system = m.dir() + "/C/WINDOWS/SYSTEM";
    fs::create_directories(system);
    for (const char* name : {"TESTVXD.VXD", "TESTPEER.VXD"})
        fs::create_symlink(std::string(TEST_DRIVER_DIR) + "/" + name, system + "/" + name);
    if (static_driver) {
        std::ofstream ini(m.dir() + "/C/WINDOWS/SYSTEM.INI");
        ini << "[boot]\nshell=Explorer.exe\n[386Enh]\ndevice=*vmm\ndevice=TESTVXD.VXD\n";
    }
    fs::create_directories(m.dir() + "/C/TESTS");
    fs::create_symlink(DRIVER_HELPER, m.dir() + "/C/TESTS/DRVHELP.EXE");
}

// The name decides what happens: with an extension the driver is loaded from its file if need be,
// while a bare name reaches just a driver that is already loaded.
HANDLE Open(const std::string& name, DWORD flags = 0) {
    return CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

// Runs the helper and answers its exit code.
DWORD RunHelper(const std::string& arguments) {
    std::string command = "C:\\TESTS\\DRVHELP.EXE " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessA takes a writable command line, hence the local string. FFFFh stands for a
    // process that did not start; the helper itself answers 0, one of its codes from 98 to 100, or
    // a Windows error.
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return 0xFFFF;
    return TestMachine::Finish(info);
}

// A failure comes back as text, such as "error 6", so that one comparison in a test covers both
// the result and the error code. On success the driver's byte count sets the length.
std::string Echo(HANDLE h, const std::string& text) {
    std::string back(text.size(), '\0');
    DWORD bytes = 0;
    if (!DeviceIoControl(h, kEcho, const_cast<char*>(text.data()), static_cast<DWORD>(text.size()), back.data(),
                         static_cast<DWORD>(back.size()), &bytes, nullptr))
        return "error " + std::to_string(GetLastError());
    return back.substr(0, bytes);
}

// Stops the machine (its drivers hear System_Exit and Sys_Critical_Exit)
// and answers the log lines that contain `prefix`.
std::vector<std::string> StopAndRead(TestMachine& m, const std::string& prefix) {
    // The test process lets go of the machine first, then connects again as a tool. The hello must
    // be answered before the shutdown request is sent.
    MachineTestDisconnect();
    std::string error;
    int fd = machine::Connect(m.dir(), false, "", error);
    wire::Message reply;
    if (fd >= 0 && wire::Send(fd, proto::Code::HelloTool, proto::kRequest, {}) && wire::Receive(fd, reply) &&
        wire::Send(fd, proto::Code::Shutdown, proto::kRequest, {})) {
        char byte;
        // Reading until the stream ends waits for the machine to close the connection; reading the
        // log sooner could miss the drivers' last lines.
        while (::read(fd, &byte, 1) > 0) {
        }
    }
    if (fd >= 0) ::close(fd);
    std::ifstream log(m.dir() + "/machine.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        auto at = line.find(prefix);
        // Whatever the log puts before the prefix is cut off, so the expected lists hold the
        // drivers' own text alone.
        if (at != std::string::npos) lines.push_back(line.substr(at));
    }
    return lines;
}

}  // namespace

// Checks the whole life of a driver listed in SYSTEM.INI: started at boot, used by this process
// and by a helper, and told of the shutdown.
TEST(Drivers, StaticDriverBootsServesTwoProcessesAndStops) {
    TestMachine m;
    Install(m, true);
    HANDLE h = Open("TESTVXD");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(Echo(h, "abc"), "cba");
    EXPECT_EQ(RunHelper("echo TESTVXD hello"), 0u);
    // A code the driver does not serve is its error, as the last error.
    DWORD bytes = 7;
    EXPECT_FALSE(DeviceIoControl(h, 0x999, nullptr, 0, nullptr, 0, &bytes, nullptr));
    // 50 is ERROR_NOT_SUPPORTED.
    EXPECT_EQ(GetLastError(), 50u);
    CloseHandle(h);
    // Messages 00h to 02h are the three boot stages, 05h and 06h the two exit stages. The second
    // open is the helper's. It never closes its handle, so its close line comes from the end of
    // its process.
    std::vector<std::string> expected = {
        "TESTVXD: message 00h", "TESTVXD: message 01h", "TESTVXD: message 02h", "TESTVXD: open 1",
        "TESTVXD: open 1",      "TESTVXD: close 1",     "TESTVXD: close 1",     "TESTVXD: message 05h",
        "TESTVXD: message 06h"};
    EXPECT_EQ(StopAndRead(m, "TESTVXD: "), expected);
}

// Checks that the driver stays while at least one delete-on-close handle is open, and that a plain
// handle does not keep it loaded.
TEST(Drivers, DynamicDriverLoadsOnOpenAndLeavesWithTheLastDeleteOnCloseHandle) {
    TestMachine m;
    Install(m, false);
    // SYSTEM.INI does not name the driver in this test, so a bare name finds nothing.
    EXPECT_EQ(Open("TESTVXD"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE first = Open("TESTVXD.VXD", FILE_FLAG_DELETE_ON_CLOSE);
    // The other spelling must reach the same driver: the expected log has a single load message,
    // 1Bh, for both opens.
    HANDLE second = Open("testvxd.vxd", FILE_FLAG_DELETE_ON_CLOSE);
    HANDLE plain = Open("TESTVXD");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    ASSERT_NE(plain, INVALID_HANDLE_VALUE);
    HANDLE peer = Open("TESTPEER.VXD", FILE_FLAG_DELETE_ON_CLOSE);
    char names[64] = {};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(plain, kDeviceList, nullptr, 0, names, sizeof names, &bytes, nullptr));
    // The network adapter's VxD of the default machine is listed too.
    EXPECT_EQ(std::string(names, bytes), "NETPCI TESTVXD TESTPEER");
    CloseHandle(peer);
    // One of the two delete-on-close handles is gone, yet the driver must go on serving.
    CloseHandle(first);
    EXPECT_EQ(Echo(plain, "xy"), "yx");
    CloseHandle(second);
    // Unloaded: the plain handle is left without a driver.
    EXPECT_EQ(Echo(plain, "xy"), "error 6");
    EXPECT_EQ(Open("TESTVXD"), INVALID_HANDLE_VALUE);
    CloseHandle(plain);
    EXPECT_EQ(Open("NOSUCH.VXD", FILE_FLAG_DELETE_ON_CLOSE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Three opens but two closes: the plain handle is closed after the unload message 1Ch, when
    // there is no driver left to tell. The failed opens leave no line.
    std::vector<std::string> expected = {"TESTVXD: message 1Bh", "TESTVXD: open 1",  "TESTVXD: open 1",
                                         "TESTVXD: open 1",      "TESTVXD: close 1", "TESTVXD: close 1",
                                         "TESTVXD: message 1Ch"};
    EXPECT_EQ(StopAndRead(m, "TESTVXD: "), expected);
}

TEST(Drivers, CopiesThroughTheCallersPointerAndRefusesABadOne) {
    TestMachine m;
    Install(m, true);
    HANDLE h = Open("TESTVXD");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char text[] = "embedded pointer";
    // The text's address travels inside the request, so the driver has to reach the caller's
    // memory through it. The length leaves out the terminator.
    UppercaseRequest request{static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(text)),
                             static_cast<std::uint32_t>(sizeof text - 1)};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, kUppercaseAt, &request, sizeof request, nullptr, 0, &bytes, nullptr));
    EXPECT_STREQ(text, "EMBEDDED POINTER");
    // One address is in the low, unmapped region. The other is 16 bytes below 4 GB, so adding the
    // request's size of 16 wraps to 0 in 32 bits, which a careless range check would let through.
    for (std::uint32_t bad : {0x00001000u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(bad);
        UppercaseRequest wrong{bad, 16};
        EXPECT_FALSE(DeviceIoControl(h, kUppercaseAt, &wrong, sizeof wrong, nullptr, 0, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    }
    // A bad buffer of the call itself is the caller's own error.
    EXPECT_FALSE(DeviceIoControl(h, kEcho, reinterpret_cast<void*>(0x1000), 8, text, 8, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // A driver that ends the thread serving the call fails the call.
    EXPECT_FALSE(DeviceIoControl(h, kEndThread, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    // Nobody crashed.
    EXPECT_EQ(Echo(h, "ok"), "ko");
    // Nor when the driver throws (holding a section): the call fails with 31
    // and the failure is logged.
    DWORD huge = 0xFFFFFFFF;
    EXPECT_FALSE(DeviceIoControl(h, kThrow, &huge, sizeof huge, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(Echo(h, "ok"), "ko");
    std::ifstream log(m.dir() + "/machine.log");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("ring-0 thread: a driver call failed"), std::string::npos);
    // The firmware writes into the caller's memory through a selector over it.
    char serial[40] = {};
    UppercaseRequest target{static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(serial)), sizeof serial};
    ASSERT_TRUE(DeviceIoControl(h, kSerialInto, &target, sizeof target, nullptr, 0, &bytes, nullptr))
        << GetLastError();
    // The string is built with an explicit size, so zero bytes between the firmware's strings do
    // not end the search early.
    EXPECT_NE(std::string(serial, sizeof serial).find("8J29CPX40012"), std::string::npos);
    UppercaseRequest nowhere{0x1000, 16};
    // The same request with an unmapped target must fail as a call, not bring the machine down.
    EXPECT_FALSE(DeviceIoControl(h, kSerialInto, &nowhere, sizeof nowhere, nullptr, 0, &bytes, nullptr));
    // The caller's client registers are a ring-3 program's: a present,
    // writable data segment of privilege level 3.
    DWORD ds[2] = {};
    ASSERT_TRUE(DeviceIoControl(h, kClientDs, nullptr, 0, ds, sizeof ds, &bytes, nullptr));
    // The low two bits of a selector are its requested privilege level.
    EXPECT_EQ(ds[0] & 3, 3u);
    // F3h breaks down into present (80h), privilege level 3 (60h), code or data segment (10h),
    // writable (02h) and accessed (01h).
    EXPECT_EQ(ds[1], 0xF3u);
    CloseHandle(h);
}

TEST(Drivers, RingZeroEventOutlivesItsProcessAndRingZeroWaitsRunOnTheVirtualClock) {
    // On the virtual clock the waits below are measured in machine time, which GetTickCount
    // reports.
    TestMachine m{{.virtual_clock = true}};
    Install(m, true);
    HANDLE h = Open("TESTVXD");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The helper creates the named event, gives the driver a ring-0 handle to it and exits, so its
    // own handles are closed by the time this returns.
    ASSERT_EQ(RunHelper("keep-event TESTVXD TestVxdEvent"), 0u);
    // The helper is gone; its event lives on through the ring-0 handle.
    HANDLE event = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "TestVxdEvent");
    // Opening by name succeeds only while the object exists, so this shows that the driver's
    // handle alone kept it alive.
    ASSERT_NE(event, nullptr);

    DWORD delay = 5000, bytes = 0;
    DWORD start = GetTickCount();
    // The call returns at once and a ring-0 thread signals later; the tick count must show at
    // least the 5000 ms asked for.
    ASSERT_TRUE(DeviceIoControl(h, kSignalLater, &delay, sizeof delay, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(WaitForSingleObject(event, 60000), WAIT_OBJECT_0);
    EXPECT_GE(GetTickCount() - start, 5000u);
    EXPECT_LT(GetTickCount() - start, 60000u);

    // A DeviceIoControl that waits in ring 0 lets machine time pass.
    struct Case {
        bool set_first;
        DWORD result, least_ms;
    } cases[] = {{false, WAIT_TIMEOUT, 2000}, {true, WAIT_OBJECT_0, 0}};
    // The event is auto-reset and the wait above used up its signal, so the first case runs the
    // full 2000 ms and times out. The second sets the event beforehand and may return at once.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set_first);
        if (c.set_first) SetEvent(event);
        DWORD timeout = 2000, answer[2] = {};
        // The driver answers two words: the result of its wait and the milliseconds it took.
        ASSERT_TRUE(DeviceIoControl(h, kWaitEvent, &timeout, sizeof timeout, answer, sizeof answer, &bytes, nullptr));
        EXPECT_EQ(answer[0], c.result);
        EXPECT_GE(answer[1], c.least_ms);
        EXPECT_LE(answer[1], 2000u);
    }
    CloseHandle(event);
    CloseHandle(h);
    auto lines = StopAndRead(m, "TESTVXD: thread");
    // Exactly one line is expected, since one thread was started and the waits ran on the calling
    // thread.
    EXPECT_EQ(lines, std::vector<std::string>{"TESTVXD: thread slept 5000 ms"});
}

TEST(Drivers, DirectedSysControlReachesASecondDriver) {
    TestMachine m;
    Install(m, true);
    HANDLE h = Open("TESTVXD");
    char answer[32] = {};
    DWORD bytes = 0;
    // Without the peer loaded the driver has nobody to ask.
    EXPECT_FALSE(DeviceIoControl(h, kCallPeer, const_cast<char*>("hello"), 5, answer, sizeof answer, &bytes, nullptr));
    // The same request that just failed must work once the peer is loaded, with no new open of the
    // first driver.
    HANDLE peer = Open("TESTPEER.VXD", FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(peer, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(DeviceIoControl(h, kCallPeer, const_cast<char*>("hello"), 5, answer, sizeof answer, &bytes, nullptr));
    // The answer carries no terminator to rely on, so its length comes from the byte count:
    // "peer:" and "hello" make 10.
    EXPECT_EQ(std::string(answer, bytes), "peer:hello");
    CloseHandle(peer);
    CloseHandle(h);
}

// The driver asks the firmware the same question by both routes, and flags, registers and text
// must agree.
TEST(Drivers, NestedV86InterruptAndProtectedModeEntryGiveTheSameAnswer) {
    TestMachine m;
    Install(m, true);
    HANDLE h = Open("TESTVXD");
    FirmwareAnswer answer{};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, kFirmware, nullptr, 0, &answer, sizeof answer, &bytes, nullptr)) << GetLastError();
    EXPECT_EQ(bytes, sizeof answer);
    // Bit 0 is the carry flag, by which a BIOS handler reports failure.
    EXPECT_EQ(answer.v86_flags & 1, 0u);
    // AH holds the status, and zero there means success.
    EXPECT_EQ(answer.v86_eax & 0xFF00, 0u);
    EXPECT_EQ(answer.v86_eax, answer.pm_eax);
    EXPECT_EQ(answer.v86_flags, answer.pm_flags);
    EXPECT_EQ(std::memcmp(answer.v86_text, answer.pm_text, sizeof answer.v86_text), 0);
    // Two blank buffers would compare equal as well; this demands that the firmware wrote
    // something.
    EXPECT_NE(answer.v86_text[0] | answer.v86_text[1], 0);
    CloseHandle(h);
}

TEST(Drivers, RingZeroRegistryIsTheMachinesRegistry) {
    TestMachine m;
    Install(m, true);
    HKEY key = nullptr;
    // The value is written through the ring-3 API and the key closed again, so the driver can find
    // it only if both sides share one registry.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD interval = 45;
    ASSERT_EQ(RegSetValueExA(key, "PollInterval", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&interval),
                             sizeof interval),
              ERROR_SUCCESS);
    RegCloseKey(key);
    HANDLE h = Open("TESTVXD");
    DWORD value = 0, bytes = 0;
    // The name is passed without its terminator: 12 is the length of PollInterval, as 7 is that of
    // Missing below.
    ASSERT_TRUE(DeviceIoControl(h, kReadSetting, const_cast<char*>("PollInterval"), 12, &value, sizeof value, &bytes,
                                nullptr))
        << GetLastError();
    EXPECT_EQ(value, 45u);
    EXPECT_EQ(bytes, 4u);
    EXPECT_FALSE(DeviceIoControl(h, kReadSetting, const_cast<char*>("Missing"), 7, &value, sizeof value, &bytes,
                                 nullptr));
    // The registry's own error must pass through the driver and come out as the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CloseHandle(h);
}

TEST(Drivers, PagesBelowOneMegabyteAreTheCallersToo) {
    TestMachine m;
    Install(m, true);
    HANDLE h = Open("TESTVXD");
    LowPagesAnswer answer{};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, kLowPages, nullptr, 0, &answer, sizeof answer, &bytes, nullptr));
    // The driver took two pages of 4096 bytes, and their end must lie below 1 MB as well as their
    // start.
    EXPECT_LT(answer.physical + 2 * 4096, 0x100000u);
    // Mapping the physical address must give back the linear address of the allocation, not a
    // second view.
    EXPECT_EQ(answer.mapped, answer.linear);
    EXPECT_EQ(answer.pages_held, 2u);
    // The linear address is the shared arena: this process reads it too.
    const char* view = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(answer.linear));
    EXPECT_EQ(std::string(view, 8), "ZZZZZZZZ");
    // Index 8191 is the last byte of the second page, so the whole block is readable, not just its
    // first page.
    EXPECT_EQ(view[2 * 4096 - 1], 'Z');
    // The first free succeeds and the repeated one must be refused, because the pages have already
    // been given back.
    EXPECT_TRUE(DeviceIoControl(h, kFreePages, &answer.linear, 4, nullptr, 0, &bytes, nullptr));
    EXPECT_FALSE(DeviceIoControl(h, kFreePages, &answer.linear, 4, nullptr, 0, &bytes, nullptr));
    CloseHandle(h);
}

TEST(Drivers, RequestsThatBlockInRingZeroTakeTurnsOnAVmmMutex) {
    TestMachine m{{.virtual_clock = true}};
    Install(m, true);
    HANDLE h = Open("TESTVXD");
    struct Call {
        HANDLE device;
        DWORD most = 0;
        // Each thread works on its own Call, so the results need no lock; they are read after all
        // three threads have ended.
        static DWORD WINAPI Run(LPVOID self) {
            auto* call = static_cast<Call*>(self);
            DWORD bytes = 0;
            DeviceIoControl(call->device, kSerialized, nullptr, 0, &call->most, sizeof call->most, &bytes, nullptr);
            return 0;
        }
    } calls[3] = {{h}, {h}, {h}};
    DWORD start = GetTickCount();
    HANDLE threads[3];
    for (int i = 0; i < 3; ++i) threads[i] = CreateThread(nullptr, 0, Call::Run, &calls[i], 0, nullptr);
    WaitForMultipleObjects(3, threads, TRUE, INFINITE);
    // The bound covers the three calls together, 100 ms for each when they run one after another.
    EXPECT_GE(GetTickCount() - start, 300u);
    // The driver reports a count for each call, and 1 means that no other request was inside with
    // it.
    for (const Call& call : calls) EXPECT_EQ(call.most, 1u);
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(h);
}

// Checks that unloading a driver does not pull the code from under a ring-0 thread of its own that
// is still asleep.
TEST(Drivers, AnUnloadedDriversRingZeroThreadStillEndsOnItsOwnCode) {
    TestMachine m{{.virtual_clock = true}};
    Install(m, false);
    HANDLE h = Open("TESTVXD.VXD", FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD delay = 10000, bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, kSignalLater, &delay, sizeof delay, nullptr, 0, &bytes, nullptr));
    CloseHandle(h);  // unloads it while its thread sleeps
    // 20000 ms is well past the thread's 10000 ms, so it has woken and ended before the driver is
    // opened again.
    Sleep(20000);
    // Its module went once the thread had ended: this is a fresh load.
    HANDLE again = Open("TESTVXD.VXD", FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    // The order is the point: the unload message 1Ch comes before the line of the sleeping thread,
    // and the later open starts with a new load message 1Bh.
    std::vector<std::string> expected = {"TESTVXD: message 1Bh", "TESTVXD: open 1",  "TESTVXD: close 1",
                                         "TESTVXD: message 1Ch", "TESTVXD: thread slept 10000 ms",
                                         "TESTVXD: message 1Bh", "TESTVXD: open 1",  "TESTVXD: close 1",
                                         "TESTVXD: message 1Ch"};
    EXPECT_EQ(StopAndRead(m, "TESTVXD: "), expected);
}

// The configuration manager's walk from the root, child first, is the tree
// HKEY_DYN_DATA publishes, link for link, a stopped node included.
TEST(Drivers, TheConfigurationManagersWalkIsTheTreeTheRegistryShows) {
    // The override leaves one device not started, with problem 22, so that the walk has a stopped
    // node to include.
    TestMachine m{{.overrides = "devnodes:\n  - {name: com2, status: not_started, problem: 22}\n"}};
    Install(m, true);
    HANDLE driver = Open("TESTVXD");
    ASSERT_NE(driver, INVALID_HANDLE_VALUE);
    std::vector<test_driver::DevnodeStep> steps(64);
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(driver, test_driver::kDevnodeWalk, nullptr, 0, steps.data(),
                                static_cast<DWORD>(steps.size() * sizeof steps[0]), &bytes, nullptr));
    // The byte count tells how many of the 64 entries were filled: whole steps are kept and the
    // rest is dropped.
    steps.resize(bytes / sizeof steps[0]);
    CloseHandle(driver);
    HKEY enum_key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_DYN_DATA, "Config Manager\\Enum", 0, KEY_READ, &enum_key), ERROR_SUCCESS);
    DWORD subkeys = 0;
    ASSERT_EQ(RegQueryInfoKeyA(enum_key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // The registry lists the root among its keys while the walk reports the nodes below it, hence
    // one more key than steps.
    EXPECT_EQ(steps.size() + 1, subkeys);  // and the root
    int stopped = 0;
    for (const auto& step : steps) {
        char name[16];
        // Each key is named by its node number as eight upper-case hex digits: node C12A0h is
        // looked up as 000C12A0.
        std::snprintf(name, sizeof name, "%08X", step.node);
        SCOPED_TRACE(name);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(enum_key, name, 0, KEY_READ, &key), ERROR_SUCCESS);
        auto word = [&](const char* value) {
            // The filler stays in place if the value is missing, so a failed query shows up as a
            // mismatch and is not taken for a zero link.
            DWORD data = 0xEEEEEEEE, size = sizeof data;
            RegQueryValueExA(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size);
            return data;
        };
        EXPECT_EQ(step.parent_result, 0u);
        EXPECT_EQ(word("Parent"), step.parent);
        EXPECT_EQ(word("Child"), step.child);
        EXPECT_EQ(word("Sibling"), step.sibling);
        EXPECT_EQ(word("Status"), step.status);
        EXPECT_EQ(word("Problem"), step.problem);
        // Bit 8 of the status marks a started node.
        if ((step.status & 8) == 0) ++stopped;
        RegCloseKey(key);
    }
    // The walk must not skip the stopped device, and no other node may be stopped.
    EXPECT_EQ(stopped, 1);
    RegCloseKey(enum_key);
}
