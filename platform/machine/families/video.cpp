// The display adapters: the `video` list of the description, one adapter
// per item with its name, memory and current mode.
#include <string>

#include "description.h"
#include "machine/display.h"
#include "machine/video.h"

namespace simpc {
namespace {

// A faulty item is reported through the reader and still added, so the later items are checked
// too.
std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<VideoSection>();
    if (!section.Present()) return config;
    if (!section.IsList()) {
        section.Error("", "expected a list of display adapters");
        return config;
    }
    section.Items([&](Reader& item, std::size_t) {
        VideoAdapter adapter;
        item.Require("name");
        item.String("name", adapter.name, 127);
        std::uint64_t memory = 0;
        item.Require("memory");
        // The upper bound of 2 GB (80000000h) fits 32 bits, so the cast loses nothing.
        if (item.Size("memory", memory, 64 * 1024, 1ull << 31)) adapter.memory = static_cast<std::uint32_t>(memory);
        std::string mode;
        if (item.String("mode", mode, 31)) {
            VideoMode m;
            // The current mode needs a refresh rate, while the entries of "modes" below may have a
            // rate of 0.
            if (!ParseVideoMode(mode, &m) || m.width == 0 || m.height == 0 || m.refresh == 0)
                item.Error("mode", "expected a mode such as 1024x768@60");
            adapter.width = m.width;
            adapter.height = m.height;
            adapter.refresh = m.refresh;
        }
        std::int64_t bits = adapter.bits_per_pixel;
        if (item.Int("bits_per_pixel", bits, 1, 32)) {
            // The range check alone would let depths such as 12 through.
            if (bits != 4 && bits != 8 && bits != 15 && bits != 16 && bits != 24 && bits != 32)
                item.Error("bits_per_pixel", "expected 4, 8, 15, 16, 24 or 32");
            adapter.bits_per_pixel = static_cast<std::uint8_t>(bits);
        }
        item.List("modes", [&](Reader& one, std::size_t) {
            VideoMode m;
            if (!one.Node().IsScalar() || !ParseVideoMode(one.Node().Scalar(), &m) || m.width == 0 || m.height == 0)
                one.Error("", "expected a mode such as 800x600@60");
            else adapter.modes.push_back(m);
        });
        // An adapter without a list offers just its current mode, so this has to follow the
        // reading of "mode".
        if (adapter.modes.empty()) adapter.modes.push_back({adapter.width, adapter.height, adapter.refresh});
        config->adapters.push_back(adapter);
    });
    return config;
}

}  // namespace

// Answers a copy, which is empty when the description has no video section.
std::vector<VideoAdapter> VideoAdapters(const MachineDescription& description) {
    const auto* section = FindConfig<VideoSection>(description, "video");
    return section ? section->adapters : std::vector<VideoAdapter>{};
}

}  // namespace simpc

// The null build function means that this family adds no device to the machine; its data is read
// through VideoAdapters.
SIMPC_FAMILY(video, "video", &simpc::Parse, nullptr)
