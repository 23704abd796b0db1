/*
 * Builds a tree of the USB host controllers, their hubs and the devices on their ports by querying
 * the drivers, then finds nodes in it by registry driver key. UsbTopologyLock::Acquire builds the
 * tree when there is none or it is stale, and counts the holder. Opening a controller enumerates
 * its root hub, which makes a node for each occupied port and recurses into further hubs. The
 * tree, its flags and its user count sit in one process-wide Topology, changed under its critical
 * section. Searches take no lock themselves, so a caller holds a UsbTopologyLock for as long as it
 * uses any node.
 */
#include "usb_topology.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "devnode.h"
#include "kavrim_app.h"
#include "platform_version.h"
#include "utilities.h"

namespace {

constexpr DWORD kGetRootHubName = 0x220408;
// The same code as kGetRootHubName: the handle decides the answer, a root hub's name from a host
// controller and node information from a hub.
constexpr DWORD kGetNodeInformation = 0x220408;
constexpr DWORD kGetConnectionInformation = 0x22040C;
constexpr DWORD kGetDescriptor = 0x220410;
constexpr DWORD kGetConnectionName = 0x220414;
constexpr DWORD kGetConnectionDriverKey = 0x220420;
constexpr DWORD kGetHcdDriverKey = 0x220424;
constexpr int kMaxControllers = 10;
// USB allows five hubs between the root hub and a device, and 127 devices
// on one controller: deeper or more is a hub that lies.
constexpr int kMaxHubDepth = 6;
constexpr int kMaxNodesPerController = 127;

#pragma pack(push, 1)
// Must match the driver's byte layout, hence the packing: 4 bytes of type, 71 of descriptor and 1
// flag make 76.
struct NodeInformation {
  DWORD node_type;
  BYTE descriptor[71];
  BYTE bus_powered;
};
// Serves as both input and output of the descriptor query. The answer's payload starts at byte 12
// (4 for the port, 2 single bytes, 3 words), so returned byte counts include those 12.
struct DescriptorRequest {
  DWORD port;
  BYTE request_type, request;
  WORD value, index, length;
  BYTE data[259];
};
#pragma pack(pop)
static_assert(sizeof(NodeInformation) == 76);
static_assert(offsetof(NodeInformation, bus_powered) == 75);
static_assert(sizeof(DescriptorRequest) == 271);
static_assert(offsetof(DescriptorRequest, value) == 6 && offsetof(DescriptorRequest, data) == 12);

// Offsets in the connection information block.
constexpr size_t kManufacturerIndex = 18, kProductIndex = 19, kSerialIndex = 20;
constexpr size_t kIsHub = 24, kOpenPipes = 27, kStatus = 31;

// A tree is freed only while users is 0. An invalidation during use merely sets stale, and the
// last holder to leave frees the controllers.
struct Topology {
  CRITICAL_SECTION lock;
  std::vector<CUsbHostController*> controllers;
  // Says that a scan was made, not that it found anything: built with an empty controller list
  // means there is no USB here until the next invalidation.
  bool built = false;
  bool stale = false;
  // Counts UsbTopologyLock objects holding the tree, each at most once.
  int users = 0;
  std::vector<WORD> languages;
  int nodes = 0;  // of the controller being enumerated
  Topology() { InitializeCriticalSection(&lock); }
};

// Never deleted, so locks released during process shutdown still find a valid critical section.
Topology& State() {
  static Topology* topology = new Topology;  // lives with the process
  return *topology;
}

// Leaves the critical section on every way out of a scope, early returns and exceptions included.
struct Section {
  explicit Section(Topology& t) : t_(t) { EnterCriticalSection(&t_.lock); }
  ~Section() { LeaveCriticalSection(&t_.lock); }
  Topology& t_;
};

// Copies byte by byte because fields lie at odd offsets, such as the status at byte 31.
DWORD ReadDword(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Asks for no read or write access, which is enough for these device queries. The caller closes
// the handle.
HANDLE OpenUsbDevice(const CString& name) {
  return CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Stops at the first zero unit or after count units, so a name without a terminator stays within
// the block.
CString WideUnits(const BYTE* units, size_t count) {
  std::wstring text;
  for (size_t i = 0; i < count; ++i) {
    WORD unit = static_cast<WORD>(units[2 * i] | (units[2 * i + 1] << 8));
    if (unit == 0) break;
    text.push_back(static_cast<wchar_t>(unit));
  }
  return WideToAnsi(text.c_str());
}

// A name query: `head` bytes (the port) before the length word; the first
// try with `first` bytes, a second one with the size the answer asks for.
CString QueryName(HANDLE handle, DWORD code, DWORD port, size_t head, DWORD first) {
  // The length word counts itself but not the port. With head 4 and length 58, the answer fills 62
  // bytes and holds (58 - 4) / 2 = 27 units. If length were 300, a 200-byte first block would be
  // too small and the second try would use 304.
  DWORD size = first;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<BYTE> block(std::max<DWORD>(size, static_cast<DWORD>(head + 6)), 0);
    if (head != 0) std::memcpy(block.data(), &port, sizeof port);
    DWORD returned = 0;
    if (!DeviceIoControl(handle, code, block.data(), static_cast<DWORD>(block.size()), block.data(),
                         static_cast<DWORD>(block.size()), &returned, nullptr))
      return CString();
    const DWORD length = ReadDword(block.data() + head);  // what the whole answer needs, past the port
    if (length == 0) return CString();
    if (returned >= head + length && head + length <= block.size()) {
      const size_t units = (length - 4) / 2;
      return WideUnits(block.data() + head + 4, units);
    }
    // A name longer than 64K characters is no name.
    if (attempt != 0 || length > 0x20000) return CString();
    size = static_cast<DWORD>(head + length);
  }
  return CString();
}

bool SameKey(const CString& a, const char* b) {
  const char* p = a;
  for (; *p != '\0' && *b != '\0'; ++p, ++b)
    if (std::toupper(static_cast<unsigned char>(*p)) != std::toupper(static_cast<unsigned char>(*b))) return false;
  // True only if both strings ended together, so a prefix is not a match.
  return *p == *b;
}

// Reads descriptor `index` (a string) in `language` through the hub.
bool GetDeviceDescriptor(HANDLE hub, DWORD port, BYTE index, WORD language, std::wstring& text) {
  DescriptorRequest request{};
  request.port = port;
  // The high byte 3 selects string descriptors and the low byte is the index: string 2 gives
  // 0x302. Index 0 with language 0 reads the table of language IDs.
  request.value = static_cast<WORD>(0x300 | index);
  request.index = language;
  request.length = sizeof request.data;
  DWORD returned = 0;
  if (!DeviceIoControl(hub, kGetDescriptor, &request, sizeof request, &request, sizeof request, &returned, nullptr))
    return false;
  // Drops the 12 header bytes from the count: 30 returned bytes leave 18 of descriptor. Fewer than
  // 2 cannot hold its length and type bytes.
  const size_t data = returned > offsetof(DescriptorRequest, data) ? returned - offsetof(DescriptorRequest, data) : 0;
  if (data < 2 || request.data[0] < 2) return false;
  text = UsbDescriptorText(request.data, std::min(data, sizeof request.data));
  return true;
}

}  // namespace

// The first byte is the descriptor's own length, including its 2-byte header, and is capped by
// what arrived. Length 8 gives three units, at offsets 2, 4 and 6; length 7 gives two, as the odd
// last byte is dropped.
std::wstring UsbDescriptorText(const BYTE* descriptor, size_t returned) {
  std::wstring text;
  if (descriptor == nullptr || returned < 2) return text;
  const size_t length = std::min<size_t>(descriptor[0], returned);
  if (length < 2) return text;
  for (size_t i = 2; i + 1 < length; i += 2) text.push_back(static_cast<wchar_t>(descriptor[i] | (descriptor[i + 1] << 8)));
  return text;
}

// A device with one language gets it whatever the preferences say. With several, the earliest
// preference on offer wins, then the device's first. 0 means none was offered.
WORD ChooseUsbLanguage(const std::vector<WORD>& preferences, const std::vector<WORD>& offered) {
  if (offered.empty()) return 0;
  if (offered.size() > 1)
    for (WORD wanted : preferences)
      if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) return wanted;
  return offered.front();
}

