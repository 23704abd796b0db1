// The machine's USB tree as the USB stack reports it: host controllers,
// their hubs and the devices on the ports, with the texts of their string
// descriptors and their connection state. Built on demand (Windows 98 and
// Windows 2000 and later only), kept until a device change or shut-down;
// the keyboard and pointing-device lists look their devices up in it by
// driver key while they hold a UsbTopologyLock.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mfc_string.h"

// The hub's answer for one port: the first 35 bytes, then the open pipes.
inline constexpr DWORD kUsbConnectionInfoSize = 259;

class CUsbNode {
 public:
  CUsbNode() = default;
  CUsbNode(const CUsbNode&) = delete;
  CUsbNode& operator=(const CUsbNode&) = delete;
  virtual ~CUsbNode() = default;
  virtual bool IsHub() const = 0;
  // The node below this one (not this one) whose class key is `class_key`.
  virtual CUsbNode* FindByDriverKey(const char* class_key);

  // The device class key of the node's driver key ("" without one).
  const CString& GetClassKey();
  DWORD GetStatistic1() const { return m_stat1; }
  DWORD GetStatistic2() const { return m_stat2; }

  DWORD m_port = 0;
  bool m_languageChosen = false;
  WORD m_language = 0;
  CString m_driverKey;
  BYTE m_connection[kUsbConnectionInfoSize] = {};
  DWORD m_connectionSize = 0;
  DWORD m_statTime = 0;
  DWORD m_stat1 = 0, m_stat2 = 0;
  DWORD m_problem = 0;  // 0 none, 1 enumeration failed, 2 general failure, 3 over-current, 4 not enough power
  CString m_product, m_manufacturer, m_serial;

  // The text of string descriptor `index` in the node's language, read
  // through `hub` (the handle of the hub it is enumerated through).
  CString GetStringDescriptor(HANDLE hub, BYTE index);

 private:
  CString m_classKey;
};

class CUsbDevice final : public CUsbNode {
 public:
  bool IsHub() const override { return false; }
  CUsbNode* FindByDriverKey(const char*) override { return nullptr; }
};

class CUsbHub final : public CUsbNode {
 public:
  ~CUsbHub() override;
  bool IsHub() const override { return true; }
  CUsbNode* FindByDriverKey(const char* class_key) override;

  // Opens "\\.\" and `name` and enumerates its ports; null when it cannot
  // be opened. `depth` counts the hubs above it.
  static CUsbHub* Enumerate(const CString& name, int depth);

  CString m_name;
  BYTE m_busPowered = 0;
  BYTE m_hubDescriptor[71] = {};
  std::vector<CUsbNode*> m_children;

 private:
  CUsbNode* CreatePortNode(HANDLE hub, DWORD port, int depth);
};

class CUsbHostController {
 public:
  CUsbHostController() = default;
  CUsbHostController(const CUsbHostController&) = delete;
  CUsbHostController& operator=(const CUsbHostController&) = delete;
  ~CUsbHostController() { delete m_root; }
  // Null when the controller cannot be opened.
  static CUsbHostController* Open(const CString& name);

  CString m_name;
  CUsbHub* m_root = nullptr;
};

// Holds the tree while it lives; a failed acquire (no host controller)
// holds nothing.
class UsbTopologyLock {
 public:
  explicit UsbTopologyLock(bool acquire = true);
  ~UsbTopologyLock();
  UsbTopologyLock(const UsbTopologyLock&) = delete;
  UsbTopologyLock& operator=(const UsbTopologyLock&) = delete;
  bool Acquire();
  void Release();
  bool Held() const { return m_count > 0; }

 private:
  int m_count = 0;
};

// The node whose class key is `class_key` (letter case ignored), or null;
// use it only while a lock is held.
CUsbNode* FindUsbNodeByDriverKey(const char* class_key);
class CDynConfig;
class CDynConfigEnum;
// Windows 9x: the USB node of a device node, from the node towards the
// root until a "SYSTEM" node: the first whose driver key the tree knows;
// a hub counts as none. Null when none (hold a lock).
CUsbNode* FindUsbNodeOfDevnode(const CDynConfig& config, CDynConfigEnum* node);
// A device change: the tree is built again at the next acquire.
void InvalidateUsbTopology();
// Shut-down: the tree goes once nobody holds it.
void ReleaseUsbTopology();
// The controllers of the tree (while a lock is held).
const std::vector<CUsbHostController*>& UsbHostControllers();

// The text of a string descriptor of `returned` bytes (the transfer's
// length): its length byte counts as far as the transfer holds it, in
// whole characters; shorter than its header it is empty.
std::wstring UsbDescriptorText(const BYTE* descriptor, size_t returned);
// The language a device is read in: the first of the preference list it
// offers, else its first.
WORD ChooseUsbLanguage(const std::vector<WORD>& preferences, const std::vector<WORD>& offered);
// The preference list for a user and a system language.
std::vector<WORD> UsbLanguagePreferences(WORD user, WORD system);
// The connection problem of a connection status.
DWORD UsbConnectionProblem(DWORD status);
