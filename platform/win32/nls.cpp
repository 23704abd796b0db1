// Code page conversions; computed in the process, the server is not asked.
#include <windows.h>

#include <cstring>

namespace {

// The highest character each code page holds as itself.
bool HighestInPage(UINT code_page, unsigned long* highest) {
    // A page not listed here, UTF-8 among them, gives false and leaves `highest` unset, so the
    // result must be tested before the limit is read.
    switch (code_page) {
        case CP_ACP: *highest = 0xFF; return true;    // Latin-1
        case CP_OEMCP: *highest = 0x7F; return true;  // ASCII
        default: return false;
    }
}

// Zero is how both callers, the conversion and the locale query, report failure, so they can
// return this call directly.
int Fail(DWORD error) {
    ::SetLastError(error);
    return 0;
}

// The list separator of a language: a semicolon where the comma is the
// decimal separator, as those locales have it.
const char* ListSeparator(LANGID language) {
    // The low ten bits are the primary language; the sublanguage above them is dropped. German
    // 0x0407 and Swiss German 0x0807 both give 0x07 and a semicolon, while US English 0x0409 gives
    // 0x09 and a comma.
    switch (language & 0x3FF) {
        case 0x06: case 0x07: case 0x0A: case 0x0B: case 0x0C: case 0x10: case 0x13: case 0x14: case 0x15:
        case 0x16: case 0x1D:
            return ";";
        default:
            return ",";
    }
}

bool IsTextCharacter(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n'; }

// `low` is the offset of each character's low byte in its pair.
bool IsAscii16(const unsigned char* bytes, int size, int low) {
    // An empty buffer or one with half a pair at its end is not 16-bit text.
    if (size < 2 || size % 2 != 0) return false;
    for (int i = 0; i < size; i += 2) {
        // With `low` 0 the bytes 41 00 give c = 0x41 and high = 0; with `low` 1 the same result
        // needs 00 41.
        unsigned char c = bytes[i + low], high = bytes[i + 1 - low];
        // A zero character may stand only in the final pair, as the terminator; one earlier fails
        // the test.
        bool last = i + 2 == size;
        if (high != 0 || !(IsTextCharacter(c) || (last && c == 0))) return false;
    }
    return true;
}

}  // namespace

extern "C" {

// The flags are ignored. Every check comes before the first write, so a failed call leaves the
// output buffer and the used-default flag as they were.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD /*dwFlags*/, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
    unsigned long highest;
    // The page test stands first because it fills `highest`. A count of zero is an error, not an
    // empty conversion, and so is converting a string onto itself.
    if (!HighestInPage(CodePage, &highest) || lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 ||
        cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
        (lpMultiByteStr != nullptr && static_cast<const void*>(lpMultiByteStr) == lpWideCharStr))
        return Fail(ERROR_INVALID_PARAMETER);
    // -1: up to and with the terminating zero.
    size_t count = 0;
    if (cchWideChar == -1) {
        while (lpWideCharStr[count] != 0) ++count;
        // The terminator is converted too, so "abc" with -1 counts 4 and the output ends in a
        // zero. With an explicit count nothing is appended.
        ++count;
    } else {
        count = static_cast<size_t>(cchWideChar);
    }
    // One byte for each character in these single-byte pages.
    if (count > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER);
    // A zero size asks for the length. The loop below still runs then, so the used-default flag is
    // right for a measuring call as well.
    bool measure_only = cbMultiByte == 0;
    if (!measure_only && count > static_cast<size_t>(cbMultiByte)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // One byte replaces one character, so just the first byte of the caller's default is used.
    char fallback = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
    bool used_default = false;
    for (size_t i = 0; i < count; ++i) {
        auto c = static_cast<unsigned long>(lpWideCharStr[i]);
        // 0xE9 fits CP_ACP and is stored as it is; in CP_OEMCP it lies above 0x7F and becomes the
        // fallback.
        bool in_page = c <= highest;
        used_default = used_default || !in_page;
        if (!measure_only) lpMultiByteStr[i] = in_page ? static_cast<char>(c) : fallback;
    }
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = used_default ? TRUE : FALSE;
    return static_cast<int>(count);
}

int WINAPI GetLocaleInfoA(LCID Locale, LCTYPE LCType, LPSTR lpLCData, int cchData) {
    if (cchData < 0 || (cchData > 0 && lpLCData == nullptr)) return Fail(ERROR_INVALID_PARAMETER);
    // The high half of LCType holds option flags, which are masked off. The list separator is the
    // one item answered.
    if ((LCType & 0xFFFF) != LOCALE_SLIST) return Fail(ERROR_INVALID_FLAGS);
    LANGID language = Locale == LOCALE_USER_DEFAULT || Locale == LOCALE_SYSTEM_DEFAULT ? GetSystemDefaultLangID()
                                                                                        : LANGIDFROMLCID(Locale);
    const char* text = ListSeparator(language);
    // The terminator counts, so either separator needs 2 bytes. A size of 0 returns that number,
    // and a size of 1 fails with nothing written.
    int needed = static_cast<int>(std::strlen(text)) + 1;
    if (cchData == 0) return needed;
    if (cchData < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(lpLCData, text, static_cast<size_t>(needed));
    return needed;
}

BOOL WINAPI IsTextUnicode(LPCVOID lpv, int iSize, LPINT lpiResult) {
    // Without a result pointer both tests are run. With one, its value on entry picks the tests,
    // and other test bits are not answered.
    const int asked = lpiResult != nullptr ? *lpiResult : IS_TEXT_UNICODE_ASCII16 | IS_TEXT_UNICODE_REVERSE_ASCII16;
    int passed = 0;
    if (lpv != nullptr) {
        const auto* bytes = static_cast<const unsigned char*>(lpv);
        if ((asked & IS_TEXT_UNICODE_ASCII16) && IsAscii16(bytes, iSize, 0)) passed |= IS_TEXT_UNICODE_ASCII16;
        if ((asked & IS_TEXT_UNICODE_REVERSE_ASCII16) && IsAscii16(bytes, iSize, 1))
            passed |= IS_TEXT_UNICODE_REVERSE_ASCII16;
    }
    // The request is overwritten by the tests that passed; asking for neither of the two gives 0
    // and FALSE.
    if (lpiResult != nullptr) *lpiResult = passed;
    return passed != 0;
}

}  // extern "C"
