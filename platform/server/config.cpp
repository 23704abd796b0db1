/*
 * Loads a machine description and copies what the server itself needs into a flat Config. A failed
 * load leaves the config as it was and hands back the loader's reasons. A good one also stores the
 * shared description, through which the rest of the machine stays reachable.
 */
#include "config.h"

#include "description.h"

namespace server {

namespace {

struct Version {
    std::uint32_t platform, major, minor, build;
    const char* csd;
};

Version VersionOf(simpc::Personality personality) {
    switch (personality) {
    case simpc::Personality::kWindows95: return {1, 4, 0, 950, ""};
    case simpc::Personality::kWindows98: return {1, 4, 10, 1998, ""};
    case simpc::Personality::kNt4: return {2, 4, 0, 1381, "Service Pack 6"};
    case simpc::Personality::kWindows2000: return {2, 5, 0, 2195, "Service Pack 1"};
    }
    // Reached only by a value outside the four cases, which then counts as Windows 98.
    return {1, 4, 10, 1998, ""};
}

// 1999-06-14 08:00:00 UTC: where a virtual clock starts.
constexpr std::uint64_t kVirtualStart = 125738208000000000ull;

}  // namespace

bool LoadConfig(const std::string& path, Config& config, std::string& error) {
    auto loaded = simpc::MachineDescription::Load(path);
    if (!loaded.ok()) {
        error = loaded.error;
        if (!error.empty() && error.back() == '\n') error.pop_back();
        return false;
    }
    const simpc::MachineDescription& d = *loaded.description;
    Version version = VersionOf(d.personality);
    config.platform = version.platform;
    config.major = version.major;
    config.minor = version.minor;
    config.build = version.build;
    config.csd = version.csd;
    config.user = d.user.name;
    config.user_is_admin = d.user.administrator;
    // The processors that run: empty sockets are the firmware tables' alone.
    std::size_t processors = 0;
    for (const auto& p : d.Facts().processors) processors += p.populated ? 1 : 0;
    // Held between 1 and 32: two populated sockets of four give 2, no populated one still gives 1,
    // and 40 would give 32.
    config.processors = static_cast<std::uint32_t>(processors == 0 ? 1 : processors > 32 ? 32 : processors);
    config.virtual_clock = d.clock == simpc::ClockMode::kVirtual;
    config.language = d.language;
    config.printer = d.printer;
    config.start_filetime = kVirtualStart;
    config.description = loaded.description;
    return true;
}

}  // namespace server
