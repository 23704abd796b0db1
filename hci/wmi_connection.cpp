// The library's WMI client. Every path gives back what it took: the
// locator, the enumerators and, on a failed connection, the COM
// initialisation of the thread.
#include "wmi_connection.h"

#include <cwctype>
#include <string>

namespace {

constexpr const wchar_t* kDefaultNamespace = L"\\\\.\\root\\default";

// A BSTR that frees itself.
class OwnedBstr {
 public:
  // get() answers null when `text` is null or the allocation failed, so each user checks it before
  // passing the string to WMI.
  explicit OwnedBstr(LPCWSTR text) : text_(SysAllocString(text)) {}
  ~OwnedBstr() { SysFreeString(text_); }
  // A copy would hold the same BSTR and free it a second time.
  OwnedBstr(const OwnedBstr&) = delete;
  OwnedBstr& operator=(const OwnedBstr&) = delete;
  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

// A class name goes into the query text only when it is a plain name.
bool IsPlainName(LPCWSTR name) {
  // The name ends up unquoted in a WQL query, so a space, brace or quote refuses it; otherwise it
  // could add clauses of its own. At most 256 characters pass: the one at index 256 already fails.
  if (name == nullptr || *name == 0) return false;
  for (std::size_t i = 0; name[i] != 0; ++i) {
    if (i >= 256 || !(std::iswalnum(name[i]) || name[i] == L'_')) return false;
  }
  return true;
}

}  // namespace

CWmiConnection::~CWmiConnection() { Disconnect(); }

HRESULT CWmiConnection::Connect(LPCWSTR name_space) {
  // An object takes at most one COM initialisation, however often it reconnects, because
  // Disconnect gives back just one.
  if (!m_comInitialized) {
    HRESULT hr = CoInitialize(nullptr);
    // S_FALSE means the thread was already initialised; it still adds to the count and needs its
    // own CoUninitialize. A thread in another apartment model fails here with nothing to undo.
    if (hr != S_OK && hr != S_FALSE) return kWmiInitializationFailure;
    m_comInitialized = 1;
  }
  if (name_space == nullptr || *name_space == 0) name_space = kDefaultNamespace;
  IWbemLocator* locator = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&locator));
  if (SUCCEEDED(hr)) {
    // ConnectServer overwrites m_pServices, so the earlier connection is released first. A
    // reconnect that fails therefore leaves no connection at all.
    if (m_pServices != nullptr) {
      m_pServices->Release();
      m_pServices = nullptr;
      m_connected = 0;
    }
    OwnedBstr resource(name_space);
    hr = resource.get() ? locator->ConnectServer(resource.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                                 &m_pServices)
                        : E_OUTOFMEMORY;
    locator->Release();
  }
  if (FAILED(hr)) {
    // Not connected: nothing else would undo this object's initialisation.
    Disconnect();
    return hr;
  }
  IClientSecurity* security = nullptr;
  // The blanket lets WMI act under the caller's identity. Its result is not checked, so the
  // connection counts as made even when it is refused.
  if (SUCCEEDED(m_pServices->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(&security)))) {
    security->SetBlanket(m_pServices, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
    security->Release();
  }
  m_connected = 1;
  return 0;
}

// The services go before CoUninitialize, since an interface must not outlive COM on its thread.
// Pointer and flags are reset, so a second call, such as the destructor's, does nothing. Call it
// on the thread that connected.
void CWmiConnection::Disconnect() {
  if (m_pServices != nullptr) {
    m_pServices->Release();
    m_pServices = nullptr;
  }
  m_connected = 0;
  if (m_comInitialized) {
    CoUninitialize();
    m_comInitialized = 0;
  }
}

IEnumWbemClassObject* CWmiConnection::EnumerateInstances(LPCWSTR class_name) {
  if (!m_connected || class_name == nullptr) return nullptr;
  OwnedBstr name(class_name);
  IEnumWbemClassObject* instances = nullptr;
  if (name.get() == nullptr ||
      FAILED(m_pServices->CreateInstanceEnum(name.get(), WBEM_FLAG_SHALLOW, nullptr, &instances)))
    return nullptr;
  return instances;
}

