// The service control manager's parts that the machine's start and stop,
// the RunServices programs and the tool share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace server {

class Server;

// Registry reads of HKEY_LOCAL_MACHINE for the machine's own services.
std::optional<std::uint32_t> MachineDword(const std::string& key, const std::string& value);
std::optional<std::string> MachineText(const std::string& key, const std::string& value);
// The subkey names, or the (name, text) of the string values, of a key.
std::vector<std::string> MachineSubkeys(const std::string& key);
std::vector<std::pair<std::string, std::string>> MachineTexts(const std::string& key);
// Writes a value only where it is missing; creates the key.
void MachineDefaultDword(const std::string& key, const std::string& value, std::uint32_t data);
void MachineDefaultText(const std::string& key, const std::string& value, const std::string& text,
                        bool expand = false);

// Writes a value whatever it held; removes a value.
void MachineSetDword(const std::string& key, const std::string& value, std::uint32_t data);
void MachineDeleteValue(const std::string& key, const std::string& value);

// Puts a program or library built beside the server on the machine's drive
// at `windows` (a link to the built file) unless a file is there already.
void PlaceBuiltModule(const std::string& built_name, const std::string& windows);

// The DMI service layer where the description installs it (dmi_layer.cpp).
void InstallDmiLayer(Server& s);

// The program of a command line (an ImagePath or a RunServices entry):
// its Windows and Linux paths and the whole line with variables expanded.
// 0, 2 when it does not exist, 3 when it is not on the machine's C: drive.
std::uint32_t ResolveProgram(const std::string& command_line, std::string& windows, std::string& linux_path,
                             std::string& expanded);

// The Linux folder a program the machine starts runs in: `windows` when the
// drive has it, else the drive's root.
std::string StartFolder(const std::string& windows);

// Starts a service as StartServiceA does; `done` hears 0 once its
// dispatcher took the start, or the error. Null `done`: nobody waits.
std::uint32_t StartService(const std::string& name, const std::vector<std::string>& args,
                           std::function<void(std::uint32_t error)> done);
// Sends a control as ControlService does; `done` hears the outcome.
std::uint32_t ControlServiceNamed(const std::string& name, std::uint32_t control,
                                  std::function<void(std::uint32_t error)> done);

// Every service that accepts it gets SERVICE_CONTROL_SHUTDOWN; once they
// have stopped (or after 20 s), the server shuts down.
void StopServicesThenShutdown(Server& s);

// The tool's lines.
std::string DescribeServices();

}  // namespace server
