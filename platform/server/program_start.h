// Starting a program of the machine as a new process: for CreateProcess and
// for what the machine itself starts (services, RunServices programs).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol.h"

namespace server {

struct Process;
struct Thread;

struct SpawnSpec {
    std::string linux_path;
    std::string command_line;  // the Windows command line
    std::string image;         // the Windows path of the program
    std::string cwd;           // Linux folder; empty: the server's
    std::vector<std::string> env;  // without the machine's own variables
    proto::Account account = proto::Account::User;
    std::uint32_t parent_id = 0;
    bool suspended = false;
    std::uint32_t show_window = 1;
};

// 0 and the new process with its first thread, or the Win32 error.
std::uint32_t SpawnProgram(const SpawnSpec& spec, std::shared_ptr<Process>& process,
                           std::shared_ptr<Thread>& thread);

// The server's own environment without the machine's variables: what the
// machine gives the programs it starts itself.
std::vector<std::string> ServerEnvironment();

}  // namespace server
