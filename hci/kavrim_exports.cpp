/*
 * Forwards each exported request, with the module's request class table, to the common request
 * entry, and answers the interface version.
 */
#include "kavrim.h"

#include "request.h"

DWORD WINAPI CHCIRequest(LONG op, LONG class_number, DWORD offset, DWORD length, void* key, void* buffer) {
  return HciRequestEntry(RequestClassTable, op, class_number, offset, length, key, buffer);
}

DWORD WINAPI CHCIGetVersion(DWORD* version) {
  if (version == nullptr) return HCI_ERROR_INVALID_REQUEST;
  *version = kHciInterfaceVersion;
  return HCI_SUCCESS;
}
