// Device descriptor blocks, the loader (VXDLDR) and the control messages.
#include "devices.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "host.h"
#include "kernel.h"
#include "state.h"
#include "../shared/win32_errors.h"

namespace vmm::devices {

// One driver, held by shared pointers: the list has one, and callers that opened it and its
// running threads hold more. The object can therefore outlive its place in the list and even its
// module, so loaded or ddb has to be checked before the descriptor block is used.
struct Device {
    std::string name;       // what "\\.\NAME" matches, upper case
    std::string file_name;  // the module's file, empty for the platform's own
    std::string module_name;
    DDB* ddb = nullptr;
    void* module = nullptr;
    bool dynamic = false;
    bool listed = false;    // the platform's own, shown in the loader's list as loaded from its file
    // Turns false when the driver leaves the list; holders of a pointer see by it that the driver
    // is gone.
    bool loaded = true;
    std::uint32_t loads = 0;    // dynamic loads not yet unloaded
    std::uint32_t threads = 0;  // ring-0 threads it started that still run
    bool close_pending = false; // unloaded while its threads ran
    // Its strings point into file_name and module_name above, so those must not change once
    // FillInfo has run.
    DeviceInfo info{};
};

namespace {

using namespace win32_errors;

// Built on first use, so a driver can be added before the static objects of this file would have
// been set up.
std::vector<std::shared_ptr<Device>>& List() {
    static std::vector<std::shared_ptr<Device>> list;
    return list;
}

bool g_booted = false;

std::vector<BootStep>& BootSteps() {
    static std::vector<BootStep> steps;
    return steps;
}
// Set by Send and by ring-0 threads; _VWIN32_CreateRing0Thread reads it to find the owner of a new
// thread.
thread_local Device* t_device = nullptr;  // whose control procedure runs

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The name field is eight characters, padded and not necessarily zero-terminated, hence the
// explicit length: "VCD" and five blanks become "VCD".
std::string Trimmed(const DeviceName& n) {
    std::string s(n.text, 8);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

bool EndsWithVxd(const std::string& s) {
    // The name must be longer than the extension, so a bare ".VXD" does not count.
    return s.size() > 4 && ::strcasecmp(s.c_str() + s.size() - 4, ".VXD") == 0;
}

// The file of that name in a folder, matched without regard to case.
std::string FindFile(const std::string& folder, const std::string& name) {
    DIR* dir = ::opendir(folder.c_str());
    // A missing folder and a missing file both give an empty string. Should several names differ
    // only in case, the last one read is taken.
    if (dir == nullptr) return {};
    std::string found;
    while (dirent* entry = ::readdir(dir))
        if (::strcasecmp(entry->d_name, name.c_str()) == 0) found = folder + "/" + entry->d_name;
    ::closedir(dir);
    return found;
}

std::uint32_t Send(Device& device, std::uint32_t message, ControlRegs& regs) {
    // A device without a control procedure answers 0, which the init messages take as success.
    if (!device.loaded || device.ddb == nullptr || device.ddb->control_proc == nullptr) return 0;
    // A control procedure may send a message to another driver on the same thread, so the outer
    // device is put back afterwards.
    Device* outer = t_device;
    t_device = &device;
    std::uint32_t result = device.ddb->control_proc(message, regs);
    t_device = outer;
    return result;
}

std::uint32_t Send(Device& device, std::uint32_t message) {
    ControlRegs regs;
    return Send(device, message, regs);
}

// Closes the module and clears the pointer to its descriptor block, which was reached through that
// module. Call it only when no thread of the driver can still be running its code.
void FinishUnload(Device& device) {
    if (device.module != nullptr) ::dlclose(device.module);
    device.module = nullptr;
    device.ddb = nullptr;
    device.close_pending = false;
}

void Unload(const std::shared_ptr<Device>& device) {
    // The exit message has to go out first, since Send ignores a device that is no longer marked
    // loaded.
    Send(*device, Sys_Dynamic_Device_Exit);
    device->loaded = false;
    // The argument must be the caller's own pointer and not a reference to the list's element,
    // which this erases.
    std::erase(List(), device);
    host::Log("driver " + device->file_name + " unloaded");
    // A ring-0 thread of the driver may still run its code: the module
    // stays until the last one ends.
    if (device->threads == 0)
        FinishUnload(*device);
    else
        device->close_pending = true;
}

// Loads a module and finds its descriptor block; null with a reason.
std::shared_ptr<Device> LoadModule(const std::string& file_name, std::string& error) {
    std::string path = FindFile(host::SystemFolder(), file_name);
    if (path.empty()) {
        error = "no such file";
        return nullptr;
    }
    // RTLD_NOW makes a missing symbol fail here with a reason and not later in the middle of a
    // call; RTLD_LOCAL keeps one driver's symbols from being used to resolve another's.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = ::dlerror();
        error = why ? why : "cannot load";
        return nullptr;
    }
    // The symbol is a variable that holds the address of the block, so it is dereferenced once
    // more, and each level is checked.
    auto* entry = static_cast<DDB* const*>(::dlsym(module, VXD_ORDINAL_1_SYMBOL));
    if (entry == nullptr || *entry == nullptr || (*entry)->control_proc == nullptr) {
        ::dlclose(module);
        error = "no device descriptor block";
        return nullptr;
    }
    auto device = std::make_shared<Device>();
    device->module = module;
    device->ddb = *entry;
    device->file_name = Upper(file_name);
    // The name comes from the descriptor block, not from the file, so a driver can answer to a
    // name its file does not have.
    device->module_name = Trimmed(device->ddb->name);
    device->name = Upper(device->module_name);
    return device;
}

// Needs the names and ddb to be set already, as it stores pointers to them. The link to the next
// entry is made anew by VXDLDR_GetDeviceList.
void FillInfo(Device& d) {
    d.info.file_name = d.file_name.c_str();
    d.info.module_name = d.module_name.c_str();
    d.info.device_id = d.ddb->device_id;
    d.info.flags = 0;
    d.info.ddb = d.ddb;
    d.info.object_size = d.ddb->object_size;
    d.info.next = nullptr;
}

std::shared_ptr<Device> FindByName(const std::string& name) {
    std::string want = Upper(name);
    // Matches the device name or the whole file name; the platform's own devices have an empty
    // file name and go by name only.
    for (auto& d : List())
        if (d->name == want || (!d->file_name.empty() && d->file_name == want)) return d;
    return nullptr;
}

// The static drivers SYSTEM.INI lists in [386Enh] ("device=NAME.VXD");
// "*NAME" entries are the system's own and have no file here.
std::vector<std::string> StaticDrivers() {
    std::vector<std::string> files;
    std::string system = host::SystemFolder();
    // SYSTEM.INI is looked for in the parent of the system folder.
    std::string windows = system.substr(0, system.rfind('/'));
    std::string ini = FindFile(windows, "SYSTEM.INI");
    if (ini.empty()) return files;
    std::ifstream in(ini);
    std::string line;
    bool section = false;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line[0] == '[') {
            // Any other section heading switches reading off again, and a second [386Enh] switches
            // it back on.
            section = ::strcasecmp(line.c_str(), "[386Enh]") == 0;
            continue;
        }
        // "device=" is 7 characters, so a line shorter than 8 has no value after it.
        if (!section || line.size() < 8 || ::strncasecmp(line.c_str(), "device=", 7) != 0) continue;
        std::string file = line.substr(7);
        if (!file.empty() && file[0] != '*') files.push_back(file);
    }
    return files;
}

}  // namespace

