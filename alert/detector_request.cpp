// The detectors' and probes' one way to the library.
#include "device_detectors.h"
#include "library_binding.h"

DWORD detectors::Get(LONG class_number, DWORD offset, DWORD length, const void* key, void* buffer) {
  if (g_pfnCHCIRequest == nullptr) return 10;  // not bound: nothing there
  return g_pfnCHCIRequest(0, class_number, offset, length, const_cast<void*>(key), buffer);
}
