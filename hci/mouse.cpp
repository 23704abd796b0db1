/*
 * Keeps one process-wide list of pointing device records and serves them by index. A request
 * reaches Mouse::FillRecord, which has LoadMice fill the list when it is not current and then
 * copies out the record at the index in the key. LoadMice picks the 9x walk over device nodes or
 * the NT walk over class drivers; both build each record from NewEntry, fill it from several
 * sources in order of preference and hand it to Keep. The list and the load's status stay valid
 * together until ClearMice, InvalidateMice or a stale mark makes the next request load again.
 */
#include "mouse.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "devnode.h"
#include "device_resources.h"
#include "device_entries.h"
#include "driver_info.h"
#include "kavrim_app.h"
#include "platform_version.h"
#include "registry.h"
#include "smbios_table.h"
#include "usb_topology.h"
#include "utilities.h"

IMPLEMENT_DYNAMIC(Mouse, CObject)

namespace {

constexpr HciField kMouseFields[] = {
    HCI_FIELD(HciPointingDeviceInfo, always_1),       HCI_FIELD(HciPointingDeviceInfo, type),
    HCI_FIELD(HciPointingDeviceInfo, interface),      HCI_FIELD(HciPointingDeviceInfo, irq),
    HCI_FIELD(HciPointingDeviceInfo, buttons),        HCI_FIELD(HciPointingDeviceInfo, always_2),
    HCI_FIELD(HciPointingDeviceInfo, port_name),      HCI_FIELD(HciPointingDeviceInfo, driver_version),
    HCI_FIELD(HciPointingDeviceInfo, driver_description), HCI_FIELD(HciPointingDeviceInfo, description),
    HCI_FIELD(HciPointingDeviceInfo, manufacturer),   HCI_FIELD(HciPointingDeviceInfo, detail),
    HCI_FIELD(HciPointingDeviceInfo, usb_problem),    HCI_FIELD(HciPointingDeviceInfo, usb_stat2),
    HCI_FIELD(HciPointingDeviceInfo, usb_stat1),
};
constexpr HciRecordLayout kMouseLayout{kMouseFields, sizeof(HciPointingDeviceInfo)};

constexpr BYTE kSmbiosPortConnector = 8;
constexpr BYTE kMousePort = 0x0E;
constexpr DWORD kQueryAttributes = 0x000F0000;  // IOCTL_MOUSE_QUERY_ATTRIBUTES

#pragma pack(push, 1)
// Under one-byte packing the pad word keeps queue_length at offset 8, where the driver's naturally
// aligned structure has it.
struct MouseAttributes {
  WORD identifier, buttons, sample_rate, pad;
  DWORD queue_length;
};
#pragma pack(pop)
static_assert(sizeof(MouseAttributes) == 12 && offsetof(MouseAttributes, queue_length) == 8);

// The process's mice, USB ones first; the load's answer is kept with them.
std::vector<HciPointingDeviceInfo*> g_mice;
// Set after a failed load too, so a failure is answered from g_load_status and not tried again at
// each request.
bool g_loaded = false;
HciStatus g_load_status = HCI_SUCCESS;

// The zero fill matters: texts that no source supplies stay empty strings, and the loaders test
// for that before they use a fallback. The caller owns the entry until it goes to Keep; null means
// no memory.
HciPointingDeviceInfo* NewEntry() {
  auto* entry = new (std::nothrow) HciPointingDeviceInfo;
  if (entry == nullptr) return nullptr;
  std::memset(entry, 0, sizeof *entry);
  entry->always_1 = 1;
  entry->always_2 = 2;
  return entry;
}

// Both loaders pass their USB flag as `front`, which gives the list its order and so decides which
// index a mouse answers to.
bool Keep(HciPointingDeviceInfo* entry, bool front) { return KeepEntry(g_mice, entry, front); }

// The (n+1)-th SMBIOS port connector that is a mouse port, or null.
const SmbiosStructure* MousePort(CSmbiosTable& smbios, int n) {
  if (!smbios.IsPresent()) return nullptr;
  // `k` counts all port connectors, `seen` only the mouse ports. With connectors keyboard, mouse,
  // mouse and n = 1, k = 0 is skipped, k = 1 raises seen to 1, and k = 2 is returned.
  int seen = 0;
  for (int k = 0;; ++k) {
    const SmbiosStructure* s = smbios.FindStructure(kSmbiosPortConnector, k);
    if (s == nullptr) return nullptr;
    BYTE port_type = 0;
    if (!s->Byte(8, port_type) || port_type != kMousePort) continue;
    if (seen++ == n) return s;
  }
}

// Maps the connector type at offset 7, the one on the outside of the case. No such port, or a
// structure too short to hold the byte, gives the unknown interface.
uint32_t GetMouseInterfaceFromSmbios(int n) {
  CSmbiosTable smbios;
  const SmbiosStructure* s = MousePort(smbios, n);
  BYTE external = 0;
  if (s == nullptr || !s->Byte(7, external)) return kPointerInterfaceUnknown;
  return MapSmbiosMouseInterface(external);
}

// Offset 6 holds the number of the external designator string. The text is copied into the result
// before the local table object goes away.
CString GetMousePortDesignator(int n) {
  CSmbiosTable smbios;
  const SmbiosStructure* s = MousePort(smbios, n);
  if (s == nullptr) return CString();
  return CString(CSmbiosTable::GetStringAt(s, 6).c_str());
}

// The interface is set even when `node` is null, as it is when the topology lock was not obtained.
// Call it inside the lock's scope, since the node belongs to the topology.
void FillUsbMouse(HciPointingDeviceInfo& entry, CUsbNode* node) {
  entry.interface = kPointerInterfaceUsb;
  TakeUsbNode(entry, node);
}

// The version texts into the entry, each when not empty.
void TakeVersionTexts(HciPointingDeviceInfo& entry, LPCSTR path, const CString& fallback_description) {
  CString version, description;
  if (!GetFileVersionTexts(path, version, description)) return;
  if (!version.IsEmpty()) CopyEntryText(entry.driver_version, version);
  // On 9x the fallback is the driver's file name. On NT it is empty, and LoadMiceNt then puts the
  // image path where the text is still empty.
  CopyEntryText(entry.driver_description, description.IsEmpty() ? fallback_description : description);
}

// The Windows call returns the needed size instead of the length when the buffer is too small, so
// a result of MAX_PATH or more means there is no usable path, just as 0 does.
CString Folder(UINT(WINAPI* get)(LPSTR, UINT), const char* fallback) {
  char folder[MAX_PATH + 1] = {};
  UINT n = get(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return CString(fallback);
  return CString(folder);
}

// 9x: the driver file's version texts: the system folder's file, else the
// Windows folder's System32\Drivers one.
void ReadDriverFile(HciPointingDeviceInfo& entry, const CString& name) {
  CString version, description;
  const CString first = Folder(GetSystemDirectoryA, "C:\\Windows\\System") + "\\" + name;
  const CString second = Folder(GetWindowsDirectoryA, "C:\\Windows") + "\\System32\\Drivers\\" + name;
  // The first read only tests which file has version data; TakeVersionTexts reads the chosen one
  // again. A file with a version block but no texts still wins over the second path.
  CString path = GetFileVersionTexts(first, version, description) ? first : second;
  TakeVersionTexts(entry, path, name);
}

// The file name of the node's driver ("" none): its driver key's
// "Driver", else its "NTMPDriver", else (while no mouse off USB was added)
// SYSTEM.INI's mouse driver.
CString DriverFileName(CDynConfigEnum* node, bool off_usb_added) {
  CString key = node->GetDriverKey();
  CRegistry driver(0);
  if (!key.IsEmpty() && driver.OpenKey(HKEY_LOCAL_MACHINE, key, KEY_READ) == ERROR_SUCCESS) {
    CString name = driver.QueryString("Driver");
    if (name.IsEmpty()) name = driver.QueryString("NTMPDriver");
    if (!name.IsEmpty()) return name;
  }
  // SYSTEM.INI names a single mouse driver, so it is not used again once a mouse off USB has been
  // counted.
  if (off_usb_added) return CString();
  char name[MAX_PATH + 1] = {};
  // The default equals the key name, so a missing entry gives "mouse.drv" and not an empty name.
  GetPrivateProfileStringA("boot", "mouse.drv", "mouse.drv", name, MAX_PATH, "system.ini");
  return CString(name);
}

// Walks the nodes of class "Mouse" and makes one entry for each. It succeeds even when the walk
// adds nothing; the index test in Mouse::FillRecord then reports that no device is present.
HciStatus LoadMice9x() {
  CDynConfig* config = nullptr;
  HciStatus status = GetDynConfig(&config);
  if (status != HCI_SUCCESS || config == nullptr) return status != HCI_SUCCESS ? status : HCI_ERROR_NOT_SUPPORTED;
  // Both variables live across the callback's runs: vmd_read marks that the virtual mouse device
  // was asked, off_usb counts the mice off USB handled so far.
  int off_usb = 0;
  bool vmd_read = false;
  WalkClassNodes(*config, "Mouse", [&](CDynConfigEnum* node, bool usb) {
    HciPointingDeviceInfo* entry = NewEntry();
    if (entry == nullptr) return false;
    entry->type = kPointingMouse;
    // The virtual mouse device describes the mouse on the ports, so its data
    // go to the first mouse off USB.
    MouseInfoBlock block{};
    // With nodes USB, PS/2, serial only the second one asks the virtual mouse device; the other
    // two go on with a zeroed block and so take the fallbacks below.
    const bool first_off_usb = !usb && !vmd_read;
    if (first_off_usb) {
      vmd_read = true;
      if (!QueryMouseData(&block)) {
        // A failed query may have left part of an answer, so the block is cleared before the
        // button count is put in. The zero interrupt then sends the code below to the node's
        // resources.
        std::memset(&block, 0, sizeof block);
        block.dh = static_cast<uint8_t>(GetSystemMetrics(SM_CMOUSEBUTTONS));
      }
    }
    // A second or later mouse off USB matches neither branch and keeps the zero interface from
    // NewEntry.
    if (usb) {
      entry->interface = kPointerInterfaceUsb;
    } else if (first_off_usb) {
      entry->interface = MapVmdMouseType(block.ah);
      if (entry->interface == kPointerInterfaceUnknown) entry->interface = GetMouseInterfaceFromSmbios(0);
    }
    entry->irq = block.al;
    if (entry->irq == 0) {
      DeviceResourceBlock resources{};
      if (node->GetResources(&resources, sizeof resources) != 0 && resources.resources.irq_count > 0)
        entry->irq = resources.resources.irq[0];
    }
    entry->buttons = block.dh != 0 ? block.dh : static_cast<uint8_t>(GetSystemMetrics(SM_CMOUSEBUTTONS));
    CRegistry key(0);
    CString enum_key = node->GetEnumKey();
    if (!enum_key.IsEmpty() && key.OpenKey(HKEY_LOCAL_MACHINE, enum_key, KEY_READ) == ERROR_SUCCESS) {
      CopyEntryText(entry->description, key.QueryString("DeviceDesc"));
      CopyEntryText(entry->manufacturer, key.QueryString("Mfg"));
    }
    // Must run before off_usb is raised, because the count tells whether SYSTEM.INI may still
    // supply the name.
    CString file = DriverFileName(node, off_usb > 0);
    if (!file.IsEmpty()) ReadDriverFile(*entry, file);
    if (!usb) {
      // The first mouse off USB takes the designator of mouse port 0, and all later ones that of
      // port 1. The count is raised only after this choice.
      CopyEntryText(entry->port_name, GetMousePortDesignator(off_usb == 0 ? 0 : 1));
      ++off_usb;
    } else {
      // The lock lives to the end of this block, so it covers both the search for the node and the
      // copying from it.
      UsbTopologyLock lock;
      FillUsbMouse(*entry, lock.Held() ? FindUsbNodeOfDevnode(*config, node) : nullptr);
    }
    return Keep(entry, usb);
  });
  return HCI_SUCCESS;
}

// NT: the attributes of the i-th pointer class device, through a DOS name
// defined for the request and removed after it.
void QueryMouseAttributesNt(HciPointingDeviceInfo& entry, int i) {
  // For i = 0 the name is PointerClass0, the target \Device\PointerClass0 and the path
  // \\.\PointerClass0. The device has no DOS name of its own to open, hence the temporary one.
  char name[32], target[48], path[40];
  std::snprintf(name, sizeof name, "%s%d", "PointerClass", i);
  std::snprintf(target, sizeof target, "\\Device\\%s", name);
  std::snprintf(path, sizeof path, "\\\\.\\%s", name);
  if (!DefineDosDeviceA(DDD_RAW_TARGET_PATH, name, target)) return;
  // The exact match removes only the definition made here; another one under the same name with a
  // different target stays.
  const DWORD remove = DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE;
  // Access 0 asks for neither read nor write rights, which is enough for this attribute query.
  HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DefineDosDeviceA(remove, name, target);
    return;
  }
  WORD unit = 0;
  MouseAttributes attributes{};
  DWORD returned = 0;
  // Four returned bytes suffice, since only the identifier and the button count are used.
  if (DeviceIoControl(handle, kQueryAttributes, &unit, sizeof unit, &attributes, sizeof attributes, &returned,
                      nullptr) &&
      returned >= offsetof(MouseAttributes, sample_rate)) {
    // Packed fields go through locals, never by reference.
    uint8_t type = entry.type;
    uint32_t interface = entry.interface;
    MapMouseIdentifier(attributes.identifier, type, interface);
    entry.type = type;
    entry.interface = interface;
    entry.buttons = static_cast<uint8_t>(attributes.buttons);
  } else {
    entry.buttons = static_cast<uint8_t>(GetSystemMetrics(SM_CMOUSEBUTTONS));
  }
  // Reached with an unknown interface when the query failed or the identifier is not in the map;
  // the i-th SMBIOS mouse port then decides.
  if (entry.interface == kPointerInterfaceUnknown) entry.interface = GetMouseInterfaceFromSmbios(i);
  CloseHandle(handle);
  DefineDosDeviceA(remove, name, target);
}

CString GetPointerDeviceName(int i) {
  CString result;
  CRegistry map(0);
  if (map.OpenKey(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\PointerPort", KEY_READ) == ERROR_SUCCESS) {
    char value[48];
    std::snprintf(value, sizeof value, "\\Device\\PointerPort%d", i);
    CString path = map.QueryString(value);
    constexpr char kMachine[] = "\\REGISTRY\\Machine\\";
    // The map holds a kernel path, while the registry call wants one relative to
    // HKEY_LOCAL_MACHINE. \REGISTRY\Machine\System\X thus becomes System\X\Parameters. The
    // comparison is case-sensitive, and a path that does not match leaves the result to the SMBIOS
    // designator.
    if (path.GetLength() > static_cast<int>(sizeof kMachine - 1) &&
        std::strncmp(static_cast<LPCSTR>(path), kMachine, sizeof kMachine - 1) == 0) {
      CRegistry parameters(0);
      if (parameters.OpenKey(HKEY_LOCAL_MACHINE, CString(static_cast<LPCSTR>(path) + sizeof kMachine - 1) + "\\Parameters",
                             KEY_READ) == ERROR_SUCCESS)
        result = parameters.QueryString("PointerDeviceBaseName");
    }
  }
  return result.IsEmpty() ? GetMousePortDesignator(i) : result;
}

// The low byte of the vector of the `nth` interrupt of a resource list
// (type 8) or of one full descriptor (type 9); 0 when there is none.
uint8_t InterruptOf(DWORD type, const std::vector<BYTE>& data, int nth) {
  std::vector<BYTE> list;
  // A resource list is a DWORD count followed by full descriptors. Putting a count of 1 before a
  // lone descriptor turns it into a list, so one decoder serves both types.
  if (type == REG_FULL_RESOURCE_DESCRIPTOR) {
    const DWORD one = 1;
    list.resize(sizeof one);
    std::memcpy(list.data(), &one, sizeof one);
  } else if (type != REG_RESOURCE_LIST) {
    return 0;
  }
  list.insert(list.end(), data.begin(), data.end());
  DeviceResourceBlock block{};
  if (!DecodeResourceList(list.data(), list.size(), block)) return 0;
  return nth < block.resources.irq_count ? block.resources.irq[nth] : 0;
}

uint8_t GetMouseIrqNt(int i) {
  std::vector<BYTE> data;
  DWORD type = 0;
  if (PlatformVersion().dwMajorVersion <= 4) {
    CRegistry map(0);
    // The slash is part of the key's name, as only backslashes separate registry keys. Keyboard
    // and pointer port share this entry, and the mouse's interrupt is taken as the second one in
    // the list.
    if (map.OpenKey(HKEY_LOCAL_MACHINE, "Hardware\\ResourceMap\\KeyboardPort/PointerPort\\i8042prt", KEY_READ) !=
        ERROR_SUCCESS)
      return 0;
    char value[48];
    std::snprintf(value, sizeof value, "\\Device\\KeyboardPort%d.Raw", i);
    if (map.ReadValue(value, &type, data) != ERROR_SUCCESS) return 0;
    return InterruptOf(type, data, 1);
  }
  // After version 4 the interrupt comes from the device's own allocated configuration, found
  // through its description, so the first interrupt in the list is the one wanted.
  CString instance = FindEnumInstanceByValue(0, "DeviceDesc", "Standard PS/2 Port Mouse");
  if (instance.IsEmpty()) return 0;
  CRegistry control(0);
  if (control.OpenKey(HKEY_LOCAL_MACHINE, instance + "\\Control", KEY_READ) != ERROR_SUCCESS ||
      control.ReadValue("AllocConfig", &type, data) != ERROR_SUCCESS)
    return 0;
  return InterruptOf(type, data, 0);
}

// The driver's position `i` also numbers the class device, the pointer port and the SMBIOS mouse
// port, so a null driver is skipped without renumbering the rest. On an early failure the entries
// kept so far stay in the list until ClearMice frees them.
HciStatus LoadMiceNt() {
  DriverInfoList drivers("PointerClass");
  for (int i = 0; i < drivers.GetCount(); ++i) {
    DriverInfo* driver = drivers.GetAt(i);
    if (driver == nullptr) continue;
    HciPointingDeviceInfo* entry = NewEntry();
    if (entry == nullptr) return HCI_ERROR_NOT_SUPPORTED;
    // These two values are the marks that later steps test to see whether a better source has
    // already answered.
    entry->type = kPointingUnknown;
    entry->interface = kPointerInterfaceUnknown;
    if (!driver->GetImagePath().IsEmpty()) TakeVersionTexts(*entry, driver->GetImagePath(), CString());
    QueryMouseAttributesNt(*entry, i);
    CopyEntryText(entry->port_name, GetPointerDeviceName(i));
    // Several identifiers settle only the interface: 2 gives PS/2 and leaves the type unknown, so
    // the names decide it.
    if (entry->type == kPointingUnknown) entry->type = MouseTypeFromNames(driver->GetEnumKey(), driver->GetDeviceDesc());
    entry->irq = GetMouseIrqNt(i);
    if (entry->driver_version[0] == '\0') CopyEntryText(entry->driver_version, driver->GetDriverVersion());
    if (entry->driver_description[0] == '\0') CopyEntryText(entry->driver_description, driver->GetImagePath());
    if (entry->description[0] == '\0') CopyEntryText(entry->description, driver->GetDeviceDesc());
    if (entry->manufacturer[0] == '\0') CopyEntryText(entry->manufacturer, driver->GetMfg());
    const bool usb = driver->IsUsbDevice() != FALSE;
    // Comes after the other sources so that the USB interface replaces whatever they found.
    if (usb) {
      UsbTopologyLock lock;
      FillUsbMouse(*entry, lock.Held() ? FindUsbNodeByDriverKey(driver->GetChildClassKey()) : nullptr);
    }
    if (!Keep(entry, usb)) return HCI_ERROR_NOT_SUPPORTED;
  }
  return g_mice.empty() ? HCI_ERROR_NOT_PRESENT : HCI_SUCCESS;
}

}  // namespace

// False means there is no readable version block. A block without a translation table still gives
// true with both texts empty, so callers must test the texts themselves.
bool GetFileVersionTexts(LPCSTR path, CString& version, CString& description) {
  version.Empty();
  description.Empty();
  if (path == nullptr || *path == '\0') return false;
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &handle);
  if (size == 0) return false;
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoA(path, handle, size, block.data())) return false;
  void* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation, &length) || translation == nullptr ||
      length < 4)
    return true;
  // Only the first language and code page pair is used. 0409h with 04E4h makes the query
  // \StringFileInfo\040904E4\FileVersion.
  WORD language = 0, code_page = 0;
  std::memcpy(&language, translation, 2);
  std::memcpy(&code_page, static_cast<BYTE*>(translation) + 2, 2);
  auto text = [&](const char* name, CString& out) {
    char query[80];
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04X%04X\\%s", language, code_page, name);
    void* value = nullptr;
    UINT chars = 0;
    // The value points into `block`, so it is copied. strnlen drops the terminator and never reads
    // past the reported length. A missing text leaves `out` empty.
    if (VerQueryValueA(block.data(), query, &value, &chars) && value != nullptr && chars > 0)
      out = CString(static_cast<const char*>(value), static_cast<int>(strnlen(static_cast<const char*>(value), chars)));
  };
  text("FileVersion", version);
  text("FileDescription", description);
  return true;
}

