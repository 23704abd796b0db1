/*
 * Fills in a caller's SECURITY_ATTRIBUTES, pointing it on NT at one static descriptor that the
 * first call builds.
 */
#include "security_attributes.h"

#include <mutex>

#include "platform_version.h"

bool InitNullDaclSecurity(SECURITY_ATTRIBUTES* attributes, BOOL inherit) {
  static SECURITY_DESCRIPTOR descriptor;
  static bool built = false;
  static std::once_flag once;
  attributes->nLength = sizeof *attributes;
  attributes->bInheritHandle = inherit;
  attributes->lpSecurityDescriptor = nullptr;
  if (PlatformValue() != kPlatformNt) return true;
  // The outcome is kept either way: after a failed build, later calls on NT return false too.
  std::call_once(once, [] {
    built = InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
  });
  if (!built) return false;
  attributes->lpSecurityDescriptor = &descriptor;
  return true;
}
