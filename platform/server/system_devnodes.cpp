// The configuration data the system keeps of the machine's device nodes,
// written from the simulated PC's one tree (devnodes.h) at start and again
// after every change of it, which is then told to every top-level window
// (WM_DEVICECHANGE, DBT_DEVNODES_CHANGED):
// - Windows 9x: the configuration manager's tree under HKEY_DYN_DATA\Config
//   Manager\Enum (present nodes; the allocated configuration of started
//   ones), HKLM\Enum with each device's class, driver, texts and LogConfig,
//   and the driver keys below Services\Class.
// - Windows NT: each device's instance below SYSTEM\CurrentControlSet\Enum
//   (every PCI function's, driven or not; its Control key with the resource
//   list while it runs), its service's
//   Enum list and its Class key; HARDWARE\DEVICEMAP (KeyboardClass,
//   KeyboardPort, PointerClass, PointerPort, SERIALCOMM, PARALLEL PORTS) and
//   HARDWARE\RESOURCEMAP\<class>\<driver> with .Raw and .Translated lists of
//   the running drivers, the HAL's own among them.
//
// Choices of this stand-in: "Problem" is 0 unless a node was stopped (22);
// each LogConfig holds one entry, "0000", whose ranges are the allocation
// with the node's alignment masks; a translated interrupt has vector 30h +
// IRQ and the IRQ as its level; class keys are {class GUID}\NNNN numbered
// in tree order. Runs after the registry and the hardware have started (its
// start stage comes after theirs).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <strings.h>
#include <string>
#include <vector>

#include "description.h"
#include "devnodes.h"
#include "dock.h"
#include "hardware.h"
#include "machine.h"
#include "machine/network.h"
#include "registry_access.h"
#include "registry_store.h"
#include "registry_writer.h"
#include "../win32/paths.h"
#include "server.h"
#include "services.h"
#include "system_devices.h"
#include "system_displays.h"
#include "window.h"

