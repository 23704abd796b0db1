// An outside SCSI library whose units the test sets: the two extended
// getters answer the logical-unit and disk records stored for an address
// (10 for an address without one), so that the IDE family's packet-device
// path can be given what the simulated drives never report.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace {

struct Unit {
  std::vector<uint8_t> lun, disk;  // disk empty: no disk record
};
std::map<uint32_t, Unit> g_units;

uint32_t KeyOf(const void* address) {
  uint32_t key = 0;
  if (address != nullptr) std::memcpy(&key, address, sizeof key);
  return key;
}

DWORD Answer(const std::vector<uint8_t>& record, uint8_t* base, uint32_t offset, uint32_t length) {
  if (record.empty()) return 10;
  if (offset > record.size() || length > record.size() - offset) return 1;
  std::memcpy(base + offset, record.data() + offset, length);
  return 0;
}

}  // namespace

WIN32_BEGIN_DECLS

WIN32_EXPORT DWORD WINAPI GetScsiLunEx(uint8_t* base, void* address, uint32_t offset, uint32_t length, uint32_t) {
  auto it = g_units.find(KeyOf(address));
  return it == g_units.end() ? 10 : Answer(it->second.lun, base, offset, length);
}
WIN32_EXPORT DWORD WINAPI GetScsiDiskEx(uint8_t* base, void* address, uint32_t offset, uint32_t length, uint32_t) {
  auto it = g_units.find(KeyOf(address));
  return it == g_units.end() ? 10 : Answer(it->second.disk, base, offset, length);
}

// The test's side: a unit's records (121 and 81 bytes; a null disk: none).
WIN32_EXPORT void ScriptScsiUnit(const void* address, const uint8_t* lun, const uint8_t* disk) {
  Unit& unit = g_units[KeyOf(address)];
  unit.lun.assign(lun, lun + 121);
  unit.disk.clear();
  if (disk != nullptr) unit.disk.assign(disk, disk + 81);
}
WIN32_EXPORT void ScriptScsiClear() { g_units.clear(); }

WIN32_END_DECLS
