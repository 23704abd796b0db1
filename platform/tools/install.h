// `machine install`: puts the built deliverables on a machine's C: drive and
// writes the registry entries the system's installer writes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace install {

// The deliverables by their Windows file names.
inline constexpr const char* kDeliverables[] = {
    "KAVRIM.DLL",   "TORVELIN.EXE", "QUILBRAX.VXD", "GRAVELUN.VXD", "NIMBARKO.VXD", "HALVOREX.VXD",
    "TRUMEL.VXD",   "WEXPOD.VXD",   "PELUSAR.DLL",  "DURNEX.DLL",   "MOSKELAR.DLL", "ZOPHIRET.EXE",
};

// The maker's outside libraries that the agent loads from its own folder
// (through the App Paths entry): the SNMP extension agent.
inline constexpr const char* kAgentFolderLibraries[] = {"VRNAGENT.DLL"};
// The maker's outside libraries that the agent loads, as its installer puts
// them in the system folder: the SCSI library, the PC Card library and the
// slot library (on a machine without PC Card sockets the last two answer
// every socket as one they do not serve), and the smart-battery library.
inline constexpr const char* kOutsideLibraries[] = {"VRNDMSC.DLL", "VRNPCCRD.DLL", "VRNCI.DLL", "VRNI2C.DLL"};

// The drivers the hardware library reads the drives through, which the
// platform serves once their files are in place: the maker's NT driver, and
// on 9x the system's SMART driver, which Windows loads from IOSUBSYS only.
inline constexpr char kNtMainDriver[] = "drivers\\VRNClntMgmt.sys";
inline constexpr char kSmartDriver9x[] = "IOSUBSYS\\SMARTVSD.VXD";
// The maker's NT machine-check driver, which the processors are read through
// on NT (HALVOREX.VXD takes its place on 9x).
inline constexpr char kNtMachineCheckDriver[] = "drivers\\HALVOREX.SYS";

// The drivers Windows 9x loads at boot from SYSTEM.INI ([386Enh] device=):
// they act at the boot messages. The others load when first opened.
inline constexpr const char* kStaticDrivers[] = {"NIMBARKO.VXD", "TRUMEL.VXD", "GRAVELUN.VXD", "WEXPOD.VXD"};

// SYSTEM.INI's text with a device= line in [386Enh] for each driver that
// has none yet (the section made when missing); every other line kept.
std::string WithStaticDrivers(const std::string& ini, const std::vector<std::string>& drivers);

// The list the build writes beside the tool: the names of what it made of
// the files above, one a line. Installing from a folder with this list
// fails, naming them, when any of them is missing.
inline constexpr char kBuiltList[] = "deliverables.txt";

// Programs and libraries go here (the App Paths entries name it); drivers
// go to the system folder.
inline constexpr char kProgramFolder[] = "C:\\Program Files\\HwAgent";

// Installs what of the deliverables lies in `from` on the machine in
// `machine_dir` (`nt`: its Windows is NT) and hands the registry text to
// `import_registry` as a readable descriptor (0 when it took it). Each file
// is written aside and renamed into place, so that a running program keeps
// its image. Returns the tool's exit code and says what it did on stdout.
int Install(const std::string& machine_dir, bool nt, const std::string& from,
            const std::function<int(int fd)>& import_registry);

// `machine install [DIR]`: DIR defaults to the folder of the tool, where
// the build puts the deliverables. The machine must run (the registry is
// its server's).
int Command(const std::string& machine_dir, const std::vector<std::string>& args, const std::string& tool_path,
            const std::function<int(int fd)>& import_registry);

// The registry text for the files installed (Windows paths): App Paths for
// the programs; for the alert program its service (NT) or RunServices entry
// (9x) and its event-log source; for the extension agent its SNMP keys.
std::string RegistryText(const std::vector<std::string>& installed, bool nt);

}  // namespace install
