// A hardware library that answers display 0's class-20 record with one
// monitor and its EDID, as the provider's monitor instrumentation reads it.
#include <cstring>

#include "monitor_edid.h"
#include "monitor_source.h"

WIN32_BEGIN_DECLS

WIN32_EXPORT DWORD WINAPI CHCIGetVersion(DWORD* version) {
  *version = 0x00050001;
  return 0;
}

WIN32_EXPORT DWORD WINAPI CHCIRequest(LONG op, LONG class_number, DWORD offset, DWORD length, void* key,
                                      void* buffer) {
  if (op != 0 || class_number != kClassDisplay || offset != 0 || length != sizeof(HciDisplayInfo) ||
      key == nullptr || *static_cast<unsigned char*>(key) != 0 || buffer == nullptr)
    return 3;
  HciDisplayInfo info{};
  info.monitor_valid = 1;
  std::memcpy(info.edid, kTestMonitorEdid, sizeof info.edid);
  std::strcpy(info.monitor_name, "VRN 1795");
  std::strcpy(info.serial, "17950042");
  info.edid_version = 0x0103;
  std::strcpy(info.maker_id, "VRN");
  std::memcpy(buffer, &info, sizeof info);
  return 0;
}

WIN32_END_DECLS