bool SystemFileExists(const std::string& relative) {
    std::string path = host::SystemFolder();
    // Resolves one path part at a time, as FindFile matches case only within a single folder. For
    // "a/b.vxd" it looks for "a" in 0 to 1, then for "b.vxd" in 2 to 7, and stops at 8.
    for (std::size_t at = 0; at <= relative.size();) {
        // Without another slash, find gives npos and min turns it into the end of the string.
        std::size_t end = std::min(relative.find('/', at), relative.size());
        path = FindFile(path, relative.substr(at, end - at));
        if (path.empty()) return false;
        at = end + 1;
    }
    return true;
}

DDB* DdbOf(const Device& device) { return device.loaded ? device.ddb : nullptr; }

void AddBootStep(BootStep step) { BootSteps().push_back(step); }

// Adds a device that is neither dynamic nor listed: it can be opened and found, but the loader
// neither unloads it nor shows it.
void AddBuiltin(const std::string& name, DDB* ddb) {
    auto device = std::make_shared<Device>();
    device->name = Upper(name);
    device->module_name = Trimmed(ddb->name);
    device->ddb = ddb;
    FillInfo(*device);
    List().push_back(device);
}

// Like AddBuiltin, but with a file name and marked as listed, so it appears in the loader's list.
// It is not dynamic, so the loader will not unload it.
void AddLoadedDriver(const std::string& file_name, DDB* ddb) {
    auto device = std::make_shared<Device>();
    device->file_name = Upper(file_name);
    device->module_name = Trimmed(ddb->name);
    device->name = Upper(device->module_name);
    device->ddb = ddb;
    device->listed = true;
    FillInfo(*device);
    List().push_back(device);
}

