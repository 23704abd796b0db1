/*
 * Turns WMI queries into JavaScript source text: a version, a yes or no, or an array with one
 * entry for each object found. BuildWmiReport makes a CWmiReport, connects, picks the answer by
 * keyword and disconnects. Connect also reads the version of the WMI program file, because that
 * number decides which properties WriteJsArray asks for. Each value passes from VARIANT to wide
 * text, then to escaped script text, and dates are reshaped last. The free functions hold the
 * conversion rules and need no connection.
 */
#include "wmi_report.h"

#include <winver.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace {

// A BSTR that frees itself.
class Bstr {
 public:
  explicit Bstr(const std::wstring& text) : text_(SysAllocString(text.c_str())) {}
  ~Bstr() { SysFreeString(text_); }
  // Copying is barred because two owners would free the same string twice.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

std::wstring Widen(const char* text) {
  std::wstring out;
  // Each byte becomes the character with the same code. Without the unsigned cast, byte 0xE9 could
  // be sign-extended to 0xFFE9 instead of giving 0x00E9.
  for (const char* c = text; *c != 0; ++c) out += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  return out;
}

// Reverses Widen for codes below 0x100; each wide unit above that becomes a question mark.
std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x100 ? static_cast<char>(c) : '?';
  return out;
}

bool SameNoCase(const std::wstring& a, const wchar_t* b) {
  std::size_t n = std::wcslen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  return true;
}

template <typename... Args>
std::wstring Format(const wchar_t* format, Args... args) {
  wchar_t buffer[128];
  int n = std::swprintf(buffer, 128, format, args...);
  // Output that does not fit in 128 characters makes swprintf fail, so the result is empty rather
  // than cut. A double near 1e200 printed with %10.4f is such a case.
  return n < 0 ? std::wstring() : std::wstring(buffer, static_cast<std::size_t>(n));
}

struct ClassProperties {
  const wchar_t* name;
  std::vector<std::wstring> properties;
};

// The order of the names is the order of the values in the script array. For the two service
// classes PathName must stay third from the end, followed by Version and Manufacturer, because
// WriteJsArray finds them by position and fills the last two from the file itself.
const std::vector<ClassProperties>& PropertyTable() {
  static const std::vector<ClassProperties> table = {
      {L"Win32_TimeZone", {L"StandardName"}},
      {L"Win32_OperatingSystem",
       {L"Caption", L"Version", L"CSDVersion", L"BuildType", L"SerialNumber", L"RegisteredUser", L"Organization",
        L"InstallDate", L"WindowsDirectory", L"TotalVirtualMemorySize", L"FreeVirtualMemory", L"FreePhysicalMemory",
        L"PlusProductId", L"PlusVersionNumber", L"LastBootUpTime", L"LocalDateTime", L"OSLanguage"}},
      {L"Win32_SystemDriver", {L"DisplayName", L"State", L"StartMode", L"Status", L"PathName", L"Version", L"Manufacturer"}},
      {L"Win32_Service", {L"DisplayName", L"State", L"StartMode", L"Status", L"PathName", L"Version", L"Manufacturer"}},
      {L"Win32_Product", {L"Name", L"Version", L"Vendor", L"InstallDate", L"IdentifyingNumber"}},
      {L"Win32_Desktop",
       {L"Name", L"CoolSwitch", L"BorderWidth", L"CursorBlinkRate", L"GridGranularity", L"DragFullWindows",
        L"IconSpacing", L"IconTitleFaceName", L"IconTitleSize", L"IconTitleWrap", L"Pattern", L"ScreenSaverActive",
        L"ScreenSaverExecutable", L"ScreenSaverSecure", L"ScreenSaverTimeout", L"Wallpaper", L"WallpaperStretched",
        L"WallpaperTiled"}},
      {L"Win32_ProgramGroup", {L"UserName", L"GroupName"}},
      {L"Win32_NetworkConnection", {L"LocalName", L"RemoteName", L"Persistent"}},
      {L"Win32_Printer", {L"ServerName", L"ShareName", L"DriverName"}},
      {L"Win32_Share", {L"Name", L"Path", L"Description"}},
      {L"Win32_ComputerSystem", {L"Name", L"Domain"}},
      {L"Win32_NetworkAdapterConfiguration",
       {L"Description", L"IPEnabled", L"IPAddress", L"IPSubnet", L"DefaultIPGateway", L"IPSecPermitIPProtocols",
        L"IPSecPermitTCPPorts", L"IPSecPermitUDPPorts", L"IPXEnabled", L"IPXAddress", L"IPXFrameType",
        L"IPXMediaType", L"IPXNetworkNumber", L"IPXVirtualNetNumber", L"DHCPEnabled", L"DHCPServer",
        L"DHCPLeaseObtained", L"DHCPLeaseExpires", L"DNSHostName", L"DNSDomain", L"DNSServerSearchOrder",
        L"DNSDomainSuffixSearchOrder", L"WINSPrimaryServer", L"WINSSecondaryServer", L"DNSEnabledForWINSResolution",
        L"WINSScopeID", L"WINSEnableLMHostsLookup", L"WINSHostLookupFile", L"MACAddress"}},
  };
  return table;
}

