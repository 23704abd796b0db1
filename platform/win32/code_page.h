// The ANSI code pages of the machine's languages and text turned into them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace win32 {

// The ANSI code page Windows gives a system of this language.
UINT AnsiCodePageOf(LANGID language);

// UTF-8 text in `code_page`: whole characters only, at most `max` bytes; a
// character the page lacks becomes '?', as the system's conversions do.
std::string Utf8ToCodePage(std::string_view text, UINT code_page, std::size_t max);

}  // namespace win32
