// The network adapters: the `network` list of the description, one adapter
// per item with its station address. Nothing is modelled below NetBIOS.
#include <cctype>
#include <cstdio>
#include <string>

#include "description.h"
#include "machine/network.h"

namespace simpc {
namespace {

// Turns the adapter list into NetworkAdapter records and hands them out by copy. Parse reads each
// item, checks the station address with ParseAddress and the IP lists with IsDottedQuad, and
// reports faults through the Reader while carrying on, so one pass can report several. An adapter
// with a faulty field is still stored. NdisDeviceName derives a device name from an adapter and
// its zero-based position.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "00-A0-C9-12-34-56": six hex pairs joined by '-'.
bool ParseAddress(const std::string& text, std::array<std::uint8_t, 6>& out) {
    // Six pairs and five separators make 17 characters, so the indexing below stays inside the
    // text.
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < 6; ++i) {
        int high = HexDigit(text[i * 3]), low = HexDigit(text[i * 3 + 1]);
        // Pair i starts at i * 3 with its separator at i * 3 + 2. The last pair has none: without
        // the i < 5 test it would look past the last character and every address would be refused.
        if (high < 0 || low < 0 || (i < 5 && text[i * 3 + 2] != '-')) return false;
        // Bytes are written as they are parsed, so a false result can leave the first ones
        // changed. "A0" gives 10 * 16 + 0 = 160.
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

// "192.168.0.5": four numbers 0-255 joined by dots.
bool IsDottedQuad(const std::string& text) {
    int parts = 0, digits = 0, value = 0;
    for (char c : text) {
        if (c == '.') {
            // An empty number is refused here, as in "1..2.3" or a leading dot.
            if (digits == 0) return false;
            ++parts;
            digits = value = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            value = value * 10 + (c - '0');
            ++digits;
            if (value > 255) return false;
        } else {
            return false;
        }
    }
    // The last number has no dot after it, so four numbers mean three dots; the digits test
    // refuses a trailing dot as in "1.2.3.".
    return parts == 3 && digits > 0;
}

void ReadAddresses(Reader& item, std::string_view key, std::vector<std::string>& out) {
    item.List(key, [&](Reader& entry, std::size_t) {
        std::string text = entry.Node().IsScalar() ? entry.Node().Scalar() : "";
        // A bad entry is reported and left out, so the list can end up shorter than the one
        // written. For addresses or masks that may also set off the count check in Parse.
        if (!IsDottedQuad(text)) entry.Error("", "expected an address such as 192.168.0.5");
        else out.push_back(text);
    });
}

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<NetworkSection>();
    if (!section.Present()) return config;
    if (!section.IsList()) {
        section.Error("", "expected a list of network adapters");
        return config;
    }
    section.Items([&](Reader& item, std::size_t) {
        NetworkAdapter adapter;
        std::string text;
        if (item.Require("address") && item.String("address", text, 17) && !ParseAddress(text, adapter.address))
            item.Error("address", "expected six hex pairs such as 00-A0-C9-12-34-56");
        item.Bool("netbios", adapter.netbios);
        ReadAddresses(item, "ip_addresses", adapter.ip_addresses);
        ReadAddresses(item, "ip_subnets", adapter.ip_subnets);
        ReadAddresses(item, "gateways", adapter.gateways);
        item.String("node", adapter.node, 32);
        item.String("vxd", adapter.vxd, 12);
        item.Number("vxd_size", adapter.vxd_size);
        item.String("nt_driver", adapter.nt_driver, 12);
        item.String("product", adapter.product, 32);
        item.String("manufacturer", adapter.manufacturer, 64);
        item.Number("link_speed", adapter.link_speed, 0, 429496);
        if (item.Has("statistics")) {
            item.List("statistics", [&](Reader& entry, std::size_t) {
                std::uint32_t oid = 0, value = 0;
                std::uint8_t size = 4;
                entry.Require("oid");
                entry.Number("oid", oid);
                entry.Number("value", value);
                // A size is stored just for answers shorter than four bytes; an oid without an
                // entry in answer_sizes was given no shorter size.
                if (entry.Number("size", size, 1, 4) && size < 4) adapter.answer_sizes[oid] = size;
                // A repeated oid keeps the last value.
                adapter.statistics[oid] = value;
            });
        }
        if (adapter.ip_subnets.size() != adapter.ip_addresses.size())
            item.Error("ip_subnets", "expected one subnet mask for each of ip_addresses");
        // Counts the adapters already stored, so each item beyond the limit gets its own error and
        // is dropped.
        if (config->adapters.size() == kMaxNetworkAdapters)
            item.Error("", "at most " + std::to_string(kMaxNetworkAdapters) + " network adapters");
        else
            config->adapters.push_back(adapter);
    });
    return config;
}

}  // namespace

std::string NdisDeviceName(const NetworkAdapter& adapter, std::size_t n, bool nt5) {
    // Names count from 1: the first adapter, n = 0, gets its product text followed by "1".
    if (!nt5) return adapter.product + std::to_string(n + 1);
    char id[48];
    // The number fills the last twelve hex digits, so n = 9 ends in 00000000000A. The text is 38
    // characters long, and 42 even with a 16-digit number, which fits the buffer.
    std::snprintf(id, sizeof id, "{6E3C51A0-5B1D-4C2A-9F10-%012zX}", n + 1);
    return id;
}

std::vector<NetworkAdapter> NetworkAdapters(const MachineDescription& description) {
    const auto* section = FindConfig<NetworkSection>(description, "network");
    return section ? section->adapters : std::vector<NetworkAdapter>{};
}

}  // namespace simpc

SIMPC_FAMILY(network, "network", &simpc::Parse, nullptr)
