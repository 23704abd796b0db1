// Stand-ins for what lies outside the system: the maker's NT drivers.
#pragma once

namespace outside {

// The devices of Windows NT that the system opens: "\\.\PhysicalDriveN"
// for each present drive, and the maker's "\\.\VRNClntMgmt" and
// "\\.\HALVOREX" when their files (VRNClntMgmt.sys, HALVOREX.SYS) are in
// system32\drivers.
void RegisterNtDrivers();

// "\\.\VRNISA", which the stand-in of the maker's ISA/EISA configuration
// library asks on Windows NT.
void RegisterIsaService();

// Windows 9x: the drivers of the described network adapters that are
// device nodes, listed by the loader as loaded.
void RegisterNetworkDrivers9x();

// "\\.\VRNSCSI", which the stand-in of the maker's SCSI library asks, on
// both platforms.
void RegisterScsiService();

// "\\.\VRNPCSKT", which the stand-ins of the maker's PC Card and slot
// libraries ask, on both platforms.
void RegisterPcCardService();

// "\\.\VRNSMBUS", which the stand-in of the maker's smart-battery library
// asks, on both platforms.
void RegisterSmartBatteryService();

// The system's battery devices "\\.\BATTERY0".."\\.\BATTERY3" and its power
// status "\\.\SYSPOWER", on both platforms.
void RegisterPowerDevices();

// "\\.\AOLAGENT", the Alert on LAN agent's state for the stand-in agent,
// on both platforms (aol_service.h).
void RegisterAolAgentService();

}  // namespace outside
