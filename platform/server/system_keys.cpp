// The keys every Windows installation has, written into a new machine's
// registry from the description's personality: the version keys programs
// read (Windows\CurrentVersion's VersionNumber on 9x, Windows
// NT\CurrentVersion's CurrentVersion and CurrentBuildNumber on NT), the
// control set's Services and Control, HKCR\CLSID, the default user and the
// current configuration's Software, and on NT the event log's logs. Keys
// are made at every start; a value is written only when it is missing, so
// what a program changed stays.
#include <cstdio>
#include <string>

#include "registry_access.h"
#include "registry_store.h"
#include "registry_writer.h"
#include "server.h"

namespace server {

namespace {

using registry::Hive;

// The name the installation was given; a program may rename the machine.
constexpr char kComputerName[] = "AGENT-PC";

void TextIfMissing(RegistryWriter& w, registry::KeyId key, const char* name, const std::string& text) {
    if (w.store.QueryValue(key, name).error() == registry::ERROR_FILE_NOT_FOUND) w.Text(key, name, text);
}

std::string Format(const char* format, std::uint32_t a, std::uint32_t b, std::uint32_t c = 0) {
    char text[32];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

void Write9x(RegistryWriter& w, const Config& config) {
    registry::KeyId version = w.Key(Hive::local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
    TextIfMissing(w, version, "ProductName", config.minor >= 10 ? "Microsoft Windows 98" : "Microsoft Windows 95");
    // "4.00.950", "4.10.1998"
    TextIfMissing(w, version, "VersionNumber", Format("%u.%02u.%u", config.major, config.minor, config.build));
    w.Key(Hive::local_machine, "Config\\0001\\Software");
    w.Key(Hive::users, ".Default");
}

void WriteNt(RegistryWriter& w, const Config& config) {
    w.Key(Hive::local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
    registry::KeyId version = w.Key(Hive::local_machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    TextIfMissing(w, version, "ProductName", config.major >= 5 ? "Microsoft Windows 2000" : "Microsoft Windows NT");
    TextIfMissing(w, version, "CurrentVersion", Format("%u.%u", config.major, config.minor));
    TextIfMissing(w, version, "CurrentBuildNumber", std::to_string(config.build));
    if (!config.csd.empty()) TextIfMissing(w, version, "CSDVersion", config.csd);
    w.Key(Hive::local_machine, "SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\Software");
    // The event log's three logs; sources register beneath them.
    for (const char* log : {"Application", "System", "Security"})
        w.Key(Hive::local_machine, std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + log);
    w.Key(Hive::users, ".DEFAULT");
}

bool WriteStandardKeys(Server& s, std::string& error) {
    registry::RegistryStore* store = MachineRegistryStore();
    if (store == nullptr) {
        error = "the standard keys need the registry, which has not started";
        return false;
    }
    RegistryWriter w{*store, {}};
    w.Key(Hive::local_machine, "SYSTEM\\CurrentControlSet\\Services");
    w.Key(Hive::local_machine, "SYSTEM\\CurrentControlSet\\Control");
    registry::KeyId name = w.Key(Hive::local_machine, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName");
    TextIfMissing(w, name, "ComputerName", kComputerName);
    w.Key(Hive::local_machine, "SOFTWARE\\Classes\\CLSID");
    if (s.IsNt())
        WriteNt(w, s.config());
    else
        Write9x(w, s.config());
    if (!w.error.empty()) {
        error = "standard registry keys: " + w.error;
        return false;
    }
    return true;
}

const bool kHooked = (Server::AddStartHook(StartStage::SystemData, WriteStandardKeys), true);

}  // namespace

}  // namespace server
