// The machine's state as the management instrumentation sees it: one
// request to the machine server per query, so what a query answers is the
// machine as it is at that moment.
#include <cstdlib>

#include "client.h"
#include "kept_answers.h"
#include "com_internal.h"
#include "wmi_internal.h"

namespace wmi {

namespace {

void ParseLine(const std::string& line, Inventory& out) {
    std::size_t tab = line.find('\t');
    Inventory::Fields fields;
    std::size_t at = tab;
    while (at != std::string::npos) {
        std::size_t next = line.find('\t', at + 1);
        std::string field = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        std::size_t eq = field.find('=');
        if (eq != std::string::npos) fields[field.substr(0, eq)] = field.substr(eq + 1);
        at = next;
    }
    out.items.push_back({line.substr(0, tab), std::move(fields)});
}

}  // namespace

bool Inventory::Read(Inventory& out) {
    out = Inventory{};
    std::string text;
    if (win32::InventoryText(text) != 0) return false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) ParseLine(text.substr(at, end - at), out);
        at = end + 1;
    }
    out.computer = ComputerName();
    return true;
}

std::vector<const Inventory::Fields*> Inventory::Of(const std::string& kind) const {
    std::vector<const Fields*> out;
    for (const auto& [k, fields] : items)
        if (k == kind) out.push_back(&fields);
    return out;
}

DWORD Inventory::Delay() const {
    auto wmi = Of("wmi");
    return wmi.empty() ? 0 : static_cast<DWORD>(FieldNumber(*wmi.front(), "delay_ms"));
}

std::uint64_t FieldNumber(const Inventory::Fields& fields, const std::string& key) {
    auto found = fields.find(key);
    return found == fields.end() ? 0 : std::strtoull(found->second.c_str(), nullptr, 10);
}

std::wstring FieldText(const Inventory::Fields& fields, const std::string& key) {
    auto found = fields.find(key);
    return found == fields.end() ? std::wstring() : com::Widen(found->second);
}

// The machine has no computer name of its own yet: WMI calls it MACHINE.
std::wstring ComputerName() { return L"MACHINE"; }

bool Installed() {
    Inventory inventory;
    if (!Inventory::Read(inventory)) return false;
    auto wmi = inventory.Of("wmi");
    return !wmi.empty() && FieldNumber(*wmi.front(), "installed") == 1;
}

}  // namespace wmi
