// The machine's device nodes: one model of every device the machine has,
// with its identity, its place in the tree, its status and the resources it
// was given. Every view of the configuration is made from it: the Windows 9x
// configuration manager (its ring-0 calls, HKEY_DYN_DATA and HKLM\Enum), the
// Windows NT Enum, service, device-map and resource-map keys, the Plug and
// Play BIOS and the tool's tree. Nothing keeps a copy of its own.
//
// The nodes come from the description: the system board with the ROM, the
// clock and the keyboard controller, the mouse, the ISA bus with the serial
// and parallel ports of the BIOS data area and the diskette controller with
// its drives, the IDE channels with their drives, and the docking station
// while docked; the `devnodes` list
// adds nodes or changes these (machines/README.md). A new kind of node is
// one more maker in families/devnodes.cpp (see there).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "family.h"

namespace simpc {

class Machine;
struct DockConfig;

struct DevnodeMemory {
    std::uint32_t base, end;
    std::uint16_t flags;           // bit 0: writable
    std::uint32_t alignment_mask;  // of the LogConfig range that holds it
};

struct DevnodeIo {
    std::uint16_t base, end;
    std::uint16_t alignment_mask;
};

struct DevnodeIrq {
    std::uint8_t number;
    bool level = false;   // level-sensitive; else edge-triggered
    bool shared = false;  // the device may share it
};

enum class DevnodeStatus { started, not_started, removed };

struct Devnode {
    std::string name;          // the tool's and the description's name ("com1")
    std::string hardware_key;  // the device id: below HKLM\Enum (9x); its last part is the instance
    std::string class_name;    // "Class" of its Enum key
    std::string driver;        // "Driver": below ...\Services\Class (9x), its class key
    std::string description;   // "DeviceDesc"
    std::string mfg = "(Standard system devices)";
    int parent = -1;           // index of the parent node; -1 the root
    DevnodeStatus status = DevnodeStatus::started;
    std::uint32_t problem = 0;  // with a node that is not started
    std::vector<DevnodeMemory> memory;
    std::vector<DevnodeIo> io;
    std::vector<DevnodeIrq> irq;
    std::vector<std::uint8_t> dma;
    // Windows NT: the service that drives it ("" none: no Enum instance), the
    // instance path below ...\Enum ("" : "Root\" and the id without its
    // enumerator), where the driver reports its resources
    // (RESOURCEMAP\<map_class>\<service>, value <map_device>.Raw and
    // .Translated; "" none), and the device map it joins ("KeyboardClass",
    // "PointerClass", "SERIALCOMM"; "" none).
    std::string nt_service;
    std::string nt_instance;
    // NT: an Enum instance even without a service, as the PCI bus lists
    // every function it finds, driven or not.
    bool nt_enum = false;
    std::string nt_map_class;
    std::string nt_map_device;
    // The bus the configuration manager's bus information names: 0 none,
    // 4 PCI, 8 PCMCIA (`bus_number` then the socket).
    std::uint32_t bus_type = 0;
    std::uint32_t bus_number = 0;
    std::string port_name;     // "COM1", "LPT1" or ""
    std::string nt_parent_id_prefix;  // NT: "ParentIdPrefix" of a USB device's instance ("" none)
    std::string mp_driver;     // 9x: "NTMPDriver" of its driver key, the WDM driver's file ("" none)
    bool pnp_bios = false;     // one of the Plug and Play BIOS's nodes
    // A modem: the port it is attached to ("" none) and its device type,
    // both in its driver key (9x) or class key (NT).
    std::string attached_to;
    std::uint8_t modem_type = 0;
    // An add-in board of the ISA or EISA bus: the slot (1-15; 0 none) and
    // function the maker's ISA/EISA library reports it at.
    std::uint8_t isa_slot = 0;
    std::uint8_t isa_function = 0;

