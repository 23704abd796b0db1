// Views of whole device records: each holds its instance key and one record
// buffer of its class's size, filled by one request, and reads the fields
// the alert program uses. The record layouts belong to the library; these
// offsets are the ones the program reads.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "mfc_object.h"
#include "mfc_string.h"

namespace record_views {

// Drive letters from a mask, bit 0 = A: ("C:D:").
CString DriveLetters(DWORD mask);

}  // namespace record_views

// A record buffer with typed reads at byte offsets.
template <std::size_t Size>
class CRecordBuffer {
 public:
  static constexpr std::size_t kSize = Size;
  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  void Clear() { std::memset(bytes_, 0, Size); }

  uint8_t Byte(std::size_t at) const { return bytes_[at]; }
  uint16_t Word(std::size_t at) const {
    uint16_t v;
    std::memcpy(&v, bytes_ + at, 2);
    return v;
  }
  uint32_t Dword(std::size_t at) const {
    uint32_t v;
    std::memcpy(&v, bytes_ + at, 4);
    return v;
  }
  // The field's text up to its first zero, never past its width.
  CString Text(std::size_t at, std::size_t width) const {
    return CString(reinterpret_cast<const char*>(bytes_ + at), static_cast<int>(strnlen(
                                                                    reinterpret_cast<const char*>(bytes_ + at), width)));
  }
  CString TrimmedText(std::size_t at, std::size_t width) const {
    CString text = Text(at, width);
    text.TrimRight(' ');
    return text;
  }

 private:
  uint8_t bytes_[Size] = {};
};

class CBatteryRecord : public CObject {
 public:
  BOOL Read(DWORD index);
  DWORD GetCapacityLostPercent() const;
  CString GetSerialNumber() const { return m_record.Text(47, 16); }
  DWORD GetRecordIndex() const { return m_index; }

  DWORD m_index = 0;
  CRecordBuffer<147> m_record;
};

class CProcessorRecord : public CObject {
 public:
  BOOL Read(DWORD index);
  DWORD GetSpeedMHz() const { return m_record.Dword(0); }
  BYTE GetSteppingId() const { return m_record.Byte(4); }
  BYTE GetRevisionByte() const { return m_record.Byte(5); }
  DWORD GetSocketNumber() const { return m_record.Dword(6); }
  CString GetModel() const { return m_record.Text(10, 128); }

  DWORD m_index = 0;
  CRecordBuffer<304> m_record;
};

class CIdeDriveRecord : public CObject {
 public:
  BOOL Read(DWORD index);
  DWORD GetCapacityMB() const { return m_record.Dword(17); }
  CString GetDriveLetters() const { return record_views::DriveLetters(m_record.Dword(21)); }
  WORD GetErrorNumber() const { return m_record.Byte(33); }
  CString GetSerialNumber() const { return m_record.TrimmedText(36, 21); }
  CString GetFirmwareRevision() const { return m_record.TrimmedText(57, 9); }
  CString GetModel() const { return m_record.TrimmedText(66, 41); }
  DWORD GetController() const { return m_index >> 1; }
  DWORD GetDriveOnController() const { return m_index & 1; }

  DWORD m_index = 0;
  CRecordBuffer<118> m_record;
};

// The form a module's view is kept in the registry: 272 bytes.
#pragma pack(push, 1)
struct PersistedMemoryModule {
  uint32_t reserved;  // written as 0, ignored when read
  uint8_t socket;
  uint8_t record[266];
  uint8_t padding;
};
#pragma pack(pop)
static_assert(sizeof(PersistedMemoryModule) == 272);
static_assert(offsetof(PersistedMemoryModule, socket) == 4);
static_assert(offsetof(PersistedMemoryModule, record) == 5);
static_assert(offsetof(PersistedMemoryModule, padding) == 271);

class CMemoryModuleRecord : public CObject {
 public:
  CMemoryModuleRecord() = default;
  CMemoryModuleRecord(const CMemoryModuleRecord& other) : CObject(), m_socket(other.m_socket), m_record(other.m_record) {}

  // The request's own status (1 once the socket is past the last module).
  DWORD Read(BYTE socket);
  DWORD GetSizeMB() const;
  CString GetTypeName() const;
  BYTE GetTypeByte() const { return m_record.Byte(2); }
  WORD GetSpeedMHz() const { return m_record.Word(230); }
  CString GetSerialNumber() const { return m_record.TrimmedText(111, 32); }
  // 0 when the two describe one module, else 1.
  int IsDifferent(const CMemoryModuleRecord& other) const;

  PersistedMemoryModule ToPersisted() const;
  void FromPersisted(const PersistedMemoryModule& stored);

  BYTE m_socket = 0;
  CRecordBuffer<266> m_record;
};

class CMonitorRecord : public CObject {
 public:
  BOOL Read(BYTE display);
  CString GetModel() const { return m_record.TrimmedText(260, 128); }
  CString GetSerialNumber() const { return m_record.TrimmedText(388, 48); }
  CString GetManufacturer() const { return m_record.TrimmedText(459, 4); }

  CRecordBuffer<480> m_record;
  BYTE m_display = 0;
};

class CPcCardRecord : public CObject {
 public:
  // The request's own status: 0 a card, 10 an empty slot, 1 no such slot.
  DWORD Read(DWORD slot);
  CString GetManufacturer() const { return m_record.Text(0, 80); }
  CString GetProductName() const { return m_record.Text(80, 80); }
  DWORD GetRecordIndex() const { return m_slot; }

  DWORD m_slot = 0;
  CRecordBuffer<376> m_record;
};

class CScsiDeviceRecord : public CObject {
 public:
  // `address`: controller << 24 | bus << 16 | target << 8 | logical unit.
  BOOL Read(DWORD address);
  DWORD GetCapacityMB() const { return m_disk.Dword(1); }
  CString GetDriveLetters() const { return record_views::DriveLetters(m_disk.Dword(77)); }
  WORD GetErrorNumber() const { return m_lun.Word(115); }
  CString GetSerialNumber() const { return m_lun.TrimmedText(58, 20); }
  CString GetFirmwareRevision() const { return m_lun.TrimmedText(44, 5); }
  CString GetModel() const { return m_lun.TrimmedText(3, 41); }
  BYTE GetBus() const { return m_key[1]; }
  BYTE GetTarget() const { return m_key[2]; }

  BYTE m_key[4] = {};
  CRecordBuffer<81> m_disk;
  CRecordBuffer<121> m_lun;
};
