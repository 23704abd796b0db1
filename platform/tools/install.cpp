/*
 * Copies the built files into a machine's folders and registers them there. Command picks the
 * source folder, makes sure that the machine answers and reads which Windows it is; Install then
 * checks the build's list, copies the files, adds driver files and SYSTEM.INI lines, and hands the
 * text from RegistryText to the caller's import_registry. The Windows paths of the files copied in
 * this run drive the later steps, so a file absent from the source folder gets no registry
 * entries. The registry comes last, when the files it names are in place; a failure on the way
 * leaves the files already copied.
 */
#include "install.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <strings.h>
#include <filesystem>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "connect.h"
#include "paths.h"

namespace install {

namespace {

// The length is compared first, as the subtraction would wrap for a text shorter than the tail.
// Case counts: "a.exe" does not end with ".EXE".
bool EndsWith(const std::string& text, const char* tail) {
    std::string t = tail;
    return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

// A text of the registry editor: backslashes and quotes escaped.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '\\' || ch == '"') out += '\\';
        out += ch;
    }
    return out + "\"";
}

// Without a backslash rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back whole.
std::string FileName(const std::string& windows) { return windows.substr(windows.rfind('\\') + 1); }

// The folder comes without its closing backslash: C:\A\B.EXE gives C:\A. A text with no backslash
// is returned as it is.
std::string FolderOf(const std::string& windows) { return windows.substr(0, windows.rfind('\\')); }

// Equal apart from case. The length test keeps a mere prefix, such as "device" of "devices", from
// matching.
bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Strips the carriage return along with the blanks. For " ab " first is 1 and the last kept
// position 2, so 2 characters are taken; a blank line has returned before that sum.
std::string Trimmed(const std::string& line) {
    std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

// Adds the static drivers to the machine's SYSTEM.INI (9x only).
bool WriteSystemIni(const std::string& machine_dir, const std::vector<std::string>& drivers) {
    std::string path;
    paths::WindowsToLinux(machine_dir, paths::WindowsFolder(false) + "\\SYSTEM.INI", path);
    std::string text;
    // The old text is read whole before the file is opened again with trunc, which empties it. A
    // file that cannot be opened counts as empty and is then written with just the new section.
    if (std::ifstream in{path, std::ios::binary}) text.assign(std::istreambuf_iterator<char>(in), {});
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << WithStaticDrivers(text, drivers);
    // Closed before the test, so that a failure to write out the buffered text is seen as well.
    out.close();
    if (!out) {
        std::fprintf(stderr, "machine install: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// A driver file the platform serves the driver for, kept when there is one already.
bool PlaceDriverFile(const std::string& machine_dir, bool nt, const char* file) {
    std::string windows = paths::SystemFolder(nt) + "\\" + file;
    std::string path;
    paths::WindowsToLinux(machine_dir, windows, path);
    std::error_code failed;
    if (std::filesystem::exists(path, failed)) return true;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), failed);
    // Opened and closed without a write, which leaves a file of zero bytes under the driver's
    // name.
    std::ofstream out{path, std::ios::binary};
    out.close();
    if (!out) {
        std::fprintf(stderr, "machine install: cannot write %s\n", windows.c_str());
        return false;
    }
    std::printf("%s\n", windows.c_str());
    return true;
}

}  // namespace

// Returns the text with a device= line for the drivers that lack one in the [386Enh] section, so a
// second run with the same drivers adds nothing. Other lines keep their text and order, but all
// line ends become CR LF.
std::string WithStaticDrivers(const std::string& ini, const std::vector<std::string>& drivers) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < ini.size();) {
        std::size_t end = ini.find('\n', at);
        // A last line without a newline runs to the end of the text; at then becomes size + 1 and
        // ends the loop.
        if (end == std::string::npos) end = ini.size();
        std::string line = ini.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    // A section equal to lines.size() means not found yet. The section's lines are those after
    // section and before section_end, which stays at the end of the file when no other header
    // follows.
    std::size_t section = lines.size(), section_end = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string t = Trimmed(lines[i]);
        // The first [386Enh] is the one used, and the next line that starts with "[" closes it.
        if (section == lines.size()) {
            if (SameText(t, "[386Enh]")) section = i;
        } else if (!t.empty() && t[0] == '[') {
            section_end = i;
            break;
        }
    }
    // A text without the section gets one at its end, and both bounds are set again because the
    // list has grown.
    if (section == lines.size()) {
        lines.push_back("[386Enh]");
        section = lines.size() - 1;
        section_end = lines.size();
    }
    std::vector<std::string> missing;
    for (const std::string& driver : drivers) {
        bool present = false;
        for (std::size_t i = section + 1; i < section_end && !present; ++i) {
            std::string t = Trimmed(lines[i]);
            std::size_t eq = t.find('=');
            // Case and blanks around the equals sign do not count, so "Device = foo.vxd" stands
            // for FOO.VXD. A line commented out with a semicolon does not match, since its key is
            // ";device".
            present = eq != std::string::npos && SameText(Trimmed(t.substr(0, eq)), "device") &&
                      SameText(Trimmed(t.substr(eq + 1)), driver);
        }
        if (!present) missing.push_back("device=" + driver);
    }
    // Inserted just before the next header. With [386Enh], device=a, a blank line and [boot],
    // section_end is 3, so the new lines go below the blank one.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(section_end), missing.begin(), missing.end());
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

namespace {

// REG_EXPAND_SZ in the editor's text: hex(2) bytes with the terminator.
std::string ExpandText(const std::string& text) {
    std::string out = "hex(2):";
    char byte[4];
    // Runs one step past the text to add the terminating zero: "A" becomes hex(2):41,00. The cast
    // keeps a byte from 0x80 up at two digits.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(i < text.size() ? text[i] : 0));
        out += (i ? "," : "") + std::string(byte);
    }
    return out;
}

// RegistryText compares these with the file names exactly, case included, so they must be spelled
// as the installed files are.
constexpr char kAlertProgram[] = "TORVELIN.EXE";
constexpr char kTrayProgram[] = "ZOPHIRET.EXE";
constexpr char kExtensionAgent[] = "VRNAGENT.DLL";
constexpr char kMonitorInstrumentation[] = "DURNEX.DLL";
constexpr char kAolInstrumentation[] = "PELUSAR.DLL";
// The agent's own key, which ExtensionAgents names.
constexpr char kExtensionAgentKey[] = "SOFTWARE\\Varnel\\VrnAgent\\CurrentVersion";

// On NT the program becomes a service with a source in the System event log; on 9x it becomes a
// value under RunServices.
std::string AlertProgramEntries(const std::string& program, bool nt) {
    std::string text;
    if (nt) {
        text += "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TORVELIN]\n";
        text += "\"Type\"=dword:00000010\n\"Start\"=dword:00000002\n\"ErrorControl\"=dword:00000001\n";
        // Quoted: a path with blanks is never read as "C:\Program" and arguments.
        text += "\"ImagePath\"=" + ExpandText("\"" + program + "\"") + "\n";
        text += "\"DisplayName\"=\"TORVELIN\"\n\"ObjectName\"=\"LocalSystem\"\n";
        // Holds %ProgramFiles%, which Windows expands only in a REG_EXPAND_SZ value; this is why
        // it goes through ExpandText. The hex form needs no escaped backslashes.
        std::string messages = "%ProgramFiles%\\Varnel\\Varnel Management Agents\\VrnEvnt.Dll";
        text += "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\TORVELIN]\n";
        text += "\"CategoryCount\"=dword:00000001\n";
        text += "\"CategoryMessageFile\"=" + ExpandText(messages) + "\n";
        text += "\"TypesSupported\"=dword:00000007\n";
        text += "\"EventMessageFile\"=" + ExpandText(messages) + "\n";
    } else {
        text += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices]\n";
        text += "\"TORVELIN\"=" + Quoted(program) + "\n";
    }
    return text;
}