namespace server {

namespace {

using Bytes = std::vector<std::uint8_t>;
using simpc::DeviceTree;
using simpc::Devnode;

constexpr std::uint32_t kDevNodesChanged = 0x0007;
constexpr char kServices[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr char kRegistryMachine[] = "\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\";
constexpr char kHal[] = "Hardware Abstraction Layer";
constexpr char kHalDriver[] = "PC Compatible Eisa/Isa HAL";

template <class T>
void Put(Bytes& out, T value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof value);
}

void Descriptor(Bytes& out, std::uint32_t type, const Bytes& data) {
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(data.size() + 8));
    Put<std::uint32_t>(out, type);
    out.insert(out.end(), data.begin(), data.end());
}

// The Windows 95 configuration manager's form: an 8-byte header, then one
// descriptor per resource; with ranges for a LogConfig entry.
Bytes Configuration(const Devnode& node, bool ranges) {
    Bytes out;
    Put<std::uint32_t>(out, 0x400);  // version
    Put<std::uint32_t>(out, 0);      // the second header word
    for (const auto& m : node.memory) {
        Bytes d;
        Put<std::uint16_t>(d, ranges ? 1 : 0), Put<std::uint16_t>(d, 20);
        Put<std::uint32_t>(d, ranges ? 0 : m.base), Put<std::uint32_t>(d, ranges ? 0 : m.end);
        Put<std::uint16_t>(d, m.flags), Put<std::uint16_t>(d, 0);
        if (ranges) {
            Put<std::uint32_t>(d, m.alignment_mask), Put<std::uint32_t>(d, m.end - m.base + 1);
            Put<std::uint32_t>(d, m.base), Put<std::uint32_t>(d, m.end);
            Put<std::uint16_t>(d, m.flags), Put<std::uint16_t>(d, 0);
        }
        Descriptor(out, 1, d);
    }
    for (const auto& io : node.io) {
        Bytes d;
        Put<std::uint16_t>(d, ranges ? 1 : 0), Put<std::uint16_t>(d, 12);
        Put<std::uint16_t>(d, ranges ? 0 : io.base), Put<std::uint16_t>(d, ranges ? 0 : io.end);
        Put<std::uint16_t>(d, 0x0001), Put<std::uint8_t>(d, 0), Put<std::uint8_t>(d, 0);  // 10-bit decode
        if (ranges) {
            Put<std::uint16_t>(d, io.alignment_mask), Put<std::uint16_t>(d, static_cast<std::uint16_t>(io.end - io.base + 1));
            Put<std::uint16_t>(d, io.base), Put<std::uint16_t>(d, io.end);
            Put<std::uint16_t>(d, 0x0001), Put<std::uint8_t>(d, 0), Put<std::uint8_t>(d, 0);
        }
        Descriptor(out, 2, d);
    }
    for (std::uint8_t channel : node.dma) {
        Bytes d = {0x00, channel, static_cast<std::uint8_t>(1u << (channel & 7)), 0};
        Descriptor(out, 3, d);
    }
    for (const simpc::DevnodeIrq& irq : node.irq) {
        Bytes d;
        // Flags: bit 0 shareable, bit 1 level-sensitive.
        Put<std::uint16_t>(d, static_cast<std::uint16_t>((irq.shared ? 1 : 0) | (irq.level ? 2 : 0)));
        Put<std::uint16_t>(d, irq.number), Put<std::uint16_t>(d, static_cast<std::uint16_t>(1u << irq.number));
        Put<std::uint16_t>(d, 0);
        Descriptor(out, 4, d);
    }
    return out;
}

// The NT form of the resources of some nodes: one full descriptor (ISA)
// with a partial descriptor each; `translated` gives the interrupts as the
// processor sees them.
Bytes ResourceList(const std::vector<const Devnode*>& nodes, bool translated) {
    Bytes partials;
    std::uint32_t count = 0;
    auto partial = [&](std::uint8_t type, std::uint8_t share, std::uint16_t flags, std::uint32_t a, std::uint32_t b,
                       std::uint32_t c) {
        Put(partials, type), Put(partials, share), Put(partials, flags);
        Put(partials, a), Put(partials, b), Put(partials, c);
        ++count;
    };
    for (const Devnode* node : nodes) {
        for (const auto& io : node->io)
            partial(1, 1, 0x0001, io.base, 0, static_cast<std::uint32_t>(io.end - io.base + 1));
        for (const simpc::DevnodeIrq& irq : node->irq)
            partial(2, irq.shared ? 3 : 1, irq.level ? 0x0000 : 0x0001, irq.number,
                    translated ? 0x30u + irq.number : irq.number, 0xFFFFFFFFu);
        for (const auto& m : node->memory) partial(3, 1, m.flags & 1 ? 0x0000 : 0x0001, m.base, 0, m.end - m.base + 1);
        for (std::uint8_t channel : node->dma) partial(4, 1, 0, channel, 0, 0);
    }
    Bytes out;
    Put<std::uint32_t>(out, 1);
    Put<std::uint32_t>(out, 1), Put<std::uint32_t>(out, 0);  // Isa, bus 0
    Put<std::uint16_t>(out, 1), Put<std::uint16_t>(out, 1);
    Put<std::uint32_t>(out, count);
    out.insert(out.end(), partials.begin(), partials.end());
    return out;
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// Deletes a key with everything below it, on either platform.
void DeleteTree(registry::RegistryStore& store, registry::Hive hive, const std::string& path) {
    auto root = store.Root(hive);
    if (!root) return;
    auto key = store.OpenKey(*root, path);
    if (!key) return;
    std::vector<std::string> children;
    for (std::uint32_t i = 0;; ++i) {
        auto sub = store.EnumSubkey(*key, i);
        if (!sub) break;
        children.push_back(sub->name);
    }
    for (const std::string& child : children) DeleteTree(store, hive, path + "\\" + child);
    store.DeleteKey(*root, path);
}

// The class GUIDs of the classes the nodes have (NT's Class keys).
const char* ClassGuid(const std::string& class_name) {
    static const std::map<std::string, const char*> guids = {
        {"System", "{4D36E97D-E325-11CE-BFC1-08002BE10318}"},   {"Keyboard", "{4D36E96B-E325-11CE-BFC1-08002BE10318}"},
        {"Mouse", "{4D36E96F-E325-11CE-BFC1-08002BE10318}"},    {"Ports", "{4D36E978-E325-11CE-BFC1-08002BE10318}"},
        {"fdc", "{4D36E969-E325-11CE-BFC1-08002BE10318}"},      {"hdc", "{4D36E96A-E325-11CE-BFC1-08002BE10318}"},
        {"DiskDrive", "{4D36E967-E325-11CE-BFC1-08002BE10318}"}, {"CDROM", "{4D36E965-E325-11CE-BFC1-08002BE10318}"},
        {"USB", "{36FC9E60-C465-11CF-8056-444553540000}"},      {"HID", "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}"},
        {"Modem", "{4D36E96D-E325-11CE-BFC1-08002BE10318}"},   {"Net", "{4D36E972-E325-11CE-BFC1-08002BE10318}"},
    };
    auto it = guids.find(class_name);
    return it == guids.end() ? nullptr : it->second;
}

void ClassTexts(RegistryWriter& w, registry::KeyId key, const Devnode& node) {
    w.Text(key, "DriverDesc", node.description);
    w.Text(key, "ProviderName", "Microsoft");
    w.Text(key, "DriverDate", "6-8-1998");
    w.Text(key, "DriverVersion", "4.10.1998");
    // A modem's driver key also says what it is and where it is attached;
    // the device type is one byte, as the modem installer writes it.
    if (!node.attached_to.empty()) {
        w.Value(key, "DeviceType", 3, Bytes{node.modem_type});
        w.Text(key, "AttachedTo", node.attached_to);
    }
}

// The infrared support's keys of the present infrared nodes: each listed
// below Enum\Infrared\COM by its device id ('\' as '&'), the virtual ports
// of the infrared stack, and the control panel's settings of the default
// user.
void WriteInfrared9x(registry::RegistryStore& store, RegistryWriter& w, DeviceTree& tree) {
    DeleteTree(store, registry::Hive::local_machine, "Enum\\Infrared");
    const simpc::InfraredConfig& ir = simpc::FindPorts(Hardware().Description()).infrared;
    bool any = false;
    for (const Devnode& node : tree.Nodes()) {
        if (!node.Present() || node.class_name != "Infrared") continue;
        std::string name = node.hardware_key;
        for (char& ch : name)
            if (ch == '\\') ch = '&';
        w.Key(registry::Hive::local_machine, "Enum\\Infrared\\COM\\" + name);
        any = true;
    }
    if (!any) return;
    registry::KeyId ports = w.Key(registry::Hive::local_machine, "Enum\\Infrared\\VirtualPorts");
    w.Text(ports, "VirtualComPortName", ir.virtual_com);
    w.Text(ports, "VirtualLptPortName", ir.virtual_lpt);
    registry::KeyId settings = w.Key(registry::Hive::users, ".Default\\Control Panel\\Infrared");
    const std::pair<const char*, std::int64_t> values[] = {
        {"IrEnabled", ir.ir_enabled}, {"LimitSpeed", ir.limit_speed}, {"SpeedLimit", ir.speed_limit}};
    for (const auto& [value, number] : values)
        if (number >= 0) w.Word(settings, value, static_cast<std::uint32_t>(number), 4);
}

// The described network adapter that is this node, and its number; null.
const simpc::NetworkAdapter* AdapterOf(const Devnode& node, const std::vector<simpc::NetworkAdapter>& adapters,
                                       std::size_t* n = nullptr) {
    for (std::size_t i = 0; i < adapters.size(); ++i)
        if (!adapters[i].node.empty() && adapters[i].node == node.name) {
            if (n != nullptr) *n = i;
            return &adapters[i];
        }
    return nullptr;
}

// A network adapter's driver key on Windows 9x: its driver and the NDIS
// version it binds with.
void WriteNetwork9x(RegistryWriter& w, const Devnode& node, const simpc::NetworkAdapter& adapter) {
    const std::string key = "System\\CurrentControlSet\\Services\\Class\\" + node.driver;
    w.Text(w.Key(registry::Hive::local_machine, key), "DeviceVxDs", adapter.vxd);
    registry::KeyId ndis = w.Key(registry::Hive::local_machine, key + "\\NDIS");
    w.Word(ndis, "MajorNdisVersion", 3, 4);
    w.Word(ndis, "MinorNdisVersion", 10, 4);
}

// Windows NT 4's network cards: the card's key, its product's service with
// the group and driver, the card's service with its slot, the resource
// list its driver reported.
void WriteNetworkNt4(RegistryWriter& w, const Devnode& node, const simpc::NetworkAdapter& adapter, std::size_t n) {
    const auto hklm = registry::Hive::local_machine;
    const std::string card = simpc::NdisDeviceName(adapter, n, false);
    registry::KeyId key = w.Key(hklm, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\" + std::to_string(n + 1));
    w.Text(key, "ServiceName", card);
    w.Text(key, "ProductName", adapter.product);
    w.Text(key, "Description", node.description);
    w.Text(key, "Manufacturer", adapter.manufacturer);
    w.Text(w.Key(hklm, "SOFTWARE\\" + adapter.manufacturer + "\\" + adapter.product + "\\CurrentVersion"), "Description",
           node.description + " Driver");
    registry::KeyId parameters = w.Key(hklm, kServices + card + "\\Parameters");
    // A PCI card's driver names it by bus and device.
    unsigned bus = 0, device = 0, function = 0;
    if (std::sscanf(node.name.c_str(), "pci.%u.%u.%u", &bus, &device, &function) == 3) {
        w.Word(parameters, "SlotNumber", device, 4);
        w.Word(parameters, "BusNumber", bus, 4);
        w.Word(parameters, "BusType", 5, 4);
    }
    w.Value(w.Key(hklm, "HARDWARE\\RESOURCEMAP\\OtherDrivers\\" + adapter.product), ("\\Device\\" + card + ".Raw").c_str(), 8,
            ResourceList({&node}, false));
}

// A kernel driver's service key: its file, and the type the service
// manager and WMI know a driver by.
void DriverImage(RegistryWriter& w, registry::KeyId service, const std::string& image) {
    w.Text(service, "ImagePath", image);
    w.Word(service, "Type", 1, 4);  // SERVICE_KERNEL_DRIVER, REG_DWORD
}

// The service of a network adapter's driver (both versions of NT) and the
// NDIS group's.
void WriteNetworkService(RegistryWriter& w, const simpc::NetworkAdapter& adapter) {
    const auto hklm = registry::Hive::local_machine;
    registry::KeyId service = w.Key(hklm, kServices + adapter.product);
    w.Text(service, "Group", "NDIS");
    DriverImage(w, service, "System32\\DRIVERS\\" + adapter.nt_driver);
    w.Text(w.Key(hklm, std::string(kServices) + "NDIS"), "DisplayName", "NDIS System Driver");
}

// The EISA configuration data Windows NT keeps of an EISA machine: one
// full descriptor whose device-specific data holds, for slot 0 (the system
// board) to the last slot with a board, the slot's information (return
// code 0, or 83h for an empty slot; its functions; its compressed id) and
// a 320-byte block per function that begins with the same id.
void WriteEisaData(RegistryWriter& w, const std::vector<Devnode>& nodes) {
    const simpc::MachineDescription& d = Hardware().Description();
    if (!d.eisa) return;
    std::map<unsigned, std::pair<std::uint32_t, unsigned>> slots;  // slot: id, functions
    slots[0] = {simpc::CompressEisaId(d.eisa_id), 1};
    for (const Devnode& node : nodes) {
        if (!node.Present() || node.isa_slot == 0 || ::strncasecmp(node.hardware_key.c_str(), "EISA\\", 5) != 0) continue;
        const std::string id = node.hardware_key.substr(5, node.hardware_key.find('\\', 5) - 5);
        auto& [compressed, functions] = slots[node.isa_slot];
        compressed = simpc::CompressEisaId(id);
        functions = std::max(functions, node.isa_function + 1u);
    }
    Bytes data;
    for (unsigned slot = 0; slot <= slots.rbegin()->first; ++slot) {
        const auto found = slots.find(slot);
        const std::uint32_t id = found == slots.end() ? 0 : found->second.first;
        const unsigned functions = found == slots.end() ? 0 : found->second.second;
        const Bytes id_bytes = {static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                                static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
        Put<std::uint8_t>(data, functions == 0 ? 0x83 : 0), Put<std::uint8_t>(data, 0);  // return code, flags
        Put<std::uint8_t>(data, 1), Put<std::uint8_t>(data, 0);                          // revision 1.0
        Put<std::uint16_t>(data, 0), Put<std::uint8_t>(data, static_cast<std::uint8_t>(functions));
        Put<std::uint8_t>(data, 0);
        data.insert(data.end(), id_bytes.begin(), id_bytes.end());
        for (unsigned f = 0; f < functions; ++f) {
            data.insert(data.end(), id_bytes.begin(), id_bytes.end());
            data.resize(data.size() + 316, 0);
        }
    }
    Bytes out;
    Put<std::uint32_t>(out, 2), Put<std::uint32_t>(out, 0);  // Eisa, bus 0
    Put<std::uint16_t>(out, 0), Put<std::uint16_t>(out, 0);
    Put<std::uint32_t>(out, 1);
    Put<std::uint8_t>(out, 5), Put<std::uint8_t>(out, 0), Put<std::uint16_t>(out, 0);  // device-specific
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(data.size())), Put<std::uint32_t>(out, 0), Put<std::uint32_t>(out, 0);
    out.insert(out.end(), data.begin(), data.end());
    w.Value(w.Key(registry::Hive::local_machine, "HARDWARE\\DESCRIPTION\\System\\EisaAdapter\\0"), "Configuration Data",
            9, out);
}

void Write9x(registry::RegistryStore& store, DeviceTree& tree) {
    RegistryWriter w{store, {}};
    const auto& nodes = tree.Nodes();
    const std::vector<simpc::NetworkAdapter> adapters = simpc::NetworkAdapters(Hardware().Description());
    const std::string base = "Config Manager\\Enum";
    DeleteTree(store, registry::Hive::dyn_data, base);
    auto handle = [](int index) { return DeviceTree::Handle(index); };
    auto link = [&](int index) { return index >= 0 ? handle(index) : 0u; };
    registry::KeyId root = w.Key(registry::Hive::dyn_data, base + "\\" + Hex(DeviceTree::kRootHandle));
    w.Text(root, "HardWareKey", "HTREE\\ROOT\\0");
    w.Word(root, "Parent", 0, 3);
    w.Word(root, "Sibling", 0, 3);
    w.Word(root, "Child", link(tree.FirstChild(-1)), 3);
    w.Word(root, "Status", DeviceTree::kStatusStarted, 3);
    w.Word(root, "Problem", 0, 3);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Devnode& node = nodes[i];
        int index = static_cast<int>(i);
        if (!node.Present()) continue;
        registry::KeyId key = w.Key(registry::Hive::dyn_data, base + "\\" + Hex(handle(index)));
        w.Text(key, "HardWareKey", node.hardware_key);
        w.Word(key, "Parent", handle(node.parent), 3);
        w.Word(key, "Sibling", link(tree.NextSibling(index)), 3);
        w.Word(key, "Child", link(tree.FirstChild(index)), 3);
        w.Word(key, "Status", tree.StatusFlags(index), 3);
        w.Word(key, "Problem", node.problem, 3);
        if (node.Started()) w.Value(key, "Allocation", 3, Configuration(node, false));
        // What the installation wrote stays when the device goes.
        registry::KeyId device = w.Key(registry::Hive::local_machine, "Enum\\" + node.hardware_key);
        w.Text(device, "Class", node.class_name);
        w.Text(device, "Driver", node.driver);
        w.Text(device, "DeviceDesc", node.description);
        w.Text(device, "Mfg", node.mfg);
        w.Text(device, "HardwareID", node.hardware_key.substr(node.hardware_key.find('\\') + 1,
                                                             node.hardware_key.rfind('\\') - node.hardware_key.find('\\') - 1));
        if (!node.port_name.empty()) w.Text(device, "PortName", node.port_name);
        registry::KeyId log = w.Key(registry::Hive::local_machine, "Enum\\" + node.hardware_key + "\\LogConfig");
        w.Value(log, "0000", 3, Configuration(node, true));
        if (!node.driver.empty()) {
            registry::KeyId driver =
                w.Key(registry::Hive::local_machine, "System\\CurrentControlSet\\Services\\Class\\" + node.driver);
            ClassTexts(w, driver, node);
            if (!node.mp_driver.empty()) w.Text(driver, "NTMPDriver", node.mp_driver);
        }
        if (const simpc::NetworkAdapter* adapter = AdapterOf(node, adapters)) WriteNetwork9x(w, node, *adapter);
    }
    WriteInfrared9x(store, w, tree);
    if (!w.error.empty()) TheServer().Log("device nodes: " + w.error);
}

// Where a node's driver reports its resources: {class key, driver key}.
std::pair<std::string, std::string> MapKey(const Devnode& node) {
    if (node.nt_map_class == kHal) return {kHal, kHalDriver};
    std::size_t slash = node.nt_map_class.find('\\');
    if (slash != std::string::npos) return {node.nt_map_class.substr(0, slash), node.nt_map_class.substr(slash + 1)};
    return {node.nt_map_class, node.nt_service};
}

// The number of a port's device ("\Device\Serial1": "1"), else the count.
std::string DeviceNumber(const std::string& device, const std::string& prefix, int count) {
    if (device.rfind(prefix, 0) == 0 && device.size() > prefix.size() &&
        device.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
        return device.substr(prefix.size());
    return std::to_string(count);
}

void WriteNt(registry::RegistryStore& store, DeviceTree& tree) {
    RegistryWriter w{store, {}};
    const auto hklm = registry::Hive::local_machine;
    const auto& nodes = tree.Nodes();
    DeleteTree(store, hklm, "HARDWARE\\RESOURCEMAP");
    DeleteTree(store, hklm, "HARDWARE\\DEVICEMAP");
    std::map<std::string, int> service_count, class_count;
    // The resource map, by class key and driver key: the values and their nodes.
    std::map<std::pair<std::string, std::string>, std::map<std::string, std::vector<const Devnode*>>> map;
    simpc::Devnode hal;  // what the HAL claims for itself: the timer, the cascade, the coprocessor, DMA 4
    hal.irq = {{0}, {2}, {13}};
    hal.dma = {4};
    map[{kHal, kHalDriver}][".Raw"].push_back(&hal);
    int keyboards = 0, pointers = 0, serial = 0, parallel = 0;
    const std::vector<simpc::NetworkAdapter> adapters = simpc::NetworkAdapters(Hardware().Description());
    const bool nt5 = Hardware().Description().personality == simpc::Personality::kWindows2000;
    DeleteTree(store, hklm, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards");
    DeleteTree(store, hklm, std::string(kServices) + "Kbdclass\\Enum");
    DeleteTree(store, hklm, std::string(kServices) + "Mouclass\\Enum");
    for (const Devnode& node : nodes) {
        std::string instance = node.NtInstance();
        std::string path = "SYSTEM\\CurrentControlSet\\Enum\\" + instance;
        if (node.nt_service.empty() && !node.nt_enum) {
            if (node.nt_map_class == kHal && node.Started()) map[{kHal, kHalDriver}][".Raw"].push_back(&node);
            continue;
        }
        if (!node.Present()) {
            DeleteTree(store, hklm, path);
            continue;
        }
        registry::KeyId key = w.Key(hklm, path);
        w.Text(key, "Class", node.class_name);
        w.Text(key, "DeviceDesc", node.description);
        w.Text(key, "Mfg", node.mfg);
        // Found by its bus but driven by nothing: no service, no class key,
        // no resources claimed.
        if (node.nt_service.empty()) continue;
        w.Text(key, "Service", node.nt_service);
        if (const char* guid = ClassGuid(node.class_name)) {
            char number[16];
            std::snprintf(number, sizeof number, "%04d", class_count[node.class_name]++ % 10000);
            std::string driver = std::string(guid) + "\\" + number;
            w.Text(key, "Driver", driver);
            registry::KeyId class_key = w.Key(hklm, "SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver);
            ClassTexts(w, class_key, node);
            std::size_t n = 0;
            if (const simpc::NetworkAdapter* adapter = AdapterOf(node, adapters, &n); adapter != nullptr && nt5) {
                // Windows 2000 finds the adapter's instance by the id it matched.
                std::string matching = instance.substr(0, instance.rfind('\\'));
                for (char& ch : matching) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                w.Text(class_key, "NetCfgInstanceId", simpc::NdisDeviceName(*adapter, n, true));
                w.Text(class_key, "MatchingDeviceId", matching);
                int b = 0, d = 0, f = 0;
                if (std::sscanf(node.name.c_str(), "pci.%d.%d.%d", &b, &d, &f) == 3) {
                    char location[64];
                    std::snprintf(location, sizeof location, "PCI bus %d, device %d, function %d", b, d, f);
                    w.Text(key, "LocationInformation", location);
                }
            }
        }
        if (!node.port_name.empty())
            w.Text(w.Key(hklm, path + "\\Device Parameters"), "PortName", node.port_name);
        if (!node.nt_parent_id_prefix.empty()) w.Text(key, "ParentIdPrefix", node.nt_parent_id_prefix);
        registry::KeyId service = w.Key(hklm, kServices + node.nt_service);
        DriverImage(w, service, "System32\\DRIVERS\\" + node.nt_service + ".sys");
        if (service_count.count(node.nt_service) == 0) DeleteTree(store, hklm, kServices + node.nt_service + "\\Enum");
        int n = service_count[node.nt_service]++;
        registry::KeyId list = w.Key(hklm, kServices + node.nt_service + "\\Enum");
        w.Text(list, std::to_string(n).c_str(), instance);
        w.Word(list, "Count", static_cast<std::uint32_t>(n + 1), 4);
        w.Word(list, "NextInstance", static_cast<std::uint32_t>(n + 1), 4);
        if (!node.Started()) {
            DeleteTree(store, hklm, path + "\\Control");
            continue;
        }
        registry::KeyId control = w.Key(hklm, path + "\\Control");
        w.Text(control, "ActiveService", node.nt_service);
        w.Value(control, "AllocConfig", 8, ResourceList({&node}, false));
        if (!node.nt_map_class.empty()) {
            auto where = MapKey(node);
            map[where][node.nt_map_device + ".Raw"].push_back(&node);
            if (!node.nt_map_device.empty()) map[where][node.nt_map_device + ".Translated"].push_back(&node);
        }
        // The device maps of the running devices.
        auto device_map = [&](const std::string& map_key, const std::string& name, const std::string& data) {
            w.Text(w.Key(hklm, "HARDWARE\\DEVICEMAP\\" + map_key), name.c_str(), data);
        };
        if (node.class_name == "Keyboard") {
            std::string i = std::to_string(keyboards++);
            device_map("KeyboardPort", "\\Device\\KeyboardPort" + i, kRegistryMachine + node.nt_service);
            device_map("KeyboardClass", "\\Device\\KeyboardClass" + i, std::string(kRegistryMachine) + "Kbdclass");
            w.Text(w.Key(hklm, std::string(kServices) + "Kbdclass\\Enum"), i.c_str(), instance);
            DriverImage(w, w.Key(hklm, std::string(kServices) + "Kbdclass"), "System32\\DRIVERS\\kbdclass.sys");
        } else if (node.class_name == "Mouse") {
            std::string i = std::to_string(pointers++);
            device_map("PointerPort", "\\Device\\PointerPort" + i, kRegistryMachine + node.nt_service);
            device_map("PointerClass", "\\Device\\PointerClass" + i, std::string(kRegistryMachine) + "Mouclass");
            w.Text(w.Key(hklm, std::string(kServices) + "Mouclass\\Enum"), i.c_str(), instance);
            DriverImage(w, w.Key(hklm, std::string(kServices) + "Mouclass"), "System32\\DRIVERS\\mouclass.sys");
            w.Text(w.Key(hklm, kServices + node.nt_service + "\\Parameters"), "PointerDeviceBaseName", "PointerPort");
        } else if (node.port_name.rfind("COM", 0) == 0) {
            // Named by its device, as its resource-map value is: "Serial1" = "COM2".
            std::string device = DeviceNumber(node.nt_map_device, "\\Device\\Serial", serial++);
            device_map("SERIALCOMM", "Serial" + device, node.port_name);
        } else if (node.port_name.rfind("LPT", 0) == 0) {
            std::string device = DeviceNumber(node.nt_map_device, "\\Device\\ParallelPort", parallel++);
            device_map("PARALLEL PORTS", "\\Device\\Parallel" + device, "\\DosDevices\\" + node.port_name);
        }
    }
    WriteEisaData(w, nodes);
    // After the nodes: the adapter's service is its driver's.
    for (const Devnode& node : nodes) {
        std::size_t n = 0;
        const simpc::NetworkAdapter* adapter = AdapterOf(node, adapters, &n);
        if (adapter == nullptr || !node.Started()) continue;
        WriteNetworkService(w, *adapter);
        if (!nt5) WriteNetworkNt4(w, node, *adapter, n);
    }
    for (const auto& [where, values] : map) {
        registry::KeyId key = w.Key(hklm, "HARDWARE\\RESOURCEMAP\\" + where.first + "\\" + where.second);
        for (const auto& [name, owners] : values)
            w.Value(key, name.c_str(), 8, ResourceList(owners, name.find(".Translated") != std::string::npos));
    }
    if (!w.error.empty()) TheServer().Log("device nodes: " + w.error);
}

std::string Resources(const Devnode& node) {
    std::string out;
    char item[48];
    for (const auto& m : node.memory) {
        std::snprintf(item, sizeof item, " memory %X-%X", m.base, m.end);
        out += item;
    }
    for (const auto& io : node.io) {
        std::snprintf(item, sizeof item, " io %X-%X", io.base, io.end);
        out += item;
    }
    for (const auto& irq : node.irq) {
        std::snprintf(item, sizeof item, " irq %u %s%s", irq.number, irq.level ? "level" : "edge",
                      irq.shared ? " shared" : "");
        out += item;
    }
    for (std::uint8_t channel : node.dma) out += " dma " + std::to_string(channel);
    return out.empty() ? " no resources" : out;
}

// 9x: the configuration manager's tree, depth first, as HKEY_DYN_DATA holds it.
void Describe9x(DeviceTree& tree, int index, int depth, std::string& out) {
    for (int child = tree.FirstChild(index); child >= 0; child = tree.NextSibling(child)) {
        const Devnode& node = tree.Nodes()[static_cast<std::size_t>(child)];
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + Hex(DeviceTree::Handle(child)) + " " +
               node.hardware_key + "  " + node.class_name + "  \"" + node.description + "\"  ";
        out += node.Started() ? "started" : "not started, problem " + std::to_string(node.problem);
        out += "\n" + std::string(static_cast<std::size_t>(depth) * 2 + 9, ' ') +
               (node.Started() ? Resources(node).substr(1) : "no allocated configuration") + "\n";
        Describe9x(tree, child, depth + 1, out);
    }
}

// NT: the Enum instances, their services and where they report resources.
std::string DescribeNt(DeviceTree& tree) {
    std::string out;
    for (const Devnode& node : tree.Nodes()) {
        if (!node.Present()) continue;
        if (node.nt_service.empty() && node.nt_enum) {
            out += node.NtInstance() + "  " + node.class_name + "  no service  \"" + node.description + "\"\n";
            continue;
        }
        if (node.nt_service.empty()) {
            if (node.nt_map_class == kHal) out += "(HAL) " + node.description + ":" + Resources(node) + "\n";
            continue;
        }
        out += node.NtInstance() + "  " + node.class_name + "  service " + node.nt_service + "  \"" +
               node.description + "\"  " + (node.Started() ? "running" : "stopped") + "\n    ";
        if (!node.Started()) {
            out += "no resources claimed\n";
            continue;
        }
        out += Resources(node).substr(1);
        if (!node.nt_map_class.empty()) {
            auto where = MapKey(node);
            out += "  RESOURCEMAP\\" + where.first + "\\" + where.second + " " + node.nt_map_device + ".Raw";
        }
        out += "\n";
    }
    return out;
}

// The network drivers' files, whose versions the adapters' records give.
void PlaceNetworkDrivers(bool nt) {
    for (const simpc::NetworkAdapter& adapter : simpc::NetworkAdapters(Hardware().Description())) {
        if (adapter.node.empty()) continue;
        const std::string system = paths::SystemFolder(nt);
        if (nt) {
            PlaceBuiltModule("netpci.sys", system + "\\DRIVERS\\" + adapter.nt_driver);
            PlaceBuiltModule("NDIS.SYS", system + "\\DRIVERS\\NDIS.SYS");
        } else {
            PlaceBuiltModule("NETPCI.VXD", system + "\\" + adapter.vxd);
        }
    }
}

void WriteViews(Server& s, registry::RegistryStore& store, DeviceTree& tree) {
    PlaceNetworkDrivers(s.IsNt());
    if (s.IsNt())
        WriteNt(store, tree);
    else
        Write9x(store, tree);
    WriteDisplayViews(store, tree, s.IsNt());
}

bool WriteDevnodes(Server& s, std::string& error) {
    registry::RegistryStore* store = MachineRegistryStore();
    if (store == nullptr) {
        error = "the device nodes need the registry, which has not started";
        return false;
    }
    DeviceTree* tree = simpc::FindDeviceTree(Hardware());
    if (tree == nullptr) return true;
    if (!tree->Errors().empty()) {
        error = tree->Errors();
        if (!error.empty() && error.back() == '\n') error.pop_back();
        return false;
    }
    WriteViews(s, *store, *tree);
    tree->AddChangeListener([&s, store](DeviceTree& changed) {
        WriteViews(s, *store, changed);
        windows::BroadcastPosted(0x0219 /* WM_DEVICECHANGE */, kDevNodesChanged, 0);
    });
    return true;
}

const bool kHooked = (Server::AddStartHook(StartStage::SystemData, WriteDevnodes), true);

}  // namespace

std::string NtDriverKey(const std::string& name) {
    DeviceTree* tree = simpc::FindDeviceTree(Hardware());
    if (tree == nullptr) return {};
    // As WriteNt numbers them: the present nodes with a service, by class.
    std::map<std::string, int> class_count;
    for (const Devnode& node : tree->Nodes()) {
        if (node.nt_service.empty() || !node.Present()) continue;
        const char* guid = ClassGuid(node.class_name);
        if (guid == nullptr) continue;
        const int n = class_count[node.class_name]++ % 10000;
        if (node.name != name) continue;
        char number[16];
        std::snprintf(number, sizeof number, "%04d", n);
        return std::string(guid) + "\\" + number;
    }
    return {};
}

std::string DescribeDevnodes() {
    DeviceTree* tree = simpc::FindDeviceTree(Hardware());
    if (tree == nullptr) return {};
    if (TheServer().IsNt()) return DescribeNt(*tree);
    std::string out = Hex(DeviceTree::kRootHandle) + " HTREE\\ROOT\\0  started\n";
    Describe9x(*tree, -1, 1, out);
    return out;
}

}  // namespace server
