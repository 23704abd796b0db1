// The mice as the system sees them:
// - GetSystemMetrics' mouse facts in the system page, published at start
//   and after every change of the device nodes: a mouse is there when the
//   `mouse` section's is or a USB mouse is plugged in; the buttons are the
//   `mouse` section's mouse's, else the first USB mouse's.
// - Windows NT's DOS device names that programs define (DefineDosDeviceA):
//   a stack of targets per name, removed by name or by exact match.
// - The mouse drivers' files with their version resources: MOUSE.DRV and
//   HIDMOUSE.SYS in the 9x system folder, the class driver in NT's
//   SYSTEM32\DRIVERS.
// - Windows NT's pointer class devices, "\Device\PointerClassN" for the Nth
//   mouse of the device map (the mouse nodes in tree order), opened through
//   a DOS name that programs define for them; each answers
//   IOCTL_MOUSE_QUERY_ATTRIBUTES with the mouse's kind and buttons.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <strings.h>

#include "devices.h"
#include "devnodes.h"
#include "hardware.h"
#include "machine.h"
#include "machine/usb.h"
#include "server.h"
#include "services.h"
#include "start_order.h"
#include "vmm.h"
#include "../shared/system_page.h"
#include "../win32/paths.h"
#include "../shared/win32_errors.h"

namespace server {

namespace {

using namespace win32_errors;

constexpr std::uint32_t kQueryAttributes = 0x000F0000;  // IOCTL_MOUSE_QUERY_ATTRIBUTES
constexpr unsigned kPointerDevices = 8;

struct Mouse {
    std::uint16_t identifier;  // MOUSE_ATTRIBUTES' MouseIdentifier
    std::uint16_t buttons;
};

#pragma pack(push, 1)
struct MouseAttributes {
    std::uint16_t identifier, buttons, sample_rate, pad;
    std::uint32_t queue_length;
};
#pragma pack(pop)
static_assert(sizeof(MouseAttributes) == 12 && offsetof(MouseAttributes, queue_length) == 8);

// The mice in the device map's order: the started mouse nodes with a driver.
std::vector<Mouse> Mice() {
    std::vector<Mouse> mice;
    simpc::DeviceTree* tree = simpc::FindDeviceTree(Hardware());
    if (tree == nullptr) return mice;
    const simpc::MouseConfig& board = tree->Mouse();
    const simpc::UsbBus* usb = simpc::FindUsbBus(Hardware());
    for (const simpc::Devnode& node : tree->Nodes()) {
        if (node.class_name != "Mouse" || !node.Started() || node.nt_service.empty()) continue;
        if (node.name == "mouse") {
            // Inport and bus mice are on the inport driver; 1, 2 and 4 the
            // port's kind, 16 and 32, 64 the wheel's on i8042 and serial.
            std::uint16_t id = board.type == 2 ? (board.wheel ? 64 : 4) : board.type == 4 ? (board.wheel ? 32 : 2) : 1;
            mice.push_back({id, board.buttons});
            continue;
        }
        const simpc::UsbDeviceConfig* device = nullptr;
        if (usb != nullptr)
            for (const simpc::UsbDeviceConfig& d : usb->Devices())
                if (simpc::UsbBus::NodeName(d) + ".hid" == node.name) device = &d;
        mice.push_back({static_cast<std::uint16_t>(device != nullptr && device->wheel ? 256 : 128),
                        static_cast<std::uint16_t>(device != nullptr ? device->buttons : 3)});
    }
    return mice;
}

void PublishMice() {
    arena::SystemPage* page = arena::System();
    simpc::DeviceTree* tree = simpc::FindDeviceTree(Hardware());
    std::uint32_t present = 0, buttons = 0;
    if (tree != nullptr && tree->Mouse().present) {
        present = 1;
        buttons = tree->Mouse().buttons;
    } else if (const simpc::UsbBus* usb = simpc::FindUsbBus(Hardware())) {
        for (const simpc::UsbDeviceConfig& d : usb->Devices())
            if (d.kind == "mouse" && usb->Attached(d)) {
                present = 1;
                buttons = d.buttons;
                break;
            }
    }
    page->mouse_present = present;
    page->mouse_buttons = buttons;
}

// ---- DOS device names --------------------------------------------------------------

std::map<std::string, std::vector<std::string>, decltype([](const std::string& a, const std::string& b) {
             return ::strcasecmp(a.c_str(), b.c_str()) < 0;
         })>
    g_dos_names;

std::string Top(const std::string& name) {
    auto it = g_dos_names.find(name);
    return it == g_dos_names.end() || it->second.empty() ? std::string() : it->second.back();
}

// ---- the pointer class devices ------------------------------------------------------

struct PointerDevice {
    unsigned index;
    vmm::DDB ddb;
};
PointerDevice g_pointers[kPointerDevices];

std::uint32_t PointerControl(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    auto* ddb = vmm::FromLinear<vmm::DDB>(p.internal2);
    const unsigned index = static_cast<const PointerDevice*>(ddb->reference_data)->index;
    const std::string name = "PointerClass" + std::to_string(index);
    if (p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    const std::vector<Mouse> mice = Mice();
    if (p.dwIoControlCode == vmm::DIOC_OPEN) {
        // Reached only through a DOS name for the kernel's device.
        if (index >= mice.size() || ::strcasecmp(Top(name).c_str(), ("\\Device\\" + name).c_str()) != 0)
            return kErrorFileNotFound;
        return 0;
    }
    if (p.dwIoControlCode != kQueryAttributes) return kErrorNotSupported;
    if (index >= mice.size()) return kErrorFileNotFound;
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof(MouseAttributes)) return kErrorInsufficientBuffer;
    MouseAttributes a{};
    a.identifier = mice[index].identifier;
    a.buttons = mice[index].buttons;
    a.sample_rate = a.identifier == 128 || a.identifier == 256 ? 0 : 100;
    a.queue_length = 100;
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), &a, sizeof a);
    *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof a;
    return 0;
}

