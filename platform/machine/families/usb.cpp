// The USB section (usb.h): the devices on the ports of the host controllers'
// root hubs and of hubs, their descriptors, and their device nodes.
//
// Choices of this stand-in: every controller's root hub has the section's
// `root_ports`; a device's string descriptors are 1 manufacturer, 2 product
// and 3 serial number (0 when the text is empty); a keyboard or a mouse is
// a HID device with one node for the USB device (class "HID") and one for
// the keyboard or mouse below it, as the system's HID stack makes them.
#include "usb.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>

#include "description.h"
#include "machine.h"

namespace simpc {
namespace {

// The rows stand in the order of their constants' values, counting from 1, because Dump finds a
// name at row status minus one. Parse also lists the five rows one by one, so a new status needs a
// row at the end, an entry there and a higher bound in Dump.
constexpr std::pair<std::string_view, int> kStatuses[] = {
    {"connected", kUsbConnected},         {"enumeration_failed", kUsbEnumerationFailed},
    {"general_failure", kUsbGeneralFailure}, {"overcurrent", kUsbOverCurrent},
    {"not_enough_power", kUsbNotEnoughPower}};

// Language ids as hex words: "0409 0407".
bool ParseLanguages(const std::string& text, std::vector<std::uint16_t>& out) {
    // Splits on white space and replaces what the list held before. An empty text gives an empty
    // list and succeeds; after a bad word the list keeps the ids read before it.
    std::istringstream in(text);
    std::string word;
    out.clear();
    while (in >> word) {
        char* end = nullptr;
        unsigned long id = std::strtoul(word.c_str(), &end, 16);
        // Refuses a word with no hex digits, one with characters left over ("409h"), and one
        // beyond 16 bits ("10409").
        if (end == word.c_str() || *end != '\0' || id > 0xFFFF) return false;
        out.push_back(static_cast<std::uint16_t>(id));
    }
    // With 126 ids the descriptor takes 2 + 126 * 2 = 254 bytes, which its one length byte can
    // still tell; 127 would make 256.
    return out.size() <= 126;  // what one string descriptor 0 holds
}

// The limit of 126 characters has the same ground as the one on language ids: StringDescriptor
// spends two bytes on each character after a header of two.
void ReadTexts(Reader& r, UsbTexts& t) {
    r.String("manufacturer", t.manufacturer, 126);
    r.String("product", t.product, 126);
    r.String("serial", t.serial, 126);
}

// Problems go to the reader and parsing carries on, so one run can report several of them. An
// absent section gives a UsbConfig with its defaults.
std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<UsbConfig>();
    if (!section.Present()) return config;
    section.Number("root_ports", config->root_ports, 1, 15);
    section.List("devices", [&](Reader& item, std::size_t) {
        UsbDeviceConfig d;
        item.Require("name");
        item.String("name", d.name, 32);
        item.String("parent", d.parent, 32);
        item.Number("port", d.port, 1, 255);
        // Choice works on numbers while the configuration keeps the kind as text, so the number is
        // turned back into a word. Without a valid "kind" the device keeps its default.
        int kind = 3;
        if (item.Choice("kind", kind, {{"hub", 0}, {"keyboard", 1}, {"mouse", 2}, {"device", 3}}))
            d.kind = kind == 0 ? "hub" : kind == 1 ? "keyboard" : kind == 2 ? "mouse" : "device";
        item.Number("vendor_id", d.vendor_id);
        item.Number("product_id", d.product_id);
        item.Number("release", d.release);
        item.Number("class", d.device_class);
        // A hub's class is 9 whatever "class" says, so this has to follow the reading of both
        // "kind" and "class".
        if (d.IsHub()) d.device_class = 9;
        item.Number("open_pipes", d.open_pipes, 0, 30);
        int status = kUsbConnected;
        if (item.Choice("status", status, {kStatuses[0], kStatuses[1], kStatuses[2], kStatuses[3], kStatuses[4]}))
            d.status = static_cast<std::uint32_t>(status);
        item.Number("ports", d.ports, 1, 255);
        item.Bool("bus_powered", d.bus_powered);
        item.Number("buttons", d.buttons, 0, 8);
        item.Bool("wheel", d.wheel);
        item.Bool("plugged", d.plugged);
        item.Number("string_length", d.string_length, 0, 255);
        std::string languages;
        if (item.String("languages", languages, 800) && !ParseLanguages(languages, d.languages))
            item.Error("languages", "expected hex language ids, \"0409 0407\"");
        // The texts given directly on the device count as those of its first language, or of 0409
        // when it has none. The languages must therefore be parsed before this point.
        UsbTexts first;
        first.language = d.languages.empty() ? 0x0409 : d.languages.front();
        ReadTexts(item, first);
        // Goes in ahead of the "texts" list, because TextsIn, DeviceDescriptor and MakeNodes take
        // the front element for the device's own texts.
        d.texts.push_back(first);
        item.List("texts", [&](Reader& r, std::size_t) {
            UsbTexts t;
            r.Require("language");
            r.Number("language", t.language);
            ReadTexts(r, t);
            r.Finish();
            d.texts.push_back(t);
        });
        // Finish refuses the keys that nobody has read, so it comes after the last read of the
        // item.
        item.Finish();
        config->devices.push_back(std::move(d));
    });
    // Names are unique, hubs come before what they carry, a port is taken once.
    for (std::size_t i = 0; i < config->devices.size(); ++i) {
        const UsbDeviceConfig& d = config->devices[i];
        // Comparing only with earlier devices reports a clashing pair once and never compares a
        // device with itself.
        for (std::size_t j = 0; j < i; ++j) {
            const UsbDeviceConfig& e = config->devices[j];
            if (e.name == d.name) section.Error("devices", "two devices named '" + d.name + "'");
            if (e.parent == d.parent && e.port == d.port)
                section.Error("devices", "'" + d.name + "' and '" + e.name + "' share port " + std::to_string(d.port));
        }
        // "usb0" or "usb12" means a controller's root hub. Only the form of the name is checked
        // here; whether the machine has that controller is settled later, in Attached.
        if (d.parent.rfind("usb", 0) == 0 && d.parent.find_first_not_of("0123456789", 3) == std::string::npos) {
            if (d.port > config->root_ports) section.Error("devices", "'" + d.name + "': the root hub has no such port");
            continue;
        }
        // The search stops before device i, so a hub has to be listed ahead of what it carries.
        // This rules out loops of parents and lets MakeNodes find the hub's node already made. A
        // device of that name that is no hub does not count.
        auto hub = std::find_if(config->devices.begin(), config->devices.begin() + static_cast<long>(i),
                                [&](const UsbDeviceConfig& e) { return e.name == d.parent && e.IsHub(); });
        if (hub == config->devices.begin() + static_cast<long>(i))
            section.Error("devices", "'" + d.name + "': no controller or hub '" + d.parent + "' before it");
        else if (d.port > hub->ports)
            section.Error("devices", "'" + d.name + "': the hub '" + d.parent + "' has no such port");
    }
    return config;
}

// The cast relies on base being the UsbConfig that Parse returned.
void Build(const FamilyConfig& base, Machine& machine) {
    machine.AddDevice(std::make_unique<UsbBus>(machine, static_cast<const UsbConfig&>(base)));
}

// Masks to 16 bits, so the result has exactly four digits: 46Dh gives "046D".
std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

// Pads with zeros to at least four digits, so 7 gives "0007".
std::string Number4(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d", n);
    return text;
}

// Low byte first, as USB descriptors store words: 0409h becomes 09 04.
void PutWord(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

// An entry of the "texts" list wins over the device's own texts even when both have the same
// language, which is why the loop passes over the front element. With no match the front element
// answers, whatever its language; null comes back only when there are no texts.
const UsbTexts* UsbDeviceConfig::TextsIn(std::uint16_t language) const {
    for (const UsbTexts& t : texts)
        if (t.language == language && &t != &texts.front()) return &t;
    return texts.empty() ? nullptr : &texts.front();
}

// The devices are copied from the configuration, so plugging and unplugging changes the bus and
// leaves the parsed description as it was.
UsbBus::UsbBus(Machine& machine, const UsbConfig& config)
    : machine_(machine), root_ports_(config.root_ports), devices_(config.devices) {
    for (const PciFunctionFacts& f : machine.Description().pci.functions) {
        // The shift drops the programming interface byte and leaves class 0Ch, subclass 03h (USB).
        // Both 0C0300h and 0C0310h match.
        if ((f.class_code >> 8) != 0x0C03) continue;
        UsbController c;
        // Numbers count the USB controllers only, in the order of the PCI functions: the first is
        // "usb0" however many other functions precede it.
        c.name = "usb" + std::to_string(controllers_.size());
        c.bus = f.bus, c.device = f.device, c.function = f.function;
        c.vendor_id = f.vendor_id, c.device_id = f.device_id, c.revision = f.revision;
        controllers_.push_back(c);
    }
}

// Answers null for an unknown name. The walks up the tree depend on this: a controller's name is
// not a device, so the walk ends there.
const UsbDeviceConfig* UsbBus::Find(std::string_view name) const {
    for (const UsbDeviceConfig& d : devices_)
        if (d.name == name) return &d;
    return nullptr;
}

// A device is attached when it and each hub above it are plugged and the topmost one names an
// existing controller. A plugged mouse on an unplugged hub is therefore not attached.
bool UsbBus::Attached(const UsbDeviceConfig& device) const {
    const UsbDeviceConfig* d = &device;
    // The depth limit ends the walk even if parents formed a loop, since a proper chain cannot be
    // longer than the device list.
    for (int depth = 0; d != nullptr && depth <= static_cast<int>(devices_.size()); ++depth) {
        if (!d->plugged) return false;
        d = Find(d->parent);
    }
    return std::any_of(controllers_.begin(), controllers_.end(), [&](const UsbController& c) {
        const UsbDeviceConfig* top = &device;
        while (const UsbDeviceConfig* up = Find(top->parent)) top = up;
        return c.name == top->parent;
    });
}

// A device that is configured for the port but not attached is passed over, so its port looks
// empty.
const UsbDeviceConfig* UsbBus::OnPort(std::string_view parent, unsigned port) const {
    for (const UsbDeviceConfig& d : devices_)
        if (d.parent == parent && d.port == port && Attached(d)) return &d;
    return nullptr;
}

// The key is a device's name and the value its new plug state. Both are checked before anything
// changes, so an error text means the state is as before.
std::string UsbBus::Change(std::string_view key, std::string_view value) {
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const UsbDeviceConfig& d) { return d.name == key; });
    if (it == devices_.end()) return "no USB device '" + std::string(key) + "'";
    if (value != "plugged" && value != "unplugged")
        return "bad value '" + std::string(value) + "' for '" + std::string(key) + "': expected plugged or unplugged";
    it->plugged = value == "plugged";
    // One change can affect many nodes, since a hub takes what hangs below it along. The presence
    // of every device's nodes is therefore worked out anew and handed over as one list. Without a
    // device tree only the plug state changes.
    if (DeviceTree* tree = FindDeviceTree(machine_)) {
        std::vector<std::pair<std::string, bool>> presence;
        for (const UsbDeviceConfig& d : devices_)
            for (const std::string& name : NodeNames(d)) presence.emplace_back(name, Attached(d));
        tree->SetPresence(presence);
    }
    return {};
}

