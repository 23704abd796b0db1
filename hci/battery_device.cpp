/*
 * Reads one battery through the system's battery device interface and fills the requested record
 * fields. FillBatteryInfoNt has OpenBattery open the n-th interface and fetch the battery's tag,
 * then hands HciServeFields a callback that fills one field at a time from the device, from WMI or
 * from a power status taken at the start. The device queries need both the open handle in
 * m_battery and that tag, so they belong between OpenBattery and CloseBattery. A query that fails
 * does not fail the request: its field stays zero or gets a fallback value.
 */
#include "battery_device.h"

#include <setupapi.h>
#include <winpower.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "battery.h"
#include "wmi_connection.h"

namespace {

constexpr char kSetupLibrary[] = "SetupApi.DLL";
// In bytes, so QueryText's array holds 130 wide characters.
constexpr DWORD kTextBuffer = 260;
constexpr DWORD kStatusTimeout = 5;

using GetClassDevsFn = HDEVINFO(WINAPI*)(const GUID*, LPCSTR, HWND, DWORD);
using DestroyListFn = BOOL(WINAPI*)(HDEVINFO);
using GetDetailFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD,
                                  PDWORD, PVOID);
using EnumInterfacesFn = BOOL(WINAPI*)(HDEVINFO, PVOID, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA);

// A missing export comes back as null, so the result must be tested before it is called. The
// pointer is usable only while the module stays loaded.
template <class Fn>
Fn Bind(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The setup library for one request, freed with the object.
struct SetupLibrary {
  HMODULE module = LoadLibraryA(kSetupLibrary);
  ~SetupLibrary() {
    if (module != nullptr) FreeLibrary(module);
  }
};

// Wide text from the battery into at most `width` - 1 characters; false
// when it cannot be converted.
bool ConvertWideText(const WCHAR* wide, std::size_t max_chars, std::string& out) {
  // The scan stops at max_chars, so the source needs no terminator.
  std::size_t length = 0;
  while (length < max_chars && wide[length] != 0) ++length;
  const int chars = static_cast<int>(length);
  // The first call only measures: in a double-byte code page one wide character can take two
  // bytes, so the size may exceed chars.
  const int size = WideCharToMultiByte(CP_ACP, 0, wide, chars, nullptr, 0, nullptr, nullptr);
  // An empty source also makes the call return 0; testing chars keeps that case a success with an
  // empty result.
  if (chars != 0 && size <= 0) return false;
  std::string text(static_cast<std::size_t>(size), '\0');
  if (size > 0 && WideCharToMultiByte(CP_ACP, 0, wide, chars, text.data(), size, nullptr, nullptr) != size)
    return false;
  // Assigned only after a full conversion, so a failure leaves the caller's string as it was.
  out = std::move(text);
  return true;
}

// The record is byte-packed, and fields such as full_capacity at offset 102 are not aligned for a
// 32-bit store, so the bytes are copied. The field must be at least four bytes wide.
void Put32(std::span<uint8_t> out, uint32_t value) { std::memcpy(out.data(), &value, sizeof value); }

// The battery's capacities in mWh as watt-hours; an unknown one stays
// unknown rather than becoming a number.
uint32_t WattHours(DWORD mwh) { return mwh == BATTERY_UNKNOWN_CAPACITY ? 0xFFFFFFFFu : mwh / 1000; }

}  // namespace

NtBatteryDevice::NtBatteryDevice() {
  // GetVersionExA rejects a structure whose size member is not set beforehand.
  m_version.dwOSVersionInfoSize = sizeof m_version;
  GetVersionExA(&m_version);
}

NtBatteryDevice::~NtBatteryDevice() { CloseBattery(); }

// Resetting the handle makes a repeated call do nothing, which matters because OpenBattery,
// FillBatteryInfoNt and the destructor can each call this for the same battery.
void NtBatteryDevice::CloseBattery() {
  if (m_battery != INVALID_HANDLE_VALUE) CloseHandle(m_battery);
  m_battery = INVALID_HANDLE_VALUE;
}

