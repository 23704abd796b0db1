// Code pages by language, and UTF-8 to a code page through the host's
// converter (every page Windows 9x and NT carry is one of its tables).
#include "code_page.h"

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

UINT AnsiCodePageOf(LANGID language) {
    switch (PRIMARYLANGID(language)) {
        case 0x04:  // Chinese: simplified in the PRC and Singapore, else traditional
            return SUBLANGID(language) == 0x02 || SUBLANGID(language) == 0x04 ? 936 : 950;
        case 0x11: return 932;
        case 0x12: return 949;
        case 0x1E: return 874;
        case 0x02: case 0x19: case 0x22: case 0x23: case 0x2F: return 1251;
        case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1B: case 0x1C: case 0x24: return 1250;
        case 0x1A: return SUBLANGID(language) >= 0x03 ? 1251 : 1250;  // Serbian in Cyrillic, else Latin
        case 0x08: return 1253;
        case 0x1F: return 1254;
        case 0x0D: return 1255;
        case 0x01: return 1256;
        case 0x25: case 0x26: case 0x27: return 1257;
        case 0x2A: return 1258;
        default: return 1252;
    }
}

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

BOOL WINAPI IsDBCSLeadByte(BYTE TestChar) {
    switch (GetACP()) {
        case 932: return (TestChar >= 0x81 && TestChar <= 0x9F) || (TestChar >= 0xE0 && TestChar <= 0xFC);
        case 936:
        case 949:
        case 950: return TestChar >= 0x81 && TestChar <= 0xFE;
        default: return FALSE;
    }
}

}  // extern "C"
