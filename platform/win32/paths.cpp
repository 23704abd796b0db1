/*
 * Translates between Windows paths and the Linux folder that stands for drive C:, and searches
 * folders for programs and other files. A Windows path is walked one component at a time, and each
 * is looked up in the folder reached so far, by exact name, then without case or by its generated
 * short name. Short names are worked out from the folder's present contents and not stored. The
 * file search builds candidate Windows paths in a fixed order and puts each through the same
 * translation, so it matches names by the same rules.
 */
#include "paths.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace paths {

// There is no trailing slash: components are added as "/" and a name, and the ".." step compares
// lengths with this root.
std::string DriveRoot(const std::string& machine_dir) { return machine_dir + "/C"; }

namespace {

// Whether a name is already of the 8.3 form: at most eight characters and
// an extension of at most three, of those a short name may hold.
bool IsShortName(const std::string& name) {
    if (name == "." || name == "..") return true;
    std::size_t dot = name.find('.');
    // A second dot makes the name long. With no dot at all both searches give npos and the test
    // passes.
    if (dot != name.rfind('.')) return false;
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    // A name that starts with its dot, such as ".profile", has an empty base and so counts as
    // long.
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    // Either case is accepted, so "readme.txt" is its own short name; a space makes a name long.
    for (char ch : base + ext)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && std::strchr("$%'-_@~`!(){}^#&", ch) == nullptr) return false;
    return true;
}

// A long name's stem and extension as its alias has them: upper case, only
// the characters a short name holds, six and three of them.
std::pair<std::string, std::string> AliasParts(const std::string& name) {
    // Characters that do not fit are skipped and do not use up the limit: "My Long Document" gives
    // "MYLONG".
    auto keep = [](const std::string& part, std::size_t most) {
        std::string out;
        for (char ch : part) {
            if (out.size() == most) break;
            if (std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("$%'-_@`!(){}^#&", ch) != nullptr)
                out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        return out;
    };
    // The last dot splits the name, so "archive.tar.gz" becomes "ARCHIV" and "GZ". A leading dot
    // starts no extension: ".profile" becomes "PROFIL" with none.
    std::size_t dot = name.rfind('.');
    std::string stem = keep(name.substr(0, dot == 0 ? std::string::npos : dot), 6);
    return {stem.empty() ? "_" : stem, dot == std::string::npos || dot == 0 ? "" : keep(name.substr(dot + 1), 3)};
}

// The short name of `name` in the Linux folder `folder`: the name itself when
// it is of the 8.3 form, else STEM~N.EXT, N counting the long names of the
// folder with the same stem and extension in the order of their names.
std::string ShortNameIn(const std::string& folder, const std::string& name) {
    if (IsShortName(name)) return name;
    auto parts = AliasParts(name);
    std::vector<std::string> same;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string other = entry->d_name;
            if (!IsShortName(other) && AliasParts(other) == parts) same.push_back(other);
        }
        ::closedir(dir);
    }
    // Folder reading promises no order, so the names are sorted to give steady numbers. "Program
    // Data" and "Program Files" share PROGRA and become PROGRA~1 and PROGRA~2. Adding or removing
    // such a file can renumber the others.
    std::sort(same.begin(), same.end(), [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    std::size_t n = std::find(same.begin(), same.end(), name) - same.begin() + 1;
    std::string alias = parts.first + "~" + std::to_string(std::min<std::size_t>(n, 9));
    return parts.second.empty() ? alias : alias + "." + parts.second;
}

// The entry of `dir` whose name matches `name` without case, or whose short
// name it is; else `name`.
std::string MatchComponent(const std::string& dir, const std::string& name) {
    struct stat st{};
    // An exact match is taken first, which also saves reading the folder.
    if (::stat((dir + "/" + name).c_str(), &st) == 0) return name;
    std::string found = name, alias;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            // A name that differs just in case wins over an alias found earlier in the scan; the
            // alias is cleared because the return below prefers it.
            if (::strcasecmp(entry->d_name, name.c_str()) == 0) {
                found = entry->d_name;
                alias.clear();
                break;
            }
            // Working out a short name reads the whole folder again, so it is done just when the
            // wanted name has a tilde and no alias has been found.
            if (alias.empty() && name.find('~') != std::string::npos && !IsShortName(entry->d_name) &&
                ::strcasecmp(ShortNameIn(dir, entry->d_name).c_str(), name.c_str()) == 0)
                alias = entry->d_name;
        }
        ::closedir(d);
    }
    return alias.empty() ? found : alias;
}

}  // namespace

