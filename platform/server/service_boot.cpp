// What the machine starts before anyone logs on: on Windows NT every
// auto-start service (Start = 2), on Windows 9x the programs of
// RunServices; the system's SNMP agent where the description installs it;
// the service processes of Windows 9x (RegisterServiceProcess).
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "description.h"
#include "../win32/paths.h"
#include "registry_access.h"
#include "registry_store.h"
#include "server.h"
#include "services.h"
#include "program_start.h"

namespace server {

namespace {

// Readies the services and programs that run before logon, and keeps the list of Windows 9x
// service processes. Static initialisers at the end register the hooks; the start hook only queues
// a clock callback, and that callback installs what the description asks for and then starts
// services (NT) or RunServices lines (9x). The order matters, because the install step writes the
// very registry values the start step reads. The registry helpers all work below the local machine
// root, and ResolveProgram turns a command line into a Linux path.
constexpr char kRunServices[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices";
constexpr char kSnmpParameters[] = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";
constexpr std::uint32_t kRegSz = 1, kRegExpandSz = 2, kRegDword = 4;

// Returns nothing when there is no store, no root or no such key. A returned key therefore proves
// the store exists, which is why callers use MachineRegistryStore() afterwards without testing it
// again.
std::optional<registry::KeyId> MachineKey(const std::string& path, bool create) {
    registry::RegistryStore* store = MachineRegistryStore();
    if (store == nullptr) return std::nullopt;
    auto root = store->Root(registry::Hive::local_machine);
    if (!root) return std::nullopt;
    if (create) {
        auto created = store->CreateKey(*root, path);
        if (!created) return std::nullopt;
        return created->key;
    }
    auto key = store->OpenKey(*root, path);
    if (!key) return std::nullopt;
    return *key;
}

// Cuts the text at its first NUL: the bytes 'a', 'b', 0, 0 give "ab" of length 2. Data stored
// without a terminator is kept whole, since the search is bounded by the size.
std::string AsText(const std::vector<std::uint8_t>& data) {
    std::string text(data.begin(), data.end());
    text.resize(::strnlen(text.c_str(), text.size()));
    return text;
}

}  // namespace

// A value of another type, or not exactly 4 bytes long, counts as absent, so a caller's value_or
// default covers a malformed value as well as a missing one.
std::optional<std::uint32_t> MachineDword(const std::string& path, const std::string& name) {
    auto key = MachineKey(path, false);
    if (!key) return std::nullopt;
    auto value = MachineRegistryStore()->QueryValue(*key, name);
    if (!value || value->type != kRegDword || value->data.size() != 4) return std::nullopt;
    std::uint32_t data;
    std::memcpy(&data, value->data.data(), 4);
    return data;
}

// Expandable text comes back with its %names% still in it; ResolveProgram is where they are
// replaced.
std::optional<std::string> MachineText(const std::string& path, const std::string& name) {
    auto key = MachineKey(path, false);
    if (!key) return std::nullopt;
    auto value = MachineRegistryStore()->QueryValue(*key, name);
    if (!value || (value->type != kRegSz && value->type != kRegExpandSz)) return std::nullopt;
    return AsText(value->data);
}

// Collects the names before anything is done with them, so a caller may change the registry while
// it walks the list. A missing key gives an empty list.
std::vector<std::string> MachineSubkeys(const std::string& path) {
    std::vector<std::string> names;
    auto key = MachineKey(path, false);
    if (!key) return names;
    for (std::uint32_t i = 0;; ++i) {
        auto entry = MachineRegistryStore()->EnumSubkey(*key, i);
        if (!entry) break;
        names.push_back(entry->name);
    }
    return names;
}

std::vector<std::pair<std::string, std::string>> MachineTexts(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> texts;
    auto key = MachineKey(path, false);
    if (!key) return texts;
    for (std::uint32_t i = 0;; ++i) {
        auto value = MachineRegistryStore()->EnumValue(*key, i);
        if (!value) break;
        // A value of another type is skipped without ending the walk; only a failed EnumValue ends
        // it.
        if (value->type == kRegSz || value->type == kRegExpandSz) texts.emplace_back(value->name, AsText(value->data));
    }
    return texts;
}

// Writes only where no value of that name exists, whatever its type, so a setting changed earlier
// survives the next boot: a Start already set to 3 stays 3. The key itself is created either way.
void MachineDefaultDword(const std::string& path, const std::string& name, std::uint32_t data) {
    auto key = MachineKey(path, true);
    if (!key || MachineRegistryStore()->QueryValue(*key, name)) return;
    MachineRegistryStore()->SetValue(*key, name, kRegDword, {reinterpret_cast<const std::uint8_t*>(&data), 4});
}

void MachineDefaultText(const std::string& path, const std::string& name, const std::string& text, bool expand) {
    auto key = MachineKey(path, true);
    if (!key || MachineRegistryStore()->QueryValue(*key, name)) return;
    // The size includes the terminating NUL: "C:" is stored as 3 bytes.
    MachineRegistryStore()->SetValue(*key, name, expand ? kRegExpandSz : kRegSz,
                                     {reinterpret_cast<const std::uint8_t*>(text.c_str()), text.size() + 1});
}

namespace {

// Replaces the few variables known here, in any letter case. Unknown names stay as written, and a
// percent sign with no partner is copied alone. Replaced text is not scanned again.
std::string ExpandVariables(const std::string& text, bool nt) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t end = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
        if (end == std::string::npos) {
            out += text[i];
            continue;
        }
        std::string name = text.substr(i + 1, end - i - 1);
        for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (name == "SYSTEMROOT" || name == "WINDIR") out += paths::WindowsFolder(nt);
        else if (name == "SYSTEMDRIVE") out += "C:";
        else if (name == "PROGRAMFILES") out += "C:\\Program Files";
        else out += text.substr(i, end - i + 1);
        // Continues after the closing percent sign, so it cannot open another name: "%FOO%WINDIR%"
        // comes out unchanged.
        i = end;
    }
    return out;
}

bool StartsWithNoCase(const std::string& text, const std::string& head) {
    return text.size() >= head.size() && ::strncasecmp(text.c_str(), head.c_str(), head.size()) == 0;
}

}  // namespace

