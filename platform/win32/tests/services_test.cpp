// The service control manager on Windows NT, RunServices and service
// processes on Windows 9x, and the event log. Timing runs in virtual time:
// the 30 s limits cost nothing.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// The virtual clock is what lets tests wait out hints and time limits through Sleep without
// spending the real time.
Options NtVirtual() {
    Options options;
    options.personality = "nt4";
    options.virtual_clock = true;
    return options;
}

void SetDword(HKEY key, const char* name, DWORD value) {
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Installs a service by writing its key, as an installer does.
void InstallService(const std::string& name, const std::string& image, DWORD start = SERVICE_DEMAND_START) {
    HKEY key = nullptr;
    std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name;
    // The assertion returns from this helper only, not from the calling test, which would carry on
    // and fail later when it opens the service.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    SetDword(key, "Type", SERVICE_WIN32_OWN_PROCESS);
    // SERVICE_DEMAND_START by default, so the service stays stopped until something starts it.
    // SERVICE_AUTO_START takes effect at a Restart, and SERVICE_DISABLED makes a start fail.
    SetDword(key, "Start", start);
    SetDword(key, "ErrorControl", 1);
    // The image may carry arguments after the path; the word that follows it becomes argv[1] of
    // the service program and picks its mode. The size counts the terminating null.
    RegSetValueExA(key, "ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()), image.size() + 1);
    // 12 is the 11 letters of LocalSystem and the terminating null.
    RegSetValueExA(key, "ObjectName", 0, REG_SZ, reinterpret_cast<const BYTE*>("LocalSystem"), 12);
    RegCloseKey(key);
}

// Reads back what the service program wrote with its own Record function. A missing key and a
// missing value both give "", so tests use "" to mean that nothing was recorded.
std::string Recorded(const char* name) {
    char buffer[256] = {};
    // One byte less than the zeroed buffer, so the text is terminated even if the stored value
    // fills the size offered.
    DWORD size = sizeof buffer - 1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ServiceTest", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return "";
    RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return buffer;
}

// Polls (in virtual time) until the service reads `state`.
DWORD WaitForState(SC_HANDLE service, DWORD state) {
    // Looks up to 200 times, 100 ms apart, so it gives up after 20 virtual seconds. It then
    // returns the last state seen, which the caller's comparison shows as a mismatch.
    SERVICE_STATUS status{};
    for (int i = 0; i < 200; ++i) {
        // 0 is no service state, so a failed query can never be taken for the state waited for.
        if (!QueryServiceStatus(service, &status)) return 0;
        if (status.dwCurrentState == state) break;
        Sleep(100);
    }
    return status.dwCurrentState;
}

// Only fills the table row that the dispatcher call needs; the tests using it expect that call to
// be refused.
void WINAPI NoService(DWORD, LPSTR*) {}

// Closes the manager handle at the end of the scope, also when an assertion leaves the test early.
// The handle is null if the open failed, and the destructor allows for that.
struct Scm {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ~Scm() {
        if (manager) CloseServiceHandle(manager);
    }
};

// Walks one service through its whole life, with four events holding it at each stage so that
// every state can be queried while it lasts. The service program's "pending" mode is the other
// half of this exchange.
TEST(ServiceManager, StartPendingRunningStopOnTheDispatcherThreadStopped) {
    TestMachine machine(NtVirtual());
    std::string image = machine.InstallBuilt("machine_test_service", "SVC.EXE");
    InstallService("TestSvc", image + " pending");
    // All four events are created before the start, because the service only opens them by name.
    // Being manual-reset, they keep a signal that comes before its wait.
    HANDLE pending = CreateEventA(nullptr, TRUE, FALSE, "svc pending");
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "svc go");
    HANDLE running = CreateEventA(nullptr, TRUE, FALSE, "svc running");
    HANDLE may_stop = CreateEventA(nullptr, TRUE, FALSE, "svc may stop");
    Scm scm;
    ASSERT_NE(scm.manager, nullptr) << GetLastError();
    // The name is written in another case than the installed key, so this also checks that service
    // names ignore case.
    SC_HANDLE service = OpenServiceA(scm.manager, "testsvc", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();

    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    // The service signals after its first report, so from here on the status queried is the one it
    // sent and not the manager's own.
    ASSERT_EQ(WaitForSingleObject(pending, 60000), WAIT_OBJECT_0);
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
    // Check point 1 and hint 3000 are the values the service reported before signalling.
    EXPECT_EQ(status.dwCheckPoint, 1u);
    EXPECT_EQ(status.dwWaitHint, 3000u);
    // A stop while the service is still starting is refused, as NT does.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    // A service that is still starting already counts as running for a second start.
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

    SetEvent(go);
    // This signal follows the running report, so the query below needs no polling.
    ASSERT_EQ(WaitForSingleObject(running, 60000), WAIT_OBJECT_0);
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

    // ControlService returns once the handler has run: its stop-pending is there.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    // The service cannot have gone further: it waits for "svc may stop" before it reports stopped,
    // so this comparison does not race.
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(Recorded("HandlerThread"), "dispatcher");
    // 1 is SERVICE_CONTROL_STOP. Its being the only control recorded also fits with the stop
    // refused earlier not reaching the handler, as no dispatcher value would tell the two apart.
    EXPECT_EQ(Recorded("LastControl"), "1");
    // The service is given its name as installed, not the lower-case spelling used to open it.
    EXPECT_EQ(Recorded("ServiceName"), "TestSvc");
    // Past its wait hint without a report the tool shows it hung, and nothing kills it.
    std::string text;
    // 6000 ms passes the 5000 ms hint the handler gave by one second. The service sends nothing
    // meanwhile, so check point and hint must read the same afterwards.
    Sleep(6000);
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCheckPoint, 1u);
    EXPECT_EQ(status.dwWaitHint, 5000u);
    EXPECT_EQ(machine.Tool(static_cast<int>(proto::Code::ListServices), "", text), 0u);
    EXPECT_NE(text.find("stop-pending"), std::string::npos) << text;
    EXPECT_NE(text.find(" hung"), std::string::npos) << text;
    // Until this signal the service stays in stop-pending, which is what keeps the checks above
    // steady.
    SetEvent(may_stop);
    EXPECT_EQ(WaitForState(service, SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    // The service program writes this value only when a report fails.
    EXPECT_EQ(Recorded("SetServiceStatus"), "") << "every report was taken";

    // The tool lists it, stopped.
    EXPECT_EQ(machine.Tool(static_cast<int>(proto::Code::ListServices), "", text), 0u);
    EXPECT_NE(text.find("TestSvc"), std::string::npos) << text;
    EXPECT_NE(text.find("stopped"), std::string::npos) << text;
    CloseServiceHandle(service);
    for (HANDLE h : {pending, go, running, may_stop}) CloseHandle(h);
}

// A service that reports its stop and whose process ends while the stop is
// still with its handler: the stop is answered as done, not 30 s later as a
// handler that never returned.
TEST(ServiceManager, AStopWhoseProcessEndsInItsHandlerIsAnswered) {
    TestMachine machine(NtVirtual());
    std::string image = machine.InstallBuilt("machine_test_service", "SVC.EXE");
    InstallService("TestSvc", image + " stop-and-exit");
    Scm scm;
    SC_HANDLE service = OpenServiceA(scm.manager, "TestSvc", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitForState(service, SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
    SERVICE_STATUS status{};
    // Read on the virtual clock, so waiting out a 30 second limit would show in the difference
    // even though it took no real time.
    const DWORD before = GetTickCount();
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    // The unsigned subtraction stays right if the tick count wraps between the two readings.
    EXPECT_LT(GetTickCount() - before, 30000u);
    // The state comes from the ControlService call itself, with no polling: the handler reported
    // stopped before it ended the process, and that report has to survive the exit.
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // Started again, its next stop goes to the new process's handler.
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    ASSERT_EQ(WaitForState(service, SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
    // A stop left over from the first process, or one sent to it, would make this second one fail.
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_EQ(WaitForState(service, SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
    CloseServiceHandle(service);
}

// Each row is a start that must fail with its own error and leave the service stopped. The modes
// and paths cover a program that runs but never serves, one that ends early, images that are
// refused or missing, and a disabled service.
TEST(ServiceManager, StartsThatFailAnswerWithoutHanging) {
    TestMachine machine(NtVirtual());
    std::string image = machine.InstallBuilt("machine_test_service", "SVC.EXE");
    // The image goes into ImagePath with its mode word, start into the Start value; error is what
    // GetLastError must give after the failed start.
    struct Case {
        const char* name;
        std::string image;
        DWORD start;
        DWORD error;
    } cases[] = {
        // Never calls StartServiceCtrlDispatcherA: 1053 after NT's 30 s.
        {"NoDispatcher", image + " nodispatcher", SERVICE_DEMAND_START, ERROR_SERVICE_REQUEST_TIMEOUT},
        // Ends before its dispatcher came.
        {"Quitter", image + " exit", SERVICE_DEMAND_START, ERROR_PROCESS_ABORTED},
        // Images off the machine's drive, or climbing out of it, are refused.
        {"OtherDrive", "D:\\TESTS\\SVC.EXE pending", SERVICE_DEMAND_START, ERROR_PATH_NOT_FOUND},
        {"Outside", "C:\\TESTS\\..\\..\\..\\bin\\sh", SERVICE_DEMAND_START, ERROR_PATH_NOT_FOUND},
        {"Missing", "C:\\TESTS\\NONE.EXE", SERVICE_DEMAND_START, ERROR_FILE_NOT_FOUND},
        {"Disabled", image + " pending", SERVICE_DISABLED, ERROR_SERVICE_DISABLED},
    };
    Scm scm;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallService(c.name, c.image, c.start);
        SC_HANDLE service = OpenServiceA(scm.manager, c.name, SERVICE_ALL_ACCESS);
        ASSERT_NE(service, nullptr);
        // The call itself has to bring the failure, since GetLastError is read right after it;
        // nothing is polled here.
        EXPECT_FALSE(StartServiceA(service, 0, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(service, &status));
        // A failed start must not leave the service in start-pending, where a later start would be
        // answered as already running.
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        CloseServiceHandle(service);
    }
    // The process that never called the dispatcher was ended with its start.
    std::string text;
    // Looks at the machine's processes after all rows. The "nodispatcher" program sleeps for ever,
    // so it would still be listed if the failed start had left it alone.
    machine.Tool(static_cast<int>(proto::Code::ListProcesses), "", text);
    EXPECT_EQ(text.find("SVC.EXE"), std::string::npos) << text;
}

// Tries the dispatcher in two processes that are not services: this test itself, and the service
// program launched by CreateProcess.
TEST(ServiceManager, TheDispatcherRefusesAProcessTheManagerDidNotStart) {
    TestMachine machine(NtVirtual());
    char name[] = "";
    SERVICE_TABLE_ENTRYA table[] = {{name, NoService}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    // A program started normally is no service either.
    std::string image = machine.InstallBuilt("machine_test_service", "SVC.EXE");
    std::string command = image + " pending";
    STARTUPINFOA startup{sizeof startup};
    PROCESS_INFORMATION info{};
    // The command line is passed as a writable buffer, as CreateProcessA declares it, so data() is
    // used and not c_str().
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    // 4 is what the service program returns when its dispatcher call fails. It never gets as far
    // as ServiceMain, so its "pending" mode waits for no event.
    EXPECT_EQ(TestMachine::Finish(info), 4u);
    // 1063 is ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, recorded by the program as a decimal
    // string.
    EXPECT_EQ(Recorded("Dispatcher"), "1063");
}

// Goes from names and handles that cannot be used, through a handle with too few rights, to
// controls a running service does not take. One service serves for the later parts and is stopped
// at the end.
TEST(ServiceManager, RefusalsAndAccessChecks) {
    TestMachine machine(NtVirtual());
    std::string image = machine.InstallBuilt("machine_test_service", "SVC.EXE");
    // "auto" is no special mode of the service program: it reports running at once and waits for
    // its stop.
    InstallService("TestSvc", image + " auto");
    Scm scm;
    SERVICE_STATUS status{};
    EXPECT_EQ(OpenServiceA(scm.manager, "NoSuchService", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(OpenServiceA(scm.manager, "a\\b", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(OpenSCManagerA(nullptr, "NoDatabase", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DATABASE_DOES_NOT_EXIST));
    // A made-up value, to check that a handle is looked up and not used as a pointer.
    EXPECT_FALSE(QueryServiceStatus(reinterpret_cast<SC_HANDLE>(0x1234), &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(QueryServiceStatus(scm.manager, &status)) << "a manager handle is no service handle";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // A handle opened for querying cannot start or stop.
    SC_HANDLE query = OpenServiceA(scm.manager, "TestSvc", SERVICE_QUERY_STATUS);
    ASSERT_NE(query, nullptr);
    EXPECT_FALSE(StartServiceA(query, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SC_HANDLE service = OpenServiceA(scm.manager, "TestSvc", SERVICE_ALL_ACCESS);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    // The running state has to be reached first, or the refusals below could come from the service
    // still starting and not from the reason under test.
    ASSERT_EQ(WaitForState(service, SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(ControlService(query, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // error 0 marks a control that must be taken; otherwise it is the expected GetLastError.
    struct Control {
        DWORD code;
        DWORD error;
    } controls[] = {{SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},  // not accepted
                    {SERVICE_CONTROL_SHUTDOWN, ERROR_INVALID_PARAMETER},     // the system's own
                    {77, ERROR_INVALID_PARAMETER},
                    {SERVICE_CONTROL_INTERROGATE, 0}};
    // The order matters: interrogate comes last, so that the value read after the loop is the one
    // it left.
    for (const Control& c : controls) {
        SCOPED_TRACE(c.code);
        // GetLastError is consulted only after a failure, so an accepted control compares as 0.
        EXPECT_EQ(ControlService(service, c.code, &status) ? 0u : GetLastError(), c.error);
    }
    // 4 is SERVICE_CONTROL_INTERROGATE. The handler records it and answers with its unchanged
    // status, so the service is still running for the stop that follows.
    EXPECT_EQ(Recorded("LastControl"), "4");
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(WaitForState(service, SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(CloseServiceHandle(query));
    // A closed handle must not stay valid, so the second close fails where the first succeeded.
    EXPECT_FALSE(CloseServiceHandle(query));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseServiceHandle(service);
}

// Drives the same service through the tool's request in place of the service API, and checks both
// the returned error and the line of text.
TEST(ServiceManager, TheToolStartsAndStopsAService) {
    TestMachine machine(NtVirtual());
    std::string image = machine.InstallBuilt("machine_test_service", "SVC.EXE");
    InstallService("TestSvc", image + " auto");
    // start is 1 to start the service and 0 to stop it. The answer is a Windows error, with the
    // tool's line placed in text.
    auto tool = [&](const char* name, std::uint32_t start, std::string& text) {
        proto::ToolService request{start};
        return machine.Tool(static_cast<int>(proto::Code::ToolService), name, text, &request, sizeof request);
    };
    std::string text;
    EXPECT_EQ(tool("testsvc", 1, text), 0u);
    // rfind with position 0 matches only at the very beginning, so this is a prefix test. The
    // prefix also shows the installed spelling, although the request said "testsvc".
    EXPECT_EQ(text.rfind("TestSvc: started, ", 0), 0u) << text;
    EXPECT_EQ(tool("TestSvc", 1, text), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    Scm scm;
    SC_HANDLE service = OpenServiceA(scm.manager, "TestSvc", SERVICE_QUERY_STATUS);
    // The stop below needs a service that has reported running, since one that is still starting
    // refuses it.
    ASSERT_EQ(WaitForState(service, SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(tool("TestSvc", 0, text), 0u);
    // The prefix ends at "stop" because the service may have got as far as stop-pending or already
    // be stopped when the tool reads its state; both begin that way.
    EXPECT_EQ(text.rfind("TestSvc: stop sent, stop", 0), 0u) << text;
    EXPECT_EQ(WaitForState(service, SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(tool("NoSuchService", 0, text), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    CloseServiceHandle(service);
}

TEST(ServiceManager, OnlyAdministratorsAndTheSystemGetAllAccess) {
    Options options = NtVirtual();
    // Has to be set before the machine is made from these options; the tests above leave it at its
    // default and do get all access.
    options.user_is_admin = false;
    TestMachine machine(options);
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The same user gets a handle when asking for less, so the refusal above depends on the access
    // wanted and not on the account being shut out.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    ASSERT_NE(manager, nullptr) << GetLastError();
    // The helper makes the all-access request under the system account, on the same machine where
    // the plain user has just been refused.
    EXPECT_EQ(machine.RunExternal({"scm-all-access"}, "system"), 0) << "the system account gets all access";
    CloseServiceHandle(manager);
}

// Uses two restarts: the first shows what starts with the machine, the second what a running
// service hears when the machine stops.
TEST(ServiceManager, AutoStartServicesRunAfterStartAndHearTheShutdown) {
    TestMachine machine(NtVirtual());
    std::string image = machine.InstallBuilt("machine_test_service", "SVC.EXE");
    InstallService("AutoSvc", image + " auto", SERVICE_AUTO_START);
    // The counterpart that must stay stopped; it differs from AutoSvc only in its start type.
    InstallService("ManualSvc", image + " auto", SERVICE_DEMAND_START);
    // The keys were written while the machine was already running, so only a new start can act on
    // SERVICE_AUTO_START.
    machine.Restart();
    {
        // This scope ends before the second restart, so no manager or service handle is held
        // across it.
        Scm scm;
        SC_HANDLE service = OpenServiceA(scm.manager, "AutoSvc", SERVICE_QUERY_STATUS);
        // Polled, because the restart may return before the service has reported running.
        EXPECT_EQ(WaitForState(service, SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING));
        SC_HANDLE manual = OpenServiceA(scm.manager, "ManualSvc", SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(manual, &status));
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << "only Start = 2 starts at boot";
        CloseServiceHandle(service);
        CloseServiceHandle(manual);
    }
    // No control has been sent up to here, so the value found after the next restart must come
    // from that restart.
    EXPECT_EQ(Recorded("LastControl"), "");
    machine.Restart();  // `machine stop`: SERVICE_CONTROL_SHUTDOWN before the processes end
    // 5 is SERVICE_CONTROL_SHUTDOWN. The registry value was written by the handler during the
    // stop, so reading it now also shows that the write outlived the restart.
    EXPECT_EQ(Recorded("LastControl"), "5");
}

// Default options give a Windows 9x machine, which has no service manager; programs named under
// RunServices take the place of services there.
TEST(ServiceProcesses, RunServicesProgramsStartWithA9xMachine) {
    Options options;
    options.virtual_clock = true;
    TestMachine machine(options);
    std::string image = machine.InstallBuilt("machine_test_service", "SVC.EXE");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The value holds a whole command line; "runservices" makes the program register itself and
    // then sleep, so it stays alive to be listed.
    std::string line = image + " runservices";
    RegSetValueExA(key, "TestSvc", 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()), line.size() + 1);
    RegCloseKey(key);
    machine.Restart();
    // Waits at most 100 times 100 ms, 10 virtual seconds, for the program to record its result. If
    // none comes, the comparison below fails with an empty string.
    for (int i = 0; i < 100 && Recorded("RunServices").empty(); ++i) Sleep(100);
    // Needs both the RegisterServiceProcess export and a result of 1 from it; the program writes
    // "not registered" otherwise.
    EXPECT_EQ(Recorded("RunServices"), "registered");
    std::string text;
    EXPECT_EQ(machine.Tool(static_cast<int>(proto::Code::ListServices), "", text), 0u);
    EXPECT_NE(text.find("SVC.EXE service process"), std::string::npos) << text;
}

// ---- the event log ----------------------------------------------------------------

struct Record {
    // The fixed part of the entry. The lengths and offsets in it describe the raw buffer it was
    // read from and are of no use with the strings below, which are copies.
    EVENTLOGRECORD head;
    std::string source;
    std::string computer;  // the name that follows the source's
    std::vector<std::string> strings;
    // Bytes and not text: it may hold nulls, so its size is the entry's DataLength.
    std::string data;
    std::string sid;
};

// Reads a whole log and takes each raw entry apart. An empty result means either an empty log or
// one that could not be opened, so callers cannot tell these two apart.
std::vector<Record> ReadAll(const char* log, DWORD direction = EVENTLOG_FORWARDS_READ) {
    std::vector<Record> records;
    HANDLE handle = OpenEventLogA(nullptr, log);
    if (handle == nullptr) return records;
    // Large enough for the biggest entry these tests write, one string of 32 K characters. An
    // entry larger than the buffer would end the loop and be missing from the result.
    std::vector<char> buffer(200000);
    DWORD read = 0, needed = 0;
    // Sequential reads go on from where the last one stopped. The loop ends on any failure, the
    // normal one being the end of the log.
    while (ReadEventLogA(handle, EVENTLOG_SEQUENTIAL_READ | direction, 0, buffer.data(), buffer.size(), &read,
                         &needed)) {
        // One read may bring several entries. They lie end to end, so the position moves on by
        // each entry's own Length until the bytes read are used up.
        for (DWORD at = 0; at < read;) {
            Record r;
            std::memcpy(&r.head, buffer.data() + at, sizeof r.head);
            const char* base = buffer.data() + at;
            // The source name starts right after the fixed part and ends with a null, and the
            // computer name follows it; neither has an offset in the head.
            r.source = base + sizeof r.head;
            r.computer = base + sizeof r.head + r.source.size() + 1;
            const char* text = base + r.head.StringOffset;
            // The strings are packed one after another with a null behind each, so every step is
            // the string's length plus one.
            for (WORD i = 0; i < r.head.NumStrings; ++i) {
                r.strings.emplace_back(text);
                text += r.strings.back().size() + 1;
            }
            // Built from pointer and length, since the data has no terminating null and may
            // contain nulls.
            r.data.assign(base + r.head.DataOffset, r.head.DataLength);
            r.sid.assign(base + r.head.UserSidOffset, r.head.UserSidLength);
            records.push_back(r);
            at += r.head.Length;
        }
    }
    CloseEventLog(handle);
    return records;
}

// Writes one entry with everything filled in and one with as little as possible, then reads them
// forwards, backwards and into a buffer that is too small.
TEST(EventLog, EntriesReadBackWithEveryField) {
    TestMachine machine(NtVirtual());
    // A source registered under the System log writes there.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\TORVELIN", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Only the existence of the key matters: no values are written, and the source is still sent
    // to the System log.
    RegCloseKey(key);
    HANDLE source = RegisterEventSourceA(nullptr, "TORVELIN");
    ASSERT_NE(source, nullptr) << GetLastError();
    LPCSTR strings[] = {"TORVELIN: [Error] 5", "SetServiceStatus"};
    // 8 bytes of fixed fields and one sub-authority of 4 bytes (18, low byte first) make the 12.
    BYTE sid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
    BYTE data[3] = {1, 2, 3};
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, sid, 2, sizeof data, strings, data)) << GetLastError();
    // Null SID, strings and data go with counts of zero; such an entry must be taken too.
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 1, 0x800203E9, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));

    std::vector<Record> records = ReadAll("System");
    ASSERT_EQ(records.size(), 2u);
    // Numbers start at 1 in a log, and the second entry below has 2.
    EXPECT_EQ(records[0].head.RecordNumber, 1u);
    EXPECT_EQ(records[0].head.Reserved, 0x654C664Cu);
    EXPECT_EQ(records[0].head.EventType, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(records[0].head.EventID, 0u);
    EXPECT_EQ(records[0].source, "TORVELIN");
    EXPECT_EQ(records[0].strings, (std::vector<std::string>{"TORVELIN: [Error] 5", "SetServiceStatus"}));
    // The length 3 is given explicitly, as the data is compared as bytes and not as a
    // null-terminated string.
    EXPECT_EQ(records[0].data, std::string("\1\2\3", 3));
    EXPECT_EQ(records[0].sid, std::string(reinterpret_cast<const char*>(sid), sizeof sid));
    // Entries are padded to a multiple of four bytes, so the next one in a buffer starts aligned.
    EXPECT_EQ(records[0].head.Length % 4, 0u);
    EXPECT_EQ(records[1].head.RecordNumber, 2u);
    EXPECT_EQ(records[1].head.EventID, 0x800203E9u);
    EXPECT_EQ(records[1].head.EventCategory, 1);
    EXPECT_GE(records[1].head.TimeWritten, 929347200u) << "machine time, seconds since 1970";
    // The backwards read gives the newest entry first, so its front is record 2.
    std::vector<Record> backwards = ReadAll("System", EVENTLOG_BACKWARDS_READ);
    ASSERT_EQ(backwards.size(), 2u);
    EXPECT_EQ(backwards[0].head.RecordNumber, 2u);
    EXPECT_TRUE(ReadAll("Application").empty()) << "the System log's source wrote nowhere else";

    // A short buffer: 122 and the size of the record.
    HANDLE log = OpenEventLogA(nullptr, "System");
    // 16 bytes cannot hold even the fixed part of an entry, so the read must fail whatever the
    // names and strings add.
    char small[16];
    DWORD read = 0, needed = 0;
    // Seeks directly to record 1, so the size asked for can be compared with the entry already
    // read.
    EXPECT_FALSE(ReadEventLogA(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 1, small, sizeof small, &read, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, records[0].head.Length);
    CloseEventLog(log);

    std::string text;
    // Asks for the source in lower case. Only success is checked, not the text listed.
    EXPECT_EQ(machine.Tool(static_cast<int>(proto::Code::ListEvents), "torvelin", text), 0u);
}

// Reports once before and once after the name in the registry changes, to show that the name is
// looked up for each entry and that older entries keep theirs.
TEST(EventLog, RecordsCarryTheNameGetComputerNameAnswers) {
    TestMachine machine(NtVirtual());
    // Registers the source anew for each entry, so the second cannot carry a name held by a source
    // handle from before the change.
    auto report = [] {
        HANDLE source = RegisterEventSourceA(nullptr, "Naming");
        ASSERT_NE(source, nullptr);
        EXPECT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
        DeregisterEventSource(source);
    };
    report();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", 0,
                            KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    // 5 is the four characters of LAB7 and the terminating null.
    ASSERT_EQ(RegSetValueExA(key, "ComputerName", 0, REG_SZ, reinterpret_cast<const BYTE*>("LAB7"), 5), ERROR_SUCCESS);
    RegCloseKey(key);
    report();

    std::vector<Record> records = ReadAll("Application");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].computer, "AGENT-PC");
    EXPECT_EQ(records[1].computer, "LAB7") << "a renamed machine's next record";
    // MAX_COMPUTERNAME_LENGTH leaves out the terminating null, hence the one more.
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    EXPECT_EQ(records[1].computer, name);
}

// Looks at machines as they come, before anything registers a source or writes an entry.
TEST(EventLog, AFreshNtMachineHasTheThreeLogsKeysAndWindows9xNone) {
    for (bool nt : {true, false}) {
        SCOPED_TRACE(nt ? "nt4" : "windows98");
        TestMachine machine(nt ? NtVirtual() : Options{});
        for (const char* log : {"Application", "System", "Security"}) {
            SCOPED_TRACE(log);
            HKEY key = nullptr;
            LONG error = RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                                       (std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + log).c_str(),
                                       0, KEY_READ, &key);
            // On Windows 9x the answer must be that the key does not exist, not that access to it
            // is refused.
            EXPECT_EQ(error, nt ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
            if (error == ERROR_SUCCESS) RegCloseKey(key);
        }
    }
}

// Tries each limit on both sides: 32768 characters pass and 32769 do not, 256 strings pass and 257
// do not. What was stored is then checked as well as what was answered.
TEST(EventLog, StringsAreBounded) {
    TestMachine machine(NtVirtual());
    HANDLE source = RegisterEventSourceA(nullptr, "Bounds");
    std::string longest(32 * 1024, 'x'), too_long(32 * 1024 + 1, 'x');
    // 257 pointers to the same short string; the row for 256 uses the same array with a smaller
    // count.
    std::vector<LPCSTR> many(257, "s");
    // A count of one whose pointer is null must be refused, not taken as an empty string.
    LPCSTR null_string[] = {nullptr};
    // count and strings go to ReportEventA as they stand, and error 0 marks a row that must be
    // accepted.
    struct Case {
        const char* what;
        WORD type;
        WORD count;
        LPCSTR* strings;
        DWORD error;
    };
    LPCSTR one_longest[] = {longest.c_str()}, one_too_long[] = {too_long.c_str()};
    Case cases[] = {
        {"32 K characters", EVENTLOG_INFORMATION_TYPE, 1, one_longest, 0},
        {"one more", EVENTLOG_INFORMATION_TYPE, 1, one_too_long, ERROR_INVALID_PARAMETER},
        {"256 strings", EVENTLOG_INFORMATION_TYPE, 256, many.data(), 0},
        {"257 strings", EVENTLOG_INFORMATION_TYPE, 257, many.data(), ERROR_INVALID_PARAMETER},
        {"a null string", EVENTLOG_INFORMATION_TYPE, 1, null_string, ERROR_INVALID_PARAMETER},
        {"no such type", 3, 0, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BOOL ok = ReportEventA(source, c.type, 0, 1, nullptr, c.count, 0, c.strings, nullptr);
        EXPECT_EQ(ok ? 0u : GetLastError(), c.error);
    }
    // Valid arguments with a handle that was never given out, so the error can only concern the
    // handle.
    EXPECT_FALSE(ReportEventA(reinterpret_cast<HANDLE>(0x99), EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr,
                              nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    std::vector<Record> records = ReadAll("Application");
    // Refused reports must leave nothing behind, not even a shortened entry; the two accepted rows
    // are the whole log.
    ASSERT_EQ(records.size(), 2u) << "only the two that fit";
    // Compared in full, which shows that the longest string was not cut on its way in or out.
    EXPECT_EQ(records[0].strings[0], longest);
    EXPECT_EQ(records[1].strings.size(), 256u);
    DeregisterEventSource(source);
}

// The program ends by a kill directly after its report returns, and then the server is killed as
// well. The entry can be found afterwards only if it was stored before ReportEventA returned.
TEST(EventLog, AnEntryReportedSurvivesItsWriterAndTheServerBeingKilled) {
    TestMachine machine(NtVirtual());
    std::string image = machine.InstallBuilt("machine_test_service", "SVC.EXE");
    std::string command = image + " report-and-die";
    STARTUPINFOA startup{sizeof startup};
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    // The exit code of a program that was killed. A failed report would give 1, so this also shows
    // that ReportEventA succeeded.
    EXPECT_EQ(TestMachine::Finish(info), 0xC0000005u) << "killed right after ReportEventA returned";
    machine.KillServer();
    // Read only after both kills, so nothing held in either process can supply the answer.
    std::vector<Record> records = ReadAll("Application");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].source, "ServiceTest");
    EXPECT_EQ(records[0].head.EventType, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(records[0].strings, (std::vector<std::string>{"written", "then killed"}));
}

// Manager and dispatcher answer that they are not implemented, while the event source calls
// succeed, so a program that reports events there sees no failure.
TEST(EventLog, Windows9xHasNoManagerAndKeepsNoEntries) {
    TestMachine machine;
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    char name[] = "";
    SERVICE_TABLE_ENTRYA table[] = {{name, NoService}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    HANDLE source = RegisterEventSourceA(nullptr, "TORVELIN");
    ASSERT_NE(source, nullptr);
    LPCSTR strings[] = {"a", "b"};
    // Success is the expected answer although nothing is kept; the empty read below is the other
    // half of this check.
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
    EXPECT_TRUE(ReadAll("System").empty());
}

}  // namespace
