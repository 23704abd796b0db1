// SQLite's own check of a registry database file, for tests and the tool:
// "ok" when the file is whole.
#pragma once

#include <string>

namespace registry {

std::string IntegrityCheck(const std::string& path);

}  // namespace registry