// Order is priority, and a repeated ID keeps its first place. User 0x0C07 with system 0x0409 gives
// 0C07, 0007, 0407, 0409, 0009, 0000, 0400; the closing English pair adds nothing, being there
// already.
std::vector<WORD> UsbLanguagePreferences(WORD user, WORD system) {
  std::vector<WORD> list;
  auto add = [&](WORD id) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  };
  const WORD user_primary = user & 0x3FF;
  add(user);
  add(user_primary);
  add(static_cast<WORD>(user_primary | 0x400));
  if (system != user) {
    add(system);
    const WORD system_primary = system & 0x3FF;
    if (system_primary != user_primary) {
      add(system_primary);
      add(static_cast<WORD>(system_primary | 0x400));
    }
  }
  if (user_primary != 0) {
    add(0);
    add(0x400);
  }
  if (user_primary != 9) {
    add(9);
    add(1033);
  }
  return list;
}

// Maps status 2 to 5 onto problem 1 to 4; every other status, 1 included, counts as no problem.
DWORD UsbConnectionProblem(DWORD status) { return status >= 2 && status <= 5 ? status - 1 : 0; }

// ---- nodes -------------------------------------------------------------------------

CUsbNode* CUsbNode::FindByDriverKey(const char*) { return nullptr; }

