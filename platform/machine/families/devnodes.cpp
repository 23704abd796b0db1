// The device nodes of the machine (devnodes.h): made from the description
// once the machine's devices exist, then changed by the `devnodes` list.
//
// Adding a kind of node: write a maker below (it appends its nodes from the
// description or the machine's models, parents before children), call it
// from DeviceTree::Build, and say in machines/README.md what nodes it makes.
// The views (the configuration manager, the registry of both platforms, the
// tool) need nothing more unless the kind brings a device map of its own.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <map>

#include "description.h"
#include "devnodes.h"
#include "machine.h"
#include "machine/ata.h"
#include "machine/display.h"
#include "machine/dock.h"
#include "machine/network.h"
#include "machine/video.h"
#include "machine/pccard.h"
#include "pci.h"
#include "usb.h"

namespace simpc {
namespace {

using Nodes = std::vector<Devnode>;

// Fills the fields that the makers share. `parent` is an index into the same list, with -1 for the
// root. pnp_bios starts out true, so a maker whose node does not come from the BIOS node list has
// to clear it; the nt_ fields stay at their defaults until the maker sets them.
Devnode Node(std::string name, std::string key, std::string class_name, std::string driver, int parent,
             std::string description) {
    Devnode node;
    node.name = std::move(name);
    node.hardware_key = std::move(key);
    node.class_name = std::move(class_name);
    node.driver = std::move(driver);
    node.parent = parent;
    node.description = std::move(description);
    node.pnp_bios = true;
    return node;
}

// Returns the new node's index, which the makers pass on as the parent of its children. Parents
// are stored as plain indices, so the tree's own list only grows at its end: erasing or inserting
// in the middle would redirect each later link.
int Append(Nodes& nodes, Devnode node) {
    nodes.push_back(std::move(node));
    return static_cast<int>(nodes.size()) - 1;
}

// Zero-padded instance number: 0 gives "0000" and 100 gives "0100".
std::string Number4(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d", n);
    return text;
}

// The system board and what sits on it: the ROM, the clock, the keyboard.
void MakeBoard(Nodes& nodes) {
    // Has to be the first node appended: the clock, the keyboard, the dock and the PS/2 mouse name
    // the board as their parent by the literal index 0.
    Devnode board = Node("board", "Root\\*PNP0C01\\0000", "System", "System\\0000", -1, "System board");
    // The 64 KB below 1 MB. Flag 1 is what ReadResources stores for a writable window, and the
    // mask keeps the window on a 64 KB boundary.
    board.memory.push_back({0xF0000, 0xFFFFF, 1, 0xFFFF0000u});
    Append(nodes, board);
    Devnode clock = Node("clock", "BIOS\\*PNP0B00\\0000", "System", "System\\0001", 0, "System CMOS/real time clock");
    clock.io.push_back({0x70, 0x71, 0xFFFE});
    clock.irq.push_back({8});
    clock.nt_map_class = "Hardware Abstraction Layer";  // the HAL claims the clock on NT
    Append(nodes, clock);
    Devnode keyboard =
        Node("keyboard", "BIOS\\*PNP0303\\0000", "Keyboard", "Keyboard\\0000", 0, "Standard 101/102-Key Keyboard");
    // Two single-port ranges rather than 60h-64h, because the ports between them are not the
    // keyboard controller's.
    keyboard.io.push_back({0x60, 0x60, 0xFFFF});
    keyboard.io.push_back({0x64, 0x64, 0xFFFF});
    keyboard.irq.push_back({1});
    keyboard.nt_service = "i8042prt";
    // The port driver reports the keyboard's and the PS/2 mouse's resources
    // in one list.
    keyboard.nt_map_class = "KeyboardPort/PointerPort";
    // MakeMouse gives a PS/2 mouse the same class and device, so both nodes point at one resource
    // list; change the two places together.
    keyboard.nt_map_device = "\\Device\\KeyboardPort0";
    Append(nodes, keyboard);
}

// The docking station while the portable sits in it, below the board (its
// identity comes through the Plug and Play BIOS's function 5, not its node
// list).
Devnode DockNode(const DockConfig& dock) {
    // The id comes from the dock's configuration, and the node hangs below the board at index 0.
    // DeviceTree::Build and DockChanged both make the node here, so a dock present from the start
    // looks like one attached later.
    Devnode node = Node("dock", "BIOS\\*" + dock.id + "\\0000", "System", "System\\0020", 0,
                        dock.product.empty() ? "Docking station" : dock.product);
    node.pnp_bios = false;
    if (!dock.docked) node.status = DevnodeStatus::removed;
    return node;
}

// The ISA bus with the ports of the BIOS data area and the diskette
// controller with its drives.
int MakeIsa(Nodes& nodes, const MachineDescription& description) {
    // The index goes back to DeviceTree::Build, which passes it to the mouse, IDE and port makers
    // as their parent.
    const int isa = Append(nodes, Node("isa", "Root\\*PNP0A00\\0000", "System", "System\\0002", -1, "ISA bus"));
    int serial = 0;
    for (std::uint16_t base : description.bda.serial) {
        // Empty slots are skipped without using up a number, so names follow the ports found and
        // not the slots: bases 3F8h, 0, 3E8h give COM1 at 3F8h and COM2 at 3E8h.
        if (base == 0) continue;
        std::string com = "COM" + std::to_string(serial + 1);
        Devnode port = Node("com" + std::to_string(serial + 1), "BIOS\\*PNP0501\\" + Number4(serial), "Ports",
                            "Ports\\" + Number4(serial), isa, "Communications Port (" + com + ")");
        // Eight ports on an eight-port boundary: base 3F8h gives 3F8h-3FFh with mask FFF8h.
        port.io.push_back({base, static_cast<std::uint16_t>(base + 7), 0xFFF8});
        // The interrupt follows the address and not the COM number: 3F8h and 3E8h use IRQ 4, other
        // bases IRQ 3. A port at 3E8h that ends up as COM2 therefore still gets IRQ 4.
        port.irq.push_back({static_cast<std::uint8_t>(base == 0x3F8 || base == 0x3E8 ? 4 : 3)});
        port.nt_service = "Serenum";
        port.nt_map_class = "LOADED SERIAL DRIVER RESOURCES\\Serial";
        port.nt_map_device = "\\Device\\Serial" + std::to_string(serial);
        // MakeMouse finds a serial mouse's parent by this name, so it has to keep the form "COM"
        // plus number.
        port.port_name = com;
        Append(nodes, port);
        ++serial;
    }
    int parallel = 0;
    for (std::uint16_t base : description.bda.parallel) {
        // Numbered like the serial ports: a zero base is passed over and the next port found takes
        // the number.
        if (base == 0) continue;
        std::string lpt = "LPT" + std::to_string(parallel + 1);
        Devnode port = Node("lpt" + std::to_string(parallel + 1), "BIOS\\*PNP0400\\" + Number4(parallel), "Ports",
                            "Ports\\" + Number4(10 + parallel), isa, "Printer Port (" + lpt + ")");
        port.io.push_back({base, static_cast<std::uint16_t>(base + 7), 0xFFF8});
        // Only the first port found claims IRQ 7; further ones are listed without an interrupt.
        if (parallel == 0) port.irq.push_back({7});
        port.nt_service = "Parport";
        port.nt_map_class = "LOADED PARALLEL DRIVER RESOURCES\\Parport";
        port.nt_map_device = "\\Device\\ParallelPort" + std::to_string(parallel);
        port.port_name = lpt;
        Append(nodes, port);
        ++parallel;
    }
    Devnode diskette =
        Node("fdc", "BIOS\\*PNP0700\\0000", "fdc", "fdc\\0000", isa, "Standard Floppy Disk Controller");
    // Ends at 3F5h, as 3F6h is customarily the control port of the primary IDE channel.
    diskette.io.push_back({0x3F0, 0x3F5, 0xFFF8});
    diskette.irq.push_back({6});
    diskette.dma.push_back(2);
    diskette.nt_service = "Fdc";
    diskette.nt_map_class = "OtherDrivers\\Floppy";
    diskette.nt_map_device = "";
    const int fdc = Append(nodes, diskette);
    for (int n = 0, count = 0; n < 2; ++n) {
        // A drive type of 0 means no drive. `count` moves only for drives found, so a machine with
        // just drive B gets a single node "floppy0".
        if ((n == 0 ? description.diskettes.a : description.diskettes.b) == 0) continue;
        std::string index = std::to_string(count);
        // The instance part is the controller's own key with "&" in place of the backslashes and
        // the drive's index as last digit: "BIOS&*PNP0700&0001" for the second drive. A backslash
        // there would add a level to the key.
        Append(nodes, Node("floppy" + index, "FLOP\\GENERIC_NEC__FLOPPY_DISK_\\BIOS&*PNP0700&000" + index,
                           "DiskDrive", "DiskDrive\\000" + index, fdc, "GENERIC NEC  FLOPPY DISK"));
        ++count;
    }
    return isa;
}

// The `ports` section's modem (below the root, as one installed by hand)
// and infrared port (on the ISA bus, a Plug and Play BIOS node).
void MakePorts(Nodes& nodes, const PortsConfig& ports, int isa) {
    if (ports.modem.present) {
        Devnode modem = Node("modem", "Root\\Modem\\0000", "Modem", "Modem\\0000", -1, ports.modem.description);
        modem.pnp_bios = false;
        modem.mfg = "(Standard Modem Types)";
        modem.nt_service = "Modem";
        // The modem sits below the root, so the port it uses is recorded only here and not through
        // the parent link.
        modem.attached_to = ports.modem.port;
        modem.modem_type = ports.modem.device_type;
        Append(nodes, modem);
    }
    if (ports.infrared.present) {
        const InfraredConfig& ir = ports.infrared;
        Devnode node = Node("infrared", "BIOS\\*PNP0510\\0000", "Infrared", "Infrared\\0000", isa, ir.description);
        node.io.push_back({ir.base, static_cast<std::uint16_t>(ir.base + 7), 0xFFF8});
        node.irq.push_back({ir.irq});
        // A negative channel stands for no DMA; the node's list is then left empty.
        if (ir.dma >= 0) node.dma.push_back(static_cast<std::uint8_t>(ir.dma));
        Append(nodes, node);  // no NT instance: NT 4 has no infrared support
    }
}

// The mouse of the `mouse` section: on the keyboard controller (PS/2), on
// its serial port, or on the ISA bus (bus and InPort mice).
void MakeMouse(Nodes& nodes, const MouseConfig& mouse, int isa) {
    // Appending nothing is how this maker says there is no mouse. MouseChanged compares list sizes
    // to detect it, so at most one node may be appended here.
    if (!mouse.present) return;
    Devnode node;
    node.name = "mouse";
    node.class_name = "Mouse";
    node.driver = "Mouse\\0000";
    node.nt_map_class = "PointerPort";
    node.nt_map_device = "\\Device\\PointerPort0";
    node.nt_instance = "Root\\*PNP0F13\\0000";
    // A serial mouse hangs below the node whose port_name is its COM port, so the ports have to be
    // in the list already. With port 2 and a COM2 node, the parent is that node and the key ends
    // in "\1"; with no such node it falls back to the ISA bus and the key ends in "\0".
    if (mouse.type == 2) {
        int port = -1;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].port_name == "COM" + std::to_string(mouse.port)) port = static_cast<int>(i);
        node.hardware_key = "SERENUM\\PNP0F0C\\" + std::string(port >= 0 ? "1" : "0");
        node.parent = port >= 0 ? port : isa;
        node.description = "Standard Serial Mouse";
        node.nt_service = "Sermouse";
        node.nt_instance = "Root\\*PNP0F0C\\0000";
    } else if (mouse.type == 4) {
        node.hardware_key = "BIOS\\*PNP0F13\\0000";
        // Index 0 is the board, the same parent as the keyboard's.
        node.parent = 0;
        node.description = "Standard PS/2 Port Mouse";
        node.irq.push_back({mouse.irq});
        node.nt_service = "i8042prt";
        // Replaces the PointerPort defaults set above, because the port driver lists the PS/2
        // mouse together with the keyboard.
        node.nt_map_class = "KeyboardPort/PointerPort";
        node.nt_map_device = "\\Device\\KeyboardPort0";
    } else {
        node.hardware_key = "BIOS\\*PNP0F00\\0000";
        node.parent = isa;
        node.description = mouse.type == 3 ? "InPort Adapter Mouse" : "Standard Bus Mouse";
        // Bus and InPort mice share the four ports 23Ch-23Fh; the two differ in description and
        // service.
        node.io.push_back({0x23C, 0x23F, 0xFFFC});
        node.irq.push_back({mouse.irq});
        node.nt_service = mouse.type == 3 ? "Inport" : "Busmouse";
        node.nt_instance = "Root\\*PNP0F00\\0000";
    }
    Append(nodes, node);
}

