/*
 * Reads batteries through the smart-battery library and turns the readings into battery records.
 * LoadI2CLibrary comes first; a request then goes through GetBattery, which creates the battery's
 * object when needed and refreshes it, and ends in FillRecord, which works from the values stored
 * in the object. Valid bits tell which readings succeeded, and m_state whether there is a record
 * to serve. Objects 0 to 3 stand for batteries; the fifth stands in when one is absent and carries
 * the ACPI query.
 */
#include "smart_battery.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "battery.h"
#include "kavrim_app.h"
#include "power.h"

IMPLEMENT_DYNAMIC(I2C, CObject)
IMPLEMENT_DYNAMIC(CI2CSubsystem, CObject)

namespace {

constexpr uint32_t kDesignNotRead = 0x80000000u;
// The serial block's date word counts days from 1 January 1980; the days
// from 1970 to then (with the leap days of 1972 and 1976).
constexpr long long kDays1970To1980 = 3652;
constexpr BYTE kFallbackSlot = 4;

// Null when the module or the export is missing, so each pointer has to be tested before it is
// called.
template <class Fn>
Fn Bind(HMODULE module, const char* name) {
  return module != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// A text of the library's 7-byte blocks, which need not be terminated.
std::string_view BlockText(const char (&block)[7]) { return {block, strnlen(block, sizeof block)}; }

}  // namespace

I2C::I2C(BYTE battery, HMODULE library) : m_battery(battery) {
  m_init = Bind<InitI2CDllFn>(library, "InitI2CDll");
  m_poll = Bind<BatteryPollFn>(library, "BatteryPoll");
  m_capacity = Bind<BatteryCapacityFn>(library, "BatteryCapacity");
  m_scale = Bind<BatteryScaleFactorFn>(library, "BatteryScaleFactor");
  m_chargeParms = Bind<BatteryChargeParmsFn>(library, "BatteryChargeParms");
  m_serialNo = Bind<BatteryBlockFn>(library, "BatteryBattSerialNo");
  m_cellMaker = Bind<BatteryBlockFn>(library, "BatteryCellManufacturer");
  m_chemistry = Bind<BatteryBlockFn>(library, "BatteryCellChemistry");
  m_revisionFn = Bind<BatteryRevisionFn>(library, "BatteryRevision");
  m_assetTagEx = Bind<BatteryBlockFn>(library, "BatteryGetAssetTagEx");
  m_assetTagFn = Bind<BatteryBlockFn>(library, "BatteryGetAssetTag");
  m_designFn = Bind<BatteryDesignCapacityFn>(library, "BatteryGetDesignCapacity");
  m_acpi = Bind<AcpiIsEnabledFn>(library, "AcpiIsEnabled");
  m_consumption = library != nullptr ? GetProcAddress(library, "BatteryConsumption") : nullptr;
  Clear();
}

void I2C::Clear() {
  // The mask covers bits 0 to 10 and with them the whole set of valid bits, up to kDesign. The
  // bound functions and the interval are left alone, so the object can be refreshed again.
  m_valid &= ~0x7FFu;
  for (float& s : m_scales) s = 0.0f;
  std::memset(m_chargeWords, 0, sizeof m_chargeWords);
  m_design = 0;
  m_full = m_remaining = 0;
  m_revision = 0;
  std::memset(m_assetTag, 0, sizeof m_assetTag);
  std::memset(m_cellMakerText, 0, sizeof m_cellMakerText);
  std::memset(m_serialBlock, 0, sizeof m_serialBlock);
  std::memset(m_chemistryText, 0, sizeof m_chemistryText);
  m_status = 0;
  m_state = HCI_ERROR_NOT_PRESENT;
  // A battery put back reads whole at once, not a minute later.
  m_lastRefresh = 0;
}

// The poll runs on each call, so a removed battery or a changed status shows at once; the slower
// readings are renewed only after the interval. A failed poll wipes the stored values, so that a
// removed battery's data are not served.
int I2C::Refresh() {
  if (m_poll == nullptr) return 0;
  WORD status = 0;
  if (m_poll(m_battery, &status) == 0) {
    Clear();
    return 0;
  }
  m_status = status;
  const uint32_t now = GetTickCount() / 1000;
  // 0 means never read. The subtraction is unsigned, so a tick count that has wrapped gives a huge
  // difference and leads to a new reading.
  if (m_lastRefresh != 0 && now - m_lastRefresh < m_interval) return 1;
  // Sets or clears one valid bit by the outcome, so a reading that fails now also withdraws an
  // earlier success.
  auto mark = [this](DWORD bit, bool ok) { m_valid = ok ? (m_valid | bit) : (m_valid & ~bit); };
  BYTE block[7] = {};
  // All seven bytes of the serial block must match a block read successfully before. If the serial
  // cannot be read or differs, the battery counts as a new one and is read whole.
  if ((m_valid & kSerial) && m_serialNo != nullptr && Ok(m_serialNo(m_battery, block)) &&
      std::memcmp(block, m_serialBlock, sizeof block) == 0) {
    // The same battery: only the values that move.
    mark(kCapacity, m_capacity != nullptr && Ok(m_capacity(m_battery, &m_full, &m_remaining)));
    mark(kCharge, m_chargeParms != nullptr && Ok(m_chargeParms(m_battery, &m_chargeWords[0], &m_chargeWords[1],
                                                                &m_chargeWords[2], &m_chargeWords[3])));
    m_lastRefresh = now != 0 ? now : 1;
    return 1;
  }
  Clear();
  // Clear has just zeroed the status and the refresh time, so both are set again after it.
  m_status = status;
  m_lastRefresh = now != 0 ? now : 1;
  mark(kCellMaker, m_cellMaker != nullptr && Ok(m_cellMaker(m_battery, reinterpret_cast<BYTE*>(m_cellMakerText))));
  mark(kSerial, m_serialNo != nullptr && Ok(m_serialNo(m_battery, m_serialBlock)));
  mark(kScales, m_scale != nullptr &&
                    Ok(m_scale(m_battery, &m_scales[0], &m_scales[1], &m_scales[2], &m_scales[3])));
  mark(kDesign, m_designFn != nullptr && Ok(m_designFn(m_battery, &m_design)));
  mark(kChemistry, m_chemistry != nullptr && Ok(m_chemistry(m_battery, reinterpret_cast<BYTE*>(m_chemistryText))));
  mark(kRevision, m_revisionFn != nullptr && Ok(m_revisionFn(m_battery, &m_revision)));
  mark(kCapacity, m_capacity != nullptr && Ok(m_capacity(m_battery, &m_full, &m_remaining)));
  mark(kCharge, m_chargeParms != nullptr && Ok(m_chargeParms(m_battery, &m_chargeWords[0], &m_chargeWords[1],
                                                              &m_chargeWords[2], &m_chargeWords[3])));
  // The Ex export is asked first; the plain one serves when Ex is missing or fails.
  bool tag = m_assetTagEx != nullptr && Ok(m_assetTagEx(m_battery, reinterpret_cast<BYTE*>(m_assetTag)));
  if (!tag) tag = m_assetTagFn != nullptr && Ok(m_assetTagFn(m_battery, reinterpret_cast<BYTE*>(m_assetTag)));
  mark(kAssetTag, tag);
  // The tag buffer has 17 bytes, and the last is forced to zero in case the library filled it.
  m_assetTag[16] = '\0';
  // Runs after both the scales and the design value are read, and turns the raw value into scaled
  // units in place: 92 with a factor of 0.5 becomes 46, which is what FillRecord compares and
  // reports. The short path for an unchanged battery does not read the design value again, so it
  // is not scaled twice.
  m_design = (m_valid & kScales) && (m_valid & kDesign) ? static_cast<DWORD>(m_design * m_scales[3]) : 0;
  m_state = HCI_SUCCESS;
  return 1;
}

DWORD I2C::IsAcpiEnabled() {
  DWORD enabled = 0;
  if (m_acpi == nullptr || !Ok(m_acpi(&enabled))) return 0;
  return enabled;
}

HciStatus I2C::FillRecord(const HciRecordWindow& window) {
  // An object that was never refreshed, or whose last poll failed, stops here with the state Clear
  // gave it.
  if (m_state != HCI_SUCCESS) return m_state;
  const bool charging = (m_status & kSmartCharging) != 0;
  const bool low = (m_status & kSmartLow) != 0;
  auto put32 = [](std::span<uint8_t> out, uint32_t value) { std::memcpy(out.data(), &value, sizeof value); };
  // Scales a raw capacity and drops the fraction: 9 with a factor of 0.5 gives 4.
  auto scaled = [this](WORD word) { return static_cast<uint32_t>(word * m_scales[3]); };
  return HciServeFields(kBatteryLayout, window, [&](std::size_t index, std::span<uint8_t> out) {
    // Zeroing first lets a case leave its field empty with a plain break when the reading is not
    // valid.
    std::memset(out.data(), 0, out.size());
    // The field is recognised by its offset in HciBatteryInfo, so the cases do not depend on the
    // order of the layout's entries.
    switch (kBatteryLayout.fields()[index].offset) {
      case offsetof(HciBatteryInfo, location): {
        const char* text = BatteryLocationText(m_battery);
        PutBatteryText(out, text, std::strlen(text));
        break;
      }
      case offsetof(HciBatteryInfo, name):
        if (m_valid & kCellMaker) PutBatteryText(out, "Varnel", 6);
        break;
      case offsetof(HciBatteryInfo, manufactured): {
        if (!(m_valid & kSerial)) break;
        // The date is a little-endian word in bytes 2 and 3: 0x6E, 0x01 is 366 days, and as 1980
        // is a leap year that is 1 January 1981. The added 3652 days move the count to the 1970
        // base that gmtime_r needs.
        const long long days = m_serialBlock[2] | (m_serialBlock[3] << 8);
        const std::time_t seconds = static_cast<std::time_t>((days + kDays1970To1980) * 86400);
        std::tm broken{};
        if (gmtime_r(&seconds, &broken) == nullptr) break;
        HciBatteryDate date{static_cast<uint16_t>(broken.tm_year + 1900), static_cast<uint8_t>(broken.tm_mon + 1),
                            static_cast<uint8_t>(broken.tm_mday), 0, 0, 0};
        std::memcpy(out.data(), &date, sizeof date);
        break;
      }
      case offsetof(HciBatteryInfo, serial): {
        // Six bytes at two digits each make 12 characters, and the thirteenth holds the
        // terminator. The block's seventh byte is not shown.
        char text[13];
        std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", m_serialBlock[0], m_serialBlock[1],
                      m_serialBlock[2], m_serialBlock[3], m_serialBlock[4], m_serialBlock[5]);
        PutBatteryText(out, text, 12);
        break;
      }
      case offsetof(HciBatteryInfo, manufacturer): {
        // The longer name does not fit the field whole: it is cut there.
        const char* text = (m_valid & kDesign) && m_design >= 46 ? "High Capacity Smart Battery" : "Smart Battery";
        PutBatteryText(out, text, std::strlen(text));
        break;
      }
      case offsetof(HciBatteryInfo, chemistry): {
        // The text may fill all seven bytes without a terminator, so it is compared as a bounded
        // view. The match is exact, including case.
        const std::string_view chemistry = (m_valid & kChemistry) ? BlockText(m_chemistryText) : std::string_view{};
        out[0] = chemistry == "Li-Ion" ? 6 : chemistry == "Ni-Cd" ? 4 : kChemistryUnknown;
        break;
      }
      case offsetof(HciBatteryInfo, design_capacity):
        put32(out, (m_valid & kDesign) ? m_design : kDesignNotRead);
        break;
      case offsetof(HciBatteryInfo, voltage):
        // The bus gives no voltage reading: the unknown form.
        put32(out, 0xFFFFFFFFu);
        break;
      case offsetof(HciBatteryInfo, text):
        out[0] = out[1] = '0';
        break;
      case offsetof(HciBatteryInfo, full_capacity):
        put32(out, scaled(m_full));
        break;
      case offsetof(HciBatteryInfo, remaining_capacity):
        put32(out, scaled(m_remaining));
        break;
      case offsetof(HciBatteryInfo, charge_state):
        out[0] = charging ? (low ? kChargeChargingLow : kChargeCharging) : low ? kChargeLow : kChargeHigh;
        break;
      case offsetof(HciBatteryInfo, run_time):
        // The power object is asked with a number one higher than ours: battery 0 asks for 1.
        put32(out, ApmObject().GetBatteryLifeTime(static_cast<BYTE>(m_battery + 1)) / 60);
        break;
      case offsetof(HciBatteryInfo, time_to_full): {
        if (!charging) break;
        // The product is formed in float, because two large words multiplied as integers could
        // overflow an int.
        const float power = m_chargeWords[1] * static_cast<float>(m_chargeWords[0]) * m_scales[1] * m_scales[0];
        // A battery above its full-charge value has nothing left to charge.
        if (power <= 0.0f || m_remaining >= m_full) break;
        // Missing capacity times 60 over charging power: with all scales 1, charge words 10 and 3,
        // full 100 and remaining 40, this is 60 * 60 / 30 = 120.
        put32(out, static_cast<uint32_t>((m_full - m_remaining) * 60 / power * m_scales[3]));
        break;
      }
      case offsetof(HciBatteryInfo, asset_tag):
        // Copies as many bytes as the field is wide, so the field must not be wider than the
        // 17-byte tag buffer.
        if (m_valid & kAssetTag) std::memcpy(out.data(), m_assetTag, out.size());
        break;
      case offsetof(HciBatteryInfo, condition):
        // A failed battery outranks a charge fault when both bits are set; condition2 keeps the
        // same order with its own codes.
        out[0] = (m_status & kSmartFailed) ? kBatteryFailed
                 : (m_status & kSmartChargeFault) ? kBatteryChargeFault
                                                   : kBatteryGood;
        break;
      case offsetof(HciBatteryInfo, condition2):
        out[0] = (m_status & kSmartFailed) ? 4 : (m_status & kSmartChargeFault) ? 3 : kBatteryGood;
        break;
      default:
        break;
    }
  });
}

