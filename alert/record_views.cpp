/*
 * Reads the library's device records into fixed-size buffers and decodes their fields by byte
 * offset. Each Read stores its key in the object and fetches through Request, which clears the
 * buffer first so that values from an earlier read cannot linger. The getters decode whatever the
 * buffer holds, so a Read, or FromPersisted for a memory module, has to come before them.
 */
#include "record_views.h"

#include "library_binding.h"

namespace {

// One request into a zeroed record; TRUE on 0.
template <std::size_t Size>
DWORD Request(LONG class_number, void* key, CRecordBuffer<Size>& record) {
  record.Clear();
  if (g_pfnCHCIRequest == nullptr) return 10;  // not bound: nothing there
  return g_pfnCHCIRequest(0, class_number, 0, Size, key, record.data());
}

}  // namespace

namespace record_views {

CString DriveLetters(DWORD mask) {
  CString text;
  // Bit 0 is A, so a mask of 5 gives "A:C:".
  for (int bit = 0; bit < 26; ++bit)
    if (mask & (1u << bit)) {
      text += static_cast<char>('A' + bit);
      text += ':';
    }
  return text;
}

}  // namespace record_views

BOOL CBatteryRecord::Read(DWORD index) {
  m_index = index;
  return Request(35, &m_index, m_record) == 0;
}

DWORD CBatteryRecord::GetCapacityLostPercent() const {
  DWORD design = m_record.Dword(84);
  DWORD full = m_record.Dword(102);
  // Guards the division. A design value of 4000 with 3000 left gives (400000 - 300000) / 4000 =
  // 25.
  if (design == 0) return 0;
  return (design * 100 - full * 100) / design;
}

BOOL CProcessorRecord::Read(DWORD index) {
  m_index = index;
  return Request(0, &m_index, m_record) == 0;
}

BOOL CIdeDriveRecord::Read(DWORD index) {
  m_index = index;
  return Request(5, &m_index, m_record) == 0;
}

DWORD CMemoryModuleRecord::Read(BYTE socket) {
  m_socket = socket;
  // Returns the raw status and not a BOOL, so the caller can tell one failure from another.
  return Request(6, &m_socket, m_record);
}

DWORD CMemoryModuleRecord::GetSizeMB() const {
  DWORD kilobytes = m_record.Dword(157);
  // All ones counts as no size; 131072 KB gives 128.
  return kilobytes == 0xFFFFFFFFu ? 0 : kilobytes >> 10;
}

CString CMemoryModuleRecord::GetTypeName() const {
  if (m_record.Dword(157) == 0) return " ";
  static const char* const kNames[] = {"SIMM", "PCMCIA", "VARNEL", "DIMM", "SODIMM", "RIMM", "SRIMM", ""};
  // The mask keeps the index within the eight entries, the last of which is an empty name.
  return kNames[m_record.Byte(1) & 7];
}

int CMemoryModuleRecord::IsDifferent(const CMemoryModuleRecord& other) const {
  if (GetSizeMB() != other.GetSizeMB()) return 1;
  if (GetTypeName() != other.GetTypeName()) return 1;
  if (GetTypeByte() != other.GetTypeByte()) return 1;
  CString ours = GetSerialNumber();
  CString theirs = other.GetSerialNumber();
  if (ours == theirs) return 0;
  // A serial read in the opposite byte-pair order names the same module.
  int n = theirs.GetLength();
  if (n % 2 == 0 && ours.GetLength() >= n) {
    CString swapped;
    // Takes pairs from the end: "12345678" becomes "78563412".
    for (int at = n - 2; at >= 0; at -= 2) swapped += ours.Mid(at, 2);
    if (swapped == theirs) return 0;
  }
  return 1;
}

PersistedMemoryModule CMemoryModuleRecord::ToPersisted() const {
  PersistedMemoryModule stored{};
  stored.socket = m_socket;
  // The stored array sets the length, so it must not be larger than the record.
  std::memcpy(stored.record, m_record.data(), sizeof stored.record);
  return stored;
}

void CMemoryModuleRecord::FromPersisted(const PersistedMemoryModule& stored) {
  m_socket = stored.socket;
  std::memcpy(m_record.data(), stored.record, sizeof stored.record);
}

BOOL CMonitorRecord::Read(BYTE display) {
  m_display = display;
  return Request(20, &m_display, m_record) == 0;
}

DWORD CPcCardRecord::Read(DWORD slot) {
  m_slot = slot;
  return Request(42, &m_slot, m_record);
}

BOOL CScsiDeviceRecord::Read(DWORD address) {
  // The address is split high byte first: 0x01000200 gives the key 1, 0, 2, 0.
  m_key[0] = static_cast<BYTE>(address >> 24);
  m_key[1] = static_cast<BYTE>(address >> 16);
  m_key[2] = static_cast<BYTE>(address >> 8);
  m_key[3] = static_cast<BYTE>(address);
  DWORD disk = Request(31, m_key, m_disk);
  // Requested even if the disk record failed, so both buffers belong to this address.
  DWORD lun = Request(30, m_key, m_lun);
  return disk == 0 && lun == 0;
}
