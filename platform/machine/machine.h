// The simulated PC: its description, its physical memory with the firmware
// built into it, and the device models. BIOS interrupts, 32-bit service and
// protected-mode entry calls and port I/O are dispatched to C++ handlers that
// the firmware and the device families register.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bios_registers.h"
#include "description.h"
#include "firmware.h"
#include "scenario.h"

namespace simpc {

class Cmos;
class PciBus;

// One range of I/O ports served by one device. width is 1, 2 or 4 bytes.
struct PortHandler {
    std::function<std::uint32_t(std::uint16_t port, int width)> in;
    std::function<void(std::uint16_t port, int width, std::uint32_t value)> out;
};

class Machine {
public:
    struct CreateResult {
        std::unique_ptr<Machine> machine;  // null on error
        std::string error;
    };
    // Builds the device models and the firmware into memory of its own.
    static CreateResult Create(std::shared_ptr<const MachineDescription> description);
    // Runs the description's scenario on a machine of its own, as a start
    // checks it; false with the steps that fail.
    static bool RehearseScenario(const std::shared_ptr<const MachineDescription>& description, std::string& error);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineDescription& Description() const { return *description_; }
    const FirmwareFacts& Facts() const { return facts_; }

    // Builds the firmware into `image` (arena::kPhysicalSize bytes, physical
    // address p at offset p) and serves physical memory from it from now on,
    // so the machine server can hand its shared arena over.
    bool BuildFirmware(std::span<std::uint8_t> image, std::string* why = nullptr);
    std::span<std::uint8_t> Physical() { return physical_; }
    std::span<const std::uint8_t> Physical() const { return physical_; }
    // Where the firmware put its tables.
    firmware::Layout& FirmwareLayout() { return layout_; }
    const firmware::Layout& FirmwareLayout() const { return layout_; }
    // Copies physical memory (and, for reads, the flash part's window just
    // below 4 GB); false when the range lies outside it.
    bool ReadPhysical(std::uint32_t address, std::span<std::uint8_t> out) const;
    bool WritePhysical(std::uint32_t address, std::span<const std::uint8_t> in);

    // --- BIOS calls -------------------------------------------------------
    // A software interrupt with real-mode addressing (segment * 16 + offset).
    void Interrupt(int vector, BiosRegisters& regs);
    // The same with the caller's own addressing (protected-mode callers).
    void Interrupt(int vector, BiosRegisters& regs, const BiosAddressing& addressing);
    // A far call to a firmware entry point (linear address): the BIOS32
    // directory, a 32-bit service, the 16-bit protected-mode entries.
    // False when nothing lives at that address.
    bool CallEntry(std::uint32_t linear, BiosRegisters& regs, const BiosAddressing& addressing);
    bool CallEntry(std::uint32_t linear, BiosRegisters& regs);
    // A call of the Plug and Play BIOS protected-mode entry: the frame is
    // its stack parameters, first parameter first (u16 function, then the
    // function's own; the driver puts the BIOS data selector in its last
    // word). Answers AX: 0 done, 82h function not supported.
    std::uint16_t CallPnp(std::span<const std::uint8_t> frame, const BiosAddressing& addressing);
    using PnpHandler = std::function<std::uint16_t(std::span<const std::uint8_t> frame, const BiosAddressing&)>;
    void OnPnpFunction(std::uint16_t function, PnpHandler handler);

    // Real-mode addressing over this machine's physical memory.
    const BiosAddressing& RealMode() const { return real_mode_; }

    // Registers the handler of one interrupt function: it serves calls whose
    // AX, masked with `mask`, equals `ax` (mask FF00h: by AH alone). An
    // exact match is preferred over a masked one.
    void OnInterrupt(int vector, std::uint16_t ax, BiosHandler handler, std::uint16_t mask = 0xFFFF);
    // Registers a far-call entry point at a linear address.
    void OnEntry(std::uint32_t linear, BiosHandler handler);