// The monitor instrumentation, registered with the DMI service layer: its
// library and its groups (name; class; key attributes; attribute:type).
std::string MonitorInstrumentationEntries(const std::string& library) {
    std::string text = "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\DMISP\\Instrumentation\\Varnel Monitor]\n";
    text += "\"Library\"=" + Quoted(library) + "\n";
    text += "\"Group1\"=\"ComponentID;DMTF|ComponentID|001;;1:8,2:8,3:8,4:8,6:5\"\n";
    // Read by the format above, this group is keyed by attribute 1 and has attributes 1 to 7, all
    // of type 5. Group1 leaves the third field empty and so has no key.
    text += "\"Group3\"=\"Monitor Resolutions;DMTF|Monitor Resolutions|002;1;1:5,2:5,3:5,4:5,5:5,6:5,7:5\"\n";
    text += "\"Group109\"=\"Monitor Event Generation;Varnel|Monitor Event Generation|001;;1:5,2:5,3:5,4:5,5:8,6:5,7:5\"\n";
    text += "\"Group126\"=\"Monitor Event State;Varnel|Monitor Event State|001;;1:5,2:8,3:5,4:5,5:8\"\n";
    return text;
}

// The Alert on LAN instrumentation: the agent's six groups, the event,
// capability and sub-capability tables keyed by their ids.
std::string AolInstrumentationEntries(const std::string& library) {
    std::string text = "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\DMISP\\Instrumentation\\Alert on LAN]\n";
    text += "\"Library\"=" + Quoted(library) + "\n";
    text += "\"Group1\"=\"ComponentID;DMTF|ComponentID|001;;1:8,2:8,3:8,4:8,6:5\"\n";
    // The two literals join into one registry value, so the comma at the end of the first has to
    // stay between attributes 7 and 8.
    text += "\"Group2\"=\"AOL Agent Configuration;Intel|AOL Agent Configuration|001;;1:5,2:8,3:8,4:8,5:8,6:8,7:6,"
            "8:5,9:5,10:5,11:5,12:5,13:5,14:6,15:5,16:5,17:5,18:6,19:5,20:5,21:5,22:6,23:5,24:5,25:5,26:6,27:5\"\n";
    text += "\"Group3\"=\"AOL Events;Intel|AOL Events|001;1;1:5,2:8,3:6,4:5,5:5\"\n";
    text += "\"Group4\"=\"AOL Event Destination;Intel|AOL Event Destination|001;;1:8,2:5\"\n";
    text += "\"Group5\"=\"AOL Client Capabilities;Intel|AOL Client Capabilities|001;1;1:5,2:8,3:8,4:6,5:6\"\n";
    text += "\"Group6\"=\"AOL Sub-Capabilities;Intel|AOL Sub-Capabilities|001;1;1:5,2:5,3:8,4:8\"\n";
    return text;
}