// Loads the static drivers, sorts them, then sends each init message to all of them before the
// next message. On NT no driver is loaded and no boot step runs, but the machine still counts as
// booted, or Open would wait forever.
void Boot() {
    if (!host::IsNt()) {
        std::vector<std::shared_ptr<Device>> loaded;
        for (const std::string& file : StaticDrivers()) {
            std::string error;
            auto device = LoadModule(file, error);
            if (device == nullptr) {
                host::Log("driver " + file + " not loaded: " + error);
                continue;
            }
            FillInfo(*device);
            loaded.push_back(device);
        }
        // A stable sort keeps drivers of equal init order in the order SYSTEM.INI names them.
        std::stable_sort(loaded.begin(), loaded.end(),
                         [](const auto& a, const auto& b) { return a->ddb->init_order < b->ddb->init_order; });
        // All are listed before the first init message, so a driver can already find the others
        // from its own init.
        for (auto& d : loaded) List().push_back(d);
        // A driver that fails an init message is dropped before the next.
        for (std::uint32_t message : {Sys_Critical_Init, Device_Init, Init_Complete}) {
            // Runs over a copy, because a failing driver is erased from loaded inside the loop.
            for (auto& d : std::vector(loaded)) {
                // For the init messages 0 means success and anything else failure.
                if (Send(*d, message) == 0) continue;
                host::Log("driver " + d->file_name + " failed its init message " + std::to_string(message));
                d->loaded = false;
                std::erase(List(), d);
                std::erase(loaded, d);
                FinishUnload(*d);
            }
            // The platform's steps come after the drivers have handled the same message.
            for (BootStep step : BootSteps()) step(message);
        }
    }
    // Set before the wake-up, so that threads waiting in Open find it true when they look again.
    g_booted = true;
    kernel::WakeAll();
}

void Shutdown() {
    // A reversed copy: later drivers go first, and a driver that changes the list while it shuts
    // down does not disturb the loops. All get System_Exit before any gets Sys_Critical_Exit.
    auto all = List();
    std::reverse(all.begin(), all.end());
    for (std::uint32_t message : {System_Exit, Sys_Critical_Exit})
        for (auto& d : all) Send(*d, message);
}

std::uint32_t Open(const std::string& name, std::uint32_t handle, std::uint32_t process_id,
                   std::shared_ptr<Device>& device, bool* counted_load) {
    // Waits until Boot is done, as the static drivers are not all in place before that.
    kernel::WaitUntil([] { return g_booted; }, kernel::kInfinite);
    *counted_load = false;
    bool load = EndsWithVxd(name) && !host::IsNt();
    std::string base = EndsWithVxd(name) ? name.substr(0, name.size() - 4) : name;
    auto found = FindByName(base);
    // Opening a driver file loads it, or counts one more load of it.
    if (load && (found == nullptr || found->dynamic)) {
        if (VXDLDR_LoadDevice(name.c_str(), VXDLDR_INIT_DEVICE, nullptr, nullptr) != 0) return kErrorFileNotFound;
        *counted_load = true;
        found = FindByName(base);
    }
    if (found == nullptr) return kErrorFileNotFound;
    DIOCParams params{};
    params.dwIoControlCode = DIOC_OPEN;
    params.hDevice = handle;
    params.tagProcess = process_id;
    std::uint32_t result = IoControl(found, params);
    // The driver refused to be opened. A load counted above is given back, which unloads the
    // driver if it was the only one. The caller sees access denied as it is and any other code as
    // not supported.
    if (result != 0) {
        if (*counted_load) VXDLDR_UnloadDevice(0xFFFF, found->module_name.c_str());
        *counted_load = false;
        return result == kErrorAccessDenied ? kErrorAccessDenied : kErrorNotSupported;
    }
    device = found;
    return 0;
}

