// Finding a resource by the platform's language order (see resource.cpp).
#pragma once

#include <windows.h>

#include "resource_format.h"

namespace win32 {

bool FindResourceEntry(const rsrc::Table& table, std::uint16_t type, std::uint32_t id, LANGID language,
                       rsrc::Entry& found);

// The language the calling thread asks resources in.
LANGID ThreadLanguage();

}  // namespace win32
