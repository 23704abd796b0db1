// Puts the Windows version into a machine's registry before it first starts.
#pragma once

#include <string>

namespace nimbarko_test {

// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion "VersionNumber" in the
// machine folder's registry; false when the store cannot be written.
bool SeedVersionNumber(const std::string& machine_dir, const std::string& version);

}  // namespace nimbarko_test