// The IDE channels of the machine and their drives.
void MakeIde(Nodes& nodes, Machine& machine, int isa) {
    AtaController* ide = FindAtaController(machine);
    // A machine without an ATA controller simply gets no IDE nodes.
    if (ide == nullptr) return;
    for (unsigned c = 0; c < ide->ChannelCount(); ++c) {
        AtaChannel* channel = ide->Channel(c);
        static const char* const kNames[] = {"Primary", "Secondary", "Tertiary", "Quaternary"};
        Devnode node = Node("ide" + std::to_string(c), "BIOS\\*PNP0600\\" + Number4(static_cast<int>(c)), "hdc",
                            "hdc\\" + Number4(static_cast<int>(c)), isa,
                            std::string(kNames[c % 4]) + " IDE controller (single fifo)");
        node.pnp_bios = false;
        // Eight command ports and, as a range of its own, the one control port: a command base of
        // 1F0h gives 1F0h-1F7h.
        node.io.push_back({channel->CommandBase(), static_cast<std::uint16_t>(channel->CommandBase() + 7), 0xFFF8});
        node.io.push_back({channel->ControlBase(), channel->ControlBase(), 0xFFFF});
        node.irq.push_back({channel->Irq()});
        node.nt_service = "atapi";
        node.nt_map_class = "ScsiAdapter";
        node.nt_map_device = "\\Device\\ScsiPort" + std::to_string(c);
        // The channel goes in before its drives so that its index can be their parent.
        const int parent = Append(nodes, node);
        for (unsigned unit = 0; unit < 2; ++unit) {
            AtaDevice* drive = channel->Device(unit);
            if (drive == nullptr) continue;
            const AtaDeviceConfig& d = drive->Config();
            std::string model;
            // Forms the device id part of the key: "Disk 40 a" becomes "DISK_40_A". The cast to
            // unsigned char is needed because toupper is undefined for negative values, which a
            // plain char above 7Fh may have.
            for (char ch : d.model) model += ch == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            // Channel and unit keep two drives of the same model apart: the master of the second
            // channel gets "1&0".
            std::string where = std::to_string(c) + "&" + std::to_string(unit);
            Devnode disk = Node("ide" + std::to_string(c) + (unit == 0 ? ".master" : ".slave"),
                                (d.atapi ? "SCSI\\" : "ESDI\\") + model + "\\" + where, d.atapi ? "CDROM" : "DiskDrive",
                                std::string(d.atapi ? "CDROM\\" : "DiskDrive\\") + Number4(static_cast<int>(c * 2 + unit)),
                                parent, d.model);
            disk.pnp_bios = false;
            Append(nodes, disk);
        }
    }
}

