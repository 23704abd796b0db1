// "\\.\VRNSMBUS": one smart battery of the simulated PC for the stand-in of
// the maker's smart-battery library, read from the machine when asked, so a
// battery changed, taken out or put back shows at the next request.
#include "smart_battery_service.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "devices.h"
#include "host.h"
#include "machine.h"
#include "machine/power.h"
#include "vmm.h"
#include "../shared/win32_errors.h"

namespace outside {

namespace {

using namespace win32_errors;
using smart_battery_service::Answer;

// Fills the rest with zeros and cuts what is too long. In a field of 7, "Li-Ion" keeps one closing
// zero, while a text of 7 or more characters has none.
template <std::size_t N>
void Text(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

// Days from 1 January 1980.
std::uint16_t DaysFrom1980(unsigned year, unsigned month, unsigned day) {
    // Counts years from March, so that a leap day falls at the end of its year and the month
    // formula needs no leap case.
    auto days = [](int y, unsigned m, unsigned d) {  // days from the civil epoch
        // January and February belong to the year before: 1 January is day 306 of the year that
        // began in March.
        y -= m <= 2;
        // The calendar repeats after 400 years, which are 146097 days.
        const int era = (y >= 0 ? y : y - 399) / 400;
        const unsigned yoe = static_cast<unsigned>(y - era * 400);
        const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        return era * 146097 + static_cast<int>(yoe * 365 + yoe / 4 - yoe / 100 + doy);
    };
    // The epoch of the day count cancels out in the difference: 1 February 1980 gives 31, and 1
    // January 1981 gives 366, as 1980 is a leap year.
    return static_cast<std::uint16_t>(days(static_cast<int>(year), month, day) - days(1980, 1, 1));
}

// Codes without a spelling of their own here pass unchanged, and Text later cuts them to the
// field.
std::string SmartChemistry(const std::string& code) {
    if (code == "LION") return "Li-Ion";
    if (code == "NiCd") return "Ni-Cd";
    if (code == "NiMH") return "Ni-MH";
    return code;
}

// Builds the answer from a zeroed block, so each early return leaves present at 0 and the fields
// not yet reached empty. The ACPI flag is set before the battery is looked up and is therefore
// reported for an empty slot too.
Answer Read(unsigned n) {
    Answer a{};
    simpc::PowerSupply* supply = simpc::FindPowerSupply(vmm::host::Machine());
    if (supply == nullptr) return a;
    a.acpi = supply->Power().acpi ? 1 : 0;
    const simpc::BatteryConfig* b = supply->Battery(n);
    // A battery that exists but is not marked as smart counts as absent here.
    if (b == nullptr || !b->smart.present) return a;
    a.present = 1;
    const std::uint8_t flags = supply->Flags(b);
    if (flags & simpc::kBatteryCharging) a.status |= smart_battery_service::kStatusCharging;
    // Low and critical share the one status bit.
    if (flags & (simpc::kBatteryLow | simpc::kBatteryCritical)) a.status |= smart_battery_service::kStatusLow;
    if (b->failed) a.status |= smart_battery_service::kStatusFailed;
    if (b->charge_fault) a.status |= smart_battery_service::kStatusChargeFault;
    Text(a.cell_maker, b->smart.cell_maker);
    const std::uint16_t date = DaysFrom1980(b->year, b->month, b->day);
    // Both words go low byte first: a day count of 366 (016Eh) is stored as 6Eh, 01h. Only the low
    // 16 bits of the serial number are kept, and the last three bytes stay zero.
    a.serial_block[0] = static_cast<std::uint8_t>(b->smart.serial);
    a.serial_block[1] = static_cast<std::uint8_t>(b->smart.serial >> 8);
    a.serial_block[2] = static_cast<std::uint8_t>(date);
    a.serial_block[3] = static_cast<std::uint8_t>(date >> 8);
    Text(a.chemistry, SmartChemistry(b->chemistry));
    a.revision = b->smart.revision;
    using smart_battery_service::CapacityWord;
    // 50000 mWh become 50000 * 64 / 1000 = 3200 words, which the scale turns back into 50 Wh.
    // Larger values stop at FFFFh instead of wrapping round to a small charge.
    a.full = static_cast<std::uint16_t>(std::min<std::uint32_t>(CapacityWord(b->full_mwh), 0xFFFF));
    a.remaining = static_cast<std::uint16_t>(std::min<std::uint32_t>(CapacityWord(b->remaining_mwh), 0xFFFF));
    a.scales[0] = 0.001f;
    a.scales[1] = 0.001f;
    a.scales[2] = 1.0f;
    a.scales[3] = smart_battery_service::kCapacityScale;
    // The voltage test keeps the division below from dividing by zero. When the battery is not
    // charging, both words stay 0.
    if (supply->Charging(*b) && b->voltage_mv != 0) {
        a.charge[0] = static_cast<std::uint16_t>(std::min<std::uint32_t>(b->voltage_mv, 0xFFFF));
        // The product is formed in 64 bits so that it cannot overflow 32: 24000 mW at 12000 mV
        // give 2000 mA.
        const std::uint64_t milliamps = std::uint64_t(b->rate_mw) * 1000 / b->voltage_mv;
        a.charge[1] = static_cast<std::uint16_t>(std::min<std::uint64_t>(milliamps, 0xFFFF));
    }
    // This field has 32 bits, so it needs no limit like the two capacities above.
    a.design = smart_battery_service::CapacityWord(b->design_mwh);
    Text(a.asset_tag, b->smart.asset_tag);
    return a;
}

// Opening and closing need no work and return 0. A query has both buffers checked before either is
// touched; a battery that is not there is no error but an answer with present at 0.
std::uint32_t Control(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    if (p.dwIoControlCode == vmm::DIOC_OPEN || p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    if (p.dwIoControlCode != smart_battery_service::kQueryBattery) return kErrorNotSupported;
    if (p.lpvInBuffer == 0 || p.cbInBuffer < sizeof(smart_battery_service::Query)) return kErrorInvalidParameter;
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof(Answer)) return kErrorInsufficientBuffer;
    smart_battery_service::Query q;
    std::memcpy(&q, vmm::FromLinear<void>(p.lpvInBuffer), sizeof q);
    const Answer answer = Read(q.battery);
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), &answer, sizeof answer);
    // The byte count is optional here: a caller may pass no address for it.
    if (p.lpcbBytesReturned != 0) *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof answer;
    return 0;
}

// Control is the block's only handler; the registration below ties it to the device name.
vmm::DDB g_service = {vmm::Name8(smart_battery_service::kDeviceName), 1, 0, 0, 0, Control, nullptr, nullptr, nullptr,
                      sizeof(vmm::DDB)};

}  // namespace

void RegisterSmartBatteryService() { vmm::devices::AddBuiltin(smart_battery_service::kDeviceName, &g_service); }

}  // namespace outside
