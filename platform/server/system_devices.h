#pragma once

#include <string>

namespace server {

// The system's own devices on Windows 9x: VWIN32 and the SMART driver.
void RegisterSystemDevices();
// "COMn" for each serial port the BIOS data area lists, on both platforms.
void RegisterSerialPorts();
// The device-node tree as the platform's views show it (the tool's
// `devices --tree`).
std::string DescribeDevnodes();

}  // namespace server