// The PC Card sockets: a CardBus bridge on PCI for each ("pcicN", class
// PCMCIA) and below it the card's node ("pccardN.card"): a 16-bit card on
// the PCMCIA bus with the socket in its bus information, a CardBus card on
// PCI. A socket without a card, or with its card powered off, has the
// card's node removed.
std::string IdText(const std::string& text) {
    // A backslash separates the levels of a hardware key, so one inside a maker's or product's
    // name has to be replaced or it would split the id. Spaces become underscores too, and letters
    // turn upper case.
    std::string id;
    for (char ch : text) id += ch == ' ' || ch == '\\' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return id;
}

// Builds the node from the card's configuration alone, so MakePcCards and PcCardChanged get the
// same result for the same card. A CardBus card with manfid 104Ch in socket 0 gets
// "PCI\VEN_104C&DEV_0001\BUS_02&DEV_00&FUNC_00"; a 16-bit card there gets
// "PCMCIA\MAKER-PRODUCT\1", its last part being the socket counted from one.
Devnode PcCardNode(unsigned socket, const PcCardConfig& card, int bridge) {
    const std::string n = std::to_string(socket);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", card.manfid);
    const bool cardbus = card.socket_type == 2;
    const std::string id = cardbus ? "PCI\\VEN_" + std::string(hex) + "&DEV_0001\\BUS_0" + std::to_string(socket + 2) +
                                         "&DEV_00&FUNC_00"
                                   : "PCMCIA\\" + IdText(card.manufacturer) + "-" + IdText(card.product) + "\\" +
                                         std::to_string(socket + 1);
    // Driver keys from 200 on: the lower numbers are the board's and the PCI functions'.
    Devnode node = Node("pccard" + n + ".card", id, card.node_class, card.node_class + "\\" + Number4(200 + static_cast<int>(socket)),
                        bridge, card.product);
    node.mfg = card.manufacturer;
    node.pnp_bios = false;
    node.bus_type = cardbus ? 4 : 8;
    // Only a 16-bit card carries its socket here; for a CardBus card the socket shows in the BUS
    // part of the key.
    node.bus_number = cardbus ? 0 : socket;
    // The node stays in the list as removed, which keeps its index for the time a card is inserted
    // or powered again.
    if (!card.present || !card.powered) node.status = DevnodeStatus::removed;
    return node;
}

// Has to run after MakePci, whose PCMCIA class nodes it takes as the sockets' bridges.
void MakePcCards(Nodes& nodes, Machine& machine) {
    PcCardSockets* sockets = FindPcCardSockets(machine);
    if (sockets == nullptr) return;
    // The configuration space's CardBus bridges serve the sockets in order.
    std::vector<int> bridges;
    // The "pci." prefix restricts the search to nodes made by MakePci, and the indices are
    // collected before any bridge is added below.
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].name.rfind("pci.", 0) == 0 && nodes[i].class_name == "PCMCIA") bridges.push_back(static_cast<int>(i));
    for (unsigned n = 0; n < sockets->Sockets().size(); ++n) {
        // Bridges and sockets are paired by position. With one bridge in configuration space and
        // two sockets, socket 0 uses that bridge and socket 1 gets a "pcic1" node made for it
        // below the root.
        int parent = n < bridges.size() ? bridges[n] : -1;
        if (parent < 0) {
            Devnode bridge = Node("pcic" + std::to_string(n),
                                  "PCI\\VEN_104C&DEV_AC1B&SUBSYS_00000000&REV_00\\BUS_00&DEV_04&FUNC_0" + std::to_string(n),
                                  "PCMCIA", "PCMCIA\\" + Number4(static_cast<int>(n)), -1, "CardBus Controller");
            bridge.pnp_bios = false;
            bridge.bus_type = 4;
            parent = Append(nodes, bridge);
        }
        // Repeated for the sake of bridges that came from MakePci, which leaves bus_type alone.
        nodes[static_cast<std::size_t>(parent)].bus_type = 4;
        Append(nodes, PcCardNode(n, sockets->Socket(n)->card, parent));
    }
}

