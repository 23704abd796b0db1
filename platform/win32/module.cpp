// The module loader: LoadLibrary and its kin over dlopen, with the
// platform's search order, reference counts, attach and detach hooks,
// shared data sections and load-time imports.
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "client.h"
#include "module_table.h"
#include "paths.h"
#include "system_exports.h"
#include "win32_module.h"

using win32::Call;
using win32::HandleValue;

extern "C" int __cxa_thread_atexit_impl(void (*)(void*), void*, void*);
extern "C" void* __dso_handle;

namespace {

using DllEntry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

struct Module {
    void* dl = nullptr;
    link_map* map = nullptr;
    HMODULE base = nullptr;
    std::string windows_path;
    std::string linux_path;
    std::string file_name;  // upper-case
    dev_t device = 0;
    ino_t inode = 0;
    long references = 1;
    bool attached = false;
    bool attaching = false;  // in DllMain(DLL_PROCESS_ATTACH): not unloaded yet
    DllEntry entry = nullptr;
    HANDLE shared = nullptr;
    std::vector<HMODULE> imports;
    std::shared_ptr<const std::string> resources;
};

// One lock for the table, held while DllMain runs, as the platform's loader
// lock is: a DllMain may load and free modules, but one that waits for a
// thread that loads a module waits for ever.
struct Loader {
    std::recursive_mutex lock;
    std::vector<std::unique_ptr<Module>> modules;  // in load order
    char* system_bases = nullptr;                  // one reserved page per system module
    std::shared_ptr<const std::string> program_resources;
};

Loader& TheLoader() {
    static Loader* loader = new Loader;  // outlives every exit handler
    return *loader;
}

std::string Upper(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

std::string FileNameOf(const std::string& path) {
    std::size_t slash = path.find_last_of("\\/:");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A module name as LoadLibrary takes it: ".DLL" is added to a file name
// without an extension, and a trailing "." means "no extension".
struct ModuleName {
    std::string path;
    std::string file_name;  // upper-case
    bool plain = false;     // no folder: the search order applies
};

ModuleName Normalize(const char* name) {
    ModuleName n;
    n.path = name;
    bool no_extension = !n.path.empty() && n.path.back() == '.';
    if (no_extension) n.path.pop_back();
    n.plain = n.path.find_first_of("\\/:") == std::string::npos;
    std::string file = FileNameOf(n.path);
    if (!no_extension && file.find('.') == std::string::npos) {
        n.path += ".DLL";
        file += ".DLL";
    }
    n.file_name = Upper(file);
    return n;
}

std::string LinuxSelf() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The program's Windows path: as the server started it, else its Linux
// path on (or off) the machine's drive.
std::string ProgramPath() {
    if (const char* image = ::getenv("MACHINE_IMAGE")) return image;
    return paths::LinuxToWindows(win32::MachineDir(), LinuxSelf());
}

// The program's load address: the lowest of its loaded segments.
HMODULE ProgramBase() {
    static HMODULE base = [] {
        std::uintptr_t found = 0;
        ::dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* out) {
                std::uintptr_t lowest = UINTPTR_MAX;
                for (int i = 0; i < info->dlpi_phnum; ++i)
                    if (info->dlpi_phdr[i].p_type == PT_LOAD)
                        lowest = std::min<std::uintptr_t>(lowest, info->dlpi_phdr[i].p_vaddr);
                if (lowest == UINTPTR_MAX) lowest = 0;
                *static_cast<std::uintptr_t*>(out) = (info->dlpi_addr + lowest) & ~std::uintptr_t{0xFFF};
                return 1;  // the first object is the program
            },
            &found);
        return reinterpret_cast<HMODULE>(found);
    }();
    return base;
}

HMODULE SystemBase(int index) {
    Loader& loader = TheLoader();
    if (loader.system_bases == nullptr) {
        void* pages = ::mmap(nullptr, std::size(win32::kSystemModules) * 4096, PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (pages == MAP_FAILED) return nullptr;
        loader.system_bases = static_cast<char*>(pages);
    }
    return reinterpret_cast<HMODULE>(loader.system_bases + index * 4096);
}

// The system module a handle names, or -1.
int SystemIndexOf(HMODULE module) {
    Loader& loader = TheLoader();
    if (loader.system_bases == nullptr) return -1;
    auto offset = reinterpret_cast<char*>(module) - loader.system_bases;
    if (offset < 0 || offset % 4096 != 0 || offset / 4096 >= static_cast<long>(std::size(win32::kSystemModules)))
        return -1;
    return static_cast<int>(offset / 4096);
}

// The system module a name means: a plain name, or one in the system folder.
int SystemIndexOf(const ModuleName& name) {
    int index = win32::SystemModuleIndex(name.file_name);
    if (index >= 0) {
        arena::SystemPage* page = win32::Page();
        if (!win32::SystemModuleExists(index, {page->platform == 2, page->major_version})) return -1;
    }
    if (index < 0 || name.plain) return index;
    return Upper(FolderOf(name.path)) == Upper(paths::SystemFolder(win32::IsNt())) ? index : -1;
}

Module* Find(HMODULE module) {
    for (auto& m : TheLoader().modules)
        if (m->base == module) return m.get();
    return nullptr;
}

Module* FindByFileName(const std::string& upper_name) {
    for (auto& m : TheLoader().modules)
        if (m->file_name == upper_name) return m.get();
    return nullptr;
}

Module* FindByFile(const std::string& linux_path) {
    struct stat st{};
    if (::stat(linux_path.c_str(), &st) != 0) return nullptr;
    for (auto& m : TheLoader().modules)
        if (m->device == st.st_dev && m->inode == st.st_ino) return m.get();
    return nullptr;
}

// A symbol the module itself defines (dlsym also searches its dependencies).
void* OwnSymbol(void* dl, link_map* map, const char* name) {
    void* symbol = ::dlsym(dl, name);
    if (symbol == nullptr) return nullptr;
    Dl_info info{};
    link_map* owner = nullptr;
    if (::dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner != map)
        return nullptr;
    return symbol;
}

void* OwnSymbol(const Module& m, const char* name) { return OwnSymbol(m.dl, m.map, name); }

void Detach(Module& m, LPVOID reserved) {
    if (!m.attached) return;
    m.attached = false;
    if (m.entry != nullptr) m.entry(m.base, DLL_PROCESS_DETACH, reserved);
}

// Drops a module from the table and from the process.
void Unload(Module* m) {
    Loader& loader = TheLoader();
    auto it = std::find_if(loader.modules.begin(), loader.modules.end(), [&](auto& p) { return p.get() == m; });
    if (it == loader.modules.end()) return;
    std::unique_ptr<Module> owned = std::move(*it);
    loader.modules.erase(it);
    for (auto import = owned->imports.rbegin(); import != owned->imports.rend(); ++import) FreeLibrary(*import);
    if (owned->shared != nullptr) CloseHandle(owned->shared);
    ::dlclose(owned->dl);  // runs the module's static destructors
}

// Backs the module's shared data with the machine's mapping of its name.
DWORD MapSharedData(Module& m) {
    auto* section = static_cast<const ModuleSharedSection*>(OwnSymbol(m, "ModuleSharedData"));
    if (section == nullptr) return 0;
    auto address = reinterpret_cast<std::uintptr_t>(section->address);
    if (section->size == 0 || address % 4096 != 0 || section->size % 4096 != 0) return ERROR_BAD_EXE_FORMAT;
    // Every process of every account shares it.
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    std::string name = "ModuleSharedData_" + m.file_name;
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, section->size, name.c_str());
    if (mapping == nullptr) return GetLastError();
    m.shared = mapping;
    proto::MapView::Reply reply{};
    std::vector<int> fds;
    DWORD error = Call(proto::MapView{HandleValue(mapping), FILE_MAP_WRITE}, {}, &reply, nullptr, &fds);
    if (error == 0 && (fds.size() != 1 || reply.size < section->size)) error = ERROR_BAD_EXE_FORMAT;
    if (error == 0 && ::mmap(section->address, section->size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                             fds[0], 0) == MAP_FAILED)
        error = ERROR_NOT_ENOUGH_MEMORY;
    wire::CloseAll(fds);
    return error;
}

DWORD BindImports(Module& m) {
    auto* import = static_cast<const ModuleImport*>(OwnSymbol(m, "ModuleImportTable"));
    for (; import != nullptr && import->module != nullptr; ++import) {
        HMODULE target = LoadLibraryA(import->module);
        if (target == nullptr) return GetLastError() == ERROR_DLL_INIT_FAILED ? ERROR_DLL_INIT_FAILED : ERROR_MOD_NOT_FOUND;
        m.imports.push_back(target);
        if (import->name == nullptr && (import->ordinal == 0 || import->ordinal > 0xFFFF)) return ERROR_PROC_NOT_FOUND;
        FARPROC proc = GetProcAddress(target, import->name != nullptr ? import->name : MAKEINTRESOURCEA(import->ordinal));
        if (proc == nullptr) return ERROR_PROC_NOT_FOUND;
        std::memcpy(import->slot, &proc, sizeof proc);
    }
    return 0;
}

void DetachAtExit() { win32::DetachModulesAtExit(); }

// A program that returns from main ends in exit(), which destroys the main
// thread's thread-locals (its machine connection among them) before the
// atexit handlers run. So the main thread also detaches the modules from a
// thread-local destructor of its own, made after a round trip so that it
// is newer than the connection's and runs before them.
void DetachBeforeTheMainThreadEnds() {
    static bool registered = false;
    if (registered || ::syscall(SYS_gettid) != ::getpid()) return;
    DWORD ignored;
    GetExitCodeProcess(GetCurrentProcess(), &ignored);
    registered = __cxa_thread_atexit_impl([](void*) { win32::DetachModulesAtExit(); }, nullptr, &__dso_handle) == 0;
}

HMODULE Load(const std::string& windows, const std::string& linux_path, DWORD& error) {
    ::dlerror();
    void* dl = ::dlopen(linux_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        const char* why = ::dlerror();
        std::string text = why != nullptr ? why : "";
        error = text.find("undefined symbol") != std::string::npos ? ERROR_PROC_NOT_FOUND
                : text.find("invalid ELF header") != std::string::npos || text.find("file too short") != std::string::npos ||
                        text.find("wrong ELF class") != std::string::npos
                    ? ERROR_BAD_EXE_FORMAT
                    : ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    auto m = std::make_unique<Module>();
    m->dl = dl;
    if (::dlinfo(dl, RTLD_DI_LINKMAP, &m->map) != 0 || m->map == nullptr) {
        ::dlclose(dl);
        error = ERROR_BAD_EXE_FORMAT;
        return nullptr;
    }
    m->base = reinterpret_cast<HMODULE>(m->map->l_addr);
    m->linux_path = linux_path;
    m->windows_path = windows;
    m->file_name = Upper(FileNameOf(windows));
    struct stat st{};
    if (::stat(linux_path.c_str(), &st) == 0) {
        m->device = st.st_dev;
        m->inode = st.st_ino;
    }
    m->entry = reinterpret_cast<DllEntry>(OwnSymbol(*m, "DllMain"));
    Module* module = m.get();
    TheLoader().modules.push_back(std::move(m));
    error = MapSharedData(*module);
    if (error == 0) error = BindImports(*module);
    if (error == 0) {
        module->attached = true;
        module->attaching = true;
        if (module->entry != nullptr && !module->entry(module->base, DLL_PROCESS_ATTACH, nullptr)) {
            Detach(*module, nullptr);  // as the platform does after a failed attach
            error = ERROR_DLL_INIT_FAILED;
        }
        module->attaching = false;
        if (error == 0 && module->references <= 0) {  // freed by its own attach
            Detach(*module, nullptr);
            error = ERROR_DLL_INIT_FAILED;
        }
    }
    if (error != 0) {
        Unload(module);
        return nullptr;
    }
    // Registered after the module's constructors registered its
    // destructors, so that at exit DllMain detaches first. A module
    // without DllMain needs none.
    if (module->entry != nullptr) {
        DetachBeforeTheMainThreadEnds();
        std::atexit(DetachAtExit);
    }
    return module->base;
}

// The Windows and Linux path of a module file named as LoadLibrary names it.
bool Resolve(const ModuleName& name, std::string& windows, std::string& linux_path) {
    const std::string& machine = win32::MachineDir();
    return paths::FindInSearchOrder(machine, win32::IsNt(), name.path, "", ProgramPath(), windows, linux_path);
}

DWORD CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
    if (size == 0) return 0;
    if (text.size() < size) {
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        return static_cast<DWORD>(text.size());
    }
    // Truncated: as much as fits with its terminator, and the buffer's size.
    std::memcpy(buffer, text.data(), size - 1);
    buffer[size - 1] = '\0';
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

}  // namespace

namespace win32 {

std::shared_ptr<const std::string> ModuleResources(HMODULE module) {
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    std::shared_ptr<const std::string>* cache = nullptr;
    std::string path;
    if (module == nullptr || module == ProgramBase()) {
        cache = &loader.program_resources;
        path = LinuxSelf();
    } else if (Module* m = Find(module)) {
        cache = &m->resources;
        path = m->linux_path;
    } else if (SystemIndexOf(module) >= 0) {
        return std::make_shared<const std::string>();
    } else {
        return nullptr;
    }
    if (*cache == nullptr) {
        auto section = std::make_shared<std::string>();
        ReadResourceSection(path, *section);
        *cache = std::move(section);
    }
    return *cache;
}

bool FindModuleFile(LPCSTR name, std::string& linux_path) {
    if (name == nullptr || *name == '\0') return false;
    std::string windows;
    return Resolve(Normalize(name), windows, linux_path);
}

void DetachModulesAtExit() {
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    for (std::size_t i = loader.modules.size(); i-- > 0;)
        if (i < loader.modules.size()) Detach(*loader.modules[i], reinterpret_cast<LPVOID>(1));
}

}  // namespace win32

extern "C" {

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
        ::SetLastError(lpLibFileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Blanks after the name are no part of it.
    std::string given = lpLibFileName;
    given.erase(given.find_last_not_of(' ') + 1);
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    ModuleName name = Normalize(given.c_str());
    int system = SystemIndexOf(name);
    if (system >= 0) return SystemBase(system);
    // A plain name means the loaded module of that file name, if there is one.
    Module* loaded = name.plain ? FindByFileName(name.file_name) : nullptr;
    std::string windows, linux_path;
    if (loaded == nullptr) {
        if (!Resolve(name, windows, linux_path)) {
            ::SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        loaded = FindByFile(linux_path);
    }
    if (loaded != nullptr) {
        ++loaded->references;
        return loaded->base;
    }
    DWORD saved = GetLastError();
    DWORD error = 0;
    HMODULE module = Load(paths::LinuxToWindows(win32::MachineDir(), linux_path), linux_path, error);
    ::SetLastError(module != nullptr ? saved : error);
    return module;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    if (hLibModule == ProgramBase() || SystemIndexOf(hLibModule) >= 0) return TRUE;
    Module* m = Find(hLibModule);
    if (m == nullptr) {
        ::SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (--m->references > 0 || m->attaching) return TRUE;
    Detach(*m, nullptr);
    Unload(m);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    void* symbol = nullptr;
    if (lpProcName == nullptr) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (int system = SystemIndexOf(hModule); system >= 0) {
        // The platform library's own exports, as this Windows version has them.
        static link_map* self = [] {
            Dl_info info{};
            link_map* map = nullptr;
            ::dladdr1(reinterpret_cast<void*>(&GetProcAddress), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP);
            return map;
        }();
        arena::SystemPage* page = win32::Page();
        if (!IS_INTRESOURCE(lpProcName) &&
            win32::SystemExportExists(system, lpProcName, {page->platform == 2, page->major_version}))
            symbol = OwnSymbol(RTLD_DEFAULT, self, lpProcName);
    } else if (hModule == nullptr || hModule == ProgramBase()) {
        static void* program = ::dlopen(nullptr, RTLD_NOW);
        static link_map* map = [] {
            link_map* m = nullptr;
            ::dlinfo(program, RTLD_DI_LINKMAP, &m);
            return m;
        }();
        if (!IS_INTRESOURCE(lpProcName)) symbol = OwnSymbol(program, map, lpProcName);
    } else if (Module* m = Find(hModule)) {
        const char* name = lpProcName;
        if (IS_INTRESOURCE(lpProcName)) {
            auto ordinal = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(lpProcName));
            name = nullptr;
            auto* table = static_cast<const ModuleOrdinal*>(OwnSymbol(*m, "ModuleOrdinalTable"));
            for (; table != nullptr && table->name != nullptr && name == nullptr; ++table)
                if (table->ordinal == ordinal) name = table->name;
        }
        if (name != nullptr) symbol = OwnSymbol(*m, name);
    } else {
        ::SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (symbol == nullptr) ::SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(symbol);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
    if (lpModuleName == nullptr) return ProgramBase();
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    ModuleName name = Normalize(lpModuleName);
    if (int system = SystemIndexOf(name); system >= 0) return SystemBase(system);
    if (name.plain) {
        if (Module* m = FindByFileName(name.file_name)) return m->base;
        if (Upper(FileNameOf(ProgramPath())) == name.file_name) return ProgramBase();
    } else {
        std::string linux_path;
        if (paths::WindowsToLinux(win32::MachineDir(), name.path, linux_path)) {
            if (Module* m = FindByFile(linux_path)) return m->base;
            struct stat a{}, b{};
            if (::stat(linux_path.c_str(), &a) == 0 && ::stat("/proc/self/exe", &b) == 0 && a.st_dev == b.st_dev &&
                a.st_ino == b.st_ino)
                return ProgramBase();
        }
    }
    ::SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    if (lpFilename == nullptr && nSize != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    std::string path;
    if (hModule == nullptr || hModule == ProgramBase()) {
        path = ProgramPath();
    } else if (int system = SystemIndexOf(hModule); system >= 0) {
        path = paths::SystemFolder(win32::IsNt()) + "\\" + std::string(win32::kSystemModules[system]);
    } else if (Module* m = Find(hModule)) {
        path = m->windows_path;
    } else {
        ::SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyOut(path, lpFilename, nSize);
}

}  // extern "C"
