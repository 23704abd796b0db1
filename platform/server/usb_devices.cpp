// The USB stack's devices on Windows 98 and Windows 2000 and later: each
// host controller as "\\.\HCDn" (its root hub's name and its driver key)
// and each hub, the root hubs among them, under its own name (its node
// information, and per port the connection information, the name of a hub
// on it, the driver key of what is on it and the descriptors of the device
// there), all answered from the machine's USB model (usb.h) as it is at
// the request.
//
// Choices of this stand-in: a name that does not fit gives only its length
// word (and the bytes returned say so); a device's open pipes are listed as
// far as the block holds them; a hub that is unplugged refuses to open and
// answers nothing, as its handle's device is gone.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices.h"
#include "devnodes.h"
#include "hardware.h"
#include "machine.h"
#include "server.h"
#include "system_devices.h"
#include "usb.h"
#include "vmm.h"
#include "../shared/win32_errors.h"

namespace server {

namespace {

using namespace win32_errors;
using simpc::UsbBus;
using simpc::UsbDeviceConfig;

constexpr std::uint32_t kGetRootHubName = 0x220408;        // on a controller
constexpr std::uint32_t kGetNodeInformation = 0x220408;    // on a hub
constexpr std::uint32_t kGetConnectionInformation = 0x22040C;
constexpr std::uint32_t kGetDescriptor = 0x220410;
constexpr std::uint32_t kGetConnectionName = 0x220414;
constexpr std::uint32_t kGetConnectionDriverKey = 0x220420;
constexpr std::uint32_t kGetHcdDriverKey = 0x220424;
constexpr char kHubInterface[] = "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
constexpr std::uint32_t kErrorDeviceNotConnected = 1167;

#pragma pack(push, 1)
struct NodeInformation {
    std::uint32_t node_type;  // 0 hub
    std::uint8_t descriptor[71];
    std::uint8_t bus_powered;
};
struct ConnectionInformation {
    std::uint32_t port;
    std::uint8_t device_descriptor[18];
    std::uint8_t configuration;
    std::uint8_t low_speed;
    std::uint8_t is_hub;
    std::uint16_t address;
    std::uint32_t open_pipes;
    std::uint32_t status;
    std::uint8_t pipes[224];  // 11 bytes each
};
struct DescriptorRequest {
    std::uint32_t port;
    std::uint8_t request_type, request;
    std::uint16_t value, index, length;
};
#pragma pack(pop)
static_assert(sizeof(NodeInformation) == 76 && offsetof(NodeInformation, bus_powered) == 75);
static_assert(sizeof(ConnectionInformation) == 259);
static_assert(offsetof(ConnectionInformation, is_hub) == 24 && offsetof(ConnectionInformation, open_pipes) == 27);
static_assert(offsetof(ConnectionInformation, status) == 31 && offsetof(ConnectionInformation, pipes) == 35);
static_assert(sizeof(DescriptorRequest) == 12);

// What one registered name stands for: a controller (hub empty) or a hub
// (the root hub of `controller`, or the hub device `hub`).
struct UsbEndpoint {
    std::string controller;
    std::string hub;  // "" the controller itself; "<controller>.root" its root hub
    vmm::DDB ddb;
};
std::vector<std::unique_ptr<UsbEndpoint>> g_endpoints;

UsbBus* Bus() { return simpc::FindUsbBus(Hardware()); }

std::string NodeName(const std::string& hardware_key) {
    std::string name = hardware_key;
    for (char& ch : name)
        if (ch == '\\') ch = '#';
    return name + kHubInterface;
}

// The node of a controller, hub or device by its node name.
const simpc::Devnode* DevnodeOf(const std::string& name) {
    simpc::DeviceTree* tree = simpc::FindDeviceTree(Hardware());
    if (tree == nullptr) return nullptr;
    int index = tree->Find(name);
    return index < 0 ? nullptr : &tree->Nodes()[static_cast<std::size_t>(index)];
}

std::string DriverKeyOf(const std::string& name) {
    const simpc::Devnode* node = DevnodeOf(name);
    if (node == nullptr) return {};
    return TheServer().IsNt() ? NtDriverKey(name) : node->driver;
}

// A name answer: {[port,] u32 length, WCHAR name[]}; `head` bytes before
// the length word.
std::uint32_t AnswerName(vmm::DIOCParams& p, std::size_t head, const std::string& text) {
    const std::size_t need = head + 4 + (text.size() + 1) * 2;
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer < head + 6) return kErrorInsufficientBuffer;
    auto* out = vmm::FromLinear<std::uint8_t>(p.lpvOutBuffer);
    const std::uint32_t length = static_cast<std::uint32_t>(text.empty() ? 0 : need - head);
    std::memcpy(out + head, &length, 4);
    std::size_t returned = head + 6;
    if (need <= p.cbOutBuffer && !text.empty()) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            out[head + 4 + 2 * i] = static_cast<std::uint8_t>(text[i]);
            out[head + 5 + 2 * i] = 0;
        }
        out[need - 2] = out[need - 1] = 0;
        returned = need;
    }
    *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = static_cast<std::uint32_t>(returned);
    return 0;
}

