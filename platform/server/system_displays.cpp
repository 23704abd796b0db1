// The registry data of the displays beside their device nodes: on Windows
// 9x the adapter's INFO values, the monitor's EDID and HKCC's current
// settings; on Windows NT the video device map, the adapter's hardware
// information and the monitor's EDID below its Enum instance. A display
// whose description withholds the registry source has no EDID value.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "description.h"
#include "devnodes.h"
#include "hardware.h"
#include "machine.h"
#include "machine/display.h"
#include "machine/video.h"
#include "registry_store.h"
#include "registry_writer.h"
#include "server.h"
#include "system_displays.h"

namespace server {

namespace {

using Bytes = std::vector<std::uint8_t>;
// Prefix only: the adapter index is appended, so adapter 0 gets the key ending in Device0.
constexpr char kVideoService[] = "SYSTEM\\CurrentControlSet\\Services\\vrnvideo\\Device";

Bytes Block(const simpc::EdidBlock& edid) { return Bytes(edid.begin(), edid.end()); }

// Lowest byte first, the order a little-endian DWORD has in a REG_BINARY value: 0x00400000 becomes
// 00 00 40 00.
Bytes Dword(std::uint32_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}; }

// Callers check the prefix first; std::stoul throws if no digit follows it.
unsigned IndexOf(const std::string& name, const char* prefix) {
    return static_cast<unsigned>(std::stoul(name.substr(std::strlen(prefix))));
}

}  // namespace

// Makes one pass over the device nodes. Display nodes are matched to adapters by position, Monitor
// nodes by the number in their name, and nt selects which registry layout is written.
void WriteDisplayViews(registry::RegistryStore& store, simpc::DeviceTree& tree, bool nt) {
    RegistryWriter w{store, {}};
    const auto hklm = registry::Hive::local_machine;
    simpc::Machine& machine = Hardware();
    const std::vector<simpc::VideoAdapter> adapters = simpc::VideoAdapters(machine.Description());
    unsigned adapter = 0;  // adapter n is the n-th Display node
    for (const simpc::Devnode& node : tree.Nodes()) {
        // Counted before the presence test, so an absent Display node still uses up its index. If
        // the first is absent, the second is still adapter 1.
        if (node.class_name == "Display") ++adapter;
        if (!node.Present()) continue;
        if (node.class_name == "Display") {
            const unsigned n = adapter - 1;
            // Display nodes beyond the described adapters get no values.
            if (n >= adapters.size()) continue;
            const simpc::VideoAdapter& a = adapters[n];
            if (nt) {
                const std::string device = kVideoService + std::to_string(n);
                registry::KeyId key = w.Key(hklm, device);
                // Type 3 is REG_BINARY, hence the size passed as raw bytes.
                w.Value(key, "HardwareInformation.MemorySize", 3, Dword(a.memory));
                w.Text(key, "Device Description", node.description);
                // The map's value name is the device and its data the kernel-style path of the key
                // written above, so both must be built from the same n.
                w.Text(w.Key(hklm, "HARDWARE\\DEVICEMAP\\Video"), ("\\Device\\Video" + std::to_string(n)).c_str(),
                       "\\REGISTRY\\Machine\\" + device);
            } else {
                registry::KeyId info =
                    w.Key(hklm, "System\\CurrentControlSet\\Services\\Class\\" + node.driver + "\\INFO");
                w.Word(info, "VideoMemory", a.memory, 4);
                w.Value(info, "Linear", 3, Bytes{1});
            }
        } else if (node.class_name == "Monitor" && node.name.rfind("monitor", 0) == 0) {
            const unsigned n = IndexOf(node.name, "monitor");
            simpc::Display* display = simpc::FindDisplay(machine, n);
            if (display == nullptr) continue;
            std::optional<simpc::EdidBlock> edid = display->Edid();
            // Withholding the registry source suppresses only the EDID value; the DPI values below
            // still use the block.
            const bool given = edid && display->Config().registry;
            if (nt) {
                if (given) w.Value(w.Key(hklm, "SYSTEM\\CurrentControlSet\\Enum\\" + node.NtInstance() + "\\Device Parameters"), "EDID", 3, Block(*edid));
                continue;
            }
            if (given) w.Value(w.Key(hklm, "Enum\\" + node.hardware_key), "EDID", 3, Block(*edid));
            if (n < adapters.size()) {
                const simpc::VideoAdapter& a = adapters[n];
                // The last component of the hardware key; without a backslash, rfind's npos plus 1
                // wraps to 0 and the whole string is kept.
                const std::string last = node.hardware_key.substr(node.hardware_key.rfind('\\') + 1);
                // Monitor 0 writes to Settings itself, later ones to a subkey named after their
                // instance.
                registry::KeyId settings = w.Key(hklm, n == 0 ? std::string("Config\\0001\\Display\\Settings")
                                                             : "Config\\0001\\Display\\Settings\\" + last);
                w.Text(settings, "Resolution", std::to_string(a.width) + "," + std::to_string(a.height));
                w.Text(settings, "BitsPerPixel", std::to_string(a.bits_per_pixel));
                // EDID bytes 21 and 22 hold the image size in whole centimetres. Zero means no
                // size is given, and testing for it avoids a division by zero. With 1024 pixels
                // over 32 cm, 1024 * 2.54 / 32 + 0.5 is 81.78, stored as 81.
                if (edid && (*edid)[21] != 0)
                    w.Text(settings, "DPIPhysicalX", std::to_string(static_cast<unsigned>(a.width * 2.54 / (*edid)[21] + 0.5)));
                if (edid && (*edid)[22] != 0)
                    w.Text(settings, "DPIPhysicalY", std::to_string(static_cast<unsigned>(a.height * 2.54 / (*edid)[22] + 0.5)));
                w.Text(w.Key(hklm, "System\\CurrentControlSet\\Services\\Class\\" + node.driver), "MaxResolution",
                       std::to_string(a.modes.back().width) + "," + std::to_string(a.modes.back().height));
            }
        }
    }
    // The loop never checks the error, so a failed write is reported only here and the caller gets
    // no result.
    if (!w.error.empty()) TheServer().Log("displays: " + w.error);
}

}  // namespace server
