// What the server itself takes from the machine description: the
// personality, the logged-on user, the processors and the clock. The
// description itself (the whole simulated PC) is platform/machine's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace simpc {
struct MachineDescription;
}

namespace server {

struct Config {
    std::uint32_t platform = 1;  // 1 Windows 9x, 2 Windows NT
    std::uint32_t major = 4;
    std::uint32_t minor = 10;
    std::uint32_t build = 1998;
    std::string csd;
    std::string user = "User";
    bool user_is_admin = true;
    std::uint32_t processors = 1;
    std::uint32_t language = 0x0409;  // LANGID of the system's language
    bool printer = true;
    bool virtual_clock = false;
    // UTC FILETIME at machine time 0 in virtual time; real time starts now.
    std::uint64_t start_filetime = 0;
    std::shared_ptr<const simpc::MachineDescription> description;
};

// Reads the description file; false with "FILE:LINE: key 'k': reason"
// lines, one per fault.
bool LoadConfig(const std::string& path, Config& config, std::string& error);

}  // namespace server
