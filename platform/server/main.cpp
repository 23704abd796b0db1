// machine-server DIR [--persist]: serves the machine in folder DIR. Started
// by the first client that finds no server, or by `machine start`.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config.h"
#include "server.h"

namespace {

// The starter waits for one line on our standard output.
void Tell(const std::string& line) {
    std::string text = line + "\n";
    [[maybe_unused]] ssize_t written = ::write(1, text.data(), text.size());
    int null = ::open("/dev/null", 0);
    if (null >= 0) ::dup2(null, 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: machine-server DIR [--persist] [--virtual]\n");
        return 2;
    }
    std::string dir = argv[1];
    bool persistent = false, force_virtual = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--persist") == 0) persistent = true;
        else if (std::strcmp(argv[i], "--virtual") == 0) force_virtual = true;
    }
    server::Config config;
    std::string error;
    if (!server::LoadConfig(dir + "/machine.yaml", config, error)) {
        Tell("error: " + error);
        return 1;
    }
    if (force_virtual) config.virtual_clock = true;
    server::Server server(dir, config);
    if (!server.Start(error)) {
        // Losing the race to another server is no failure: that one serves.
        Tell(error == "busy" ? "ready" : "error: " + error);
        return error == "busy" ? 0 : 1;
    }
    Tell("ready");
    server.Run(persistent);
    return 0;
}