// Returns 0 or a Windows error: 2 when there is no usable program name or no executable file, 3
// when the path is not acceptable on the machine's drive. `expanded` is filled even on failure;
// `windows` only once the drive and ".." checks have passed.
std::uint32_t ResolveProgram(const std::string& command_line, std::string& windows, std::string& linux_path,
                             std::string& expanded) {
    Server& s = TheServer();
    expanded = ExpandVariables(command_line, s.IsNt());
    std::size_t at = expanded.find_first_not_of(" \t");
    if (at == std::string::npos) return 2;
    std::string program;
    if (expanded[at] == '"') {
        std::size_t end = expanded.find('"', at + 1);
        if (end == std::string::npos) return 2;
        program = expanded.substr(at + 1, end - at - 1);
    } else {
        // An unquoted path with blanks is read up to its ".exe": never as
        // "C:\Program" followed by arguments.
        std::string upper = expanded.substr(at);
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::size_t exe = upper.find(".EXE");
        // Accepts ".EXE" only at the end of the text or before a blank, so a folder such as
        // "C:\my.exes" does not end the path. For "a.exe -x" it is found at 1, the end is 5 and
        // the program is "a.exe". Upper-casing keeps the length, so offsets in `upper` hold for
        // `expanded` from `at`.
        while (exe != std::string::npos && exe + 4 < upper.size() && upper[exe + 4] != ' ' && upper[exe + 4] != '\t')
            exe = upper.find(".EXE", exe + 1);
        std::size_t end = exe != std::string::npos ? exe + 4 : upper.find_first_of(" \t");
        program = expanded.substr(at, end == std::string::npos ? std::string::npos : end);
    }
    // The prefix is 12 characters long; cutting at 11 keeps its last backslash as the separator. A
    // path with neither a drive nor a leading backslash is taken from the Windows folder, so
    // "System32\a.exe" resolves there.
    if (StartsWithNoCase(program, "\\SystemRoot\\")) program = paths::WindowsFolder(s.IsNt()) + program.substr(11);
    else if (!program.empty() && program.find(':') == std::string::npos && program[0] != '\\')
        program = paths::WindowsFolder(s.IsNt()) + "\\" + program;
    // Only programs of the machine's own drive, and no way out of it.
    if (!StartsWithNoCase(program, "C:\\")) return 3;
    // Compares whole components, with either slash as separator: "C:\a\..\b.exe" gives 3, while
    // "C:\a..b\c.exe" passes.
    std::string rest = program;
    for (std::size_t from = 0; from <= rest.size();) {
        std::size_t to = rest.find_first_of("\\/", from);
        std::string part = rest.substr(from, to == std::string::npos ? std::string::npos : to - from);
        if (part == "..") return 3;
        if (to == std::string::npos) break;
        from = to + 1;
    }
    windows = program;
    if (!paths::WindowsToLinux(s.machine_dir(), program, linux_path)) return 3;
    // A missing file and one the server may not execute both give 2.
    if (::access(linux_path.c_str(), X_OK) != 0) return 2;
    return 0;
}

