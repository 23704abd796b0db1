/*
 * Reads the 9x configuration tree from HKEY_DYN_DATA into one list of nodes and keeps it for the
 * process until it is marked stale. Build resolves the parent, sibling and child links once; after
 * that, list position and depth alone carry the structure, and both the parent lookup and the
 * class walk depend on it. Nodes look up their class, driver key and resources on first use and
 * keep them. A rebuild deletes the nodes, so a node pointer must not be held across a GetDynConfig
 * call that may rebuild, nor across FreeDynConfig. Driver queries are separate and fail until
 * SetDevNodeDriver has supplied a handle.
 */
#include "devnode.h"

#include <cctype>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform_version.h"
#include "registry.h"

IMPLEMENT_DYNAMIC(CDynConfigEnum, CObject)
IMPLEMENT_DYNAMIC(CDynConfig, CObject)

namespace {

CDynConfig* g_config = nullptr;
// Starts true so that the first request builds. GetDynConfig reads and clears it in one atomic
// step, so an invalidation can't fall between the two and get lost.
std::atomic<bool> g_stale{true};
long g_generation = 0;

constexpr int kDevnodeNameChars = 12;
constexpr DWORD kMaxHardwareKey = 256;
constexpr DWORD kFirstTreeOrderBuild = 1111;

}  // namespace

// ---- one node -------------------------------------------------------------------

CString CDynConfigEnum::GetEnumKey() {
  // The flag, not the string, says that the value is known, so an empty key is remembered too.
  if (!m_bEnumRead) {
    m_strEnumKey = m_strHardwareKey.IsEmpty() ? CString() : CString("Enum\\") + m_strHardwareKey;
    m_bEnumRead = true;
  }
  return m_strEnumKey;
}

CString CDynConfigEnum::GetClass() {
  if (!m_bClassRead) {
    CString enum_key = GetEnumKey();
    CRegistry key(0);
    if (!enum_key.IsEmpty() && key.OpenKey(HKEY_LOCAL_MACHINE, enum_key, KEY_READ) == ERROR_SUCCESS)
      m_strClass = key.QueryString("Class");
    // Set even when the key did not open: a node without a readable class keeps an empty one until
    // the tree is rebuilt.
    m_bClassRead = true;
  }
  return m_strClass;
}

CString CDynConfigEnum::GetDriverKey() {
  if (!m_bDriverRead) {
    CString enum_key = GetEnumKey();
    CRegistry key(0);
    if (!enum_key.IsEmpty() && key.OpenKey(HKEY_LOCAL_MACHINE, enum_key, KEY_READ) == ERROR_SUCCESS) {
      CString driver = key.QueryString("Driver");
      // The Driver value is relative to the class branch: "Display\0000" becomes
      // "System\CurrentControlSet\Services\Class\Display\0000".
      if (!driver.IsEmpty()) m_strDriverKey = CString("System\\CurrentControlSet\\Services\\Class\\") + driver;
    }
    m_bDriverRead = true;
  }
  return m_strDriverKey;
}