// Unlisted codes give 2, and so does 0, which LoadMice9x passes after a failed query.
uint8_t MapVmdMouseType(uint8_t vmd_type) {
  switch (vmd_type) {
    case 1: return 7;
    case 2: return 3;
    case 3: return 1;
    case 4: return 4;
    case 5: return 6;
    case 6:
    case 7: return 1;
    case 130: return 3;
    default: return 2;
  }
}

// Connector type 0 means none and gives unknown; a connector that is merely not listed gives
// other.
uint32_t MapSmbiosMouseInterface(uint8_t external_connector) {
  switch (external_connector) {
    case 0x00: return kPointerInterfaceUnknown;
    case 0x08:
    case 0x09: return kPointerInterfaceBusDb9;
    case 0x0D:
    case 0x0E:
    case 0x14:
    case 0x15: return kPointerInterfaceBusMicroDin;
    case 0x0F: return kPointerInterfacePs2;
    case 0x10: return kPointerInterfaceInfrared;
    case 0x11: return 6;
    case 0x12: return kPointerInterfaceUsb;
    default: return kPointerInterfaceOther;
  }
}

// Both arguments are in and out: an unlisted identifier leaves them as they were. Whole values are
// compared, not bits, so a combination such as 3 changes nothing.
void MapMouseIdentifier(uint16_t identifier, uint8_t& type, uint32_t& interface) {
  switch (identifier) {
    case 1: interface = kPointerInterfaceOther; break;
    case 2: interface = kPointerInterfacePs2; break;
    case 4: interface = kPointerInterfaceSerial; break;
    case 8:
    case 16: type = kPointingTrackBall, interface = kPointerInterfacePs2; break;
    case 32: type = kPointingMouse, interface = kPointerInterfacePs2; break;
    case 64: type = kPointingMouse, interface = kPointerInterfaceSerial; break;
    case 128: interface = kPointerInterfaceUsb; break;
    case 256: type = kPointingMouse, interface = kPointerInterfaceUsb; break;
    default: break;
  }
}

