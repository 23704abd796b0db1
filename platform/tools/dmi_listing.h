// `machine dmi [components|events]`: the DMI service layer's database of a
// machine, read from its folder: components with their groups and rows, and
// the events originated with theirs.
#pragma once

#include <string>
#include <vector>

int DmiListing(const std::string& machine_dir, const std::vector<std::string>& args);
