/*
 * Holds one Windows registry key at a time and creates, reads, writes, enumerates and deletes keys
 * and values under it. CreateKey or OpenKey attaches the key; their overloads turn a resource id
 * or a parent object into the HKEY-and-name form that does the work. m_lResult carries the last
 * outcome, with kRegistryNotCalled meaning that the request stopped before reaching the registry.
 * m_info caches the key's counts and longest sizes, which the list loaders, QueryValue and
 * DeleteAllValues rely on, so successful value writes refresh it unless the options turn that off.
 * Enumeration positions live in the object too, so two walks over the same key would disturb each
 * other.
 */
#include "registry.h"

#include <cstring>

IMPLEMENT_DYNAMIC(CRegistry, CObject)

namespace {

// Folds the stored types into the classes callers ask for, so QueryValue can match REG_EXPAND_SZ
// against a text request with one comparison. Other types, such as REG_BINARY, stand for
// themselves.
DWORD NormalisedType(DWORD type) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ:
      return kRegistryTextType;
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      return kRegistryNumberType;
    default:
      return type;
  }
}

// Reverses the four bytes: 0x12345678 gives 0x12, 0x3400, 0x560000 and 0x78000000, joined as
// 0x78563412. It is its own inverse, so SetDword and QueryValue share it.
DWORD SwapBytes(DWORD value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

}  // namespace

CRegistry::CRegistry(WORD options) : m_wOptions(options), m_bRefresh((options & REG_OPT_NO_REFRESH) == 0) {}

CRegistry::~CRegistry() { Close(); }

// An id without a string resource yields an empty name, not an error, so the caller goes on with
// that empty name.
CString CRegistry::ResourceName(UINT id) {
  CString name;
  if (!name.LoadString(id)) name.Empty();
  return name;
}

// Collects into a local copy first, so a failed query leaves the caller's info as it was.
LONG CRegistry::QueryInfo(HKEY key, RegistryKeyInfo& info) {
  char class_name[kRegistryNameChars] = {};
  DWORD class_length = kRegistryNameChars;
  RegistryKeyInfo fresh;
  LONG result = RegQueryInfoKeyA(key, class_name, &class_length, nullptr, &fresh.subkeys, &fresh.max_subkey_name,
                                 &fresh.max_class_name, &fresh.values, &fresh.max_value_name,
                                 &fresh.max_value_data, &fresh.security_size, &fresh.last_write);
  if (result == ERROR_SUCCESS) {
    fresh.class_length = class_length < kRegistryNameChars ? class_length : kRegistryNameChars - 1;
    fresh.class_name = CString(class_name, static_cast<int>(fresh.class_length));
    info = fresh;
  }
  return result;
}

// With REG_OPT_NO_REFRESH this does nothing, and m_info keeps the figures of the last direct
// QueryInfo.
void CRegistry::Refresh() {
  if (m_bRefresh && m_hKey != nullptr) QueryInfo(m_hKey, m_info);
}

// Needs m_info filled beforehand: both loaders return at once when its count is zero.
void CRegistry::LoadLists() {
  if (m_wOptions & REG_OPT_LOAD_SUBKEYS) LoadSubkeys();
  if (m_wOptions & REG_OPT_LOAD_VALUES) LoadValues();
}

