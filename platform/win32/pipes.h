// Named pipes beside the files: what CreateFileA, ReadFile, WriteFile and
// CloseHandle hand over for a pipe.
#pragma once

#include <windows.h>

namespace pipes {

// "\\.\pipe\NAME", without regard to the case of "pipe".
bool IsPipeName(LPCSTR name);
HANDLE Open(LPCSTR name, DWORD access, LPSECURITY_ATTRIBUTES attributes);
BOOL Read(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped);
BOOL Write(HANDLE handle, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
// Ends the handle's overlapped requests still waiting and waits for their helpers.
void BeforeClose(HANDLE handle);

}  // namespace pipes
