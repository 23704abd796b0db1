/*
 * Builds the process's list of keyboards on demand and serves its entries as whole records or
 * single values. Readers go through LoadKeyboards, which rebuilds the list after a device-change
 * mark or an invalidation and picks the walk for the running platform. Each walk fills a zeroed
 * entry with registry, default or firmware values, lets a USB node add its own, and puts USB
 * entries in front. The list and its loaded flag are file-wide state, and pointers into an entry
 * last only until the next rebuild.
 */
#include "keyboard.h"

#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "devnode.h"
#include "device_entries.h"
#include "driver_info.h"
#include "kavrim_app.h"
#include "platform_version.h"
#include "registry.h"
#include "sit_table.h"
#include "smbios_table.h"
#include "usb_topology.h"

namespace {

constexpr HciField kKeyboardFields[] = {
    HCI_FIELD(HciKeyboardInfo, description), HCI_FIELD(HciKeyboardInfo, connector),
    HCI_FIELD(HciKeyboardInfo, manufacturer), HCI_FIELD(HciKeyboardInfo, detail),
    HCI_FIELD(HciKeyboardInfo, usb_problem),  HCI_FIELD(HciKeyboardInfo, usb_stat2),
    HCI_FIELD(HciKeyboardInfo, usb_stat1),
};
constexpr HciRecordLayout kKeyboardLayout{kKeyboardFields, sizeof(HciKeyboardInfo)};

constexpr BYTE kSmbiosPortConnector = 8;
constexpr BYTE kKeyboardPort = 0x0D;
constexpr BYTE kSitSystemFlags = 7;

// The process's keyboards, USB ones first.
std::vector<HciKeyboardInfo*> g_keyboards;
// False while the list still has entries means they are stale; they stay allocated until the next
// load or clear frees them.
bool g_loaded = false;

const HciKeyboardInfo* At(int index) {
  LoadKeyboards();
  if (index < 0 || index >= static_cast<int>(g_keyboards.size())) return nullptr;
  return g_keyboards[index];
}

// The first item 7 of the BIOS information table, when it has `need` bytes.
bool SitSystemFlags(BYTE* data, BYTE size, BYTE need) {
  CSitTable sit;
  BYTE length = size;
  return sit.GetItem(kSitSystemFlags, data, &length) == 1 && length >= need;
}

bool IsEnhancedKeyboard() {
  // Bit 0 of the item's first byte decides when the item is long enough; otherwise the number of
  // function keys does, so 12 keys count as enhanced and 10 do not.
  BYTE data[255] = {};
  if (SitSystemFlags(data, sizeof data, 9)) return (data[0] & 1) != 0;
  return GetKeyboardType(2) > 10;
}

// Only the first keyboard off USB takes a default name.
CString GetDefaultKeyboardName(bool first) {
  if (!first) return CString();
  return KeyboardNameForType(GetKeyboardType(0), GetKeyboardType(1), IsEnhancedKeyboard());
}

// `port` 0 or 1: the first or second keyboard port of the firmware tables.
uint8_t GetKeyboardConnectorType(int port) {
  {
    CSmbiosTable smbios;
    if (smbios.IsPresent()) {
      // Only keyboard ports are counted: for `port` 1 the first match raises `seen` from 0 to 1
      // and is skipped, and the second is used.
      int seen = 0;
      for (int k = 0;; ++k) {
        const SmbiosStructure* s = smbios.FindStructure(kSmbiosPortConnector, k);
        if (s == nullptr) break;
        BYTE port_type = 0, external = 0;
        if (!s->Byte(8, port_type) || port_type != kKeyboardPort) continue;
        if (seen++ < port) continue;
        if (!s->Byte(7, external)) break;
        return MapKeyboardConnector(external);
      }
    }
  }
  // The information table gives a single connector, so it answers only for the first port. Its low
  // four bits are returned as they are, without MapKeyboardConnector.
  if (port != 0) return kKeyboardConnectorNone;
  CSitTable sit;
  BYTE value = 0;
  if (sit.GetItemByte(kSitSystemFlags, 53, &value) != 1) return kKeyboardConnectorNone;
  return static_cast<uint8_t>(value & 0x0F);
}

// A keyboard on USB: with its node, the texts the device reports replace
// what the device node gave.
void FillUsbKeyboard(HciKeyboardInfo& entry, CUsbNode* node) {
  entry.connector = kKeyboardConnectorUsb;
  TakeUsbNode(entry, node);
}

HciKeyboardInfo* NewEntry() {
  auto* entry = new (std::nothrow) HciKeyboardInfo;
  // Zeroing makes the texts empty strings and the USB values 0; the Windows 9x walk relies on this
  // when it tests for a missing description.
  if (entry != nullptr) std::memset(entry, 0, sizeof *entry);
  return entry;
}

bool Keep(HciKeyboardInfo* entry, bool front) { return KeepEntry(g_keyboards, entry, front); }

void LoadKeyboards9x() {
  CDynConfig* config = nullptr;
  if (GetDynConfig(&config) != HCI_SUCCESS || config == nullptr) return;
  int off_usb = 0;
  WalkClassNodes(*config, "Keyboard", [&](CDynConfigEnum* node, bool usb) {
    HciKeyboardInfo* entry = NewEntry();
    if (entry == nullptr) return false;
    CRegistry key(0);
    CString enum_key = node->GetEnumKey();
    if (!enum_key.IsEmpty() && key.OpenKey(HKEY_LOCAL_MACHINE, enum_key, KEY_READ) == ERROR_SUCCESS) {
      CopyEntryText(entry->description, key.QueryString("DeviceDesc"));
      CopyEntryText(entry->manufacturer, key.QueryString("Mfg"));
    }
    // `off_usb` counts the keyboards off USB so far: the first gets port 0 and may take a default
    // name, later ones get port 1 and keep an empty description if the registry gave none.
    if (!usb) {
      if (entry->description[0] == '\0') CopyEntryText(entry->description, GetDefaultKeyboardName(off_usb == 0));
      entry->connector = GetKeyboardConnectorType(off_usb == 0 ? 0 : 1);
      ++off_usb;
    } else {
      // The lock covers both the search for the node and the copying from it. If it is not held,
      // the entry is still kept, as a USB keyboard without a node.
      UsbTopologyLock lock;
      FillUsbKeyboard(*entry, lock.Held() ? FindUsbNodeOfDevnode(*config, node) : nullptr);
    }
    return Keep(entry, usb);
  });
}

void LoadKeyboardsNt() {
  DriverInfoList drivers("KeyboardClass");
  for (int i = 0; i < drivers.GetCount(); ++i) {
    DriverInfo* driver = drivers.GetAt(i);
    if (driver == nullptr) continue;
    HciKeyboardInfo* entry = NewEntry();
    if (entry == nullptr) return;
    CopyEntryText(entry->description, GetDefaultKeyboardName(true));
    entry->connector = GetKeyboardConnectorType(0);
    const bool usb = driver->IsUsbDevice() != FALSE;
    if (usb) {
      UsbTopologyLock lock;
      FillUsbKeyboard(*entry, lock.Held() ? FindUsbNodeByDriverKey(driver->GetChildClassKey()) : nullptr);
    }
    if (!Keep(entry, usb)) return;
  }
}

}  // namespace

