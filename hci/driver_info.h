// Windows NT's device map for one class ("KeyboardClass", "PointerClass"):
// each device of the class with its service, Enum and class keys and the
// texts the keyboard and pointing-device records report; for a device on
// USB, the class key of the USB device it sits on.
#pragma once

#include <windows.h>

#include <vector>

#include "mfc_string.h"

class DriverInfo {
 public:
  // Null when the device map's data give no entry (see the list's rules).
  static DriverInfo* Make(LPCSTR value_name, LPCSTR value_data, unsigned n, const CString& windows_dir);

  const CString& GetValueName() const { return m_strValueName; }
  const CString& GetRegistryPath() const { return m_strRegistryPath; }
  const CString& GetServiceKey() const { return m_strServiceKey; }
  const CString& GetServiceEnumKey() const { return m_strServiceEnumKey; }
  const CString& GetInstance() const { return m_strInstance; }
  const CString& GetEnumKey() const { return m_strEnumKey; }
  const CString& GetClassKey() const { return m_strClassKey; }
  const CString& GetDeviceDesc() const { return m_strDeviceDesc; }
  const CString& GetMfg() const { return m_strMfg; }
  const CString& GetImagePath() const { return m_strImagePath; }
  const CString& GetDriverDesc() const { return m_strDriverDesc; }
  const CString& GetProviderName() const { return m_strProviderName; }
  const CString& GetDriverDate() const { return m_strDriverDate; }
  const CString& GetDriverVersion() const { return m_strDriverVersion; }
  const CString& GetUsbParentKey() const { return m_strUsbParentKey; }
  const CString& GetUsbInstanceId() const { return m_strUsbInstanceId; }
  BOOL IsUsbDevice() const { return m_bUsb; }
  // The class key of the USB device it sits on ("" when none); searched once.
  CString GetChildClassKey();

 private:
  CString m_strValueName, m_strRegistryPath, m_strServiceKey, m_strServiceEnumKey, m_strInstance;
  CString m_strEnumKey, m_strClassKey, m_strDeviceDesc, m_strMfg, m_strImagePath;
  CString m_strDriverDesc, m_strProviderName, m_strDriverDate, m_strDriverVersion;
  CString m_strUsbParentKey, m_strUsbInstanceId, m_strUsbClassKey;
  BOOL m_bUsb = FALSE;
};

class DriverInfoList {
 public:
  explicit DriverInfoList(LPCSTR class_name);
  ~DriverInfoList();
  DriverInfoList(const DriverInfoList&) = delete;
  DriverInfoList& operator=(const DriverInfoList&) = delete;

  int GetCount() const { return static_cast<int>(m_entries.size()); }
  DriverInfo* GetAt(int index) const;

 private:
  std::vector<DriverInfo*> m_entries;
};
