// The system's battery class devices and its power status over the
// simulated PC's power supply: "\\.\BATTERY0".."\\.\BATTERY3" answer the
// battery IOCTLs while a battery sits in their slot, with a tag that is new
// each time a battery is put in (a request with an older tag fails as the
// battery class does); "\\.\SYSPOWER" answers the system power status. Each
// reads the machine when asked, so a change shows at the next request.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "devices.h"
#include "host.h"
#include "machine.h"
#include "machine/power.h"
#include "../shared/power_devices.h"
#include "vmm.h"
#include "winpower.h"
#include "../shared/win32_errors.h"

namespace outside {

namespace {

using namespace win32_errors;

// Null when the machine has no power supply; the battery devices then act as empty slots and the
// power status stays unknown.
simpc::PowerSupply* Supply() { return simpc::FindPowerSupply(vmm::host::Machine()); }

// The low four bits hold the slot plus one, so a tag is never 0, the value Windows reserves for no
// battery. The insertion count sits above them: slot 1 after 3 insertions gives 2 | 48 = 50, and
// after a fourth 2 | 64 = 66, which makes the older tag stale.
DWORD TagOf(unsigned slot, const simpc::BatteryConfig& b) { return (slot + 1) | (b.insertions << 4); }

// False when the input is absent or shorter than T, with out left as it was. Further bytes in a
// longer buffer are ignored.
template <class T>
bool In(const vmm::DIOCParams& p, T& out) {
    if (p.lpvInBuffer == 0 || p.cbInBuffer < sizeof(T)) return false;
    std::memcpy(&out, vmm::FromLinear<void>(p.lpvInBuffer), sizeof out);
    return true;
}

// Writes the whole block or nothing: a buffer that is too small gets neither partial data nor a
// byte count. The count itself is optional and skipped when its address is 0.
std::uint32_t Out(vmm::DIOCParams& p, const void* data, std::size_t size) {
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer < size) return kErrorInsufficientBuffer;
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), data, size);
    if (p.lpcbBytesReturned != 0) *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = static_cast<std::uint32_t>(size);
    return 0;
}

