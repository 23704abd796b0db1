/*
 * Answers which devices use an interrupt line or a DMA channel, with one path for Windows 9x and
 * one for Windows NT behind two handlers that read a one-byte key and choose by platform. On 9x a
 * request compares the device tree's generation with the one last used, refills two fixed arrays
 * if it changed, and serves the record at the key's index. On NT the first request loads linked
 * lists of resource entries from the registry, and each request builds its record from the first
 * suitable entry. The state is global and no lock is taken here, so callers have to keep requests
 * from overlapping.
 */
#include "irq_dma.h"

#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "device_resources.h"
#include "devnode.h"
#include "platform_version.h"
#include "registry.h"
#include "sit_table.h"

namespace {

constexpr HciField kIrqFields[] = {HCI_FIELD(HciIrqInfo, trigger), HCI_FIELD(HciIrqInfo, users)};
constexpr HciRecordLayout kIrqLayout{kIrqFields, sizeof(HciIrqInfo)};
constexpr HciField kDmaFields[] = {HCI_FIELD(HciDmaChannelInfo, users), HCI_FIELD(HciDmaChannelInfo, sit_flag)};
constexpr HciRecordLayout kDmaLayout{kDmaFields, sizeof(HciDmaChannelInfo)};

constexpr int kIrqLines = 16;
constexpr int kDmaChannels = 8;
constexpr DWORD kNameChars = 80;

// ---- Windows 9x ---------------------------------------------------------------

HciIrqInfo* g_irq = nullptr;
// Between calls both arrays exist or neither does: BuildIrqDmaTables9x frees the pair when one
// allocation fails.
HciDmaChannelInfo* g_dma = nullptr;
long g_built_from = -1;  // the tree's generation the tables were built from
int g_builds = 0;

// A node without an enum key, or whose key cannot be opened, gives an empty string.
CString DeviceDesc(CDynConfigEnum& node) {
  CRegistry key(0);
  CString enum_key = node.GetEnumKey();
  if (enum_key.IsEmpty() || key.OpenKey(HKEY_LOCAL_MACHINE, enum_key, KEY_READ) != ERROR_SUCCESS) return CString();
  return key.QueryString("DeviceDesc");
}

// ---- Windows NT ---------------------------------------------------------------

struct ResourceOwner;
// An entry hangs on two chains at once: next_of_type serves the lookup by number, next_of_owner
// serves the freeing. Deleting along both chains would free it twice.
struct ResourceEntry {
  NtPartialResource descriptor;
  ResourceEntry* next_of_type = nullptr;
  ResourceEntry* next_of_owner = nullptr;
  ResourceOwner* owner = nullptr;
};
// Owns its name and, through first, its entries; FreeResourceList releases both.
struct ResourceOwner {
  char* name = nullptr;
  ResourceEntry* first = nullptr;
  ResourceEntry* last = nullptr;
  ResourceOwner* next = nullptr;
};
// The tail allows appending without a walk and keeps the entries in the order they were read,
// which decides the one FirstOwned picks.
struct TypeList {
  ResourceEntry* head = nullptr;
  ResourceEntry* tail = nullptr;
};

ResourceOwner* g_owners = nullptr;
ResourceOwner* g_owners_tail = nullptr;
TypeList g_interrupts, g_dmas;
// Set after the first load whatever it returned, so lists left empty by a failure stay empty until
// ForgetResourceList clears the flag.
bool g_nt_built = false;

// Compares without regard to case. The casts matter because tolower is undefined for negative char
// values.
bool SameName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  // The loop stops at the shorter name's end, so this holds only when both ended together: "abc"
  // and "abcd" differ here.
  return *a == *b;
}

// The owner of that name, appended when new; null for want of memory.
ResourceOwner* OwnerNamed(const char* name) {
  for (ResourceOwner* o = g_owners; o != nullptr; o = o->next)
    if (SameName(o->name, name)) return o;
  auto* owner = new (std::nothrow) ResourceOwner;
  if (owner == nullptr) return nullptr;
  size_t length = std::strlen(name);
  owner->name = new (std::nothrow) char[length + 1];
  if (owner->name == nullptr) {
    delete owner;
    return nullptr;
  }
  std::memcpy(owner->name, name, length + 1);
  (g_owners_tail != nullptr ? g_owners_tail->next : g_owners) = owner;
  g_owners_tail = owner;
  return owner;
}