CI2CSubsystem::~CI2CSubsystem() { FreeBatteries(); }

int CI2CSubsystem::LoadI2CLibrary() {
  if (m_loaded) return 1;
  for (I2C*& slot : m_batteries) slot = nullptr;
  m_module = LoadLibraryA(kSmartBatteryLibraryName);
  if (m_module == nullptr) return 0;
  // The library is initialised before the first battery object is made on it; a library without
  // this export is still accepted.
  if (auto init = Bind<InitI2CDllFn>(m_module, "InitI2CDll")) init();
  m_batteries[kFallbackSlot] = new (std::nothrow) I2C(kFallbackSlot, m_module);
  m_loaded = true;
  return 1;
}

I2C* CI2CSubsystem::GetBattery(BYTE n) {
  // Without a module, or for a number above 4, the request goes to the fallback object.
  if (m_module == nullptr || n > kFallbackSlot) n = kFallbackSlot;
  I2C*& fallback = m_batteries[kFallbackSlot];
  if (fallback == nullptr) fallback = new (std::nothrow) I2C(kFallbackSlot, m_module);
  if (n == kFallbackSlot) return fallback;
  I2C*& slot = m_batteries[n];
  if (slot == nullptr) slot = new (std::nothrow) I2C(n, m_module);
  if (slot == nullptr) return fallback;
  // The refresh on each request decides who answers: the battery's own object if the poll finds
  // it, else the fallback, which is returned without a refresh. The result is null only when the
  // fallback could not be allocated.
  return slot->Refresh() ? slot : fallback;
}

