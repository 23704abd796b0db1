// A service for the tests, started by the service control manager (or by
// RunServices on Windows 9x); argv[1] says how it behaves. What it sees it
// writes under HKLM\SOFTWARE\ServiceTest.
#include <windows.h>

#include <signal.h>

#include <cstring>
#include <string>

namespace {

// Set once at the start of main, before another thread can run, and then read by both ServiceMain
// and Handler to choose their behaviour.
const char* g_mode = "";
DWORD g_dispatcher_thread = 0;
SERVICE_STATUS_HANDLE g_status_handle = 0;
// Manual-reset, created by ServiceMain before it first reports that stops are accepted, so a stop
// that reaches Handler finds it ready.
HANDLE g_stop = nullptr;
// Holds the last report between calls, which lets Handler repeat it for a control that changes
// nothing.
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};

// The length passed includes the terminating null. If the key cannot be created nothing is
// written, and a test reading the value gets an empty string.
void Record(const char* name, const std::string& text) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ServiceTest", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), text.size() + 1);
    RegCloseKey(key);
}

// The test has to create the event before it starts the service; this side only opens it by name.
void Signal(const char* name) {
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    SetEvent(event);
    CloseHandle(event);
}

void WaitNamed(const char* name) {
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
    WaitForSingleObject(event, INFINITE);
    CloseHandle(event);
}

void Report(DWORD state, DWORD accepted, DWORD check_point, DWORD wait_hint) {
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = accepted;
    g_status.dwCheckPoint = check_point;
    g_status.dwWaitHint = wait_hint;
    // A refused report leaves its error under "SetServiceStatus". That value staying absent is the
    // test's proof that each report was taken.
    if (!SetServiceStatus(g_status_handle, &g_status)) Record("SetServiceStatus", std::to_string(GetLastError()));
}

// Records the thread and the control before acting on them, so that the values are there even when
// the process ends inside this call.
void WINAPI Handler(DWORD control) {
    Record("HandlerThread", GetCurrentThreadId() == g_dispatcher_thread ? "dispatcher" : "other");
    Record("LastControl", std::to_string(control));
    if (control == SERVICE_CONTROL_STOP && std::strcmp(g_mode, "stop-and-exit") == 0) {
        // Stopped, and the process gone, before the handler returns.
        Report(SERVICE_STOPPED, 0, 0, 0);
        ExitProcess(0);
    }
    // Stop-pending is reported before the event is set. In the other order ServiceMain could wake
    // and report stopped first, and the late stop-pending would overwrite it.
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Report(SERVICE_STOP_PENDING, 0, 1, 5000);
        SetEvent(g_stop);
        return;
    }
    // Other controls, such as an interrogate, are answered by sending the last status again
    // unchanged.
    Report(g_status.dwCurrentState, g_status.dwControlsAccepted, g_status.dwCheckPoint, g_status.dwWaitHint);
}

void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
    Record("ServiceName", argc > 0 ? argv[0] : "");
    Record("Arguments", std::to_string(argc));
    // Any name will do for the one service of an own process.
    g_status_handle = RegisterServiceCtrlHandlerA("whatever", Handler);
    if (g_status_handle == 0) {
        Record("RegisterServiceCtrlHandler", std::to_string(GetLastError()));
        return;
    }
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    constexpr DWORD kAccepts = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    // Holds the start open for the test: it reports check point 1 with a 3000 ms hint, signals,
    // and reports running only after "svc go".
    if (std::strcmp(g_mode, "pending") == 0) {
        Report(SERVICE_START_PENDING, 0, 1, 3000);
        Signal("svc pending");
        WaitNamed("svc go");
        Report(SERVICE_RUNNING, kAccepts, 0, 0);
        Signal("svc running");
    } else {
        Report(SERVICE_RUNNING, kAccepts, 0, 0);
    }
    WaitForSingleObject(g_stop, INFINITE);
    // In this mode the service stays in stop-pending with no further report until the test allows
    // the end, so its 5000 ms wait hint can run out.
    if (std::strcmp(g_mode, "pending") == 0) WaitNamed("svc may stop");
    Report(SERVICE_STOPPED, 0, 0, 0);
}

int RunServicesProgram() {
    using Register = DWORD(WINAPI*)(DWORD, DWORD);
    auto reg = reinterpret_cast<Register>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("KERNEL32.DLL"), "RegisterServiceProcess")));
    // Process id 0 means the calling process. Both a missing export and a result other than 1 are
    // recorded as "not registered".
    Record("RunServices", reg != nullptr && reg(0, RSP_SIMPLE_SERVICE) == 1 ? "registered" : "not registered");
    Sleep(INFINITE);
    return 0;
}

// Reports one entry and dies at once, before anything else can happen.
int ReportAndDie() {
    HANDLE source = RegisterEventSourceA(nullptr, "ServiceTest");
    LPCSTR strings[] = {"written", "then killed"};
    if (source == nullptr ||
        !ReportEventA(source, EVENTLOG_WARNING_TYPE, 3, 0x80020001, nullptr, 2, 0, strings, nullptr))
        return 1;
    ::raise(SIGKILL);
    // Reached only if the kill did not end the process; 2 keeps that apart from the 1 for a failed
    // report.
    return 2;
}

}  // namespace

// Modes that must not reach the dispatcher are handled first and leave here. Any other word,
// "auto" included, goes on to run as a service, and ServiceMain and Handler look at it again.
int main(int argc, char** argv) {
    g_mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(g_mode, "nodispatcher") == 0) {
        Sleep(INFINITE);
        return 0;
    }
    if (std::strcmp(g_mode, "exit") == 0) return 3;
    if (std::strcmp(g_mode, "runservices") == 0) return RunServicesProgram();
    if (std::strcmp(g_mode, "report-and-die") == 0) return ReportAndDie();
    // Must be taken before the dispatcher call, which keeps this thread until the service has
    // ended and runs Handler on it.
    g_dispatcher_thread = GetCurrentThreadId();
    char name[] = "";
    SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    // Fails at once when the service control manager did not start this process. The error is
    // recorded and 4 returned, which the tests look for.
    if (!StartServiceCtrlDispatcherA(table)) {
        Record("Dispatcher", std::to_string(GetLastError()));
        return 4;
    }
    return 0;
}
