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

namespace simpc {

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

class ProcessorSet {
public:
    ProcessorSet() = default;
    ProcessorSet(std::vector<ProcessorConfig> processors, ThermalConfig thermal);

    std::size_t Count() const { return processors_.size(); }
    // nullptr for an index with no processor.
    Processor* Get(std::size_t index);
    const Processor* Get(std::size_t index) const;

    // The system affinity mask: one bit per processor.
    std::uint32_t AffinityMask() const;

    const ThermalConfig& Thermal() const { return thermal_; }
    void SetThermalState(std::uint32_t state) { thermal_.state = state; }

private:
    std::vector<Processor> processors_;
    ThermalConfig thermal_;
};

// A plausible Pentium III (Katmai, family 6 model 7 stepping 3, 512 KB L2)
// of 1999 with the serial-number feature, MCA with five banks and an L2
// configured and enabled in BBL_CR_CTL3; the default machine's processor.
ProcessorConfig PentiumIiiConfig();

}  // namespace simpc
