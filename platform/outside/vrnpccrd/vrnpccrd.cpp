// VRNPCCRD.DLL (see vrnpccrd.h): every call asks the machine's
// "\\.\VRNPCSKT" for the socket as it is now, so an inserted, removed or
// warmer card shows at the next call. What it keeps is the open device
// handle.
#include "vrnpccrd.h"

#include <cstring>

#include "cached_device.h"
#include "gravelun_protocol.h"
#include "pccard_service.h"

namespace {

// The calls that fill a buffer check it first, then ask for the socket's state through Query, and
// write only after that has succeeded. Card texts and power requests take one of two paths: on
// Windows 9x they go to the driver behind g_driver, elsewhere to the device behind g_device. The
// other calls use g_device on both systems. The exports share these two handles, and each request
// fetches its handle through CachedDevice.
std::atomic<HANDLE> g_device{INVALID_HANDLE_VALUE};
std::atomic<HANDLE> g_driver{INVALID_HANDLE_VALUE};

HANDLE Device() { return outside_library::CachedDevice(g_device, pccard_service::kDevicePath); }

// GetVersionExA needs the structure size set beforehand. If it fails the answer is false, and
// callers take the path of the other systems.
bool Windows9x() {
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  return GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
}

// The PC Card driver's information block; false when the driver does not
// answer.
bool DriverBlock(gravelun::PcCardInfoBlock& block) {
  HANDLE driver = outside_library::CachedDevice(g_driver, gravelun::kDevicePath);
  DWORD returned = 0;
  return driver != INVALID_HANDLE_VALUE &&
         DeviceIoControl(driver, gravelun::GRAVELUNVXD_GET_PCCARD_INFO, nullptr, 0, &block, sizeof block, &returned,
                         nullptr);
}

// A request succeeds only when the device returns exactly sizeof out bytes, so a short answer is
// treated like a failed call. The const_cast is there because DeviceIoControl takes its input as a
// non-const pointer.
template <class In, class Out>
bool Ask(DWORD code, const In& in, Out& out) {
  HANDLE device = Device();
  DWORD returned = 0;
  return device != INVALID_HANDLE_VALUE &&
         DeviceIoControl(device, code, const_cast<In*>(&in), sizeof in, &out, sizeof out, &returned, nullptr) &&
         returned == sizeof out;
}

// The socket's state; kPcCardOk when the socket is served.
DWORD Query(BYTE socket, pccard_service::Answer& answer) {
  answer = {};
  if (!Ask(pccard_service::kQuerySocket, pccard_service::Query{socket}, answer) || !answer.served)
    return kPcCardNotServed;
  return kPcCardOk;
}

// The pointer is tested before *size is read, so the order of the three conditions matters.
bool Usable(const void* buffer, const DWORD* size, DWORD least) {
  return buffer != nullptr && size != nullptr && *size >= least;
}

// Copies a text of at most `width` characters into the caller's *size bytes.
template <std::size_t Width>
void PutText(const char (&text)[Width], void* buffer, DWORD size) {
  // The field may fill its whole width with no terminator, so the search for the end stops at
  // Width.
  std::size_t length = strnlen(text, Width);
  std::size_t n = length < size ? length : size;
  std::memcpy(buffer, text, n);
  // The terminator is written only if room is left: a text of 5 characters ends with a zero in 8
  // bytes, fills 5 bytes without one, and is cut to 3 characters in 3 bytes.
  if (n < size) static_cast<char*>(buffer)[n] = '\0';
}

// One of the card's texts: the socket must hold a card. On Windows 9x the
// driver's record of the socket gives it (`record`).
template <std::size_t Width>
DWORD CardText(BYTE socket, void* buffer, DWORD* size, char (pccard_service::Answer::*field)[Width],
               char (gravelun::PcCardSocketInfo::*record)[gravelun::kTextSize]) {
  if (!Usable(buffer, size, 1)) return kPcCardBadRequest;
  pccard_service::Answer answer;
  // This query comes first on Windows 9x too, so a socket the device does not serve is refused
  // before the driver is asked.
  DWORD code = Query(socket, answer);
  if (code != kPcCardOk) return code;
  if (!Windows9x()) {
    if (!answer.card_present) return kPcCardEmpty;
    PutText(answer.*field, buffer, *size);
    return kPcCardOk;
  }
  gravelun::PcCardInfoBlock block;
  // The socket must lie below both the driver's own count and the array size, because it indexes
  // present and socket below.
  if (!DriverBlock(block) || socket >= block.sockets || socket >= gravelun::kSockets) return kPcCardNotServed;
  if (!block.present[socket]) return kPcCardEmpty;
  PutText(block.socket[socket].*record, buffer, *size);
  return kPcCardOk;
}

// A power request of the driver: its result as this library's code.
DWORD DriverPower(BYTE socket, DWORD state) {
  HANDLE driver = outside_library::CachedDevice(g_driver, gravelun::kDevicePath);
  const gravelun::SlotPowerRequest request{socket, DriverPowerState(state)};
  DWORD returned = 0;
  if (driver == INVALID_HANDLE_VALUE) return kPcCardNotServed;
  if (DeviceIoControl(driver, gravelun::GRAVELUNVXD_SET_SLOT_POWER, const_cast<gravelun::SlotPowerRequest*>(&request),
                      sizeof request, nullptr, 0, &returned, nullptr))
    return kPcCardOk;
  // The error code must be read before any other system call can replace it. Only kResultNoCard
  // means an empty socket; other failures count as not served.
  return GetLastError() == gravelun::kResultNoCard ? kPcCardEmpty : kPcCardNotServed;
}

}  // namespace