// Registers the library in two steps: the ExtensionAgents value names a key, and that key's
// Pathname names the file. The value gives the key without its root, while the section header
// below needs HKEY_LOCAL_MACHINE in front.
std::string ExtensionAgentEntries(const std::string& library) {
    std::string text = "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents]\n";
    text += "\"LumoraAgent\"=" + Quoted(std::string(kExtensionAgentKey)) + "\n";
    text += "\n[HKEY_LOCAL_MACHINE\\" + std::string(kExtensionAgentKey) + "]\n";
    text += "\"Pathname\"=" + Quoted(library) + "\n";
    return text;
}

}  // namespace

// Builds the import text from Windows paths alone and touches no file. Values belong to the header
// last written, so a block has to open with its own; the newline in front of it sets it off from
// the block before.
std::string RegistryText(const std::vector<std::string>& installed, bool nt) {
    std::string text = "REGEDIT4\n";
    // App Paths: where the programs find the libraries they load.
    for (const std::string& file : installed) {
        if (!EndsWith(file, ".EXE")) continue;
        text += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" +
                FileName(file) + "]\n";
        text += "@=" + Quoted(file) + "\n";
        text += "\"Path\"=" + Quoted(FolderOf(file)) + "\n";
    }
    // A second pass, so the entries of single programs follow all the App Paths. A program can get
    // both: TORVELIN.EXE has its path there and its start entry here.
    for (const std::string& file : installed) {
        if (FileName(file) == kAlertProgram) text += AlertProgramEntries(file, nt);
        if (FileName(file) == kExtensionAgent) text += ExtensionAgentEntries(file);
        if (FileName(file) == kMonitorInstrumentation) text += MonitorInstrumentationEntries(file);
        if (FileName(file) == kAolInstrumentation) text += AolInstrumentationEntries(file);
        // The tray program starts with the user's session.
        if (FileName(file) == kTrayProgram)
            text += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run]\n\"ZOPHIRET\"=" +
                    Quoted(file) + "\n";
    }
    return text;
}