// The PCI functions of the configuration space, each below the bridge whose
// secondary bus it sits on, else below the PCI bus, with its decoded BARs
// and its routed interrupt line. Windows 98 names a function with subsystem
// ids by them and its revision too.
void MakePci(Nodes& nodes, Machine& machine) {
    const PciBus& pci = machine.pci();
    const std::vector<std::uint32_t> functions = pci.Functions();
    // With no functions there is not even a bus node, and later makers cope with its absence.
    if (functions.empty()) return;
    const bool subsystem_ids = machine.Description().personality == Personality::kWindows98;
    Devnode bus = Node("pci", "Root\\*PNP0A03\\0000", "System", "System\\0003", -1, "PCI bus");
    bus.pnp_bios = false;
    const int root = Append(nodes, bus);
    // Filled in as bridges are appended, so a bridge has to come before the functions of its
    // secondary bus in the list; a function whose bridge is not yet known lands below the PCI bus
    // node.
    std::map<int, int> secondary;  // bus number -> the node of its bridge
    std::map<std::string, int> per_class;
    for (std::uint32_t key : functions) {
        // The key packs bus, device and function as 8-5-3 bits: 00FAh is bus 0, device 31,
        // function 2, and 0108h is bus 1, device 1, function 0.
        const int b = static_cast<int>(key >> 8), d = static_cast<int>((key >> 3) & 31), f = static_cast<int>(key & 7);
        // A copy of the 256 configuration bytes. The pointer is dereferenced unchecked, which
        // relies on each key from Functions() having a space.
        const std::array<std::uint8_t, 256> s = *pci.Space(b, d, f);
        // Configuration space is little-endian: the byte at the lower offset is the low half.
        auto word = [&](int at) { return static_cast<unsigned>(s[at] | (s[at + 1] << 8)); };
        const PciFunctionFacts* facts = nullptr;
        for (const PciFunctionFacts& described : machine.Description().pci.functions)
            if (described.bus == b && described.device == d && described.function == f) facts = &described;
        char id[96], instance[40];
        // Bit 7 only marks a multifunction device; without the mask, a type 80h header would match
        // none of the layouts tested below.
        const int header = s[0x0E] & 0x7F;
        // The ids sit at 2Ch/2Eh in an ordinary header and at 40h/42h in a CardBus bridge's. A
        // PCI-to-PCI bridge, type 1, has neither, so zeros are used and the short form of the id
        // is chosen.
        const unsigned sub_vendor = header == 2 ? word(0x40) : header == 0 ? word(0x2C) : 0;
        const unsigned sub_id = header == 2 ? word(0x42) : header == 0 ? word(0x2E) : 0;
        if (subsystem_ids && (sub_vendor != 0 || sub_id != 0))
            std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X", word(0), word(2), sub_id,
                          sub_vendor, s[8]);
        else
            std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X", word(0), word(2));
        std::snprintf(instance, sizeof instance, "BUS_%02X&DEV_%02X&FUNC_%02X", b, d, f);
        const int base = s[0x0B], sub = s[0x0A];
        // Chosen from the PCI base class and subclass. Later steps depend on these names:
        // MakePcCards looks for "PCMCIA" and MakeDisplays for "Display".
        const char* class_name = base == 0x01 ? (sub == 0x01 ? "hdc" : "SCSIAdapter")
                                 : base == 0x02 ? "Net"
                                 : base == 0x03 ? "Display"
                                 : base == 0x04 ? "MEDIA"
                                 : base == 0x06 && sub == 0x07 ? "PCMCIA"
                                 : base == 0x0C && sub == 0x03 ? "USB"
                                 : "System";
        // Counted per class, so the first display function gets "Display\0100" and the first
        // network function "Net\0100".
        const int n = 100 + per_class[class_name]++;  // the numbers below 100 are the other nodes'
        char name[24];
        std::snprintf(name, sizeof name, "pci.%d.%d.%d", b, d, f);
        auto parent = secondary.find(b);
        Devnode node = Node(name, std::string(id) + "\\" + instance, class_name,
                            std::string(class_name) + "\\" + Number4(n), parent != secondary.end() ? parent->second : root,
                            facts != nullptr && !facts->name.empty() ? facts->name : "PCI Device");
        node.pnp_bios = false;
        // Left empty when the description names no service, which lets MakeNetworkServices fill it
        // in afterwards.
        node.nt_service = facts != nullptr ? facts->service : "";
        // Set to the full key because NtInstance() would otherwise put "Root" in place of the
        // "PCI" enumerator.
        node.nt_instance = node.hardware_key;
        node.nt_enum = true;
        // The interrupt line the BIOS routed to its pin: PCI interrupts are
        // level-triggered and may be shared (FFh or 0: none routed).
        if (s[0x3D] != 0 && s[0x3C] >= 1 && s[0x3C] <= 15) node.irq.push_back({s[0x3C], true, true});
        // Headers of type 0 have six base address registers, type 1 two; for the rest only the
        // first is read.
        const int bars = header == 0 ? 6 : header == 1 ? 2 : 1;
        for (int i = 0; i < bars; ++i) {
            const std::uint32_t bar = static_cast<std::uint32_t>(word(0x10 + 4 * i) | (word(0x12 + 4 * i) << 16));
            // The size comes from the described function, as the register holds just the base. A
            // register with no described size is left out of the node's resources.
            const std::uint32_t size = facts != nullptr && i < static_cast<int>(facts->bars.size()) ? facts->bars[i].size : 0;
            if (bar == 0 || size == 0) continue;
            if (bar & 1) {
                // Bit 0 marks an I/O register and the low two bits are not address. E001h with
                // size 100h gives E000h-E0FFh and mask FF00h; the mask is only right for a size
                // that is a power of two.
                const std::uint16_t at = static_cast<std::uint16_t>(bar & ~3u);
                node.io.push_back({at, static_cast<std::uint16_t>(at + size - 1), static_cast<std::uint16_t>(~(size - 1))});
            } else {
                // The low four bits of a memory register are flags. FD000008h with size 1000000h
                // gives FD000000h-FDFFFFFFh and mask FF000000h.
                const std::uint32_t at = bar & ~15u;
                node.memory.push_back({at, at + size - 1, 1, ~(size - 1)});
            }
        }
        const int index = Append(nodes, node);
        // Byte 19h is the secondary bus number in both bridge layouts; functions met later on that
        // bus take this node as parent.
        if (header == 1 || header == 2) secondary[s[0x19]] = index;
    }
}

