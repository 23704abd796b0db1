// Stand-ins for what lies outside the system: the maker's NT drivers.
#pragma once

namespace outside {

// The devices of Windows NT that the system opens: "\\.\VRNClntMgmt",
// "\\.\HALVOREX" and "\\.\PhysicalDriveN" for each present drive.
void RegisterNtDrivers();

}  // namespace outside