uint8_t MapKeyboardConnector(uint8_t smbios_connector) {
  // Codes 0xA0 to 0xA4 share one result, so 0xA2 gives 8, while an unlisted 0x1F gives
  // kKeyboardConnectorOther.
  switch (smbios_connector) {
    case 0x00: return kKeyboardConnectorNone;
    case 0x08:
    case 0x09: return 6;
    case 0x0D: return 1;
    case 0x0E: return 2;
    case 0x0F: return kKeyboardConnectorPs2;
    case 0x10: return 4;
    case 0x11: return 5;
    case 0x12: return kKeyboardConnectorUsb;
    default: return smbios_connector >= 0xA0 && smbios_connector <= 0xA4 ? 8 : kKeyboardConnectorOther;
  }
}

const char* KeyboardNameForType(int type, int subtype, bool enhanced) {
  constexpr const char* kAt = "AT-Compatible Keyboard";
  constexpr const char* kEnhanced = "101-Key Enhanced Keyboard";
  switch (type) {
    case 1:
    case 3: return kAt;
    // The blank after \xAE also ends the hex escape; digits directly behind it would be read as
    // part of it.
    case 2: return "Olivetti\xAE 102-Key Enhanced keyboard";
    case 4: return kEnhanced;
    case 5: return "Nokia\xAE 1050";
    case 6: return "Nokia\xAE 9140";
    case 7: return subtype == 2 ? "Japanese Keyboard" : kEnhanced;
    default: return enhanced ? kEnhanced : kAt;
  }
}

void LoadKeyboards() {
  CKavrimApp* app = KavrimAppIfRunning();
  if (app != nullptr && app->m_staleMarks->Take(StaleMarks::kKeyboards)) g_loaded = false;
  if (g_loaded) return;
  ClearKeyboards();
  // Set after ClearKeyboards, which resets it, and before the load, so a load that fails leaves a
  // short or empty list that is not retried until the next invalidation.
  g_loaded = true;
  if (PlatformValue() == kPlatform9x)
    LoadKeyboards9x();
  else if (PlatformValue() == kPlatformNt)
    LoadKeyboardsNt();
}

void ClearKeyboards() {
  for (HciKeyboardInfo* entry : g_keyboards) delete entry;
  g_keyboards.clear();
  g_loaded = false;
}

void InvalidateKeyboards() { g_loaded = false; }

int Keyboard::GetCount() {
  LoadKeyboards();
  return static_cast<int>(g_keyboards.size());
}

const char* Keyboard::GetDescription(int index) {
  const HciKeyboardInfo* e = At(index);
  return e != nullptr ? e->description : "";
}
uint8_t Keyboard::GetType(int index) {
  const HciKeyboardInfo* e = At(index);
  return e != nullptr ? e->connector : kKeyboardConnectorNone;
}
const char* Keyboard::GetManufacturer(int index) {
  const HciKeyboardInfo* e = At(index);
  return e != nullptr ? e->manufacturer : "";
}
const char* Keyboard::GetDetail(int index) {
  const HciKeyboardInfo* e = At(index);
  return e != nullptr ? e->detail : "";
}
uint32_t Keyboard::GetExtraValue1(int index) {
  const HciKeyboardInfo* e = At(index);
  return e != nullptr ? e->usb_problem : 0;
}
uint32_t Keyboard::GetExtraValue2(int index) {
  const HciKeyboardInfo* e = At(index);
  return e != nullptr ? e->usb_stat2 : 0;
}
uint32_t Keyboard::GetExtraValue3(int index) {
  const HciKeyboardInfo* e = At(index);
  return e != nullptr ? e->usb_stat1 : 0;
}

// The list is loaded once per request and the entry served whole, so a
// device change between two fields cannot mix two lists.
HciStatus HciGetKeyboardInfo(const HciRecordWindow& window, void* key) {
  // With a null key the index is 0, the first keyboard, which is one on USB if there is any.
  int32_t index = 0;
  HciReadKey(key, HciNullKey::kInstanceZero, index);
  if (index < 0 || index >= Keyboard::GetCount()) return HCI_ERROR_NOT_PRESENT;
  return HciServeRecord(kKeyboardLayout, window, g_keyboards[index]);
}