// Built on first use and cached. A node without a driver key keeps an empty class key.
const CString& CUsbNode::GetClassKey() {
  if (m_classKey.IsEmpty() && !m_driverKey.IsEmpty())
    m_classKey = CString(PlatformValue() == kPlatformNt ? "System\\CurrentControlSet\\Control\\Class\\"
                                                        : "System\\CurrentControlSet\\Services\\Class\\") +
                 m_driverKey;
  return m_classKey;
}

// Needs m_port set and the preferences in State().languages filled. Index 0 means the device has
// no such string.
CString CUsbNode::GetStringDescriptor(HANDLE hub, BYTE index) {
  if (index == 0) return CString();
  if (!m_languageChosen) {
    std::wstring ids;
    if (!GetDeviceDescriptor(hub, m_port, 0, 0, ids)) return CString();
    // Set only after the table was read, so a failed read is tried again for the next string.
    m_languageChosen = true;
    std::vector<WORD> offered(ids.begin(), ids.end());
    m_language = ChooseUsbLanguage(State().languages, offered);
  }
  std::wstring text;
  if (!GetDeviceDescriptor(hub, m_port, index, m_language, text)) return CString();
  return WideToAnsi(text.c_str());
}

// A hub owns its children, so deleting a root hub takes down the whole tree below it.
CUsbHub::~CUsbHub() {
  for (CUsbNode* child : m_children) delete child;
}

// Depth first, each child before its own subtree. The hub itself is not compared, so a root hub is
// never found.
CUsbNode* CUsbHub::FindByDriverKey(const char* class_key) {
  for (CUsbNode* child : m_children) {
    if (SameKey(child->GetClassKey(), class_key)) return child;
    if (CUsbNode* found = child->FindByDriverKey(class_key)) return found;
  }
  return nullptr;
}

// Returns nullptr only if the hub cannot be opened or allocated, has no name or lies too deep. A
// hub that fails the information query is returned without children. The root is depth 0.
CUsbHub* CUsbHub::Enumerate(const CString& name, int depth) {
  if (name.IsEmpty() || depth > kMaxHubDepth) return nullptr;
  HANDLE handle = OpenUsbDevice(CString("\\\\.\\") + name);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto* hub = new (std::nothrow) CUsbHub;
  if (hub == nullptr) {
    CloseHandle(handle);
    return nullptr;
  }
  hub->m_name = name;
  NodeInformation info{};
  DWORD returned = 0;
  if (DeviceIoControl(handle, kGetNodeInformation, &info, sizeof info, &info, sizeof info, &returned, nullptr) &&
      info.node_type == 0) {
    hub->m_busPowered = info.bus_powered;
    std::memcpy(hub->m_hubDescriptor, info.descriptor, sizeof hub->m_hubDescriptor);
    // The third byte of a hub descriptor is its port count; ports are numbered from 1.
    const DWORD ports = info.descriptor[2];
    for (DWORD port = 1; port <= ports && State().nodes < kMaxNodesPerController; ++port) {
      CUsbNode* node = hub->CreatePortNode(handle, port, depth);
      if (node == nullptr) continue;
      try {
        hub->m_children.push_back(node);
        ++State().nodes;
      } catch (const std::bad_alloc&) {
        // Not yet owned by the hub, so it is freed here. The children found so far are kept.
        delete node;
        break;
      }
    }
  }
  CloseHandle(handle);
  return hub;
}

