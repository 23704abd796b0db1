// What a module (a DLL, VXD or program built with project_add_module) says
// about itself to the platform's loader.
//
// Exports: a module's symbols are hidden and bound to the module itself
// (-Bsymbolic); WIN32_EXPORT on an `extern "C"` function makes it an export
// that GetProcAddress finds by name.
//
// Entry point: an exported
//     extern "C" WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID);
// Order the loader guarantees: the module's static constructors, then
// DllMain(DLL_PROCESS_ATTACH) once per process; DllMain(DLL_PROCESS_DETACH)
// when its last reference goes (or at process exit, in reverse load order),
// then its static destructors. A FALSE from attach fails the load.
//
// In one source file of the module, at namespace scope:
//   MODULE_SHARED_DATA(Type, name);   data every process sees as one
//   MODULE_ORDINALS({1, "Func"}, ...); exports that callers bind by ordinal
//   MODULE_IMPORTS(MODULE_IMPORT_BY_NAME("X.DLL", "Func", pointer), ...);
//                                     modules and entries bound at load time
#pragma once

#include <type_traits>

#include "windows.h"

// The shared data: a trivial struct that the loader backs, before the
// module's DllMain runs, with the machine's file mapping named after the
// module's file name, made zero-filled by the first process that loads it.
// Its initial value is therefore all zeros whatever the declaration says.
// Other files of the module reach it with `extern Type& name;`.
struct ModuleSharedSection {
    void* address;
    unsigned size;
};

#define MODULE_SHARED_DATA(Type, name)                                                          \
    static_assert(std::is_trivially_copyable_v<Type> && std::is_standard_layout_v<Type>,       \
                  "shared data is plain bytes");                                                \
    struct alignas(4096) ModuleSharedPages_##name {                                             \
        Type value;                                                                             \
    };                                                                                          \
    static ModuleSharedPages_##name module_shared_pages_##name{};                               \
    Type& name = module_shared_pages_##name.value;                                              \
    extern "C" WIN32_EXPORT const ModuleSharedSection ModuleSharedData = {                      \
        &module_shared_pages_##name, sizeof(ModuleSharedPages_##name)}

// Ordinals: GetProcAddress(module, MAKEINTRESOURCE(n)) finds the export the
// table names for n.
struct ModuleOrdinal {
    unsigned ordinal;
    const char* name;
};

#define MODULE_ORDINALS(...) \
    extern "C" WIN32_EXPORT const ModuleOrdinal ModuleOrdinalTable[] = {__VA_ARGS__, {0, nullptr}}

// Imports: the loader loads each named module (the platform's search order)
// before the importing module's DllMain, and stores the entry into the given
// function pointer. A module that cannot be found fails the load with 126,
// an entry it lacks with 127. The imported modules are freed with the
// importing one.
struct ModuleImport {
    const char* module;
    const char* name;  // null: by ordinal
    unsigned ordinal;
    void* slot;        // the function pointer to fill
};

#define MODULE_IMPORT_BY_NAME(module, name, pointer) \
    ModuleImport { module, name, 0, static_cast<void*>(&(pointer)) }
#define MODULE_IMPORT_BY_ORDINAL(module, ordinal, pointer) \
    ModuleImport { module, nullptr, ordinal, static_cast<void*>(&(pointer)) }
#define MODULE_IMPORTS(...) \
    extern "C" WIN32_EXPORT const ModuleImport ModuleImportTable[] = {__VA_ARGS__, {nullptr, nullptr, 0, nullptr}}
