// What the loader tells the rest of the platform library about modules.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace win32 {

// The resource section of a loaded module (null: the program), read from
// its file once and kept while it stays loaded. Null when the handle names
// no module; an empty text when the module has no resources.
std::shared_ptr<const std::string> ModuleResources(HMODULE module);

// A file named as LoadLibrary names it (a path, or a plain name through the
// search order, ".DLL" added to a name without extension): its Linux path.
bool FindModuleFile(LPCSTR name, std::string& linux_path);

// The ".rsrc" section of an ELF file: 0 with the bytes (empty when it has
// none), ERROR_FILE_NOT_FOUND, or ERROR_BAD_EXE_FORMAT for a damaged file.
DWORD ReadResourceSection(const std::string& linux_path, std::string& section);

// DLL_PROCESS_DETACH for every module still attached, in reverse load
// order; the process is ending.
void DetachModulesAtExit();

}  // namespace win32
