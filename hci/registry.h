// The library's registry key object: owns one open key, remembers the last
// system result, and keeps the key's information block and, on request,
// lists of its subkeys and values. Each named operation comes with the name
// as text and as a string-resource number of the library.
#pragma once

#include <windows.h>

#include <vector>

#include "mfc_object.h"
#include "mfc_string.h"

// Option bits of the constructor.
enum RegistryOption : WORD {
  REG_OPT_NO_REFRESH = 0x0001,       // do not query the key information after each change
  REG_OPT_LOAD_SUBKEYS = 0x0002,     // load the subkey list on open and create
  REG_OPT_LOAD_VALUES = 0x0004,      // load the value list on open and create
  REG_OPT_ASK_VALUE_SIZE = 0x0008,   // QueryValue also asks the value's own size
};

// GetKeyInfo items.
enum RegistryKeyInfoItem : DWORD {
  REG_INFO_MAX_SUBKEY_NAME = 0,
  REG_INFO_MAX_CLASS_NAME = 1,
  REG_INFO_MAX_VALUE_NAME = 2,
  REG_INFO_MAX_VALUE_DATA = 3,
  REG_INFO_SECURITY_SIZE = 4,
};

// QueryValue's expected types: texts of every kind count as REG_SZ, numbers
// of either byte order as REG_DWORD.
inline constexpr DWORD kRegistryTextType = REG_SZ;
inline constexpr DWORD kRegistryNumberType = REG_DWORD;

inline constexpr LONG kRegistryNotCalled = -1;  // the operation could not start
inline constexpr DWORD kRegistryNameChars = 260;
inline constexpr DWORD kRegistryMissingDword = 0xFFFFFFFFu;

struct RegistryKeyInfo {
  CString class_name;
  DWORD class_length = 0;
  DWORD subkeys = 0;
  DWORD max_subkey_name = 0;
  DWORD max_class_name = 0;
  DWORD values = 0;
  DWORD max_value_name = 0;
  DWORD max_value_data = 0;
  DWORD security_size = 0;
  FILETIME last_write{};
};

struct RegistrySubkeyEntry {
  CString name;
  RegistryKeyInfo info;
};

struct RegistryValueEntry {
  CString name;
  DWORD type = 0;
  DWORD size = 0;
};

class CRegistry : public CObject {
  DECLARE_DYNAMIC(CRegistry)

 public:
  explicit CRegistry(WORD options = 0);
  ~CRegistry() override;

  virtual LONG CreateKey(CRegistry* parent, UINT name_id, LPSTR class_name, DWORD options, REGSAM access);
  virtual LONG CreateKey(CRegistry* parent, LPCSTR name, LPSTR class_name, DWORD options, REGSAM access);
  virtual LONG CreateKey(HKEY parent, UINT name_id, LPSTR class_name, DWORD options, REGSAM access);
  virtual LONG CreateKey(HKEY parent, LPCSTR name, LPSTR class_name, DWORD options, REGSAM access);
  virtual LONG OpenKey(CRegistry* parent, UINT name_id, REGSAM access);
  virtual LONG OpenKey(CRegistry* parent, LPCSTR name, REGSAM access);
  virtual LONG OpenKey(HKEY parent, UINT name_id, REGSAM access);
  virtual LONG OpenKey(HKEY parent, LPCSTR name, REGSAM access);
  virtual LONG Close();
  virtual LONG DeleteKey(UINT name_id);
  virtual LONG DeleteKey(LPCSTR name);
  virtual LONG DeleteKeyTree(UINT name_id);
  virtual LONG DeleteKeyTree(LPCSTR name);
  virtual LONG DeleteAllValues();
  virtual CString EnumKey(CString& name, CString* class_name = nullptr);
  virtual CString EnumKey(CString& name, CString* class_name, int index);
  virtual LONG SetString(UINT name_id, LPCSTR text);
  virtual LONG SetString(LPCSTR name, LPCSTR text);
  virtual LONG SetBinary(UINT name_id, const void* data, DWORD size);
  virtual LONG SetBinary(LPCSTR name, const void* data, DWORD size);
  virtual LONG SetDword(UINT name_id, DWORD value, BOOL big_endian = FALSE);
  virtual LONG SetDword(LPCSTR name, DWORD value, BOOL big_endian = FALSE);
  virtual CString QueryString(UINT name_id);
  virtual CString QueryString(LPCSTR name);
  virtual DWORD QueryDword(UINT name_id);
  virtual DWORD QueryDword(LPCSTR name);
  // Texts go to a CString* `out`, numbers to a DWORD*, binary data and
  // resource lists to a buffer of `out_capacity` bytes. Answers the data
  // size, 0 on failure (also when the data do not fit the buffer).
  virtual DWORD QueryValue(UINT name_id, DWORD expected_type, void* out, DWORD out_capacity = 0);
  virtual DWORD QueryValue(LPCSTR name, DWORD expected_type, void* out, DWORD out_capacity = 0);
  virtual int FindValue(UINT name_id, DWORD* type = nullptr);
  virtual int FindValue(LPCSTR name, DWORD* type = nullptr);
  virtual LONG DeleteValue(UINT name_id);
  virtual LONG DeleteValue(LPCSTR name);
  virtual CString EnumValue(CString& name, DWORD* type = nullptr, BYTE* data = nullptr, DWORD* size = nullptr);
  virtual CString EnumValue(CString& name, DWORD* type, BYTE* data, DWORD* size, int index);

  DWORD GetKeyInfo(DWORD item);

  // Reads a whole value into `data`, sized to the value; the system result.
  LONG ReadValue(LPCSTR name, DWORD* type, std::vector<BYTE>& data);

  HKEY GetKey() const { return m_hKey; }
  HKEY GetParentKey() const { return m_hParent; }
  LONG GetLastResult() const { return m_lResult; }
  DWORD GetDisposition() const { return m_dwDisposition; }
  const CString& GetKeyName() const { return m_strKeyName; }
  const RegistryKeyInfo& GetInfo() const { return m_info; }
  const std::vector<RegistrySubkeyEntry>& GetSubkeys() const { return m_subkeys; }
  const std::vector<RegistryValueEntry>& GetValues() const { return m_values; }

 private:
  static CString ResourceName(UINT id);
  LONG QueryInfo(HKEY key, RegistryKeyInfo& info);
  void Refresh();
  void LoadLists();
  void LoadSubkeys();
  void LoadValues();
  int NextIndex(int& current, int index);

  HKEY m_hKey = nullptr;
  HKEY m_hParent = nullptr;
  HKEY m_hOwnedParent = nullptr;  // a former key of ours that became the parent
  LONG m_lResult = kRegistryNotCalled;
  DWORD m_dwDisposition = 0;
  RegistryKeyInfo m_info;
  CString m_strKeyName;
  int m_nSubkeyIndex = -1;
  int m_nValueIndex = -1;
  WORD m_wOptions;
  BOOL m_bRefresh;
  std::vector<RegistrySubkeyEntry> m_subkeys;
  std::vector<RegistryValueEntry> m_values;
};
