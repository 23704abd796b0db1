/*
 * Reads PC Card sockets through functions looked up by name in a loaded library and serves each
 * socket as a record. HciGetPcCardSocketInfo asks the controller for a socket; GetSocket creates
 * the PcCard on first use, refreshes it and falls back to the controller-level object when the
 * socket is not valid. Refresh holds the slot block, manufacturer and socket type for an interval,
 * while FillRecord fetches the other texts as their fields come up. Init has to run first, as it
 * creates the fallback object.
 */
#include "pccard.h"

#include <cstring>
#include <new>

#include "kavrim_app.h"
#include "security.h"

IMPLEMENT_DYNCREATE(PcCard, CObject)
IMPLEMENT_DYNAMIC(PCCardController, CObject)

namespace {

constexpr HciField kFields[] = {
    HCI_FIELD(HciPcCardSocketInfo, manufacturer), HCI_FIELD(HciPcCardSocketInfo, product),
    HCI_FIELD(HciPcCardSocketInfo, serial),       HCI_FIELD(HciPcCardSocketInfo, asset_tag),
    HCI_FIELD(HciPcCardSocketInfo, location),     HCI_FIELD(HciPcCardSocketInfo, slot_0_3),
    HCI_FIELD(HciPcCardSocketInfo, slot_word),    HCI_FIELD(HciPcCardSocketInfo, served),
    HCI_FIELD(HciPcCardSocketInfo, slot_8_11),    HCI_FIELD(HciPcCardSocketInfo, slot_12),
    HCI_FIELD(HciPcCardSocketInfo, thermal),      HCI_FIELD(HciPcCardSocketInfo, thermal_again),
    HCI_FIELD(HciPcCardSocketInfo, socket_type),
};
constexpr HciRecordLayout kLayout{kFields, sizeof(HciPcCardSocketInfo)};
// The order must match kFields, because HciServeFields passes a field's index. kProduct to
// kLocation must also stay consecutive and in the order of kLazy.
enum Field : std::size_t {
  kManufacturer, kProduct, kSerial, kAssetTag, kLocation, kSlot03, kSlotWord, kServed, kSlot811, kSlot12,
  kThermal, kThermalAgain, kSocketType,
};

PFNPCCARDINFO Bind(HMODULE library, const char* name) {
  return reinterpret_cast<PFNPCCARDINFO>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// The library may fill a buffer without a terminating zero.
std::string TextOf(const char* buffer, std::size_t size) { return std::string(buffer, strnlen(buffer, size)); }

// At most width - 1 characters and a zero in the field's last byte.
void PutText(std::span<uint8_t> out, const std::string& text) {
  std::memset(out.data(), 0, out.size());
  std::memcpy(out.data(), text.data(), text.size() < out.size() ? text.size() : out.size() - 1);
}

}  // namespace

PcCard::PcCard() : PcCard(0, nullptr) {}

PcCard::PcCard(int socket, HMODULE library) : m_socket(static_cast<int8_t>(socket)) {
  // Without a library or on another chassis the pointers stay null; Refresh then returns FALSE and
  // m_status remains an invalid request.
  if (library == nullptr || GetChassisKind() != kChassisPortable) return;
  // GetProcAddress gives null for a missing export, so each pointer is tested before its call.
  // Refresh cannot start without this one.
  m_getDeviceInfo = Bind(library, kPcCardGetDeviceInfo);
  m_getProductInfo = Bind(library, kPcCardGetProductInfo);
  m_getSerialNumInfo = Bind(library, kPcCardGetSerialNumInfo);
  m_getAssetTagInfo = Bind(library, kPcCardGetAssetTagInfo);
  m_getSlotInfo = Bind(library, kPcCardGetSlotInfo);
  m_getPhysLocation = Bind(library, kPcCardGetPhysLocation);
  m_getDeviceData = Bind(library, kPcCardGetDeviceData);
}

BOOL PcCard::Refresh() {
  if (m_getDeviceInfo == nullptr) return FALSE;
  const uint32_t now = GetTickCount() / 1000;
  // Within the interval the last result stands, an invalid one too. When the tick count wraps, the
  // unsigned difference becomes huge and the socket is read again.
  if (m_refreshed != 0 && now - m_refreshed < m_interval) return IsSocketValid();
  m_status = HCI_ERROR_INVALID_REQUEST;
  m_manufacturer.clear();
  m_product.clear();
  m_serial.clear();
  m_assetTag.clear();
  m_location.clear();
  m_deviceData.clear();
  m_socketType = 255;
  // The card may have been exchanged, so the texts held for the last refresh must be fetched anew.
  m_fetched &= static_cast<uint8_t>(~(kPcCardFetchedProduct | kPcCardFetchedSerial | kPcCardFetchedAssetTag |
                                       kPcCardFetchedLocation));
  // 0 is reserved for never refreshed, so a refresh in the first second is stored as 1.
  m_refreshed = now != 0 ? now : 1;

  const BYTE socket = static_cast<BYTE>(m_socket);
  m_slot = {};
  DWORD size = sizeof m_slot;
  const DWORD slot = m_getSlotInfo != nullptr ? m_getSlotInfo(socket, &m_slot, &size) : kPcCardNotServed;
  if (slot == kPcCardOk) {
    m_status = HCI_SUCCESS;
  } else if (slot == kPcCardEmpty) {
    // An empty socket is still valid: its slot block is kept and the device query below goes
    // ahead.
    m_status = HCI_ERROR_NOT_PRESENT;
  } else {
    // The call may have written part of the block before it failed. m_status is still the invalid
    // request set above.
    m_slot = {};
    return FALSE;
  }

  char name[256] = {};
  size = 255;
  if (m_getDeviceInfo(socket, name, &size) != kPcCardOk) {
    // The slot answered but the card did not, so the socket counts as empty and stays valid.
    m_status = HCI_ERROR_NOT_PRESENT;
    return TRUE;
  }
  m_manufacturer = TextOf(name, sizeof name);

  uint8_t data[257] = {};
  size = sizeof data;
  if (m_getDeviceData != nullptr && m_getDeviceData(socket, data, &size) == kPcCardOk) {
    // Byte 0 is the socket type and the text starts at byte 1. If the call fails, the type stays
    // 255.
    m_socketType = data[0];
    m_deviceData = TextOf(reinterpret_cast<const char*>(data) + 1, sizeof data - 1);
  }
  return TRUE;
}

BOOL PcCard::GetSlotWord(uint16_t& word) const {
  if (!IsSocketValid()) return FALSE;
  word = m_slot.slot_word;
  return TRUE;
}

// The bit is set only on success, so a failed text is served empty and asked for again by the next
// request. size is the width of the record field, 80 or 40 bytes, and must not exceed the local
// buffer.
void PcCard::FetchLazy(PFNPCCARDINFO get, uint8_t bit, std::string& text, DWORD size) {
  if ((m_fetched & bit) != 0) return;
  char buffer[80] = {};
  DWORD asked = size;
  if (get != nullptr && get(static_cast<BYTE>(m_socket), buffer, &asked) == kPcCardOk) {
    text = TextOf(buffer, size);
    m_fetched |= bit;
  } else {
    text.clear();
  }
}

// The texts read when a request reaches them, in record order from the
// product on.
struct PcCard::Lazy {
  PFNPCCARDINFO PcCard::*get;
  uint8_t bit;
  std::string PcCard::*text;
};
const PcCard::Lazy PcCard::kLazy[4] = {
    {&PcCard::m_getProductInfo, kPcCardFetchedProduct, &PcCard::m_product},
    {&PcCard::m_getSerialNumInfo, kPcCardFetchedSerial, &PcCard::m_serial},
    {&PcCard::m_getAssetTagInfo, kPcCardFetchedAssetTag, &PcCard::m_assetTag},
    {&PcCard::m_getPhysLocation, kPcCardFetchedLocation, &PcCard::m_location},
};

HciStatus PcCard::FillRecord(const HciRecordWindow& window) {
  if (!IsSocketValid()) return m_status;
  HciStatus status = HciServeFields(kLayout, window, [&](std::size_t i, std::span<uint8_t> out) {
    switch (i) {
      case kManufacturer: PutText(out, m_manufacturer); break;
      case kProduct:
      case kSerial:
      case kAssetTag:
      case kLocation: {
        // For kLocation the index is 4 - 1 = 3, the last entry of kLazy.
        const Lazy& lazy = kLazy[i - kProduct];
        FetchLazy(this->*lazy.get, lazy.bit, this->*lazy.text, out.size());
        PutText(out, this->*lazy.text);
        break;
      }
      case kThermalAgain:
        if (m_slot.thermal >= 1 && m_slot.thermal <= 4) out[0] = m_slot.thermal;
        break;
      case kSocketType: out[0] = m_socketType; break;
      // The slot block starts at record offset 360, so thermal at 373 is read from byte 13 of
      // m_slot.
      default:
        // The slot block's bytes, unchanged.
        std::memcpy(out.data(), reinterpret_cast<const uint8_t*>(&m_slot) + (kFields[i].offset - 360), out.size());
    }
  });
  if (status != HCI_SUCCESS) return status;
  // For an empty socket the fields are written, yet the answer is still not present.
  return m_status;
}

PCCardController::PCCardController() { m_hLibrary = LoadLibraryA(kPcCardLibraryName); }

PCCardController::~PCCardController() {
  DeleteSockets();
  delete m_pController;
}

BOOL PCCardController::Init() {
  // GetSocket hands this object out without a Refresh, so its status stays an invalid request and
  // FillRecord answers with that.
  if (m_pController == nullptr) m_pController = new (std::nothrow) PcCard(-1, m_hLibrary);
  m_bInitialised = TRUE;
  return TRUE;
}

// The pointer still belongs to the controller; one to a socket is good only until DeleteSockets.
PcCard* PCCardController::GetSocket(int n) {
  if (n < 0 || n >= kPcCardSocketCount) return m_pController;
  if (m_pSockets[n] == nullptr) m_pSockets[n] = new (std::nothrow) PcCard(n, m_hLibrary);
  if (m_pSockets[n] == nullptr) return m_pController;
  return m_pSockets[n]->Refresh() ? m_pSockets[n] : m_pController;
}

// Nulling the entries lets GetSocket create the sockets again. The controller-level object is kept
// until the destructor.
void PCCardController::DeleteSockets() {
  for (PcCard*& socket : m_pSockets) {
    delete socket;
    socket = nullptr;
  }
  m_bInitialised = FALSE;
}

HciStatus HciGetPcCardSocketInfo(const HciRecordWindow& window, void* key) {
  int32_t socket = 0;
  if (HciStatus s = HciReadKey(key, HciNullKey::kRefused, socket); s != HCI_SUCCESS) return s;
  CKavrimApp* app = KavrimAppIfRunning();
  auto* controller = app != nullptr ? app->Object<PCCardController>(SLOT_PC_CARD_CONTROLLER) : nullptr;
  PcCard* card = controller != nullptr ? controller->GetSocket(socket) : nullptr;
  return card != nullptr ? card->FillRecord(window) : HCI_ERROR_INVALID_REQUEST;
}