// Adds the interrupt and DMA entries of a resource list (or of one full
// descriptor); false for want of memory. Every header and descriptor is
// read only when it lies whole within the data.
bool AddEntries(ResourceOwner* owner, const uint8_t* data, size_t size, bool single) {
  size_t at = 0;
  // A single full descriptor has no leading count, so it is walked as a list of one that starts at
  // byte 0.
  uint32_t full_count = 1;
  if (!single) {
    if (size < 4) return true;
    std::memcpy(&full_count, data, 4);
    at = 4;
  }
  for (uint32_t f = 0; f < full_count; ++f) {
    // The offset never passes size, so this unsigned subtraction cannot wrap. Data that ends early
    // is not an error: the entries read so far stay, and false is kept for lack of memory.
    if (size - at < sizeof(NtFullResourceHeader)) return true;
    NtFullResourceHeader header;
    // Copied out because the header may lie at an address not aligned for its members.
    std::memcpy(&header, data + at, sizeof header);
    at += sizeof header;
    for (uint32_t p = 0; p < header.partial_count; ++p) {
      if (size - at < sizeof(NtPartialResource)) return true;
      NtPartialResource partial;
      std::memcpy(&partial, data + at, sizeof partial);
      at += sizeof partial;
      // The offset has already moved on, so skipping a port or memory descriptor keeps the walk in
      // step.
      if (partial.type != NT_RES_INTERRUPT && partial.type != NT_RES_DMA) continue;
      auto* entry = new (std::nothrow) ResourceEntry;
      if (entry == nullptr) return false;
      entry->descriptor = partial;
      entry->owner = owner;
      // The entry joins the end of its type's list and of its owner's; on an empty list it becomes
      // the head instead of a neighbour's link.
      TypeList& list = partial.type == NT_RES_INTERRUPT ? g_interrupts : g_dmas;
      (list.tail != nullptr ? list.tail->next_of_type : list.head) = entry;
      list.tail = entry;
      (owner->last != nullptr ? owner->last->next_of_owner : owner->first) = entry;
      owner->last = entry;
    }
  }
  return true;
}

// The first entry of a list for `number` (level or channel) whose owner is
// neither the HAL nor an APIC.
const ResourceEntry* FirstOwned(const TypeList& list, uint32_t number) {
  for (const ResourceEntry* e = list.head; e != nullptr; e = e->next_of_type) {
    // The first raw value of a descriptor is the level for an interrupt and the channel for DMA,
    // so one search serves both lists.
    if (e->descriptor.u0 != number) continue;
    const char* name = e->owner->name;
    // Such an owner is passed over without ending the search, so a device driver further down with
    // the same number is still found. The match is case-sensitive and needs the blank before HAL.
    if (std::strstr(name, " HAL") != nullptr || std::strstr(name, "APIC") != nullptr) continue;
    return e;
  }
  return nullptr;
}

// Clearing first keeps the last byte zero: strncpy copies at most 63 characters and adds no
// terminator to a longer name.
void CopyUsers(char (&users)[64], const char* name) {
  std::memset(users, 0, sizeof users);
  std::strncpy(users, name, sizeof users - 1);
}

// Loads on first use only; later changes in the registry are not seen until the lists are
// forgotten.
void BuildNt() {
  if (!g_nt_built) {
    LoadResourceMapNt();
    g_nt_built = true;
  }
}

}  // namespace

void AppendUser(char (&users)[64], const char* description) {
  size_t len = strnlen(users, sizeof users - 1);
  users[len] = '\0';
  // One byte is kept for the terminator. With 10 characters present room is 53, and the separator
  // leaves 51 for the description. With 60 present room is 3, so a single character still fits;
  // with 61 it is 2 and nothing is added.
  int room = 63 - static_cast<int>(len);
  if (room <= 2) return;
  if (len > 0) {
    std::memcpy(users + len, ", ", 2);
    len += 2;
    room -= 2;
  }
  size_t add = strnlen(description, static_cast<size_t>(room));
  std::memcpy(users + len, description, add);
  users[len + add] = '\0';
}