// A text as the platform's wide characters with their zero.
std::uint32_t OutText(vmm::DIOCParams& p, const std::string& text) {
    // Each char becomes one WCHAR, so the size is counted in characters, plus one for the zero
    // that c_str() supplies: a text of 3 takes 4 * sizeof(WCHAR) bytes.
    std::basic_string<WCHAR> wide(text.begin(), text.end());
    return Out(p, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
}

// The caller has already matched the tag, so b is the battery the request means. The fixed block
// and the texts leave through Out, which checks the buffer for the length of the chosen level.
std::uint32_t Information(vmm::DIOCParams& p, const simpc::BatteryConfig& b, const BATTERY_QUERY_INFORMATION& q) {
    switch (q.InformationLevel) {
        case BatteryInformation: {
            BATTERY_INFORMATION info{};
            // Without the relative-capacity flag, Windows reads the capacities below as
            // milliwatt-hours, which is the unit the battery description holds.
            info.Capabilities = BATTERY_SYSTEM_BATTERY;
            info.Technology = b.rechargeable ? 1 : 0;
            // Chemistry is four characters with no closing zero. Longer names are cut and shorter
            // ones keep the zeros from info{}.
            std::memcpy(info.Chemistry, b.chemistry.data(), std::min<std::size_t>(b.chemistry.size(), 4));
            info.DesignedCapacity = b.design_mwh;
            info.FullChargedCapacity = b.full_mwh;
            // The alerts are a tenth and a twentieth of the full charge, not of the design
            // capacity: 40000 mWh gives 4000 and 2000.
            info.DefaultAlert1 = b.full_mwh / 10;
            info.DefaultAlert2 = b.full_mwh / 20;
            return Out(p, &info, sizeof info);
        }
        case BatteryDeviceName: return OutText(p, b.name);
        case BatteryManufactureName: return OutText(p, b.maker);
        case BatterySerialNumber: return OutText(p, b.serial);
        default: return kErrorNotSupported;
    }
}

std::uint32_t BatteryStatus(vmm::DIOCParams& p, const simpc::PowerSupply& supply, const simpc::BatteryConfig& b) {
    BATTERY_STATUS status{};
    const bool charging = supply.Charging(b);
    // The flags are independent and may combine, such as on line with charging. Discharging
    // follows from the sign of the rate alone, so a battery at rest with a rate of 0 is not marked
    // as discharging.
    status.PowerState = (supply.Power().ac_online ? BATTERY_POWER_ON_LINE : 0) |
                        (charging ? BATTERY_CHARGING : 0) | (b.rate_mw < 0 ? BATTERY_DISCHARGING : 0) |
                        ((supply.Flags(&b) & simpc::kBatteryCritical) ? BATTERY_CRITICAL : 0);
    status.Capacity = b.remaining_mwh;
    status.Voltage = b.voltage_mv;
    status.Rate = b.rate_mw;
    return Out(p, &status, sizeof status);
}

std::uint32_t BatteryControl(unsigned slot, std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    if (p.dwIoControlCode == vmm::DIOC_OPEN || p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    simpc::PowerSupply* supply = Supply();
    // Looked up again for each request. Null covers both a missing supply and an empty slot, and a
    // battery found here implies a supply, which lets the status case dereference it.
    const simpc::BatteryConfig* b = supply != nullptr ? supply->Battery(slot) : nullptr;
    switch (p.dwIoControlCode) {
        case IOCTL_BATTERY_QUERY_TAG: {
            // The value is not used, but a caller must still pass four bytes. The answer comes at
            // once, without waiting for a battery to be put in.
            DWORD wait = 0;
            if (!In(p, wait)) return kErrorInvalidParameter;
            if (b == nullptr) return kErrorFileNotFound;
            const DWORD tag = TagOf(slot, *b);
            return Out(p, &tag, sizeof tag);
        }
        case IOCTL_BATTERY_QUERY_INFORMATION: {
            BATTERY_QUERY_INFORMATION q{};
            if (!In(p, q)) return kErrorInvalidParameter;
            // A tag of a battery since taken out (or of none) is stale.
            if (b == nullptr || q.BatteryTag != TagOf(slot, *b)) return kErrorFileNotFound;
            return Information(p, *b, q);
        }
        case IOCTL_BATTERY_QUERY_STATUS: {
            // Only the tag is used from this block; the status is returned at once, whatever
            // timeout or capacity limits it holds.
            BATTERY_WAIT_STATUS wait{};
            if (!In(p, wait)) return kErrorInvalidParameter;
            if (b == nullptr || wait.BatteryTag != TagOf(slot, *b)) return kErrorFileNotFound;
            return BatteryStatus(p, *supply, *b);
        }
        default: return kErrorNotSupported;
    }
}

// A control procedure receives only the message and the registers, so the slot number has to be
// part of the function itself: one instance for each device.
template <unsigned Slot>
std::uint32_t BatteryControlOf(std::uint32_t message, vmm::ControlRegs& regs) {
    return BatteryControl(Slot, message, regs);
}

SYSTEM_POWER_STATUS PowerStatus() {
    SYSTEM_POWER_STATUS s{};
    // These are the values Windows uses for unknown. They go back unchanged when there is no
    // supply, and each later step replaces only what it can tell.
    s.ACLineStatus = 255;
    s.BatteryFlag = 255;
    s.BatteryLifePercent = 255;
    s.BatteryLifeTime = s.BatteryFullLifeTime = 0xFFFFFFFFu;
    simpc::PowerSupply* supply = Supply();
    if (supply == nullptr) return s;
    s.ACLineStatus = supply->Power().ac_online ? 1 : 0;
    s.BatteryFlag = supply->Flags(nullptr);
    // The percentage comes from the first occupied slot, not from a sum: with slot 0 empty and
    // slot 1 at 80, the answer is 80. With no battery at all it stays 255.
    for (unsigned n = 0; n < supply->Slots().size(); ++n)
        if (const simpc::BatteryConfig* b = supply->Battery(n)) {
            s.BatteryLifePercent = simpc::PowerSupply::Percent(*b);
            break;
        }
    // Without a system battery the remaining time keeps its unknown value. The full life time is
    // left unknown in every case.
    if (!(s.BatteryFlag & simpc::kNoSystemBattery)) s.BatteryLifeTime = supply->LifeSeconds(nullptr);
    return s;
}

std::uint32_t PowerControl(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    if (p.dwIoControlCode == vmm::DIOC_OPEN || p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    if (p.dwIoControlCode != power_devices::kQueryPowerStatus) return kErrorNotSupported;
    const SYSTEM_POWER_STATUS status = PowerStatus();
    return Out(p, &status, sizeof status);
}

vmm::DDB g_power = {vmm::Name8(power_devices::kSystemPowerName), 1, 0, 0, 0, PowerControl, nullptr, nullptr,
                    nullptr, sizeof(vmm::DDB)};
// Entry n must hold BatteryControlOf<n>, since registration pairs the name ending in n with entry
// n. A larger kBatterySlots needs more entries here, or the added ones would have no control
// procedure.
vmm::DDB g_batteries[power_devices::kBatterySlots] = {
    {vmm::Name8("BATTERY0"), 1, 0, 0, 0, BatteryControlOf<0>, nullptr, nullptr, nullptr, sizeof(vmm::DDB)},
    {vmm::Name8("BATTERY1"), 1, 0, 0, 0, BatteryControlOf<1>, nullptr, nullptr, nullptr, sizeof(vmm::DDB)},
    {vmm::Name8("BATTERY2"), 1, 0, 0, 0, BatteryControlOf<2>, nullptr, nullptr, nullptr, sizeof(vmm::DDB)},
    {vmm::Name8("BATTERY3"), 1, 0, 0, 0, BatteryControlOf<3>, nullptr, nullptr, nullptr, sizeof(vmm::DDB)},
};

}  // namespace

// Every slot is registered whether or not it holds a battery; an empty one shows only when its tag
// is asked for.
void RegisterPowerDevices() {
    vmm::devices::AddBuiltin(power_devices::kSystemPowerName, &g_power);
    for (unsigned n = 0; n < power_devices::kBatterySlots; ++n)
        vmm::devices::AddBuiltin(power_devices::kBatteryNamePrefix + std::to_string(n), &g_batteries[n]);
}

}  // namespace outside
