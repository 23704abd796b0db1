// Wide text to the ANSI (Latin-1) and OEM (ASCII) code pages, with the
// call's size rules: a zero size measures, a short buffer fails.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

namespace {

TEST(CodePages, WideCharToMultiByteTable) {
    struct Case {
        const char* name;
        UINT code_page;
        const wchar_t* text;
        int count;        // characters in, -1 for the terminated text
        int size;         // output size given
        int result;       // 0 when it fails
        DWORD error;      // last error when it fails
        const char* out;  // bytes written (result of them)
        BOOL used_default;
    } const cases[] = {
        {"ansi terminated", CP_ACP, L"COM1", -1, 16, 5, 0, "COM1", FALSE},
        {"ansi latin-1", CP_ACP, L"Gr\u00fc\u00dfe", -1, 16, 6, 0, "Gr\xfc\xdf" "e", FALSE},
        {"ansi outside the page", CP_ACP, L"a\u20acb", 3, 16, 3, 0, "a?b", TRUE},
        {"oem ascii only", CP_OEMCP, L"\u00fcx", -1, 16, 3, 0, "?x", TRUE},
        {"counted, no terminator", CP_ACP, L"abcdef", 3, 16, 3, 0, "abc", FALSE},
        {"measure", CP_ACP, L"abcdef", -1, 0, 7, 0, nullptr, FALSE},
        {"exact fit", CP_ACP, L"abc", -1, 4, 4, 0, "abc", FALSE},
        {"one short", CP_ACP, L"abc", -1, 3, 0, ERROR_INSUFFICIENT_BUFFER, nullptr, FALSE},
        {"zero count", CP_ACP, L"abc", 0, 16, 0, ERROR_INVALID_PARAMETER, nullptr, FALSE},
        {"negative size", CP_ACP, L"abc", -1, -1, 0, ERROR_INVALID_PARAMETER, nullptr, FALSE},
        {"unknown page", 437, L"abc", -1, 16, 0, ERROR_INVALID_PARAMETER, nullptr, FALSE},
        {"no text", CP_ACP, nullptr, -1, 16, 0, ERROR_INVALID_PARAMETER, nullptr, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[20];
        std::memset(out, 'x', sizeof out);
        BOOL used = 2;
        SetLastError(0);
        int result = WideCharToMultiByte(c.code_page, 0, c.text, c.count, c.size > 0 ? out : nullptr, c.size,
                                         nullptr, &used);
        EXPECT_EQ(result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(GetLastError(), c.error);
        } else {
            EXPECT_EQ(used, c.used_default);
        }
        if (c.out != nullptr) {
            EXPECT_EQ(std::string(out, c.result), std::string(c.out, c.result));
        }
        // Nothing past what was given, nor past what was written.
        int written = c.result > 0 && c.size > 0 ? c.result : 0;
        for (int i = written; i < static_cast<int>(sizeof out); ++i) ASSERT_EQ(out[i], 'x') << i;
    }
}

TEST(CodePages, DefaultCharacterOfTheCaller) {
    char out[4] = {};
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_OEMCP, 0, L"\u00e9", 1, out, sizeof out, "#", &used), 1);
    EXPECT_EQ(out[0], '#');
    EXPECT_TRUE(used);
    // The same buffer for both sides is refused.
    wchar_t same[4] = L"ab";
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, same, -1, reinterpret_cast<char*>(same), sizeof same, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