std::uint32_t ControllerRequest(const UsbEndpoint& e, vmm::DIOCParams& p) {
    const simpc::Devnode* root = DevnodeOf(e.controller + ".root");
    switch (p.dwIoControlCode) {
    case kGetRootHubName: return AnswerName(p, 0, root != nullptr ? NodeName(root->hardware_key) : "");
    case kGetHcdDriverKey: {
        std::string node;
        if (UsbBus* bus = Bus())
            for (const simpc::UsbController& c : bus->Controllers())
                if (c.name == e.controller) node = c.node;
        return AnswerName(p, 0, DriverKeyOf(node));
    }
    default: return kErrorNotSupported;
    }
}

// The hub's name in the model ("" a root hub) and its port count.
bool HubPorts(UsbBus& bus, const UsbEndpoint& e, std::string& parent, unsigned& ports) {
    if (e.hub == e.controller + ".root") {
        parent = e.controller;
        ports = bus.RootPorts();
        return true;
    }
    const UsbDeviceConfig* hub = bus.Find(e.hub);
    if (hub == nullptr || !bus.Attached(*hub)) return false;
    parent = hub->name;
    ports = hub->ports;
    return true;
}

std::uint32_t HubRequest(const UsbEndpoint& e, vmm::DIOCParams& p) {
    UsbBus* bus = Bus();
    std::string parent;
    unsigned ports = 0;
    if (bus == nullptr || !HubPorts(*bus, e, parent, ports)) return kErrorDeviceNotConnected;
    auto* out = vmm::FromLinear<std::uint8_t>(p.lpvOutBuffer);
    auto returned = [&](std::size_t n) { *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = static_cast<std::uint32_t>(n); };
    if (p.dwIoControlCode == kGetNodeInformation) {
        if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof(NodeInformation)) return kErrorInsufficientBuffer;
        NodeInformation info{};
        info.descriptor[0] = 9;
        info.descriptor[1] = 0x29;
        info.descriptor[2] = static_cast<std::uint8_t>(ports);
        const UsbDeviceConfig* hub = bus->Find(e.hub);
        info.bus_powered = hub != nullptr && hub->bus_powered ? 1 : 0;
        std::memcpy(out, &info, sizeof info);
        returned(sizeof info);
        return 0;
    }
    // The rest name a port in the first word.
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer < 4) return kErrorInsufficientBuffer;
    std::uint32_t port = 0;
    std::memcpy(&port, out, 4);
    if (port == 0 || port > ports) return kErrorInvalidParameter;
    const UsbDeviceConfig* device = bus->OnPort(parent, port);
    switch (p.dwIoControlCode) {
    case kGetConnectionInformation: {
        if (p.cbOutBuffer < 35) return kErrorInsufficientBuffer;
        ConnectionInformation info{};
        info.port = port;
        if (device != nullptr) {
            std::vector<std::uint8_t> d = UsbBus::DeviceDescriptor(*device);
            std::memcpy(info.device_descriptor, d.data(), std::min(d.size(), sizeof info.device_descriptor));
            info.configuration = 1;
            info.is_hub = device->IsHub() ? 1 : 0;
            info.address = static_cast<std::uint16_t>(port + 1);
            info.open_pipes = device->open_pipes;
            info.status = device->status;
            for (unsigned i = 0; i < device->open_pipes && (i + 1) * 11 <= sizeof info.pipes; ++i) {
                std::uint8_t* pipe = info.pipes + i * 11;
                const std::uint8_t endpoint[7] = {7, 5, static_cast<std::uint8_t>(0x81 + i), 3, 8, 0, 10};
                std::memcpy(pipe, endpoint, sizeof endpoint);
            }
        }
        const std::size_t n = std::min<std::size_t>(p.cbOutBuffer, sizeof info);
        std::memcpy(out, &info, n);
        returned(n);
        return 0;
    }
    case kGetConnectionName: {
        if (device == nullptr) return kErrorDeviceNotConnected;
        const simpc::Devnode* node = device->IsHub() ? DevnodeOf(UsbBus::NodeName(*device)) : nullptr;
        return AnswerName(p, 4, node != nullptr ? NodeName(node->hardware_key) : "");
    }
    case kGetConnectionDriverKey:
        if (device == nullptr) return kErrorDeviceNotConnected;
        return AnswerName(p, 4, DriverKeyOf(UsbBus::NodeName(*device)));
    case kGetDescriptor: {
        if (device == nullptr) return kErrorDeviceNotConnected;
        if (p.cbOutBuffer < sizeof(DescriptorRequest)) return kErrorInsufficientBuffer;
        DescriptorRequest request;
        std::memcpy(&request, out, sizeof request);
        const std::uint8_t type = static_cast<std::uint8_t>(request.value >> 8);
        const std::uint8_t index = static_cast<std::uint8_t>(request.value & 0xFF);
        std::vector<std::uint8_t> d;
        if (type == 1)
            d = UsbBus::DeviceDescriptor(*device);
        else if (type == 3)
            d = UsbBus::StringDescriptor(*device, index, request.index);
        if (d.empty()) return kErrorGenFailure;  // the device stalls the request
        std::size_t n = std::min<std::size_t>({d.size(), request.length, p.cbOutBuffer - sizeof request});
        std::memcpy(out + sizeof request, d.data(), n);
        returned(sizeof request + n);
        return 0;
    }
    default: return kErrorNotSupported;
    }
}

