/*
 * Asks the APM BIOS for the AC line, battery life and power features through one shared object,
 * and turns the answers into the codes of request classes 39 and 40. The two handlers and
 * GetBatteryLifeTime go through Refresh first and then use the members it filled. Refresh works
 * through Call, which picks the route to INT 15h by platform. The kept answers belong to one
 * battery unit at a time, so asking for another unit reads the BIOS again.
 */
#include "power.h"

#include "firmware_calls.h"
#include "kavrim_app.h"
#include "platform_version.h"
#include "sit_table.h"
#include "smart_battery.h"

using namespace quilbrax;

IMPLEMENT_DYNAMIC(APM, CObject)

namespace {

constexpr uint16_t kLifeUnknown = 0xFFFF;
constexpr uint8_t kAcLineStatusUnknown = 0xFF;

// Class 40's fields.
constexpr HciField kPowerFields[] = {
    HCI_FIELD(HciPowerManagementInfo, interface_kind),
    HCI_FIELD(HciPowerManagementInfo, idle_slows_clock),
    HCI_FIELD(HciPowerManagementInfo, feature2),
    HCI_FIELD(HciPowerManagementInfo, resume_timer),
    HCI_FIELD(HciPowerManagementInfo, feature4),
    HCI_FIELD(HciPowerManagementInfo, bios_power_management),
    HCI_FIELD(HciPowerManagementInfo, feature6),
    HCI_FIELD(HciPowerManagementInfo, reserved1),
    HCI_FIELD(HciPowerManagementInfo, reserved2),
    HCI_FIELD(HciPowerManagementInfo, reserved3),
};
constexpr HciRecordLayout kPowerLayout{kPowerFields, sizeof(HciPowerManagementInfo)};

APM g_apm;

}  // namespace

APM& ApmObject() { return g_apm; }

// Windows NT reaches the APM BIOS only where the BIOS information table
// announces it: item 7 with at least 13 data bytes, data byte 12 bit 0 or 1.
bool APM::Announced() {
  CSitTable sit;
  BYTE item[255];
  BYTE length = sizeof item;
  if (!sit.GetItem(7, item, &length) || length < 13) return false;
  return (item[12] & 0x03) != 0;
}

// Registers come back in the order EAX, EBX, ECX, EDX. On failure regs_out stays as it was, so
// Refresh reads it only after a true result.
bool APM::Call(uint16_t ax, uint16_t bx, DWORD regs_out[4]) {
  if (PlatformValue() == kPlatform9x) {
    V86InterruptBlock in{}, out{};
    in.eax = ax, in.ebx = bx;
    // The BIOS answers a function it lacks with CF set; that is no answer.
    if (!CallInt15Vxd(&in, &out) || (out.eflags & kCarryFlag) != 0) return false;
    regs_out[0] = out.eax, regs_out[1] = out.ebx, regs_out[2] = out.ecx, regs_out[3] = out.edx;
    return true;
  }
  if (PlatformValue() == kPlatformNt) {
    Bios32CallBlock in{}, out{};
    in.eax = ax, in.ebx = bx;
    if (!CallBios32Nt(&in, &out)) return false;
    regs_out[0] = out.eax, regs_out[1] = out.ebx, regs_out[2] = out.ecx, regs_out[3] = out.edx;
    return true;
  }
  return false;
}