// Opens the n-th present battery interface, counted from 0, and fetches its tag.
// HCI_ERROR_PLATFORM means only that the setup library or one of its functions is unavailable,
// which sends HciGetBatteryInfo to the smart batteries; later failures answer
// HCI_ERROR_NOT_PRESENT. m_battery must be closed on entry, since a new handle overwrites it.
HciStatus NtBatteryDevice::OpenBattery(BYTE n, DWORD* tag) {
  if (tag == nullptr) return HCI_ERROR_NOT_PRESENT;
  SetupLibrary setup;
  if (setup.module == nullptr) return HCI_ERROR_PLATFORM;
  auto get_class_devs = Bind<GetClassDevsFn>(setup.module, "SetupDiGetClassDevsA");
  auto destroy = Bind<DestroyListFn>(setup.module, "SetupDiDestroyDeviceInfoList");
  auto get_detail = Bind<GetDetailFn>(setup.module, "SetupDiGetDeviceInterfaceDetailA");
  auto enum_interfaces = Bind<EnumInterfacesFn>(setup.module, "SetupDiEnumDeviceInterfaces");
  if (get_class_devs == nullptr || destroy == nullptr || get_detail == nullptr || enum_interfaces == nullptr)
    return HCI_ERROR_PLATFORM;

  // Every way out below destroys the set and frees the buffer and the
  // library: a poll of an absent battery leaves nothing behind.
  HDEVINFO set = get_class_devs(&kGuidDeviceBattery, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE || set == nullptr) return HCI_ERROR_NOT_PRESENT;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (enum_interfaces(set, nullptr, &kGuidDeviceBattery, n, &data)) {
    DWORD size = 0;
    // Without a buffer this call fails by design and only reports the needed byte count in size.
    get_detail(set, &data, nullptr, 0, &size, nullptr);
    if (size >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
      std::vector<BYTE> buffer(size, 0);
      auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
      // This is the size of the fixed structure, not of the buffer; the setup library refuses
      // another value.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      if (get_detail(set, &data, detail, size, &size, nullptr)) {
        buffer.back() = 0;
        m_battery = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      }
    }
  }
  destroy(set);
  // A zero wait makes the tag query answer at once instead of waiting for a battery to be
  // inserted.
  DWORD wait = 0, returned = 0;
  // An invalid handle here stands for any earlier miss: no n-th interface, no detail or a failed
  // open.
  if (m_battery == INVALID_HANDLE_VALUE ||
      !DeviceIoControl(m_battery, IOCTL_BATTERY_QUERY_TAG, &wait, sizeof wait, tag, sizeof *tag, &returned, nullptr)) {
    CloseBattery();
    return HCI_ERROR_NOT_PRESENT;
  }
  return HCI_SUCCESS;
}

bool NtBatteryDevice::QueryInformation(DWORD tag, DWORD level, void* out, DWORD size) {
  BATTERY_QUERY_INFORMATION query{tag, level, 0};
  DWORD returned = 0;
  // The returned size is not checked; callers zero their buffers first, so a short answer leaves
  // zeros behind it.
  return DeviceIoControl(m_battery, IOCTL_BATTERY_QUERY_INFORMATION, &query, sizeof query, out, size, &returned,
                         nullptr) != FALSE;
}

bool NtBatteryDevice::QueryText(DWORD tag, DWORD level, std::string& out) {
  WCHAR wide[kTextBuffer / sizeof(WCHAR)] = {};
  // The conversion reads at most 129 of the 130 characters, even if the device fills the whole
  // array.
  return QueryInformation(tag, level, wide, sizeof wide) &&
         ConvertWideText(wide, std::size(wide) - 1, out);
}

bool NtBatteryDevice::QueryStatus(DWORD tag, BATTERY_STATUS& status) {
  // With the power state and both capacity bounds zero, a battery holding charge is already
  // outside the wait conditions, so the driver need not wait; otherwise the timeout, in
  // milliseconds, ends the wait.
  BATTERY_WAIT_STATUS wait{tag, kStatusTimeout, 0, 0, 0};
  DWORD returned = 0;
  status = {};
  return DeviceIoControl(m_battery, IOCTL_BATTERY_QUERY_STATUS, &wait, sizeof wait, &status, sizeof status,
                         &returned, nullptr) != FALSE;
}

// The chemistry of the battery's four characters, compared without case.
uint8_t ChemistryOfCode(const BYTE code[4]) {
  const struct {
    const char* text;
    std::size_t length;
    uint8_t chemistry;
  } kCodes[] = {{"PbAc", 4, 3}, {"NiCd", 4, 4}, {"NiMH", 4, 5}, {"LION", 4, 6},
                {"NiZn", 4, 7}, {"LiPo", 4, 8}, {"RAM\0", 4, 1}};
  // The length limit matters because the device's code has no terminator. "lion" gives 6, while
  // "Li-I" matches no entry and gives kChemistryOther.
  for (const auto& c : kCodes)
    if (strncasecmp(reinterpret_cast<const char*>(code), c.text, c.length) == 0 &&
        (c.text[3] != '\0' || code[3] == 0))
      return c.chemistry;
  return kChemistryOther;
}

