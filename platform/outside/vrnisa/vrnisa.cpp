// vrnisa.dll, the maker's ISA/EISA configuration library of Windows NT 4:
// CISAInit opens the machine's "\\.\VRNISA" (0 when it is there), and
// CISARequest fills the board record of one slot and function from it (0
// when a board is there). Slots and functions as isa_service.h numbers
// them.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "cached_device.h"
#include "isa_service.h"

namespace {

std::atomic<HANDLE> g_device{INVALID_HANDLE_VALUE};

HANDLE Device() { return outside_library::CachedDevice(g_device, isa_service::kDevicePath); }

}  // namespace

extern "C" {

WIN32_EXPORT DWORD WINAPI CISAInit() { return Device() != INVALID_HANDLE_VALUE ? 0 : 1; }

// The record is 341 bytes: the resources and the description.
WIN32_EXPORT DWORD WINAPI CISARequest(const DWORD key[2], void* record) {
  if (key == nullptr || record == nullptr) return 1;
  HANDLE device = Device();
  if (device == INVALID_HANDLE_VALUE) return 1;
  isa_service::Query query{key[0], key[1]};
  isa_service::Answer answer{};
  DWORD returned = 0;
  if (!DeviceIoControl(device, isa_service::kQueryBoard, &query, sizeof query, &answer, sizeof answer, &returned,
                       nullptr) ||
      returned != sizeof answer || answer.served == 0)
    return 1;
  std::memcpy(record, answer.record, sizeof answer.record);
  return 0;
}

}  // extern "C"
