/*
 * Loads the hardware interface library and publishes its two entry points through process-wide
 * pointers; LoadHciLibrary must have answered kBound before HciVersionMatches can succeed.
 */
#include "library_binding.h"

PFN_CHCIRequest g_pfnCHCIRequest = nullptr;
PFN_CHCIGetVersion g_pfnCHCIGetVersion = nullptr;

namespace {

template <class F>
F Bind(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

HciBinding LoadHciLibrary(HMODULE& module) {
  module = LoadAppPathLibrary(kAlertProgramName, kHciLibraryName);
  if (module == nullptr) return HciBinding::kNotLoaded;
  auto get_version = Bind<PFN_CHCIGetVersion>(module, "CHCIGetVersion");
  auto request = Bind<PFN_CHCIRequest>(module, "CHCIRequest");
  if (get_version == nullptr || request == nullptr) return HciBinding::kMissingEntry;
  // Stored only after both were found, so the pointers are never half set. When an entry is
  // missing, module still holds the loaded library.
  g_pfnCHCIGetVersion = get_version;
  g_pfnCHCIRequest = request;
  return HciBinding::kBound;
}

bool HciVersionMatches() {
  DWORD version = 0;
  return g_pfnCHCIGetVersion != nullptr && g_pfnCHCIGetVersion(&version) == 0 && version == kHciInterfaceVersion;
}
