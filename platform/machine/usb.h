// The machine's USB: one host controller on each PCI function of class
// 0C03h (named usb0, usb1, ... in PCI order), each with a root hub, and the
// hubs and devices of the `usb` section on their ports, with their device
// and string descriptors and their connection status. A device can be
// unplugged and plugged again (`machine change usb NAME unplugged|plugged`);
// its device nodes (devnodes.h) follow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devnodes.h"
#include "family.h"

namespace simpc {

class Machine;

// The texts of a device in one language.
struct UsbTexts {
    std::uint16_t language = 0x0409;
    std::string manufacturer, product, serial;
};

// Connection status words of a port (the hub's connection information).
enum UsbStatus : std::uint32_t {
    kUsbNoDevice = 0,
    kUsbConnected = 1,
    kUsbEnumerationFailed = 2,
    kUsbGeneralFailure = 3,
    kUsbOverCurrent = 4,
    kUsbNotEnoughPower = 5,
};

struct UsbDeviceConfig {
    std::string name;
    std::string parent = "usb0";  // a controller or a hub
    std::uint8_t port = 1;        // from 1
    std::string kind = "device";  // hub, keyboard, mouse, device
    std::uint16_t vendor_id = 0, product_id = 0, release = 0x0100;
    std::uint8_t device_class = 0;
    std::uint8_t open_pipes = 1;
    std::uint32_t status = kUsbConnected;
    std::uint8_t ports = 4;       // a hub's
    bool bus_powered = false;     // a hub's
    std::uint8_t buttons = 3;     // a mouse's
    bool wheel = false;           // a mouse's
    bool plugged = true;
    int string_length = -1;       // a length byte that lies, in each text's descriptor (-1 the true one)
    std::vector<std::uint16_t> languages{0x0409};  // string descriptor 0
    std::vector<UsbTexts> texts;  // the first for every language without its own
    bool IsHub() const { return kind == "hub"; }
    // The texts in `language` (the first set when it has none of its own).
    const UsbTexts* TextsIn(std::uint16_t language) const;
};

struct UsbController {
    std::string name;              // "usb0"
    std::uint8_t bus = 0, device = 0, function = 0;
    std::uint16_t vendor_id = 0, device_id = 0;
    std::uint8_t revision = 0;
    std::string node;              // its device node's name ("usb0", or the PCI function's "pci.B.D.F")
};

struct UsbConfig : FamilyConfig {
    std::uint8_t root_ports = 2;
    std::vector<UsbDeviceConfig> devices;
};

// The bus model (device "usb").
class UsbBus final : public Device {
public:
    UsbBus(Machine& machine, const UsbConfig& config);
    std::string Name() const override { return "usb"; }
    // `machine change usb NAME plugged|unplugged`.
    std::string Change(std::string_view key, std::string_view value) override;

    const std::vector<UsbController>& Controllers() const { return controllers_; }
    std::uint8_t RootPorts() const { return root_ports_; }
    const std::vector<UsbDeviceConfig>& Devices() const { return devices_; }
    // The device on a port of a controller or hub (by name), or null;
    // unplugged devices are not there.
    const UsbDeviceConfig* OnPort(std::string_view parent, unsigned port) const;
    const UsbDeviceConfig* Find(std::string_view name) const;
    // Plugged and every hub above plugged too.
    bool Attached(const UsbDeviceConfig& device) const;

    // The descriptors as the device answers them.
    static std::vector<std::uint8_t> DeviceDescriptor(const UsbDeviceConfig& device);
    // String descriptor `index` in `language` (index 0: the language ids);
    // empty when the device has none.
    static std::vector<std::uint8_t> StringDescriptor(const UsbDeviceConfig& device, std::uint8_t index,
                                                      std::uint16_t language);
    // The tree with each device's descriptors (`machine dump usb`).
    std::string Dump() const;

    // The device nodes of the controllers and devices, parents first (none
    // on the systems without a USB stack).
    void MakeNodes(std::vector<Devnode>& nodes);
    // The node names of a device: "usb." and its name for the USB device,
    // and for a keyboard or a mouse that and ".hid" for the one below it.
    static std::string NodeName(const UsbDeviceConfig& device) { return "usb." + device.name; }
    static std::vector<std::string> NodeNames(const UsbDeviceConfig& device);

private:
    Machine& machine_;
    std::vector<UsbController> controllers_;
    std::uint8_t root_ports_;
    std::vector<UsbDeviceConfig> devices_;
};

UsbBus* FindUsbBus(Machine& machine);

}  // namespace simpc