int CDynConfigEnum::GetResources(void* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return 0;
  // A larger request is cut to the block, and bytes of the buffer beyond that stay untouched.
  if (size > sizeof m_block) size = sizeof m_block;
  std::memset(buffer, 0, size);
  if (m_nDecoded == 0) {
    // A failed decode is tried again on the next call.
    CRegistry node(0);
    if (m_strDevnodeKey.IsEmpty() ||
        node.OpenKey(HKEY_DYN_DATA, CString(kConfigManagerEnum) + "\\" + m_strDevnodeKey, KEY_READ) != ERROR_SUCCESS)
      return 0;
    std::vector<BYTE> allocation;
    DWORD type = 0;
    if (node.ReadValue("Allocation", &type, allocation) != ERROR_SUCCESS || allocation.empty()) return 0;
    AllocationSlots slots;
    DeviceResourceBlock block;
    if (!DecodeAllocation(allocation.data(), allocation.size(), block, &slots)) return 0;
    // LogConfig only refines alignments of memory and I/O ranges, so a node with just interrupts
    // or DMA channels needs no second key.
    if (block.resources.memory_count != 0 || block.resources.io_count != 0) {
      CRegistry log_config(0);
      CString enum_key = GetEnumKey();
      if (!enum_key.IsEmpty() &&
          log_config.OpenKey(HKEY_LOCAL_MACHINE, enum_key + "\\LogConfig", KEY_READ) == ERROR_SUCCESS) {
        for (DWORD index = 0;; ++index) {
          char name[kRegistryNameChars];
          DWORD length = kRegistryNameChars;
          // Only the value name is fetched here; ReadValue then gets the data, whatever its size.
          if (RegEnumValueA(log_config.GetKey(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
              ERROR_SUCCESS)
            break;
          std::vector<BYTE> entry;
          if (log_config.ReadValue(name, &type, entry) != ERROR_SUCCESS) break;
          // An entry that does not parse ends the pass, but the allocation itself still counts as
          // decoded.
          if (!ApplyLogConfigAlignment(entry.data(), entry.size(), slots, block)) break;
        }
      }
    }
    // Stored only after the decode succeeded, so an early return leaves m_nDecoded at 0 and the
    // next call starts afresh.
    m_block = block;
    m_nDecoded = 1;
  }
  std::memcpy(buffer, &m_block, size);
  return m_nDecoded;
}

// ---- the tree -------------------------------------------------------------------

CDynConfig::~CDynConfig() { Clear(); }

void CDynConfig::Clear() {
  // The list owns its nodes; pointers handed out by GetNode and GetParent die here.
  for (CDynConfigEnum* node : m_nodes) delete node;
  m_nodes.clear();
  m_bTreeOrder = false;
}

CDynConfigEnum* CDynConfig::GetNode(int index) const {
  return index >= 0 && index < GetCount() ? m_nodes[static_cast<size_t>(index)] : nullptr;
}

CDynConfigEnum* CDynConfig::GetParent(const CDynConfigEnum* node) const {
  if (node == nullptr || node->m_nIndex <= 0 || node->m_nIndex >= GetCount()) return nullptr;
  // In depth-first order the nearest earlier node with a smaller depth is the parent. With depths
  // 1, 2, 3, 2 the last node passes over 3 and 2 and finds the first. In an unordered list every
  // depth is 0, so nothing is found.
  for (int i = node->m_nIndex - 1; i >= 0; --i)
    if (m_nodes[static_cast<size_t>(i)]->m_nDepth < node->m_nDepth) return m_nodes[static_cast<size_t>(i)];
  return nullptr;
}

bool CDynConfig::Build() {
  Clear();
  // Both counters move before the key is opened, because the old nodes are already gone even if
  // this build fails.
  ++m_nBuilds;
  ++g_generation;
  CRegistry enum_key(0);
  if (enum_key.OpenKey(HKEY_DYN_DATA, kConfigManagerEnum, KEY_READ) != ERROR_SUCCESS) return false;

  CDynConfigEnum* root = nullptr;
  std::vector<CDynConfigEnum*> pending;  // newest first
  CString name;
  for (int index = 0; !enum_key.EnumKey(name, nullptr, index).IsEmpty(); ++index) {
    if (name.GetLength() > kDevnodeNameChars) continue;
    CRegistry key(0);
    if (key.OpenKey(&enum_key, name, KEY_READ) != ERROR_SUCCESS) continue;
    auto* node = new CDynConfigEnum;
    // The key name is the node's id in hexadecimal, "C29A4B10" giving 0xC29A4B10, and the link
    // values are matched against it.
    node->m_dwId = static_cast<DWORD>(std::strtoul(name, nullptr, 16));
    node->m_dwParent = key.QueryDword("Parent");
    node->m_dwSibling = key.QueryDword("Sibling");
    node->m_dwChild = key.QueryDword("Child");
    // A missing link becomes 0, which the root test and the walk below both read as no node.
    for (DWORD* link : {&node->m_dwParent, &node->m_dwSibling, &node->m_dwChild})
      if (*link == kRegistryMissingDword) *link = 0;
    node->m_strDevnodeKey = name;
    CString hardware = key.QueryString("HardWareKey");
    node->m_strHardwareKey = hardware.GetLength() < static_cast<int>(kMaxHardwareKey) ? hardware : CString();
    node->m_dwStatus = key.QueryDword("Status");
    node->m_dwProblem = key.QueryDword("Problem");
    // The first node without a parent becomes the root. A later one joins the others and survives
    // a tree-ordered build only if some link leads to it.
    if (root == nullptr && node->m_dwParent == 0)
      root = node;
    else
      pending.insert(pending.begin(), node);
  }

  const OSVERSIONINFOA& version = PlatformVersion();
  // On 9x the high word of the build number holds the version, so only the low word is compared.
  // Build 950 keeps the flat list, newest first; build 1111 gets the tree.
  bool tree_order = PlatformValue() != kPlatform9x || LOWORD(version.dwBuildNumber) >= kFirstTreeOrderBuild;
  std::vector<CDynConfigEnum*> ordered;
  if (tree_order && root != nullptr) {
    // Taking a node out of the pending list means it can be placed only once, so links that form a
    // loop run into a null and the walk still ends.
    auto take = [&](DWORD id) -> CDynConfigEnum* {
      if (id == 0) return nullptr;
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if ((*it)->m_dwId == id) {
          CDynConfigEnum* found = *it;
          pending.erase(it);
          return found;
        }
      return nullptr;
    };
    // Child first, then the sibling; walked with a stack of the siblings
    // still to visit, so that long chains need no deep recursion.
    std::vector<std::pair<DWORD, int>> stack{{root->m_dwChild, 1}};
    while (!stack.empty()) {
      auto [id, depth] = stack.back();
      stack.pop_back();
      CDynConfigEnum* node = take(id);
      if (node == nullptr) continue;
      node->m_nDepth = depth;
      ordered.push_back(node);
      // The child is pushed last and so popped first. If A has child B and sibling C, the order is
      // A, B, C with depths 1, 2, 1.
      stack.push_back({node->m_dwSibling, depth});
      stack.push_back({node->m_dwChild, depth + 1});
    }
    // Nodes that no link reached have no place in the tree and would otherwise have no owner.
    for (CDynConfigEnum* left : pending) delete left;
    m_bTreeOrder = true;
  } else {
    ordered = pending;
  }
  // The root only gives the walk its start and is not listed, which is why its children have depth
  // 1. Without a root this deletes null, which does nothing.
  delete root;
  m_nodes = ordered;
  for (size_t i = 0; i < m_nodes.size(); ++i) m_nodes[i]->m_nIndex = static_cast<int>(i);
  return true;
}

HciStatus GetDynConfig(CDynConfig** config) {
  if (config == nullptr) return HCI_ERROR_PLATFORM;
  *config = nullptr;
  // Taken before the build: a device change during it asks for the next one.
  bool stale = g_stale.exchange(false);
  if (!stale && g_config != nullptr) {
    *config = g_config;
    return HCI_SUCCESS;
  }
  // A rebuild reuses the object, so its address and build count stay while its nodes change. After
  // a failed build the object is gone, and the next call builds again although the flag has been
  // cleared.
  if (g_config == nullptr) g_config = new CDynConfig;
  if (!g_config->Build()) {
    delete g_config;
    g_config = nullptr;
  }
  *config = g_config;
  return g_config != nullptr ? HCI_SUCCESS : HCI_ERROR_PLATFORM;
}

long DynConfigGeneration() { return g_generation; }

void InvalidateDynConfig() { g_stale.store(true); }

void FreeDynConfig() {
  delete g_config;
  g_config = nullptr;
  g_stale.store(true);
}

namespace {
HANDLE g_devnode_driver = INVALID_HANDLE_VALUE;
}

// Null and INVALID_HANDLE_VALUE are folded into one, so the queries need a single test. The handle
// is only stored here, not closed.
void SetDevNodeDriver(HANDLE driver) { g_devnode_driver = driver == nullptr ? INVALID_HANDLE_VALUE : driver; }

BOOL QueryDevnodeInfo(const DevnodeInfoRequest* request, DevnodeInfoBlock* block, DWORD* returned) {
  if (returned != nullptr) *returned = 0;
  if (request == nullptr || block == nullptr) return FALSE;
  std::memset(block, 0, sizeof *block);
  if (g_devnode_driver == INVALID_HANDLE_VALUE) return FALSE;
  DevnodeInfoRequest copy = *request;
  DWORD n = 0;
  BOOL ok = DeviceIoControl(g_devnode_driver, IOCTL_WEXPOD_GET_DEVNODE_INFO, &copy, sizeof copy, block, sizeof *block,
                            &n, nullptr);
  if (returned != nullptr) *returned = ok ? n : 0;
  return ok;
}

bool SameClassName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
  // Equal only if both strings ended together: "USB" against "USBHUB" stops at the terminator and
  // 'H'.
  return *a == *b;
}

void WalkClassNodes(const CDynConfig& config, const char* class_name,
                    const std::function<bool(CDynConfigEnum* node, bool usb)>& visit) {
  constexpr DWORD kStarted = 8;
  int skip_below = -1;  // the depth of a node of the class whose subtree is skipped
  int usb_below = -1;   // the depth of the USB node above, -1 off USB
  for (int i = 0; i < config.GetCount(); ++i) {
    CDynConfigEnum* node = config.GetNode(i);
    const int depth = node->m_nDepth;
    if (skip_below >= 0) {
      // Deeper nodes that follow directly are the subtree of the matched node. The first one at
      // its depth or above ends the skipping and is examined itself.
      if (depth > skip_below) continue;
      skip_below = -1;
    }
    if (usb_below >= 0 && depth <= usb_below) usb_below = -1;
    const CString name = node->GetClass();
    if (SameClassName(name, "USB")) {
      // Only the outermost USB node sets the depth, so a nested hub doesn't shorten the range.
      // With USB at depth 2, a mouse at 4 is on USB, and the next node at depth 2 is off it again
      // unless it is USB too.
      if (usb_below < 0) usb_below = depth;
      continue;
    }
    if (!SameClassName(name, class_name)) continue;
    // Set before the started test, so a stopped node of the class hides its subtree as well.
    skip_below = depth;
    if ((node->m_dwStatus & kStarted) == 0) continue;
    if (!visit(node, usb_below >= 0)) return;
  }
}

BOOL QueryMouseData(MouseInfoBlock* block) {
  if (block == nullptr) return FALSE;
  std::memset(block, 0, sizeof *block);
  if (g_devnode_driver == INVALID_HANDLE_VALUE) return FALSE;
  DWORD n = 0;
  if (!DeviceIoControl(g_devnode_driver, wexpod::IOCTL_WEXPOD_GET_MOUSE_INFO, nullptr, 0, block, sizeof *block, &n,
                       nullptr) ||
      n < sizeof *block) {
    // A short answer counts as none, and whatever part of it arrived is wiped.
    std::memset(block, 0, sizeof *block);
    return FALSE;
  }
  return TRUE;
}

int ReadDeviceResources(LPCSTR key_path, LPCSTR value_name, DeviceResourceBlock* block) {
  if (block == nullptr) return 0;
  // Cleared first because DecodeResourceList appends to what the block holds.
  std::memset(block, 0, sizeof *block);
  if (key_path == nullptr || value_name == nullptr) return 0;
  CRegistry key(0);
  if (key.OpenKey(HKEY_LOCAL_MACHINE, key_path, KEY_READ) != ERROR_SUCCESS) return 0;
  std::vector<BYTE> list;
  DWORD type = 0;
  if (key.ReadValue(value_name, &type, list) != ERROR_SUCCESS || type != REG_RESOURCE_LIST) return 0;
  return DecodeResourceList(list.data(), list.size(), *block) ? 1 : 0;
}
