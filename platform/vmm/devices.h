// The loaded devices as the machine server serves them: static drivers
// booted from SYSTEM.INI, dynamic ones loaded by VXDLDR, and the devices the
// platform itself serves in C++ (VWIN32, the system's SMART driver, the
// outside NT drivers).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vmm.h"

namespace vmm::devices {

struct Device;

// Whether a file lies in the system folder (`relative` with '/' between
// folders, matched without regard to case): a device that is present only
// once installed looks for its file.
bool SystemFileExists(const std::string& relative);

// A device of the platform itself, answered by `ddb`'s control procedure
// (DIOCParams::internal2 names the DDB, so one procedure can serve several
// devices). Opened as "\\.\NAME", with or without ".VXD".
void AddBuiltin(const std::string& name, DDB* ddb);

// A driver the platform serves that the loader's device list shows as
// loaded from `file_name` (a network adapter's driver on Windows 9x).
void AddLoadedDriver(const std::string& file_name, DDB* ddb);

// A family of services that takes part in the boot (an I/O supervisor
// announcing its devices, say) hears each boot message after the drivers
// have; `message` is Sys_Critical_Init, Device_Init or Init_Complete.
using BootStep = void (*)(std::uint32_t message);
void AddBootStep(BootStep step);

// On a ring-0 thread: loads the static drivers and sends them the boot
// messages; later opens wait for it.
void Boot();
// On a ring-0 thread: System_Exit and Sys_Critical_Exit to every device.
void Shutdown();

// On a ring-0 thread: opens "\\.\NAME" (`name` is NAME) and sends DIOC_OPEN.
// Answers a Win32 error (0: `device` set). Opening NAME.VXD loads the
// driver or counts one more load of it (`counted_load`).
std::uint32_t Open(const std::string& name, std::uint32_t handle, std::uint32_t process_id,
                   std::shared_ptr<Device>& device, bool* counted_load);
// On a ring-0 thread: DIOC_CLOSEHANDLE; with `give_back_load` (the handle
// was opened delete-on-close and counted a load) the load is given back,
// and the last one unloads the driver.
void Close(const std::shared_ptr<Device>& device, bool give_back_load, std::uint32_t handle,
           std::uint32_t process_id);
// On a ring-0 thread: W32_DeviceIoControl. Answers the driver's result; a
// device that has been unloaded answers ERROR_INVALID_HANDLE.
std::uint32_t IoControl(const std::shared_ptr<Device>& device, DIOCParams& params);
DDB* DdbOf(const Device& device);

}  // namespace vmm::devices