// Gives the Linux path of a Windows folder to start a program in, or the root of the machine's
// drive when the folder does not translate or does not exist.
std::string StartFolder(const std::string& windows) {
    Server& s = TheServer();
    std::string folder;
    std::error_code failed;
    if (paths::WindowsToLinux(s.machine_dir(), windows, folder) && std::filesystem::is_directory(folder, failed))
        return folder;
    return paths::DriveRoot(s.machine_dir());
}

// Links a program built beside the server's own executable into the machine's drive. Nothing
// happens when the target already exists, so a file put there by other means is kept, or when no
// such program was built.
void PlaceBuiltModule(const std::string& built_name, const std::string& windows) {
    std::string target;
    if (!paths::WindowsToLinux(TheServer().machine_dir(), windows, target)) return;
    char self[PATH_MAX];
    // readlink writes no terminator, so the text's length is taken from `n`.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string built = std::filesystem::path(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0))
                            .parent_path()
                            .string() +
                        "/" + built_name;
    // Failures here are not reported; for a RunServices program they show later as error 2 from
    // ResolveProgram.
    std::error_code failed;
    if (!std::filesystem::exists(target, failed) && std::filesystem::exists(built, failed)) {
        std::filesystem::create_directories(std::filesystem::path(target).parent_path(), failed);
        std::filesystem::create_symlink(built, target, failed);
    }
}

// Overwrites an existing value, unlike MachineDefaultDword.
void MachineSetDword(const std::string& path, const std::string& name, std::uint32_t data) {
    auto key = MachineKey(path, true);
    if (key) MachineRegistryStore()->SetValue(*key, name, kRegDword, {reinterpret_cast<const std::uint8_t*>(&data), 4});
}

void MachineDeleteValue(const std::string& path, const std::string& name) {
    // Opened without creating, so deleting from a missing key does not leave an empty one behind.
    auto key = MachineKey(path, false);
    if (key) MachineRegistryStore()->DeleteValue(*key, name);
}

