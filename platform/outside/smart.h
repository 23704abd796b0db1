// The published SMART requests on the simulated drives, as the system's
// SMART driver (Windows 9x) and the raw disks (Windows NT) answer them.
#pragma once

#include "vmm.h"

namespace outside {

// SMART_GET_VERSION, SMART_SEND_DRIVE_COMMAND and SMART_RCV_DRIVE_DATA.
// `drive` -1 takes the drive from the request's bDriveNumber, else it is
// the drive the device stands for. Answers the DeviceIoControl result.
std::uint32_t ServeSmartRequest(vmm::DIOCParams& params, int drive);

// The controller drive number of the n-th hard disk (packet devices have no
// PhysicalDriveN), -1.
int NthPresentDrive(unsigned n);

}  // namespace outside
