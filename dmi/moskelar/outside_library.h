// The libraries the event library loads for the length of one call, each
// by its full path: from the folders of the alert program's App Paths
// entry, else from the system folder; never by a bare name, which the
// loader would look up in the host's current folder first.
#pragma once

#include <windows.h>

HMODULE LoadOutsideLibrary(LPCSTR library);

template <class F>
F BindEntry(HMODULE module, LPCSTR name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