// A network adapter of the `network` list drives the node it names with
// its product's service on Windows NT.
void MakeNetworkServices(Nodes& nodes, Machine& machine) {
    // Only a node without a service is filled, so a service from the PCI description wins, and so
    // does the first of two adapters naming one node. It runs before the `devnodes` edits, which
    // can still override it.
    for (const NetworkAdapter& adapter : NetworkAdapters(machine.Description()))
        for (Devnode& node : nodes)
            if (!adapter.node.empty() && node.name == adapter.node && node.nt_service.empty())
                node.nt_service = adapter.product;
}

// ---- the description's list ------------------------------------------------------

void ReadStatus(Reader& item, DevnodeEdit& edit) {
    int status = 0;
    // The number is cast straight to DevnodeStatus, so this table has to be kept in step with the
    // enum's values.
    if (item.Choice("status", status, {{"started", 0}, {"not_started", 1}, {"removed", 2}})) {
        edit.node.status = static_cast<DevnodeStatus>(status);
        edit.given.push_back("status");
    }
    if (item.Number("problem", edit.node.problem, 0, 0xFFFF)) edit.given.push_back("problem");
}

// Each list is marked as given by its key being there, not by how many entries it has. Apply then
// replaces the node's whole list with it; entries are not merged with those the makers set.
void ReadResources(Reader& item, DevnodeEdit& edit) {
    Devnode& node = edit.node;
    if (item.Has("io")) {
        edit.given.push_back("io");
        item.List("io", [&](Reader& r, std::size_t) {
            DevnodeIo io{0, 0, 0xFFFF};
            r.Require("base");
            r.Number("base", io.base);
            // Set between the two reads on purpose: a range without `end` becomes the single port
            // at `base`, and a given `end` then overrides it.
            io.end = io.base;
            r.Number("end", io.end);
            r.Number("alignment_mask", io.alignment_mask);
            if (io.end < io.base) r.Error("end", "below the base");
            node.io.push_back(io);
        });
    }
    if (item.Has("memory")) {
        edit.given.push_back("memory");
        item.List("memory", [&](Reader& r, std::size_t) {
            // Unless the item says otherwise, a window is writable and aligned to 4 KB.
            DevnodeMemory m{0, 0, 1, 0xFFFFF000u};
            bool writable = true;
            r.Require("base");
            r.Require("end");
            r.Number("base", m.base);
            r.Number("end", m.end);
            r.Bool("writable", writable);
            m.flags = writable ? 1 : 0;
            r.Number("alignment_mask", m.alignment_mask);
            if (m.end < m.base) r.Error("end", "below the base");
            node.memory.push_back(m);
        });
    }
    if (item.Has("irq")) {
        edit.given.push_back("irq");
        item.List("irq", [&](Reader& r, std::size_t) {
            DevnodeIrq irq{0};
            r.Require("number");
            r.Number("number", irq.number, 0, 15);
            r.Bool("level", irq.level);
            r.Bool("shared", irq.shared);
            node.irq.push_back(irq);
        });
    }
    if (item.Has("dma")) {
        edit.given.push_back("dma");
        item.Bytes("dma", node.dma, 7);
        for (std::uint8_t channel : node.dma)
            if (channel > 7) item.Error("dma", "DMA channels are 0-7");
    }
    // Looking at this item's lists alone is enough for the node as well, because Apply swaps them
    // in whole.
    if (node.io.size() > 20 || node.memory.size() > 9 || node.irq.size() > 7)
        item.Error("", "at most 9 memory windows, 20 I/O ranges and 7 IRQs");
}

// Only collects the edits. They cannot be applied yet, as the nodes they name are made after the
// machine's devices; DeviceTree::Build applies them in list order.
std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<DevnodeConfig>();
    if (!section.Present()) return config;
    section.Items([&](Reader& item, std::size_t) {
        DevnodeEdit edit;
        item.Require("name");
        item.String("name", edit.node.name, 32);
        struct Text {
            const char* key;
            std::string* out;
            std::size_t max;
        } const texts[] = {{"device_id", &edit.node.hardware_key, 200},
                           {"class", &edit.node.class_name, 32},
                           {"driver", &edit.node.driver, 64},
                           {"description", &edit.node.description, 120},
                           {"mfg", &edit.node.mfg, 120},
                           {"parent", &edit.parent_name, 32},
                           {"nt_service", &edit.node.nt_service, 32},
                           {"nt_instance", &edit.node.nt_instance, 200},
                           {"nt_map_class", &edit.node.nt_map_class, 64},
                           {"nt_map_device", &edit.node.nt_map_device, 64},
                           {"port_name", &edit.node.port_name, 8}};
        // The keys recorded in `given` are the same strings that Apply asks for, so a new text
        // field needs a row here and a line there.
        for (const Text& t : texts)
            if (item.String(t.key, *t.out, t.max)) edit.given.push_back(t.key);
        ReadStatus(item, edit);
        ReadResources(item, edit);
        if (item.Number("isa_slot", edit.node.isa_slot, 1, 15)) edit.given.push_back("isa_slot");
        if (item.Number("isa_function", edit.node.isa_function, 0, 7)) edit.given.push_back("isa_function");
        item.Finish();
        config->edits.push_back(std::move(edit));
    });
    return config;
}

