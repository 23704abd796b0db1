// VRNCI.DLL (see vrnci.h): asks the machine's "\\.\VRNPCSKT" at each call.
#include "vrnci.h"

#include "pccard_service.h"

// Each call opens the device, sends one query and closes the handle before it looks at the answer.
WIN32_BEGIN_DECLS

WIN32_EXPORT DWORD WINAPI CiGetSystemSlotIndex(DWORD socket) {
  // The query carries the socket in one byte, so 256 would be asked as socket 0.
  if (socket > 0xFF) return 0;
  HANDLE device = CreateFileA(pccard_service::kDevicePath, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return 0;
  pccard_service::Query query{static_cast<std::uint8_t>(socket)};
  pccard_service::Answer answer{};
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(device, pccard_service::kQuerySocket, &query, sizeof query, &answer, sizeof answer,
                            &returned, nullptr);
  CloseHandle(device);
  return ok && returned == sizeof answer && answer.served ? answer.system_slot : 0;
}

WIN32_END_DECLS
