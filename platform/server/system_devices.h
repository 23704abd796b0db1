#pragma once

namespace server {

// The system's own devices on Windows 9x: VWIN32 and the SMART driver.
void RegisterSystemDevices();

}  // namespace server