// Tells a key that was written from one left out, which the value cannot show: `problem: 0` clears
// the number, while no `problem` key leaves it as it was.
bool Given(const DevnodeEdit& edit, std::string_view key) {
    return std::find(edit.given.begin(), edit.given.end(), key) != edit.given.end();
}

// Applies one item; an error text for what cannot be.
std::string Apply(Nodes& nodes, const DevnodeEdit& edit) {
    // Three cases in one number: -2 means the edit names no parent, -1 the root, and 0 or more a
    // node's index. A plain -1 for "not named" would move each edited node to the root.
    int parent = -2;
    if (!edit.parent_name.empty()) {
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].name == edit.parent_name) parent = static_cast<int>(i);
        // "root" is accepted as a name only when no node carries it, since the search over the
        // nodes comes first.
        if (parent == -2 && edit.parent_name != "root") return "devnodes: no node '" + edit.parent_name + "'";
        if (parent == -2) parent = -1;
    }
    auto existing = std::find_if(nodes.begin(), nodes.end(), [&](const Devnode& n) { return n.name == edit.node.name; });
    if (existing == nodes.end()) {
        // A name that matches no node makes a new one, which cannot do without a hardware key: the
        // registry views and FindId identify it by that. A mistyped name of an existing node is
        // usually caught here too.
        if (edit.node.hardware_key.empty()) return "devnodes: the new node '" + edit.node.name + "' needs a device_id";
        Devnode node = edit.node;
        node.parent = parent == -2 ? -1 : parent;
        // Goes to the end, so a parent found above is sure to precede it.
        nodes.push_back(node);
        return {};
    }
    Devnode& n = *existing;
    const Devnode& e = edit.node;
    if (parent != -2) {
        // Keeps parents before children, which the single forward passes that spread "removed"
        // depend on. Moving "isa" below "com1" fails here, and so does making a node its own
        // parent. The test comes before the first assignment, so a rejected edit leaves the node
        // untouched.
        if (parent >= existing - nodes.begin()) return "devnodes: '" + n.name + "' must come after its parent";
        n.parent = parent;
    }
    // From here on only the keys written in the item are copied; the rest keeps what the makers
    // set.
    if (Given(edit, "device_id")) n.hardware_key = e.hardware_key;
    if (Given(edit, "class")) n.class_name = e.class_name;
    if (Given(edit, "driver")) n.driver = e.driver;
    if (Given(edit, "description")) n.description = e.description;
    if (Given(edit, "mfg")) n.mfg = e.mfg;
    if (Given(edit, "nt_service")) n.nt_service = e.nt_service;
    if (Given(edit, "nt_instance")) n.nt_instance = e.nt_instance;
    if (Given(edit, "nt_map_class")) n.nt_map_class = e.nt_map_class;
    if (Given(edit, "nt_map_device")) n.nt_map_device = e.nt_map_device;
    if (Given(edit, "port_name")) n.port_name = e.port_name;
    if (Given(edit, "status")) n.status = e.status;
    if (Given(edit, "problem")) n.problem = e.problem;
    if (Given(edit, "io")) n.io = e.io;
    if (Given(edit, "memory")) n.memory = e.memory;
    if (Given(edit, "irq")) n.irq = e.irq;
    if (Given(edit, "dma")) n.dma = e.dma;
    if (Given(edit, "isa_slot")) n.isa_slot = e.isa_slot;
    if (Given(edit, "isa_function")) n.isa_function = e.isa_function;
    return {};
}

void Build(const FamilyConfig& base, Machine& machine) {
    // The cast holds because the registration at the end pairs this function with Parse, which
    // returns a DevnodeConfig. The tree is still empty at this point; its nodes are made at the
    // first call to Nodes().
    auto tree = std::make_unique<DeviceTree>(machine, static_cast<const DevnodeConfig&>(base));
    if (const MouseConfig* mouse = FindMouse(machine.Description())) tree->SetMouseSource(*mouse);
    machine.AddDevice(std::move(tree));
}

// Compares without regard to ASCII case. The length test has to come first, as std::equal with
// three iterators reads as many characters from b as a has.
bool IEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The display adapters of `video`, each below the root with the monitor of
// its display below it ("Default_Monitor" when the monitor gives no block).
void MakeDisplays(Nodes& nodes, Machine& machine) {
    const std::vector<VideoAdapter> adapters = VideoAdapters(machine.Description());
    for (std::size_t n = 0; n < adapters.size(); ++n) {
        const std::string i = Number4(static_cast<int>(n));
        // The configuration space's n-th display function is the adapter, if it has one.
        int parent = -1;
        // Finds the n-th node of class Display. Adapters added by earlier rounds count too, which
        // keeps the numbering right: with one display function on PCI and two adapters, adapter 0
        // takes the PCI node, and adapter 1 finds no second one and gets "video1".
        for (std::size_t k = 0, seen = 0; k < nodes.size() && parent < 0; ++k)
            if (nodes[k].class_name == "Display" && seen++ == n) parent = static_cast<int>(k);
        if (parent < 0) {
            Devnode adapter;
            adapter.name = "video" + std::to_string(n);
            // The remainder keeps the function number a single digit from 0 to 7, as PCI has it.
            adapter.hardware_key = "PCI\\VEN_1002&DEV_4C4D&SUBSYS_00000000&REV_64\\BUS_01&DEV_00&FUNC_0" + std::to_string(n % 8);
            adapter.class_name = "Display";
            adapter.driver = "Display\\" + i;
            adapter.description = adapters[n].name;
            adapter.mfg = "(Standard display types)";
            adapter.nt_service = "vrnvideo";
            adapter.nt_instance = "PCI\\VEN_1002&DEV_4C4D\\" + std::to_string(n);
            parent = Append(nodes, adapter);
        }
        Display* display = FindDisplay(machine, static_cast<unsigned>(n));
        // An adapter without a connected display keeps its own node but gets no monitor below it.
        if (display == nullptr || !display->Present()) continue;
        std::optional<EdidBlock> edid = display->Edid();
        std::string model = "DEFAULT_MONITOR";
        if (edid) {
            char id[16];
            // EDID bytes 8-9 hold three letters of five bits each, high byte first, with 1 for A:
            // 0443h splits into 1, 2, 3 and reads "ABC". The product code in bytes 10-11 is low
            // byte first, hence printed in reverse: 34h, 12h gives "ABC1234".
            unsigned w = (*edid)[8] << 8 | (*edid)[9];
            std::snprintf(id, sizeof id, "%c%c%c%02X%02X", static_cast<char>(((w >> 10) & 31) + 64),
                          static_cast<char>(((w >> 5) & 31) + 64), static_cast<char>((w & 31) + 64), (*edid)[11],
                          (*edid)[10]);
            model = id;
        }
        Devnode monitor;
        monitor.name = "monitor" + std::to_string(n);
        monitor.hardware_key = "MONITOR\\" + model + "\\" + i;
        monitor.class_name = "Monitor";
        monitor.driver = "Monitor\\" + i;
        monitor.description = edid ? "Plug and Play Monitor" : "Default Monitor";
        monitor.mfg = "(Standard monitor types)";
        monitor.parent = parent;
        monitor.nt_service = "monitor";
        monitor.nt_instance = "Display\\" + model + "\\" + i;
        Append(nodes, monitor);
    }
}

}  // namespace

