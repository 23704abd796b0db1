// Processes: starting programs of the machine's C: drive, ending them, their
// exit codes and affinity, and the Toolhelp process snapshot.
#include <tlhelp32.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "client.h"
#include "user.h"
#include "module_table.h"
#include "paths.h"

// Carries Win32 process calls to the machine as proto requests sent through Call, and turns
// handles in the replies into HANDLEs with MakeHandle. CreateProcessA does the most work on this
// side: it finds the program, translates the working directory and packs paths, command line and
// environment into one block of zero-ended strings. WinExec is built on it, and Process32First and
// Process32Next share SnapshotEntry. GetCommandLineA sends no request; it builds its text once per
// process.
extern char** environ;

using win32::Call;
using win32::HandleValue;
using win32::MakeHandle;
using win32::Succeeded;

namespace {

// The program's name in a command line: quoted, or up to the first blank.
std::string ProgramOf(const std::string& command_line) {
    std::size_t at = command_line.find_first_not_of(" \t");
    if (at == std::string::npos) return {};
    if (command_line[at] == '"') {
        std::size_t end = command_line.find('"', at + 1);
        // For "a b" /x the quotes are at 0 and 4, so 4 - 0 - 1 = 3 characters are taken: a b.
        // Without a closing quote the rest of the line is the name.
        return command_line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    std::size_t end = command_line.find_first_of(" \t", at);
    return command_line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string OwnImage() {
    if (const char* image = ::getenv("MACHINE_IMAGE")) return image;
    return {};
}

void Append(std::string& data, const std::string& text) {
    data += text;
    // The zero marks where each string ends, so even an empty one keeps its place in the data.
    data += '\0';
}

BOOL SnapshotEntry(HANDLE snapshot, LPPROCESSENTRY32 entry, bool first) {
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32)) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    proto::SnapshotNext::Reply reply{};
    std::string name;
    if (!Succeeded(Call(proto::SnapshotNext{HandleValue(snapshot), first ? 1u : 0u}, {}, &reply, &name)))
        return FALSE;
    // The caller's dwSize is kept across the clearing, so the same entry passes the size check on
    // the next call.
    DWORD size = entry->dwSize;
    *entry = PROCESSENTRY32{};
    entry->dwSize = size;
    entry->th32ProcessID = reply.process_id;
    entry->th32ParentProcessID = reply.parent_process_id;
    entry->cntThreads = reply.threads;
    entry->cntUsage = 1;
    entry->pcPriClassBase = 8;
    // copy adds no zero; the cleared structure supplies it, and a longer name is cut to leave
    // room.
    name.copy(entry->szExeFile, sizeof entry->szExeFile - 1);
    return TRUE;
}

}  // namespace

extern "C" {

BOOL WINAPI CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL bInheritHandles, DWORD dwCreationFlags,
                           LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation) {
    if ((lpApplicationName == nullptr && lpCommandLine == nullptr) || lpProcessInformation == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string& machine = win32::MachineDir();
    std::string command_line = lpCommandLine != nullptr ? lpCommandLine : "";
    // An application name is taken whole, blanks included; only a command line is parsed for the
    // program.
    std::string program = lpApplicationName != nullptr ? lpApplicationName : ProgramOf(command_line);
    std::string windows, linux_path;
    if (!paths::FindProgram(machine, win32::IsNt(), program, OwnImage(), windows, linux_path)) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    if (command_line.empty()) command_line = program;
    std::string cwd;
    if (lpCurrentDirectory != nullptr) {
        if (!paths::WindowsToLinux(machine, lpCurrentDirectory, cwd)) {
            ::SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
    } else {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer) != nullptr) cwd = buffer;
    }
    // The strings carry no labels and are told apart by order: Linux path, command line, Windows
    // path, working directory, then the environment.
    std::string data;
    Append(data, linux_path);
    Append(data, command_line);
    Append(data, windows);
    Append(data, cwd);
    if (lpEnvironment != nullptr) {
        // An environment block: strings, each ended by a zero, then one more.
        for (const char* entry = static_cast<const char*>(lpEnvironment); *entry != '\0';
             entry += std::strlen(entry) + 1)
            Append(data, entry);
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry) Append(data, *entry);
    }
    // Closes the environment with an empty string: A=1 and B=2 go out as A=1, zero, B=2, zero,
    // zero.
    data += '\0';
    // The show value stays 1 unless the caller's startup info sets STARTF_USESHOWWINDOW; the other
    // startup fields are not passed on.
    proto::CreateProcess request{bInheritHandles ? 1u : 0u, dwCreationFlags, 1};
    if (lpStartupInfo != nullptr && (lpStartupInfo->dwFlags & STARTF_USESHOWWINDOW))
        request.show_window = lpStartupInfo->wShowWindow;
    proto::CreateProcess::Reply reply{};
    if (!Succeeded(Call(request, wire::AsBytes(data), &reply))) return FALSE;
    // The caller owns both handles and must close them. After a failed request the structure is
    // left as it was.
    lpProcessInformation->hProcess = MakeHandle(reply.process_handle);
    lpProcessInformation->hThread = MakeHandle(reply.thread_handle);
    lpProcessInformation->dwProcessId = reply.process_id;
    lpProcessInformation->dwThreadId = reply.thread_id;
    return TRUE;
}

