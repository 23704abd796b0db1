/*
 * Stores an event record as one binary value under HKEY_LOCAL_MACHINE, which the calling process
 * must be allowed to write.
 */
#include <windows.h>

#include "dmi_event_record.h"

bool WriteDmiEventRecord(const char* value_name, const DmiEventRecord& record) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDmiEventKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return false;
  // The result is held until the key is closed, so both outcomes release the handle.
  const LONG written =
      RegSetValueExA(key, value_name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&record), sizeof record);
  RegCloseKey(key);
  return written == ERROR_SUCCESS;
}
