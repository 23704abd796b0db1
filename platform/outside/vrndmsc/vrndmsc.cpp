// VRNDMSC.DLL: a stand-in of the maker's SCSI information library. It
// follows the library's field-handler convention (a request window over
// the record, whole fields only) and asks the machine's "\\.\VRNSCSI" for
// the records of each address, so every request sees the hardware as it is
// now. What it caches is the open device handle, which CleanUpScsi drops.
//
// Statuses: 0 done; 1 a NULL key, a range outside the record or a window
// that does not start on a field or cuts one; 3 no such controller, bus,
// target, logical unit or disk; 10 the device cannot be asked.
#include <windows.h>

#include <cstring>

#include "cached_device.h"
#include "scsi_service.h"

namespace {

std::atomic<HANDLE> g_device{INVALID_HANDLE_VALUE};

HANDLE Device() { return outside_library::CachedDevice(g_device, scsi_service::kDevicePath); }

template <class Record>
HciStatus Serve(const HciRecordLayout& layout, Record scsi_service::Answer::*member, scsi_service::Found level,
                uint8_t* base, void* key, uint32_t offset, uint32_t length, uint32_t space, unsigned key_bytes) {
  if (key == nullptr || base == nullptr) return HCI_ERROR_INVALID_REQUEST;
  if (offset > sizeof(Record) || length > sizeof(Record) - offset) return HCI_ERROR_INVALID_REQUEST;
  scsi_service::Query query{};
  query.space = static_cast<uint8_t>(space);
  std::memcpy(&query.address, key, key_bytes);
  HANDLE device = Device();
  if (device == INVALID_HANDLE_VALUE) return HCI_ERROR_NOT_PRESENT;
  scsi_service::Answer answer{};
  DWORD returned = 0;
  if (!DeviceIoControl(device, scsi_service::kQueryAddress, &query, sizeof query, &answer, sizeof answer, &returned,
                       nullptr) ||
      returned != sizeof answer)
    return HCI_ERROR_NOT_PRESENT;
  if (!(answer.found & level)) return HCI_ERROR_INSTANCE_NOT_FOUND;
  // The caller's bytes start `offset` past the record base it handed in.
  auto* buffer = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(base) + offset);
  return HciServeRecord(layout, HciRecordWindow{buffer, offset, length}, &(answer.*member));
}

}  // namespace

WIN32_BEGIN_DECLS

WIN32_EXPORT HciStatus WINAPI GetScsiController(uint8_t* base, void* key, uint32_t offset, uint32_t length) {
  return Serve(kScsiControllerLayout, &scsi_service::Answer::controller, scsi_service::kController, base, key, offset,
               length, kScsiSpaceHostAdapters, 1);
}

WIN32_EXPORT HciStatus WINAPI GetScsiBus(uint8_t* base, void* key, uint32_t offset, uint32_t length) {
  return Serve(kScsiBusLayout, &scsi_service::Answer::bus, scsi_service::kBus, base, key, offset, length,
               kScsiSpaceHostAdapters, 2);
}

WIN32_EXPORT HciStatus WINAPI GetScsiDevice(uint8_t* base, void* key, uint32_t offset, uint32_t length) {
  return Serve(kScsiDeviceLayout, &scsi_service::Answer::device, scsi_service::kTarget, base, key, offset, length,
               kScsiSpaceHostAdapters, 3);
}

WIN32_EXPORT HciStatus WINAPI GetScsiLun(uint8_t* base, void* key, uint32_t offset, uint32_t length) {
  return Serve(kScsiLunLayout, &scsi_service::Answer::lun, scsi_service::kUnit, base, key, offset, length,
               kScsiSpaceHostAdapters, 4);
}

WIN32_EXPORT HciStatus WINAPI GetScsiLunEx(uint8_t* base, void* key, uint32_t offset, uint32_t length,
                                           uint32_t space) {
  return Serve(kScsiLunLayout, &scsi_service::Answer::lun, scsi_service::kUnit, base, key, offset, length, space, 4);
}

WIN32_EXPORT HciStatus WINAPI GetScsiDisk(uint8_t* base, void* key, uint32_t offset, uint32_t length) {
  return Serve(kScsiDiskLayout, &scsi_service::Answer::disk, scsi_service::kDisk, base, key, offset, length,
               kScsiSpaceHostAdapters, 4);
}

WIN32_EXPORT HciStatus WINAPI GetScsiDiskEx(uint8_t* base, void* key, uint32_t offset, uint32_t length,
                                            uint32_t space) {
  return Serve(kScsiDiskLayout, &scsi_service::Answer::disk, scsi_service::kDisk, base, key, offset, length, space,
               4);
}

WIN32_EXPORT void WINAPI CleanUpScsi() {
  HANDLE handle = g_device.exchange(INVALID_HANDLE_VALUE);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

WIN32_END_DECLS