// Builds the 18 bytes of a standard device descriptor, type 1. The first byte states that length,
// so a field added or dropped would make it wrong.
std::vector<std::uint8_t> UsbBus::DeviceDescriptor(const UsbDeviceConfig& d) {
    const UsbTexts* t = d.texts.empty() ? nullptr : &d.texts.front();
    std::vector<std::uint8_t> out = {18, 1};
    // The USB version in BCD: 1.10.
    PutWord(out, 0x0110);
    out.push_back(d.device_class);
    out.push_back(0);
    out.push_back(0);
    out.push_back(8);  // endpoint 0's packet size
    PutWord(out, d.vendor_id);
    PutWord(out, d.product_id);
    PutWord(out, d.release);
    // The indexes 1, 2 and 3 must agree with the choice of text in StringDescriptor; 0 tells the
    // host that there is no such string. Only the device's own texts decide, not those of the
    // "texts" list.
    out.push_back(t != nullptr && !t->manufacturer.empty() ? 1 : 0);
    out.push_back(t != nullptr && !t->product.empty() ? 2 : 0);
    out.push_back(t != nullptr && !t->serial.empty() ? 3 : 0);
    out.push_back(1);  // configurations
    return out;
}

// An empty result means that the device has no such string. Index 0 answers the list of language
// ids and ignores the language argument.
std::vector<std::uint8_t> UsbBus::StringDescriptor(const UsbDeviceConfig& d, std::uint8_t index,
                                                   std::uint16_t language) {
    std::vector<std::uint8_t> out = {0, 3};
    if (index == 0) {
        if (d.languages.empty()) return {};
        for (std::uint16_t id : d.languages) PutWord(out, id);
    } else {
        // The language must be one the device announces in string 0. An announced language without
        // an entry of its own still gets the device's own texts, through TextsIn.
        if (std::find(d.languages.begin(), d.languages.end(), language) == d.languages.end()) return {};
        const UsbTexts* t = d.TextsIn(language);
        if (t == nullptr || index > 3) return {};
        const std::string& text = index == 1 ? t->manufacturer : index == 2 ? t->product : t->serial;
        if (text.empty()) return {};
        for (unsigned char ch : text) PutWord(out, ch);  // Latin-1 to UTF-16
    }
    // The length counts the two header bytes too: "Mouse" gives 2 + 5 * 2 = 12.
    out[0] = static_cast<std::uint8_t>(out.size());
    // A configured string_length replaces only the length byte, so it can disagree with the bytes
    // that follow. String 0 is left out of this, and a negative value means no replacement.
    if (index != 0 && d.string_length >= 0) out[0] = static_cast<std::uint8_t>(d.string_length);
    return out;
}