std::uint32_t UsbControl(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    auto* ddb = vmm::FromLinear<vmm::DDB>(p.internal2);
    const auto& e = *static_cast<const UsbEndpoint*>(ddb->reference_data);
    if (p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    if (e.hub.empty()) return p.dwIoControlCode == vmm::DIOC_OPEN ? 0 : ControllerRequest(e, p);
    if (p.dwIoControlCode == vmm::DIOC_OPEN) {
        UsbBus* bus = Bus();
        std::string parent;
        unsigned ports = 0;
        return bus != nullptr && HubPorts(*bus, e, parent, ports) ? 0 : kErrorDeviceNotConnected;
    }
    return HubRequest(e, p);
}

void Add(const std::string& name, std::string controller, std::string hub) {
    auto e = std::make_unique<UsbEndpoint>();
    e->controller = std::move(controller);
    e->hub = std::move(hub);
    e->ddb = vmm::DDB{vmm::Name8("USBHUB"), 4, 0, 0, 0, UsbControl, nullptr, nullptr, e.get(), sizeof(vmm::DDB)};
    vmm::devices::AddBuiltin(name, &e->ddb);
    g_endpoints.push_back(std::move(e));
}

}  // namespace

void RegisterUsbDevices() {
    UsbBus* bus = Bus();
    const Config& config = TheServer().config();
    // The USB stack came with Windows 98 (4.10, and 4.90) and Windows 2000.
    const bool has_stack = config.platform == 2 ? config.major >= 5 : config.major == 4 && config.minor >= 10;
    if (bus == nullptr || !has_stack) return;
    for (std::size_t n = 0; n < bus->Controllers().size(); ++n) {
        const std::string& controller = bus->Controllers()[n].name;
        Add("HCD" + std::to_string(n), controller, "");
        if (const simpc::Devnode* root = DevnodeOf(controller + ".root"))
            Add(NodeName(root->hardware_key), controller, controller + ".root");
    }
    for (const UsbDeviceConfig& d : bus->Devices()) {
        if (!d.IsHub()) continue;
        const UsbDeviceConfig* top = &d;
        while (const UsbDeviceConfig* up = bus->Find(top->parent)) top = up;
        if (const simpc::Devnode* node = DevnodeOf(UsbBus::NodeName(d)))
            Add(NodeName(node->hardware_key), top->parent, d.name);
    }
}

}  // namespace server
