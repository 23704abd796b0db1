// SNMP.EXE, the system's SNMP agent (a stand-in of our own). On Windows NT
// it is the service "SNMP"; on Windows 9x a program in the Windows folder,
// started from RunServices, that registers as a service process and ends
// when run again with " -CLOSE". Started again while it runs, a second copy
// on Windows 9x ends at once.
#include <windows.h>

#include <strings.h>

#include <cstring>

#include "extension_agents.h"

namespace {

constexpr char kRunningMutex[] = "SNMP agent running";
constexpr char kCloseEvent[] = "SNMP agent close";
// How long " -CLOSE" waits for the running agent to end.
constexpr DWORD kCloseWaitMs = 10000;

HANDLE g_stop = nullptr;
SERVICE_STATUS_HANDLE g_status_handle = 0;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};

void Report(DWORD state, DWORD accepted, DWORD check_point, DWORD wait_hint) {
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = accepted;
    g_status.dwCheckPoint = check_point;
    g_status.dwWaitHint = wait_hint;
    SetServiceStatus(g_status_handle, &g_status);
}

void WINAPI Handler(DWORD control) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        Report(SERVICE_STOP_PENDING, 0, 1, 3000);
        SetEvent(g_stop);
        return;
    }
    Report(g_status.dwCurrentState, g_status.dwControlsAccepted, g_status.dwCheckPoint, g_status.dwWaitHint);
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
    g_status_handle = RegisterServiceCtrlHandlerA("SNMP", Handler);
    if (g_status_handle == 0) return;
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Report(SERVICE_START_PENDING, 0, 1, 3000);
    {
        snmp_agent::Agent agent;
        Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0);
        agent.Run(g_stop);
        Report(SERVICE_STOP_PENDING, 0, 2, 3000);
    }
    CloseHandle(g_stop);
    Report(SERVICE_STOPPED, 0, 0, 0);
}

int RunAsService() {
    char name[] = "SNMP";
    SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherA(table)) return 0;
    snmp_agent::Log("not started by the service control manager (error " + std::to_string(GetLastError()) + ")");
    return 1;
}

// " -CLOSE": tells the running agent to end and waits until it has.
int CloseRunning() {
    HANDLE close = OpenEventA(EVENT_MODIFY_STATE, FALSE, kCloseEvent);
    if (close == nullptr) return 0;  // no agent runs
    HANDLE running = OpenMutexA(SYNCHRONIZE, FALSE, kRunningMutex);
    SetEvent(close);
    CloseHandle(close);
    if (running != nullptr) {
        DWORD result = WaitForSingleObject(running, kCloseWaitMs);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(running);
        CloseHandle(running);
    }
    return 0;
}

int RunAsProgram() {
    HANDLE running = CreateMutexA(nullptr, TRUE, kRunningMutex);
    if (running == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 0;
    using Register = DWORD(WINAPI*)(DWORD, DWORD);
    auto reg = reinterpret_cast<Register>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("KERNEL32.DLL"), "RegisterServiceProcess")));
    if (reg != nullptr) reg(0, RSP_SIMPLE_SERVICE);
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, kCloseEvent);
    ResetEvent(stop);  // a close left set for an agent that already ended
    {
        snmp_agent::Agent agent;
        agent.Run(stop);
    }
    CloseHandle(stop);
    ReleaseMutex(running);
    CloseHandle(running);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (::strcasecmp(argv[i], "-CLOSE") == 0 || ::strcasecmp(argv[i], "/CLOSE") == 0) return CloseRunning();
    OSVERSIONINFOA version{sizeof version};
    GetVersionExA(&version);
    return version.dwPlatformId == VER_PLATFORM_WIN32_NT ? RunAsService() : RunAsProgram();
}