namespace {

// What the build lists in `from` as made there (deliverables.txt), or
// nothing when the folder has no such list.
std::optional<std::vector<std::string>> BuiltList(const std::string& from) {
    // No list and an empty list differ for Install: without one it reports the files it did not
    // find, with an empty one it finds nothing missing and reports nothing.
    std::ifstream in{from + "/" + kBuiltList};
    if (!in) return std::nullopt;
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);)
        if (std::string name = Trimmed(line); !name.empty()) names.push_back(name);
    return names;
}

// Writes the file beside its place and renames it there: a program of the
// machine that runs the old file, or holds it loaded, keeps the old image
// (a copy over it would change the pages under it, or fail on a running
// program).
bool PutInPlace(const std::string& source, const std::string& target, std::error_code& failed) {
    // The side file lies in the target's own folder, so the rename stays within one file system
    // and replaces the old name in one step.
    std::string aside = target + ".installing";
    // Clears what an interrupted run may have left under this name.
    std::filesystem::remove(aside, failed);
    if (!std::filesystem::copy_file(source, aside, std::filesystem::copy_options::overwrite_existing, failed))
        return false;
    std::filesystem::rename(aside, target, failed);
    if (failed) {
        // A second error code, so that the clean-up does not overwrite the rename's reason, which
        // the caller prints.
        std::error_code ignored;
        std::filesystem::remove(aside, ignored);
        return false;
    }
    return true;
}

}  // namespace

