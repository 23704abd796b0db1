// The library's WMI client: one connection to a namespace through the COM
// locator, the instances of a class, the first object of a query or of an
// association, and one property of the n-th instance of a class.
#pragma once

#include <wbemcli.h>

// WMI's initialisation failure: COM could not be initialised on the thread.
inline constexpr HRESULT kWmiInitializationFailure = static_cast<HRESULT>(0x80041014);
// GetProperty when not connected or the class cannot be enumerated.
inline constexpr HRESULT kWmiNoClass = -1;

class CWmiConnection {
 public:
  CWmiConnection() = default;
  virtual ~CWmiConnection();
  CWmiConnection(const CWmiConnection&) = delete;
  CWmiConnection& operator=(const CWmiConnection&) = delete;

  // 0 on success, else the failing step's HRESULT. NULL or empty: the
  // local default namespace.
  HRESULT Connect(LPCWSTR name_space);
  // Releases the services; undoes this object's COM initialisation.
  void Disconnect();

  // The caller releases what these answer; NULL on failure.
  IEnumWbemClassObject* EnumerateInstances(LPCWSTR class_name);
  IWbemClassObject* QueryFirst(LPCWSTR wql);
  IWbemClassObject* GetAssociators(IWbemClassObject* object, LPCWSTR association_class);

  // The property of instance n into `value` (cleared first): 0 when read,
  // kWmiNoClass when not connected or the class cannot be enumerated, else
  // the failing read's HRESULT (WBEM_E_NOT_FOUND when there is no
  // instance n, the value then empty).
  HRESULT GetProperty(LPCWSTR class_name, LPCWSTR property, VARIANT* value, DWORD n);
  // The property's 32-bit value, 0 on any failure.
  DWORD GetDwordProperty(LPCWSTR class_name, LPCWSTR property, DWORD n);

  bool IsConnected() const { return m_connected != 0; }

 protected:
  IWbemServices* m_pServices = nullptr;
  DWORD m_connected = 0;
  DWORD m_comInitialized = 0;
};

// A connection to root\CIMV2, made by the constructor.
class CWmiQuery : public CWmiConnection {
 public:
  CWmiQuery();
};
