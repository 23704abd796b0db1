// The machine's processors: the CPUID answers of each, the EFLAGS.ID test,
// the model-specific registers with the machine-check banks, CR4, and the
// machine-wide thermal state that the firmware reports.
//
// Nothing here executes an instruction: a caller names the processor it runs
// on (the server passes the calling thread's processor, from its affinity
// mask) and gets the answer that processor would give.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "family.h"

namespace simpc {

class Machine;

struct CpuidRegs {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    bool operator==(const CpuidRegs&) const = default;
};

// The machine-check MSRs of the P6 family.
namespace msr {
inline constexpr std::uint32_t kBblCrCtl = 0x119;   // bit 21: serial number disabled
inline constexpr std::uint32_t kBblCrCtl3 = 0x11E;  // L2 configuration (bits 0, 5, 8)
inline constexpr std::uint32_t kMcgCap = 0x179;     // low byte: bank count
inline constexpr std::uint32_t kMcgStatus = 0x17A;
inline constexpr std::uint32_t kMcgCtl = 0x17B;
inline constexpr std::uint32_t kMc0Ctl = 0x400;      // bank i at 400h + 4i: CTL, STATUS, ADDR, MISC
inline constexpr std::uint64_t kStatusValid = 1ull << 63;
inline constexpr std::uint64_t kStatusOverflow = 1ull << 62;
}  // namespace msr

struct ProcessorConfig {
    // The EFLAGS.ID bit can be toggled (a 486 without CPUID cannot).
    bool cpuid = true;
    // Standard leaves from 0 and extended leaves from 80000000h, as the
    // processor answers them.
    std::map<std::uint32_t, CpuidRegs> leaves;
    // Further MSRs beyond the machine-check banks (11Eh, 119h, ...).
    std::map<std::uint32_t, std::uint64_t> msrs;
    // Number of machine-check banks (MCG_CAP low byte); 0 without MCA.
    unsigned mca_banks = 0;
};

class Processor {
public:
    explicit Processor(ProcessorConfig config);

    bool IdFlagToggles() const { return config_.cpuid; }
    // The registers CPUID leaves in EAX; without CPUID the instruction faults
    // (nullopt). A leaf above the highest standard or extended leaf answers
    // the highest standard leaf, as the P6 family does.
    std::optional<CpuidRegs> Cpuid(std::uint32_t leaf) const;

    // RDMSR/WRMSR: nullopt or false is the #GP fault (unknown register, a
    // write to a read-only one, or a nonzero write to a bank's status).
    std::optional<std::uint64_t> ReadMsr(std::uint32_t index) const;
    bool WriteMsr(std::uint32_t index, std::uint64_t value);

    std::uint32_t Cr4() const { return cr4_; }
    void SetCr4(std::uint32_t value) { cr4_ = value; }

    // Hardware reporting an error in a bank: the status goes valid; an error
    // on a bank that still holds a valid one sets the overflow bit. `repeat`
    // further copies are reported one after the other, each reloaded when
    // software clears the status.
    bool InjectMachineCheck(unsigned bank, std::uint64_t status, unsigned repeat = 0);
    unsigned BankCount() const { return static_cast<unsigned>(banks_.size()); }

private:
    struct Bank {
        std::uint64_t ctl = 0, status = 0, addr = 0, misc = 0;
        std::uint64_t pending_status = 0;
        unsigned pending = 0;
    };
    bool BankRegister(std::uint32_t index, unsigned* bank, unsigned* reg) const;

    ProcessorConfig config_;
    std::vector<Bank> banks_;
    std::uint64_t mcg_status_ = 0, mcg_ctl_ = 0;
    std::uint32_t cr4_ = 0x40;  // machine-check exceptions enabled after boot
};

// The thermal state the firmware's INT 15h E816h reports in ECX
// (0 normal, 1 caution, 2 critical; other values are passed on unchanged).
struct ThermalConfig {
    bool supported = true;
    std::uint32_t state = 0;
};


// A plausible Pentium III (Katmai, family 6 model 7 stepping 3, 512 KB L2)
// of 1999 with the serial-number feature, MCA with five banks and an L2
// configured and enabled in BBL_CR_CTL3; the default machine's processor.
ProcessorConfig PentiumIiiConfig();

// The processors as devices of a machine: "cpu0", "cpu1", ... A change
// `machine_check: BANK` (or `BANK:STATUS`) reports a correctable
// cache-hierarchy error in that bank; `machine_check_repeat: N` gives the
// next report N further copies.
class ProcessorDevice final : public Device {
public:
    ProcessorDevice(unsigned index, ProcessorConfig config) : index_(index), processor_(std::move(config)) {}
    std::string Name() const override { return "cpu" + std::to_string(index_); }
    std::string Change(std::string_view key, std::string_view value) override;
    Processor& Model() { return processor_; }

private:
    unsigned index_;
    Processor processor_;
    unsigned repeat_ = 0;
};

// "thermal": `state: N` sets the state INT 15h E816h reports.
class ThermalDevice final : public Device {
public:
    explicit ThermalDevice(ThermalConfig config) : thermal_(config) {}
    std::string Name() const override { return "thermal"; }
    std::string Change(std::string_view key, std::string_view value) override;
    ThermalConfig& Model() { return thermal_; }

private:
    ThermalConfig thermal_;
};

// The processor's CPUID leaves in the raw form `cpuid -f` reads: every
// standard leaf up to the highest, leaf 80000000h and the extended leaves up
// to its highest; empty without CPUID. `number` heads the rows.
std::string DumpCpuid(const Processor& processor, unsigned number);

// The processor that a thread pinned to processor `index` runs on; null
// when the machine has none with that index.
Processor* FindProcessor(Machine& machine, unsigned index);
// The system affinity mask of the machine: one bit per processor.
std::uint32_t ProcessorAffinityMask(Machine& machine);
// A correctable cache-hierarchy error as the P6 banks report it.
inline constexpr std::uint64_t kCacheErrorStatus = 0x0000000000000119ull | (1ull << 60);

}  // namespace simpc
