// The library's two exports, looked up by name by every program that uses
// it. Both use the standard Windows calling convention (the callee removes
// its arguments).
#pragma once

#include <windows.h>

#include "hci_status.h"

WIN32_BEGIN_DECLS

// op, class, offset, length, instance key (or NULL), buffer -> HciStatus.
WIN32_EXPORT DWORD WINAPI CHCIRequest(LONG op, LONG class_number, DWORD offset, DWORD length, void* key,
                                      void* buffer);

// Writes the interface version and answers 0 (1 for a NULL pointer).
WIN32_EXPORT DWORD WINAPI CHCIGetVersion(DWORD* version);

WIN32_END_DECLS

// The exact types a caller binds the exports to.
typedef DWORD(WINAPI* PFN_CHCIRequest)(LONG, LONG, DWORD, DWORD, void*, void*);
typedef DWORD(WINAPI* PFN_CHCIGetVersion)(DWORD*);
