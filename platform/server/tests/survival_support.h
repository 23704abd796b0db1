// What the survival tests share: a machine with the survival client and
// QUILBRAX.VXD on it, the tool's view of it, and killing its processes.
#pragma once

#include <windows.h>

#include <string>

#include "test_machine.h"

namespace survival {

// Puts the client on C: and the driver in the system folder.
void Install(testing_machine::TestMachine& machine);
// Starts the client on the machine with the arguments.
PROCESS_INFORMATION StartClient(const std::string& arguments);

// The tool's lists.
std::string Processes(testing_machine::TestMachine& machine);
std::string Objects(testing_machine::TestMachine& machine);
// Whether the server answers a tool request.
bool Answers(testing_machine::TestMachine& machine);
// The Linux process of a machine process, 0 when it is not listed.
pid_t LinuxPid(testing_machine::TestMachine& machine, DWORD process_id);
// Whether the process's thread blocks in a wait in the server (within 10 s).
bool WaitUntilWaiting(testing_machine::TestMachine& machine, DWORD process_id);
// SIGKILL, then the machine's notice of the end (the handles are closed).
void Kill(testing_machine::TestMachine& machine, PROCESS_INFORMATION& info);

std::string SocketNameOf(const std::string& dir);
pid_t ServerPid(testing_machine::TestMachine& machine);
// User and system time a Linux process has used.
double CpuSeconds(pid_t pid);

}  // namespace survival
