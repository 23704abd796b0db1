// Whether a DMI service provider runs here, what it says of itself, and
// whether the maker's component is registered with it: the probe registers
// as a management application through DMIAPI32's DmiInvoke (and asks
// WCDMI for the version), lists the components and unregisters when it
// goes. Built on the DMI page's own thread; every command waits at most
// 4000 ms for its answer on the program's response event.
#pragma once

#include <windows.h>

#include <cstdint>

#include "dmi_service.h"
#include "mfc_object.h"
#include "mfc_string.h"

// What the DMI page shows of the maker's component.
enum DmiVendorState : DWORD {
  kDmiNotRegistered = 0,
  kDmiRegistered = 1,
  kDmiVendorComponent = 2,
};

class CDmiSpProbe : public CObject {
 public:
  CDmiSpProbe();
  ~CDmiSpProbe() override;
  CDmiSpProbe(const CDmiSpProbe&) = delete;
  CDmiSpProbe& operator=(const CDmiSpProbe&) = delete;

  CString GetDescription() const { return m_nState != kDmiNotRegistered ? m_strDescription : CString(); }
  CString GetVersion() const { return m_nState != kDmiNotRegistered ? m_strVersion : CString(); }
  DWORD HasVendorComponent();

  // The response function of every block: it only sets the response event.
  static void WINAPI OnResponse(DmiMgmtResponse* response);

 private:
  // The provider's process or service runs.
  static bool IsProviderRunning();
  void Register();
  // Sends one block and waits for its answer; false on a refusal or a
  // time-out (the time-out is remembered).
  bool Invoke(DmiMgmtCommand* block);
  bool ReadCounted(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t offset, CString& text) const;
  static bool WcdmiVersion(CString& text);
  void FillListBlock(std::uint32_t command, std::uint32_t component);

  HMODULE m_hDmiApi = nullptr;
  PFN_DmiInvoke m_pfnDmiInvoke = nullptr;
  bool m_bRunning = false;
  DWORD m_nState = kDmiNotRegistered;
  std::uint32_t m_nManagementHandle = 0;
  std::uint32_t m_nLastStatus = 0;
  bool m_bTimedOut = false;      // some command's answer never came
  bool m_bLastTimedOut = false;  // the last command's
  std::uint32_t m_nResumeComponent = 1;
  CString m_strDescription;
  CString m_strVersion;
  std::uint8_t* m_pConfirm = nullptr;      // 4000 bytes, the register confirmation
  std::uint8_t* m_pListBlock = nullptr;    // 80 bytes
  std::uint8_t* m_pListConfirm = nullptr;  // 8192 bytes
};

inline constexpr char kDmiProviderExecutable[] = "Win32sl.exe";
inline constexpr char kDmiProviderService[] = "WIN32SL";
inline constexpr std::uint32_t kDmiRegisterConfirmLength = 4000;
inline constexpr std::uint32_t kDmiListConfirmSize = 8192;
inline constexpr std::uint32_t kDmiListConfirmLength = 8000;
inline constexpr DWORD kDmiResponseWait = 4000;
