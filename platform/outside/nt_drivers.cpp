// The NT devices the system opens, served by the machine server: the raw
// disks with the published SMART requests, and the maker's machine-check
// driver (its processor information request).
//
// The machine-check stand-in polls a processor's machine-check banks when
// asked, at most once per poll interval of machine time, with the
// settings' defaults (60 s, a window of 60 intervals, threshold 6): the
// maker's driver's own timing is not part of what the system relies on.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cpu.h"
#include "devices.h"
#include "halvorex_protocol.h"
#include "host.h"
#include "machine.h"
#include "outside.h"
#include "smart.h"
#include "vmm.h"
#include "../shared/win32_errors.h"

namespace outside {

void RegisterClientManagement();
void RegisterNdisDevices();

namespace {

using namespace win32_errors;

vmm::DIOCParams& Params(vmm::ControlRegs& regs) { return *vmm::FromLinear<vmm::DIOCParams>(regs.esi); }

bool OpenOrClose(const vmm::DIOCParams& p) {
    return p.dwIoControlCode == vmm::DIOC_OPEN || p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE;
}

// ---- raw disks ----------------------------------------------------------------

std::uint32_t PhysicalDriveControl(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = Params(regs);
    if (OpenOrClose(p)) return 0;
    auto* ddb = vmm::FromLinear<vmm::DDB>(p.internal2);
    int drive = static_cast<int>(reinterpret_cast<std::uintptr_t>(ddb->reference_data));
    return ServeSmartRequest(p, drive);
}

// ---- the machine-check driver ------------------------------------------------

using halvorex::CpuInfoBlock;
constexpr std::uint16_t kPollSeconds = 60;
constexpr std::uint16_t kWindow = 60;
constexpr std::uint16_t kThreshold = 6;

struct Watch {
    bool started = false;
    std::uint64_t last_poll = 0;
    std::uint32_t polled = 0;
    std::uint16_t total = 0;
    std::vector<bool> slots = std::vector<bool>(kWindow);
};

std::map<unsigned, Watch>& Watches() {
    static std::map<unsigned, Watch> watches;
    return watches;
}

// Whether the processor has machine-check banks to poll, and its serial.
bool Qualifies(simpc::Processor& cpu, std::uint16_t serial[6]) {
    auto vendor = cpu.Cpuid(0);
    auto features = cpu.Cpuid(1);
    if (!vendor || !features) return false;
    char name[13] = {};
    std::memcpy(name, &vendor->ebx, 4);
    std::memcpy(name + 4, &vendor->edx, 4);
    std::memcpy(name + 8, &vendor->ecx, 4);
    if (std::strcmp(name, "GenuineIntel") != 0 || ((features->eax >> 8) & 0xF) < 6) return false;
    if (features->edx & (1u << 18)) {
        if (auto number = cpu.Cpuid(3)) {
            std::uint32_t words[3] = {features->eax, number->edx, number->ecx};
            for (int i = 0; i < 3; ++i) {
                serial[2 * i] = static_cast<std::uint16_t>(words[i] >> 16);
                serial[2 * i + 1] = static_cast<std::uint16_t>(words[i]);
            }
        }
    }
    return (features->edx & (1u << 14)) != 0 && (features->edx & (1u << 5)) != 0;
}

// One poll of every bank: whether a cache-hierarchy error was found. The
// banks are cleared.
bool PollBanks(simpc::Processor& cpu) {
    bool error = false;
    for (unsigned bank = 0; bank < cpu.BankCount(); ++bank) {
        std::uint32_t msr = 0x401 + 4 * bank;
        for (int reads = 0; reads < 10; ++reads) {
            auto status = cpu.ReadMsr(msr);
            if (!status || (*status >> 63) == 0) break;
            if (((*status >> 8) & 0xFF) == 0x01) error = true;
            cpu.WriteMsr(msr, 0);
        }
    }
    return error;
}

std::uint32_t GetCpuInfo(vmm::DIOCParams& p) {
    if (p.lpvInBuffer == 0 || p.cbInBuffer < 4 || p.lpvOutBuffer == 0) return kErrorInvalidParameter;
    if (p.cbOutBuffer < sizeof(CpuInfoBlock)) return kErrorInsufficientBuffer;
    std::uint32_t index;
    std::memcpy(&index, vmm::FromLinear<void>(p.lpvInBuffer), 4);
    simpc::Processor* cpu = simpc::FindProcessor(vmm::host::Machine(), index);
    if (cpu == nullptr) return kErrorInvalidParameter;
    CpuInfoBlock block{};
    block.poll_interval = kPollSeconds;
    block.window_length = kWindow;
    block.threshold = kThreshold;
    block.status = halvorex::kNotMonitored;
    if (Qualifies(*cpu, block.serial)) {
        block.supported = block.monitoring = 1;
        Watch& w = Watches()[index];
        std::uint64_t now = vmm::host::Now();
        if (!w.started) {
            PollBanks(*cpu);  // what was there before monitoring is not counted
            w.started = true;
            w.last_poll = now;
        }
        for (; now - w.last_poll >= kPollSeconds * 1000ull; w.last_poll += kPollSeconds * 1000ull) {
            bool error = PollBanks(*cpu);
            w.total = static_cast<std::uint16_t>(w.total + error);
            w.slots[w.polled % kWindow] = error;
            ++w.polled;
        }
        block.window_errors = static_cast<std::uint16_t>(std::count(w.slots.begin(), w.slots.end(), true));
        block.total_errors = w.total;
        block.polled = static_cast<std::uint16_t>(w.polled);
        block.status = block.window_errors < kThreshold ? halvorex::kBelowThreshold : halvorex::kThresholdReached;
    }
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), &block, sizeof block);
    *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof block;
    return 0;
}

std::uint32_t MachineCheckControl(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = Params(regs);
    if (OpenOrClose(p)) return 0;
    return p.dwIoControlCode == halvorex::IOCTL_HALVOREX_GET_CPU_INFO ? GetCpuInfo(p) : kErrorNotSupported;
}

vmm::DDB g_halvorex = {vmm::Name8("HALVOREX"), 1, 21, 0, 0, MachineCheckControl, nullptr, nullptr, nullptr,
                       sizeof(vmm::DDB)};
std::vector<std::unique_ptr<vmm::DDB>> g_disks;

}  // namespace

void RegisterNtDrivers() {
    // The maker's drivers are there once installed (their files in
    // system32\drivers); the raw disks always are.
    if (vmm::devices::SystemFileExists("drivers/HALVOREX.SYS")) vmm::devices::AddBuiltin("HALVOREX", &g_halvorex);
    for (unsigned n = 0;; ++n) {
        int drive = NthPresentDrive(n);
        if (drive < 0) break;
        auto ddb = std::make_unique<vmm::DDB>(vmm::DDB{vmm::Name8("PHYSDRV"), 4, 0, 0, 0, PhysicalDriveControl,
                                                       nullptr, nullptr,
                                                       reinterpret_cast<void*>(static_cast<std::uintptr_t>(drive)),
                                                       sizeof(vmm::DDB)});
        vmm::devices::AddBuiltin("PhysicalDrive" + std::to_string(n), ddb.get());
        g_disks.push_back(std::move(ddb));
    }
    if (vmm::devices::SystemFileExists("drivers/VRNClntMgmt.sys")) RegisterClientManagement();
    RegisterNdisDevices();
    RegisterIsaService();
}

}  // namespace outside
