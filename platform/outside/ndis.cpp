// The NDIS devices of Windows NT: one per described network adapter that is
// a device node, named as its driver names it, answering the global
// statistics request for the OIDs the adapter's description gives: the
// station addresses (six bytes), the link speed (in 100 bit/s) and its
// `statistics`. Any other OID, and a buffer too small for the answer, fail.
// On Windows 9x each such adapter's VxD is in the loader's device list.
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "description.h"
#include "devices.h"
#include "host.h"
#include "machine.h"
#include "machine/network.h"
#include "outside.h"
#include "vmm.h"
#include "../shared/win32_errors.h"

namespace outside {
namespace {

using namespace win32_errors;

constexpr std::uint32_t kQueryGlobalStats = 0x00170002u;
constexpr std::uint32_t kPermanentAddress = 0x01010101u, kCurrentAddress = 0x01010102u;
constexpr std::uint32_t kLinkSpeed = 0x00010107u;

struct Adapter {
    simpc::NetworkAdapter described;
    vmm::DDB ddb;
};
std::vector<std::unique_ptr<Adapter>> g_adapters;

std::uint32_t Answer(vmm::DIOCParams& p, const void* data, std::uint32_t size) {
    if (p.cbOutBuffer < size || p.lpvOutBuffer == 0) return kErrorInsufficientBuffer;
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), data, size);
    if (p.lpcbBytesReturned != 0) *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = size;
    return 0;
}

std::uint32_t NdisControl(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    if (p.dwIoControlCode == vmm::DIOC_OPEN || p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    if (p.dwIoControlCode != kQueryGlobalStats) return kErrorNotSupported;
    if (p.lpvInBuffer == 0 || p.cbInBuffer < 4) return kErrorInvalidParameter;
    const auto* ddb = vmm::FromLinear<vmm::DDB>(p.internal2);
    const auto* adapter = static_cast<const Adapter*>(ddb->reference_data);
    std::uint32_t oid;
    std::memcpy(&oid, vmm::FromLinear<void>(p.lpvInBuffer), 4);
    const simpc::NetworkAdapter& a = adapter->described;
    if (oid == kPermanentAddress || oid == kCurrentAddress) return Answer(p, a.address.data(), 6);
    if (oid == kLinkSpeed) {
        const std::uint32_t speed = a.link_speed * 10000u;
        return Answer(p, &speed, 4);
    }
    auto found = a.statistics.find(oid);
    if (found == a.statistics.end()) return kErrorNotSupported;
    const auto size = a.answer_sizes.find(oid);
    return Answer(p, &found->second, size == a.answer_sizes.end() ? 4 : size->second);
}

}  // namespace

void RegisterNdisDevices() {
    const simpc::MachineDescription& description = vmm::host::Machine().Description();
    const bool nt5 = description.personality == simpc::Personality::kWindows2000;
    const std::vector<simpc::NetworkAdapter> adapters = simpc::NetworkAdapters(description);
    for (std::size_t n = 0; n < adapters.size(); ++n) {
        if (adapters[n].node.empty()) continue;
        auto adapter = std::make_unique<Adapter>();
        adapter->described = adapters[n];
        adapter->ddb = vmm::DDB{vmm::Name8("NDIS"), 4, 0, 0, 0, NdisControl, nullptr, nullptr, adapter.get(),
                                sizeof(vmm::DDB)};
        vmm::devices::AddBuiltin(simpc::NdisDeviceName(adapters[n], n, nt5), &adapter->ddb);
        g_adapters.push_back(std::move(adapter));
    }
}

void RegisterNetworkDrivers9x() {
    const std::vector<simpc::NetworkAdapter> adapters = simpc::NetworkAdapters(vmm::host::Machine().Description());
    for (const simpc::NetworkAdapter& described : adapters) {
        if (described.node.empty()) continue;
        auto adapter = std::make_unique<Adapter>();
        adapter->described = described;
        // The module is named as its file, upper case and blank padded.
        vmm::DeviceName name;
        const std::string module = described.vxd.substr(0, described.vxd.find('.'));
        for (std::size_t i = 0; i < 8; ++i)
            name.text[i] = i < module.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(module[i]))) : ' ';
        adapter->ddb = vmm::DDB{name, 3, 10, 0, 0, NdisControl, nullptr, nullptr, adapter.get(), described.vxd_size};
        vmm::devices::AddLoadedDriver(described.vxd, &adapter->ddb);
        g_adapters.push_back(std::move(adapter));
    }
}

}  // namespace outside
