// MODHOST.EXE: a program the module tests start on a machine, one action
// per command line; texts go back through the mapping "ModulesTestResult".
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Report(const std::string& text) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "ModulesTestResult");
    if (char* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0))) {
        std::memcpy(view, text.c_str(), std::min<std::size_t>(text.size() + 1, 4096));
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
}

template <class F>
F Entry(HMODULE module, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module, name));
}

}  // namespace

extern "C" WIN32_EXPORT int HostExport() { return 42; }

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    std::string command = argv[1];
    const char* arg = argc > 2 ? argv[2] : "";
    if (command == "where") {  // NAME: the loaded file's path, or the error
        HMODULE module = LoadLibraryA(arg);
        if (module == nullptr) ExitProcess(GetLastError());
        char path[MAX_PATH];
        GetModuleFileNameA(module, path, sizeof path);
        Report(path);
        ExitProcess(0);
    }
    if (command == "bump") {  // NAME COUNT: this process's count after COUNT bumps
        HMODULE module = LoadLibraryA(arg);
        auto bump = Entry<LONG(WINAPI*)()>(module, "TestBump");
        if (bump == nullptr) ExitProcess(1000 + GetLastError());
        LONG count = 0;
        for (int i = std::atoi(argc > 3 ? argv[3] : "1"); i > 0; --i) count = bump();
        ExitProcess(static_cast<UINT>(count));
    }
    if (command == "pin") {  // loads, pins and frees TSTMOD.DLL; ends by returning from main
        HMODULE module = LoadLibraryA("TSTMOD.DLL");
        auto pin = Entry<BOOL(WINAPI*)()>(module, "TestPin");
        auto bump = Entry<LONG(WINAPI*)()>(module, "TestBump");
        if (pin == nullptr || !pin() || !FreeLibrary(module)) return 1;
        if (GetModuleHandleA("tstmod") != module) return 2;
        return bump() == 1 ? 0 : 3;
    }
    if (command == "order") {  // TSTMOD.DLL, then TSTIMP.DLL, both left to the process's end
        if (LoadLibraryA("TSTMOD.DLL") == nullptr || LoadLibraryA("TSTIMP.DLL") == nullptr) return 1;
        return 0;
    }
    if (command == "self") {  // the program's own module
        char path[MAX_PATH];
        GetModuleFileNameA(nullptr, path, sizeof path);
        Report(path);
        HMODULE self = GetModuleHandleA(nullptr);
        if (self != GetModuleHandleA("modhost.exe") || self == nullptr) ExitProcess(1);
        if (*reinterpret_cast<const char*>(self) != 0x7f) ExitProcess(2);  // the ELF header is the base
        auto exported = Entry<int (*)()>(self, "HostExport");
        ExitProcess(exported != nullptr && exported() == 42 ? 0 : 3);
    }
    return 101;
}