bool IsServiceClass(const std::wstring& name) {
  return SameNoCase(name, L"Win32_Service") || SameNoCase(name, L"Win32_SystemDriver");
}

// The date-and-time properties the report shows in its own form.
bool IsDateProperty(const std::wstring& class_name, const std::wstring& property) {
  if (SameNoCase(class_name, L"Win32_OperatingSystem"))
    return SameNoCase(property, L"InstallDate") || SameNoCase(property, L"LastBootUpTime") ||
           SameNoCase(property, L"LocalDateTime");
  if (SameNoCase(class_name, L"Win32_NetworkAdapterConfiguration"))
    return SameNoCase(property, L"DHCPLeaseObtained") || SameNoCase(property, L"DHCPLeaseExpires");
  return false;
}

// One scalar, or one element of an array (`element`: the array's forms of
// 8-bit values).
std::wstring Scalar(const VARIANT& v, CIMTYPE type, bool element) {
  switch (v.vt) {
    case VT_EMPTY: return L"<empty>";
    case VT_NULL: return L"<null>";
    case VT_I2: return Format(L"%hd", v.iVal);
    case VT_I4: return Format(L"%d", static_cast<int>(v.lVal));
    case VT_R4: return Format(L"%10.4f", static_cast<double>(v.fltVal));
    case VT_R8: return Format(L"%10.4f", v.dblVal);
    case VT_BOOL: return v.boolVal ? L"TRUE" : L"FALSE";
    case VT_UI2: return Format(L"%hu", v.uiVal);
    case VT_UI4: return Format(L"%u", static_cast<unsigned>(v.ulVal));
    case VT_BSTR: {
      std::wstring text = v.bstrVal != nullptr ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
      // WMI hands 64-bit integers over as decimal strings, so the CIM type tells them apart from
      // real text. The array flag is masked off because elements are passed with the type of the
      // whole array.
      CIMTYPE base = type & ~CIM_FLAG_ARRAY;
      if (base == CIM_SINT64) return Format(L"%lld", std::wcstoll(text.c_str(), nullptr, 10));
      if (base == CIM_UINT64) return Format(L"%llu", std::wcstoull(text.c_str(), nullptr, 10));
      return text;
    }
    case VT_I1: {
      short n = static_cast<signed char>(v.cVal);
      // Codes from 32 up also show the character: 65 gives 'A' (65, 0x41) as a single value and
      // 'A' 65 inside an array. Lower codes show numbers only, so 7 gives 7 (0x7).
      if (n >= 32) return element ? Format(L"'%lc' %hd", static_cast<wint_t>(n), n)
                                  : Format(L"'%lc' (%hd, 0x%hX)", static_cast<wint_t>(n), n, n);
      return element ? Format(L"%hd", n) : Format(L"%hd (0x%hX)", n, n);
    }
    case VT_UI1: {
      unsigned short n = v.bVal;
      if (n >= 32) return element ? Format(L"'%lc' %hu", static_cast<wint_t>(n), n)
                                  : Format(L"'%lc' (%hu, 0x%hX)", static_cast<wint_t>(n), n, n);
      return element ? Format(L"%hu", n) : Format(L"%hu (0x%hX)", n, n);
    }
    default: return L"<conversion error>";
  }
}