// ---- Windows 9x ---------------------------------------------------------------

int BuildIrqDmaTables9x() {
  CDynConfig* config = nullptr;
  if (GetDynConfig(&config) != HCI_SUCCESS || config == nullptr) return 0;
  // Asked after GetDynConfig, so the generation compared belongs to the tree about to be read.
  if (g_irq != nullptr && g_dma != nullptr && DynConfigGeneration() == g_built_from) return 1;
  if (g_irq == nullptr) g_irq = new (std::nothrow) HciIrqInfo[kIrqLines];
  if (g_dma == nullptr) g_dma = new (std::nothrow) HciDmaChannelInfo[kDmaChannels];
  if (g_irq == nullptr || g_dma == nullptr) {
    FreeIrqDmaTables();
    return 0;
  }
  // The arrays are reused across rebuilds, so the old users and triggers must go before anything
  // is appended. Trigger 0 then means that no user has been seen yet.
  std::memset(g_irq, 0, sizeof(HciIrqInfo) * kIrqLines);
  std::memset(g_dma, 0, sizeof(HciDmaChannelInfo) * kDmaChannels);
  g_built_from = DynConfigGeneration();
  ++g_builds;
  const uint8_t sit = static_cast<uint8_t>(GetSitFlagState());
  for (int c = 0; c < kDmaChannels; ++c) g_dma[c].sit_flag = sit;
  for (int i = 0; i < config->GetCount(); ++i) {
    CDynConfigEnum* node = config->GetNode(i);
    DeviceResourceBlock block;
    if (node->GetResources(&block, sizeof block) == 0) continue;
    const DeviceResources& r = block.resources;
    // The counts are capped at the block's array sizes before they serve as loop limits.
    const int irqs = r.irq_count < kMaxIrqs ? r.irq_count : kMaxIrqs;
    const int dmas = r.dma_count < kMaxDmaChannels ? r.dma_count : kMaxDmaChannels;
    if (irqs == 0 && dmas == 0) continue;
    CString description = DeviceDesc(*node);
    for (int k = 0; k < irqs; ++k) {
      // A number outside the table is skipped, since it would index past the array.
      if (r.irq[k] >= kIrqLines) continue;
      HciIrqInfo& record = g_irq[r.irq[k]];
      uint32_t trigger = (r.irq_attributes[k] & 2) ? kIrqTriggerLevel : kIrqTriggerEdge;
      // The first user sets the trigger. Level (3) followed by edge (4) gives unknown (2), and
      // because 2 equals neither, each later user leaves it unknown.
      if (record.trigger == 0)
        record.trigger = trigger;
      else if (record.trigger != trigger)
        record.trigger = kIrqTriggerUnknown;
      AppendUser(record.users, description);
    }
    for (int k = 0; k < dmas; ++k)
      if (r.dma[k] < kDmaChannels) AppendUser(g_dma[r.dma[k]].users, description);
  }
  // Lines that no node uses still hold 0 and are reported as unknown with an empty users text.
  for (int l = 0; l < kIrqLines; ++l)
    if (g_irq[l].trigger == 0) g_irq[l].trigger = kIrqTriggerUnknown;
  return 1;
}

void FreeIrqDmaTables() {
  delete[] g_irq;
  delete[] g_dma;
  g_irq = nullptr;
  g_dma = nullptr;
  // No tree was recorded as -1 here, so the next build starts afresh.
  g_built_from = -1;
}

int IrqDmaTableBuilds9x() { return g_builds; }

HciStatus FillIrqInfo9x(const HciRecordWindow& window, uint8_t irq) {
  if (irq >= kIrqLines) return HCI_ERROR_INVALID_REQUEST;
  // The result is not needed: when the tree cannot be had, tables from an earlier build are still
  // served, and only their absence is an error.
  BuildIrqDmaTables9x();
  if (g_irq == nullptr) return HCI_ERROR_PLATFORM;
  return HciServeRecord(kIrqLayout, window, &g_irq[irq]);
}