// These names must be the ones MakeNodes gives its nodes, because Change reports presence by name.
std::vector<std::string> UsbBus::NodeNames(const UsbDeviceConfig& d) {
    if (d.kind == "keyboard" || d.kind == "mouse") return {NodeName(d), NodeName(d) + ".hid"};
    return {NodeName(d)};
}

void UsbBus::MakeNodes(std::vector<Devnode>& nodes) {
    // Windows 95 and NT 4 have no USB stack: nothing on the bus gets a node.
    const Personality p = machine_.Description().personality;
    if (p == Personality::kWindows95 || p == Personality::kNt4) return;
    // Each counter numbers the driver keys of one class across the whole bus. Keyboards and mice
    // start at 0001, USB and HID at 0000; instance is raised before its first use, so it starts at
    // 1 as well.
    int usb_drivers = 0, hid_drivers = 0, keyboards = 1, mice = 1, instance = 0;
    // Works with positions instead of pointers, because adding a node may move the vector's
    // storage, and a node's parent is stored as a position anyway.
    auto index_of = [&](const std::string& name) {
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].name == name) return static_cast<int>(i);
        return -1;
    };
    for (std::size_t n = 0; n < controllers_.size(); ++n) {
        UsbController& c = controllers_[n];
        // The PCI function's own node is the controller when the tree has it.
        const std::string pci = "pci." + std::to_string(c.bus) + "." + std::to_string(c.device) + "." +
                                std::to_string(c.function);
        const int at = index_of(pci);
        if (at >= 0) {
            c.node = pci;
            // Only an empty service name is filled in, so one that the node already has is kept.
            if (nodes[static_cast<std::size_t>(at)].nt_service.empty()) nodes[static_cast<std::size_t>(at)].nt_service = "usbuhci";
        } else {
            char id[160];
            std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_00000000&REV_%02X\\BUS_%02X&DEV_%02X&FUNC_%02X",
                          c.vendor_id, c.device_id, c.revision, c.bus, c.device, c.function);
            Devnode host;
            host.name = c.name;
            host.hardware_key = id;
            host.nt_instance = id;
            host.class_name = "USB";
            host.driver = "USB\\" + Number4(usb_drivers++);
            host.description = "Standard USB Host Controller";
            host.nt_service = "usbuhci";
            nodes.push_back(host);
            c.node = c.name;
        }
        // Both branches above leave a node named c.node, so this lookup finds one.
        const int host_index = index_of(c.node);
        Devnode root;
        root.name = c.name + ".root";
        root.hardware_key = "USB\\ROOT_HUB\\4&" + std::to_string(n + 1) + "&0";
        root.nt_instance = root.hardware_key;
        root.class_name = "USB";
        root.driver = "USB\\" + Number4(usb_drivers++);
        root.description = "USB Root Hub";
        root.nt_service = "usbhub";
        root.parent = host_index;
        nodes.push_back(root);
    }
    // Hubs precede their devices in the list, so a parent's node already exists when its children
    // are reached.
    for (const UsbDeviceConfig& d : devices_) {
        const bool hid = d.kind == "keyboard" || d.kind == "mouse";
        const UsbDeviceConfig* hub = Find(d.parent);
        // A device on a hub hangs below that hub's node; one directly on a controller hangs below
        // the root hub, such as "usb0.root".
        const int parent = index_of(hub != nullptr ? NodeName(*hub) : d.parent + ".root");
        // A device on a controller that the machine lacks gets no node. What hangs below it gets
        // none either, since its own parent lookup then fails too.
        if (parent < 0) continue;
        const std::string vid_pid = "VID_" + Hex4(d.vendor_id) + "&PID_" + Hex4(d.product_id);
        const UsbTexts* t = d.texts.empty() ? nullptr : &d.texts.front();
        ++instance;
        Devnode node;
        node.name = NodeName(d);
        node.hardware_key = "USB\\" + vid_pid + "\\5&" + std::to_string(instance) + "&0&" + std::to_string(d.port);
        node.nt_instance = node.hardware_key;
        node.class_name = hid ? "HID" : "USB";
        // Only the chosen branch raises its counter, so the HID and the USB numbers each run
        // without gaps.
        node.driver = hid ? "HID\\" + Number4(hid_drivers++) : "USB\\" + Number4(usb_drivers++);
        node.description = t != nullptr && !t->product.empty() ? t->product
                           : d.IsHub()                         ? "Generic USB Hub"
                           : hid                               ? "USB Human Interface Device"
                                                               : "USB Device";
        if (t != nullptr && !t->manufacturer.empty()) node.mfg = t->manufacturer;
        node.nt_service = d.IsHub() ? "usbhub" : hid ? "HidUsb" : "";
        node.parent = parent;
        // A device that is not attached still gets its node, marked removed, so that Change has a
        // node to bring back when it is plugged in.
        node.status = Attached(d) ? DevnodeStatus::started : DevnodeStatus::removed;
        // The prefix ties the two nodes together: for instance 2 the USB node keeps "6&2&0" and
        // the key of the node below ends in "6&2&0&0000".
        const std::string prefix = "6&" + std::to_string(instance) + "&0";
        if (hid) node.nt_parent_id_prefix = prefix;
        nodes.push_back(node);
        if (!hid) continue;
        const bool keyboard = d.kind == "keyboard";
        Devnode child;
        child.name = NodeName(d) + ".hid";
        child.hardware_key = "HID\\" + vid_pid + "\\" + prefix + "&0000";
        child.nt_instance = child.hardware_key;
        child.class_name = keyboard ? "Keyboard" : "Mouse";
        child.driver = keyboard ? "Keyboard\\" + Number4(keyboards++) : "Mouse\\" + Number4(mice++);
        child.description = keyboard ? "HID Keyboard Device" : "HID-compliant mouse";
        child.nt_service = keyboard ? "kbdhid" : "mouhid";
        child.mp_driver = keyboard ? "hidkbd.sys" : "hidmouse.sys";
        // The USB node was the last one added, so it sits at the end; this must be read before the
        // child itself is added.
        child.parent = static_cast<int>(nodes.size()) - 1;
        child.status = node.status;
        nodes.push_back(child);
    }
}