// An explicit instance wins. Otherwise the enumerator in front of the first backslash is replaced
// by "Root": "BIOS\*PNP0501\0000" becomes "Root\*PNP0501\0000". A key without a backslash is put
// behind "Root\" whole.
std::string Devnode::NtInstance() const {
    if (!nt_instance.empty()) return nt_instance;
    std::size_t at = hardware_key.find('\\');
    return "Root\\" + (at == std::string::npos ? hardware_key : hardware_key.substr(at + 1));
}

// Makes the list in an order the makers depend on: the board first for index 0, ISA before the
// serial mouse that looks for its COM port, and PCI before the network services, PC Cards and
// displays that search its nodes. The description's edits follow, so they can change whatever was
// made. The last pass marks nodes below removed ones; one pass is enough because parents precede
// children.
void DeviceTree::Build() {
    // Set before the work starts, so that a call to Nodes() from within the build returns the list
    // so far instead of building again.
    built_ = true;
    MakeBoard(nodes_);
    int isa = MakeIsa(nodes_, machine_.Description());
    MakeMouse(nodes_, mouse_, isa);
    MakeIde(nodes_, machine_, isa);
    MakePorts(nodes_, FindPorts(machine_.Description()), isa);
    MakePci(nodes_, machine_);
    MakeNetworkServices(nodes_, machine_);
    MakePcCards(nodes_, machine_);
    // Listeners are added here because before this point there are no nodes to update, and the
    // makers have just read the current state of the devices.
    if (PcCardSockets* sockets = FindPcCardSockets(machine_))
        sockets->AddChangeListener([this](unsigned socket) { PcCardChanged(socket); });
    MakeDisplays(nodes_, machine_);
    if (UsbBus* usb = FindUsbBus(machine_)) usb->MakeNodes(nodes_);
    if (auto* dock = dynamic_cast<DockDevice*>(machine_.FindDevice("dock"))) {
        // A portable that starts undocked gets no dock node; DockChanged adds one at the first
        // docking.
        if (dock->Config().docked) Append(nodes_, DockNode(dock->Config()));
        dock->AddChangeListener([this](const DockConfig& config) { DockChanged(config); });
    }
    // An edit may refer to a node that an earlier edit added. One that fails adds its text to
    // errors_, and the following ones are still applied.
    for (const DevnodeEdit& edit : config_.edits) {
        std::string error = Apply(nodes_, edit);
        if (!error.empty()) errors_ += error + "\n";
    }
    // Windows 2000 enumerates the Plug and Play ISA boards under their own
    // enumerator's key.
    if (machine_.Description().personality == Personality::kWindows2000)
        for (Devnode& node : nodes_)
            if (node.nt_instance.empty() && IEquals(std::string_view(node.hardware_key).substr(0, 7), "ISAPNP\\"))
                node.nt_instance = node.hardware_key;
    // A node below a removed one is gone too.
    for (Devnode& node : nodes_)
        if (node.parent >= 0 && !nodes_[static_cast<std::size_t>(node.parent)].Present())
            node.status = DevnodeStatus::removed;
}

// Builds on first use, after the machine's devices have been added. Methods that work on nodes_
// directly have to call this first, or they would see an empty list.
const std::vector<Devnode>& DeviceTree::Nodes() {
    if (!built_) Build();
    return nodes_;
}

// Calls Nodes() for its effect: errors arise while the edits are applied, so there are none to
// report before the build.
const std::string& DeviceTree::Errors() {
    Nodes();
    return errors_;
}

// Finds removed nodes as well. Here -1 means "not found", while IndexOf, StatusFlags and
// FirstChild take -1 as the root, so test the result before passing it on.
int DeviceTree::Find(std::string_view name) {
    const auto& nodes = Nodes();
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].name == name) return static_cast<int>(i);
    return -1;
}

// Unlike names, device ids are compared without regard to case. The -1 for "not found" needs the
// same care as Find's.
int DeviceTree::FindId(std::string_view device_id) {
    const auto& nodes = Nodes();
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (IEquals(nodes[i].hardware_key, device_id)) return static_cast<int>(i);
    return -1;
}

// A handle is kRootHandle plus 40h for each place in the list, counted from one: root + 40h is
// node 0 and root + 80h node 1. The root itself gives -1; a handle off the 40h grid, such as root
// + 50h, or past the end gives -2.
int DeviceTree::IndexOf(std::uint32_t handle) {
    if (handle == kRootHandle) return -1;
    const auto& nodes = Nodes();
    // The lower bound is tested first, since subtracting from a handle below the root's would wrap
    // around to a large value.
    if (handle < kRootHandle + 0x40u || (handle - kRootHandle) % 0x40u != 0) return -2;
    std::uint32_t index = (handle - kRootHandle) / 0x40u - 1;
    return index < nodes.size() ? static_cast<int>(index) : -2;
}

// A negative index counts as the root, which is reported as started. An index past the end is not
// caught here. The problem flag is set only for a node that is not started and has a problem
// number.
std::uint32_t DeviceTree::StatusFlags(int index) {
    if (index < 0) return kStatusStarted;
    const Devnode& node = Nodes()[static_cast<std::size_t>(index)];
    if (node.Started()) return kStatusStarted;
    return kStatusNotStarted | (node.problem != 0 ? kStatusHasProblem : 0);
}

