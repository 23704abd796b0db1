// The Windows 9x configuration manager's device tree, read from
// HKEY_DYN_DATA into one list in depth-first order, and each node's
// resources; the NT resource lists in the same layout.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "device_resources.h"
#include "hci_status.h"
#include <functional>

#include "mfc_object.h"
#include "mfc_string.h"
#include "wexpod_protocol.h"

inline constexpr char kConfigManagerEnum[] = "Config Manager\\Enum";

class CDynConfigEnum : public CObject {
  DECLARE_DYNAMIC(CDynConfigEnum)

 public:
  CDynConfigEnum() = default;

  // "Enum\" and the hardware key; "" without one.
  CString GetEnumKey();
  CString GetClass();
  CString GetDriverKey();
  // Copies up to `size` bytes (at most 376) of the decoded resources; the
  // decode result (0 when it failed, the buffer zeroed then).
  int GetResources(void* buffer, DWORD size);

  int m_nIndex = -1;
  CString m_strDevnodeKey;
  int m_nDepth = 0;
  CString m_strHardwareKey;
  DWORD m_dwStatus = 0;
  DWORD m_dwProblem = 0;
  // The tree links, by devnode id.
  DWORD m_dwId = 0, m_dwParent = 0, m_dwSibling = 0, m_dwChild = 0;

 private:
  bool m_bClassRead = false, m_bEnumRead = false, m_bDriverRead = false;
  CString m_strClass, m_strEnumKey, m_strDriverKey;
  int m_nDecoded = 0;
  DeviceResourceBlock m_block{};
};

class CDynConfig : public CObject {
  DECLARE_DYNAMIC(CDynConfig)

 public:
  CDynConfig() = default;
  ~CDynConfig() override;

  bool Build();
  int GetCount() const { return static_cast<int>(m_nodes.size()); }
  CDynConfigEnum* GetNode(int index) const;
  CDynConfigEnum* GetParent(const CDynConfigEnum* node) const;
  int GetBuildCount() const { return m_nBuilds; }
  bool IsTreeOrder() const { return m_bTreeOrder; }

 private:
  void Clear();
  std::vector<CDynConfigEnum*> m_nodes;
  int m_nBuilds = 0;
  bool m_bTreeOrder = false;
};

// The device-node driver's request for one node (code 1) and its answer,
// whose first 213 bytes are the node's DeviceResources.
using wexpod::DevnodeInfoBlock;
using wexpod::DevnodeInfoRequest;
using wexpod::IOCTL_WEXPOD_GET_DEVNODE_INFO;
static_assert(sizeof(DeviceResources) == wexpod::kResourcesSize);

// The device-node driver: set by the application object once it opened it.
void SetDevNodeDriver(HANDLE driver);
// Nonzero on success; the block is zeroed before the call.
BOOL QueryDevnodeInfo(const DevnodeInfoRequest* request, DevnodeInfoBlock* block, DWORD* returned);

// The virtual mouse device's data through the device-node driver; false
// (the block zeroed) when there is no answer.
using wexpod::MouseInfoBlock;
BOOL QueryMouseData(MouseInfoBlock* block);

HciStatus GetDynConfig(CDynConfig** config);

// The started nodes of a class (letter case ignored) in tree order, as the
// device classes walk them: the nodes below one of the class are skipped,
// and the subtree below a "USB" node is on USB until the walk comes back
// to its depth. `visit`(node, on USB) answers false to end the walk.
void WalkClassNodes(const CDynConfig& config, const char* class_name,
                    const std::function<bool(CDynConfigEnum* node, bool usb)>& visit);
// Whether two class names are the same, without regard to case.
bool SameClassName(const char* a, const char* b);
// Counts every build of the tree in this process, whatever singleton it was.
long DynConfigGeneration();
void InvalidateDynConfig();
void FreeDynConfig();

// An NT REG_RESOURCE_LIST value below HKLM into the 376-byte block; 1 when
// a resource was decoded.
int ReadDeviceResources(LPCSTR key_path, LPCSTR value_name, DeviceResourceBlock* block);
