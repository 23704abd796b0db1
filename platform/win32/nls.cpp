// Code page conversions; computed in the process, the server is not asked.
#include <windows.h>

namespace {

// The highest character each code page holds as itself.
bool HighestInPage(UINT code_page, unsigned long* highest) {
    switch (code_page) {
        case CP_ACP: *highest = 0xFF; return true;    // Latin-1
        case CP_OEMCP: *highest = 0x7F; return true;  // ASCII
        default: return false;
    }
}

int Fail(DWORD error) {
    ::SetLastError(error);
    return 0;
}

}  // namespace

extern "C" {

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD /*dwFlags*/, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
    unsigned long highest;
    if (!HighestInPage(CodePage, &highest) || lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 ||
        cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
        (lpMultiByteStr != nullptr && static_cast<const void*>(lpMultiByteStr) == lpWideCharStr))
        return Fail(ERROR_INVALID_PARAMETER);
    // -1: up to and with the terminating zero.
    size_t count = 0;
    if (cchWideChar == -1) {
        while (lpWideCharStr[count] != 0) ++count;
        ++count;
    } else {
        count = static_cast<size_t>(cchWideChar);
    }
    // One byte for each character in these single-byte pages.
    if (count > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER);
    bool measure_only = cbMultiByte == 0;
    if (!measure_only && count > static_cast<size_t>(cbMultiByte)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    char fallback = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
    bool used_default = false;
    for (size_t i = 0; i < count; ++i) {
        auto c = static_cast<unsigned long>(lpWideCharStr[i]);
        bool in_page = c <= highest;
        used_default = used_default || !in_page;
        if (!measure_only) lpMultiByteStr[i] = in_page ? static_cast<char>(c) : fallback;
    }
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = used_default ? TRUE : FALSE;
    return static_cast<int>(count);
}

}  // extern "C"
