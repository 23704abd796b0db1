/*
 * Keeps one copy of the system version record; a failed read leaves it zeroed.
 */
#include "platform_version.h"

namespace {
OSVERSIONINFOA g_version{};
}

void ReadPlatformVersion() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (!GetVersionExA(&version)) version = {};
  g_version = version;
}

const OSVERSIONINFOA& PlatformVersion() { return g_version; }
