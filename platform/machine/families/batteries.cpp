// Batteries: the `batteries` list of the description, one item per battery
// slot (at most four); the power family builds them with the AC line.
#include "description.h"
#include "machine.h"
#include "machine/power.h"

namespace simpc {
namespace {

// Reads the battery list into a BatteriesSection, one BatteryConfig per item in list order. Parse
// hands an item's optional `smart` child to ReadSmart, which fills the nested block in place.
// Problems are reported through the Reader and the config is returned even then, so a caller has
// to look at the Reader's errors. Nothing is built here: the family registers no build function.
void ReadSmart(Reader& s, SmartBatteryConfig& smart) {
    s.Bool("present", smart.present);
    s.Number("serial", smart.serial);
    s.String("cell_maker", smart.cell_maker, 7);  // seven fill the block unterminated
    s.Number("revision", smart.revision);
    s.String("asset_tag", smart.asset_tag, 16);
    s.Finish();
}

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<BatteriesSection>();
    if (!section.Present()) return config;
    if (!section.IsList()) {
        section.Error("", "expected a list of batteries");
        return config;
    }
    section.Items([&](Reader& item, std::size_t index) {
        // Checked before anything is read: an item with index kMaxBatteries or above gets an error
        // and adds no slot.
        if (index >= kMaxBatteries) {
            item.Error("", "at most four batteries");
            return;
        }
        BatteryConfig b;
        item.Bool("present", b.present);
        item.String("name", b.name, kBatteryTextLength);
        item.String("maker", b.maker, kBatteryTextLength);
        item.String("serial", b.serial, kBatteryTextLength);
        item.String("chemistry", b.chemistry, 4);
        item.Bool("rechargeable", b.rechargeable);
        item.Number("design", b.design_mwh);
        item.Number("full", b.full_mwh);
        item.Number("remaining", b.remaining_mwh);
        item.Number("rate", b.rate_mw);
        item.Number("voltage", b.voltage_mv);
        item.Number("year", b.year, 1980, 2099);
        item.Number("month", b.month, 1, 12);
        item.Number("day", b.day, 1, 31);
        item.Bool("failed", b.failed);
        item.Bool("charge_fault", b.charge_fault);
        Reader smart = item.Child("smart");
        // Without a `smart` child, b.smart keeps its defaults.
        if (smart.Present()) ReadSmart(smart, b.smart);
        item.Finish();
        // Moved only after Finish, the last use of b.
        config->batteries.push_back(std::move(b));
    });
    return config;
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(batteries, "batteries", &simpc::Parse, nullptr)
