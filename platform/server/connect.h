// Finding a machine's server: the machine folder, its socket, starting the
// server when none runs.
#pragma once

#include <string>
#include <vector>

namespace machine {

// The machine folder: $MACHINE_DIR, else ~/.machines/default.
std::string MachineDir();

// The abstract socket name of the server of a machine folder.
std::string SocketName(const std::string& machine_dir);

// The server program: $MACHINE_SERVER, else machine-server beside `near`
// (a file of the calling program or library).
std::string ServerPath(const std::string& near);

// Starts a detached server for the folder with the given options and
// waits until it listens; false with the server's reason.
bool StartServer(const std::string& machine_dir, const std::string& server_path,
                 const std::vector<std::string>& options, std::string& error);

// Connects to the server of the folder; when none answers and `start` is set,
// starts one (detached) and waits for it. Returns the socket or -1 with a
// reason in `error`.
int Connect(const std::string& machine_dir, bool start, const std::string& server_path,
            std::string& error);

}  // namespace machine