namespace {

// The system's SNMP agent, where the description installs it: its
// program in the Windows folder (NT: the system folder) and its keys, with
// no trap destination and no extension agent.
void InstallSnmpAgent(Server& s) {
    bool nt = s.IsNt();
    std::string program = (nt ? paths::SystemFolder(true) : paths::WindowsFolder(false)) + "\\SNMP.EXE";
    PlaceBuiltModule("SNMP.EXE", program);
    std::string parameters = kSnmpParameters;
    MachineKey(parameters + "\\ExtensionAgents", true);
    MachineKey(parameters + "\\TrapConfiguration", true);
    if (nt) {
        std::string service = "SYSTEM\\CurrentControlSet\\Services\\SNMP";
        // Type 0x10 and Start 2 are what StartAutoServices selects, so these defaults alone get
        // the agent started in the same boot.
        MachineDefaultDword(service, "Type", 0x10);
        MachineDefaultDword(service, "Start", 2);
        MachineDefaultDword(service, "ErrorControl", 1);
        MachineDefaultText(service, "ImagePath", "%SystemRoot%\\System32\\snmp.exe", true);
        MachineDefaultText(service, "DisplayName", "SNMP Service");
        MachineDefaultText(service, "ObjectName", "LocalSystem");
    } else {
        MachineDefaultText(kRunServices, "SNMP", program);
    }
}

void StartRunServices(Server& s) {
    for (const auto& [name, line] : MachineTexts(kRunServices)) {
        SpawnSpec spec;
        // The expanded line becomes the command line, so the program sees no %names% that were
        // replaced.
        std::uint32_t error = ResolveProgram(line, spec.image, spec.linux_path, spec.command_line);
        if (error == 0) {
            spec.cwd = StartFolder(paths::WindowsFolder(false));
            spec.env = ServerEnvironment();
            spec.account = proto::Account::System;
            std::shared_ptr<Process> process;
            std::shared_ptr<Thread> thread;
            error = SpawnProgram(spec, process, thread);
        }
        // Reports a failure to resolve or to spawn alike, then goes on with the next line.
        if (error != 0) s.Log("RunServices " + name + ": " + line + " not started (error " + std::to_string(error) + ")");
    }
}

void StartAutoServices(Server& s) {
    for (const std::string& name : MachineSubkeys("SYSTEM\\CurrentControlSet\\Services")) {
        std::string key = "SYSTEM\\CurrentControlSet\\Services\\" + name;
        // A missing Start counts as 3 and a missing Type as 0, so incomplete keys are passed over.
        // The mask 0x30 keeps services that run in their own (0x10) or a shared (0x20) process:
        // 0x110 passes, a kernel driver's 1 does not.
        if (MachineDword(key, "Start").value_or(3) != 2 || (MachineDword(key, "Type").value_or(0) & 0x30) == 0)
            continue;
        if (std::uint32_t error = StartService(name, {}, nullptr))
            s.Log("service " + name + ": not started at boot (error " + std::to_string(error) + ")");
    }
}

// Always succeeds: the work is only queued, and a service that fails to start is logged without
// stopping the machine.
bool Boot(Server& s, std::string&) {
    // The loop runs this once every family (the registry too) has started.
    s.clock().Add(s.clock().Now(), [&s] {
        if (s.config().description && s.config().description->snmp_agent) InstallSnmpAgent(s);
        InstallDmiLayer(s);
        if (s.IsNt()) StartAutoServices(s);
        else StartRunServices(s);
    });
    return true;
}

// The constant exists so that its initialiser registers the hooks.
const bool kHooked = [] {
    Server::AddStartHook(Boot);
    // A started process whose threads have ended is still leaving until it
    // is reaped: virtual time waits for its exit code.
    Server::AddRunningCheck([] {
        // Once the process is reaped or marked ended it no longer counts, and virtual time may
        // move on.
        for (const auto& [id, process] : TheServer().processes())
            if (process->spawned && !process->reaped && !process->ended && process->threads.empty()) return true;
        return false;
    });
    return true;
}();

// Windows 9x: the processes that called RegisterServiceProcess.
std::set<std::uint32_t>& ServiceProcesses() {
    // Being local to the function, the set is built on first use, whatever the order of static
    // initialisation. It holds ids, so it keeps no process alive.
    static std::set<std::uint32_t> ids;
    return ids;
}

// Drops the id of a process that ends. The comma gives the void call a value to initialise the
// constant with.
const bool kProcessHooked = (Server::AddProcessEndHook([](Process& p) { ServiceProcesses().erase(p.id); }), true);

}  // namespace

void On(Connection& c, const proto::RegisterServiceProcess& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    if (s.IsNt()) return s.Fail<proto::RegisterServiceProcess>(c, 120);
    // Process id 0 means the caller itself.
    std::uint32_t id = request.process_id == 0 ? c.thread->process->id : request.process_id;
    // Error 87 covers an id with no live process and any type but 0 (unregister) and 1 (register).
    // Repeating either is harmless, since the ids form a set.
    if (s.FindProcess(id) == nullptr || request.type > 1) return s.Fail<proto::RegisterServiceProcess>(c, 87);
    if (request.type == 1) ServiceProcesses().insert(id);
    else ServiceProcesses().erase(id);
    s.Reply<proto::RegisterServiceProcess>(c, 0);
}

void On(Connection& c, const proto::ListServices&, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    std::string text;
    if (s.IsNt()) {
        text = DescribeServices();
    } else {
        for (std::uint32_t id : ServiceProcesses())
            if (auto process = s.FindProcess(id))
                text += "process " + std::to_string(id) + " " + process->image + " service process\n";
    }
    // With nothing to list, the reply still carries a file, an empty one.
    ReplyListing<proto::ListServices>(c, text);
}

}  // namespace server