WIN32_BEGIN_DECLS

WIN32_EXPORT DWORD WINAPI PCCardGetSlotInfo(BYTE socket, void* buffer, DWORD* size) {
  if (!Usable(buffer, size, sizeof(PcCardSlotInfo))) return kPcCardBadRequest;
  pccard_service::Answer answer;
  DWORD code = Query(socket, answer);
  if (code != kPcCardOk) return code;
  PcCardSlotInfo block{};
  block.socket = socket;
  block.card_present = answer.card_present;
  // Power has three outcomes: on or off for a card, and 0 for an empty socket.
  block.power = answer.card_present ? (answer.powered ? kPcCardPowerOn : kPcCardPowerOff) : 0;
  block.system_slot = answer.system_slot;
  block.slot_word = answer.width;
  block.served = 1;
  block.thermal = answer.card_present ? answer.thermal : 0;
  std::memcpy(buffer, &block, sizeof block);
  // An empty socket still gets its block filled, with its system slot and width, although the code
  // returned is kPcCardEmpty.
  return answer.card_present ? kPcCardOk : kPcCardEmpty;
}

WIN32_EXPORT DWORD WINAPI PCCardGetDeviceInfo(BYTE socket, void* buffer, DWORD* size) {
  return CardText(socket, buffer, size, &pccard_service::Answer::manufacturer,
                  &gravelun::PcCardSocketInfo::card_name);
}

WIN32_EXPORT DWORD WINAPI PCCardGetProductInfo(BYTE socket, void* buffer, DWORD* size) {
  return CardText(socket, buffer, size, &pccard_service::Answer::product,
                  &gravelun::PcCardSocketInfo::product);
}

WIN32_EXPORT DWORD WINAPI PCCardGetSerialNumInfo(BYTE socket, void* buffer, DWORD* size) {
  return CardText(socket, buffer, size, &pccard_service::Answer::serial,
                  &gravelun::PcCardSocketInfo::serial);
}

WIN32_EXPORT DWORD WINAPI PCCardGetAssetTagInfo(BYTE socket, void* buffer, DWORD* size) {
  return CardText(socket, buffer, size, &pccard_service::Answer::asset_tag,
                  &gravelun::PcCardSocketInfo::asset_tag);
}

WIN32_EXPORT DWORD WINAPI PCCardGetDeviceData(BYTE socket, void* buffer, DWORD* size) {
  if (!Usable(buffer, size, 1)) return kPcCardBadRequest;
  pccard_service::Answer answer;
  DWORD code = Query(socket, answer);
  if (code != kPcCardOk) return code;
  if (!answer.card_present) return kPcCardEmpty;
  // The first byte is the socket type and the text follows. With *size 1 only the type is written;
  // with 4 the text gets three bytes.
  static_cast<BYTE*>(buffer)[0] = answer.socket_type;
  if (*size > 1) PutText(answer.device_data, static_cast<char*>(buffer) + 1, *size - 1);
  return kPcCardOk;
}

// The location is the socket's: an empty socket has one too.
WIN32_EXPORT DWORD WINAPI PCCardGetPhysLocation(BYTE socket, void* buffer, DWORD* size) {
  if (!Usable(buffer, size, 1)) return kPcCardBadRequest;
  pccard_service::Answer answer;
  DWORD code = Query(socket, answer);
  if (code != kPcCardOk) return code;
  PutText(answer.location, buffer, *size);
  return kPcCardOk;
}

WIN32_EXPORT DWORD WINAPI PCCardSetPowerState(BYTE socket, DWORD state) {
  // Other states are refused before either path, so below a state that is not kPcCardPowerOn can
  // only be kPcCardPowerOff.
  if (state != kPcCardPowerOn && state != kPcCardPowerOff) return kPcCardBadRequest;
  if (Windows9x()) return DriverPower(socket, state);
  std::uint8_t result = pccard_service::kPowerNoSocket;
  if (!Ask(pccard_service::kSetPower, pccard_service::PowerRequest{socket, static_cast<std::uint8_t>(state == kPcCardPowerOn)}, result))
    return kPcCardNotServed;
  switch (result) {
    case pccard_service::kPowerDone: return kPcCardOk;
    case pccard_service::kPowerNoCard: return kPcCardEmpty;
    default: return kPcCardNotServed;
  }
}

WIN32_END_DECLS
