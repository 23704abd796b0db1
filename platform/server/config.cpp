#include "config.h"

#include <yaml-cpp/yaml.h>

#include <string_view>

namespace server {

namespace {

struct Personality {
    std::string_view name;
    std::uint32_t platform, major, minor, build;
    std::string_view csd;
};

constexpr Personality kPersonalities[] = {
    {"windows95", 1, 4, 0, 950, ""},
    {"windows98", 1, 4, 10, 1998, ""},
    {"nt4", 2, 4, 0, 1381, "Service Pack 6"},
    {"windows2000", 2, 5, 0, 2195, "Service Pack 1"},
};

// 1999-06-14 08:00:00 UTC: where a virtual clock starts.
constexpr std::uint64_t kVirtualStart = 125738208000000000ull;

std::string Where(const std::string& path, const YAML::Node& node, const std::string& key) {
    return path + ":" + std::to_string(node.Mark().line + 1) + ": key '" + key + "': ";
}

}  // namespace

bool LoadConfig(const std::string& path, Config& config, std::string& error) {
    YAML::Node root;
    try {
        root = YAML::LoadFile(path);
    } catch (const YAML::Exception& e) {
        error = path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
        return false;
    }
    if (!root.IsMap()) {
        error = path + ":1: the description is not a mapping";
        return false;
    }
    try {
        if (YAML::Node p = root["personality"]) {
            std::string name = p.as<std::string>();
            const Personality* found = nullptr;
            for (const auto& candidate : kPersonalities)
                if (candidate.name == name) found = &candidate;
            if (found == nullptr) {
                error = Where(path, p, "personality") +
                        "not one of windows95, windows98, nt4, windows2000";
                return false;
            }
            config.platform = found->platform;
            config.major = found->major;
            config.minor = found->minor;
            config.build = found->build;
            config.csd = found->csd;
        }
        if (YAML::Node user = root["user"]) {
            if (YAML::Node name = user["name"]) config.user = name.as<std::string>();
            if (YAML::Node admin = user["administrator"]) config.user_is_admin = admin.as<bool>();
        }
        if (YAML::Node processors = root["processors"]) {
            if (!processors.IsSequence() || processors.size() < 1 || processors.size() > 32) {
                error = Where(path, processors, "processors") + "a list of 1 to 32 processors";
                return false;
            }
            config.processors = static_cast<std::uint32_t>(processors.size());
        }
        if (YAML::Node language = root["language"]) {
            config.language = language.as<std::uint32_t>();
            if (config.language == 0 || config.language > 0xFFFF) {
                error = Where(path, language, "language") + "not a language id (1 to 0xFFFF)";
                return false;
            }
        }
        if (YAML::Node clock = root["clock"]) {
            std::string mode = clock.as<std::string>();
            if (mode != "real" && mode != "virtual") {
                error = Where(path, clock, "clock") + "not real or virtual";
                return false;
            }
            config.virtual_clock = mode == "virtual";
        }
    } catch (const YAML::Exception& e) {
        error = path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
        return false;
    }
    config.start_filetime = kVirtualStart;
    return true;
}

}  // namespace server
