// BSTR: a wide text whose byte length sits in the four bytes before it,
// with a terminator after it (which the length does not count).
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "com_internal.h"

namespace {

// Keeps the text below 1 GiB, so its byte length fits the DWORD prefix.
constexpr UINT kMaxChars = 0x3FFFFFFF / sizeof(OLECHAR);

// The answer points just past the prefix, not at the start of the block. With two-byte characters,
// "abc" takes 4 + 8 bytes and its prefix holds 6.
BSTR Allocate(const OLECHAR* text, UINT length) {
    if (length > kMaxChars) return nullptr;
    std::size_t bytes = sizeof(DWORD) + (std::size_t{length} + 1) * sizeof(OLECHAR);
    // Zeroed memory supplies the terminator, and blank characters when `text` is null.
    auto* block = static_cast<std::uint8_t*>(std::calloc(1, bytes));
    if (block == nullptr) return nullptr;
    DWORD byte_length = length * sizeof(OLECHAR);
    std::memcpy(block, &byte_length, sizeof byte_length);
    BSTR s = reinterpret_cast<BSTR>(block + sizeof(DWORD));
    if (text != nullptr) std::memcpy(s, text, length * sizeof(OLECHAR));
    ++com::g_strings;
    return s;
}

}  // namespace

extern "C" {

BSTR WINAPI SysAllocString(const OLECHAR* psz) {
    // Null stays null, whereas an empty text gives a real BSTR of length 0.
    if (psz == nullptr) return nullptr;
    return Allocate(psz, static_cast<UINT>(std::wcslen(psz)));
}

// Copies by count, so zeros inside the text are kept.
BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui) { return Allocate(strIn, ui); }

void WINAPI SysFreeString(BSTR bstrString) {
    if (bstrString == nullptr) return;
    --com::g_strings;
    // Steps back over the prefix to the address calloc gave.
    std::free(reinterpret_cast<std::uint8_t*>(bstrString) - sizeof(DWORD));
}

UINT WINAPI SysStringByteLen(BSTR bstr) {
    if (bstr == nullptr) return 0;
    DWORD bytes;
    std::memcpy(&bytes, reinterpret_cast<std::uint8_t*>(bstr) - sizeof(DWORD), sizeof bytes);
    return bytes;
}

UINT WINAPI SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

}  // extern "C"