// Entries are placed by enumeration index. A subkey that cannot be opened leaves an empty entry at
// its place, and an enumeration failure leaves the rest of the list empty.
void CRegistry::LoadSubkeys() {
  m_subkeys.clear();
  if (m_info.subkeys == 0) return;
  // Asks again directly, not through Refresh, so the list is sized from the current count even
  // when refreshing is off.
  QueryInfo(m_hKey, m_info);
  m_subkeys.resize(m_info.subkeys);
  for (DWORD index = 0; index < m_subkeys.size(); ++index) {
    char name[kRegistryNameChars];
    DWORD length = kRegistryNameChars;
    if (RegEnumKeyExA(m_hKey, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    m_nSubkeyIndex = static_cast<int>(index);
    // Options 0 keep the temporary object from loading lists of its own, which would otherwise
    // walk the whole tree below. Its destructor closes the handle on each pass.
    CRegistry subkey(0);
    if (subkey.OpenKey(m_hKey, name, KEY_READ) != ERROR_SUCCESS) continue;
    m_subkeys[index].name = CString(name, static_cast<int>(length));
    m_subkeys[index].info = subkey.m_info;
  }
}

void CRegistry::LoadValues() {
  m_values.clear();
  if (m_info.values == 0) return;
  QueryInfo(m_hKey, m_info);
  m_values.resize(m_info.values);
  // Scratch space only: the list keeps name, type and size, not the data. The extra byte keeps the
  // buffer non-empty when the longest value has no data.
  std::vector<BYTE> data(m_info.max_value_data + 1);
  for (DWORD index = 0; index < m_values.size(); ++index) {
    char name[kRegistryNameChars];
    DWORD length = kRegistryNameChars;
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    LONG result = RegEnumValueA(m_hKey, index, name, &length, nullptr, &type, data.data(), &size);
    // ERROR_MORE_DATA is tolerated because the data itself is dropped; a value that grew since the
    // query should not end the walk.
    if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) break;
    m_nValueIndex = static_cast<int>(index);
    m_values[index] = {CString(name, static_cast<int>(length)), type, size};
  }
}

// Index -1 means the one after the last position, and other indices set the position. From 2, -1
// gives 3 and 0 gives 0. The position moves before the registry is asked, so it also advances when
// that enumeration fails.
int CRegistry::NextIndex(int& current, int index) {
  current = index == -1 ? current + 1 : index;
  return current;
}

// ---- keys -------------------------------------------------------------------

LONG CRegistry::CreateKey(CRegistry* parent, UINT name_id, LPSTR class_name, DWORD options, REGSAM access) {
  return CreateKey(parent, ResourceName(name_id), class_name, options, access);
}

LONG CRegistry::CreateKey(CRegistry* parent, LPCSTR name, LPSTR class_name, DWORD options, REGSAM access) {
  if (parent == nullptr) {
    m_lResult = kRegistryNotCalled;
    return m_lResult;
  }
  return CreateKey(parent->m_hKey, name, class_name, options, access);
}

LONG CRegistry::CreateKey(HKEY parent, UINT name_id, LPSTR class_name, DWORD options, REGSAM access) {
  return CreateKey(parent, ResourceName(name_id), class_name, options, access);
}

// A null parent or name returns before the current key is touched. After that point the old key is
// given up, even if the creation then fails.
LONG CRegistry::CreateKey(HKEY parent, LPCSTR name, LPSTR class_name, DWORD options, REGSAM access) {
  m_lResult = kRegistryNotCalled;
  if (parent == nullptr || name == nullptr) return m_lResult;
  if (m_hKey != nullptr && m_hKey != parent) Close();
  // Our own key as the parent stays ours: it is closed with this object.
  if (m_hKey != nullptr && m_hKey == parent) {
    // Only one earlier parent is held. Going from A to its child B keeps A here; going on from B
    // to C closes A and keeps B.
    if (m_hOwnedParent != nullptr) RegCloseKey(m_hOwnedParent);
    m_hOwnedParent = m_hKey;
    m_hKey = nullptr;
  }
  HKEY key = nullptr;
  m_lResult = RegCreateKeyExA(parent, name, 0, class_name, options, access, nullptr, &key, &m_dwDisposition);
  if (m_lResult != ERROR_SUCCESS) {
    // m_hKey is already null here, so Close releases the kept parent and the lists but leaves the
    // creation's error in m_lResult.
    Close();
    return m_lResult;
  }
  m_hKey = key;
  m_hParent = parent;
  m_strKeyName = name;
  Refresh();
  LoadLists();
  return m_lResult;
}

LONG CRegistry::OpenKey(CRegistry* parent, UINT name_id, REGSAM access) {
  return OpenKey(parent, ResourceName(name_id), access);
}

LONG CRegistry::OpenKey(CRegistry* parent, LPCSTR name, REGSAM access) {
  if (parent == nullptr) {
    // A null parent object still drops the current key, whereas CreateKey leaves it open in that
    // case.
    Close();
    m_lResult = kRegistryNotCalled;
    return m_lResult;
  }
  return OpenKey(parent->m_hKey, name, access);
}

LONG CRegistry::OpenKey(HKEY parent, UINT name_id, REGSAM access) {
  return OpenKey(parent, ResourceName(name_id), access);
}

// Opening below this object's own key moves that handle to m_hOwnedParent first. The order
// matters: the Close that follows would otherwise close the very parent about to be used.
LONG CRegistry::OpenKey(HKEY parent, LPCSTR name, REGSAM access) {
  if (m_hKey != nullptr && m_hKey == parent) {
    if (m_hOwnedParent != nullptr) RegCloseKey(m_hOwnedParent);
    m_hOwnedParent = m_hKey;
    m_hKey = nullptr;
  }
  if (m_hKey != nullptr) Close();
  m_lResult = kRegistryNotCalled;
  if (parent == nullptr) return m_lResult;
  HKEY key = nullptr;
  m_lResult = RegOpenKeyExA(parent, name, 0, access, &key);
  if (m_lResult != ERROR_SUCCESS) {
    Close();
    return m_lResult;
  }
  m_hKey = key;
  m_hParent = parent;
  // Queried directly so that m_info describes the new key whatever the refresh option says;
  // DeleteKeyTree and the list loaders depend on these counts.
  QueryInfo(m_hKey, m_info);
  LoadLists();
  return m_lResult;
}

// Returns the result of closing the key itself, or kRegistryNotCalled when none was open; the kept
// parent's result is not reported. m_info is not reset.
LONG CRegistry::Close() {
  LONG result = kRegistryNotCalled;
  if (m_hKey != nullptr) result = RegCloseKey(m_hKey);
  if (m_hOwnedParent != nullptr) RegCloseKey(m_hOwnedParent);
  m_hKey = nullptr;
  m_hOwnedParent = nullptr;
  m_subkeys.clear();
  m_values.clear();
  // Leaving m_lResult alone when nothing was closed lets CreateKey and OpenKey clean up without
  // losing their own error.
  if (result != kRegistryNotCalled) m_lResult = result;
  return result;
}

LONG CRegistry::DeleteKey(UINT name_id) { return DeleteKey(ResourceName(name_id)); }

LONG CRegistry::DeleteKey(LPCSTR name) {
  m_lResult = kRegistryNotCalled;
  if (m_hKey == nullptr || name == nullptr) return m_lResult;
  m_lResult = RegDeleteKeyA(m_hKey, name);
  return m_lResult;
}

LONG CRegistry::DeleteKeyTree(UINT name_id) { return DeleteKeyTree(ResourceName(name_id)); }

// Works depth first: empties the subkey of values, removes its children by recursion, then deletes
// it. This is needed because RegDeleteKeyA refuses a key that still has subkeys on Windows NT. A
// failure stops the work at that point, with what was already deleted gone.
LONG CRegistry::DeleteKeyTree(LPCSTR name) {
  m_lResult = kRegistryNotCalled;
  if (m_hKey == nullptr || name == nullptr) return m_lResult;
  BOOL refresh = m_bRefresh;
  m_bRefresh = FALSE;
  LONG result;
  {
    // Deleting values needs the right to set them (Windows NT checks it).
    CRegistry subkey(0);
    result = subkey.OpenKey(m_hKey, name, KEY_READ | KEY_SET_VALUE | DELETE);
    // The count is checked first because DeleteAllValues answers kRegistryNotCalled for a key
    // without values, which would look like a failure here.
    if (result == ERROR_SUCCESS && subkey.m_info.values != 0) result = subkey.DeleteAllValues();
    while (result == ERROR_SUCCESS) {
      CString child;
      // Index 0 each time, since deleting a child moves the next one to the front. An empty name
      // ends the loop.
      subkey.EnumKey(child, nullptr, 0);
      if (child.IsEmpty()) break;
      result = subkey.DeleteKeyTree(child);
    }
  }
  // Runs after the inner block has closed the subkey's handle, as Windows keeps a deleted key
  // until its last handle is closed.
  if (result == ERROR_SUCCESS) result = RegDeleteKeyA(m_hKey, name);
  m_bRefresh = refresh;
  m_lResult = result;
  return m_lResult;
}

// Takes the value at index 0 until none is left; counting upwards would skip values as the
// remaining ones move down.
LONG CRegistry::DeleteAllValues() {
  m_lResult = kRegistryNotCalled;
  if (m_hKey == nullptr) return m_lResult;
  if (m_info.values == 0) return m_lResult;
  for (;;) {
    CString name;
    char buffer[kRegistryNameChars];
    DWORD length = kRegistryNameChars;
    // The result is not stored, so running out of values leaves m_lResult with the success of the
    // last deletion.
    if (RegEnumValueA(m_hKey, 0, buffer, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    m_nValueIndex = 0;
    // Stopping on a refused deletion matters: the same value would stay at index 0 and the loop
    // would not end.
    if (DeleteValue(buffer) != ERROR_SUCCESS) break;
  }
  return m_lResult;
}

// Reads the first subkey on each call. To walk on, pass -1 to the overload with an index.
CString CRegistry::EnumKey(CString& name, CString* class_name) { return EnumKey(name, class_name, 0); }

// On failure the name, and the class name if asked for, come back empty, and m_lResult tells the
// end of the list from other errors.
CString CRegistry::EnumKey(CString& name, CString* class_name, int index) {
  m_lResult = kRegistryNotCalled;
  name.Empty();
  if (class_name != nullptr) class_name->Empty();
  if (m_hKey == nullptr) return name;
  int at = NextIndex(m_nSubkeyIndex, index);
  char buffer[kRegistryNameChars];
  char class_buffer[kRegistryNameChars];
  DWORD length = kRegistryNameChars;
  DWORD class_length = kRegistryNameChars;
  m_lResult = RegEnumKeyExA(m_hKey, static_cast<DWORD>(at), buffer, &length, nullptr, class_buffer, &class_length,
                            nullptr);
  if (m_lResult != ERROR_SUCCESS) return name;
  name = CString(buffer, static_cast<int>(length < kRegistryNameChars ? length : kRegistryNameChars - 1));
  if (class_name != nullptr)
    *class_name =
        CString(class_buffer, static_cast<int>(class_length < kRegistryNameChars ? class_length : kRegistryNameChars - 1));
  return name;
}

// ---- values -----------------------------------------------------------------

LONG CRegistry::SetString(UINT name_id, LPCSTR text) { return SetString(ResourceName(name_id), text); }

LONG CRegistry::SetString(LPCSTR name, LPCSTR text) {
  m_lResult = kRegistryNotCalled;
  if (m_hKey == nullptr || name == nullptr || text == nullptr) return m_lResult;
  // The length includes the terminator, so "abc" is stored as 4 bytes.
  m_lResult = RegSetValueExA(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                             static_cast<DWORD>(std::strlen(text) + 1));
  if (m_lResult == ERROR_SUCCESS) Refresh();
  return m_lResult;
}

LONG CRegistry::SetBinary(UINT name_id, const void* data, DWORD size) {
  return SetBinary(ResourceName(name_id), data, size);
}

// Empty data is refused, so a zero-length value cannot be written this way.
LONG CRegistry::SetBinary(LPCSTR name, const void* data, DWORD size) {
  m_lResult = kRegistryNotCalled;
  if (m_hKey == nullptr || name == nullptr || data == nullptr || size == 0) return m_lResult;
  m_lResult = RegSetValueExA(m_hKey, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size);
  if (m_lResult == ERROR_SUCCESS) Refresh();
  return m_lResult;
}

LONG CRegistry::SetDword(UINT name_id, DWORD value, BOOL big_endian) {
  return SetDword(ResourceName(name_id), value, big_endian);
}

LONG CRegistry::SetDword(LPCSTR name, DWORD value, BOOL big_endian) {
  m_lResult = kRegistryNotCalled;
  if (m_hKey == nullptr || name == nullptr) return m_lResult;
  // A big-endian value is stored in the byte order its type names.
  DWORD stored = big_endian ? SwapBytes(value) : value;
  m_lResult = RegSetValueExA(m_hKey, name, 0, big_endian ? REG_DWORD_BIG_ENDIAN : REG_DWORD,
                             reinterpret_cast<const BYTE*>(&stored), sizeof stored);
  if (m_lResult == ERROR_SUCCESS) Refresh();
  return m_lResult;
}

CString CRegistry::QueryString(UINT name_id) { return QueryString(ResourceName(name_id)); }

// A missing value, one of another type and an empty text all give an empty string.
CString CRegistry::QueryString(LPCSTR name) {
  CString text;
  if (QueryValue(name, kRegistryTextType, &text) == 0) text.Empty();
  return text;
}

DWORD CRegistry::QueryDword(UINT name_id) { return QueryDword(ResourceName(name_id)); }

// A missing or unsuitable value gives kRegistryMissingDword, so a stored number equal to that
// constant cannot be told apart from a missing one.
DWORD CRegistry::QueryDword(LPCSTR name) {
  DWORD value = kRegistryMissingDword;
  if (QueryValue(name, kRegistryNumberType, &value) == 0) value = kRegistryMissingDword;
  return value;
}

DWORD CRegistry::QueryValue(UINT name_id, DWORD expected_type, void* out, DWORD out_capacity) {
  return QueryValue(ResourceName(name_id), expected_type, out, out_capacity);
}

// What out must point to follows expected_type: a CString for text, a DWORD for a number,
// otherwise a buffer of out_capacity bytes, which is checked only in that last case. Returns the
// size of the stored data in bytes, or 0 on failure; a value without data also gives 0.
DWORD CRegistry::QueryValue(LPCSTR name, DWORD expected_type, void* out, DWORD out_capacity) {
  DWORD type = 0;
  int index = FindValue(name, &type);
  if (index < 0 || out == nullptr) return 0;
  bool number = expected_type == kRegistryNumberType;
  // Binary data is accepted as a number too, provided it is at most four bytes long.
  if (NormalisedType(type) != expected_type && !(type == REG_BINARY && number)) return 0;
  // The longest data size in the key serves as the buffer size. With refreshing off it may be out
  // of date, and a value that has since grown is then reported as 0 unless REG_OPT_ASK_VALUE_SIZE
  // raises the buffer to the value's own size.
  DWORD buffer_size = GetKeyInfo(REG_INFO_MAX_VALUE_DATA);
  if (m_wOptions & REG_OPT_ASK_VALUE_SIZE) {
    DWORD own = 0;
    if (RegQueryValueExA(m_hKey, name, nullptr, nullptr, nullptr, &own) == ERROR_SUCCESS) {
      if (number && own >= 5) return 0;
      if (own > buffer_size) buffer_size = own;
    }
  }
  // One byte more, so that a text stored without its terminator ends.
  std::vector<BYTE> data(buffer_size + 1, 0);
  char value_name[kRegistryNameChars];
  DWORD name_length = kRegistryNameChars;
  DWORD size = buffer_size;
  m_lResult = RegEnumValueA(m_hKey, static_cast<DWORD>(index), value_name, &name_length, nullptr, &type,
                            data.data(), &size);
  if (m_lResult != ERROR_SUCCESS || size > buffer_size) return 0;
  m_nValueIndex = index;
  if (expected_type == kRegistryTextType) {
    *static_cast<CString*>(out) = reinterpret_cast<const char*>(data.data());
  } else if (number) {
    if (size >= 5) return 0;
    DWORD value = 0;
    // Shorter data fills the low bytes and the rest stay zero: the binary bytes 34 12 read as
    // 0x1234.
    std::memcpy(&value, data.data(), size);
    *static_cast<DWORD*>(out) = type == REG_DWORD_BIG_ENDIAN ? SwapBytes(value) : value;
  } else {
    if (size > out_capacity) return 0;
    std::memcpy(out, data.data(), size);
  }
  return size;
}

int CRegistry::FindValue(UINT name_id, DWORD* type) { return FindValue(ResourceName(name_id), type); }

// Finds a value by walking the key and comparing names without regard to case. Returns its index,
// or -1 with m_lResult holding the reason. The index holds only until the key's values change, so
// QueryValue uses it straight away.
int CRegistry::FindValue(LPCSTR name, DWORD* type) {
  m_lResult = kRegistryNotCalled;
  if (m_hKey == nullptr || name == nullptr) return -1;
  for (DWORD index = 0;; ++index) {
    char buffer[kRegistryNameChars];
    DWORD length = kRegistryNameChars;
    DWORD found_type = 0;
    m_lResult = RegEnumValueA(m_hKey, index, buffer, &length, nullptr, &found_type, nullptr, nullptr);
    if (m_lResult != ERROR_SUCCESS) return -1;
    if (CString(buffer).CompareNoCase(name) == 0) {
      if (type != nullptr) *type = found_type;
      return static_cast<int>(index);
    }
  }
}

LONG CRegistry::DeleteValue(UINT name_id) { return DeleteValue(ResourceName(name_id)); }

LONG CRegistry::DeleteValue(LPCSTR name) {
  m_lResult = kRegistryNotCalled;
  if (m_hKey == nullptr || name == nullptr) return m_lResult;
  m_lResult = RegDeleteValueA(m_hKey, name);
  if (m_lResult == ERROR_SUCCESS) Refresh();
  return m_lResult;
}

CString CRegistry::EnumValue(CString& name, DWORD* type, BYTE* data, DWORD* size) {
  return EnumValue(name, type, data, size, 0);
}

// On entry *size is the capacity of data, on success the size of the value. Without size, data is
// not filled. If the buffer is too small the name comes back empty, *size is unchanged and
// m_lResult is ERROR_MORE_DATA.
CString CRegistry::EnumValue(CString& name, DWORD* type, BYTE* data, DWORD* size, int index) {
  m_lResult = kRegistryNotCalled;
  name.Empty();
  if (m_hKey == nullptr) return name;
  Refresh();
  int at = NextIndex(m_nValueIndex, index);
  char buffer[kRegistryNameChars];
  DWORD length = kRegistryNameChars;
  DWORD found_type = 0;
  DWORD found_size = size != nullptr ? *size : 0;
  m_lResult = RegEnumValueA(m_hKey, static_cast<DWORD>(at), buffer, &length, nullptr, &found_type,
                            size != nullptr ? data : nullptr, size != nullptr ? &found_size : nullptr);
  if (m_lResult != ERROR_SUCCESS) return name;
  name = CString(buffer, static_cast<int>(length < kRegistryNameChars ? length : kRegistryNameChars - 1));
  if (type != nullptr) *type = found_type;
  if (size != nullptr) *size = found_size;
  return name;
}

// Refreshes first, so each call costs a registry query unless refreshing is off. Unknown items
// give 0.
DWORD CRegistry::GetKeyInfo(DWORD item) {
  Refresh();
  switch (item) {
    case REG_INFO_MAX_SUBKEY_NAME:
      return m_info.max_subkey_name;
    case REG_INFO_MAX_CLASS_NAME:
      return m_info.max_class_name;
    case REG_INFO_MAX_VALUE_NAME:
      return m_info.max_value_name;
    case REG_INFO_MAX_VALUE_DATA:
      return m_info.max_value_data;
    case REG_INFO_SECURITY_SIZE:
      return m_info.security_size;
    default:
      return 0;
  }
}

// Reads a value of any type by name, without the walk and type check of QueryValue. The size is
// asked first and the data read second; if the value grows in between, both steps are repeated, up
// to four times, after which data is emptied and ERROR_MORE_DATA returned.
LONG CRegistry::ReadValue(LPCSTR name, DWORD* type, std::vector<BYTE>& data) {
  m_lResult = kRegistryNotCalled;
  data.clear();
  if (m_hKey == nullptr || name == nullptr) return m_lResult;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    m_lResult = RegQueryValueExA(m_hKey, name, nullptr, type, nullptr, &size);
    if (m_lResult != ERROR_SUCCESS) return m_lResult;
    data.assign(size, 0);
    m_lResult = RegQueryValueExA(m_hKey, name, nullptr, type, data.data(), &size);
    if (m_lResult == ERROR_SUCCESS) {
      // The value may have shrunk since its size was asked, so the buffer is cut to the bytes
      // really read.
      data.resize(size);
      return m_lResult;
    }
    if (m_lResult != ERROR_MORE_DATA) break;  // grown by another writer in between
  }
  data.clear();
  return m_lResult;
}