// give_back_load must be what Open reported in counted_load; otherwise the count of loads no
// longer matches the open handles.
void Close(const std::shared_ptr<Device>& device, bool give_back_load, std::uint32_t handle,
           std::uint32_t process_id) {
    if (!device->loaded) return;
    DIOCParams params{};
    params.dwIoControlCode = DIOC_CLOSEHANDLE;
    params.hDevice = handle;
    params.tagProcess = process_id;
    IoControl(device, params);
    // loaded is asked again because the driver may have been unloaded while it handled the close
    // message.
    if (give_back_load && device->dynamic && device->loaded)
        VXDLDR_UnloadDevice(0xFFFF, device->module_name.c_str());
}

std::uint32_t IoControl(const std::shared_ptr<Device>& device, DIOCParams& params) {
    if (!device->loaded) return kErrorInvalidHandle;
    params.internal1 = Linear(&Client());
    params.internal2 = Linear(device->ddb);
    std::uint32_t bytes = 0;
    // Gives the driver a place to write the count when the caller passed none. It is a local, so
    // the address holds only during this call.
    if (params.lpcbBytesReturned == 0) params.lpcbBytesReturned = Linear(&bytes);
    ControlRegs regs;
    regs.esi = Linear(&params);
    auto& ring0 = kernel::State().ring0_buffers;
    // The buffers of an outer call are saved and put back, since a driver may cause another
    // IoControl while it handles this one.
    auto outer = ring0;
    ring0 = {{params.lpvInBuffer, params.cbInBuffer}, {params.lpvOutBuffer, params.cbOutBuffer}};
    std::uint32_t result = Send(*device, W32_DeviceIoControl, regs);
    ring0 = std::move(outer);
    return result;
}

}  // namespace vmm::devices