int Install(const std::string& machine_dir, bool nt, const std::string& from,
            const std::function<int(int fd)>& import_registry) {
    std::vector<std::string> files;
    int installed = 0;
    bool replaced_any = false;
    // The names that can be installed, in the order they are copied and printed.
    std::vector<std::string> names(std::begin(kDeliverables), std::end(kDeliverables));
    names.insert(names.end(), std::begin(kOutsideLibraries), std::end(kOutsideLibraries));
    names.insert(names.end(), std::begin(kAgentFolderLibraries), std::end(kAgentFolderLibraries));
    // A file the build says it made must be there: a half install is none.
    std::optional<std::vector<std::string>> built = BuiltList(from);
    if (built) {
        std::vector<std::string> missing;
        for (const std::string& name : *built) {
            std::error_code failed;
            // A listed name that is not among the installable ones is passed over, as this command
            // would not copy it anyway. All missing files are gathered first, so one run names
            // them all before anything is changed.
            if (std::find(names.begin(), names.end(), name) != names.end() &&
                !std::filesystem::is_regular_file(from + "/" + name, failed))
                missing.push_back(name);
        }
        if (!missing.empty()) {
            for (const std::string& name : missing)
                std::fprintf(stderr, "machine install: %s/%s is missing (the build makes it: build again)\n",
                             from.c_str(), name.c_str());
            std::fprintf(stderr, "machine install: nothing installed\n");
            return 1;
        }
    }
    for (const std::string& name : names) {
        std::string source = from + "/" + name;
        std::error_code failed;
        // Not an error at this point: listed files were checked above, and without a list a
        // partial folder is accepted.
        if (!std::filesystem::is_regular_file(source, failed)) continue;
        // VxDs and the outside libraries go to the system folder, the others to the program
        // folder.
        bool system = EndsWith(name, ".VXD") ||
                      std::find(std::begin(kOutsideLibraries), std::end(kOutsideLibraries), name) !=
                          std::end(kOutsideLibraries);
        std::string folder = system ? paths::SystemFolder(nt) : kProgramFolder;
        std::string windows = folder + "\\" + name;
        std::string target;
        paths::WindowsToLinux(machine_dir, windows, target);
        std::filesystem::create_directories(std::filesystem::path(target).parent_path(), failed);
        // Asked before the copy, since afterwards the target exists in either case. The call also
        // resets failed, so a folder that could not be made shows up as a failure of the copy.
        bool replaced = std::filesystem::exists(target, failed);
        if (failed || !PutInPlace(source, target, failed)) {
            std::fprintf(stderr, "machine install: cannot copy %s to %s: %s\n", source.c_str(), windows.c_str(),
                         failed.message().c_str());
            // Stops before the registry import, so files copied earlier in the loop stay in place
            // but are not registered.
            return 1;
        }
        std::printf("%s%s\n", windows.c_str(), replaced ? " (replaced)" : "");
        replaced_any = replaced_any || replaced;
        ++installed;
        files.push_back(windows);
    }
    // A folder of one's own may hold a part of the system; say which.
    std::string absent;
    // With a build list the loop gets an empty vector and reports nothing, since the listed files
    // were checked before copying.
    for (const std::string& name : built ? std::vector<std::string>{} : names) {
        auto named = [&](const std::string& windows) { return FileName(windows) == name; };
        if (std::find_if(files.begin(), files.end(), named) == files.end())
            absent += (absent.empty() ? "" : ", ") + name;
    }
    if (installed != 0 && !absent.empty()) std::printf("not in %s, so not installed: %s\n", from.c_str(), absent.c_str());
    if (installed == 0) {
        std::fprintf(stderr, "machine install: no deliverable in %s\n", from.c_str());
        return 1;
    }
    bool library = std::find_if(files.begin(), files.end(), [](const std::string& windows) {
                       return FileName(windows) == "KAVRIM.DLL";
                   }) != files.end();
    // The driver files are tied to KAVRIM.DLL: NT gets the main driver and the machine check
    // driver, 9x the one smart driver.
    if (library && !PlaceDriverFile(machine_dir, nt, nt ? kNtMainDriver : kSmartDriver9x)) return 1;
    if (library && nt && !PlaceDriverFile(machine_dir, nt, kNtMachineCheckDriver)) return 1;
    // Collected in the spelling of kStaticDrivers, which is what SYSTEM.INI gets. NT has no use
    // for the list, hence the test of nt below.
    std::vector<std::string> static_drivers;
    for (const std::string& windows : files)
        for (const char* driver : kStaticDrivers)
            if (SameText(FileName(windows), driver)) static_drivers.push_back(driver);
    if (!nt && !static_drivers.empty() && !WriteSystemIni(machine_dir, static_drivers)) return 1;
    std::string text = RegistryText(files, nt);
    // The text is held in a file in memory, so the importer gets a descriptor to read and nothing
    // is left on disk.
    int fd = ::memfd_create("install.reg", MFD_CLOEXEC);
    // A short write counts as a failure, as half the entries must not be imported. The write
    // leaves the offset at the end, so without the seek a reader would find nothing.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        if (fd >= 0) ::close(fd);
        std::fprintf(stderr, "machine install: cannot hold the registry text\n");
        return 1;
    }
    // The descriptor is closed right after this call, so the importer must have read it by its
    // return. Its result becomes that of the installation.
    int result = import_registry(fd);
    ::close(fd);
    if (result == 0 && replaced_any)
        std::printf("A program or driver of the machine that runs a replaced file keeps the one it started with;\n"
                    "the new files take effect at its next start (machine stop, then machine start).\n");
    return result;
}

int Command(const std::string& machine_dir, const std::vector<std::string>& args, const std::string& tool_path,
            const std::function<int(int fd)>& import_registry) {
    if (args.size() > 1) {
        std::fprintf(stderr, "usage: machine install [DIR]\n");
        return 2;
    }
    // Without an argument the files are taken from the folder that holds the tool itself.
    std::string from = !args.empty() ? args[0] : std::filesystem::path(tool_path).parent_path().string();
    std::string error;
    // The connection serves just to learn whether the machine answers and is closed again at once.
    // Checking here stops the command before any file is copied.
    int fd = machine::Connect(machine_dir, false, "", error);
    if (fd < 0) {
        std::fprintf(stderr, "machine install: %s (start the machine first)\n", error.c_str());
        return 1;
    }
    ::close(fd);
    bool nt = false;
    try {
        // A file that cannot be read and a missing personality both throw a YAML exception, so
        // both end in the message below.
        std::string personality = YAML::LoadFile(machine_dir + "/machine.yaml")["personality"].as<std::string>();
        // These two names select the NT folders and service entries; any other personality is
        // treated as 9x.
        nt = personality == "nt4" || personality == "windows2000";
    } catch (const YAML::Exception& e) {
        std::fprintf(stderr, "machine install: %s/machine.yaml: %s\n", machine_dir.c_str(), e.what());
        return 1;
    }
    return Install(machine_dir, nt, from, import_registry);
}

}  // namespace install
