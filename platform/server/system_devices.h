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
// Windows NT: the driver key ("{class GUID}\\NNNN") of the node of that name
// as the Enum keys give it ("" none).
std::string NtDriverKey(const std::string& name);
// Windows 98 and 2000: "\\.\\HCDn" and the hubs of the machine's USB.
void RegisterUsbDevices();

}  // namespace server
