// The classes of root\CIMV2 the system reads, each made from the machine
// when it is asked for: the disks, partitions and logical disks (from the
// IDE drives and the drive letters), the display adapters, and the
// classes of the tray program's report (the operating system, the computer,
// services and drivers from the service manager's registry keys, network
// adapters, the time zone, the desktop, the printer, the files of the
// services and drivers and of the WMI service). A class the simulated PC
// has nothing for (shares, products, ...) has no instances. Values are copied out of the registry and the inventory into
// each instance.
#include <windows.h>
#include <winver.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "client.h"
#include "files.h"
#include "com_internal.h"
#include "wmi_internal.h"

namespace wmi {
namespace {

using com::Widen;

// These short forms fix the CIM type that goes with a value. The makers below should use the form
// that matches the property's type in Classes().
Value Text(const std::wstring& t) { return Value::Text(t); }
Value U32(std::uint64_t n) { return Value::Number(static_cast<std::int64_t>(n), CIM_UINT32); }
Value U16(std::uint64_t n) { return Value::Number(static_cast<std::int64_t>(n), CIM_UINT16); }
Value U64(std::uint64_t n) { return Value::Number(static_cast<std::int64_t>(n), CIM_UINT64); }
Value Ref(const std::wstring& path) { return Value::Text(path, CIM_REFERENCE); }

// The result is limited to 511 characters and the terminator. Arguments must match the format
// exactly, since nothing checks them: a 64-bit number needs %llu or a cast, as the callers below
// do.
std::wstring Format(const wchar_t* format, ...) {
    wchar_t buffer[512];
    va_list args;
    va_start(args, format);
    std::vswprintf(buffer, 512, format, args);
    va_end(args);
    return buffer;
}

// A CIM date and time: yyyymmddHHMMSS.mmmmmm and the offset in minutes
// (the machine's local time is UTC).
std::wstring CimDate(std::uint64_t filetime) {
    // A FILETIME counts 100-nanosecond steps from 1601, split into two 32-bit halves. Dividing by
    // 10 gives microseconds, and the remainder by 1000000 is the part below a second. For example,
    // 15000000 steps are 1.5 seconds and give 16010101000001.500000+000.
    FILETIME ft{static_cast<DWORD>(filetime), static_cast<DWORD>(filetime >> 32)};
    SYSTEMTIME st{};
    FileTimeToSystemTime(&ft, &st);
    return Format(L"%04u%02u%02u%02u%02u%02u.%06u+000", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                  st.wSecond, static_cast<unsigned>(filetime / 10 % 1000000));
}

// ---- registry ----------------------------------------------------------------

class Key {
public:
    // A key that cannot be opened leaves a null handle instead of raising an error. The readers
    // below then report a missing value or an empty list, so callers need no check of their own
    // before using them.
    Key(HKEY root, const char* path) {
        if (RegOpenKeyExA(root, path, 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
    }
    ~Key() {
        if (key_ != nullptr) RegCloseKey(key_);
    }
    // The destructor closes the handle, so a copied Key would close it twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    bool Open() const { return key_ != nullptr; }
    HKEY Handle() const { return key_; }

    // A text value (REG_SZ, REG_EXPAND_SZ) copied out, or null.
    Value TextValue(const char* name) const {
        char buffer[1024];
        // One byte is held back for the terminator written below, because registry text need not
        // end in a zero. A value longer than 1023 bytes makes the query fail and is reported as
        // null.
        DWORD type = 0, size = sizeof buffer - 1;
        if (key_ == nullptr || RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
                                   ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
            return Value::Null(CIM_STRING);
        buffer[size] = 0;
        return Text(Widen(buffer));
    }

    // A value that does not exist leaves out as the caller set it, which is how MakeServiceEntries
    // gets its default start mode. The result is true only when the stored type is REG_DWORD.
    bool Dword(const char* name, DWORD& out) const {
        DWORD type = 0, size = sizeof out;
        return key_ != nullptr &&
               RegQueryValueExA(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&out), &size) == ERROR_SUCCESS &&
               type == REG_DWORD;
    }

    std::vector<std::string> Subkeys() const {
        std::vector<std::string> out;
        for (DWORD i = 0; key_ != nullptr; ++i) {
            char name[256];
            // The call reads size as the room in the buffer and writes back the length of the
            // name, so it must be set again for each key. Otherwise a short name would leave too
            // little room for the next one.
            DWORD size = sizeof name;
            // The end of the list and a real error both end the loop, and the names found so far
            // are returned.
            if (RegEnumKeyExA(key_, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            out.emplace_back(name, size);
        }
        return out;
    }

private:
    HKEY key_ = nullptr;
};

// ---- disks -----------------------------------------------------------------------

struct Disk {
    unsigned index;  // \\.\PhysicalDriveN: the hard disks in drive order, as the platform numbers them
    const Inventory::Fields* fields;
};

// Drives marked atapi are left out and do not use up a number. With a hard disk, a CD-ROM drive
// and another hard disk, the two disks get the indexes 0 and 1. The fields pointers refer into the
// inventory, which must outlive the result.
std::vector<Disk> Disks(const Inventory& inventory) {
    std::vector<Disk> out;
    unsigned n = 0;
    for (const Inventory::Fields* f : inventory.Of("drive"))
        if (FieldNumber(*f, "atapi") == 0) out.push_back({n++, f});
    return out;
}

// The hard-disk volumes (partitions) in letter order.
std::vector<const Inventory::Fields*> Partitions(const Inventory& inventory) {
    std::vector<const Inventory::Fields*> out;
    for (const Inventory::Fields* f : inventory.Of("volume"))
        if (FieldText(*f, "kind") == L"disk") out.push_back(f);
    return out;
}

constexpr std::uint64_t kPartitionStart = 63;  // sectors: the first track holds the partition table

// The inventory counts partitions from 1 and the name counts from 0, so disk 0 with partition 1
// gives "Disk #0, Partition #0". MakePartitions and MakeLogicalDiskToPartition both build the name
// here, which keeps the references of the one equal to the DeviceID of the other.
std::wstring PartitionId(std::uint64_t disk, std::uint64_t partition) {
    return Format(L"Disk #%u, Partition #%u", static_cast<unsigned>(disk), static_cast<unsigned>(partition - 1));
}

// A partition's first sector: behind the first track and its disk's earlier partitions.
std::uint64_t PartitionStart(const Inventory& inventory, const Inventory::Fields& p) {
    // The result is in sectors of 512 bytes, and a megabyte is 2048 of them. The first partition
    // starts at 63; if it has 1000 MB, the second starts at 63 + 2048000 = 2048063. The order of
    // the list does not matter, because the partition numbers are compared.
    std::uint64_t start = kPartitionStart;
    for (const Inventory::Fields* q : Partitions(inventory))
        if (FieldNumber(*q, "index") == FieldNumber(p, "index") &&
            FieldNumber(*q, "partition") < FieldNumber(p, "partition"))
            start += FieldNumber(*q, "size_mb") * 2048;
    return start;
}

void MakeDiskDrives(const Inventory& inventory, std::vector<Instance>& out) {
    std::vector<Disk> disks = Disks(inventory);
    for (const Disk& d : disks) {
        const Inventory::Fields& f = *d.fields;
        Instance i;
        // The escaped text is \\.\PHYSICALDRIVE followed by the number given in Disks. DeviceID is
        // the key of the class, and Name repeats it.
        std::wstring id = Format(L"\\\\.\\PHYSICALDRIVE%u", d.index);
        std::uint64_t sectors = FieldNumber(f, "total_sectors");
        bool removable = FieldNumber(f, "removable") == 1 || FieldNumber(f, "atapi") == 1;
        i.Set(L"DeviceID", Text(id));
        i.Set(L"Name", Text(id));
        i.Set(L"Index", U32(d.index));
        i.Set(L"Model", Text(FieldText(f, "model")));
        i.Set(L"Caption", Text(FieldText(f, "model")));
        i.Set(L"InterfaceType", Text(L"IDE"));
        i.Set(L"MediaType", Text(removable ? L"Removable media" : L"Fixed hard disk media"));
        std::uint32_t partitions = 0;
        // The comparison yields 0 or 1, so the sum counts the partitions whose disk index is this
        // disk's.
        for (const Inventory::Fields* p : Partitions(inventory)) partitions += FieldNumber(*p, "index") == d.index;
        i.Set(L"Partitions", U32(partitions));
        i.Set(L"BytesPerSector", U32(512));
        // A drive with no known sector count gets no Size at all, so a reader does not see a disk
        // of zero bytes.
        if (sectors != 0) i.Set(L"Size", U64(sectors * 512));
        i.Set(L"TotalCylinders", U64(FieldNumber(f, "cylinders")));
        i.Set(L"TotalHeads", U32(FieldNumber(f, "heads")));
        i.Set(L"SectorsPerTrack", U32(FieldNumber(f, "sectors")));
        // There are two drives to a channel: number 3 gives port 1 and target 1, and number 2
        // gives port 1 and target 0. This is the drive's place on the cables, which can differ
        // from Index when a drive before it was left out.
        i.Set(L"SCSIPort", U16(FieldNumber(f, "number") / 2));
        i.Set(L"SCSITargetId", U16(FieldNumber(f, "number") % 2));
        i.Set(L"Status", Text(L"OK"));
        out.push_back(std::move(i));
    }
}

// The file system follows from the platform alone; the volume itself is not asked.
// MakeLogicalDisks uses it for fixed disks, and MakePartitions makes the same choice for its Type
// text.
std::wstring FileSystem() { return win32::IsNt() ? L"NTFS" : L"FAT32"; }

void MakePartitions(const Inventory& inventory, std::vector<Instance>& out) {
    for (const Inventory::Fields* p : Partitions(inventory)) {
        std::uint64_t disk = FieldNumber(*p, "index"), partition = FieldNumber(*p, "partition");
        // Sizes are kept as 64-bit sector counts. A partition of 8192 MB has 16777216 blocks and
        // 8589934592 bytes, which would not fit in 32 bits.
        std::uint64_t blocks = FieldNumber(*p, "size_mb") * 2048;
        std::wstring id = PartitionId(disk, partition);
        Instance i;
        i.Set(L"DeviceID", Text(id));
        i.Set(L"Name", Text(id));
        i.Set(L"Caption", Text(id));
        i.Set(L"DiskIndex", U32(static_cast<std::uint32_t>(disk)));
        i.Set(L"Index", U32(static_cast<std::uint32_t>(partition - 1)));
        i.Set(L"BlockSize", U64(512));
        i.Set(L"NumberOfBlocks", U64(blocks));
        i.Set(L"Size", U64(blocks * 512));
        i.Set(L"StartingOffset", U64(PartitionStart(inventory, *p) * 512));
        // The volume with the letter C stands for the boot partition, whichever disk it is on.
        const bool boot = FieldText(*p, "letter") == L"C";
        i.Set(L"Bootable", Value::Bool(boot));
        i.Set(L"BootPartition", Value::Bool(boot));
        // The first partition of a disk is reported as primary and those after it are not.
        i.Set(L"PrimaryPartition", Value::Bool(partition == 1));
        i.Set(L"Type", Text(win32::IsNt() ? L"Installable File System" : L"Win95 FAT32"));
        out.push_back(std::move(i));
    }
}

// DriveType and Description by the kind of the letter's drive.
void Kind(const Inventory& inventory, wchar_t letter, std::uint32_t& type, std::wstring& description) {
    // The values for a fixed disk are set first and stay when no volume in the inventory has this
    // letter. Of the kinds found, "cdrom" gives 5, "disk" keeps 3, and anything else is treated as
    // removable with 2.
    type = 3;
    description = L"Local Fixed Disk";
    for (const Inventory::Fields* v : inventory.Of("volume")) {
        if (FieldText(*v, "letter") != std::wstring(1, letter)) continue;
        std::wstring kind = FieldText(*v, "kind");
        if (kind == L"cdrom") type = 5, description = L"CD-ROM Disc";
        else if (kind != L"disk") type = 2, description = L"Removable Disk";
    }
}

void MakeLogicalDisks(const Inventory& inventory, std::vector<Instance>& out) {
    // The WMI service asks no one about a drive without a medium.
    files::NoCriticalErrorBox quiet;
    DWORD letters = GetLogicalDrives();
    for (int n = 0; n < 26; ++n) {
        // Bit 0 stands for A, bit 1 for B and so on, so a mask of 5 means the letters A and C.
        if (!(letters & (1u << n))) continue;
        std::wstring id = Format(L"%c:", L'A' + n);
        // GetDiskFreeSpaceA wants the root folder with its backslash, while the DeviceID above is
        // the bare letter and colon.
        char root[] = {static_cast<char>('A' + n), ':', '\\', 0};
        DWORD per_cluster = 0, per_sector = 0, free_clusters = 0, clusters = 0;
        std::uint32_t type = 3;
        std::wstring description;
        Kind(inventory, static_cast<wchar_t>(L'A' + n), type, description);
        Instance i;
        i.Set(L"DeviceID", Text(id));
        i.Set(L"Name", Text(id));
        i.Set(L"Caption", Text(id));
        i.Set(L"Description", Text(description));
        i.Set(L"DriveType", U32(type));
        i.Set(L"MediaType", U32(type == 3 ? 12 : 11));
        // The CD and removable file systems are fixed by the drive type, so they are filled in
        // even when there is no medium in the drive.
        i.Set(L"FileSystem", Text(type == 3 ? FileSystem() : type == 5 ? L"CDFS" : L"FAT"));
        i.Set(L"VolumeName", Text(L""));
        // A drive without a readable medium makes the call fail. It still gets an instance, but
        // without Size and FreeSpace.
        if (GetDiskFreeSpaceA(root, &per_cluster, &per_sector, &free_clusters, &clusters)) {
            // The product is widened to 64 bits first. With 8 sectors of 512 bytes to a cluster,
            // 2000000 clusters are 8192000000 bytes, which would overflow a DWORD.
            std::uint64_t cluster = std::uint64_t{per_cluster} * per_sector;
            i.Set(L"Size", U64(cluster * clusters));
            i.Set(L"FreeSpace", U64(cluster * free_clusters));
        }
        out.push_back(std::move(i));
    }
}

void MakeLogicalDiskToPartition(const Inventory& inventory, std::vector<Instance>& out) {
    // Both names are entries of the table in Classes(), so neither pointer is null. The lookup is
    // possible from inside a maker because the table stores makers as function pointers and does
    // not call them while it is being built.
    const ClassDef* partition = FindClass(L"Win32_DiskPartition");
    const ClassDef* logical = FindClass(L"Win32_LogicalDisk");
    Location here{inventory.computer, L"root\\cimv2"};
    for (const Inventory::Fields* v : Partitions(inventory)) {
        // These two instances are scratch values that carry just the key property, DeviceID, from
        // which the reference paths are made. They are not returned.
        Instance p, l;
        p.Set(L"DeviceID", Text(PartitionId(FieldNumber(*v, "index"), FieldNumber(*v, "partition"))));
        l.Set(L"DeviceID", Text(FieldText(*v, "letter") + L":"));
        std::uint64_t start = PartitionStart(inventory, *v), blocks = FieldNumber(*v, "size_mb") * 2048;
        Instance i;
        i.Set(L"Antecedent", Ref(FullPath(here, *partition, p)));
        i.Set(L"Dependent", Ref(FullPath(here, *logical, l)));
        i.Set(L"StartingAddress", U64(start * 512));
        // The end is the last byte that belongs to the partition, hence the 1 taken off. For a
        // partition of 1 MB that starts at sector 63, the addresses run from 32256 to (63 + 2048)
        // * 512 - 1 = 1080831.
        i.Set(L"EndingAddress", U64((start + blocks) * 512 - 1));
        out.push_back(std::move(i));
    }
}

// ---- display adapters ---------------------------------------------------------------

// The portable's batteries; CIM_Battery, their parent class, answers the
// same instances.
void MakeBatteries(const Inventory& inventory, std::vector<Instance>& out) {
    // The texts are the short chemistry names a battery reports, matched with upper and lower case
    // as written. A battery with no chemistry, or one not listed here, keeps the code 2 set below.
    static const std::pair<const char*, std::uint64_t> kChemistry[] = {{"PbAc", 3}, {"NiCd", 4}, {"NiMH", 5},
                                                                       {"LION", 6}, {"NiZn", 7}, {"LiPo", 8}};
    for (const Inventory::Fields* f : inventory.Of("battery")) {
        const auto code = f->find("chemistry");
        std::uint64_t chemistry = 2;
        for (const auto& [text, value] : kChemistry)
            if (code != f->end() && code->second == text) chemistry = value;
        Instance i;
        i.Set(L"DeviceID", Text(Format(L"Battery%llu", static_cast<unsigned long long>(FieldNumber(*f, "slot")))));
        i.Set(L"Name", Text(FieldText(*f, "name")));
        i.Set(L"Manufacturer", Text(FieldText(*f, "maker")));
        i.Set(L"Chemistry", U16(chemistry));
        i.Set(L"DesignCapacity", U32(FieldNumber(*f, "design")));
        i.Set(L"FullChargeCapacity", U32(FieldNumber(*f, "full")));
        // The inventory holds a day without a time, so the CIM date is set to midnight with an
        // offset of zero. The seventh of March 1999 becomes 19990307000000.000000+000.
        i.Set(L"ManufactureDate",
              Value::Text(Format(L"%04u%02u%02u000000.000000+000", static_cast<unsigned>(FieldNumber(*f, "year")),
                                 static_cast<unsigned>(FieldNumber(*f, "month")),
                                 static_cast<unsigned>(FieldNumber(*f, "day"))),
                          CIM_DATETIME));
        out.push_back(std::move(i));
    }
}

void MakeVideoControllers(const Inventory& inventory, std::vector<Instance>& out) {
    unsigned n = 0;
    for (const Inventory::Fields* f : inventory.Of("video")) {
        std::uint64_t bits = FieldNumber(*f, "bits_per_pixel");
        // A shift by 64 or more is undefined in C++, so such a depth gives 0. The result needs 64
        // bits: a depth of 16 gives 65536, and 32 gives 4294967296, one more than a 32-bit number
        // can hold.
        std::uint64_t colors = bits >= 64 ? 0 : 1ull << bits;
        std::uint64_t width = FieldNumber(*f, "width"), height = FieldNumber(*f, "height");
        Instance i;
        // The number is raised before it is used, so the first adapter is VideoController1, unlike
        // the disks, which count from 0.
        i.Set(L"DeviceID", Text(Format(L"VideoController%u", ++n)));
        i.Set(L"Name", Text(FieldText(*f, "name")));
        i.Set(L"Caption", Text(FieldText(*f, "name")));
        i.Set(L"Description", Text(FieldText(*f, "name")));
        i.Set(L"AdapterRAM", U32(FieldNumber(*f, "memory")));
        i.Set(L"CurrentHorizontalResolution", U32(width));
        i.Set(L"CurrentVerticalResolution", U32(height));
        i.Set(L"CurrentBitsPerPixel", U32(bits));
        i.Set(L"CurrentRefreshRate", U32(FieldNumber(*f, "refresh")));
        i.Set(L"CurrentNumberOfColors", U64(colors));
        // At 1024 by 768 with 16 bits per pixel this reads "1024 x 768 x 65536 colors".
        i.Set(L"VideoModeDescription",
              Text(Format(L"%llu x %llu x %llu colors", static_cast<unsigned long long>(width),
                          static_cast<unsigned long long>(height), static_cast<unsigned long long>(colors))));
        i.Set(L"Status", Text(L"OK"));
        out.push_back(std::move(i));
    }
}

// ---- the system -----------------------------------------------------------------------

std::wstring SystemUser(const Inventory& inventory) {
    auto system = inventory.Of("system");
    // With no system entry in the inventory the user name is empty, and on Windows NT the result
    // is then the computer name and a backslash. MakeDesktops uses the same text as its key, so it
    // agrees with UserName of the computer system.
    std::wstring user = system.empty() ? L"" : FieldText(*system.front(), "user");
    return win32::IsNt() ? inventory.computer + L"\\" + user : user;
}

std::wstring Caption() {
    const arena::SystemPage* page = win32::Page();
    // Platform 2 is Windows NT, where the major version separates 2000 from NT 4 and earlier. The
    // other systems are told apart by the minor version, with 10 and above taken as Windows 98.
    if (page->platform == 2) return page->major_version >= 5 ? L"Microsoft Windows 2000 Professional"
                                                             : L"Microsoft Windows NT Workstation";
    return page->minor_version >= 10 ? L"Microsoft Windows 98" : L"Microsoft Windows 95";
}

void MakeOperatingSystem(const Inventory& inventory, std::vector<Instance>& out) {
    const arena::SystemPage* page = win32::Page();
    char windows[MAX_PATH] = {}, system[MAX_PATH] = {};
    GetWindowsDirectoryA(windows, sizeof windows);
    GetSystemDirectoryA(system, sizeof system);
    // The product id and the owner's name are kept under a different key on Windows NT than on
    // Windows 95 and 98. If the key or one of its values is missing, the three properties read
    // from it below are null.
    Key version(HKEY_LOCAL_MACHINE, page->platform == 2 ? "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"
                                                        : "SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
    auto info = inventory.Of("system");
    // The inventory gives memory in bytes and this class reports kilobytes, so 134217728 bytes
    // become 131072. MakeComputerSystem reports the same field undivided.
    std::uint64_t memory_kb = info.empty() ? 0 : FieldNumber(*info.front(), "memory") / 1024;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    Instance i;
    std::wstring caption = Caption();
    // The class's key is made of three parts joined by bars: the caption, the Windows folder and
    // the device of the system partition. The last part is a fixed text and is not looked up in
    // the inventory.
    i.Set(L"Name", Text(caption + L"|" + Widen(windows) + L"|\\Device\\Harddisk0\\Partition1"));
    i.Set(L"Caption", Text(caption));
    i.Set(L"Manufacturer", Text(L"Microsoft Corporation"));
    i.Set(L"Version", Text(Format(L"%u.%u.%u", page->major_version, page->minor_version, page->build_number)));
    i.Set(L"BuildNumber", Text(Format(L"%u", page->build_number)));
    // Without a service pack the text is empty, and the property is then null instead of an empty
    // string.
    i.Set(L"CSDVersion", page->csd_version[0] ? Text(Widen(page->csd_version)) : Value::Null(CIM_STRING));
    i.Set(L"BuildType", Text(page->processors > 1 ? L"Multiprocessor Free" : L"Uniprocessor Free"));
    // The tests mirror those in Caption(), so the number and the name must be changed together: 18
    // for NT, 17 for Windows 98 and 16 for Windows 95.
    i.Set(L"OSType", U16(page->platform == 2 ? 18 : page->minor_version >= 10 ? 17 : 16));
    i.Set(L"SerialNumber", version.TextValue("ProductId"));
    i.Set(L"RegisteredUser", version.TextValue("RegisteredOwner"));
    i.Set(L"Organization", version.TextValue("RegisteredOrganization"));
    i.Set(L"WindowsDirectory", Text(Widen(windows)));
    i.Set(L"SystemDirectory", Text(Widen(system)));
    i.Set(L"TotalVisibleMemorySize", U64(memory_kb));
    i.Set(L"LastBootUpTime", Value::Text(CimDate(page->boot_filetime), CIM_DATETIME));
    // The two halves are joined into one 64-bit count for CimDate. The cast has to come before the
    // shift, because shifting a DWORD by 32 is undefined.
    i.Set(L"LocalDateTime",
          Value::Text(CimDate((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime), CIM_DATETIME));
    i.Set(L"OSLanguage", U32(page->language));
    i.Set(L"CSName", Text(inventory.computer));
    i.Set(L"NumberOfProcesses", Value::Null(CIM_UINT32));
    out.push_back(std::move(i));
}

void MakeComputerSystem(const Inventory& inventory, std::vector<Instance>& out) {
    auto info = inventory.Of("system");
    Instance i;
    i.Set(L"Name", Text(inventory.computer));
    i.Set(L"Caption", Text(inventory.computer));
    i.Set(L"Domain", Text(L"WORKGROUP"));
    i.Set(L"UserName", Text(SystemUser(inventory)));
    i.Set(L"NumberOfProcessors", U32(win32::Page()->processors));
    // Maker, model and memory come from the inventory's system entry and are left unset when there
    // is none; the name and the processor count do not depend on it.
    if (!info.empty()) {
        i.Set(L"Manufacturer", Text(FieldText(*info.front(), "maker")));
        i.Set(L"Model", Text(FieldText(*info.front(), "model")));
        i.Set(L"TotalPhysicalMemory", U64(FieldNumber(*info.front(), "memory")));
    }
    out.push_back(std::move(i));
}

std::wstring WindowsFolder() {
    char windows[MAX_PATH] = {};
    GetWindowsDirectoryA(windows, sizeof windows);
    return Widen(windows);
}

std::wstring SystemFolder() {
    char system[MAX_PATH] = {};
    GetSystemDirectoryA(system, sizeof system);
    return Widen(system);
}

bool StartsNoCase(const std::wstring& text, const wchar_t* prefix) {
    std::size_t n = std::wcslen(prefix);
    // The length is tested first, so a text shorter than the prefix is simply no match. The view
    // avoids copying the text for the comparison.
    return text.size() >= n && com::EqualNoCase(std::wstring_view(text).substr(0, n), prefix);
}

// A service's command line as the service manager runs it: its
// environment names expanded.
Value ServicePath(const Value& image) {
    // A service without an ImagePath keeps a null path, which MakeDataFiles later passes over.
    if (image.null) return image;
    char expanded[1024] = {};
    std::string narrow = com::Narrow(image.text);
    DWORD n = ExpandEnvironmentStringsA(narrow.c_str(), expanded, sizeof expanded);
    // The returned count includes the terminator and is larger than the buffer when the result did
    // not fit. In that case, or on failure, the unexpanded text is used instead of a cut one.
    return n == 0 || n > sizeof expanded ? image : Text(Widen(expanded));
}

// A driver's file as the system loads it: a path of the Windows folder
// unless it is whole, and the drivers folder's NAME.sys without one.
Value DriverPath(const Value& image, const std::string& name) {
    // For a driver called "disk" with no path of its own, this gives the system folder followed by
    // \drivers\disk.sys.
    if (image.null || image.text.empty()) return Text(SystemFolder() + L"\\drivers\\" + Widen(name) + L".sys");
    const std::wstring& path = image.text;
    // The prefix has 12 characters, but 11 are dropped so that its last backslash stays. With the
    // Windows folder C:\WINNT, \SystemRoot\System32\a.sys becomes C:\WINNT\System32\a.sys.
    if (StartsNoCase(path, L"\\SystemRoot\\")) return Text(WindowsFolder() + path.substr(11));
    if (StartsNoCase(path, L"\\??\\") || (path.size() > 1 && path[1] == L':')) return image;
    return Text(WindowsFolder() + L"\\" + path);
}

// Services and drivers: the service manager's keys (Windows NT).
void MakeServiceEntries(bool drivers, std::vector<Instance>& out) {
    // The other Windows line has no service manager, so both classes are empty there.
    if (!win32::IsNt()) return;
    Key services(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services");
    static const wchar_t* const kStart[] = {L"Boot", L"System", L"Auto", L"Manual", L"Disabled"};
    for (const std::string& name : services.Subkeys()) {
        Key key(services.Handle(), name.c_str());
        // A start value of 3 is "Manual" in the list above and holds when the key has no Start.
        DWORD type = 0, start = 3;
        // A key without a Type describes neither a service nor a driver and is passed over.
        if (!key.Dword("Type", type)) continue;
        // Type is a set of bits: 1 and 2 mark kernel and file system drivers, 0x10 and 0x20
        // services with their own or a shared process. Further bits are ignored, so 0x110 is still
        // a service.
        bool driver = (type & 0x3) != 0, service = (type & 0x30) != 0;
        if (drivers ? !driver : !service) continue;
        key.Dword("Start", start);
        Value display = key.TextValue("DisplayName");
        Instance i;
        i.Set(L"Name", Text(Widen(name)));
        // An entry with no display name shows the name of its key in both DisplayName and Caption.
        i.Set(L"DisplayName", display.null ? Text(Widen(name)) : display);
        i.Set(L"Caption", display.null ? Text(Widen(name)) : display);
        Value image = key.TextValue("ImagePath");
        i.Set(L"PathName", drivers ? DriverPath(image, name) : ServicePath(image));
        // The bound keeps a damaged or unknown start value from reading past the five names.
        i.Set(L"StartMode", Text(start < 5 ? kStart[start] : L"Unknown"));
        // Whether it runs is the service manager's to say; its keys do not.
        i.Set(L"State", Text(L"Unknown"));
        i.Set(L"Status", Text(L"OK"));
        // The driver bits are tested first. An entry that reaches the last case has 0x10 set,
        // because the filter above has already dropped those with none of the four bits.
        i.Set(L"ServiceType", Text(type & 0x1   ? L"Kernel Driver"
                                   : type & 0x2 ? L"File System Driver"
                                   : type & 0x20 ? L"Share Process"
                                                 : L"Own Process"));
        out.push_back(std::move(i));
    }
}

// The two classes share one routine, and these wrappers give it the signature the class table
// expects. The inventory is not needed, since the entries come from the registry.
void MakeServices(const Inventory&, std::vector<Instance>& out) { MakeServiceEntries(false, out); }
void MakeSystemDrivers(const Inventory&, std::vector<Instance>& out) { MakeServiceEntries(true, out); }

// Splits at commas without trimming. "a,b" gives two items, "a,,b" gives three with an empty one
// in the middle, and a comma at the end adds nothing. Empty text gives an empty list, which SetIp
// takes to mean that TCP/IP is not bound.
std::vector<std::wstring> List(const std::wstring& joined) {
    std::vector<std::wstring> out;
    std::size_t at = 0;
    while (at < joined.size()) {
        std::size_t comma = joined.find(L',', at);
        if (comma == std::wstring::npos) comma = joined.size();
        out.push_back(joined.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// TCP/IP of an adapter bound to it: the addresses (arrays of strings) and
// a cost metric per gateway (an array of numbers).
void SetIp(const Inventory::Fields& f, Instance& i) {
    std::vector<std::wstring> addresses = List(FieldText(f, "ip_addresses"));
    // Leaving here keeps the IPEnabled false that the caller has already set, so this function
    // must run after those defaults.
    if (addresses.empty()) return;
    std::vector<std::wstring> gateways = List(FieldText(f, "gateways"));
    i.Set(L"IPEnabled", Value::Bool(true));
    i.Set(L"IPAddress", Value::Texts(addresses));
    i.Set(L"IPSubnet", Value::Texts(List(FieldText(f, "ip_subnets"))));
    i.Set(L"IPFilterSecurityEnabled", Value::Bool(false));
    i.Set(L"IPPortSecurityEnabled", Value::Bool(false));
    // Without a gateway, neither the gateway list nor its metrics are set, so the two arrays are
    // present or absent together.
    if (gateways.empty()) return;
    Value metrics = Value::Null(CIM_UINT16 | CIM_FLAG_ARRAY);
    // The value starts as a typed null to get the array type, so its null mark must be taken off
    // before the numbers count. Two gateways give the metrics 1, 1, in step with the gateway
    // array.
    metrics.null = false;
    metrics.numbers.assign(gateways.size(), 1);
    i.Set(L"DefaultIPGateway", Value::Texts(gateways));
    i.Set(L"GatewayCostMetric", metrics);
}

void MakeNetworkAdapterConfigurations(const Inventory& inventory, std::vector<Instance>& out) {
    const arena::SystemPage* page = win32::Page();
    auto ip = inventory.Of("network");
    // The count comes from the shared system page, so it is also held to the size of the adapters
    // array.
    for (std::uint32_t n = 0; n < page->adapter_count && n < arena::kMaxNetworkAdapters; ++n) {
        const std::uint8_t* a = page->adapters[n].address;
        Instance i;
        i.Set(L"Index", U32(n));
        i.Set(L"Description", Text(Format(L"Network adapter %u", n + 1)));
        // The bracketed number is the index in eight digits, while the name counts from 1: the
        // first adapter is "[00000000] Network adapter 1".
        i.Set(L"Caption", Text(Format(L"[%08u] Network adapter %u", n, n + 1)));
        i.Set(L"MACAddress", Text(Format(L"%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5])));
        // Addresses are given, never leased; IPX is not modelled.
        i.Set(L"IPEnabled", Value::Bool(false));
        i.Set(L"DHCPEnabled", Value::Bool(false));
        i.Set(L"IPXEnabled", Value::Bool(false));
        // Adapters and network entries are matched by position. An adapter beyond the end of the
        // inventory's list stays without TCP/IP.
        if (n < ip.size()) SetIp(*ip[n], i);
        out.push_back(std::move(i));
    }
}

// The zone is fixed at UTC with no daylight shift. This has to agree with CimDate, which writes
// every time with the offset +000.
void MakeTimeZone(const Inventory&, std::vector<Instance>& out) {
    Instance i;
    i.Set(L"Caption", Text(L"(GMT) Coordinated Universal Time"));
    i.Set(L"Description", Text(L"(GMT) Coordinated Universal Time"));
    i.Set(L"StandardName", Text(L"Coordinated Universal Time"));
    i.Set(L"DaylightName", Text(L"Coordinated Universal Time"));
    i.Set(L"Bias", Value::Number(0, CIM_SINT32));
    i.Set(L"StandardBias", U32(0));
    i.Set(L"DaylightBias", Value::Number(0, CIM_SINT32));
    out.push_back(std::move(i));
}

// The desktop of the logged-on user, from its Control Panel key.
void MakeDesktops(const Inventory& inventory, std::vector<Instance>& out) {
    Key desktop(HKEY_CURRENT_USER, "Control Panel\\Desktop");
    // Without the key there is no instance at all, which differs from a desktop whose settings are
    // all null.
    if (!desktop.Open()) return;
    // Links a property to the registry value it is read from, as the two names differ in places,
    // and gives the CIM type to convert the text to.
    struct Setting {
        const wchar_t* property;
        const char* value;
        CIMTYPE type;
    };
    static const Setting kSettings[] = {
        {L"CoolSwitch", "CoolSwitch", CIM_BOOLEAN},
        {L"BorderWidth", "BorderWidth", CIM_UINT32},
        {L"CursorBlinkRate", "CursorBlinkRate", CIM_UINT32},
        {L"GridGranularity", "GridGranularity", CIM_UINT32},
        {L"DragFullWindows", "DragFullWindows", CIM_BOOLEAN},
        {L"IconSpacing", "IconSpacing", CIM_UINT32},
        {L"IconTitleFaceName", "IconTitleFaceName", CIM_STRING},
        {L"IconTitleSize", "IconTitleSize", CIM_UINT32},
        {L"IconTitleWrap", "IconTitleWrap", CIM_BOOLEAN},
        {L"Pattern", "Pattern", CIM_STRING},
        {L"ScreenSaverActive", "ScreenSaveActive", CIM_BOOLEAN},
        {L"ScreenSaverExecutable", "SCRNSAVE.EXE", CIM_STRING},
        {L"ScreenSaverSecure", "ScreenSaverIsSecure", CIM_BOOLEAN},
        {L"ScreenSaverTimeout", "ScreenSaveTimeOut", CIM_UINT32},
        {L"Wallpaper", "Wallpaper", CIM_STRING},
        {L"WallpaperStretched", "WallpaperStyle", CIM_BOOLEAN},
        {L"WallpaperTiled", "TileWallpaper", CIM_BOOLEAN},
    };
    Instance i;
    i.Set(L"Name", Text(SystemUser(inventory)));
    for (const Setting& s : kSettings) {
        Value v = desktop.TextValue(s.value);
        if (v.null || s.type == CIM_STRING) {
            // TextValue marks its nulls as strings, so the type is corrected here; a missing
            // number or flag is then a null of the type the class declares.
            v.type = s.type;
            i.Set(s.property, v);
            continue;
        }
        // The Control Panel stores its numbers as text. Text without leading digits gives 0, which
        // means false for a flag, and negative numbers are raised to 0 below because the property
        // is unsigned.
        long n = std::wcstol(v.text.c_str(), nullptr, 10);
        // WallpaperStyle 2 is the stretched wallpaper; the others are flags.
        if (s.type == CIM_BOOLEAN) i.Set(s.property, Value::Bool(std::string_view(s.value) == "WallpaperStyle" ? n == 2 : n != 0));
        else i.Set(s.property, U32(static_cast<std::uint64_t>(n < 0 ? 0 : n)));
    }
    out.push_back(std::move(i));
}

// ---- files ---------------------------------------------------------------------------

// The file a service's or driver's path names, whole ("" none).
std::wstring FileOf(const std::wstring& path_name) {
    std::wstring path = path_name;
    if (StartsNoCase(path, L"\\??\\")) path.erase(0, 4);
    if (!path.empty() && path.front() == L'"') {
        std::size_t close = path.find(L'"', 1);
        // A quoted program is taken up to the closing quote, blanks included, and its arguments
        // are dropped. Without a closing quote there is no file.
        return close == std::wstring::npos ? std::wstring() : path.substr(1, close - 1);
    }
    std::size_t last = path.rfind(L'\\');
    if (last == std::wstring::npos) return {};
    // The search for a blank starts at the last backslash, so blanks in folder names do no harm:
    // C:\Program Files\App\a.exe -k x gives C:\Program Files\App\a.exe.
    std::size_t blank = path.find(L' ', last);
    return blank == std::wstring::npos ? path : path.substr(0, blank);
}

// The text of a version resource's string (the resource's first language).
Value VersionString(const std::vector<char>& block, const char* name) {
    struct Translation {
        WORD language, code_page;
    };
    Translation* t = nullptr;
    UINT size = 0;
    // VerQueryValueA returns a pointer into the block and allocates nothing, so the block must
    // stay alive while t and text are in use. The size test makes sure that one whole language and
    // code page pair is there.
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&t), &size) ||
        t == nullptr || size < sizeof *t)
        return Value::Null(CIM_STRING);
    char path[96];
    // The strings are filed under the two numbers as eight hexadecimal digits. Language 1033 and
    // code page 1200 give \StringFileInfo\040904b0\CompanyName.
    std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", t->language, t->code_page, name);
    char* text = nullptr;
    if (!VerQueryValueA(block.data(), path, reinterpret_cast<void**>(&text), &size) || text == nullptr || size == 0)
        return Value::Null(CIM_STRING);
    // The text is read no further than the size reported for it, even if it has no terminator, and
    // is copied out of the block.
    return Text(Widen(std::string(text, strnlen(text, size))));
}

// A file of the C: drive as CIM_DataFile shows it: named in lower case,
// its version and maker from its version resource (null without one).
bool DataFile(const std::wstring& file, Instance& i) {
    std::string narrow = com::Narrow(file);
    if (narrow.find_first_of("*?") != std::string::npos) return false;  // a name, not a pattern
    WIN32_FIND_DATAA found{};
    // The search serves as a test of existence that also yields the attributes. Its handle is
    // closed at once, because a name without wildcards has a single match.
    HANDLE find = FindFirstFileA(narrow.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    std::wstring name;
    for (wchar_t c : file) name += static_cast<wchar_t>(towlower(c));
    std::size_t slash = name.rfind(L'\\'), dot = name.rfind(L'.');
    // The name must have a drive letter, a colon and a backslash after them, since the pieces
    // below are cut at those places. The shortest that passes is like c:\a.
    if (name.size() < 4 || name[1] != L':' || slash == std::wstring::npos || slash < 2) return false;
    std::wstring base = name.substr(slash + 1);
    i.Set(L"Name", Text(name));
    i.Set(L"Caption", Text(name));
    i.Set(L"Drive", Text(name.substr(0, 2)));
    // Path keeps the backslash at both ends and leaves out the drive: c:\winnt\system32\a.exe
    // gives \winnt\system32\.
    i.Set(L"Path", Text(name.substr(2, slash - 1)));
    // A dot counts as the start of an extension only behind the last backslash. In
    // c:\my.dir\readme the dot belongs to the folder, so the name is readme and the extension is
    // empty.
    i.Set(L"FileName", Text(dot != std::wstring::npos && dot > slash ? name.substr(slash + 1, dot - slash - 1) : base));
    i.Set(L"Extension", Text(dot != std::wstring::npos && dot > slash ? name.substr(dot + 1) : L""));
    // Both are set to null beforehand, so a file without a readable version resource still has
    // them.
    i.Set(L"Version", Value::Null(CIM_STRING));
    i.Set(L"Manufacturer", Value::Null(CIM_STRING));
    // A size of 0 means that there is no version resource. It is tested first in the condition
    // below, so the empty block is never read.
    DWORD handle = 0, size = GetFileVersionInfoSizeA(narrow.c_str(), &handle);
    std::vector<char> block(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (size != 0 && GetFileVersionInfoA(narrow.c_str(), handle, size, block.data()) &&
        VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr &&
        length >= sizeof *fixed) {
        // The version is four 16-bit numbers packed into two 32-bit ones. The halves 0x00050000
        // and 0x08930001 give 5.0.2195.1.
        i.Set(L"Version", Text(Format(L"%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                                      HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS))));
        i.Set(L"Manufacturer", VersionString(block, "CompanyName"));
    }
    return true;
}

// The files programs ask WMI about: those of the services and drivers and
// the WMI service's own (the C: drive as a whole is not listed).
void MakeDataFiles(const Inventory&, std::vector<Instance>& out) {
    std::vector<std::wstring> files;
    for (bool drivers : {false, true}) {
        std::vector<Instance> entries;
        // The entries are made afresh for this call and used just for their PathName. On systems
        // other than Windows NT they are empty, which leaves the two programs below.
        MakeServiceEntries(drivers, entries);
        for (const Instance& e : entries) {
            auto path = e.values.find(L"PathName");
            if (path != e.values.end() && !path->second.null) files.push_back(FileOf(path->second.text));
        }
    }
    // Both names are offered without a check, because DataFile refuses one that does not exist.
    for (const wchar_t* program : {L"\\Wbem\\winmgmt.exe", L"\\Wbem\\cimom.exe"}) files.push_back(SystemFolder() + program);
    std::vector<std::wstring> seen;
    for (const std::wstring& file : files) {
        // File names are the same in either case, so they are compared in upper case. Many
        // services share one program, and without this test it would appear once for each of them,
        // with the same key.
        std::wstring key = com::Upper(file);
        if (file.empty() || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        Instance i;
        // A service or driver whose file is not on the disk is dropped without a message.
        if (DataFile(file, i)) out.push_back(std::move(i));
    }
}

// The machine's one printer, local and not shared.
void MakePrinters(const Inventory&, std::vector<Instance>& out) {
    // The system page says whether there is a printer; when it does not, the class is known but
    // has no instances.
    if (win32::Page()->printer == 0) return;
    Instance i;
    i.Set(L"DeviceID", Text(L"Letter Printer"));
    i.Set(L"Name", Text(L"Letter Printer"));
    i.Set(L"DriverName", Text(L"Letter Printer"));
    i.Set(L"PortName", Text(L"LPT1:"));
    i.Set(L"Default", Value::Bool(true));
    i.Set(L"Local", Value::Bool(true));
    i.Set(L"Shared", Value::Bool(false));
    i.Set(L"ServerName", Value::Null(CIM_STRING));
    i.Set(L"ShareName", Value::Null(CIM_STRING));
    out.push_back(std::move(i));
}

// Stands in the table for classes that can be looked up but have no instances. FindClass returns
// their definition, which sets them apart from a class name that does not exist and gives null.
void MakeNothing(const Inventory&, std::vector<Instance>&) {}

// ---- the table -----------------------------------------------------------------------

std::vector<PropertyDef> Props(std::initializer_list<PropertyDef> list) { return list; }

// The table is built on the first call and kept until the program ends, so the pointers FindClass
// returns stay valid. A new class needs an entry here with its name, its typed properties, its key
// properties and the function that makes its instances.
const std::vector<ClassDef>& Classes() {
    // Short names for the CIM types keep the table readable. Those ending in A are arrays, made by
    // adding CIM_FLAG_ARRAY to the element type.
    constexpr CIMTYPE S = CIM_STRING, U32T = CIM_UINT32, U16T = CIM_UINT16, U64T = CIM_UINT64, B = CIM_BOOLEAN,
                      D = CIM_DATETIME, R = CIM_REFERENCE, I32 = CIM_SINT32, SA = CIM_STRING | CIM_FLAG_ARRAY,
                      U16A = CIM_UINT16 | CIM_FLAG_ARRAY;
    // The types listed here should match what the makers set. A property may be listed without
    // being set by its maker, as FreePhysicalMemory is, so that the class still declares it.
    static const std::vector<ClassDef> classes = {
        {L"Win32_DiskDrive",
         Props({{L"BytesPerSector", U32T}, {L"Caption", S}, {L"DeviceID", S}, {L"Index", U32T}, {L"InterfaceType", S},
                {L"MediaType", S}, {L"Model", S}, {L"Name", S}, {L"Partitions", U32T}, {L"SCSIPort", U16T},
                {L"SCSITargetId", U16T}, {L"SectorsPerTrack", U32T}, {L"Size", U64T}, {L"Status", S},
                {L"TotalCylinders", U64T}, {L"TotalHeads", U32T}}),
         {L"DeviceID"}, MakeDiskDrives},
        {L"Win32_DiskPartition",
         Props({{L"BlockSize", U64T}, {L"Bootable", B}, {L"BootPartition", B}, {L"Caption", S}, {L"DeviceID", S},
                {L"DiskIndex", U32T}, {L"Index", U32T}, {L"Name", S}, {L"NumberOfBlocks", U64T},
                {L"PrimaryPartition", B}, {L"Size", U64T}, {L"StartingOffset", U64T}, {L"Type", S}}),
         {L"DeviceID"}, MakePartitions},
        {L"Win32_LogicalDisk",
         Props({{L"Caption", S}, {L"Description", S}, {L"DeviceID", S}, {L"DriveType", U32T}, {L"FileSystem", S},
                {L"FreeSpace", U64T}, {L"MediaType", U32T}, {L"Name", S}, {L"Size", U64T}, {L"VolumeName", S}}),
         {L"DeviceID"}, MakeLogicalDisks},
        {L"Win32_LogicalDiskToPartition",
         Props({{L"Antecedent", R}, {L"Dependent", R}, {L"EndingAddress", U64T}, {L"StartingAddress", U64T}}),
         {L"Antecedent", L"Dependent"}, MakeLogicalDiskToPartition},
        {L"CIM_Battery",
         Props({{L"Chemistry", U16T}, {L"DesignCapacity", U32T}, {L"DeviceID", S}, {L"FullChargeCapacity", U32T},
                {L"ManufactureDate", D}, {L"Manufacturer", S}, {L"Name", S}}),
         {L"DeviceID"}, MakeBatteries},
        {L"Win32_PortableBattery",
         Props({{L"Chemistry", U16T}, {L"DesignCapacity", U32T}, {L"DeviceID", S}, {L"FullChargeCapacity", U32T},
                {L"ManufactureDate", D}, {L"Manufacturer", S}, {L"Name", S}}),
         {L"DeviceID"}, MakeBatteries},
        {L"Win32_VideoController",
         Props({{L"AdapterRAM", U32T}, {L"Caption", S}, {L"CurrentBitsPerPixel", U32T},
                {L"CurrentHorizontalResolution", U32T}, {L"CurrentNumberOfColors", U64T},
                {L"CurrentRefreshRate", U32T}, {L"CurrentVerticalResolution", U32T}, {L"Description", S},
                {L"DeviceID", S}, {L"Name", S}, {L"Status", S}, {L"VideoModeDescription", S}}),
         {L"DeviceID"}, MakeVideoControllers},
        {L"Win32_OperatingSystem",
         Props({{L"BuildNumber", S}, {L"BuildType", S}, {L"Caption", S}, {L"CSDVersion", S}, {L"CSName", S},
                {L"FreePhysicalMemory", U64T}, {L"FreeVirtualMemory", U64T}, {L"InstallDate", D},
                {L"LastBootUpTime", D}, {L"LocalDateTime", D}, {L"Manufacturer", S}, {L"Name", S},
                {L"NumberOfProcesses", U32T}, {L"Organization", S}, {L"OSLanguage", U32T}, {L"OSType", U16T},
                {L"PlusProductID", S}, {L"PlusVersionNumber", S}, {L"RegisteredUser", S}, {L"SerialNumber", S},
                {L"SystemDirectory", S}, {L"TotalVirtualMemorySize", U64T}, {L"TotalVisibleMemorySize", U64T},
                {L"Version", S}, {L"WindowsDirectory", S}}),
         {L"Name"}, MakeOperatingSystem},
        {L"Win32_ComputerSystem",
         Props({{L"Caption", S}, {L"Domain", S}, {L"Manufacturer", S}, {L"Model", S}, {L"Name", S},
                {L"NumberOfProcessors", U32T}, {L"TotalPhysicalMemory", U64T}, {L"UserName", S}}),
         {L"Name"}, MakeComputerSystem},
        {L"Win32_Service",
         Props({{L"Caption", S}, {L"DisplayName", S}, {L"Name", S}, {L"PathName", S}, {L"ServiceType", S},
                {L"StartMode", S}, {L"State", S}, {L"Status", S}}),
         {L"Name"}, MakeServices},
        {L"Win32_SystemDriver",
         Props({{L"Caption", S}, {L"DisplayName", S}, {L"Name", S}, {L"PathName", S}, {L"ServiceType", S},
                {L"StartMode", S}, {L"State", S}, {L"Status", S}}),
         {L"Name"}, MakeSystemDrivers},
        {L"Win32_NetworkAdapterConfiguration",
         Props({{L"Caption", S}, {L"DefaultIPGateway", SA}, {L"Description", S}, {L"DHCPEnabled", B},
                {L"DHCPLeaseExpires", D}, {L"DHCPLeaseObtained", D}, {L"DHCPServer", S}, {L"DNSDomain", S},
                {L"DNSDomainSuffixSearchOrder", SA}, {L"DNSEnabledForWINSResolution", B}, {L"DNSHostName", S},
                {L"DNSServerSearchOrder", SA}, {L"GatewayCostMetric", U16A}, {L"Index", U32T}, {L"IPAddress", SA},
                {L"IPEnabled", B}, {L"IPFilterSecurityEnabled", B}, {L"IPPortSecurityEnabled", B},
                {L"IPSecPermitIPProtocols", SA}, {L"IPSecPermitTCPPorts", SA}, {L"IPSecPermitUDPPorts", SA},
                {L"IPSubnet", SA}, {L"IPXAddress", S}, {L"IPXEnabled", B}, {L"IPXFrameType", CIM_UINT32 | CIM_FLAG_ARRAY},
                {L"IPXMediaType", U32T}, {L"IPXNetworkNumber", SA}, {L"IPXVirtualNetNumber", S}, {L"MACAddress", S},
                {L"WINSEnableLMHostsLookup", B}, {L"WINSHostLookupFile", S}, {L"WINSPrimaryServer", S},
                {L"WINSScopeID", S}, {L"WINSSecondaryServer", S}}),
         {L"Index"}, MakeNetworkAdapterConfigurations},
        {L"Win32_TimeZone",
         Props({{L"Bias", I32}, {L"Caption", S}, {L"DaylightBias", I32}, {L"DaylightName", S}, {L"Description", S},
                {L"StandardBias", U32T}, {L"StandardName", S}}),
         {L"Caption"}, MakeTimeZone},
        {L"Win32_Desktop",
         Props({{L"BorderWidth", U32T}, {L"CoolSwitch", B}, {L"CursorBlinkRate", U32T}, {L"DragFullWindows", B},
                {L"GridGranularity", U32T}, {L"IconSpacing", U32T}, {L"IconTitleFaceName", S},
                {L"IconTitleSize", U32T}, {L"IconTitleWrap", B}, {L"Name", S}, {L"Pattern", S},
                {L"ScreenSaverActive", B}, {L"ScreenSaverExecutable", S}, {L"ScreenSaverSecure", B},
                {L"ScreenSaverTimeout", U32T}, {L"Wallpaper", S}, {L"WallpaperStretched", B}, {L"WallpaperTiled", B}}),
         {L"Name"}, MakeDesktops},
        {L"Win32_PortableBattery",
         Props({{L"Caption", S}, {L"DesignCapacity", U32T}, {L"DeviceID", S}, {L"Name", S}, {L"Status", S}}),
         {L"DeviceID"}, MakeNothing},
        {L"Win32_Printer", Props({{L"Default", B}, {L"DeviceID", S}, {L"DriverName", S}, {L"Local", B}, {L"Name", S},
                                  {L"PortName", S}, {L"ServerName", S}, {L"Shared", B}, {L"ShareName", S}}),
         {L"DeviceID"}, MakePrinters},
        {L"CIM_DataFile", Props({{L"Caption", S}, {L"Drive", S}, {L"Extension", S}, {L"FileName", S},
                                 {L"Manufacturer", S}, {L"Name", S}, {L"Path", S}, {L"Version", S}}),
         {L"Name"}, MakeDataFiles},
        {L"Win32_Share", Props({{L"Description", S}, {L"Name", S}, {L"Path", S}}), {L"Name"}, MakeNothing},
        {L"Win32_ProgramGroup", Props({{L"GroupName", S}, {L"Name", S}, {L"UserName", S}}), {L"Name"}, MakeNothing},
        {L"Win32_Product",
         Props({{L"IdentifyingNumber", S}, {L"InstallDate", S}, {L"Name", S}, {L"Vendor", S}, {L"Version", S}}),
         {L"IdentifyingNumber", L"Name", L"Version"}, MakeNothing},
        {L"Win32_NetworkConnection", Props({{L"LocalName", S}, {L"Name", S}, {L"Persistent", B}, {L"RemoteName", S}}),
         {L"Name"}, MakeNothing},
    };
    return classes;
}

}  // namespace

// Class names are compared without regard to case, as WMI does. The result belongs to the table
// and must not be freed; it is null for an unknown class, which a caller with a name from outside
// has to check.
const ClassDef* FindClass(std::wstring_view name) {
    for (const ClassDef& c : Classes())
        if (com::EqualNoCase(c.name, name)) return &c;
    return nullptr;
}

}  // namespace wmi
