// Files on the machine's C: drive, folder searches, the drives the machine
// has, the error mode and the environment. A file is a Linux descriptor of
// the file in the drive's folder, kept in this process's own handle table.
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client.h"
#include "kept_answers.h"
#include "devices.h"
#include "paths.h"
#include "pipes.h"

// Answers the Win32 file, folder search, drive and environment calls with Linux ones. A file name
// goes through Resolve to a Linux path, the call acts on that path, and errno comes back through
// ErrorOf as the last error. Open files and folder searches share one handle table: Insert gives
// out a number, Find turns it back into a shared entry, and CloseClientHandle drops it. ReadFile
// and WriteFile pass handles outside the table's range to the pipe code. Drive calls read the
// inventory through volumes::Read, and the environment calls work on environ under one lock.
extern char** environ;

namespace files {

namespace {

// Handles of this table are multiples of 4 from here up to kLastHandle. IsClientHandle goes by the
// range alone, so no other kind of handle may take a value inside it.
constexpr std::uint32_t kFirstHandle = 0x40000000;
constexpr std::uint32_t kLastHandle = 0x7FFFFFFC;

// One entry of the handle table, either an open file or a folder search; whether fd is negative
// tells them apart. Entries are held by shared_ptr, so the descriptor closes when the last holder
// lets go and not when the handle is closed.
struct Open {
    ~Open() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;  // a file; -1 for a search
    // The access granted at open. ReadFile and WriteFile test these flags before they touch the
    // descriptor.
    bool can_read = false;
    bool can_write = false;
    std::vector<WIN32_FIND_DATAA> found;  // a search: what is left to give
    // Index in `found` of the entry the next call returns; the search is over when it reaches the
    // size.
    std::size_t next = 0;
};

// The lock guards the map and `next`. It does not cover work on an entry, which goes on after Find
// has returned.
struct Table {
    std::mutex lock;
    std::map<std::uint32_t, std::shared_ptr<Open>> open;
    std::uint32_t next = kFirstHandle;
};

Table& TheTable() {
    // Allocated and never deleted, so calls made while static objects are being destroyed at exit
    // still find a table.
    static Table* table = new Table;  // lives until the process ends
    return *table;
}

// Takes ownership of the entry and gives it the next free number. Because `next` moves on after
// each use, a closed handle's number does not come back until the count has wrapped from
// 0x7FFFFFFC to 0x40000000.
HANDLE Insert(std::shared_ptr<Open> entry) {
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    while (t.open.count(t.next) != 0) t.next = t.next >= kLastHandle ? kFirstHandle : t.next + 4;
    std::uint32_t handle = t.next;
    t.next = t.next >= kLastHandle ? kFirstHandle : t.next + 4;
    t.open.emplace(handle, std::move(entry));
    return win32::MakeHandle(handle);
}

// The entry of a handle; null (and ERROR_INVALID_HANDLE) when it is none,
// or not of the kind asked for.
std::shared_ptr<Open> Find(HANDLE handle, bool file) {
    // The result is a shared copy, so the entry stays alive for the caller even if another thread
    // closes the handle right after the lock is released.
    Table& t = TheTable();
    std::lock_guard guard(t.lock);
    auto it = t.open.find(win32::HandleValue(handle));
    // An entry with a descriptor is a file and one without is a search, so a search handle given
    // to ReadFile fails just like an unknown one.
    if (it == t.open.end() || (it->second->fd >= 0) != file) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

// Sets the last error and gives FALSE. In calls that return a DWORD the FALSE becomes 0, which is
// their failure value too.
BOOL Fail(DWORD error) {
    ::SetLastError(error);
    return FALSE;
}

// Turns an errno value into a Win32 error. Callers pass errno straight after the failed call,
// before another library call can change it.
DWORD ErrorOf(int error) {
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    // Opening a folder as a file is refused with the access error on Win32, so EISDIR belongs with
    // the permission errors.
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC: return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    default: return ERROR_GEN_FAILURE;
    }
}

// FILETIME counts steps of 100 ns from an earlier epoch than Unix time, 11644473600 seconds before
// it. Unix time 0 gives 116444736000000000, stored as high part 0x019DB1DE and low part
// 0xD53E8000.
FILETIME ToFileTime(const timespec& t) {
    std::uint64_t value = (static_cast<std::uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull +
                          static_cast<std::uint64_t>(t.tv_nsec) / 100;
    return {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// stat64 follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined counts as none.
bool IsDirectory(const std::string& linux_path) {
    struct stat64 st{};
    return ::stat64(linux_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The Linux path of a Windows name (full, drive-relative or relative to the
// current folder); false with the Win32 error when it is not on the machine.
bool Resolve(LPCSTR name, std::string& linux_path, DWORD& error) {
    // The empty name is refused here, so the code below can look at the first character freely.
    if (name == nullptr || *name == '\0') {
        error = name == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND;
        return false;
    }
    const std::string& machine = win32::MachineDir();
    std::string windows = name;
    // Each form of name is made a full one before the conversion: "C:NOTES.TXT" becomes
    // "C:\NOTES.TXT", "\TEMP" becomes "C:\TEMP", and plain "NOTES.TXT" is put behind the current
    // folder.
    if (windows.size() >= 2 && windows[1] == ':') {
        if (windows.size() == 2 || (windows[2] != '\\' && windows[2] != '/'))
            windows = windows.substr(0, 2) + "\\" + windows.substr(2);  // relative to the drive's root
    } else if (windows[0] == '\\' || windows[0] == '/') {
        // Two leading slashes would start a network name. This must be tested before "C:" is put
        // in front, or "\\HOST\X" would pass as a path on the drive.
        if (windows.size() > 1 && (windows[1] == '\\' || windows[1] == '/')) {
            error = ERROR_BAD_PATHNAME;  // no network on the machine
            return false;
        }
        windows = "C:" + windows;
    } else {
        windows = paths::CurrentFolder(machine) + "\\" + windows;
    }
    if (!paths::WindowsToLinux(machine, windows, linux_path)) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    return true;
}

// The same, for a file whose folder must exist.
bool ResolveFile(LPCSTR name, std::string& linux_path, DWORD& error) {
    if (!Resolve(name, linux_path, error)) return false;
    // Only the part before the last slash is tested; the file itself may be missing, which lets
    // CreateFileA create it. It also separates ERROR_PATH_NOT_FOUND for a missing folder from
    // ERROR_FILE_NOT_FOUND for a missing file.
    if (!IsDirectory(linux_path.substr(0, linux_path.rfind('/')))) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    return true;
}

bool IsDeviceName(LPCSTR name) {
    // The prefix is four characters long, backslash, backslash, dot, backslash, and CreateFileA
    // skips the same four to get the device's own name.
    return name != nullptr && std::strncmp(name, "\\\\.\\", 4) == 0;
}

// "COM1" to "COM9", with or without a colon, name the serial ports' devices
// as "\\.\COMn" does.
bool IsSerialPortName(LPCSTR name) {
    // The tests run left to right and stop at the first mismatch, so a short name is not read past
    // its terminator. "com3" and "COM3:" match; "COM10" does not, as its fifth character is
    // neither the end nor a colon.
    return name != nullptr && strncasecmp(name, "COM", 3) == 0 && name[3] >= '1' && name[3] <= '9' &&
           (name[4] == '\0' || (name[4] == ':' && name[5] == '\0'));
}

// A device ("\\.\NAME"): the driver host opens it. Share modes are not
// enforced on devices, and a device exists or not whatever the disposition.
HANDLE OpenDevice(const std::string& device, DWORD access, DWORD /*share*/, DWORD /*disposition*/, DWORD flags) {
    return win32::OpenDevice(device, access, flags);
}

// Whether `name` matches a pattern of * and ? without regard to case.
bool Matches(const char* pattern, const char* name) {
    // An empty pattern matches only an empty rest of the name, which forces the whole name to be
    // used up.
    if (*pattern == '\0') return *name == '\0';
    if (*pattern == '*') {
        // The star is tried against nothing, then one character, then two, up to the whole rest.
        // For "*.TXT" and "a.b.txt" the try at the first dot fails and the one at the second
        // succeeds. The terminator is tried as well, so "a*" matches "a".
        for (const char* at = name;; ++at) {
            if (Matches(pattern + 1, at)) return true;
            if (*at == '\0') return false;
        }
    }
    // Anything but a star needs a character to match, so "?" does not match the end of a name.
    if (*name == '\0') return false;
    if (*pattern != '?' && ::tolower(static_cast<unsigned char>(*pattern)) != ::tolower(static_cast<unsigned char>(*name)))
        return false;
    return Matches(pattern + 1, name + 1);
}

// Fills the find data for one name in a folder; false when it cannot be examined, such as a link
// whose target is gone, and the search then leaves it out.
bool FindData(const std::string& folder, const char* name, WIN32_FIND_DATAA& data) {
    struct stat64 st{};
    if (::stat64((folder + "/" + name).c_str(), &st) != 0) return false;
    data = WIN32_FIND_DATAA{};
    data.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // The owner's write bit stands for the read-only attribute, matching the modes CreateFileA
    // gives new files.
    if ((st.st_mode & S_IWUSR) == 0) data.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    // stat64 carries no creation time, so the time of the last write is given in its place.
    data.ftCreationTime = ToFileTime(st.st_mtim);
    data.ftLastAccessTime = ToFileTime(st.st_atim);
    data.ftLastWriteTime = ToFileTime(st.st_mtim);
    // Folders keep the zero size from the reset above.
    if (!S_ISDIR(st.st_mode)) {
        auto size = static_cast<std::uint64_t>(st.st_size);
        data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data.nFileSizeLow = static_cast<DWORD>(size);
    }
    // A name too long for the field is cut. The last byte stays zero from the reset, so the field
    // is terminated either way.
    std::size_t n = std::min(std::strlen(name), sizeof data.cFileName - 1);
    std::memcpy(data.cFileName, name, n);
    return true;
}

// Copies out the next entry and moves on. FindFirstFileA uses it for entry 0, so the first
// FindNextFileA gets entry 1.
BOOL NextFound(Open& search, LPWIN32_FIND_DATAA data) {
    if (search.next >= search.found.size()) return Fail(ERROR_NO_MORE_FILES);
    *data = search.found[search.next++];
    return TRUE;
}

// A string into a caller's buffer of `size` characters, the way the folder
// and environment calls answer: the length without the terminator when it
// fits, else the size needed with it.
DWORD Answer(const std::string& text, LPSTR buffer, DWORD size) {
    // The test is <= because the terminator needs a place too: a text of 10 characters with a size
    // of 10 gives 11 and leaves the buffer alone, while a size of 11 copies it and gives 10.
    if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

// ---- the environment ----

std::mutex& EnvironmentLock() {
    // Guards environ for the functions here. The mutex is not recursive, so code that holds it
    // must not call the Win32 environment calls, which take it again.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// The entry for `name` (without regard to case), or null. Hold the lock.
const char* FindVariable(const std::string& name, std::string* exact_name = nullptr) {
    // The result points into environ itself, so it is good only while the lock is held.
    // `exact_name` receives the spelling found there, which unsetenv needs because it minds case.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        // The lengths must agree before the text is compared, or "PATH" would also match
        // "PATHEXT".
        if (equals == nullptr || static_cast<std::size_t>(equals - *entry) != name.size()) continue;
        if (::strncasecmp(*entry, name.c_str(), name.size()) != 0) continue;
        if (exact_name != nullptr) exact_name->assign(*entry, name.size());
        return equals + 1;
    }
    return nullptr;
}

// An equals sign ends the name in an environment entry, so a name that contains one could not be
// found again.
bool ValidName(LPCSTR name) { return name != nullptr && *name != '\0' && std::strchr(name, '=') == nullptr; }

}  // namespace

// Tells by number only whether a handle belongs to this table; the handle may already be closed,
// which Find then reports.
bool IsClientHandle(HANDLE handle) {
    std::uint32_t value = win32::HandleValue(handle);
    return value >= kFirstHandle && value <= kLastHandle;
}

BOOL CloseClientHandle(HANDLE handle) {
    // Declared outside the locked block, so that if this was the last holder, the entry and its
    // descriptor are released after the table's lock.
    std::shared_ptr<Open> entry;
    {
        Table& t = TheTable();
        std::lock_guard guard(t.lock);
        auto it = t.open.find(win32::HandleValue(handle));
        if (it == t.open.end()) return Fail(ERROR_INVALID_HANDLE);
        entry = std::move(it->second);
        t.open.erase(it);
    }
    return TRUE;  // the descriptor closes with its last user
}

BOOL Flush(HANDLE handle) {
    auto file = Find(handle, true);
    if (file == nullptr) return FALSE;
    // fsync gives EINVAL for a descriptor that cannot be synchronized, such as some special files.
    // There is nothing to flush then, so it counts as success.
    if (::fsync(file->fd) != 0 && errno != EINVAL) return Fail(ErrorOf(errno));
    return TRUE;
}

void SetStandardEnvironment(bool nt) {
    std::lock_guard guard(EnvironmentLock());
    std::string windows = paths::WindowsFolder(nt), system = paths::SystemFolder(nt);
    // Sets a variable only if no spelling of it exists, so an inherited "WINDIR" stays and no
    // second "windir" appears beside it. It relies on the lock taken above.
    auto set_default = [](const char* name, const std::string& value) {
        if (FindVariable(name) == nullptr) ::setenv(name, value.c_str(), 1);
    };
    set_default("windir", windows);
    if (nt) set_default("SystemRoot", windows);
    set_default("TEMP", nt ? "C:\\TEMP" : windows + "\\TEMP");
    set_default("TMP", nt ? "C:\\TEMP" : windows + "\\TEMP");
    // A PATH of Linux folders, inherited from outside the machine, is not the machine's.
    std::string exact;
    const char* path = FindVariable("PATH", &exact);
    // A drive's colon and backslash mark a Windows path. "/usr/bin:/bin" has none and is replaced;
    // "C:\TOOLS" is kept.
    if (path == nullptr || std::strstr(path, ":\\") == nullptr) {
        // The old entry goes by its exact spelling first. Otherwise an inherited "Path" would stay
        // next to the new "PATH", and a lookup without regard to case could find either.
        if (path != nullptr) ::unsetenv(exact.c_str());
        ::setenv("PATH", (nt ? system + ";" + windows : windows + ";" + windows + "\\COMMAND").c_str(), 1);
    }
}

namespace {
// The mode holds for the whole process, so it is atomic. The counter below belongs to one thread
// and lets NoCriticalErrorBox objects nest: boxes return when the last of them is gone.
std::atomic<UINT> g_error_mode{0};
thread_local int t_no_box = 0;
}  // namespace

UINT ErrorMode() { return g_error_mode.load(); }
NoCriticalErrorBox::NoCriticalErrorBox() { ++t_no_box; }
NoCriticalErrorBox::~NoCriticalErrorBox() { --t_no_box; }

// A drive without a medium: unless the process asked for such errors to
// come back to it (SEM_FAILCRITICALERRORS), the system asks the user first,
// in a box the calling thread waits on, as the platform of the time does.
// TRUE when the user chose to try again.
bool AskForMedium(char letter) {
    // False without asking means the caller reports the error itself, the same answer as when the
    // user cancels.
    if ((ErrorMode() & SEM_FAILCRITICALERRORS) != 0 || t_no_box > 0) return false;
    const std::string drive = std::string(1, letter) + ":";
    const std::string text = "There is no disk in the drive. Please insert a disk into drive " + drive + ".";
    return MessageBoxA(nullptr, text.c_str(), "Windows - No Disk", MB_RETRYCANCEL | MB_ICONSTOP | MB_SYSTEMMODAL) ==
           IDRETRY;
}

}  // namespace files

using files::Fail;
using files::Open;

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    // Pipes are tested before devices because a name such as "\\.\pipe\X" also has the device
    // prefix and would otherwise go to the driver host.
    if (pipes::IsPipeName(lpFileName)) {
        if (dwCreationDisposition != OPEN_EXISTING) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        return pipes::Open(lpFileName, dwDesiredAccess, lpSecurityAttributes);
    }
    if (files::IsDeviceName(lpFileName))
        return files::OpenDevice(lpFileName + 4, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                                 dwFlagsAndAttributes);
    // Only the first four characters are passed on, so "COM1:" and "COM1" open the same device.
    if (files::IsSerialPortName(lpFileName))
        return files::OpenDevice(std::string(lpFileName, 4), dwDesiredAccess, dwShareMode, dwCreationDisposition,
                                 dwFlagsAndAttributes);
    // Relies on the five dispositions being consecutive numbers, from CREATE_NEW (1) to
    // TRUNCATE_EXISTING (5).
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
        (dwShareMode & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    bool read = (dwDesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    bool write = (dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    // Truncating changes the file, so it is refused without write access before the file is
    // touched.
    if (dwCreationDisposition == TRUNCATE_EXISTING && !write) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    DWORD error = 0;
    if (!files::ResolveFile(lpFileName, path, error)) {
        ::SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    struct stat64 st{};  // 64-bit sizes: a file of more than 2 GB is still there
    bool existed = ::stat64(path.c_str(), &st) == 0;
    // A folder is no file (the backup flag that opens folders is not needed here).
    if (existed && S_ISDIR(st.st_mode)) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Access that asks for neither reading nor writing still opens read-only, since Linux needs
    // some mode. The handle then serves for size and time, while can_read stays false and ReadFile
    // refuses it.
    int flags = O_CLOEXEC | O_LARGEFILE | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    switch (dwCreationDisposition) {
    // O_EXCL makes the kernel refuse a file that appeared after the stat64 above, so two callers
    // cannot both create it.
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    }
    // The two checks here give the Win32 errors for what stat64 saw. A change between that and the
    // open still comes out through errno.
    if (!existed && (dwCreationDisposition == OPEN_EXISTING || dwCreationDisposition == TRUNCATE_EXISTING)) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (existed && dwCreationDisposition == CREATE_NEW) {
        ::SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    // Used only when the open creates the file. A read-only file can still be written through this
    // first handle, because the mode applies to later opens.
    mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) {
        ::SetLastError(files::ErrorOf(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto entry = std::make_shared<Open>();
    entry->fd = fd;
    entry->can_read = read;
    entry->can_write = write;
    HANDLE handle = files::Insert(std::move(entry));
    // On success the last error tells whether the file was there before, but only for the two
    // dispositions that accept both cases. It is set last, so that no step before it can overwrite
    // the answer.
    bool told_existed = existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
    ::SetLastError(told_existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
    // Cleared before any check, so the failure returns below leave a count of 0.
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    // Handles outside the table's range are not files of this table, and the pipe code decides
    // what they are.
    if (!files::IsClientHandle(hFile)) return pipes::Read(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
    auto file = files::Find(hFile, true);
    if (file == nullptr) return FALSE;
    if ((lpBuffer == nullptr && nNumberOfBytesToRead != 0) || (lpNumberOfBytesRead == nullptr && lpOverlapped == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    if (!file->can_read) return Fail(ERROR_ACCESS_DENIED);
    // With an OVERLAPPED its two halves give the position: OffsetHigh 1 and Offset 0 mean byte
    // 4294967296. The value -1 stands for the descriptor's own position.
    off64_t offset = lpOverlapped != nullptr
                       ? static_cast<off64_t>((static_cast<std::uint64_t>(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset)
                       : -1;
    DWORD done = 0;
    // Linux may return fewer bytes than asked, so the loop goes on until the request is filled or
    // the file ends. With an offset, pread64 is given offset + done and leaves the descriptor's
    // own position alone.
    while (done < nNumberOfBytesToRead) {
        char* at = static_cast<char*>(lpBuffer) + done;
        ssize_t n = offset >= 0 ? ::pread64(file->fd, at, nNumberOfBytesToRead - done, offset + done)
                                : ::read(file->fd, at, nNumberOfBytesToRead - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(files::ErrorOf(errno));
        // Reading at the end of the file is a success with a count of 0, which is how a Win32
        // caller recognizes it.
        if (n == 0) break;  // the end of the file: what was read, maybe nothing
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
    if (lpOverlapped != nullptr) lpOverlapped->InternalHigh = done;
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    if (!files::IsClientHandle(hFile))
        return pipes::Write(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
    auto file = files::Find(hFile, true);
    if (file == nullptr) return FALSE;
    if ((lpBuffer == nullptr && nNumberOfBytesToWrite != 0) ||
        (lpNumberOfBytesWritten == nullptr && lpOverlapped == nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    if (!file->can_write) return Fail(ERROR_ACCESS_DENIED);
    off64_t offset = lpOverlapped != nullptr
                       ? static_cast<off64_t>((static_cast<std::uint64_t>(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset)
                       : -1;
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        const char* at = static_cast<const char*>(lpBuffer) + done;
        ssize_t n = offset >= 0 ? ::pwrite64(file->fd, at, nNumberOfBytesToWrite - done, offset + done)
                                : ::write(file->fd, at, nNumberOfBytesToWrite - done);
        if (n < 0 && errno == EINTR) continue;
        // Unlike ReadFile, a failure here reports the bytes already written. A write of 0 bytes is
        // taken as a full disk, as trying again could loop forever.
        if (n <= 0) {
            if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
            return Fail(n < 0 ? files::ErrorOf(errno) : ERROR_DISK_FULL);
        }
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = done;
    if (lpOverlapped != nullptr) lpOverlapped->InternalHigh = done;
    return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    auto file = files::Find(hFile, true);
    struct stat64 st{};
    if (file == nullptr || ::fstat64(file->fd, &st) != 0) {
        // Find has already set the error for a bad handle, so errno is used only when the handle
        // was good.
        if (file != nullptr) ::SetLastError(files::ErrorOf(errno));
        return INVALID_FILE_SIZE;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    // A file of 5 GB, 0x140000000 bytes, gives high part 1 and low part 0x40000000.
    if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    // INVALID_FILE_SIZE is a size too: the last error tells them apart.
    ::SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

BOOL WINAPI GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                        LPFILETIME lpLastWriteTime) {
    auto file = files::Find(hFile, true);
    if (file == nullptr) return FALSE;
    struct statx sx{};
    // The empty path with AT_EMPTY_PATH makes statx examine the descriptor itself. It is used
    // because stat has no field for the time of creation.
    if (::statx(file->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return Fail(files::ErrorOf(errno));
    auto time_of = [](const statx_timestamp& t) {
        return files::ToFileTime(timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)});
    };
    // Not every file system records a creation time; the mask says whether it did, and the last
    // write stands in when it did not.
    if (lpCreationTime != nullptr) *lpCreationTime = time_of((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime);
    if (lpLastAccessTime != nullptr) *lpLastAccessTime = time_of(sx.stx_atime);
    if (lpLastWriteTime != nullptr) *lpLastWriteTime = time_of(sx.stx_mtime);
    return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    auto file = files::Find(hFile, true);
    if (file == nullptr) return INVALID_SET_FILE_POINTER;
    // With a high part the two halves form one signed 64-bit number. The casts through DWORD keep
    // a low half of 0xFFFFFFFF from spreading its sign: high 0 then means 4294967295, and high -1
    // means -1. Without a high part the low half alone is signed.
    std::int64_t distance = lpDistanceToMoveHigh != nullptr
                                ? static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                                                            static_cast<DWORD>(lDistanceToMove))
                                : lDistanceToMove;
    std::int64_t base = 0;
    struct stat64 st{};
    switch (dwMoveMethod) {
    case FILE_BEGIN: break;
    case FILE_CURRENT: base = ::lseek64(file->fd, 0, SEEK_CUR); break;
    case FILE_END:
        // The comma runs Fail for its last error and then returns INVALID_SET_FILE_POINTER, since
        // Fail's own FALSE would read as position 0.
        if (::fstat64(file->fd, &st) != 0) return (Fail(files::ErrorOf(errno)), INVALID_SET_FILE_POINTER);
        base = st.st_size;
        break;
    default: return (Fail(ERROR_INVALID_PARAMETER), INVALID_SET_FILE_POINTER);
    }
    std::int64_t position = base + distance;
    if (base < 0 || position < 0) return (Fail(ERROR_NEGATIVE_SEEK), INVALID_SET_FILE_POINTER);
    // Without the high part the pointer must stay below 2 GB.
    if (lpDistanceToMoveHigh == nullptr && position > 0x7FFFFFFF) return (Fail(ERROR_INVALID_PARAMETER), INVALID_SET_FILE_POINTER);
    // The target is worked out and checked first, then set from the start of the file, so a
    // refused move leaves the pointer where it was. A position past the end is allowed and does
    // not grow the file by itself.
    if (::lseek64(file->fd, static_cast<off64_t>(position), SEEK_SET) < 0)
        return (Fail(files::ErrorOf(errno)), INVALID_SET_FILE_POINTER);
    if (lpDistanceToMoveHigh != nullptr) *lpDistanceToMoveHigh = static_cast<LONG>(position >> 32);
    ::SetLastError(ERROR_SUCCESS);  // a low part of 0xFFFFFFFF is no failure
    return static_cast<DWORD>(position);
}

BOOL WINAPI DeleteFileA(LPCSTR lpFileName) {
    std::string path;
    DWORD error = 0;
    if (!files::ResolveFile(lpFileName, path, error)) return Fail(error);
    struct stat64 st{};
    // lstat64 looks at a link and not its target, in line with unlink, which removes the link. A
    // link to a folder or to nothing can thus be deleted.
    if (::lstat64(path.c_str(), &st) != 0) return Fail(ERROR_FILE_NOT_FOUND);
    if (S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    if (::unlink(path.c_str()) != 0) return Fail(files::ErrorOf(errno));
    return TRUE;
}

HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    if (lpFindFileData == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    DWORD error = 0;
    // The name is resolved with its wildcards still in the last part. That is enough, because only
    // the folder before it must exist and only that part of the path is used.
    if (!files::ResolveFile(lpFileName, path, error)) {
        ::SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // The pattern is the last part of the name as given; the folder is the rest.
    std::string given = lpFileName;
    // The colon counts as a separator too, so "C:*.TXT" gives the pattern "*.TXT".
    std::size_t slash = given.find_last_of("\\/:");
    std::string pattern = slash == std::string::npos ? given : given.substr(slash + 1);
    // On Win32 "*.*" means all names, while Matches would demand a dot and miss "README".
    if (pattern == "*.*") pattern = "*";
    std::string folder = path.substr(0, path.rfind('/'));
    bool drive_root = folder == paths::DriveRoot(win32::MachineDir());
    // The whole folder is read now and kept in the entry. FindNextFileA only steps through this
    // list, so files made or deleted later do not change a running search.
    auto search = std::make_shared<Open>();
    if (DIR* dir = ::opendir(folder.c_str())) {
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            // The root of a drive has no "." or "..".
            if (drive_root && (name == "." || name == "..")) continue;
            if (files::Matches(pattern.c_str(), name.c_str())) names.push_back(name);
        }
        ::closedir(dir);
        // readdir gives no fixed order, so the names are sorted by byte value, with "B" before
        // "a".
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            WIN32_FIND_DATAA data;
            if (files::FindData(folder, name.c_str(), data)) search->found.push_back(data);
        }
    }
    // A folder that could not be opened also ends up here with an empty list. No handle is made
    // for an empty search.
    if (search->found.empty()) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    files::NextFound(*search, lpFindFileData);
    return files::Insert(std::move(search));
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    auto search = files::Find(hFindFile, false);
    if (search == nullptr) return FALSE;
    if (lpFindFileData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return files::NextFound(*search, lpFindFileData);
}

BOOL WINAPI FindClose(HANDLE hFindFile) {
    // CloseClientHandle takes either kind of entry, so this check keeps FindClose from closing a
    // file's handle.
    if (files::Find(hFindFile, false) == nullptr) return FALSE;
    return files::CloseClientHandle(hFindFile);
}

DWORD WINAPI GetShortPathNameA(LPCSTR lpszLongPath, LPSTR lpszShortPath, DWORD cchBuffer) {
    if (lpszLongPath == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::string linux_path;
    DWORD error = 0;
    if (!files::ResolveFile(lpszLongPath, linux_path, error)) return Fail(error);
    struct stat64 st{};
    // Unlike opening for creation, a short name needs the file to exist, since it is built from
    // the names on disk.
    if (::stat64(linux_path.c_str(), &st) != 0) return Fail(ERROR_FILE_NOT_FOUND);
    // The name as given, its root kept and each part after it in its short
    // form; the parts are walked from the root the name starts at.
    std::string given = lpszLongPath, folder, out;
    std::size_t at = 0;
    if (given.size() >= 2 && given[1] == ':') {
        at = given.size() > 2 && (given[2] == '\\' || given[2] == '/') ? 3 : 2;
        out = given.substr(0, at);
        folder = paths::DriveRoot(win32::MachineDir());
        if (at == 2 && !files::Resolve(".", folder, error)) return Fail(error);
    } else if (!given.empty() && (given[0] == '\\' || given[0] == '/')) {
        at = 1;
        out = given.substr(0, 1);
        folder = paths::DriveRoot(win32::MachineDir());
    } else if (!files::Resolve(".", folder, error)) {
        return Fail(error);
    }
    // Each round takes one part up to the next separator, adds its short form to `out` and steps
    // `folder` into it. The separators are copied as given, so "/" and doubled ones survive.
    while (at < given.size()) {
        std::size_t next = given.find_first_of("\\/", at);
        std::string part = given.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next == std::string::npos ? given.size() : next + 1;
        std::string on_disk;
        if (part.empty() || part == "." || part == "..") {
            on_disk = part;
            // Going up cuts the last part off, but not above the drive's root. With a root of
            // "/m/c", "/m/c/A" becomes "/m/c", and "/m/c" itself stays because its last slash lies
            // before the root's end.
            if (part == "..") folder.resize(std::max(folder.rfind('/'), paths::DriveRoot(win32::MachineDir()).size()));
        } else {
            DIR* dir = ::opendir(folder.c_str());
            if (dir == nullptr) return Fail(ERROR_PATH_NOT_FOUND);
            // The name on disk is looked up without regard to case, because both ShortName and the
            // next opendir need its real spelling.
            while (dirent* entry = ::readdir(dir))
                if (strcasecmp(entry->d_name, part.c_str()) == 0) on_disk = entry->d_name;
            ::closedir(dir);
            if (on_disk.empty()) return Fail(ERROR_FILE_NOT_FOUND);
            part = paths::ShortName(folder, on_disk);
            folder += "/" + on_disk;
        }
        out += part;
        if (next != std::string::npos) out += given[next];
    }
    // The answer may go into the buffer of the long name itself.
    return files::Answer(out, lpszShortPath, cchBuffer);
}

UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
    return files::Answer(paths::WindowsFolder(win32::IsNt()), lpBuffer, uSize);
}

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
    return files::Answer(paths::SystemFolder(win32::IsNt()), lpBuffer, uSize);
}

namespace volumes {

// One drive letter of the machine, as the server's inventory lists it.
struct Volume {
    // The letter is 'A' to 'Z' in what Read returns, which GetLogicalDrives relies on for its
    // shift.
    char letter = 0;
    std::string kind;  // diskette, disk, cdrom, removable
    unsigned index = 0, partition = 0, volume = 0;
    std::uint64_t size_mb = 0;
};

std::string Field(const std::string& line, const char* key) {
    // The tab in front ties the match to the start of a field, so a key cannot match the end of a
    // longer one. In "volume<tab>letter=D<tab>kind=cdrom" the key "kind" gives "cdrom"; a missing
    // key gives an empty string, which the number fields turn into 0.
    std::string tag = std::string("\t") + key + "=";
    std::size_t at = line.find(tag);
    if (at == std::string::npos) return {};
    at += tag.size();
    return line.substr(at, line.find('\t', at) == std::string::npos ? std::string::npos : line.find('\t', at) - at);
}

std::vector<Volume> Read() {
    std::vector<Volume> out;
    std::string text;
    // Without an inventory the list is empty and the callers fall back to C: alone.
    if (win32::InventoryText(text) != 0) return out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // The last line may lack its newline. `at` then moves past the end of the text, which ends
        // the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("volume\t")) continue;
        Volume v;
        std::string letter = Field(line, "letter");
        if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') continue;
        v.letter = letter[0];
        v.kind = Field(line, "kind");
        v.index = static_cast<unsigned>(std::strtoul(Field(line, "index").c_str(), nullptr, 10));
        v.partition = static_cast<unsigned>(std::strtoul(Field(line, "partition").c_str(), nullptr, 10));
        v.volume = static_cast<unsigned>(std::strtoul(Field(line, "volume").c_str(), nullptr, 10));
        v.size_mb = std::strtoull(Field(line, "size_mb").c_str(), nullptr, 10);
        out.push_back(v);
    }
    return out;
}

// The result points into `all`, so the list must outlive it. If a letter is listed twice, the
// first line wins.
const Volume* Find(const std::vector<Volume>& all, char letter) {
    for (const Volume& v : all)
        if (v.letter == letter) return &v;
    return nullptr;
}

// The letter of a root path "X:\" or "X:", else 0 (a path of the C: folder).
char RootLetter(LPCSTR root) {
    // Each character is read only after the one before it proved not to be the end. "d:" and "D:\"
    // give 'D'; "D:\TEMP" gives 0 because something follows the backslash.
    if (root == nullptr || !std::isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':') return 0;
    if (root[2] != 0 && !(root[2] == '\\' && root[3] == 0)) return 0;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
}

// The DOS device target of a letter, as NT 4 (partitions) or Windows 2000
// (volumes) names it.
std::string Target(const Volume& v, bool volumes) {
    if (v.kind == "diskette" || v.kind == "removable") return "\\Device\\Floppy" + std::to_string(v.index);
    if (v.kind == "cdrom") return "\\Device\\CdRom" + std::to_string(v.index);
    // A disk entry with index 0, partition 2 and volume 3 is "\Device\HarddiskVolume3" by volumes
    // and "\Device\Harddisk0\Partition2" by partitions.
    if (volumes) return "\\Device\\HarddiskVolume" + std::to_string(v.volume);
    return "\\Device\\Harddisk" + std::to_string(v.index) + "\\Partition" + std::to_string(v.partition);
}

}  // namespace volumes

BOOL WINAPI GetDiskFreeSpaceA(LPCSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                              LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters) {
    // Clusters of 4 KB in sectors of 512 bytes, as on the platform's own disks.
    constexpr std::uint64_t kSector = 512, kSectorsPerCluster = 8, kCluster = kSector * kSectorsPerCluster;
    auto answer = [&](std::uint64_t free_bytes, std::uint64_t total_bytes) {
        auto clusters = [](std::uint64_t bytes) {
            // The caller's counts have 32 bits, so a larger number of clusters is held at the
            // maximum instead of wrapping to a small one.
            return static_cast<DWORD>(std::min<std::uint64_t>(bytes / kCluster, 0xFFFFFFFFull));
        };
        if (lpSectorsPerCluster != nullptr) *lpSectorsPerCluster = kSectorsPerCluster;
        if (lpBytesPerSector != nullptr) *lpBytesPerSector = kSector;
        if (lpNumberOfFreeClusters != nullptr) *lpNumberOfFreeClusters = clusters(free_bytes);
        if (lpTotalNumberOfClusters != nullptr) *lpTotalNumberOfClusters = clusters(total_bytes);
        return TRUE;
    };
    // A letter of the machine other than the C: folder: its described size,
    // half of it free; a drive without a medium is not ready.
    if (char letter = volumes::RootLetter(lpRootPathName); letter != 0 && letter != 'C') {
        // The inventory is read again on each round, so a medium put in while the box was open is
        // seen after Retry. The loop ends when a size appears, the letter is gone or the user
        // gives up.
        for (;;) {
            const std::vector<volumes::Volume> all = volumes::Read();
            const volumes::Volume* v = volumes::Find(all, letter);
            if (v == nullptr) return Fail(ERROR_PATH_NOT_FOUND);
            // Shifting megabytes by 20 gives bytes, and by 19 gives half of that. A drive of 650
            // MB has 166400 clusters, 83200 of them free.
            if (v->size_mb != 0) return answer(v->size_mb << 19, v->size_mb << 20);
            if (!files::AskForMedium(letter)) return Fail(ERROR_NOT_READY);
        }
    }
    std::string folder;
    DWORD error = 0;
    if (!files::Resolve(lpRootPathName != nullptr ? lpRootPathName : "\\", folder, error) ||
        !files::IsDirectory(folder))
        return Fail(ERROR_PATH_NOT_FOUND);
    struct statvfs vfs{};
    if (::statvfs(folder.c_str(), &vfs) != 0) return Fail(files::ErrorOf(errno));
    // f_bavail counts the blocks an ordinary user may still take, in units of f_frsize.
    std::uint64_t free_bytes = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
    // C: is a folder on the host's disk, but the machine's C: is the disk
    // its description gives: that size, its free space what the host has
    // left of it.
    const std::vector<volumes::Volume> all = volumes::Read();
    if (const volumes::Volume* c = volumes::Find(all, 'C'); c != nullptr && c->size_mb != 0) {
        std::uint64_t total = c->size_mb << 20;
        // Free space is held to the disk's size. With 100 GB left on the host and a described disk
        // of 2048 MB, both counts are 524288 clusters.
        return answer(std::min(free_bytes, total), total);
    }
    return answer(free_bytes, std::uint64_t{vfs.f_blocks} * vfs.f_frsize);
}

DWORD WINAPI GetLogicalDrives(void) {
    // C: is the machine's own folder, there whatever the drives describe.
    DWORD mask = 1u << ('C' - 'A');
    // Bit 0 is A:, so a machine with C: and D: gives 4 + 8 = 12. A letter listed twice sets the
    // same bit.
    for (const volumes::Volume& v : volumes::Read()) mask |= 1u << (v.letter - 'A');
    return mask;
}

DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax) {
    // Windows 9x has no DOS device namespace to ask.
    if (!win32::IsNt()) return (Fail(ERROR_CALL_NOT_IMPLEMENTED), 0);
    const bool nt5 = win32::Page()->major_version >= 5;
    struct Device {
        std::string name;
        std::string target;
    };
    std::vector<Device> devices;
    std::vector<volumes::Volume> all = volumes::Read();
    unsigned disks = 0;
    for (const volumes::Volume& v : all) {
        devices.push_back({std::string(1, v.letter) + ":", volumes::Target(v, nt5)});
        // Keeps the highest disk index plus one, not a count of disks: entries with index 0 and 2
        // give 3, and PhysicalDrive1 is listed as well.
        if (v.kind == "disk") disks = std::max(disks, v.index + 1);
    }
    // C: exists even if the inventory does not list it, as in GetLogicalDrives, so it gets a
    // default target.
    if (volumes::Find(all, 'C') == nullptr)
        devices.push_back({"C:", nt5 ? "\\Device\\HarddiskVolume1" : "\\Device\\Harddisk0\\Partition1"});
    // The raw disks: the whole disk as partition 0 (NT 4), its own device (2000).
    for (unsigned n = 0; n < disks; ++n) {
        std::string k = std::to_string(n);
        devices.push_back({"PhysicalDrive" + k, nt5 ? "\\Device\\Harddisk" + k + "\\DR" + k
                                                    : "\\Device\\Harddisk" + k + "\\Partition0"});
    }
    // The ports by the device maps their drivers wrote: "Serial0" = "COM1"
    // names \Device\Serial0, "\Device\Parallel0" = "\DosDevices\LPT1" LPT1.
    for (const char* map : {"HARDWARE\\DEVICEMAP\\SERIALCOMM", "HARDWARE\\DEVICEMAP\\PARALLEL PORTS"}) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, map, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        for (DWORD i = 0;; ++i) {
            char name[256], data[256];
            // RegEnumValueA overwrites the sizes with what it stored, so they are set again on
            // each round. One byte of `data` is held back for the terminator added below.
            DWORD name_size = sizeof name, data_size = sizeof data - 1, type = 0;
            if (RegEnumValueA(key, i, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size) !=
                ERROR_SUCCESS)
                break;
            if (type != REG_SZ) continue;
            data[data_size] = 0;
            std::string dos = data, device = name;
            // The prefix has 12 characters, so "\DosDevices\LPT1" becomes "LPT1". The next line
            // does the reverse for the device and adds the prefix only if it is missing.
            if (dos.rfind("\\DosDevices\\", 0) == 0) dos = dos.substr(12);
            if (device.rfind("\\Device\\", 0) != 0) device = "\\Device\\" + device;
            if (!dos.empty()) devices.push_back({dos, device});
        }
        RegCloseKey(key);
    }
    // The names programs defined come first, and hide the system's own.
    std::string defined;
    proto::DosDevice query{proto::DosDeviceOp::Query, 0};
    // A null name, which asks for the whole list, is sent as an empty one.
    const std::string asked = std::string(lpDeviceName != nullptr ? lpDeviceName : "") + '\0';
    // A failed query means only that no program defined the name. It is not reported, and the
    // system's own devices answer instead.
    const bool has_definition = win32::Call(query, wire::AsBytes(asked), nullptr, &defined) == 0;
    std::string answer;
    if (lpDeviceName == nullptr) {
        answer = has_definition ? defined : std::string();
        for (const auto& device : devices) answer += device.name + '\0';
    } else if (has_definition) {
        answer = defined + '\0';
    } else {
        for (const auto& device : devices)
            if (::strcasecmp(device.name.c_str(), lpDeviceName) == 0) answer = device.target + '\0';
        if (answer.empty()) return (Fail(ERROR_FILE_NOT_FOUND), 0);
    }
    // The answer ends with an extra terminator after the last string's own. A list of C: and D: is
    // "C:", 0, "D:", 0, 0, which makes 7 characters, and the count returned includes them all.
    answer += '\0';
    if (lpTargetPath == nullptr || ucchMax < answer.size()) return (Fail(ERROR_INSUFFICIENT_BUFFER), 0);
    std::memcpy(lpTargetPath, answer.data(), answer.size());
    return static_cast<DWORD>(answer.size());
}

BOOL WINAPI DefineDosDeviceA(DWORD dwFlags, LPCSTR lpDeviceName, LPCSTR lpTargetPath) {
    if (!win32::IsNt()) return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    // The lengths are limited before the strings are copied into the request; the target may be
    // left out, but the name may not.
    if (lpDeviceName == nullptr || *lpDeviceName == '\0' || std::strlen(lpDeviceName) > 512 ||
        (lpTargetPath != nullptr && std::strlen(lpTargetPath) > 1024))
        return Fail(ERROR_INVALID_PARAMETER);
    proto::DosDevice request{proto::DosDeviceOp::Define, dwFlags};
    std::string target = lpTargetPath != nullptr ? lpTargetPath : "";
    if ((dwFlags & DDD_REMOVE_DEFINITION) != 0) {
        // An exact removal needs a target to compare with, so without one the flag is ignored and
        // a plain removal is sent.
        request.op = (dwFlags & DDD_EXACT_MATCH_ON_REMOVE) != 0 && lpTargetPath != nullptr ? proto::DosDeviceOp::RemoveExact
                                                                                             : proto::DosDeviceOp::Remove;
    } else {
        if (target.empty()) return Fail(ERROR_INVALID_PARAMETER);
        if ((dwFlags & DDD_RAW_TARGET_PATH) == 0) target = "\\??\\" + target;  // a DOS path's own namespace
    }
    // Both strings are sent with their terminators, name first. A removal without a target still
    // sends an empty second string, so the layout stays the same.
    const std::string data = std::string(lpDeviceName) + '\0' + target + '\0';
    DWORD error = win32::Call(request, wire::AsBytes(data));
    if (!win32::Succeeded(error)) return FALSE;
    return TRUE;
}

// The exchange returns the old mode in one step, so a caller can put it back later without losing
// a change made between a read and a write.
UINT WINAPI SetErrorMode(UINT uMode) { return files::g_error_mode.exchange(uMode); }

DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
    if (!files::ValidName(lpName)) return (Fail(ERROR_ENVVAR_NOT_FOUND), 0);
    // This must come before the guard: SetStandardEnvironment takes the same lock, and a thread
    // that already held it would wait for itself.
    win32::EnsureProcess();  // the machine's standard variables come with joining it
    std::lock_guard guard(files::EnvironmentLock());
    const char* value = files::FindVariable(lpName);
    if (value == nullptr) return (Fail(ERROR_ENVVAR_NOT_FOUND), 0);
    // The value still points into environ, so it is copied out while the guard holds; another
    // thread's change could free it otherwise.
    return files::Answer(value, lpBuffer, nSize);
}

BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
    if (!files::ValidName(lpName)) return Fail(ERROR_INVALID_PARAMETER);
    win32::EnsureProcess();
    std::lock_guard guard(files::EnvironmentLock());
    std::string exact;
    bool existed = files::FindVariable(lpName, &exact) != nullptr;
    // The old entry goes first by its own spelling. Setting "path" where "PATH" exists then leaves
    // one variable with the new spelling instead of two.
    if (existed) ::unsetenv(exact.c_str());
    // A null value means delete, which the line above has already done; it fails only if there was
    // nothing to delete.
    if (lpValue == nullptr) return existed ? TRUE : Fail(ERROR_ENVVAR_NOT_FOUND);
    if (::setenv(lpName, lpValue, 1) != 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    return TRUE;
}

DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize) {
    if (lpSrc == nullptr) return (Fail(ERROR_INVALID_PARAMETER), 0);
    win32::EnsureProcess();
    std::string out;
    {
        std::lock_guard guard(files::EnvironmentLock());
        for (const char* at = lpSrc; *at != '\0';) {
            // A percent sign opens a name only if another one follows. For "%TEMP%\A" `at` is at
            // the first, `end` at the second, and the name between them is "TEMP".
            const char* end = *at == '%' ? std::strchr(at + 1, '%') : nullptr;
            if (end == nullptr || end == at + 1) {
                // Text, a lone % or %%: kept as it is.
                std::size_t n = end == nullptr ? (*at == '%' ? 1 : std::strcspn(at, "%")) : 2;
                out.append(at, n);
                at += n;
                continue;
            }
            std::string name(at + 1, end);
            const char* value = name.find('=') == std::string::npos ? files::FindVariable(name) : nullptr;
            // An unknown name stays as written, percent signs and all.
            out += value != nullptr ? std::string(value) : std::string(at, end + 1);
            // The scan goes on after the closing sign, so it cannot open another name: with NO
            // unknown, "%NO%TEMP%" stays whole. Values put in are not scanned for names
            // themselves.
            at = end + 1;
        }
    }
    // Unlike Answer, the result counts the terminator even when the text fits. If the buffer is
    // too small it is left as it was, and the same number tells the caller what to provide.
    auto needed = static_cast<DWORD>(out.size() + 1);
    if (lpDst != nullptr && nSize >= needed) std::memcpy(lpDst, out.c_str(), needed);
    return needed;
}

}  // extern "C"