// With -1 it returns the first node below the root. Removed nodes are skipped, and -2 means no
// child, because -1 is taken by the root.
int DeviceTree::FirstChild(int parent) {
    const auto& nodes = Nodes();
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].parent == parent && nodes[i].Present()) return static_cast<int>(i);
    return -2;
}

// Siblings come in list order. Starting from FirstChild and calling this until it returns -2
// visits each present child of a parent once. The root has no siblings.
int DeviceTree::NextSibling(int index) {
    const auto& nodes = Nodes();
    if (index < 0) return -2;
    for (std::size_t i = static_cast<std::size_t>(index) + 1; i < nodes.size(); ++i)
        if (nodes[i].parent == nodes[static_cast<std::size_t>(index)].parent && nodes[i].Present())
            return static_cast<int>(i);
    return -2;
}

void DeviceTree::Changed() {
    // Raised before the listeners run, so one that reads the generation sees the new number.
    ++generation_;
    for (auto& listener : listeners_) listener(*this);
}

// Returns an empty string on success and an error text otherwise. Removal is final on this path: a
// removed node is refused, and only SetPresence or the device change handlers bring it back. A
// started node has its problem number cleared, whatever was passed in.
std::string DeviceTree::SetStatus(int index, DevnodeStatus status, std::uint32_t problem) {
    Nodes();
    if (index < 0 || static_cast<std::size_t>(index) >= nodes_.size()) return "no such device node";
    if (!nodes_[static_cast<std::size_t>(index)].Present()) return "the node '" + nodes_[index].name + "' was removed";
    nodes_[static_cast<std::size_t>(index)].status = status;
    nodes_[static_cast<std::size_t>(index)].problem = status == DevnodeStatus::started ? 0 : problem;
    // Children come after their parent, so one pass from the next index on reaches all depths:
    // removing "isa" marks "com1", and then a serial mouse below "com1".
    if (status == DevnodeStatus::removed)
        for (std::size_t i = static_cast<std::size_t>(index) + 1; i < nodes_.size(); ++i)
            if (nodes_[i].parent >= 0 && !nodes_[static_cast<std::size_t>(nodes_[i].parent)].Present())
                nodes_[i].status = DevnodeStatus::removed;
    Changed();
    return {};
}

// The text form of SetStatus: `key` is a node's name and `value` the state wanted. "stopped"
// records kProblemDisabled, so the node shows a problem as well as not being started.
std::string DeviceTree::Change(std::string_view key, std::string_view value) {
    int index = Find(key);
    if (index < 0) return "no device node '" + std::string(key) + "'";
    if (value == "started") return SetStatus(index, DevnodeStatus::started, 0);
    if (value == "stopped") return SetStatus(index, DevnodeStatus::not_started, kProblemDisabled);
    if (value == "removed") return SetStatus(index, DevnodeStatus::removed, 0);
    return "bad value '" + std::string(value) + "' for '" + std::string(key) + "': expected started, stopped or removed";
}

// Sets several nodes at once and tells the listeners a single time at the end. Unlike SetStatus it
// can bring a removed node back, and it does not pass removal on to children, so the caller has to
// list those too. Names without a node are ignored.
void DeviceTree::SetPresence(const std::vector<std::pair<std::string, bool>>& presence) {
    Nodes();
    for (const auto& [name, present] : presence) {
        int index = Find(name);
        if (index < 0) continue;
        Devnode& node = nodes_[static_cast<std::size_t>(index)];
        node.status = present ? DevnodeStatus::started : DevnodeStatus::removed;
        node.problem = 0;
    }
    Changed();
}

void DeviceTree::MouseChanged() {
    // Makes sure the list exists before it is copied below.
    Nodes();
    int index = Find("mouse");
    // MakeMouse runs on a copy, because the old mouse has to be taken out for it and erasing from
    // nodes_ would shift the indices of the nodes behind it.
    std::vector<Devnode> made(nodes_);
    std::size_t before = made.size();
    if (index >= 0) made.erase(made.begin() + index);  // so its port is looked up afresh
    int isa = Find("isa");
    MakeMouse(made, mouse_, isa);
    // The list is as long as before MakeMouse ran, so nothing was appended. With 12 nodes
    // including a mouse, the copy shrinks to 11: still 11 means no mouse now, and 12 means
    // made.back() is the new one.
    if (made.size() == before - (index >= 0 ? 1 : 0)) {
        // No mouse now.
        if (index >= 0) nodes_[static_cast<std::size_t>(index)].status = DevnodeStatus::removed;
    } else if (index >= 0) {
        // Written into the old slot, so the mouse keeps its index and with it the handle callers
        // may hold.
        nodes_[static_cast<std::size_t>(index)] = made.back();
    } else {
        nodes_.push_back(made.back());
    }
    Changed();
}

void DeviceTree::DockChanged(const DockConfig& dock) {
    // Undocking keeps the node as removed, and docking again starts that same node, so its index
    // stays the same. Undocked with no node yet, the list is left as it is and only the listeners
    // are told.
    const int index = Find("dock");
    if (index < 0 && dock.docked)
        nodes_.push_back(DockNode(dock));  // docked for the first time: a new node
    else if (index >= 0)
        nodes_[static_cast<std::size_t>(index)].status = dock.docked ? DevnodeStatus::started : DevnodeStatus::removed;
    Changed();
}

void DeviceTree::PcCardChanged(unsigned socket) {
    PcCardSockets* sockets = FindPcCardSockets(machine_);
    int index = Find("pccard" + std::to_string(socket) + ".card");
    // Leaves without notifying when there is no node or socket to update.
    if (sockets == nullptr || index < 0 || sockets->Socket(socket) == nullptr) return;
    Devnode& node = nodes_[static_cast<std::size_t>(index)];
    // The whole node is rebuilt for the new card, except for its parent: the bridge belongs to the
    // socket and stays.
    node = PcCardNode(socket, sockets->Socket(socket)->card, node.parent);
    Changed();
}

// Null when the machine has no device named "devnodes" or that device is of another type.
DeviceTree* FindDeviceTree(Machine& machine) { return dynamic_cast<DeviceTree*>(machine.FindDevice("devnodes")); }

}  // namespace simpc

SIMPC_FAMILY(devnodes, "devnodes", &simpc::Parse, &simpc::Build)
