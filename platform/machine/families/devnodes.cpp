// The device nodes of the machine, from its description: the system board
// with the ROM, the clock and the keyboard controller, and the ISA bus with
// the serial and parallel ports of the BIOS data area and the diskette
// controller with its drives. The description has no section of its own for them.
#include "description.h"
#include "devnodes.h"
#include "machine.h"

namespace simpc {
namespace {

Devnode Node(const char* key, const char* class_name, const char* driver, int parent) {
    Devnode node;
    node.hardware_key = key;
    node.class_name = class_name;
    node.driver = driver;
    node.parent = parent;
    return node;
}

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription& description) {
    auto config = std::make_unique<DevnodeConfig>();
    if (section.Present()) section.Error("", "the device nodes are made from the description's ports");
    auto& nodes = config->nodes;

    Devnode board = Node("Root\\*PNP0C01\\0000", "System", "System\\0000", -1);
    board.memory.push_back({0xF0000, 0xFFFFF, 1, 0xFFFF0000u});
    board.nt_service = "";
    nodes.push_back(board);
    Devnode clock = Node("BIOS\\*PNP0B00\\0000", "System", "System\\0001", 0);
    clock.io.push_back({0x70, 0x71, 0xFFFE});
    clock.irq.push_back(8);
    nodes.push_back(clock);
    Devnode keyboard = Node("BIOS\\*PNP0303\\0000", "Keyboard", "Keyboard\\0000", 0);
    keyboard.io.push_back({0x60, 0x60, 0xFFFF});
    keyboard.io.push_back({0x64, 0x64, 0xFFFF});
    keyboard.irq.push_back(1);
    keyboard.nt_service = "i8042prt";
    nodes.push_back(keyboard);

    const int isa = static_cast<int>(nodes.size());
    nodes.push_back(Node("Root\\*PNP0A00\\0000", "System", "System\\0002", -1));
    int serial = 0;
    for (std::uint16_t base : description.bda.serial) {
        if (base == 0) continue;
        std::string index = std::to_string(serial);
        Devnode port = Node(("BIOS\\*PNP0501\\000" + index).c_str(), "Ports", ("Ports\\000" + index).c_str(), isa);
        port.io.push_back({base, static_cast<std::uint16_t>(base + 7), 0xFFF8});
        port.irq.push_back(base == 0x3F8 || base == 0x3E8 ? 4 : 3);
        port.nt_service = "Serenum";
        port.port_name = "COM" + std::to_string(++serial);
        nodes.push_back(port);
    }
    int parallel = 0;
    for (std::uint16_t base : description.bda.parallel) {
        if (base == 0) continue;
        std::string index = std::to_string(parallel);
        Devnode port = Node(("BIOS\\*PNP0400\\000" + index).c_str(), "Ports",
                                ("Ports\\00" + std::to_string(10 + parallel)).c_str(), isa);
        port.io.push_back({base, static_cast<std::uint16_t>(base + 7), 0xFFF8});
        if (parallel == 0) port.irq.push_back(7);
        port.nt_service = "Parport";
        port.port_name = "LPT" + std::to_string(++parallel);
        nodes.push_back(port);
    }
    Devnode diskette = Node("BIOS\\*PNP0700\\0000", "fdc", "fdc\\0000", isa);
    diskette.io.push_back({0x3F0, 0x3F5, 0xFFF8});
    diskette.irq.push_back(6);
    diskette.dma.push_back(2);
    diskette.nt_service = "Fdc";
    const int fdc = static_cast<int>(nodes.size());
    nodes.push_back(diskette);
    // The controller's drives, without resources of their own.
    for (int n = 0, count = 0; n < 2; ++n) {
        if ((n == 0 ? description.diskettes.a : description.diskettes.b) == 0) continue;
        std::string index = std::to_string(count++);
        Devnode drive = Node(("FLOP\\GENERIC_NEC__FLOPPY_DISK_\\BIOS&*PNP0700&000" + index).c_str(), "DiskDrive",
                             ("DiskDrive\\000" + index).c_str(), fdc);
        nodes.push_back(drive);
    }
    return config;
}

}  // namespace

const DevnodeConfig* FindDevnodes(const MachineDescription& description) {
    return FindConfig<DevnodeConfig>(description, "devnodes");
}

}  // namespace simpc

SIMPC_FAMILY(devnodes, "devnodes", &simpc::Parse, nullptr)
