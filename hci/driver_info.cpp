/*
 * Follows registry links from the device map to the class key: each map value names a service key,
 * whose Enum subkey names a device instance, whose Enum key names the class key. The list
 * constructor walks the map's values in order and passes each to Make, which returns a filled
 * entry or null. The list owns the entries and deletes them in its destructor. The USB class key
 * is searched later, on the first GetChildClassKey call, from the parent key and instance id that
 * Make stored.
 */
#include "driver_info.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "registry.h"
#include "utilities.h"

namespace {

constexpr char kDeviceMap[] = "Hardware\\DeviceMap\\";
constexpr char kRegistryMachine[] = "\\REGISTRY\\Machine\\";
constexpr size_t kRegistryMachineChars = sizeof kRegistryMachine - 1;  // 18
constexpr char kEnum[] = "System\\CurrentControlSet\\Enum";
constexpr char kClass[] = "System\\CurrentControlSet\\Control\\Class";
constexpr DWORD kMaxData = 1000;
constexpr int kMaxUsbChildren = 256;
constexpr DWORD kParentIdPrefixBytes = 200;

// A text shorter than the prefix is handled too: its terminating zero differs from the prefix
// character, so the loop returns before reading past the end.
bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix)
    if (std::tolower(static_cast<unsigned char>(*text)) != std::tolower(static_cast<unsigned char>(*prefix)))
      return false;
  return true;
}

// A REG_SZ value of at most `capacity` - 1 characters; "" and false for any
// other type, a missing value or an empty text.
bool ReadText(HKEY key, LPCSTR name, DWORD capacity, CString& out) {
  // Registry strings may be stored without a terminating zero. The extra byte leaves room for one
  // even when the data fill the whole capacity.
  std::vector<char> data(capacity + 1, '\0');
  DWORD type = 0, size = capacity;
  // Data longer than the capacity make the query fail, so a long text is refused rather than cut.
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  data[size < capacity ? size : capacity] = '\0';
  out = data.data();
  return !out.IsEmpty();
}

// The service's image path as a file: relative paths are below the Windows
// folder, "\SystemRoot\" names it too, and "\??\" and drive paths are whole.
CString ImageFile(const CString& windows_dir, CString image) {
  // The offsets 4 and 12 are the lengths of the two prefixes. The other forms are appended
  // directly, so windows_dir must end in a backslash.
  if (StartsWithNoCase(image, "\\??\\")) return CString(static_cast<LPCSTR>(image) + 4);
  if (image.GetLength() >= 3 && image[1] == ':' && image[2] == '\\') return image;
  if (StartsWithNoCase(image, "\\SystemRoot\\")) return windows_dir + (static_cast<LPCSTR>(image) + 12);
  return windows_dir + image;
}

}  // namespace

// The caller owns the result. Data outside the machine hive, a service key that does not open or a
// missing instance give null, while a missing Enum or class key only leaves the texts that depend
// on it empty.
DriverInfo* DriverInfo::Make(LPCSTR value_name, LPCSTR value_data, unsigned n, const CString& windows_dir) {
  if (value_data == nullptr || !StartsWithNoCase(value_data, kRegistryMachine)) return nullptr;
  auto* info = new DriverInfo;
  info->m_strValueName = value_name;
  info->m_strRegistryPath = value_data;
  // Dropping the 18 characters leaves a path relative to HKEY_LOCAL_MACHINE, the form OpenKey is
  // given below.
  info->m_strServiceKey = value_data + kRegistryMachineChars;
  info->m_strServiceEnumKey = info->m_strServiceKey + "\\Enum";
  char number[16];
  std::snprintf(number, sizeof number, "%u", n);
  info->m_strInstance = number;

  CRegistry service(0);
  if (service.OpenKey(HKEY_LOCAL_MACHINE, info->m_strServiceKey, KEY_READ) != ERROR_SUCCESS) {
    delete info;
    return nullptr;
  }
  CString image;
  DWORD type = 0;
  if (QueryRegistryValueText(service.GetKey(), "ImagePath", &type, &image) == ERROR_SUCCESS && !image.IsEmpty())
    info->m_strImagePath = ImageFile(windows_dir, image);
  CRegistry service_enum(0);
  CString instance;
  // The service's Enum key lists its device instances under the value names "0", "1" and so on, so
  // the device map's number picks the instance.
  if (service_enum.OpenKey(&service, "Enum", KEY_READ) != ERROR_SUCCESS ||
      !ReadText(service_enum.GetKey(), number, MAX_PATH, instance)) {
    delete info;
    return nullptr;
  }

  int first = instance.Find('\\');
  int last = instance.ReverseFind('\\');
  if (first >= 0) {
    CString enumerator = instance.Left(first);
    enumerator.MakeUpper();
    if (enumerator == "USB" || enumerator == "HID") {
      info->m_bUsb = TRUE;
      // "HID\VID_1234&PID_5678\6&ab&0" gives the parent key "...\Enum\USB\VID_1234&PID_5678" and
      // the instance id "6&ab&0". HID devices are looked up under USB as well. With a single
      // backslash both texts stay empty and no child search takes place.
      if (last > first) {
        info->m_strUsbParentKey = CString(kEnum) + "\\USB" + instance.Mid(first, last - first);
        info->m_strUsbInstanceId = instance.Mid(last + 1);
      }
    }
  }

  info->m_strEnumKey = CString(kEnum) + "\\" + instance;
  CRegistry device(0);
  if (device.OpenKey(HKEY_LOCAL_MACHINE, info->m_strEnumKey, KEY_READ) == ERROR_SUCCESS) {
    info->m_strDeviceDesc = device.QueryString("DeviceDesc");
    info->m_strMfg = device.QueryString("Mfg");
    CString driver = device.QueryString("Driver");
    if (!driver.IsEmpty()) {
      info->m_strClassKey = CString(kClass) + "\\" + driver;
      CRegistry class_key(0);
      if (class_key.OpenKey(HKEY_LOCAL_MACHINE, info->m_strClassKey, KEY_READ) == ERROR_SUCCESS) {
        info->m_strDriverDesc = class_key.QueryString("DriverDesc");
        info->m_strProviderName = class_key.QueryString("ProviderName");
        info->m_strDriverDate = class_key.QueryString("DriverDate");
        info->m_strDriverVersion = class_key.QueryString("DriverVersion");
      } else {
        // A key text is kept only if the key opened, so a non-empty class or Enum key was readable
        // when the entry was made.
        info->m_strClassKey.Empty();
      }
    }
  } else {
    info->m_strEnumKey.Empty();
  }
  return info;
}

