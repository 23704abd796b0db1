// DMISP.EXE, the DMI service layer's provider (a stand-in of our own). On
// Windows NT it is the service "DMISP"; on Windows 9x a program started
// from RunServices that registers as a service process and ends when run
// again with " -CLOSE". It keeps its database in the machine folder and
// answers the client libraries through the channel until it is stopped.
#include <windows.h>

#include <stdlib.h>
#include <strings.h>

#include <string>

#include "channel.h"
#include "database.h"
#include "requests.h"

namespace {

constexpr char kServiceName[] = "WIN32SL";
constexpr char kCloseEvent[] = "DMISP close";
constexpr char kParameters[] = "SOFTWARE\\DMISP\\Parameters";
constexpr char kDatabaseFile[] = "dmisp.db";

// Set by Handler and waited on through Run, so ServiceMain creates it before it accepts any
// control.
HANDLE g_stop = nullptr;
SERVICE_STATUS_HANDLE g_status_handle = 0;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};

// Gives 0 when the value is missing or not a REG_DWORD, so an absent setting reads the same as one
// set to 0.
DWORD ReadDword(HKEY key, const char* name) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return 0;
    return value;
}

dmisp::Settings ReadSettings() {
    dmisp::Settings settings;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &key) != ERROR_SUCCESS) return settings;
    settings.busy = ReadDword(key, "Busy") != 0;
    settings.busy_registrations = ReadDword(key, "BusyRegistrations");
    // Stored in the negative, so that a missing value (0) leaves the maker's component on.
    settings.maker_component = ReadDword(key, "NoMakerComponent") == 0;
    RegCloseKey(key);
    return settings;
}

void Log(const std::string& line) { OutputDebugStringA(("DMISP: " + line + "\n").c_str()); }

// Serves until `stop` is set; false when it could not start.
bool Run(HANDLE stop) {
    const char* folder = ::getenv("MACHINE_DIR");
    dmisp::Settings settings = ReadSettings();
    dmisp::Database db;
    std::string error, put_aside;
    bool opened = folder != nullptr && db.Open(std::string(folder) + "/" + kDatabaseFile, error, put_aside, settings.maker_component);
    // Logged before the result is looked at, so a database put aside is reported even if opening
    // failed afterwards.
    if (!put_aside.empty()) Log(put_aside);
    if (!opened) {
        Log("the component database cannot be opened: " + (folder != nullptr ? error : "no machine folder"));
        return false;
    }
    dmi_channel::Server channel;
    if (!channel.ok()) {
        Log("another provider runs, or the channel cannot be made");
        return false;
    }
    // Made after the channel is known to be ours, so a second provider stops before it registers
    // components. The provider refers to db and instrumentation, which are declared earlier and so
    // outlive it.
    dmisp::Instrumentation instrumentation;
    instrumentation.Load(db);
    dmisp::Provider provider(db, settings, &instrumentation);
    channel.Serve(stop, [&](dmi_wire::Reader& request, dmi_wire::Writer& reply) { provider.Handle(request, reply); });
    return true;
}

// A non-zero check point marks a pending state and brings a wait hint of 3000 ms; settled states
// pass 0 for both.
void Report(DWORD state, DWORD accepted, DWORD check_point) {
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = accepted;
    g_status.dwCheckPoint = check_point;
    g_status.dwWaitHint = check_point != 0 ? 3000 : 0;
    SetServiceStatus(g_status_handle, &g_status);
}

void WINAPI Handler(DWORD control) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        // Reported before the event is set. The other way round, ServiceMain could report
        // SERVICE_STOPPED first and have it overwritten by the pending state.
        Report(SERVICE_STOP_PENDING, 0, 1);
        SetEvent(g_stop);
        return;
    }
    // Other controls, such as an interrogation, are answered by repeating the current status.
    Report(g_status.dwCurrentState, g_status.dwControlsAccepted, g_status.dwCheckPoint);
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
    g_status_handle = RegisterServiceCtrlHandlerA(kServiceName, Handler);
    if (g_status_handle == 0) return;
    g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
    // The exit code has to be in g_status before the final Report, which sends the whole
    // structure.
    if (!Run(g_stop)) g_status.dwWin32ExitCode = 1;
    CloseHandle(g_stop);
    Report(SERVICE_STOPPED, 0, 0);
}

int RunAsService() {
    // The service table takes a non-const string, hence a local array. The dispatcher call returns
    // once the service has stopped, or fails at once when the process was not started by the
    // service manager.
    char name[] = "WIN32SL";
    SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}

int RunAsProgram() {
    using Register = DWORD(WINAPI*)(DWORD, DWORD);
    // Looked up at run time because Windows NT's KERNEL32 does not export it; a static import
    // would keep the program from loading there.
    auto reg = reinterpret_cast<Register>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("KERNEL32.DLL"), "RegisterServiceProcess")));
    if (reg != nullptr) reg(0, RSP_SIMPLE_SERVICE);
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    HANDLE stop = CreateEventA(&sa, TRUE, FALSE, kCloseEvent);
    ResetEvent(stop);  // a close left set for a provider that already ended
    bool ran = Run(stop);
    CloseHandle(stop);
    return ran ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // " -CLOSE" (or "/CLOSE") tells the running provider to end.
    bool close = false;
    for (int i = 1; i < argc; ++i)
        close = close || ((argv[i][0] == '-' || argv[i][0] == '/') && ::strcasecmp(argv[i] + 1, "CLOSE") == 0);
    // Comes before the platform check and does not wait for the provider to finish. With no such
    // event there is nothing to close, and the result is still 0. The service's own stop event has
    // no name, so this does not reach it.
    if (close) {
        if (HANDLE running = OpenEventA(EVENT_MODIFY_STATE, FALSE, kCloseEvent)) {
            SetEvent(running);
            CloseHandle(running);
        }
        return 0;
    }
    // GetVersionExA needs the structure's size filled in beforehand. If the call fails, the
    // provider runs as a plain program.
    OSVERSIONINFOA version{sizeof version};
    bool nt = GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
    return nt ? RunAsService() : RunAsProgram();
}