    // --- Ports ------------------------------------------------------------
    std::uint32_t In(std::uint16_t port, int width);
    void Out(std::uint16_t port, int width, std::uint32_t value);
    void OnPorts(std::uint16_t first, std::uint16_t count, PortHandler handler);

    // --- Devices and changes ---------------------------------------------
    void AddDevice(std::unique_ptr<Device> device);
    Device* FindDevice(std::string_view name);
    std::vector<std::string> DeviceNames() const;
    // Changes one item of a device's state (the tool and the scenario);
    // answers an error text, empty when done.
    std::string Change(std::string_view device, std::string_view key, std::string_view value);

    // Machine time in milliseconds since start. The server's clock moves it.
    std::uint64_t Now() const { return now_ms_; }
    // Moves machine time forward to `ms`, firing every scenario event due
    // on the way, in order. Answers the errors of events that failed.
    std::vector<std::string> AdvanceTo(std::uint64_t ms);
    // The machine time of the next scenario event, or UINT64_MAX.
    std::uint64_t NextEventTime() const;

    // --- Firmware parts ---------------------------------------------------
    Cmos& cmos() { return *cmos_; }
    const Cmos& cmos() const { return *cmos_; }
    PciBus& pci() { return *pci_; }
    const PciBus& pci() const { return *pci_; }

    // --- Dumps for the tool ----------------------------------------------
    // Writes the SMBIOS table to `path` in the form `dmidecode --from-dump`
    // reads; answers an error text, empty when written.
    std::string DumpSmbios(const std::string& path) const;
    // Hex rows ("00000010: 40 00 ..."): both CMOS banks; the 256 bytes of a
    // PCI function (empty when absent); a range of physical memory (empty
    // when outside it).
    std::string DumpCmos() const;

    // The last entry into the firmware from protected mode, as the caller's
    // processor (the kernel services' model of it) reports it, with the
    // master PIC's mask read at that moment: what a caller must set up
    // before a BIOS runs, for the tests of those callers.
    void NoteFirmwareEntry(bool interrupts, bool critical_section, bool stack_clear);
    std::string DumpFirmwareEntry() const;
    std::string DumpPci(int bus, int device, int function) const;
    // Every function as `lspci -xxx` prints it (a header line, then 16-byte
    // rows), the form `lspci -F` reads.
    std::string DumpPciListing() const;
    std::string DumpPhysical(std::uint32_t address, std::uint32_t length) const;

private:
    explicit Machine(std::shared_ptr<const MachineDescription> description);
    bool Build(std::string& error);

    std::shared_ptr<const MachineDescription> description_;
    FirmwareFacts facts_;
    std::vector<std::uint8_t> own_memory_;
    std::span<std::uint8_t> physical_;
    BiosAddressing real_mode_;
    firmware::Layout layout_;

    struct InterruptEntry {
        std::uint16_t ax, mask;
        BiosHandler handler;
    };
    std::map<int, std::vector<InterruptEntry>> interrupts_;
    std::map<std::uint32_t, BiosHandler> entries_;
    std::map<std::uint16_t, PnpHandler> pnp_;
    struct FirmwareEntry {
        std::uint32_t count = 0;
        std::uint8_t pic_mask = 0;
        bool interrupts = false, critical_section = false, stack_clear = false;
    } entry_;
    struct PortRange {
        std::uint16_t first, count;
        PortHandler handler;
    };
    std::vector<PortRange> ports_;

    std::vector<std::unique_ptr<Device>> devices_;
    std::unique_ptr<Cmos> cmos_;
    std::unique_ptr<PciBus> pci_;

    std::uint64_t now_ms_ = 0;
    Scenario scenario_;
};

// Rows of 16 bytes: "ADDRESS: xx xx ... xx".
std::string HexRows(std::span<const std::uint8_t> bytes, std::uint32_t first_address);

}  // namespace simpc