UINT WINAPI WinExec(LPCSTR lpCmdLine, UINT uCmdShow) {
    if (lpCmdLine == nullptr) return ERROR_FILE_NOT_FOUND;
    std::string command_line = lpCmdLine;
    // What a program starts shows in the machine log.
    win32::user::Log("WinExec " + win32::user::Text(lpCmdLine));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = static_cast<WORD>(uCmdShow);
    PROCESS_INFORMATION info{};
    // The result is a number, not a BOOL: a missing program gives ERROR_FILE_NOT_FOUND, which is
    // 2, and other failures give 0, both below the success range.
    if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return GetLastError() == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : 0;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return 33;  // above 31: started
}

void WINAPI ExitProcess(UINT uExitCode) {
    // Modules are detached before the exit is reported; _exit then ends the process without
    // running atexit handlers or static destructors.
    win32::DetachModulesAtExit();
    if (win32::ProcessConnected()) Call(proto::ExitProcess{uExitCode});
    ::_exit(static_cast<int>(uExitCode));
}

BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    if (!Succeeded(Call(proto::TerminateProcess{HandleValue(hProcess), uExitCode}))) return FALSE;
    // A process ending itself through the pseudo handle must not return to its caller. Unlike
    // ExitProcess, this path detaches no modules.
    if (hProcess == GetCurrentProcess()) ::_exit(static_cast<int>(uExitCode));
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    proto::GetExitCode::Reply reply{};
    if (!Succeeded(Call(proto::GetExitCode{HandleValue(hProcess)}, {}, &reply))) return FALSE;
    if (lpExitCode != nullptr) *lpExitCode = reply.exit_code;
    return TRUE;
}

// A pseudo handle, not an opened one: it has the same value as INVALID_HANDLE_VALUE and needs no
// closing.
HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(-1); }

DWORD WINAPI GetCurrentProcessId(void) { return win32::ProcessId(); }

BOOL WINAPI GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask,
                                   PDWORD_PTR lpSystemAffinityMask) {
    proto::GetProcessAffinity::Reply reply{};
    if (!Succeeded(Call(proto::GetProcessAffinity{HandleValue(hProcess)}, {}, &reply))) return FALSE;
    if (lpProcessAffinityMask != nullptr) *lpProcessAffinityMask = reply.process_mask;
    if (lpSystemAffinityMask != nullptr) *lpSystemAffinityMask = reply.system_mask;
    return TRUE;
}

LPSTR WINAPI GetCommandLineA(void) {
    static std::string line;
    static std::once_flag once;
    // Built on the first call, even with several threads calling, and kept in a static string, so
    // later calls return the same text. If neither source can be read, it is empty.
    std::call_once(once, [] {
        if (const char* given = ::getenv("MACHINE_COMMAND_LINE")) {
            line = given;
            return;
        }
        // A program started from outside the machine: its own arguments.
        FILE* f = std::fopen("/proc/self/cmdline", "rb");
        if (f == nullptr) return;
        int ch;
        std::string arg;
        while ((ch = std::fgetc(f)) != EOF) {
            // Each argument in /proc/self/cmdline ends with a zero, which is when it joins the
            // line. Arguments app and a b become app "a b", the quotes keeping the blank inside
            // one argument.
            if (ch != 0) {
                arg += static_cast<char>(ch);
                continue;
            }
            if (!line.empty()) line += ' ';
            line += arg.find(' ') != std::string::npos ? "\"" + arg + "\"" : arg;
            arg.clear();
        }
        std::fclose(f);
    });
    return line.data();
}

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD) {
    proto::Snapshot::Reply reply{};
    // Failure is INVALID_HANDLE_VALUE rather than null, so callers must test for that.
    if (!Succeeded(Call(proto::Snapshot{dwFlags}, {}, &reply))) return INVALID_HANDLE_VALUE;
    return MakeHandle(reply.handle);
}

BOOL WINAPI Process32First(HANDLE hSnapshot, LPPROCESSENTRY32 lppe) { return SnapshotEntry(hSnapshot, lppe, true); }
BOOL WINAPI Process32Next(HANDLE hSnapshot, LPPROCESSENTRY32 lppe) { return SnapshotEntry(hSnapshot, lppe, false); }

}  // extern "C"
