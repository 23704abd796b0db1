// What the file calls share with the rest of the library: their handles,
// which live in this process (not in the server), and the machine's
// standard environment.
#pragma once

#include <windows.h>

namespace files {

// File and search handles are kept here, from 0x40000000 up in fours: a
// range the server never hands out.
bool IsClientHandle(HANDLE handle);
// CloseHandle of such a handle.
BOOL CloseClientHandle(HANDLE handle);
// FlushFileBuffers of such a handle.
BOOL Flush(HANDLE handle);

// windir, SystemRoot (NT), PATH and TEMP, each unless the process has it
// already; called when the process joins its machine.
void SetStandardEnvironment(bool nt);

// The process's error mode (SetErrorMode).
UINT ErrorMode();

// While one lives on a thread, that thread's calls show no critical-error
// box, whatever the process's error mode: the system's own services (WMI)
// run with such boxes off.
class NoCriticalErrorBox {
public:
    NoCriticalErrorBox();
    ~NoCriticalErrorBox();
    NoCriticalErrorBox(const NoCriticalErrorBox&) = delete;
    NoCriticalErrorBox& operator=(const NoCriticalErrorBox&) = delete;
};

}  // namespace files