uint8_t MouseTypeFromNames(const char* enum_key, const char* description) {
  CString key(enum_key != nullptr ? enum_key : "");
  key.MakeUpper();
  const int at = key.Find("\\PNP0F");
  // The prefix has six characters and the id two, hence the length test of 8. In ENUM\ACPI\PNP0F13
  // the prefix is at 9 and the id "13" at 15; as that id is not listed, the description decides.
  if (at >= 0 && key.GetLength() >= at + 8) {
    const CString id = key.Mid(at + 6, 2);
    for (const char* m : {"05", "06", "07"})
      if (id == m) return kPointingMouse;
    for (const char* b : {"09", "0B", "0F", "1C", "1D", "1E"})
      if (id == b) return kPointingTrackBall;
    if (id == "14") return kPointingOther;
  }
  CString text(description != nullptr ? description : "");
  text.MakeLower();
  // Order matters: "trackpoint" must come before "track", which would match it too. Text with none
  // of these words counts as a plain mouse.
  const struct {
    const char* word;
    uint8_t type;
  } words[] = {{"ball", kPointingTrackBall},       {"trackpoint", kPointingTrackPoint},
               {"track", kPointingTrackBall},      {"glidepoint", kPointingGlidePoint},
               {"touchpad", kPointingTouchPad},    {"touchscreen", kPointingTouchScreen},
               {"optical", kPointingOptical}};
  for (const auto& w : words)
    if (text.Find(w.word) >= 0) return w.type;
  return kPointingMouse;
}