HciStatus FillDmaChannelInfo9x(const HciRecordWindow& window, uint8_t channel) {
  if (channel >= kDmaChannels) return HCI_ERROR_INVALID_REQUEST;
  BuildIrqDmaTables9x();
  if (g_dma == nullptr) return HCI_ERROR_PLATFORM;
  return HciServeRecord(kDmaLayout, window, &g_dma[channel]);
}

// ---- Windows NT ---------------------------------------------------------------

int LoadResourceMapNt() {
  // Major version 5 takes its entries from the Enum keys instead; both routes fill the same lists.
  if (PlatformVersion().dwMajorVersion == 5) return LoadAllocConfigsNt5();
  CRegistry map(0);
  if (map.OpenKey(HKEY_LOCAL_MACHINE, "HARDWARE\\RESOURCEMAP", KEY_READ) != ERROR_SUCCESS) return 0;
  for (DWORD ci = 0;; ++ci) {
    char class_name[kNameChars];
    DWORD length = kNameChars;
    if (RegEnumKeyExA(map.GetKey(), ci, class_name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    CRegistry class_key(0);
    if (class_key.OpenKey(&map, class_name, KEY_READ) != ERROR_SUCCESS) break;
    for (DWORD di = 0;; ++di) {
      char driver_name[kNameChars];
      length = kNameChars;
      if (RegEnumKeyExA(class_key.GetKey(), di, driver_name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      CRegistry driver(0);
      if (driver.OpenKey(&class_key, driver_name, KEY_READ) != ERROR_SUCCESS) break;
      for (DWORD vi = 0;; ++vi) {
        char value_name[kNameChars];
        length = kNameChars;
        DWORD type = 0, size = 0;
        if (RegEnumValueA(driver.GetKey(), vi, value_name, &length, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
          break;
        std::vector<BYTE> data(size);
        DWORD read = size;
        if (RegQueryValueExA(driver.GetKey(), value_name, nullptr, &type, data.data(), &read) != ERROR_SUCCESS) break;
        // The value may have shrunk between the size query and the read, and AddEntries trusts the
        // length it is given.
        if (read < data.size()) data.resize(read);
        if (type != REG_RESOURCE_LIST && type != REG_FULL_RESOURCE_DESCRIPTOR) continue;
        // The resource map stores raw and translated forms of the same resources; taking one of
        // them avoids listing each entry twice.
        if (std::strstr(value_name, ".Raw") == nullptr) continue;
        ResourceOwner* owner = OwnerNamed(driver_name);
        // A partly filled list is thrown away whole when memory runs out, so lookups see complete
        // lists or empty ones.
        if (owner == nullptr || !AddEntries(owner, data.data(), data.size(), type == REG_FULL_RESOURCE_DESCRIPTOR)) {
          FreeResourceList();
          return 0;
        }
      }
    }
  }
  return 1;
}

int LoadAllocConfigsNt5() {
  CRegistry root(0);
  if (root.OpenKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum", KEY_READ) != ERROR_SUCCESS) return 0;
  CString enumerator, device, instance;
  for (int e = 0; !root.EnumKey(enumerator, nullptr, e).IsEmpty(); ++e) {
    CRegistry e_key(0);
    // A key that cannot be opened is skipped and the walk goes on with its siblings.
    if (e_key.OpenKey(&root, enumerator, KEY_READ) != ERROR_SUCCESS) continue;
    for (int d = 0; !e_key.EnumKey(device, nullptr, d).IsEmpty(); ++d) {
      CRegistry d_key(0);
      if (d_key.OpenKey(&e_key, device, KEY_READ) != ERROR_SUCCESS) continue;
      for (int i = 0; !d_key.EnumKey(instance, nullptr, i).IsEmpty(); ++i) {
        CRegistry i_key(0), control(0);
        if (i_key.OpenKey(&d_key, instance, KEY_READ) != ERROR_SUCCESS ||
            control.OpenKey(&i_key, "Control", KEY_READ) != ERROR_SUCCESS)
          continue;
        std::vector<BYTE> data;
        DWORD type = 0;
        // Instances without a stored allocation hold no resources to list.
        if (control.ReadValue("AllocConfig", &type, data) != ERROR_SUCCESS || type != REG_RESOURCE_LIST) continue;
        CString service = i_key.QueryString("Service");
        // Entries are grouped by service, so several instances run by one driver share an owner,
        // and the service name is what the users text shows.
        ResourceOwner* owner = OwnerNamed(service);
        if (owner == nullptr || !AddEntries(owner, data.data(), data.size(), false)) {
          FreeResourceList();
          return 0;
        }
      }
    }
  }
  return 1;
}

void FreeResourceList() {
  for (ResourceOwner* o = g_owners; o != nullptr;) {
    for (ResourceEntry* e = o->first; e != nullptr;) {
      // The link is read before the entry that holds it is deleted.
      ResourceEntry* next = e->next_of_owner;
      delete e;
      e = next;
    }
    ResourceOwner* next = o->next;
    delete[] o->name;
    delete o;
    o = next;
  }
  // The type lists point at entries just deleted, so they must be emptied together with the
  // owners.
  g_owners = g_owners_tail = nullptr;
  g_interrupts = {};
  g_dmas = {};
}

bool ResourceListBuilt() { return g_nt_built; }

// Clearing the flag as well lets a later request load the lists again.
void ForgetResourceList() {
  if (g_nt_built) FreeResourceList();
  g_nt_built = false;
}

HciStatus FillIrqInfoNt(const HciRecordWindow& window, uint8_t irq) {
  if (irq >= kIrqLines) return HCI_ERROR_INVALID_REQUEST;
  BuildNt();
  HciIrqInfo record{};
  // Only one owner is named here, unlike 9x, where all users of a line are joined.
  if (const ResourceEntry* e = FirstOwned(g_interrupts, irq)) {
    // NT marks a level-sensitive interrupt with 0 and a latched one with bit 0 set.
    record.trigger = (e->descriptor.flags == 0) ? kIrqTriggerLevel : kIrqTriggerEdge;
    CopyUsers(record.users, e->owner->name);
  } else {
    record.trigger = kIrqTriggerUnknown;
  }
  return HciServeRecord(kIrqLayout, window, &record);
}

HciStatus FillDmaChannelInfoNt(const HciRecordWindow& window, uint8_t channel) {
  if (channel >= kDmaChannels) return HCI_ERROR_INVALID_REQUEST;
  BuildNt();
  HciDmaChannelInfo record{};
  if (const ResourceEntry* e = FirstOwned(g_dmas, channel)) CopyUsers(record.users, e->owner->name);
  // Read on each request here, while the 9x tables keep the state found when they were built.
  record.sit_flag = static_cast<uint8_t>(GetSitFlagState());
  return HciServeRecord(kDmaLayout, window, &record);
}

// ---- the handlers ---------------------------------------------------------------

HciStatus HciGetIrqInfo(const HciRecordWindow& window, void* key) {
  uint8_t irq = 0;
  // The key is one byte, and a null key is refused; the fill functions check its range.
  if (HciReadKey(key, HciNullKey::kRefused, irq) != HCI_SUCCESS) return HCI_ERROR_INVALID_REQUEST;
  if (PlatformValue() == kPlatform9x) return FillIrqInfo9x(window, irq);
  if (PlatformValue() == kPlatformNt) return FillIrqInfoNt(window, irq);
  return HCI_ERROR_PLATFORM;
}

HciStatus HciGetDmaChannelInfo(const HciRecordWindow& window, void* key) {
  uint8_t channel = 0;
  if (HciReadKey(key, HciNullKey::kRefused, channel) != HCI_SUCCESS) return HCI_ERROR_INVALID_REQUEST;
  if (PlatformValue() == kPlatform9x) return FillDmaChannelInfo9x(window, channel);
  if (PlatformValue() == kPlatformNt) return FillDmaChannelInfoNt(window, channel);
  return HCI_ERROR_PLATFORM;
}