IWbemClassObject* CWmiConnection::QueryFirst(LPCWSTR wql) {
  if (!m_connected || wql == nullptr) return nullptr;
  OwnedBstr language(L"WQL"), text(wql);
  if (language.get() == nullptr || text.get() == nullptr) return nullptr;
  IEnumWbemClassObject* results = nullptr;
  if (FAILED(m_pServices->ExecQuery(language.get(), text.get(), WBEM_FLAG_FORWARD_ONLY, nullptr, &results)))
    return nullptr;
  IWbemClassObject* first = nullptr;
  ULONG returned = 0;
  HRESULT hr = results->Next(static_cast<long>(WBEM_INFINITE), 1, &first, &returned);
  results->Release();
  // An empty result is no failure code: Next succeeds with `returned` 0, so both are tested.
  if (FAILED(hr) || returned != 1) return nullptr;
  return first;
}

// Builds a query from the object's relative path, for example ASSOCIATORS OF {Disk.Id="1"} WHERE
// AssocClass = DiskLink, and leaves the rest to QueryFirst. Only the first associated object comes
// back.
IWbemClassObject* CWmiConnection::GetAssociators(IWbemClassObject* object, LPCWSTR association_class) {
  if (!m_connected || object == nullptr || !IsPlainName(association_class)) return nullptr;
  VARIANT path;
  VariantInit(&path);
  if (FAILED(object->Get(L"__RELPATH", 0, &path, nullptr, nullptr)) || path.vt != VT_BSTR ||
      path.bstrVal == nullptr) {
    VariantClear(&path);
    return nullptr;
  }
  std::wstring query = L"ASSOCIATORS OF {";
  query.append(path.bstrVal, SysStringLen(path.bstrVal));
  query += L"} WHERE AssocClass = ";
  query += association_class;
  VariantClear(&path);
  return QueryFirst(query.c_str());
}

// `value` must already be an initialised VARIANT, because it is cleared before anything is read.
HRESULT CWmiConnection::GetProperty(LPCWSTR class_name, LPCWSTR property, VARIANT* value, DWORD n) {
  if (value == nullptr || property == nullptr) return WBEM_E_INVALID_PARAMETER;
  VariantClear(value);
  IEnumWbemClassObject* instances = EnumerateInstances(class_name);
  if (instances == nullptr) return kWmiNoClass;
  HRESULT result = WBEM_E_NOT_FOUND;
  // Instances are reached by stepping: for n = 2, instances 0 and 1 are fetched and released
  // unread, and the third pass reads the property.
  for (DWORD i = 0; i <= n; ++i) {
    IWbemClassObject* instance = nullptr;
    ULONG returned = 0;
    if (FAILED(instances->Next(static_cast<long>(WBEM_INFINITE), 1, &instance, &returned)) || returned != 1) {
      // There is no instance n: no value, rather than another instance's.
      VariantClear(value);
      result = WBEM_E_NOT_FOUND;
      break;
    }
    if (i == n) {
      HRESULT hr = instance->Get(property, 0, value, nullptr, nullptr);
      result = FAILED(hr) ? hr : 0;
    }
    instance->Release();
  }
  instances->Release();
  return result;
}

DWORD CWmiConnection::GetDwordProperty(LPCWSTR class_name, LPCWSTR property, DWORD n) {
  VARIANT value;
  VariantInit(&value);
  DWORD answer = 0;
  if (GetProperty(class_name, property, &value, n) == 0) {
    // Both types share the same 32 bits, so a signed -1 comes back as 0xFFFFFFFF. Other types are
    // converted: the text "42" gives 42, while "abc" fails and leaves 0.
    if (value.vt == VT_I4 || value.vt == VT_UI4) {
      answer = value.ulVal;
    } else if (SUCCEEDED(VariantChangeType(&value, &value, 0, VT_UI4))) {
      answer = value.ulVal;
    }
  }
  VariantClear(&value);
  return answer;
}

// The result is dropped here, so callers learn of a failure through IsConnected or from the null
// and error answers of the other methods.
CWmiQuery::CWmiQuery() { Connect(L"root\\CIMV2"); }
