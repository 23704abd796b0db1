// Text in the dialog font: metrics, extents and DrawText's lines, the
// objects a DC holds, and the system's colours.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "dialog_font.h"
#include "test_machine.h"

namespace {

// A negative height asks for the character height, which leaves out the internal leading; a
// positive one asks for the whole cell, and 0 takes the default size. The name and its null fit in
// the LF_FACESIZE array, and the zeroed fields leave the other choices at their defaults.
LOGFONTA DialogLogFont(LONG height = -11, LONG weight = FW_NORMAL) {
    LOGFONTA lf{};
    lf.lfHeight = height;
    lf.lfWeight = weight;
    std::strcpy(lf.lfFaceName, "MS Sans Serif");
    return lf;
}

// A screen DC with a font of `lf` selected; both go with it.
class FontDc {
public:
    // The initialisers run in the order the members are declared, so the DC and the font exist
    // before SelectObject takes both. Keep that order when adding fields.
    explicit FontDc(const LOGFONTA& lf = DialogLogFont())
        : dc_(GetDC(nullptr)), font_(CreateFontIndirectA(&lf)), previous_(SelectObject(dc_, font_)) {}
    ~FontDc() {
        // The old font goes back first, so that the new one is no longer selected when it is
        // deleted; the DC is released last because SelectObject still needs it.
        SelectObject(dc_, previous_);
        DeleteObject(font_);
        ReleaseDC(nullptr, dc_);
    }
    HDC dc() const { return dc_; }

private:
    HDC dc_;
    HFONT font_;
    HGDIOBJ previous_;
};

// Use this only with a DC that holds the 13-pixel dialog font, since each call checks the height
// as well as returning the width. Even empty text must report a height of 13.
int ExtentOf(HDC dc, const char* s) {
    SIZE size{};
    EXPECT_TRUE(GetTextExtentPoint32A(dc, s, static_cast<int>(std::strlen(s)), &size));
    EXPECT_EQ(size.cy, 13) << s;
    return size.cx;
}

TEST(DialogFont, MetricsAreThoseOfTheDialogFont) {
    FontDc f;
    TEXTMETRICA tm{};
    ASSERT_TRUE(GetTextMetricsA(f.dc(), &tm));
    EXPECT_EQ(tm.tmHeight, 13);
    EXPECT_EQ(tm.tmAscent, 11);
    EXPECT_EQ(tm.tmDescent, 2);
    // The cell of 13 less this leading of 2 gives 11, the size asked for as lfHeight -11.
    EXPECT_EQ(tm.tmInternalLeading, 2);
    EXPECT_EQ(tm.tmExternalLeading, 0);
    EXPECT_EQ(tm.tmAveCharWidth, 5);
    EXPECT_EQ(tm.tmWeight, FW_NORMAL);
    EXPECT_EQ(tm.tmDigitizedAspectY, 96);
    char face[LF_FACESIZE];
    // The count expected is the 13 characters of the name, without its terminating null.
    EXPECT_EQ(GetTextFaceA(f.dc(), sizeof face, face), 13);
    EXPECT_STREQ(face, "MS Sans Serif");
}

TEST(DialogFont, ExtentsFollowTheAdvanceTable) {
    FontDc f;
    struct Case {
        const char* text;
        int width;
    } cases[] = {
        {"", 0},
        {"OK", 7 + 6},
        {"&Print", 7 + 6 + 4 + 3 + 6 + 4},  // an extent keeps the prefix character
        {"Diagnostics...", 7 + 3 + 6 + 6 + 6 + 6 + 5 + 4 + 3 + 5 + 5 + 3 + 3 + 3},
        {"\xE9t\xE9", 6 + 4 + 6},  // Windows-1252 accents
        {"\t", dialog_font::kDefaultAdvance},
    };
    for (const Case& c : cases) EXPECT_EQ(ExtentOf(f.dc(), c.text), c.width) << c.text;
    // The dialog base unit comes out of the letters as the platform computes it.
    int letters = ExtentOf(f.dc(), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // Dividing the width of 52 letters by 26 gives twice the average; adding 1 before halving
    // rounds to the nearest. A quotient of 11 gives (11 + 1) / 2 = 6.
    EXPECT_EQ((letters / 26 + 1) / 2, dialog_font::kBaseUnitX);
}

TEST(DialogFont, OtherSizesScaleTheMetrics) {
    struct Case {
        // Sizes scale from the 11-pixel character in a 13-pixel cell: -22 doubles both numbers,
        // and -83 gives 83 * 13 / 11 = 98.09, so 98, with an average width of 5 * 83 / 11 = 37.7,
        // so 38.
        LONG lf_height;
        int height, ave;
    } cases[] = {{-11, 13, 5}, {0, 13, 5}, {26, 26, 10}, {-22, 26, 10}, {-83, 98, 38}};
    for (const Case& c : cases) {
        FontDc f(DialogLogFont(c.lf_height));
        TEXTMETRICA tm{};
        ASSERT_TRUE(GetTextMetricsA(f.dc(), &tm));
        EXPECT_EQ(tm.tmHeight, c.height) << c.lf_height;
        EXPECT_EQ(tm.tmAveCharWidth, c.ave) << c.lf_height;
        // Rounding the scaled ascent and descent must not make their sum differ from the height.
        EXPECT_EQ(tm.tmAscent + tm.tmDescent, tm.tmHeight);
    }
    FontDc bold(DialogLogFont(-11, FW_BOLD));
    TEXTMETRICA tm{};
    ASSERT_TRUE(GetTextMetricsA(bold.dc(), &tm));
    EXPECT_EQ(tm.tmWeight, FW_BOLD);
}

TEST(DialogFont, AFontReadBackAndChangedMakesANewOne) {
    LOGFONTA bold = DialogLogFont(-11, FW_BOLD);
    HFONT original = CreateFontIndirectA(&bold);
    LOGFONTA lf{};
    EXPECT_EQ(GetObjectA(original, sizeof lf, &lf), static_cast<int>(sizeof lf));
    EXPECT_EQ(lf.lfWeight, FW_BOLD);
    EXPECT_STREQ(lf.lfFaceName, "MS Sans Serif");
    // With no buffer the call answers the size it would need.
    EXPECT_EQ(GetObjectA(original, 0, nullptr), static_cast<int>(sizeof lf));
    lf.lfWeight = FW_NORMAL;
    HFONT normal = CreateFontIndirectA(&lf);
    EXPECT_NE(normal, original);
    HDC dc = GetDC(nullptr);
    // SelectObject returns the font it displaces, so these calls also prove what the DC held
    // before: the stock system font when new, then each font selected in turn.
    HGDIOBJ system = SelectObject(dc, original);
    EXPECT_EQ(system, GetStockObject(SYSTEM_FONT));
    EXPECT_EQ(SelectObject(dc, normal), original);
    TEXTMETRICA tm{};
    ASSERT_TRUE(GetTextMetricsA(dc, &tm));
    EXPECT_EQ(tm.tmWeight, FW_NORMAL);
    // This frees both created fonts from the DC, so the deletes below act on objects that are not
    // in use.
    SelectObject(dc, system);
    EXPECT_TRUE(DeleteObject(original));
    EXPECT_TRUE(DeleteObject(normal));
    EXPECT_FALSE(DeleteObject(normal));
    EXPECT_EQ(GetObjectA(normal, sizeof lf, &lf), 0);
    // Stock objects outlive a delete.
    EXPECT_TRUE(DeleteObject(GetStockObject(DEFAULT_GUI_FONT)));
    EXPECT_EQ(GetObjectA(GetStockObject(DEFAULT_GUI_FONT), sizeof lf, &lf), static_cast<int>(sizeof lf));
    EXPECT_EQ(lf.lfHeight, -11);
    EXPECT_EQ(ReleaseDC(nullptr, dc), 1);
    EXPECT_EQ(ReleaseDC(nullptr, dc), 0);
    EXPECT_FALSE(GetTextMetricsA(dc, &tm));
    // Read the error right after the failed call, before another call can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

struct DrawCase {
    const char* name;
    const char* text;
    // The width goes in as the rectangle's right edge, while the fields below hold what should
    // come out. The answer may be narrower, or wider when a word does not fit: "Unbreakable" turns
    // 10 into 62.
    int width;
    UINT flags;
    int right, bottom;  // of the rectangle DT_CALCRECT answers (left and top 0)
};

class DrawTextCalcRect : public ::testing::TestWithParam<DrawCase> {};

TEST_P(DrawTextCalcRect, MeasuresTheLinesItWouldDraw) {
    const DrawCase& c = GetParam();
    FontDc f;
    // The height starts at 0, so the bottom edge comes wholly from the measuring. With the top at
    // 0 it also equals the returned height. For "The drive may fail soon." at width 70, the first
    // line is 18 + 3 + 25 + 3 + 21 = 70 and just fits; "fail soon." takes the second, giving a
    // bottom of 26.
    RECT r{0, 0, c.width, 0};
    int height = DrawTextA(f.dc(), c.text, -1, &r, c.flags | DT_CALCRECT);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, c.right);
    EXPECT_EQ(r.bottom, c.bottom);
    EXPECT_EQ(height, c.bottom);
}

// By the advance table: The 18, drive 25, may 21, fail 15, soon. 26,
// Unbreakable 62, a blank 3, "..." 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrawTextCalcRect,
    ::testing::Values(
        DrawCase{"OneLine", "The drive", 200, DT_SINGLELINE, 46, 13},
        DrawCase{"NoBreakKeepsOneLine", "The drive may fail soon.", 40, 0, 117, 13},
        DrawCase{"WordBreakInTwo", "The drive may fail soon.", 70, DT_WORDBREAK, 70, 26},
        DrawCase{"WordBreakEachWord", "The drive may fail soon.", 30, DT_WORDBREAK, 26, 65},
        DrawCase{"ALongWordWidens", "Unbreakable", 10, DT_WORDBREAK, 62, 13},
        DrawCase{"LineFeedsBreak", "The\r\ndrive\n\nmay", 200, 0, 25, 52},
        DrawCase{"SingleLineIgnoresLineFeeds", "The\r\ndrive", 200, DT_SINGLELINE, 43, 13},
        DrawCase{"PrefixIsNotMeasured", "&OK", 200, DT_SINGLELINE, 13, 13},
        DrawCase{"NoPrefixMeasuresIt", "&OK", 200, DT_SINGLELINE | DT_NOPREFIX, 20, 13},
        DrawCase{"DoubledPrefixShowsOne", "A&&B", 200, DT_SINGLELINE, 21, 13},
        DrawCase{"TabsExpandToEightAverageWidths", "a\tb", 200, DT_SINGLELINE | DT_EXPANDTABS, 46, 13},
        DrawCase{"EllipsisCutsToTheWidth", "The drive may fail soon.", 50, DT_SINGLELINE | DT_END_ELLIPSIS, 49, 13},
        DrawCase{"EllipsisLeavesAFittingText", "The drive", 200, DT_SINGLELINE | DT_END_ELLIPSIS, 46, 13}),
    [](const ::testing::TestParamInfo<DrawCase>& info) { return std::string(info.param.name); });

TEST(DrawingText, AnswersTheOffsetOfACentredLineAndRefusesBadArguments) {
    FontDc f;
    RECT r{10, 20, 110, 60};
    // The answer runs from the rectangle's top to the bottom of the text, so centring counts: 13
    // pixels of space above plus 13 of text make 26.
    EXPECT_EQ(DrawTextA(f.dc(), "OK", -1, &r, DT_SINGLELINE | DT_VCENTER | DT_CENTER), (40 - 13) / 2 + 13);
    EXPECT_EQ(r.right, 110);  // drawing leaves the rectangle alone
    EXPECT_EQ(DrawTextA(f.dc(), "OK", -1, &r, DT_WORDBREAK), 13);
    // A count of 1 measures just the "O", 7 wide, and the right edge is set from the left edge at
    // 10, not from 0.
    EXPECT_EQ(DrawTextA(f.dc(), "OK", 1, &r, DT_CALCRECT), 13);
    EXPECT_EQ(r.right, 10 + 7);
    EXPECT_EQ(DrawTextA(f.dc(), nullptr, -1, &r, 0), 0);
    EXPECT_EQ(DrawTextA(f.dc(), "OK", -1, nullptr, 0), 0);
    EXPECT_EQ(DrawTextA(nullptr, "OK", -1, &r, 0), 0);
    // Empty text has no line at all, so the rectangle collapses onto its own top left corner, here
    // 10, 20.
    EXPECT_EQ(DrawTextA(f.dc(), "", -1, &r, DT_CALCRECT), 0);
    EXPECT_EQ(r.right, r.left);
    EXPECT_EQ(r.bottom, r.top);
}

struct ScriptCase {
    const char* name;
    const char* language;
    const char* text;  // UTF-8
    int width;         // of the rectangle; 0: one line, measured
    int right, bottom;
};

class ScriptText : public ::testing::TestWithParam<ScriptCase> {};

// Lines of the scripts written without blanks break between their
// characters where the script allows; a double-byte character is a square
// cell, a Thai mark above or below its letter takes no room.
TEST_P(ScriptText, MeasuresAndBreaksAsTheScriptIsWritten) {
    const ScriptCase& c = GetParam();
    // The machine comes first because its language must be in force before GetACP chooses the code
    // page for the text and before the font is made. Being declared first, it is also destroyed
    // last, after FontDc has released its DC.
    testing_machine::TestMachine machine({.overrides = std::string("language: ") + c.language});
    std::string text = testing_machine::InCodePage(c.text, GetACP());
    FontDc f;
    RECT r{0, 0, c.width, 0};
    // A width of 0 leaves no room to break in, so those cases are measured as one line.
    DrawTextA(f.dc(), text.c_str(), -1, &r, DT_CALCRECT | (c.width > 0 ? DT_WORDBREAK : DT_SINGLELINE));
    EXPECT_EQ(r.right, c.right);
    EXPECT_EQ(r.bottom, c.bottom);
}

// Double-byte cells are 12 wide. Ten Japanese characters at width 50 go four to a line, 48 wide,
// and make three lines, 39 high. "SMART" is 34 wide and stays whole at width 30, so it widens the
// rectangle, and the four characters after it fill two more lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptText,
    ::testing::Values(
        ScriptCase{"JapaneseCells", "0x0411", "ハード", 0, 36, 13},
        ScriptCase{"JapaneseBreaksBetweenCharacters", "0x0411", "ハードドライブの障害", 50, 48, 39},
        // A stop does not begin a line: the character before it goes along.
        ScriptCase{"JapaneseStopStaysWithItsWord", "0x0411", "あいう。", 40, 24, 26},
        ScriptCase{"JapaneseLatinWordsStayWhole", "0x0411", "SMARTドライブ", 30, 34, 39},
        ScriptCase{"ChineseBreaksBetweenCharacters", "0x0804", "硬盘驱动器故障", 40, 36, 39},
        ScriptCase{"TraditionalChineseBreaksBetweenCharacters", "0x0404", "硬碟機故障", 30, 24, 39},
        ScriptCase{"KoreanBreaksBetweenSyllables", "0x0412", "하드드라이브", 40, 36, 26},
        ScriptCase{"ThaiMarksTakeNoRoom", "0x041E", "แจ้ง", 0, 18, 13},
        // "alert" is two words: the line breaks between them, not inside one.
        ScriptCase{"ThaiBreaksBetweenWords", "0x041E", "การแจ้งเตือน", 40, 36, 26},
        ScriptCase{"RussianBreaksAtBlanks", "0x0419", "Диск Диск", 30, 25, 26}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

TEST(Colours, TheStandardSchemeAndItsBrushes) {
    EXPECT_EQ(GetSysColor(COLOR_HIGHLIGHT), RGB(0, 0, 128));
    EXPECT_EQ(GetSysColor(COLOR_HIGHLIGHTTEXT), RGB(255, 255, 255));
    EXPECT_EQ(GetSysColor(COLOR_BTNFACE), RGB(192, 192, 192));
    EXPECT_EQ(GetSysColor(COLOR_WINDOWTEXT), RGB(0, 0, 0));
    HBRUSH face = GetSysColorBrush(COLOR_BTNFACE);
    ASSERT_NE(face, nullptr);
    // Asking again gives the same handle: the brush belongs to the system, so the test does not
    // delete it.
    EXPECT_EQ(GetSysColorBrush(COLOR_BTNFACE), face);
    LOGBRUSH lb{};
    EXPECT_EQ(GetObjectA(face, sizeof lb, &lb), static_cast<int>(sizeof lb));
    EXPECT_EQ(lb.lbColor, RGB(192, 192, 192));
    EXPECT_EQ(GetSysColorBrush(99), nullptr);

    HDC dc = GetDC(nullptr);
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    RECT r{0, 0, 10, 10};
    EXPECT_EQ(FillRect(dc, &r, white), 1);
    // FillRect also takes a colour index plus 1 in place of a brush; the 1 keeps index 0 apart
    // from a null handle. The value on the next line is neither an index nor a brush, so it is
    // refused.
    EXPECT_EQ(FillRect(dc, &r, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1)), 1);
    EXPECT_EQ(FillRect(dc, &r, reinterpret_cast<HBRUSH>(0x1234)), 0);
    // Each setter returns the value it replaces, which shows a new DC's defaults: black text on an
    // opaque white background.
    EXPECT_EQ(SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT)), RGB(0, 0, 0));
    EXPECT_EQ(GetTextColor(dc), RGB(255, 255, 255));
    EXPECT_EQ(SetBkColor(dc, RGB(0, 0, 128)), RGB(255, 255, 255));
    EXPECT_EQ(SetBkMode(dc, TRANSPARENT), OPAQUE);
    EXPECT_EQ(GetBkMode(dc), TRANSPARENT);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 96);
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 1024);
    EXPECT_EQ(GetDeviceCaps(dc, TECHNOLOGY), DT_RASDISPLAY);
    HDC memory = CreateCompatibleDC(dc);
    EXPECT_EQ(GetDeviceCaps(memory, LOGPIXELSX), 96);
    // A DC from CreateCompatibleDC is ended with DeleteDC, while one from GetDC goes back through
    // ReleaseDC.
    EXPECT_TRUE(DeleteDC(memory));
    // The brush was only passed to FillRect and never selected, so nothing has to be put back
    // before deleting it.
    EXPECT_TRUE(DeleteObject(white));
    ReleaseDC(nullptr, dc);
}

}  // namespace