bool WindowsToLinux(const std::string& machine_dir, const std::string& windows, std::string& linux_path) {
    if (windows.size() < 2 || windows[1] != ':' || (windows[0] != 'C' && windows[0] != 'c')) return false;
    std::string path = DriveRoot(machine_dir);
    std::size_t at = 2;
    while (at < windows.size()) {
        std::size_t next = windows.find_first_of("\\/", at);
        std::string part = windows.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next == std::string::npos ? windows.size() : next + 1;
        // Doubled separators and the one after the colon give empty parts, which add nothing.
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // At the root ".." stays there, so the path cannot climb out of the drive folder. The
            // step works on the text of the path.
            if (path.size() > DriveRoot(machine_dir).size()) path.resize(path.rfind('/'));
            continue;
        }
        // The lookup uses the path built so far, so a folder's real spelling is settled before its
        // contents are searched. A missing component is added as given, which lets a new file be
        // named.
        path += "/" + MatchComponent(path, part);
    }
    linux_path = path;
    return true;
}

std::string ShortName(const std::string& folder, const std::string& name) { return ShortNameIn(folder, name); }

std::string LinuxToWindows(const std::string& machine_dir, const std::string& linux_path) {
    char buffer[PATH_MAX];
    // The root is resolved through symbolic links but `linux_path` is not, so it must come in
    // resolved form, as getcwd gives it, to be recognised.
    std::string root = ::realpath(DriveRoot(machine_dir).c_str(), buffer) != nullptr ? buffer : "";
    std::string path = linux_path;
    // The slash after the root must be there, or a sibling such as "/m/C2/x" would pass for
    // something inside "/m/C". The root itself does not qualify and falls through to its bare
    // name.
    if (!root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
        path[root.size()] == '/') {
        std::string windows = "C:" + path.substr(root.size());
        for (char& ch : windows)
            if (ch == '/') ch = '\\';
        return windows;
    }
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace paths

namespace paths {

std::string WindowsFolder(bool nt) { return nt ? "C:\\WINNT" : "C:\\WINDOWS"; }
std::string SystemFolder(bool nt) { return nt ? "C:\\WINNT\\SYSTEM32" : "C:\\WINDOWS\\SYSTEM"; }

namespace {

// Links are followed; a folder of the right name does not count.
bool IsRegularFile(const std::string& linux_path) {
    struct stat st{};
    return ::stat(linux_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Folder(const std::string& windows) {
    std::size_t slash = windows.find_last_of('\\');
    return slash == std::string::npos ? std::string() : windows.substr(0, slash);
}

}  // namespace

std::string CurrentFolder(const std::string& machine_dir) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return "C:\\";
    std::string windows = LinuxToWindows(machine_dir, cwd);
    // Outside the drive the translation gives a bare name without "C:". The drive's root does so
    // too, as "C", and lands on the same "C:\" here.
    return windows.rfind("C:", 0) == 0 ? windows : "C:\\";
}

bool FindProgram(const std::string& machine_dir, bool nt, const std::string& name,
                 const std::string& caller_image, std::string& windows, std::string& linux_path) {
    return FindInSearchOrder(machine_dir, nt, name, ".exe", caller_image, windows, linux_path);
}

bool FindInSearchOrder(const std::string& machine_dir, bool nt, const std::string& name,
                       const std::string& extension, const std::string& caller_image, std::string& windows,
                       std::string& linux_path) {
    std::string file = name;
    std::size_t base = file.find_last_of("\\/:");
    // The dot is looked for after the last separator, so "C:\my.app\run" still gets the extension
    // in spite of its folder's dot.
    if (file.find('.', base == std::string::npos ? 0 : base) == std::string::npos) file += extension;
    // The outputs are written just when a regular file is found, so a failed search leaves them
    // untouched.
    auto try_path = [&](const std::string& candidate) {
        std::string found;
        if (!WindowsToLinux(machine_dir, candidate, found) || !IsRegularFile(found)) return false;
        windows = candidate;
        linux_path = found;
        return true;
    };
    // A name with a drive is tried once and not searched for; one with a backslash is tried under
    // the current folder alone.
    if (file.size() > 1 && file[1] == ':') return try_path(file);
    if (file.find('\\') != std::string::npos) return try_path(CurrentFolder(machine_dir) + "\\" + file);
    // The order of this list is the search order, and the first hit wins.
    std::vector<std::string> folders;
    if (!Folder(caller_image).empty()) folders.push_back(Folder(caller_image));
    folders.push_back(CurrentFolder(machine_dir));
    folders.push_back(SystemFolder(nt));
    folders.push_back(WindowsFolder(nt));
    if (const char* path = ::getenv("PATH")) {
        std::string list = path;
        for (std::size_t at = 0; at <= list.size();) {
            std::size_t end = list.find(';', at);
            std::string entry = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
            // Entries without a drive letter are passed over, so a Linux-style PATH adds no
            // folders.
            if (entry.size() > 1 && entry[1] == ':') folders.push_back(entry);
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    for (std::string folder : folders) {
        // "C:\" becomes "C:", so that the join below does not double the backslash.
        if (!folder.empty() && folder.back() == '\\') folder.pop_back();
        if (try_path(folder + "\\" + file)) return true;
    }
    return false;
}

}  // namespace paths
