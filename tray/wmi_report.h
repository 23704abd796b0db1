// The WMI report: facts that only WMI on the user's desktop gives (whether
// it is there, its version, the instances of a class), answered to the
// channel's report requests as script text.
#pragma once

#include <windows.h>
#include <wbemcli.h>

#include <string>
#include <vector>

#include "mfc_string.h"

// One connection to WMI for one request: connected, used once,
// disconnected.
class CWmiReport {
 public:
  CWmiReport() = default;
  ~CWmiReport();
  CWmiReport(const CWmiReport&) = delete;
  CWmiReport& operator=(const CWmiReport&) = delete;

  HRESULT Connect();
  void Disconnect();
  int GetWmiVersion() const { return m_version; }
  const std::wstring& GetVersionString() const { return m_versionText; }
  // The script that declares `array_name` with one element per instance of
  // the class `keyword`, its values the properties `argument` selects.
  void WriteJsArray(const CString& keyword, const CString& argument, const CString& array_name, std::string& out);

  bool m_initialized = false;
  bool m_connected = false;

 private:
  void ReadVersion();
  const std::wstring& SystemFolder();
  // The first instance's value of `property` in the answer of `query`, in
  // the report's form; false when there is none (or, `text_only`, when it
  // is no text).
  bool QueryValue(const std::wstring& query, const wchar_t* property, bool text_only, std::wstring& out);
  void FileFacts(const std::wstring& path_name, bool driver, std::wstring& version, std::wstring& manufacturer);

  bool m_comEntered = false;
  int m_version = 1;
  std::wstring m_versionText = L"0.0.0.0";
  IWbemLocator* m_pLocator = nullptr;
  IWbemServices* m_pServices = nullptr;
  std::wstring m_className, m_arrayName, m_systemFolder;
  bool m_systemFolderRead = false;
  std::vector<std::wstring> m_properties;
};

// The report text of one request.
std::string BuildWmiReport(const CString& keyword, const CString& argument, const CString& array_name);

// ---- the pieces, each on its own -------------------------------------------

// The report's version number of a WMI file version a.b.c.d (0 without one).
int WmiVersionNumber(bool has_version, DWORD a, DWORD b, DWORD c, DWORD d);

// The properties a report of `class_name` lists for the argument "LC20".
std::vector<std::wstring> ReportProperties(const std::wstring& class_name, int wmi_version);

// A property's value as the report writes it, before escaping.
std::wstring FormatWmiValue(const VARIANT& value, CIMTYPE type);

// A raw value as the inside of a double-quoted script string: quote,
// backslash, line ends and control characters escaped, and every character
// beyond ASCII as \uXXXX, so the text is valid script in any code page.
std::string EscapeScriptText(const std::wstring& raw);

// A WMI date and time (yyyymmddHHMMSS.ffffff+zzz) in the report's form,
// separators inserted: the backslashes doubled as the script string needs
// them. Anything whose first point is not at 14 stays as it is.
std::string ReportDate(const std::string& escaped);

// The file a service's or driver's PathName names, as CIM_DataFile's Name
// (empty: no lookup).
std::wstring ServiceFilePath(const std::wstring& path_name, bool driver, const std::wstring& system_folder);

// A text as a WQL string literal in double quotes.
std::wstring WqlString(const std::wstring& text);