// Looks through the subkeys of the stored USB parent key for one whose ParentIdPrefix begins this
// device's instance id, and builds the class key from its Driver value. Subkeys that do not open
// or have no prefix are passed over.
CString DriverInfo::GetChildClassKey() {
  if (!m_strUsbClassKey.IsEmpty() || !m_bUsb || m_strUsbParentKey.IsEmpty() || m_strUsbInstanceId.IsEmpty())
    return m_strUsbClassKey;
  CRegistry parent(0);
  if (parent.OpenKey(HKEY_LOCAL_MACHINE, m_strUsbParentKey, KEY_READ) == ERROR_SUCCESS) {
    for (int i = 0; i < kMaxUsbChildren && m_strUsbClassKey.IsEmpty(); ++i) {
      char name[MAX_PATH + 1];
      DWORD length = MAX_PATH;
      if (RegEnumKeyExA(parent.GetKey(), static_cast<DWORD>(i), name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      CRegistry child(0);
      if (child.OpenKey(&parent, name, KEY_READ) != ERROR_SUCCESS) continue;
      CString prefix, driver;
      if (!ReadText(child.GetKey(), "ParentIdPrefix", kParentIdPrefixBytes, prefix)) continue;
      // The registry ignores letter case; so does the match.
      if (!StartsWithNoCase(m_strUsbInstanceId, prefix)) continue;
      if (ReadText(child.GetKey(), "Driver", MAX_PATH, driver)) m_strUsbClassKey = CString(kClass) + "\\" + driver;
    }
  }
  // Emptying the search inputs makes the test at the top return at once next time, so a search
  // that found nothing is not repeated either.
  m_strUsbParentKey.Empty();
  m_strUsbInstanceId.Empty();
  return m_strUsbClassKey;
}

DriverInfoList::DriverInfoList(LPCSTR class_name) {
  if (class_name == nullptr) return;
  CRegistry map(0);
  if (map.OpenKey(HKEY_LOCAL_MACHINE, CString(kDeviceMap) + class_name, KEY_READ) != ERROR_SUCCESS) return;
  DWORD values = 0, longest = 0;
  if (RegQueryInfoKeyA(map.GetKey(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, &longest,
                       nullptr, nullptr) != ERROR_SUCCESS)
    return;
  // The longest value sets the read capacity. A text beyond the cap fails in ReadText and ends the
  // list.
  if (longest > kMaxData) longest = kMaxData;
  char windows[MAX_PATH + 1] = {};
  if (GetWindowsDirectoryA(windows, MAX_PATH) == 0 || windows[0] == '\0') std::strcpy(windows, "C:\\WinNT");
  CString windows_dir = CString(windows) + "\\";
  for (DWORD n = 0; n < values; ++n) {
    char name[96];
    std::snprintf(name, sizeof name, "\\Device\\%.60s%lu", class_name, static_cast<unsigned long>(n));
    CString data;
    // Values are asked for by their built names, such as "\Device\KeyboardClass0", and the first
    // one that cannot be read ends the walk. An entry refused by Make is merely left out, so an
    // index in the list can be lower than the device's number.
    if (!ReadText(map.GetKey(), name, longest, data)) break;
    if (DriverInfo* info = DriverInfo::Make(name, data, n, windows_dir)) m_entries.push_back(info);
  }
}

DriverInfoList::~DriverInfoList() {
  for (DriverInfo* info : m_entries) delete info;
}

DriverInfo* DriverInfoList::GetAt(int index) const {
  return index >= 0 && index < GetCount() ? m_entries[static_cast<size_t>(index)] : nullptr;
}