namespace vmm {

using devices::Device;

std::uint32_t VXDLDR_LoadDevice(const char* file_name, std::uint32_t flags, DDB** ddb, std::uint32_t* handle) {
    if (file_name == nullptr) return VXDLDR_ERR_FILE_OPEN_ERROR;
    std::string file(file_name);
    std::string base = devices::EndsWithVxd(file) ? file.substr(0, file.size() - 4) : file;
    if (auto found = devices::FindByName(base)) {
        // A driver that is there for good can be neither loaded again nor unloaded.
        if (!found->dynamic) return VXDLDR_ERR_DEVICE_UNLOADABLE;
        // A repeated load only counts; the driver gets no second init message.
        ++found->loads;
        if (ddb) *ddb = found->ddb;
        if (handle) *handle = Linear(found.get());
        return 0;
    }
    std::string error;
    auto device = devices::LoadModule(file, error);
    if (device == nullptr) {
        host::Log("driver " + file + " not loaded: " + error);
        // Compares with the exact text LoadModule sets, so the two must be changed together.
        return error == "no such file" ? VXDLDR_ERR_FILE_OPEN_ERROR : VXDLDR_ERR_BAD_DEVICE_FILE;
    }
    device->dynamic = true;
    devices::FillInfo(*device);
    // Listed before its init message, so the driver can be found, and can own threads, while it
    // starts.
    devices::List().push_back(device);
    // Any answer but 0 is a refusal, and the load is undone here without an exit message. Without
    // the flag the driver is loaded but not told.
    if ((flags & VXDLDR_INIT_DEVICE) != 0 && devices::Send(*device, Sys_Dynamic_Device_Init) != 0) {
        host::Log("driver " + device->file_name + " refused to start");
        device->loaded = false;
        std::erase(devices::List(), device);
        devices::FinishUnload(*device);
        return VXDLDR_ERR_DEVICE_INIT_FAILED;
    }
    device->loads = 1;
    host::Log("driver " + device->file_name + " loaded");
    if (ddb) *ddb = device->ddb;
    if (handle) *handle = Linear(device.get());
    return 0;
}

std::uint32_t VXDLDR_UnloadDevice(std::uint16_t device_id, const char* name) {
    std::shared_ptr<Device> found;
    // The id 0xFFFF means search by name. Only dynamic drivers are considered, so a static one is
    // reported as not found.
    for (auto& d : devices::List())
        if (d->dynamic && (device_id != 0xFFFF ? d->ddb->device_id == device_id
                                               : name != nullptr && ::strcasecmp(d->module_name.c_str(), name) == 0))
            found = d;
    if (found == nullptr) return VXDLDR_ERR_DEVICE_NOT_FOUND;
    // Each unload takes back one load: after two loads the first unload only counts down, and the
    // second removes the driver.
    if (found->loads > 1) {
        --found->loads;
        return 0;
    }
    found->loads = 0;
    devices::Unload(found);
    return 0;
}

// Links the entries through their own info blocks, and tail always points at the link to fill
// next. No memory is allocated: a later call relinks the same blocks, and an entry lasts only as
// long as its device.
DeviceInfo* VXDLDR_GetDeviceList() {
    DeviceInfo* head = nullptr;
    DeviceInfo** tail = &head;
    for (auto& d : devices::List()) {
        if (!d->dynamic && !d->listed) continue;
        d->info.next = nullptr;
        *tail = &d->info;
        tail = &d->info.next;
    }
    return head;
}

// Ring-0 threads count against the device that started them, so that its
// module stays loaded while one runs.
std::uint32_t _VWIN32_CreateRing0Thread(std::uint32_t, Ring0ThreadProc proc, void* reference) {
    if (proc == nullptr) return 0;
    // Looks for the running device in the list to get a shared pointer to it. A caller outside any
    // listed device's code leaves it null, and the thread then counts against none.
    std::shared_ptr<Device> owner;
    for (auto& d : devices::List())
        if (d.get() == devices::t_device) owner = d;
    // Counted before the thread starts, so an unload in between already sees it and leaves the
    // module in place.
    if (owner) ++owner->threads;
    static std::uint32_t next_handle = 0xC2000000u;
    kernel::Run([proc, reference, owner] {
        struct Done {
            std::shared_ptr<Device> owner;
            // Runs after proc has returned, when the thread has left the driver's code. The last
            // thread of an unloaded driver closes the module that Unload left open.
            ~Done() {
                if (owner == nullptr) return;
                if (--owner->threads == 0 && owner->close_pending) devices::FinishUnload(*owner);
            }
        } done{owner};
        // Threads started from this one then count against the same driver.
        devices::t_device = owner.get();
        proc(reference);
    });
    // The handle is only a fresh number, the first being C2000004h; nothing here looks a thread up
    // by it.
    return next_handle += 4;
}

DDB* Get_DDB(std::uint16_t device_id, const char* name) {
    for (auto& d : devices::List()) {
        if (!d->loaded) continue;
        // An id other than 0 decides alone; the name is compared only when the id is 0.
        if (device_id != 0 && d->ddb->device_id == device_id) return d->ddb;
        if (device_id == 0 && name != nullptr && ::strcasecmp(d->module_name.c_str(), name) == 0) return d->ddb;
    }
    return nullptr;
}

std::uint32_t Directed_Sys_Control(DDB* target, std::uint32_t message, ControlRegs& regs) {
    for (auto& d : devices::List()) {
        if (d->ddb != target || !d->loaded) continue;
        // The sender is ring 0: addresses in its block are ring-0 memory.
        kernel::Caller* outer = kernel::CurrentCaller();
        // The sender's caller is put back after the message, as the sender goes on working for it.
        kernel::SetCurrentCaller(nullptr);
        std::uint32_t result = devices::Send(*d, message, regs);
        kernel::SetCurrentCaller(outer);
        return result;
    }
    return 50;  // no such device
}

}  // namespace vmm