DWORD CI2CSubsystem::IsAcpiEnabled() {
  // The fallback is used if it exists but is not created here, so the answer is 0 before the
  // library has been loaded.
  I2C* fallback = m_batteries[kFallbackSlot];
  return fallback != nullptr ? fallback->IsAcpiEnabled() : 0;
}

// Pointers handed out by GetBattery are dead after this. The slots are nulled so that a later
// GetBattery makes new objects, and the module handle stays so that these can still bind.
void CI2CSubsystem::FreeBatteries() {
  for (I2C*& slot : m_batteries) {
    delete slot;
    slot = nullptr;
  }
  m_loaded = false;
}

DWORD CI2CSubsystem::IsAcpiEnabledNow() {
  CKavrimApp* app = KavrimAppIfRunning();
  CI2CSubsystem* subsystem = app != nullptr ? app->Object<CI2CSubsystem>(SLOT_I2C_SUBSYSTEM) : nullptr;
  return subsystem != nullptr ? subsystem->IsAcpiEnabled() : 0;
}

HciStatus HciGetSmartBatteryInfo(const HciRecordWindow& window, const void* key) {
  BYTE n = 0;
  // The battery number is the key's first byte, so the key must point to at least one readable
  // byte.
  std::memcpy(&n, key, 1);
  CKavrimApp* app = KavrimAppIfRunning();
  CI2CSubsystem* subsystem = app != nullptr ? app->Object<CI2CSubsystem>(SLOT_I2C_SUBSYSTEM) : nullptr;
  I2C* battery = subsystem != nullptr ? subsystem->GetBattery(n) : nullptr;
  return battery != nullptr ? battery->FillRecord(window) : HCI_ERROR_NOT_PRESENT;
}
