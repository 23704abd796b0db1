/*
 * Answers CPUID and MSR accesses from a table of configured values, with machine-check banks
 * layered on top. Processor holds all the state: reads consult the banks first and the configured
 * MSR map second, and writes follow the same order. ProcessorDevice::Change feeds errors into the
 * banks through InjectMachineCheck, and software takes them out by writing zero to a bank's
 * status. One MSR bit also reaches back into Cpuid, where it hides the serial number. The thermal
 * device only stores what it is told.
 */
#include "machine/cpu.h"

#include <cstdio>
#include <utility>

#include "change_values.h"
#include "machine.h"

namespace simpc {

namespace {

constexpr std::uint32_t kExtendedBase = 0x80000000u;
constexpr std::uint32_t kPsnFeature = 1u << 18;
constexpr std::uint64_t kPsnDisabled = 1ull << 21;
// Keeps the bank registers within 400h to 47Fh, and matches the bank numbers 0 to 31 that
// ProcessorDevice::Change accepts. A larger configured count is cut to this one.
constexpr unsigned kMaxBanks = 32;

}  // namespace

Processor::Processor(ProcessorConfig config) : config_(std::move(config)) {
    banks_.resize(config_.mca_banks < kMaxBanks ? config_.mca_banks : kMaxBanks);
    // All error reporting enabled, as the BIOS leaves it.
    for (Bank& b : banks_) b.ctl = ~0ull;
}

std::optional<CpuidRegs> Processor::Cpuid(std::uint32_t leaf) const {
    if (!config_.cpuid) return std::nullopt;
    auto find = [this](std::uint32_t l) -> std::optional<CpuidRegs> {
        auto it = config_.leaves.find(l);
        if (it == config_.leaves.end()) return std::nullopt;
        return it->second;
    };
    const std::uint32_t max_standard = find(0) ? find(0)->eax : 0;
    const auto ext0 = find(kExtendedBase);
    const std::uint32_t max_extended = ext0 ? ext0->eax : 0;

    // An extended leaf counts only if leaf 80000000h exists and names a maximum in the extended
    // range. With the Pentium III tables, whose highest leaf is 3, both leaf 7 and leaf 80000000h
    // answer leaf 3. A leaf in range but absent from the table answers zeros.
    bool in_range = leaf < kExtendedBase ? leaf <= max_standard
                                         : (max_extended >= kExtendedBase && leaf <= max_extended);
    std::uint32_t answered = in_range ? leaf : max_standard;
    CpuidRegs regs = find(answered).value_or(CpuidRegs{});

    // Once software has disabled the serial number it is gone until reset.
    auto ctl = config_.msrs.find(msr::kBblCrCtl);
    bool psn_off = ctl != config_.msrs.end() && (ctl->second & kPsnDisabled);
    if (psn_off) {
        // The tests use the leaf answered, not the one asked for, so an out-of-range request that
        // falls back to leaf 3 can't reveal the serial number either. Leaf 0 still names 3 as the
        // highest leaf.
        if (answered == 1) regs.edx &= ~kPsnFeature;
        if (answered == 3) regs = CpuidRegs{};
    }
    return regs;
}

// Splits an MSR number into bank and register: 40Ah is offset 10, so bank 2, register 2 (ADDR).
// The outputs are set only when the result is true.
bool Processor::BankRegister(std::uint32_t index, unsigned* bank, unsigned* reg) const {
    if (index < msr::kMc0Ctl) return false;
    std::uint32_t off = index - msr::kMc0Ctl;
    if (off / 4 >= banks_.size()) return false;
    *bank = off / 4;
    *reg = off % 4;
    return true;
}

std::optional<std::uint64_t> Processor::ReadMsr(std::uint32_t index) const {
    // Without banks, the machine-check numbers are treated like other MSRs and exist only if the
    // configuration lists them.
    if (!banks_.empty()) {
        // MCG_CTL present (bit 8) on the P6 family.
        if (index == msr::kMcgCap) return static_cast<std::uint64_t>(banks_.size()) | 0x100;
        if (index == msr::kMcgStatus) return mcg_status_;
        if (index == msr::kMcgCtl) return mcg_ctl_;
        unsigned bank, reg;
        if (BankRegister(index, &bank, &reg)) {
            const Bank& b = banks_[bank];
            const std::uint64_t values[4] = {b.ctl, b.status, b.addr, b.misc};
            return values[reg];
        }
    }
    auto it = config_.msrs.find(index);
    if (it == config_.msrs.end()) return std::nullopt;
    return it->second;
}

bool Processor::WriteMsr(std::uint32_t index, std::uint64_t value) {
    if (!banks_.empty()) {
        if (index == msr::kMcgCap) return false;
        if (index == msr::kMcgStatus) {
            mcg_status_ = value;
            return true;
        }
        if (index == msr::kMcgCtl) {
            mcg_ctl_ = value;
            return true;
        }
        unsigned bank, reg;
        if (BankRegister(index, &bank, &reg)) {
            Bank& b = banks_[bank];
            switch (reg) {
                case 0: b.ctl = value; return true;
                case 1:
                    // Only zero may be written to a P6 bank's status; a
                    // queued report then becomes visible.
                    if (value != 0) return false;
                    b.status = 0;
                    // Each clearing write uses up one queued copy. A report injected with repeat 2
                    // therefore takes three zero writes before the status stays 0.
                    if (b.pending) {
                        --b.pending;
                        b.status = b.pending_status;
                    }
                    return true;
                case 2: b.addr = value; return true;
                default: b.misc = value; return true;
            }
        }
    }
    auto it = config_.msrs.find(index);
    // A write never creates a register; an MSR has to be in the configuration to be writable.
    if (it == config_.msrs.end()) return false;
    if (index == msr::kBblCrCtl) value |= it->second & kPsnDisabled;  // sticky
    it->second = value;
    return true;
}

bool Processor::InjectMachineCheck(unsigned bank, std::uint64_t status, unsigned repeat) {
    if (bank >= banks_.size()) return false;
    Bank& b = banks_[bank];
    status |= msr::kStatusValid;
    // The error already in the bank keeps its status and gains only the overflow bit. The new
    // status can then show up only through queued copies.
    if (b.status & msr::kStatusValid) {
        b.status |= msr::kStatusOverflow;
    } else {
        b.status = status;
    }
    // One status serves the whole queue, so a later report also changes what earlier queued copies
    // will show.
    b.pending_status = status;
    b.pending += repeat;
    return true;
}

namespace {

// Four characters of a text as one register, the first in the low byte.
std::uint32_t Chars(const char* s) {
    // The casts through unsigned char stop a character above 7Fh from sign-extending over the
    // higher bytes. "Genu" becomes 756E6547h.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

}  // namespace

ProcessorConfig PentiumIiiConfig() {
    ProcessorConfig c;
    // Leaf 0: the highest leaf, then "GenuineIntel" in EBX, EDX, ECX.
    c.leaves[0] = CpuidRegs{3, Chars("Genu"), Chars("ntel"), Chars("ineI")};
    // Signature 0673h; FPU, VME, DE, PSE, TSC, MSR, PAE, MCE, CX8, SEP, MTRR,
    // PGE, MCA, CMOV, PAT, PSE-36, PSN, MMX, FXSR, SSE.
    c.leaves[1] = CpuidRegs{0x00000673, 0, 0, 0x0387FBFF};
    // Descriptors: 16 KB L1 instruction (08h) and data (0Ch), 512 KB L2 (43h),
    // TLBs 01h-04h.
    c.leaves[2] = CpuidRegs{0x03020101, 0, 0, 0x0C040843};
    c.leaves[3] = CpuidRegs{0, 0, 0x4E6A2F11, 0x000C0DE1};
    // The entry must exist even though it is 0, or WriteMsr would refuse the write that disables
    // the serial number.
    c.msrs[msr::kBblCrCtl] = 0;
    // L2 configured (bit 0), enabled (bit 8) and ECC-checked (bit 5).
    c.msrs[msr::kBblCrCtl3] = 0x0000000000040121ull;
    c.mca_banks = 5;
    return c;
}

std::string ProcessorDevice::Change(std::string_view key, std::string_view value) {
    std::int64_t n = 0;
    if (key == "machine_check_repeat") {
        if (!ChangeNumber(value, 0, 1000, n)) return BadValue(key, value, "a count 0..1000");
        repeat_ = static_cast<unsigned>(n);
        return {};
    }
    if (key != "machine_check") return Device::Change(key, value);
    // Without a colon, find returns npos and substr takes the whole value, so `2` means bank 2
    // with the default status.
    std::string_view bank_text = value.substr(0, value.find(':'));
    std::uint64_t status = kCacheErrorStatus;
    if (bank_text.size() < value.size()) {
        std::int64_t s = 0;
        // Status values are 64-bit; the reader's numbers stop at 63 bits.
        if (!ParseNumber(value.substr(bank_text.size() + 1), s)) return BadValue(key, value, "BANK or BANK:STATUS");
        // Bit 63 need not be given, since InjectMachineCheck sets it.
        status = static_cast<std::uint64_t>(s);
    }
    if (!ChangeNumber(bank_text, 0, 31, n) || !processor_.InjectMachineCheck(static_cast<unsigned>(n), status, repeat_))
        return BadValue(key, value, "a bank below " + std::to_string(processor_.BankCount()));
    // The repeat count serves one accepted report. A refused one leaves it in place for the next
    // attempt.
    repeat_ = 0;
    return {};
}

std::string ThermalDevice::Change(std::string_view key, std::string_view value) {
    std::int64_t n = 0;
    if (key == "state") {
        if (!ChangeNumber(value, 0, 0xFFFFFFFFll, n)) return BadValue(key, value, "a 32-bit state");
        thermal_.state = static_cast<std::uint32_t>(n);
        return {};
    }
    bool on = false;
    if (key == "supported") {
        if (!ChangeBool(value, on)) return BadValue(key, value, "true or false");
        thermal_.supported = on;
        return {};
    }
    return Device::Change(key, value);
}

std::string DumpCpuid(const Processor& processor, unsigned number) {
    auto highest = processor.Cpuid(0);
    if (!highest) return {};
    std::string text = "CPU " + std::to_string(number) + ":\n";
    auto row = [&](std::uint32_t leaf) {
        CpuidRegs r = processor.Cpuid(leaf).value_or(CpuidRegs{});
        char line[96];
        std::snprintf(line, sizeof line, "   0x%08x 0x00: eax=0x%08x ebx=0x%08x ecx=0x%08x edx=0x%08x\n", leaf, r.eax, r.ebx,
                      r.ecx, r.edx);
        text += line;
    };
    // Leaves past a bounded count are not dumped: a description's highest
    // leaf is its own and may be anything.
    constexpr std::uint32_t kMostLeaves = 64;
    for (std::uint32_t leaf = 0; leaf <= highest->eax && leaf < kMostLeaves; ++leaf) row(leaf);
    const std::uint32_t extended = processor.Cpuid(kExtendedBase).value_or(CpuidRegs{}).eax;
    // Printed even for a processor without extended leaves, where the row repeats the highest
    // standard leaf. For the Pentium III tables that is leaf 3, whose EAX of 0 keeps the loop
    // below from running.
    row(kExtendedBase);
    if (extended > kExtendedBase)
        for (std::uint32_t leaf = kExtendedBase + 1; leaf <= extended && leaf < kExtendedBase + kMostLeaves; ++leaf) row(leaf);
    return text;
}

Processor* FindProcessor(Machine& machine, unsigned index) {
    auto* device = dynamic_cast<ProcessorDevice*>(machine.FindDevice("cpu" + std::to_string(index)));
    return device ? &device->Model() : nullptr;
}

std::uint32_t ProcessorAffinityMask(Machine& machine) {
    std::uint32_t mask = 0;
    // Stops at the first missing index, so processors must be numbered from 0 without gaps: cpu0
    // and cpu1 give 3, while cpu0 and cpu2 give 1.
    for (unsigned i = 0; i < 32 && FindProcessor(machine, i); ++i) mask |= 1u << i;
    return mask;
}

}  // namespace simpc