std::string UsbBus::Dump() const {
    std::string out;
    auto bytes = [](const std::vector<std::uint8_t>& data) {
        std::string text;
        // Room for exactly one blank, two digits and the terminator.
        char item[4];
        for (std::uint8_t b : data) {
            std::snprintf(item, sizeof item, " %02x", b);
            text += item;
        }
        return text;
    };
    // Held in a std::function because it calls itself for the ports of a hub, one level deeper
    // each time.
    std::function<void(const std::string&, unsigned, int)> ports = [&](const std::string& parent, unsigned count,
                                                                     int depth) {
        const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
        for (unsigned port = 1; port <= count; ++port) {
            const UsbDeviceConfig* d = OnPort(parent, port);
            if (d == nullptr) {
                out += indent + "port " + std::to_string(port) + ": nothing connected\n";
                continue;
            }
            out += indent + "port " + std::to_string(port) + ": " + d->name + " (" + d->kind + ")";
            // Row status minus one: status 2 takes row 1. Values above 5 use the last row instead
            // of reading past the table.
            if (d->status != kUsbConnected)
                out += ", " + std::string(kStatuses[std::min<std::uint32_t>(d->status, 5) - 1].first);
            out += "\n" + indent + "  device descriptor:" + bytes(DeviceDescriptor(*d)) + "\n";
            // A device without languages shows this label with no bytes after it.
            out += indent + "  string 0:" + bytes(StringDescriptor(*d, 0, 0)) + "\n";
            for (std::uint16_t language : d->languages)
                for (std::uint8_t index = 1; index <= 3; ++index) {
                    std::vector<std::uint8_t> s = StringDescriptor(*d, index, language);
                    if (!s.empty())
                        out += indent + "  string " + std::to_string(index) + " (" + Hex4(language) + "):" + bytes(s) +
                               "\n";
                }
            if (d->IsHub()) ports(d->name, d->ports, depth + 1);
        }
    };
    for (const UsbController& c : controllers_) {
        char head[96];
        std::snprintf(head, sizeof head, "%s: host controller on PCI %02X:%02X.%X, root hub of %u ports\n",
                      c.name.c_str(), c.bus, c.device, c.function, root_ports_);
        out += head;
        ports(c.name, root_ports_, 1);
    }
    return out.empty() ? "no USB host controller\n" : out;
}

// Null when the machine has no device "usb" or when that device is of another type.
UsbBus* FindUsbBus(Machine& machine) { return dynamic_cast<UsbBus*>(machine.FindDevice("usb")); }

}  // namespace simpc

// Stands at global scope because the macro defines a function there. The simpc:: names reach this
// file's own Parse and Build in the unnamed namespace, so other families can use the same names.
SIMPC_FAMILY(usb, "usb", &simpc::Parse, &simpc::Build)
