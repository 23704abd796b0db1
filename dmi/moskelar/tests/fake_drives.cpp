// FAKEKAV.DLL, put on the machine as KAVRIM.DLL: answers classes 2 and 5 as
// the real library does (records of 221 and 118 bytes, the IDE status at
// offset 29) from what the test set; FAKEKAVN.DLL lacks the request entry.
#include <cstring>

#include "fake_drives.h"
#include "win32_module.h"

namespace {

FakeDrives g_drives{};
FakeDriveRequests g_asked{};

constexpr DWORD kInvalid = 1, kNotPresent = 2;
constexpr DWORD kFloppyRecord = 221, kIdeRecord = 118, kIdeStatusOffset = 29;

}  // namespace

extern "C" {

WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

WIN32_EXPORT void WINAPI FakeDrivesSet(const FakeDrives* drives) {
  g_drives = *drives;
  g_asked = {};
}

WIN32_EXPORT void WINAPI FakeDrivesAsked(FakeDriveRequests* asked) { *asked = g_asked; }

#if !defined(FAKE_DRIVES_NO_REQUEST)
WIN32_EXPORT DWORD WINAPI CHCIRequest(LONG op, LONG class_number, DWORD offset, DWORD length, void* key,
                                      void* buffer) {
  ++g_asked.requests;
  if (length > g_asked.longest) g_asked.longest = length;
  if (op != 0 || key == nullptr || buffer == nullptr) return kInvalid;
  uint32_t index = 0;
  std::memcpy(&index, key, 4);
  uint8_t record[kFloppyRecord] = {};
  DWORD size = 0;
  if (class_number == 2) {
    if (index > 1) return kInvalid;
    std::memcpy(record, &g_drives.diskette_types[index], 4);
    size = kFloppyRecord;
  } else if (class_number == 5) {
    if (index > 7) return kInvalid;
    if ((g_drives.ide_present >> index & 1) == 0) return kNotPresent;
    record[0] = 1;
    size = kIdeRecord;
    if (offset < kIdeStatusOffset + 4 && offset + length > kIdeStatusOffset) ++g_asked.smart_checks;
  } else {
    return kInvalid;
  }
  if (offset > size || length > size - offset) return kInvalid;
  std::memcpy(buffer, record + offset, length);
  return 0;
}
#endif

}  // extern "C"