HciStatus LoadMice() {
  CKavrimApp* app = KavrimAppIfRunning();
  if (app != nullptr && app->m_staleMarks->Take(StaleMarks::kPointingDevices)) g_loaded = false;
  if (g_loaded) return g_load_status;
  // ClearMice resets both the flag and the status, so it has to run before they are set for the
  // new load.
  ClearMice();
  g_loaded = true;
  if (GetSystemMetrics(SM_MOUSEPRESENT) == 0)
    g_load_status = HCI_ERROR_NOT_PRESENT;
  else if (PlatformValue() == kPlatform9x)
    g_load_status = LoadMice9x();
  else if (PlatformValue() == kPlatformNt)
    g_load_status = LoadMiceNt();
  else
    g_load_status = HCI_ERROR_NOT_PRESENT;
  return g_load_status;
}

// Frees the records, so no pointer taken from g_mice may be used after it.
void ClearMice() {
  for (HciPointingDeviceInfo* entry : g_mice) delete entry;
  g_mice.clear();
  g_loaded = false;
  g_load_status = HCI_SUCCESS;
}

// Frees nothing: the old entries stay until the next LoadMice clears them.
void InvalidateMice() { g_loaded = false; }

HciStatus Mouse::FillRecord(const HciRecordWindow& window, const void* key) {
  if (key == nullptr || window.buffer == nullptr) return HCI_ERROR_INVALID_REQUEST;
  // Any load failure is answered as an invalid request, not with the load's own status;
  // HCI_ERROR_NOT_PRESENT from here means an index outside the list.
  if (LoadMice() != HCI_SUCCESS) return HCI_ERROR_INVALID_REQUEST;
  int32_t index = 0;
  // The key must supply four bytes. They are copied because an untyped pointer need not be aligned
  // for an int32_t.
  std::memcpy(&index, key, sizeof index);
  if (index < 0 || index >= static_cast<int32_t>(g_mice.size())) return HCI_ERROR_NOT_PRESENT;
  // Served whole: the entry's texts end in zeros, so the caller's texts do too.
  return HciServeRecord(kMouseLayout, window, g_mice[static_cast<size_t>(index)]);
}

HciStatus HciGetPointingDeviceInfo(const HciRecordWindow& window, void* key) { return Mouse::FillRecord(window, key); }