bool StartMice(Server& s, std::string&) {
    // The drivers' files, as the system's set-up leaves them.
    if (s.IsNt()) {
        PlaceBuiltModule("MOUCLASS.SYS", paths::SystemFolder(true) + "\\DRIVERS\\mouclass.sys");
    } else {
        PlaceBuiltModule("MOUSE.DRV", paths::SystemFolder(false) + "\\MOUSE.DRV");
        PlaceBuiltModule("HIDMOUSE.SYS", paths::SystemFolder(false) + "\\HIDMOUSE.SYS");
    }
    PublishMice();
    if (simpc::DeviceTree* tree = simpc::FindDeviceTree(Hardware()))
        tree->AddChangeListener([](simpc::DeviceTree&) { PublishMice(); });
    if (s.IsNt())
        for (unsigned n = 0; n < kPointerDevices; ++n) {
            g_pointers[n].index = n;
            g_pointers[n].ddb = vmm::DDB{vmm::Name8("MOUCLASS"), 4, 0, 0, 0, PointerControl, nullptr, nullptr,
                                         &g_pointers[n], sizeof(vmm::DDB)};
            vmm::devices::AddBuiltin("PointerClass" + std::to_string(n), &g_pointers[n].ddb);
        }
    return true;
}

const bool kHooked = (Server::AddStartHook(StartStage::Late, StartMice), true);

}  // namespace

void On(Connection& c, const proto::DosDevice& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    if (!s.IsNt()) return s.Fail<proto::DosDevice>(c, kErrorCallNotImplemented);
    // Two zero-ended texts.
    const std::string text(reinterpret_cast<const char*>(data.data()), data.size());
    const std::size_t end = text.find('\0');
    if (end == std::string::npos || text.empty() || text.back() != '\0' || text.size() > 2048)
        return s.Fail<proto::DosDevice>(c, kErrorInvalidParameter);
    const std::string name = text.substr(0, end);
    const std::string target = end + 1 < text.size() ? text.substr(end + 1, text.size() - end - 2) : std::string();
    switch (request.op) {
    case proto::DosDeviceOp::Define:
        if (name.empty() || target.empty() || name.find('\\') != std::string::npos)
            return s.Fail<proto::DosDevice>(c, kErrorInvalidParameter);
        g_dos_names[name].push_back(target);
        return s.Reply<proto::DosDevice>(c, 0);
    case proto::DosDeviceOp::Remove:
    case proto::DosDeviceOp::RemoveExact: {
        auto it = g_dos_names.find(name);
        if (it == g_dos_names.end() || it->second.empty()) return s.Fail<proto::DosDevice>(c, kErrorFileNotFound);
        auto& stack = it->second;
        if (request.op == proto::DosDeviceOp::Remove) {
            stack.pop_back();
        } else {
            auto match = std::find_if(stack.rbegin(), stack.rend(),
                                      [&](const std::string& t) { return ::strcasecmp(t.c_str(), target.c_str()) == 0; });
            if (match == stack.rend()) return s.Fail<proto::DosDevice>(c, kErrorFileNotFound);
            stack.erase(std::next(match).base());
        }
        if (stack.empty()) g_dos_names.erase(it);
        return s.Reply<proto::DosDevice>(c, 0);
    }
    case proto::DosDeviceOp::Query: {
        std::string answer;
        if (name.empty()) {
            for (const auto& [defined, targets] : g_dos_names)
                if (!targets.empty()) answer += defined + '\0';
            return s.Reply<proto::DosDevice>(c, 0, {}, wire::AsBytes(answer));
        }
        answer = Top(name);
        if (answer.empty()) return s.Fail<proto::DosDevice>(c, kErrorFileNotFound);
        return s.Reply<proto::DosDevice>(c, 0, {}, wire::AsBytes(answer));
    }
    }
    s.Fail<proto::DosDevice>(c, kErrorInvalidParameter);
}

}  // namespace server