std::wstring ArrayText(const VARIANT& value, CIMTYPE type) {
  SAFEARRAY* array = value.parray;
  auto vt = static_cast<VARTYPE>(value.vt & VT_TYPEMASK);
  LONG low = 0, high = -1;
  // Only one-dimensional arrays are handled, since the loop below passes a single index.
  if (array == nullptr || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetLBound(array, 1, &low)) ||
      FAILED(SafeArrayGetUBound(array, 1, &high)))
    return L"<conversion error>";
  // Bounds are inclusive, so an upper bound below the lower one is how an empty array appears.
  if (high < low) return L"<empty array>";
  // The accepted types take at most eight bytes, so an element fits in the field it is copied into
  // below. A wider type such as a nested VARIANT would write past it.
  switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_R4: case VT_R8:
    case VT_BOOL: case VT_BSTR: break;
    default: return L"<conversion error>";
  }
  const wchar_t* separator = vt == VT_BSTR ? L",  " : L",";
  std::wstring out;
  for (LONG i = low; i <= high; ++i) {
    VARIANT item;
    VariantInit(&item);
    item.llVal = 0;
    // The element is written as raw bytes into the union, and its type is set only after success.
    // For a BSTR this is a fresh copy that belongs to the item, which is why each round ends with
    // VariantClear.
    if (FAILED(SafeArrayGetElement(array, &i, &item.llVal))) return L"<conversion error>";
    item.vt = vt;
    out += (i == low ? L"" : separator) + Scalar(item, type, true);
    VariantClear(&item);
  }
  return out;
}

void AppendEscape(std::string& out, unsigned unit) {
  // The escape takes six characters and a terminator, and the mask keeps the number at four
  // digits.
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04X", unit & 0xFFFF);
  out += buffer;
}

}  // namespace

// ---- the pieces ----------------------------------------------------------------

int WmiVersionNumber(bool has_version, DWORD a, DWORD b, DWORD c, DWORD d) {
  if (!has_version || a == 0) return 0;
  if (a >= 2) return 2001;
  if (b == 0) return 100;
  if (b == 1) return 101;
  if (b <= 9) return 109;
  // Build 697 is still the older step: 1.10.697 gives 109, while 1.10.698 gives 110.
  if (b == 10) return c > 697 ? 110 : 109;
  if (b <= 49) return 149;
  if (b > 50) return 2001;
  // Only minor version 50 gets this far. 1.50.1084 gives 150, 1.50.1085.0 gives 150, 1.50.1085.1
  // gives 2000, and anything later gives 2001.
  if (c <= 1084) return 150;
  if (c == 1085) return d == 0 ? 150 : d == 1 ? 2000 : 2001;
  return 2001;
}

std::vector<std::wstring> ReportProperties(const std::wstring& class_name, int wmi_version) {
  for (const ClassProperties& c : PropertyTable()) {
    if (!SameNoCase(class_name, c.name)) continue;
    // The list is copied because names may be added to it, and the shared table must stay as it
    // is.
    std::vector<std::wstring> out = c.properties;
    if (SameNoCase(class_name, L"Win32_NetworkAdapterConfiguration")) {
      // The name of the security property depends on the WMI version. An unknown version is 0 and
      // so takes the older name.
      if (wmi_version < 2000) {
        out.push_back(L"IPPortSecurityEnabled");
      } else {
        out.push_back(L"IPFilterSecurityEnabled");
        out.push_back(L"GatewayCostMetric");
      }
    }
    return out;
  }
  // An unlisted class gets no names, which WriteJsArray turns into a query for all columns whose
  // entries hold no values.
  return {};
}

std::wstring FormatWmiValue(const VARIANT& value, CIMTYPE type) {
  if (value.vt & VT_ARRAY) return ArrayText(value, type);
  // Flags such as VT_BYREF mean that the value lies behind a pointer, which Scalar does not
  // follow.
  if (value.vt & ~VT_TYPEMASK) return L"<conversion error>";
  return Scalar(value, type, false);
}