    bool Started() const { return status == DevnodeStatus::started; }
    bool Present() const { return status != DevnodeStatus::removed; }
    std::string NtInstance() const;
};

// The mouse: the virtual mouse device's answers and its node.
struct MouseConfig {
    bool present = true;
    std::uint8_t type = 4;     // 1 bus, 2 serial, 3 InPort, 4 PS/2, 5 HP
    std::uint8_t port = 0;     // serial: COM port number (1-4); else 0
    std::uint8_t irq = 12;
    std::uint8_t buttons = 2;
    bool wheel = false;
};

// The `ports` section: the serial ports' UARTs, a modem on a serial port
// and the infrared port.
enum class Uart { i8250, i16450, i16550, i16550A };

struct ModemConfig {
    bool present = false;
    std::string port = "COM2";
    std::string description = "Standard Modem";
    std::uint8_t device_type = 2;
};

struct InfraredConfig {
    bool present = false;
    std::string description = "Built-in Infrared Port";
    std::uint16_t base = 0x2E8;
    std::uint8_t irq = 10;
    int dma = 1;  // -1 none
    std::string virtual_com = "COM4", virtual_lpt = "LPT3";
    // The control panel's values; -1 leaves a value out.
    std::int64_t ir_enabled = 1, limit_speed = 0, speed_limit = 115200;
};

struct PortsConfig {
    std::vector<Uart> uart;  // per `bda.serial` entry; 16550A where not given
    ModemConfig modem;
    InfraredConfig infrared;
    Uart UartOf(std::size_t slot) const { return slot < uart.size() ? uart[slot] : Uart::i16550A; }
};

// The description's `ports` section (defaults when it has none).
const PortsConfig& FindPorts(const struct MachineDescription& description);

// The description's `devnodes` list: each item changes the node of that
// name or adds one; only the keys given change.
struct DevnodeEdit {
    Devnode node;
    std::string parent_name;
    std::vector<std::string> given;  // the keys the item gave
};

struct DevnodeConfig : FamilyConfig {
    std::vector<DevnodeEdit> edits;
};

// The tree, built once the machine's other devices exist (on first use).
// Handles are C1000000h + 40h x (index + 1), the root C1000000h; a removed
// node keeps its index and handle, and its children go with it.
class DeviceTree final : public Device {
public:
    static constexpr std::uint32_t kRootHandle = 0xC1000000u;
    // "Status" flags of the configuration manager: started, and not started.
    static constexpr std::uint32_t kStatusStarted = 0x0180200Bu;
    static constexpr std::uint32_t kStatusNotStarted = 0x01802003u;
    static constexpr std::uint32_t kStatusHasProblem = 0x00000400u;
    static constexpr std::uint32_t kProblemDisabled = 22;

    DeviceTree(Machine& machine, const DevnodeConfig& config) : machine_(machine), config_(config) {}
    std::string Name() const override { return "devnodes"; }
    // `machine change devnodes NAME started|stopped|removed`.
    std::string Change(std::string_view key, std::string_view value) override;

    const std::vector<Devnode>& Nodes();
    int Find(std::string_view name);
    // The node of a device id (letter case ignored), present or not; -1.
    int FindId(std::string_view device_id);
    static std::uint32_t Handle(int index) { return index < 0 ? kRootHandle : kRootHandle + 0x40u * (index + 1); }
    // The index of a handle; -1 for the root, -2 for none.
    int IndexOf(std::uint32_t handle);
    std::uint32_t StatusFlags(int index);
    // The first child and the next sibling that are present (-2: none).
    int FirstChild(int parent);
    int NextSibling(int index);

    MouseConfig& Mouse() { return mouse_; }
    void SetMouseSource(const MouseConfig& mouse) { mouse_ = mouse; }

    // Heard after every change of a node or of the mouse.
    void AddChangeListener(std::function<void(DeviceTree&)> listener) { listeners_.push_back(std::move(listener)); }
    void Changed();
    // Counts the changes.
    std::uint32_t Generation() const { return generation_; }

    std::string SetStatus(int index, DevnodeStatus status, std::uint32_t problem);
    // Nodes (by name) there and started, or removed, as a device is plugged
    // in or out; one change for all.
    void SetPresence(const std::vector<std::pair<std::string, bool>>& nodes);
    // The mouse node made again from Mouse() after a change of the mouse.
    void MouseChanged();
    // What the description's list asked that cannot be ("" none).
    const std::string& Errors();

private:
    void Build();
    // A PC Card socket changed: its card's node made again.
    void PcCardChanged(unsigned socket);
    // Docked or undocked: the station's node there or gone.
    void DockChanged(const DockConfig& dock);
    std::string errors_;
    Machine& machine_;
    const DevnodeConfig& config_;
    bool built_ = false;
    std::vector<Devnode> nodes_;
    MouseConfig mouse_;
    std::vector<std::function<void(DeviceTree&)>> listeners_;
    std::uint32_t generation_ = 0;
};

// The machine's tree (device "devnodes"), or null.
DeviceTree* FindDeviceTree(Machine& machine);

// The description's mouse (`mouse` section; present by default).
const MouseConfig* FindMouse(const struct MachineDescription& description);

}  // namespace simpc
