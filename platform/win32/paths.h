// Windows paths on the machine's C: drive, a folder inside the machine
// folder, translated both ways. File names match without case, as on the
// real platform, and keep the case they were created with.
#pragma once

#include <string>

namespace paths {

// The Linux folder of the machine's C: drive.
std::string DriveRoot(const std::string& machine_dir);

// "C:\WINDOWS\x.dll" -> "<machine>/C/WINDOWS/x.dll", each component matched
// without case against what exists; components that do not exist are kept
// as given. False when the path is not on a drive of the machine.
bool WindowsToLinux(const std::string& machine_dir, const std::string& windows, std::string& linux_path);

// The short (8.3) name of the entry `name` of the Linux folder `folder`: the
// name itself when it is of that form, else STEM~N.EXT, N counting the long
// names of the folder with the same stem and extension in the order of
// their names. The paths above take it for the long name.
std::string ShortName(const std::string& folder, const std::string& name);

// The Windows path of a Linux path on the C: drive; a file elsewhere (a
// program started from outside the machine) is named by its file name.
std::string LinuxToWindows(const std::string& machine_dir, const std::string& linux_path);

}  // namespace paths

namespace paths {

// C:\WINDOWS and C:\WINDOWS\SYSTEM on Windows 9x, C:\WINNT and
// C:\WINNT\SYSTEM32 on Windows NT.
std::string WindowsFolder(bool nt);
std::string SystemFolder(bool nt);

// The current folder as a Windows path; C:\ when it is not on the drive.
std::string CurrentFolder(const std::string& machine_dir);

// Finds a program the way CreateProcess does: a path as given, a plain name
// in the folder of the calling program, the current folder, the system and
// Windows folders and then PATH; ".exe" is added to a name without one.
// Returns the Windows path and the Linux path, or false.
bool FindProgram(const std::string& machine_dir, bool nt, const std::string& name,
                 const std::string& caller_image, std::string& windows, std::string& linux_path);

// The same search for any file: `extension` is added to a name without one
// (LoadLibrary's ".DLL").
bool FindInSearchOrder(const std::string& machine_dir, bool nt, const std::string& name,
                       const std::string& extension, const std::string& caller_image, std::string& windows,
                       std::string& linux_path);

}  // namespace paths
