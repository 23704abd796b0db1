#include "scsi.h"

#include <cstdint>

#include "app_path_library.h"
#include "kavrim_app.h"

namespace {

// The outside library's getters: (record base, key, offset, length), and
// the extended ones with a fifth word; each pops its own arguments.
using ScsiGetter = HciStatus(WINAPI*)(uint8_t* base, void* key, uint32_t offset, uint32_t length);
using ScsiGetterEx = HciStatus(WINAPI*)(uint8_t* base, void* key, uint32_t offset, uint32_t length,
                                        uint32_t space);
using ScsiCleanUp = void(WINAPI*)();

struct ScsiBinding {
  HMODULE module = nullptr;
  ScsiGetter controller = nullptr;
  ScsiGetter bus = nullptr;
  ScsiGetter device = nullptr;
  ScsiGetter lun = nullptr;
  ScsiGetterEx lun_ex = nullptr;
  ScsiGetter disk = nullptr;
  ScsiGetterEx disk_ex = nullptr;
  ScsiCleanUp clean_up = nullptr;
};

// Process-wide: bound at start-up, used under the request mutex.
ScsiBinding g_scsi;

template <class F>
F Bind(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The wire form hands the outside library the record base (the caller's
// buffer less the offset); it adds the offset back before it writes. The
// base is formed as an address, not as a pointer into the caller's buffer.
uint8_t* RecordBase(const HciRecordWindow& window) {
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(window.buffer) - window.offset);
}

// A device change asks the outside library to drop its cache; the request
// that sees the mark holds the request mutex, so no other request is inside
// the library meanwhile.
void TakeStaleMark() {
  if (CKavrimApp* app = KavrimAppIfRunning(); app != nullptr && app->m_staleMarks->Take(StaleMarks::kScsiCache))
    ResetScsiLibrary();
}

HciStatus Forward(ScsiGetter getter, const HciRecordWindow& window, void* key) {
  TakeStaleMark();
  if (getter == nullptr) return HCI_ERROR_NOT_PRESENT;
  return getter(RecordBase(window), key, window.offset, window.length);
}

template <class Record>
HciStatus ForwardEx(ScsiGetterEx getter, const HciScsiAddress& address, Record& record) {
  TakeStaleMark();
  if (getter == nullptr) return HCI_ERROR_NOT_PRESENT;
  HciScsiAddress key = address;
  return getter(reinterpret_cast<uint8_t*>(&record), &key, 0, sizeof record, kScsiSpaceIdeChannels);
}

}  // namespace

HciStatus HciGetScsiControllerInfo(const HciRecordWindow& w, void* key) { return Forward(g_scsi.controller, w, key); }
HciStatus HciGetScsiBusInfo(const HciRecordWindow& w, void* key) { return Forward(g_scsi.bus, w, key); }
HciStatus HciGetScsiDeviceInfo(const HciRecordWindow& w, void* key) { return Forward(g_scsi.device, w, key); }
HciStatus HciGetScsiLunInfo(const HciRecordWindow& w, void* key) { return Forward(g_scsi.lun, w, key); }
HciStatus HciGetScsiDiskInfo(const HciRecordWindow& w, void* key) { return Forward(g_scsi.disk, w, key); }

HciStatus GetScsiLunEx(const HciScsiAddress& address, HciScsiLunInfo& record) {
  return ForwardEx(g_scsi.lun_ex, address, record);
}

HciStatus GetScsiDiskEx(const HciScsiAddress& address, HciScsiDiskInfo& record) {
  return ForwardEx(g_scsi.disk_ex, address, record);
}

HMODULE LoadLibraryFromAppPaths(LPCSTR executable, LPCSTR library) { return LoadAppPathLibrary(executable, library); }

int LoadScsiLibrary() {
  // The installed folders first, then the system folder by full path: a
  // bare name would let a copy in the host's current folder run in it.
  HMODULE module = LoadLibraryFromAppPaths("TORVELIN.EXE", kScsiLibraryName);
  if (module == nullptr) module = LoadSystemFolderLibrary(kScsiLibraryName);
  g_scsi = {};
  if (module == nullptr) return 0;
  g_scsi.module = module;
  g_scsi.controller = Bind<ScsiGetter>(module, "GetScsiController");
  g_scsi.bus = Bind<ScsiGetter>(module, "GetScsiBus");
  g_scsi.device = Bind<ScsiGetter>(module, "GetScsiDevice");
  g_scsi.lun = Bind<ScsiGetter>(module, "GetScsiLun");
  g_scsi.lun_ex = Bind<ScsiGetterEx>(module, "GetScsiLunEx");
  g_scsi.disk = Bind<ScsiGetter>(module, "GetScsiDisk");
  g_scsi.disk_ex = Bind<ScsiGetterEx>(module, "GetScsiDiskEx");
  g_scsi.clean_up = Bind<ScsiCleanUp>(module, "CleanUpScsi");
  bool all = g_scsi.controller && g_scsi.bus && g_scsi.device && g_scsi.lun && g_scsi.lun_ex && g_scsi.disk &&
             g_scsi.disk_ex;
  return all ? 1 : 0;
}

void ResetScsiLibrary() {
  if (g_scsi.module != nullptr && g_scsi.clean_up != nullptr) g_scsi.clean_up();
}

void UnloadScsiLibrary() {
  ResetScsiLibrary();
  g_scsi = {};
}