std::string EscapeScriptText(const std::wstring& raw) {
  std::string out;
  for (wchar_t wc : raw) {
    auto c = static_cast<unsigned long>(wc);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c > 0x10FFFF) {
      AppendEscape(out, 0xFFFD);
    } else if (c > 0xFFFF) {
      // Script strings are UTF-16: a pair of surrogates.
      c -= 0x10000;
      // For U+1F600 the remainder is 0xF600: its upper bits give 0xD83D and its low ten bits
      // 0xDE00. Where wchar_t has 16 bits, the halves arrive separately and take the last branch
      // instead.
      AppendEscape(out, 0xD800 + static_cast<unsigned>(c >> 10));
      AppendEscape(out, 0xDC00 + static_cast<unsigned>(c & 0x3FF));
    } else {
      AppendEscape(out, static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string ReportDate(const std::string& escaped) {
  // A WMI date has fourteen digits before its point; other text, such as <null>, passes unchanged.
  // The test also proves the text long enough for the cuts below.
  if (escaped.find('.') != 14) return escaped;
  // Every escape starts with a backslash: a separator put inside one would
  // end the string early or break the escape.
  if (escaped.find('\\') < 14) return escaped;
  // yyyymmddhhmmss.ffffff+zzz becomes yyyy\\mm\\dd hh:mm:ss.ffffff+zzz. The backslashes are
  // doubled because the text is already escaped, and the script reads each pair as one.
  return escaped.substr(0, 4) + "\\\\" + escaped.substr(4, 2) + "\\\\" + escaped.substr(6, 2) + " " +
         escaped.substr(8, 2) + ":" + escaped.substr(10, 2) + ":" + escaped.substr(12);
}

std::wstring ServiceFilePath(const std::wstring& path_name, bool driver, const std::wstring& system_folder) {
  std::wstring path = path_name;
  // A path in quotes (it holds blanks) is the text between them.
  if (!path.empty() && path.front() == L'"') {
    std::size_t close = path.find(L'"', 1);
    // If the closing quote is missing, the rest of the text is taken.
    path = path.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
  }
  std::size_t last = path.rfind(L'\\');
  if (path.find_first_not_of(L' ') == std::wstring::npos || last == std::wstring::npos) return {};
  // Arguments are cut at the first blank after the last backslash, so C:\Win\svchost.exe -k
  // netsvcs becomes C:\Win\svchost.exe.
  std::size_t blank = path.find(L' ', last);
  if (blank != std::wstring::npos) path.erase(blank);
  if (!driver) return path;
  if (path.rfind(L"\\??\\", 0) == 0) return path.substr(4);
  return system_folder + L"\\Drivers\\" + path.substr(path.rfind(L'\\') + 1);
}

// WQL uses the backslash as its escape character, so C:\a.sys has to be written "C:\\a.sys" or the
// comparison would not match.
std::wstring WqlString(const std::wstring& text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    if (c == L'\\' || c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

// ---- the connection --------------------------------------------------------------

CWmiReport::~CWmiReport() { Disconnect(); }

HRESULT CWmiReport::Connect() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return hr;
  // Every successful CoInitializeEx, even one that finds COM already set up, needs one
  // CoUninitialize; the flag lets Disconnect keep that balance.
  m_comEntered = true;
  hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IDENTIFY,
                            nullptr, EOAC_NONE, nullptr);
  // The process's security is set once: a later report finds it set by the
  // first one, which is no reason to answer as if WMI were absent.
  if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
    Disconnect();
    return hr;
  }
  hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                        reinterpret_cast<void**>(&m_pLocator));
  if (SUCCEEDED(hr)) {
    Bstr name_space(L"ROOT\\CimV2");
    hr = m_pLocator->ConnectServer(name_space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &m_pServices);
  }
  if (SUCCEEDED(hr))
    hr = CoSetProxyBlanket(m_pServices, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  // Disconnect copes with any stage reached, because pointers not yet obtained are null.
  if (FAILED(hr)) {
    Disconnect();
    return hr;
  }
  m_connected = true;
  m_initialized = true;
  // This must come after the connection is made, as the version lookup itself asks WMI for the
  // system folder.
  ReadVersion();
  return hr;
}

void CWmiReport::Disconnect() {
  // The interfaces are released before CoUninitialize, since COM must still be running for
  // Release. Everything is reset afterwards, so the destructor's call after an explicit one does
  // nothing.
  if (m_pServices != nullptr) m_pServices->Release();
  if (m_pLocator != nullptr) m_pLocator->Release();
  m_pServices = nullptr;
  m_pLocator = nullptr;
  m_connected = false;
  if (m_comEntered) CoUninitialize();
  m_comEntered = false;
}

// Reads one property of the first object a query returns. On false, `out` keeps its old content.
// With `text_only` a null value is a failure; without it, null succeeds and yields the text
// <null>.
bool CWmiReport::QueryValue(const std::wstring& query, const wchar_t* property, bool text_only, std::wstring& out) {
  if (m_pServices == nullptr) return false;
  Bstr language(L"WQL"), text(query);
  IEnumWbemClassObject* results = nullptr;
  if (FAILED(m_pServices->ExecQuery(language.get(), text.get(), WBEM_FLAG_FORWARD_ONLY, nullptr, &results)))
    return false;
  IWbemClassObject* object = nullptr;
  ULONG n = 0;
  HRESULT hr = results->Next(0, 1, &object, &n);
  // The first call only polls; the endless wait happens when the result is not ready yet.
  if (hr == WBEM_S_TIMEDOUT) hr = results->Next(static_cast<long>(WBEM_INFINITE), 1, &object, &n);
  results->Release();
  if (n != 1 || object == nullptr) return false;
  VARIANT value;
  VariantInit(&value);
  CIMTYPE type = CIM_EMPTY;
  bool got = SUCCEEDED(object->Get(property, 0, &value, &type, nullptr)) && (!text_only || value.vt == VT_BSTR);
  if (got) out = FormatWmiValue(value, type);
  VariantClear(&value);
  object->Release();
  return got;
}

const std::wstring& CWmiReport::SystemFolder() {
  if (!m_systemFolderRead) {
    // The flag is set before the query, so a failure is remembered as an empty folder and not
    // asked for again.
    m_systemFolderRead = true;
    if (!QueryValue(L"select SystemDirectory from Win32_OperatingSystem", L"SystemDirectory", true, m_systemFolder))
      m_systemFolder.clear();
  }
  return m_systemFolder;
}

void CWmiReport::ReadVersion() {
  m_version = 0;
  const std::wstring& system = SystemFolder();
  if (system.empty()) return;
  // The first of the two files with a readable version block decides; the second is tried only
  // when the first gives none.
  for (const wchar_t* file : {L"\\Wbem\\winmgmt.exe", L"\\Wbem\\cimom.exe"}) {
    std::string path = Narrow(system + file);
    DWORD handle = 0, size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    if (size == 0) continue;
    std::vector<char> block(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data()) ||
        !VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&info), &length) || info == nullptr ||
        length < sizeof *info)
      continue;
    // Each 32-bit half holds two parts: 0x00010032 splits into 1 and 50. `info` points into
    // `block`, so the buffer must outlive these reads.
    DWORD a = HIWORD(info->dwFileVersionMS), b = LOWORD(info->dwFileVersionMS);
    DWORD c = HIWORD(info->dwFileVersionLS), d = LOWORD(info->dwFileVersionLS);
    m_versionText = Format(L"%u.%u.%u.%u", static_cast<unsigned>(a), static_cast<unsigned>(b),
                           static_cast<unsigned>(c), static_cast<unsigned>(d));
    m_version = WmiVersionNumber(true, a, b, c, d);
    return;
  }
}

