// The displays: the `displays` list of the description, one monitor per
// item, each with its EDID given whole (`edid`, 128 bytes) or built from its
// fields. Display 0's block is what INT 15h E813h reads over DDC.
#include "description.h"
#include "machine.h"
#include "machine/display.h"

namespace simpc {
namespace {

// Turns the list into DisplayConfig values and those into devices. Parse reads each item with the
// help of ReadFields and ReadModes, and reports mistakes through the Reader instead of stopping,
// so a faulty list still yields a config. Build then adds one DisplayDevice per entry, numbered by
// its place in the list, and hooks the BIOS call to the first.
struct DisplaysSection : FamilyConfig {
    std::vector<DisplayConfig> displays;
};

// A mode that fails to parse is reported on its own item and left out; the return ends only that
// item's callback. Good modes are appended in list order.
void ReadModes(Reader& r, std::string_view key, std::vector<VideoMode>& out) {
    r.List(key, [&](Reader& item, std::size_t) {
        VideoMode m;
        if (!item.Node().IsScalar() || !ParseVideoMode(item.Node().Scalar(), &m)) {
            item.Error("", "expected a mode such as 800x600@60");
            return;
        }
        out.push_back(m);
    });
}

void ReadFields(Reader& r, EdidFields& f) {
    r.String("maker", f.maker, 3);
    r.Number("product", f.product);
    r.Number("serial", f.serial);
    r.Number("week", f.week, 0, 255);
    // EDID keeps the year as one byte counted from 1990, so the last year it can hold is 1990 +
    // 255 = 2245.
    r.Number("year", f.year, 1990, 2245);
    r.Number("version", f.version, 1, 1);
    r.Number("revision", f.revision, 0, 3);
    r.Number("width_cm", f.width_cm);
    r.Number("height_cm", f.height_cm);
    ReadModes(r, "established", f.established);
    ReadModes(r, "standard", f.standard);
    r.String("name", f.name, 13);
    r.String("serial_text", f.serial_text, 13);
    Reader limits = r.Child("limits");
    if (limits.Present()) {
        // A limit left out keeps the default of RangeLimits, and f.limits is set only when the
        // section is given.
        RangeLimits l;
        limits.Number("min_vertical_hz", l.min_vertical_hz);
        limits.Number("max_vertical_hz", l.max_vertical_hz);
        limits.Number("min_horizontal_khz", l.min_horizontal_khz);
        limits.Number("max_horizontal_khz", l.max_horizontal_khz);
        limits.Number("max_pixel_clock_mhz", l.max_pixel_clock_mhz, 0, 2540);
        limits.Finish();
        f.limits = l;
    }
    std::vector<std::uint8_t> status;
    if (r.Bytes("status", status, 6)) {
        // With a wrong count f.status is not filled, so no partial status is kept.
        if (status.size() != 6) r.Error("status", "expected the six status bytes");
        else std::copy(status.begin(), status.end(), f.status.emplace().begin());
    }
}

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<DisplaysSection>();
    if (!section.Present()) return config;
    if (!section.IsList()) {
        section.Error("", "expected a list of displays");
        return config;
    }
    section.Items([&](Reader& item, std::size_t) {
        DisplayConfig d;
        item.Bool("present", d.present);
        item.Bool("ddc", d.ddc);
        if (item.Child("sources").Present()) {
            // Giving the key replaces the defaults instead of adding to them: a list of just
            // escape turns firmware and registry off, and a list of just none turns off all three.
            d.firmware = d.escape = d.registry = false;
            item.List("sources", [&](Reader& source, std::size_t) {
                const std::string name = source.Node().IsScalar() ? source.Node().Scalar() : "";
                if (name == "firmware") d.firmware = true;
                else if (name == "escape") d.escape = true;
                else if (name == "registry") d.registry = true;
                else if (name != "none") source.Error("", "expected firmware, escape, registry or none");
            });
        }
        std::vector<std::uint8_t> raw;
        if (item.Bytes("edid", raw, 128)) {
            if (raw.size() != 128) item.Error("edid", "expected 128 bytes");
            else std::copy(raw.begin(), raw.end(), d.edid.emplace().begin());
        }
        ReadFields(item, d.fields);
        std::string error;
        EdidBlock block;
        // A trial run: the block is thrown away and only the error counts, so fields that cannot
        // be encoded are reported while the description is read. An EDID given whole skips it.
        if (!d.edid && !BuildEdid(d.fields, &block, &error)) item.Error("", error);
        config->displays.push_back(std::move(d));
    });
    return config;
}

void Build(const FamilyConfig& base, Machine& machine) {
    const auto& config = static_cast<const DisplaysSection&>(base);
    for (std::size_t i = 0; i < config.displays.size(); ++i)
        machine.AddDevice(std::make_unique<DisplayDevice>(static_cast<unsigned>(i), config.displays[i]));
    // Looked up after the loop, since display 0 exists only once its device is added. The handler
    // keeps this pointer and tests it for null on each call.
    Display* first = FindDisplay(machine, 0);
    machine.OnInterrupt(0x15, 0xE813, [first](BiosCall& call) {
        // The block goes to the 128-byte buffer at DS:SI; CX answers its length.
        std::optional<EdidBlock> edid = first && first->Config().firmware ? first->Edid() : std::nullopt;
        // No monitor answers DDC: the read fails (AH = 01h, our choice).
        if (!edid) return call.regs.Fail(0x01);
        if (!call.Write(call.regs.ds, call.regs.esi, *edid)) return call.regs.Fail(0x01);
        call.regs.set_cx(static_cast<std::uint16_t>(edid->size()));
        call.regs.Succeed();
    });
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(displays, "displays", &simpc::Parse, &simpc::Build)
