// The configuration data the system keeps of the machine's device nodes,
// written at start from the simulated PC's node list: on Windows 9x the
// configuration manager's tree under HKEY_DYN_DATA\Config Manager\Enum with
// each node's allocated configuration, and HKLM\Enum with each device's
// class, driver and LogConfig; on Windows NT each device's instance under
// HKLM\SYSTEM\CurrentControlSet\Enum\Root with its resource list, service
// and port name.
//
// Choices of this stand-in: devnode handles are C1000000h + 40h x (index +
// 1), the root C1000000h; "Status" is 0180200Bh (started, enumerated) and
// "Problem" 0; each LogConfig holds one entry, "0000", whose ranges are the
// allocation with the node's alignment masks. Runs after the registry and
// the hardware have started (its start stage comes after theirs).
#include <cstring>
#include <string>
#include <vector>

#include "description.h"
#include "devnodes.h"
#include "hardware.h"
#include "machine.h"
#include "registry_access.h"
#include "registry_store.h"
#include "registry_writer.h"
#include "server.h"

namespace server {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRootDevnode = 0xC1000000u;
constexpr std::uint32_t kStarted = 0x0180200Bu;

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
Bytes Configuration(const simpc::Devnode& node, bool ranges) {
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
    for (std::uint8_t irq : node.irq) {
        Bytes d;
        Put<std::uint16_t>(d, 0), Put<std::uint16_t>(d, irq), Put<std::uint16_t>(d, static_cast<std::uint16_t>(1u << irq)),
            Put<std::uint16_t>(d, 0);
        Descriptor(out, 4, d);
    }
    return out;
}

// The NT form: one full descriptor (ISA) with a partial descriptor each.
Bytes ResourceList(const simpc::Devnode& node) {
    Bytes partials;
    std::uint32_t count = 0;
    auto partial = [&](std::uint8_t type, std::uint8_t share, std::uint16_t flags, std::uint32_t a, std::uint32_t b,
                       std::uint32_t c) {
        Put(partials, type), Put(partials, share), Put(partials, flags);
        Put(partials, a), Put(partials, b), Put(partials, c);
        ++count;
    };
    for (const auto& io : node.io) partial(1, 1, 0x0001, io.base, 0, static_cast<std::uint32_t>(io.end - io.base + 1));
    for (std::uint8_t irq : node.irq) partial(2, 1, 0x0001, irq, irq, 0xFFFFFFFFu);  // latched
    for (const auto& m : node.memory) partial(3, 1, m.flags & 1 ? 0x0001 : 0x0000, m.base, 0, m.end - m.base + 1);
    for (std::uint8_t channel : node.dma) partial(4, 1, 0, channel, 0, 0);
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

void Write9x(RegistryWriter& w, const std::vector<simpc::Devnode>& nodes) {
    auto handle = [](int index) { return index < 0 ? kRootDevnode : kRootDevnode + 0x40u * (index + 1); };
    const std::string base = "Config Manager\\Enum\\";
    // Children and next siblings by index, the root's children first.
    auto first_child = [&](int parent) {
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].parent == parent) return static_cast<int>(i);
        return -2;
    };
    auto next_sibling = [&](int index) {
        for (std::size_t i = index + 1; i < nodes.size(); ++i)
            if (nodes[i].parent == nodes[index].parent) return static_cast<int>(i);
        return -2;
    };
    registry::KeyId root = w.Key(registry::Hive::dyn_data, base + Hex(kRootDevnode));
    w.Text(root, "HardWareKey", "HTREE\\ROOT\\0");
    w.Word(root, "Parent", 0, 3);
    w.Word(root, "Sibling", 0, 3);
    w.Word(root, "Child", first_child(-1) >= 0 ? handle(first_child(-1)) : 0, 3);
    w.Word(root, "Status", kStarted, 3);
    w.Word(root, "Problem", 0, 3);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const simpc::Devnode& node = nodes[i];
        int index = static_cast<int>(i);
        registry::KeyId key = w.Key(registry::Hive::dyn_data, base + Hex(handle(index)));
        int child = first_child(index), sibling = next_sibling(index);
        w.Text(key, "HardWareKey", node.hardware_key);
        w.Word(key, "Parent", handle(node.parent), 3);
        w.Word(key, "Sibling", sibling >= 0 ? handle(sibling) : 0, 3);
        w.Word(key, "Child", child >= 0 ? handle(child) : 0, 3);
        w.Word(key, "Status", kStarted, 3);
        w.Word(key, "Problem", 0, 3);
        w.Value(key, "Allocation", 3, Configuration(node, false));
        registry::KeyId device = w.Key(registry::Hive::local_machine, "Enum\\" + node.hardware_key);
        w.Text(device, "Class", node.class_name);
        w.Text(device, "Driver", node.driver);
        registry::KeyId log = w.Key(registry::Hive::local_machine, "Enum\\" + node.hardware_key + "\\LogConfig");
        w.Value(log, "0000", 3, Configuration(node, true));
    }
}

void WriteNt(RegistryWriter& w, const std::vector<simpc::Devnode>& nodes) {
    for (const simpc::Devnode& node : nodes) {
        if (node.nt_service.empty()) continue;
        // "BIOS\*PNP0501\0000" is "Root\*PNP0501\0000" on Windows NT.
        std::string id = node.hardware_key.substr(node.hardware_key.find('\\') + 1);
        std::string path = "SYSTEM\\CurrentControlSet\\Enum\\Root\\" + id;
        registry::KeyId instance = w.Key(registry::Hive::local_machine, path);
        w.Text(instance, "Class", node.class_name);
        w.Text(instance, "Service", node.nt_service);
        registry::KeyId control = w.Key(registry::Hive::local_machine, path + "\\Control");
        w.Text(control, "ActiveService", node.nt_service);
        w.Value(control, "AllocConfig", 8, ResourceList(node));
        if (!node.port_name.empty()) {
            registry::KeyId parameters = w.Key(registry::Hive::local_machine, path + "\\Device Parameters");
            w.Text(parameters, "PortName", node.port_name);
        }
    }
}

bool WriteDevnodes(Server& s, std::string& error) {
    registry::RegistryStore* store = MachineRegistryStore();
    if (store == nullptr) {
        error = "the device nodes need the registry, which has not started";
        return false;
    }
    const simpc::DevnodeConfig* config = simpc::FindDevnodes(Hardware().Description());
    if (config == nullptr) return true;
    RegistryWriter w{*store, {}};
    if (s.IsNt())
        WriteNt(w, config->nodes);
    else
        Write9x(w, config->nodes);
    if (!w.error.empty()) {
        error = "device nodes: " + w.error;
        return false;
    }
    return true;
}

const bool kHooked = (Server::AddStartHook(StartStage::SystemData, WriteDevnodes), true);

}  // namespace

}  // namespace server