void CWmiReport::FileFacts(const std::wstring& path_name, bool driver, std::wstring& version,
                           std::wstring& manufacturer) {
  version = L"0.0.0.0";
  manufacturer.clear();
  // A service without a path arrives as the text <null>, the form FormatWmiValue gives it, and
  // keeps the defaults.
  if (path_name.empty() || path_name == L"<null>") return;
  std::wstring file = ServiceFilePath(path_name, driver, SystemFolder());
  if (file.empty()) return;
  std::wstring where = L" from CIM_DataFile where Name = " + WqlString(file);
  if (!QueryValue(L"select Version" + where, L"Version", true, version)) version = L"0.0.0.0";
  // Here null is accepted, so a file without a maker shows <null>, while a failed query leaves the
  // field empty.
  if (!QueryValue(L"select Manufacturer" + where, L"Manufacturer", false, manufacturer)) manufacturer.clear();
}

void CWmiReport::WriteJsArray(const CString& keyword, const CString& argument, const CString& array_name,
                              std::string& out) {
  m_className = Widen(keyword);
  m_arrayName = Widen(array_name);
  std::wstring selector = Widen(argument);
  // The selector LC20 asks for the class's listed properties; any other selector is taken as the
  // name of one property.
  m_properties = selector == L"LC20" ? ReportProperties(m_className, m_version) : std::vector<std::wstring>{selector};
  const std::string name = static_cast<LPCSTR>(array_name);
  out = "var " + name + " = new Array();\n";

  const bool service = IsServiceClass(m_className);
  const bool listed = selector == L"LC20" && service && m_properties.size() >= 2;
  std::wstring query;
  // A class name under four characters is not queried; the operating system class stands in for
  // it.
  if (m_className.size() < 4) {
    query = L"select * from Win32_OperatingSystem";
  } else {
    // For services the last two names are left out of the query: of seven, five are selected, and
    // Version and Manufacturer come from FileFacts.
    std::size_t selected = listed ? m_properties.size() - 2 : m_properties.size();
    std::wstring columns;
    for (std::size_t i = 0; i < selected; ++i) columns += (i == 0 ? L"" : L",") + m_properties[i];
    query = L"select " + (m_properties.empty() ? std::wstring(L"*") : columns) + L" from " + m_className;
  }

  IEnumWbemClassObject* results = nullptr;
  if (m_pServices != nullptr) {
    Bstr language(L"WQL"), text(query);
    if (FAILED(m_pServices->ExecQuery(language.get(), text.get(), WBEM_FLAG_FORWARD_ONLY, nullptr, &results)))
      results = nullptr;
  }
  auto element = [&](int j, const std::vector<std::string>& values) {
    out += "    " + name + "[" + std::to_string(j) + "] =\n        [\n";
    for (std::size_t k = 0; k < m_properties.size(); ++k) {
      // The property name follows as a script comment, so the comma has to stand before it or it
      // would be commented out. The last value gets no comma. `values` must be as long as
      // `m_properties`.
      out += "        \"" + values[k] + (k + 1 < m_properties.size() ? "\", //" : "\" //") + Narrow(m_properties[k]) +
             "\n";
    }
    out += "        ];\n";
  };
  int j = 0;
  for (; results != nullptr; ++j) {
    IWbemClassObject* object = nullptr;
    ULONG n = 0;
    HRESULT hr = results->Next(0, 1, &object, &n);
    if (hr == WBEM_S_TIMEDOUT) hr = results->Next(static_cast<long>(WBEM_INFINITE), 1, &object, &n);
    // The end of the results and an error both stop the loop, and the entries already written are
    // kept.
    if (n != 1 || object == nullptr) break;
    std::vector<std::wstring> raw(m_properties.size());
    for (std::size_t k = 0; k < m_properties.size(); ++k) {
      if (listed && k + 2 >= m_properties.size()) continue;
      VARIANT value;
      VariantInit(&value);
      CIMTYPE type = CIM_EMPTY;
      // A property that cannot be read is reset to an empty VARIANT, so it prints as <empty> and
      // the later values keep their positions.
      if (FAILED(object->Get(m_properties[k].c_str(), 0, &value, &type, nullptr))) VariantInit(&value);
      raw[k] = FormatWmiValue(value, type);
      VariantClear(&value);
    }
    object->Release();
    if (listed) {
      // With seven properties the path is at index 4, and the calls fill indexes 5 and 6.
      std::size_t path = m_properties.size() - 3;
      FileFacts(raw[path], SameNoCase(m_className, L"Win32_SystemDriver"), raw[path + 1], raw[path + 2]);
    }
    // Each value is escaped first, so the separators the date form inserts
    // stay as they are.
    std::vector<std::string> values(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k) {
      values[k] = EscapeScriptText(raw[k]);
      if (IsDateProperty(m_className, m_properties[k])) values[k] = ReportDate(values[k]);
    }
    element(j, values);
  }
  if (results != nullptr) results->Release();
  // With no connection, a failed query or no objects, one entry of empty strings is still written,
  // so a script can read index 0.
  if (j == 0) element(0, std::vector<std::string>(m_properties.size()));
  m_className.clear();
  m_arrayName.clear();
  m_properties.clear();
}

std::string BuildWmiReport(const CString& keyword, const CString& argument, const CString& array_name) {
  CWmiReport report;
  // The result is not looked at here; `m_connected` tells below whether it worked.
  if (!report.m_initialized) report.Connect();
  std::string text;
  const std::string word = static_cast<LPCSTR>(keyword);
  // The version keywords come before the connection test, so they are answered even when WMI
  // cannot be reached.
  if (word == "GetWmiVersion") {
    text = std::to_string(report.GetWmiVersion());
  } else if (word == "GetWmiVersionString") {
    text = "\"" + EscapeScriptText(report.GetVersionString()) + "\"";
  } else if (report.m_connected) {
    if (word == "IsWmiAvailable") text = "true";
    else report.WriteJsArray(keyword, argument, array_name, text);
  } else {
    // Without WMI the other keywords give a single blank, so no array is declared in the script.
    text = word == "IsWmiAvailable" ? "false" : " ";
  }
  report.Disconnect();
  return text;
}
