// Code pages by language, and UTF-8 to a code page through the host's
// converter (every page Windows 9x and NT carry is one of its tables).
#include "code_page.h"

#include "text/code_page_text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace win32 {

namespace {

bool IsAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

UINT AnsiCodePageOf(LANGID language) { return text::AnsiCodePageOf(language); }

std::string Utf8ToCodePage(std::string_view text, UINT code_page, std::size_t max) {
    if (IsAscii(text)) return std::string(text.substr(0, max));
    std::string out;
    char name[16];
    std::snprintf(name, sizeof name, "CP%u", code_page);
    iconv_t converter = ::iconv_open(name, "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        // No table: ASCII stays, the rest is unknown to the page.
        for (std::size_t at = 0; at < text.size() && out.size() < max;) {
            auto c = static_cast<unsigned char>(text[at]);
            out += c < 0x80 ? static_cast<char>(c) : '?';
            at += c < 0x80 ? 1 : SequenceLength(c);
        }
        return out;
    }
    // No page takes more bytes for a character than UTF-8 does, but for the '?'.
    max = std::min(max, text.size() * 2);
    out.resize(max);
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* to = out.data();
    std::size_t to_left = max;
    while (in_left > 0) {
        if (::iconv(converter, &in, &in_left, &to, &to_left) != static_cast<std::size_t>(-1)) break;
        if (errno != EILSEQ || to_left == 0) break;  // full, or a cut sequence at the end
        std::size_t skip = std::min(SequenceLength(static_cast<unsigned char>(*in)), in_left);
        in += skip;
        in_left -= skip;
        *to++ = '?';
        --to_left;
    }
    ::iconv_close(converter);
    out.resize(max - to_left);
    return out;
}

}  // namespace win32

extern "C" {

UINT WINAPI GetACP(void) { return win32::AnsiCodePageOf(GetSystemDefaultLangID()); }

BOOL WINAPI IsDBCSLeadByte(BYTE TestChar) { return text::IsLeadByte(GetACP(), TestChar) ? TRUE : FALSE; }

}  // extern "C"