HciStatus NtBatteryDevice::FillBatteryInfoNt(const HciRecordWindow& window, BYTE n) {
  // The tag names one particular battery: after a swap the driver refuses the old tag, so device
  // queries cannot mix two batteries in one record.
  DWORD tag = 0;
  HciStatus status = OpenBattery(n, &tag);
  if (status != HCI_SUCCESS) {
    CloseBattery();
    return status;
  }
  SYSTEM_POWER_STATUS power{};
  // One snapshot serves charge_state, run_time and time_to_full, so the three agree with each
  // other.
  const bool have_power = GetSystemPowerStatus(&power) != FALSE;
  auto condition = [&] {
    BATTERY_INFORMATION info{};
    if (!QueryInformation(tag, BatteryInformation, &info, sizeof info)) return kBatteryGood;
    if (info.Technology == 0) return kBatteryChargeFault;
    // Below 80% of the design capacity, in whole numbers: a floating ratio
    // of exactly 0.8 may come out just below it.
    if (info.DesignedCapacity == 0) return kBatteryGood;
    // With a design capacity of 50000, a full charge of 39999 gives 199995 < 200000 and is
    // degraded, while 40000 is still good. The 64-bit products cannot overflow.
    return uint64_t{info.FullChargedCapacity} * 5 < uint64_t{info.DesignedCapacity} * 4 ? kBatteryDegraded
                                                                                         : kBatteryGood;
  };
  status = HciServeFields(kBatteryLayout, window, [&](std::size_t index, std::span<uint8_t> out) {
    // Cases that break early, and the fields without a case, rely on this clearing to answer
    // zeros.
    std::memset(out.data(), 0, out.size());
    std::string text;
    // Switching on the offset rather than the index keeps the cases right if the field table is
    // reordered.
    switch (kBatteryLayout.fields()[index].offset) {
      case offsetof(HciBatteryInfo, location): {
        const char* location = BatteryLocationText(n);
        PutBatteryText(out, location, std::strlen(location));
        break;
      }
      case offsetof(HciBatteryInfo, name):
        if (QueryText(tag, BatteryDeviceName, text)) PutBatteryText(out, text.c_str(), text.size());
        break;
      case offsetof(HciBatteryInfo, manufactured): {
        // The n-th battery's own instance; a date shorter than its 14
        // digits is no date.
        CWmiQuery wmi;
        VARIANT value;
        VariantInit(&value);
        // bstrVal may be read only when the type is VT_BSTR; a property without a value has
        // another type.
        if (wmi.GetProperty(L"Win32_PortableBattery", L"ManufactureDate", &value, n) == 0 && value.vt == VT_BSTR) {
          std::string date;
          if (ConvertWideText(value.bstrVal, SysStringLen(value.bstrVal), date) && date.size() >= 14) {
            // "20030415093000" gives 2003, 4, 15, 9, 30 and 0. Parts that are not digits, such as
            // the asterisks CIM uses for unknown ones, become 0.
            auto number = [&](std::size_t at, std::size_t digits) { return std::atoi(date.substr(at, digits).c_str()); };
            HciBatteryDate d{static_cast<uint16_t>(number(0, 4)), static_cast<uint8_t>(number(4, 2)),
                             static_cast<uint8_t>(number(6, 2)),  static_cast<uint8_t>(number(8, 2)),
                             static_cast<uint8_t>(number(10, 2)), static_cast<uint8_t>(number(12, 2))};
            std::memcpy(out.data(), &d, sizeof d);
          }
        }
        // Releases the string whether or not the date was usable; VariantInit makes this valid
        // even if the query stored nothing.
        VariantClear(&value);
        break;
      }
      case offsetof(HciBatteryInfo, serial):
        // GetSerialNumber has nothing of its own: a failing query leaves it empty.
        if (QueryText(tag, BatterySerialNumber, text)) PutBatteryText(out, text.c_str(), text.size());
        break;
      case offsetof(HciBatteryInfo, manufacturer):
        if (QueryText(tag, BatteryManufactureName, text)) PutBatteryText(out, text.c_str(), text.size());
        break;
      case offsetof(HciBatteryInfo, chemistry): {
        CWmiQuery wmi;
        out[0] = static_cast<uint8_t>(wmi.GetDwordProperty(L"CIM_Battery", L"Chemistry", n));
        // The device's own four-character code is asked only when WMI gives no definite chemistry;
        // if that query fails too, WMI's 0 or 2 stays.
        if (out[0] == 0 || out[0] == kChemistryUnknown) {
          BATTERY_INFORMATION info{};
          if (QueryInformation(tag, BatteryInformation, &info, sizeof info)) out[0] = ChemistryOfCode(info.Chemistry);
        }
        break;
      }
      case offsetof(HciBatteryInfo, design_capacity): {
        BATTERY_INFORMATION info{};
        // Whole watt-hours: 47520 mWh becomes 47. A failed query leaves 0, whereas an unknown
        // capacity reads 0xFFFFFFFF.
        if (QueryInformation(tag, BatteryInformation, &info, sizeof info)) Put32(out, WattHours(info.DesignedCapacity));
        break;
      }
      case offsetof(HciBatteryInfo, voltage): {
        BATTERY_STATUS s;
        // Millivolts are cut to whole volts, so 14800 becomes 14.
        if (QueryStatus(tag, s))
          Put32(out, s.Voltage == BATTERY_UNKNOWN_VOLTAGE ? 0xFFFFFFFFu : s.Voltage / 1000);
        break;
      }
      case offsetof(HciBatteryInfo, full_capacity): {
        BATTERY_INFORMATION info{};
        if (QueryInformation(tag, BatteryInformation, &info, sizeof info))
          Put32(out, WattHours(info.FullChargedCapacity));
        break;
      }
      case offsetof(HciBatteryInfo, remaining_capacity): {
        BATTERY_STATUS s;
        if (QueryStatus(tag, s)) Put32(out, WattHours(s.Capacity));
        break;
      }
      case offsetof(HciBatteryInfo, charge_state): {
        uint8_t state = kChargeOther;
        if (have_power) {
          const BYTE f = power.BatteryFlag;
          // Bit 0x80 outranks the rest, then charging (0x08) chooses the set of states: 0x09 gives
          // kChargeChargingHigh and 0x01 alone kChargeHigh. A critical battery reads
          // kChargeCritical even while charging, as that state has no charging variant.
          if (f & 0x80) state = kChargeNoBattery;
          else if (f & 0x08) state = (f & 0x02) ? kChargeChargingLow : (f & 0x04) ? kChargeCritical
                                   : (f & 0x01) ? kChargeChargingHigh : kChargeCharging;
          else state = (f & 0x02) ? kChargeLow : (f & 0x04) ? kChargeCritical : (f & 0x01) ? kChargeHigh : kChargeOther;
        }
        out[0] = state;
        break;
      }
      case offsetof(HciBatteryInfo, run_time):
        // Seconds become minutes, 5400 giving 90; an unknown lifetime leaves 0.
        if (have_power && power.BatteryLifeTime != 0xFFFFFFFFu) Put32(out, power.BatteryLifeTime / 60);
        break;
      case offsetof(HciBatteryInfo, time_to_full): {
        // The flag value 0xFF means unknown but has the charging bit set, so it needs its own
        // test.
        if (!have_power || !(power.BatteryFlag & 0x08) || power.BatteryFlag == 0xFF) break;
        BATTERY_STATUS s;
        BATTERY_INFORMATION info{};
        // An unknown rate is negative and stops here with discharging and idle ones. The capacity
        // test keeps the unsigned subtraction below from wrapping and also catches an unknown
        // capacity, the largest value.
        if (!QueryStatus(tag, s) || !QueryInformation(tag, BatteryInformation, &info, sizeof info) || s.Rate <= 0 ||
            s.Capacity >= info.FullChargedCapacity)
          break;
        // Missing mWh times 60 over mW gives minutes: (50000 - 20000) * 60 / 15000 = 120. The
        // product is 64-bit because a large gap times 60 could exceed 32 bits.
        Put32(out, static_cast<uint32_t>(uint64_t(info.FullChargedCapacity - s.Capacity) * 60 / s.Rate));
        break;
      }
      case offsetof(HciBatteryInfo, condition):
      case offsetof(HciBatteryInfo, condition2):
        out[0] = condition();
        break;
      default:
        break;
    }
  });
  CloseBattery();
  return status;
}