CUsbNode* CUsbHub::CreatePortNode(HANDLE hub, DWORD port, int depth) {
  BYTE connection[kUsbConnectionInfoSize] = {};
  std::memcpy(connection, &port, sizeof port);
  DWORD returned = 0;
  if (!DeviceIoControl(hub, kGetConnectionInformation, connection, sizeof connection, connection, sizeof connection,
                       &returned, nullptr))
    return nullptr;
  const DWORD status = ReadDword(connection + kStatus);
  // Status 0 is an empty port.
  if (status == 0) return nullptr;
  CUsbNode* node = nullptr;
  if (connection[kIsHub] != 0) {
    CString name = QueryName(hub, kGetConnectionName, port, 4, 200);
    if (name.IsEmpty()) return nullptr;
    // Recurses before the fields below are filled in, so a hub's subtree is complete when its own
    // strings are read.
    node = Enumerate(name, depth + 1);
  } else {
    node = new (std::nothrow) CUsbDevice;
  }
  if (node == nullptr) return nullptr;
  // Must come before the string queries, which address the device by m_port on the parent hub's
  // handle.
  node->m_port = port;
  // The pipes' entries are 11 bytes each, not 7: the copy keeps what the
  // block held, at most its size.
  const DWORD pipes = ReadDword(connection + kOpenPipes);
  // Computed in 64 bits so that a huge pipe count cannot wrap to a small size before the cap
  // applies.
  node->m_connectionSize = static_cast<DWORD>(std::min<unsigned long long>(
      (static_cast<unsigned long long>(pipes) + 5) * 7, std::min<DWORD>(returned, kUsbConnectionInfoSize)));
  std::memcpy(node->m_connection, connection, node->m_connectionSize);
  node->m_driverKey = QueryName(hub, kGetConnectionDriverKey, port, 4, 100);
  node->m_manufacturer = node->GetStringDescriptor(hub, connection[kManufacturerIndex]);
  node->m_product = node->GetStringDescriptor(hub, connection[kProductIndex]);
  node->m_serial = node->GetStringDescriptor(hub, connection[kSerialIndex]);
  node->m_problem = UsbConnectionProblem(status);
  return node;
}

// Returns a controller even when its root hub did not open; m_root is then null and users of the
// list must check it.
CUsbHostController* CUsbHostController::Open(const CString& name) {
  HANDLE handle = OpenUsbDevice(name);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  auto* controller = new (std::nothrow) CUsbHostController;
  if (controller != nullptr) {
    controller->m_name = name;
    // The node limit applies per controller, so the count restarts here.
    State().nodes = 0;
    CString root = QueryName(handle, kGetRootHubName, 0, 0, 200);
    controller->m_root = CUsbHub::Enumerate(root, 0);
    // The root hub sits on no port that could be asked for a driver key, so it carries the
    // controller's.
    if (controller->m_root != nullptr) controller->m_root->m_driverKey = QueryName(handle, kGetHcdDriverKey, 0, 0, 100);
  }
  CloseHandle(handle);
  return controller;
}

// ---- the tree ----------------------------------------------------------------------

