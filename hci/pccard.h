// The PC Card sockets of a portable (request class 42): each socket's slot
// block and the card's texts, all from the maker's PC Card library
// (VRNPCCRD.DLL). A socket is read again at most once a minute; the
// product, serial number, asset tag and location texts only when a request
// reaches them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "field_handler.h"
#include "mfc_object.h"
#include "vrnpccrd.h"

#pragma pack(push, 1)
struct HciPcCardSocketInfo {
  char manufacturer[80];
  char product[80];
  char serial[80];
  char asset_tag[80];
  char location[40];
  // The library's slot block, bytes 0-13.
  uint32_t slot_0_3;
  uint16_t slot_word;  // the slot's kind, as the expansion-slot list reads it
  uint16_t served;     // nonzero where the library serves the socket
  uint32_t slot_8_11;
  uint8_t slot_12;
  uint8_t thermal;        // 2 safe, 3 warning, 4 critical
  uint8_t thermal_again;  // written only for the values 1-4
  uint8_t socket_type;    // 255 until the library gave the device data
};
#pragma pack(pop)
static_assert(sizeof(HciPcCardSocketInfo) == 376);
static_assert(offsetof(HciPcCardSocketInfo, location) == 320);
static_assert(offsetof(HciPcCardSocketInfo, slot_0_3) == 360);
static_assert(offsetof(HciPcCardSocketInfo, slot_word) == 364);
static_assert(offsetof(HciPcCardSocketInfo, served) == 366);
static_assert(offsetof(HciPcCardSocketInfo, slot_8_11) == 368);
static_assert(offsetof(HciPcCardSocketInfo, thermal) == 373);
static_assert(offsetof(HciPcCardSocketInfo, socket_type) == 375);

inline constexpr int kPcCardSocketCount = 4;

// One socket (socket -1: the controller-level object, never valid).
class PcCard : public CObject {
  DECLARE_DYNCREATE(PcCard)

 public:
  PcCard();
  // Binds the library's exports only on a portable chassis with a library.
  PcCard(int socket, HMODULE library);

  // 1 when the socket is valid (a card or an empty socket).
  BOOL Refresh();
  HciStatus FillRecord(const HciRecordWindow& window);

  bool IsSocketValid() const { return m_status == HCI_SUCCESS || m_status == HCI_ERROR_NOT_PRESENT; }
  bool IsCardPresent() const { return m_status == HCI_SUCCESS; }
  BOOL GetSlotWord(uint16_t& word) const;
  uint8_t GetSocketType() const { return IsSocketValid() ? m_socketType : 0; }

 private:
  // A text the library gives only when a request reaches it: `bit` of the
  // fetched bits says it is held for this refresh.
  void FetchLazy(PFNPCCARDINFO get, uint8_t bit, std::string& text, DWORD size);
  struct Lazy;
  static const Lazy kLazy[4];

  PcCardSlotInfo m_slot{};
  std::string m_manufacturer, m_product, m_serial, m_assetTag, m_location;
  uint8_t m_socketType = 255;
  int8_t m_socket = 0;
  uint32_t m_refreshed = 0;  // seconds since system start; 0 = never
  uint32_t m_interval = 60;
  std::string m_deviceData;
  HciStatus m_status = HCI_ERROR_INVALID_REQUEST;
  PFNPCCARDINFO m_getDeviceInfo = nullptr;
  PFNPCCARDINFO m_getProductInfo = nullptr;
  PFNPCCARDINFO m_getSerialNumInfo = nullptr;
  PFNPCCARDINFO m_getAssetTagInfo = nullptr;
  PFNPCCARDINFO m_getSlotInfo = nullptr;
  PFNPCCARDINFO m_getPhysLocation = nullptr;
  PFNPCCARDINFO m_getDeviceData = nullptr;
  uint8_t m_fetched = 0;
};

inline constexpr uint8_t kPcCardFetchedProduct = 1u << 1;
inline constexpr uint8_t kPcCardFetchedSerial = 1u << 2;
inline constexpr uint8_t kPcCardFetchedAssetTag = 1u << 3;
inline constexpr uint8_t kPcCardFetchedLocation = 1u << 4;

class PCCardController : public CObject {
  DECLARE_DYNAMIC(PCCardController)

 public:
  // Loads the library; its handle is never freed.
  PCCardController();
  ~PCCardController() override;

  BOOL Init();
  // Socket n refreshed when it is valid, else the controller-level object
  // (null before Init).
  PcCard* GetSocket(int n);
  void DeleteSockets();

 private:
  HMODULE m_hLibrary = nullptr;
  PcCard* m_pController = nullptr;
  PcCard* m_pSockets[kPcCardSocketCount] = {};
  BOOL m_bInitialised = FALSE;
};

HciStatus HciGetPcCardSocketInfo(const HciRecordWindow& window, void* key);