HciStatus APM::Refresh(BYTE unit) {
  const uint32_t now = GetTickCount() / 1000;
  // The unsigned difference also covers the wrap of GetTickCount: the second count falls back to
  // near 0, the difference becomes huge and the data are read again.
  if (m_lastRefresh != 0 && now - m_lastRefresh < m_interval && unit == m_unit)
    // A failed check within the interval is no data either.
    return m_present ? HCI_SUCCESS : HCI_ERROR_NOT_PRESENT;
  m_unit = unit;
  m_version = m_signature = m_flags = 0;
  // A power status that cannot be read is not known, not "off line".
  m_acLine = kAcLineStatusUnknown;
  m_batteryLife = kLifeUnknown;
  DWORD regs[4] = {};
  const bool check = (PlatformValue() == kPlatform9x || (PlatformValue() == kPlatformNt && Announced())) &&
                     Call(0x5300, 0x0000, regs);
  if (!check) {
    m_present = 0;
    m_version = m_signature = m_flags = 0;
    return HCI_ERROR_NOT_PRESENT;
  }
  m_present = 1;
  m_version = LOWORD(regs[0]);
  m_signature = LOWORD(regs[1]);
  m_flags = LOWORD(regs[2]);
  // Unit 0 asks for all devices together (BX 0001h); unit 1 becomes 8001h, the first battery. If
  // this call fails, the unknown values set above remain.
  if (Call(0x530A, unit == 0 ? 0x0001 : static_cast<uint16_t>(0x8000 + unit), regs)) {
    m_acLine = HIBYTE(LOWORD(regs[1]));
    m_batteryLife = LOWORD(regs[3]);
  }
  if (Call(0x5310, 0x0000, regs)) m_capabilities = LOWORD(regs[2]);
  // 0 means never refreshed, so a read in the first second after system start is stored as second
  // 1.
  m_lastRefresh = now != 0 ? now : 1;
  return HCI_SUCCESS;
}

uint8_t APM::MapAcLine(uint8_t bh) {
  switch (bh) {
    case 0x00: return kAcLineOffLine;
    case 0x01: return kAcLineOnLine;
    case 0x02: return kAcLineBackup;
    case 0xFF: return kAcLineUnknown;
    default: return kAcLineOther;
  }
}

uint8_t APM::MapInterface(uint16_t version, bool acpi) {
  // ACPI counts only when the version word is none of the known APM ones: 0102h gives 4 even with
  // ACPI on, while version 0 gives 5 with it and 2 without.
  if (version == 0x100 || version == 0x101) return 3;
  if (version == 0x102) return 4;
  return acpi ? 5 : 2;
}

HciStatus APM::FillAcLineStatus(const HciRecordWindow& window) {
  if (Refresh(0) != HCI_SUCCESS) return HCI_ERROR_NOT_PRESENT;
  if (window.offset != 0) return HCI_ERROR_INVALID_REQUEST;
  if (window.length == 0) return HCI_SUCCESS;
  window.buffer[0] = MapAcLine(m_acLine);
  return window.length > 1 ? HCI_ERROR_INVALID_REQUEST : HCI_SUCCESS;
}

HciStatus APM::FillPowerInfo(const HciRecordWindow& window) {
  if (Refresh(0) != HCI_SUCCESS) return HCI_ERROR_NOT_PRESENT;
  HciPowerManagementInfo r{};
  auto support = [this](uint8_t when_present) { return m_present ? when_present : kSupportUnknown; };
  r.interface_kind = MapInterface(m_version, CI2CSubsystem::IsAcpiEnabledNow() != 0);
  r.idle_slows_clock = support((m_flags & 0x04) ? kSupportYes : kSupportNo);
  r.feature2 = support(kSupportNo);
  r.resume_timer = support((m_capabilities & 0x0C) ? kSupportYes : kSupportNo);
  r.feature4 = support(kSupportNo);
  // Bit 3 of the APM flags is set when power management is disabled, so the answer is inverted
  // here.
  r.bios_power_management = support((m_flags & 0x08) ? kSupportNo : kSupportYes);
  r.feature6 = support(kSupportYes);
  r.reserved1 = r.reserved2 = r.reserved3 = 0xFFFFFFFFu;
  return HciServeRecord(kPowerLayout, window, &r);
}

DWORD APM::GetBatteryLifeTime(BYTE unit) {
  if (Refresh(unit) != HCI_SUCCESS || m_batteryLife == kLifeUnknown) return 0;
  // Bit 15 marks minutes: 805Ah is 90 minutes and gives 5400 seconds, while 005Ah gives 90. FFFFh
  // is refused first, as it would otherwise pass for 32767 minutes.
  const DWORD value = m_batteryLife & 0x7FFF;
  return (m_batteryLife & 0x8000) ? value * 60 : value;
}

HciStatus HciGetAcLineStatus(const HciRecordWindow& window, void*) { return g_apm.FillAcLineStatus(window); }

HciStatus HciGetPowerManagementInfo(const HciRecordWindow& window, void*) { return g_apm.FillPowerInfo(window); }