namespace {

// Callers make sure that no one holds the tree. The built flag is left alone; it is stale that
// brings about the next scan.
void FreeControllers(Topology& t) {
  for (CUsbHostController* c : t.controllers) delete c;
  t.controllers.clear();
}

// In the critical section.
bool BuildUsbTopology(Topology& t) {
  // A stale tree that someone still holds serves until the last leaves.
  if (t.built && (!t.stale || t.users > 0)) return !t.controllers.empty();
  FreeControllers(t);
  t.stale = false;
  // Set before the scan, so a system without USB is not probed again at every Acquire.
  t.built = true;
  const OSVERSIONINFOA& v = PlatformVersion();
  // Windows 98 (4.10) and its successor 4.90 have the stack; so does NT 5.
  const bool has_stack = (v.dwPlatformId == kPlatform9x && v.dwMajorVersion == 4 && v.dwMinorVersion >= 10) ||
                         (v.dwPlatformId == kPlatformNt && v.dwMajorVersion > 4);
  if (!has_stack) return false;
  // Worked out once and kept across rebuilds.
  if (t.languages.empty()) t.languages = UsbLanguagePreferences(GetUserDefaultLangID(), GetSystemDefaultLangID());
  for (int n = 0; n < kMaxControllers; ++n) {
    char name[24];
    std::snprintf(name, sizeof name, "\\\\.\\HCD%d", n);
    CUsbHostController* c = CUsbHostController::Open(name);
    // A gap in the numbering does not end the scan: HCD0 to HCD9 are all tried.
    if (c == nullptr) continue;
    try {
      t.controllers.push_back(c);
    } catch (const std::bad_alloc&) {
      delete c;
      break;
    }
  }
  return !t.controllers.empty();
}

}  // namespace

UsbTopologyLock::UsbTopologyLock(bool acquire) {
  if (acquire) Acquire();
}

UsbTopologyLock::~UsbTopologyLock() { Release(); }

// Repeated calls on one object count once, and one Release undoes them. False leaves the object
// holding nothing. The critical section is not held after return; the user count alone keeps the
// tree alive.
bool UsbTopologyLock::Acquire() {
  if (m_count > 0) return true;
  CKavrimApp* app = KavrimAppIfRunning();
  // Done before the build, so that a noted device change leads to a fresh scan now, unless another
  // holder still keeps the old tree.
  if (app != nullptr && app->m_staleMarks->Take(StaleMarks::kUsbTopology)) InvalidateUsbTopology();
  Topology& t = State();
  // Built and counted in one section, so that a device change cannot free
  // the tree between the two.
  Section section(t);
  if (!BuildUsbTopology(t)) return false;
  ++t.users;
  m_count = 1;
  return true;
}

void UsbTopologyLock::Release() {
  if (m_count < 1) return;
  m_count = 0;
  Topology& t = State();
  Section section(t);
  // The last holder frees a tree that went stale during use; a fresh one stays for the next
  // Acquire.
  if (--t.users == 0 && t.stale) FreeControllers(t);
}

// Expects the full path that GetClassKey builds. An empty key is refused because it would match
// any node without a driver key.
CUsbNode* FindUsbNodeByDriverKey(const char* class_key) {
  if (class_key == nullptr || *class_key == '\0') return nullptr;
  for (CUsbHostController* c : State().controllers) {
    // A controller whose root hub did not open has no tree.
    if (c->m_root == nullptr) continue;
    if (CUsbNode* found = c->m_root->FindByDriverKey(class_key)) return found;
  }
  return nullptr;
}

// Climbs from a devnode through its parents to the first one the USB tree knows, so a function
// below a USB device finds that device.
CUsbNode* FindUsbNodeOfDevnode(const CDynConfig& config, CDynConfigEnum* node) {
  // The tree's depth bounds the climb, whatever its links say.
  for (int up = 0; node != nullptr && up <= config.GetCount(); ++up, node = config.GetParent(node)) {
    if (SameKey(node->GetClass(), "SYSTEM")) break;
    CUsbNode* found = FindUsbNodeByDriverKey(node->GetDriverKey());
    // Reaching a hub first means no USB device lies between it and the starting node, so the climb
    // ends without a result.
    if (found != nullptr) return found->IsHub() ? nullptr : found;
  }
  return nullptr;
}

// A reference to the live list, which a rebuild or release empties.
const std::vector<CUsbHostController*>& UsbHostControllers() { return State().controllers; }

// With holders present, their node pointers stay valid and only the mark is set.
void InvalidateUsbTopology() {
  Topology& t = State();
  Section section(t);
  t.stale = true;
  if (t.users == 0) FreeControllers(t);
}

// Differs from InvalidateUsbTopology only in leaving the state untouched when no scan was ever
// made.
void ReleaseUsbTopology() {
  Topology& t = State();
  Section section(t);
  if (!t.built) return;
  t.stale = true;
  if (t.users == 0) FreeControllers(t);
}
