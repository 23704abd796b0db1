/*
 * Checks the CString class by running its operations and comparing the text, stored length or
 * answer with values worked out by hand. Most tests read the text back through the LPCTSTR
 * conversion, so that conversion is exercised throughout. Tests with many cases keep them in a
 * table whose results are computed either as the table is built or in a loop, and the case's name
 * is attached to a failure. The string resource tests put their own reader in place of the
 * process-wide one and restore it afterwards, so they leave no state behind.
 */
#include "mfc_string.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>

namespace {

TEST(String, EmptyFormsAreAllTheEmptyText) {
    CString fromDefault;
    CString fromNull(static_cast<LPCTSTR>(nullptr));
    CString fromZeroLength("abc", 0);
    CString fromNegativeLength("abc", -4);
    CString fromNoRepeat('x', 0);
    for (const CString* s : {&fromDefault, &fromNull, &fromZeroLength, &fromNegativeLength, &fromNoRepeat}) {
        EXPECT_EQ(0, s->GetLength());
        EXPECT_TRUE(s->IsEmpty());
        // An empty string still has to convert to a pointer to a terminator, never to null,
        // because callers pass the result straight to C functions.
        ASSERT_NE(nullptr, static_cast<LPCTSTR>(*s));
        EXPECT_STREQ("", static_cast<LPCTSTR>(*s));
    }
    CString text("abc");
    text.Empty();
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_STREQ("", static_cast<LPCTSTR>(text));
    text = static_cast<LPCTSTR>(nullptr);
    EXPECT_TRUE(text.IsEmpty());
}

TEST(String, ConstructionAssignmentAndConcatenation) {
    CString s("Disk");
    EXPECT_EQ(4, s.GetLength());
    EXPECT_STREQ("--", static_cast<LPCTSTR>(CString('-', 2)));
    EXPECT_STREQ("Dis", static_cast<LPCTSTR>(CString("Disk", 3)));

    // Addition groups from the left, so each step has a CString on its left and a text, a CString
    // or a character on its right.
    CString t = s + " " + CString("0") + '!';
    EXPECT_STREQ("Disk 0!", static_cast<LPCTSTR>(t));
    // Here the CString is the right operand, which a member operator could not serve.
    EXPECT_STREQ(">Disk", static_cast<LPCTSTR>('>' + s));
    EXPECT_STREQ("A:Disk", static_cast<LPCTSTR>("A:" + s));

    // The standard library leaves a moved-from object unspecified, but this class promises more:
    // the source becomes the empty text and stays usable.
    CString moved(std::move(t));
    EXPECT_STREQ("Disk 0!", static_cast<LPCTSTR>(moved));
    EXPECT_TRUE(t.IsEmpty());  // NOLINT: a moved-from string is empty

    s = 'x';
    EXPECT_STREQ("x", static_cast<LPCTSTR>(s));
    s += static_cast<LPCTSTR>(nullptr);
    EXPECT_STREQ("x", static_cast<LPCTSTR>(s));
}

// In these cases the argument points into the very buffer the operation rewrites or replaces. The
// source must be copied, or the result built aside, before the old text is overwritten or freed.
TEST(String, OperationsOnItsOwnText) {
    CString s("ab");
    s += s;
    EXPECT_STREQ("abab", static_cast<LPCTSTR>(s));
    s = s;
    EXPECT_STREQ("abab", static_cast<LPCTSTR>(s));
    // Source and target overlap by all but one character: "abab" read from index 1 gives "bab".
    s = static_cast<LPCTSTR>(s) + 1;
    EXPECT_STREQ("bab", static_cast<LPCTSTR>(s));
    // "bab" goes in after the first character of "bab": "b" + "bab" + "ab" is "bbabab".
    s.Insert(1, static_cast<LPCTSTR>(s));
    EXPECT_STREQ("bbabab", static_cast<LPCTSTR>(s));
    // Both arguments point at the old text, so it has to stay intact until formatting is complete.
    s.Format("%s|%s", static_cast<LPCTSTR>(s), static_cast<LPCTSTR>(s));
    EXPECT_STREQ("bbabab|bbabab", static_cast<LPCTSTR>(s));
    // The text is 6 + 1 + 6 characters long, so index 7 is the first one after the bar.
    s = s.Mid(7);
    EXPECT_STREQ("bbabab", static_cast<LPCTSTR>(s));
    // Many appends of a growing text stay correct across reallocations.
    CString grown;
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        // The running alphabet makes a lost, doubled or shifted character visible, which a single
        // repeated letter would hide.
        grown += static_cast<TCHAR>('a' + i % 26);
        expected += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(expected, static_cast<LPCTSTR>(grown));
}

// Valid indexes run from 0 to length - 1. Reading elsewhere answers the null character, and
// writing elsewhere is ignored; a write at index 3 of "abc" would otherwise replace the
// terminator.
TEST(String, CharacterAccessOutsideTheTextChangesNothing) {
    CString s("abc");
    EXPECT_EQ('b', s.GetAt(1));
    EXPECT_EQ('c', s[2]);
    EXPECT_EQ('\0', s.GetAt(3));
    EXPECT_EQ('\0', s.GetAt(-1));
    s.SetAt(0, 'X');
    s.SetAt(3, 'Y');
    s.SetAt(-1, 'Z');
    EXPECT_STREQ("Xbc", static_cast<LPCTSTR>(s));
    CString empty;
    empty.SetAt(0, 'Q');
    EXPECT_TRUE(empty.IsEmpty());
}

// For unequal texts only the sign of the answer is promised, so the tests check for less or
// greater than zero and not for a certain number. Null compares as the empty text.
TEST(String, Comparisons) {
    CString abc("abc");
    EXPECT_EQ(0, abc.Compare("abc"));
    EXPECT_LT(abc.Compare("abd"), 0);
    EXPECT_GT(abc.Compare("ab"), 0);
    EXPECT_GT(abc.Compare(nullptr), 0);
    EXPECT_EQ(0, CString().Compare(nullptr));
    EXPECT_EQ(0, abc.CompareNoCase("ABC"));
    EXPECT_LT(CString("Apple").CompareNoCase("banana"), 0);
    // The texts agree, case aside, for the whole of "usb", so the longer one is the greater.
    EXPECT_GT(CString("USB\\ROOT").CompareNoCase("usb"), 0);
    // Byte order, not case-folded, for the plain comparison.
    EXPECT_LT(CString("Z").Compare("a"), 0);
    EXPECT_TRUE(abc == "abc");
    EXPECT_TRUE("abc" == abc);
    EXPECT_TRUE(abc == CString("abc"));
    EXPECT_TRUE(abc != "ABC");
    EXPECT_TRUE(abc < CString("abd"));
    EXPECT_TRUE("abb" < abc);
    EXPECT_TRUE(abc >= "abc");
    EXPECT_TRUE(abc <= "abc");
    EXPECT_TRUE(abc > "");
}

TEST(String, PartsAreClippedToTheText) {
    const CString s("Partition");
    // Start and count are clipped separately: a negative start becomes 0 while the count stays, so
    // Mid(-3, 2) gives "Pa", not an empty text. A negative count gives nothing, and a count that
    // runs too far stops at the end.
    struct Row {
        const char* name;
        // The result is held by value, so it outlives the temporary strings some rows are taken
        // from.
        CString got;
        const char* expected;
    } rows[] = {
        {"Mid inside", s.Mid(4, 3), "iti"},
        {"Mid to end", s.Mid(4), "ition"},
        {"Mid count past end", s.Mid(6, 100), "ion"},
        {"Mid start at end", s.Mid(9), ""},
        {"Mid start past end", s.Mid(50, 2), ""},
        {"Mid negative start", s.Mid(-3, 2), "Pa"},
        {"Mid negative count", s.Mid(2, -1), ""},
        {"Left", s.Left(4), "Part"},
        {"Left past end", s.Left(40), "Partition"},
        {"Left negative", s.Left(-1), ""},
        {"Right", s.Right(3), "ion"},
        {"Right past end", s.Right(40), "Partition"},
        {"Right negative", s.Right(-2), ""},
        {"Left of empty", CString().Left(3), ""},
        {"Mid of empty", CString().Mid(1), ""},
        {"SpanIncluding", CString("7F01H").SpanIncluding("0123456789ABCDEF"), "7F01"},
        {"SpanIncluding none", CString("x7F").SpanIncluding("0123456789ABCDEF"), ""},
        {"SpanIncluding NULL", s.SpanIncluding(nullptr), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(row.expected, static_cast<LPCTSTR>(row.got));
    }
}

// The text has 27 characters, with backslashes at 0, 7 and 17 and the letter i at 13, 22 and 24.
// The start index is inclusive: a search for "i" from 13 answers 13, and from 14 it answers 22. An
// empty text is found at the start, but null is not found at all.
TEST(String, Searching) {
    const CString s("\\Device\\Harddisk0\\Partition");
    struct Row {
        const char* name;
        int got;
        int expected;
    } rows[] = {
        {"char", s.Find('\\'), 0},
        {"char from index", s.Find('\\', 1), 7},
        {"char from last index", s.Find('n', s.GetLength() - 1), 26},
        {"char from end", s.Find('\\', s.GetLength()), -1},
        {"char from past end", s.Find('\\', 1000), -1},
        {"char from negative", s.Find('\\', -1), -1},
        {"char absent", s.Find('#'), -1},
        {"terminator is not in the text", s.Find('\0'), -1},
        {"text", s.Find("Hard"), 8},
        {"text from index", s.Find("i", 13), 13},
        {"text from just past it", s.Find("i", 14), 22},
        {"text past its last place", s.Find("Partition", 19), -1},
        {"text from past end", s.Find("a", 1000), -1},
        {"text longer than string", CString("ab").Find("abc"), -1},
        {"empty text", s.Find(""), 0},
        {"NULL text", s.Find(static_cast<LPCTSTR>(nullptr)), -1},
        {"in empty string", CString().Find('a'), -1},
        {"reverse", s.ReverseFind('\\'), 17},
        {"reverse absent", s.ReverseFind('#'), -1},
        {"reverse in empty", CString().ReverseFind('a'), -1},
        {"one of", s.FindOneOf("0123456789"), 16},
        {"one of absent", s.FindOneOf("#$"), -1},
        {"one of empty set", s.FindOneOf(""), -1},
        {"one of NULL", s.FindOneOf(nullptr), -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.expected, row.got);
    }
}

TEST(String, CaseAndTrimming) {
    CString s("  \tMixed Case 9x\r\n ");
    s.TrimLeft();
    EXPECT_STREQ("Mixed Case 9x\r\n ", static_cast<LPCTSTR>(s));
    s.TrimRight();
    EXPECT_STREQ("Mixed Case 9x", static_cast<LPCTSTR>(s));
    // The upper-case form is made on a copy, because MakeUpper changes its string in place and the
    // next line still needs the mixed case.
    EXPECT_STREQ("MIXED CASE 9X", static_cast<LPCTSTR>(CString(s).MakeUpper()));
    EXPECT_STREQ("mixed case 9x", static_cast<LPCTSTR>(s.MakeLower()));

    // Characters of a set are removed in any order until one outside it is met, so "-=-x-" loses
    // three on the left. An empty or null set removes nothing, unlike the call without an
    // argument, which removes blanks. The trim calls can be chained because they return the
    // string.
    struct Row {
        const char* name;
        CString got;
        const char* expected;
    } rows[] = {
        {"all blank", CString(" \t ").TrimLeft(), ""},
        {"all blank right", CString(" \t ").TrimRight(), ""},
        {"empty", CString().TrimLeft().TrimRight(), ""},
        {"char left", CString("000120").TrimLeft('0'), "120"},
        {"char right", CString("1200").TrimRight('0'), "12"},
        {"set left", CString("-=-x-").TrimLeft("=-"), "x-"},
        {"set right", CString("-x-=-").TrimRight("=-"), "-x"},
        {"empty set", CString(" x ").TrimRight(""), " x "},
        {"NULL set", CString(" x ").TrimLeft(static_cast<LPCTSTR>(nullptr)), " x "},
        {"inner blanks kept", CString(" a b ").TrimLeft().TrimRight(), "a b"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(row.expected, static_cast<LPCTSTR>(row.got));
    }
}

TEST(String, Edits) {
    struct Row {
        const char* name;
        const char* start;
        // The lambdas capture nothing, so they convert to a plain function pointer.
        int (*edit)(CString&);
        // Replace and Remove answer how many places changed, while Insert and Delete answer the
        // new length. Replacing a character by itself counts as no change.
        int answer;
        const char* expected;
    } rows[] = {
        {"replace char", "a.b.c", [](CString& s) { return s.Replace('.', '\\'); }, 2, "a\\b\\c"},
        {"replace same char", "a.b", [](CString& s) { return s.Replace('.', '.'); }, 0, "a.b"},
        {"replace text longer", "a-b-", [](CString& s) { return s.Replace("-", "<->"); }, 2, "a<->b<->"},
        {"replace text shorter", "xxaxxbxx", [](CString& s) { return s.Replace("xx", "y"); }, 3, "yayby"},
        {"replace by nothing", "a, b, c", [](CString& s) { return s.Replace(", ", nullptr); }, 2, "abc"},
        {"replace absent", "abc", [](CString& s) { return s.Replace("z", "y"); }, 0, "abc"},
        {"replace empty", "abc", [](CString& s) { return s.Replace("", "y"); }, 0, "abc"},
        {"replace NULL", "abc", [](CString& s) { return s.Replace(nullptr, "y"); }, 0, "abc"},
        {"remove", " a b ", [](CString& s) { return s.Remove(' '); }, 3, "ab"},
        {"remove absent", "ab", [](CString& s) { return s.Remove('z'); }, 0, "ab"},
        {"insert char", "ac", [](CString& s) { return s.Insert(1, 'b'); }, 3, "abc"},
        {"insert text", "ad", [](CString& s) { return s.Insert(1, "bc"); }, 4, "abcd"},
        {"insert past end", "ab", [](CString& s) { return s.Insert(10, "c"); }, 3, "abc"},
        {"insert negative", "bc", [](CString& s) { return s.Insert(-5, 'a'); }, 3, "abc"},
        {"insert into empty", "", [](CString& s) { return s.Insert(0, "x"); }, 1, "x"},
        {"insert NULL", "ab", [](CString& s) { return s.Insert(1, static_cast<LPCTSTR>(nullptr)); }, 2, "ab"},
        {"delete one", "abc", [](CString& s) { return s.Delete(1); }, 2, "ac"},
        {"delete past end", "abcdef", [](CString& s) { return s.Delete(3, 100); }, 3, "abc"},
        {"delete at end", "abc", [](CString& s) { return s.Delete(3, 1); }, 3, "abc"},
        {"delete negative index", "abc", [](CString& s) { return s.Delete(-1, 1); }, 2, "bc"},
        {"delete no count", "abc", [](CString& s) { return s.Delete(1, 0); }, 3, "abc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CString s(row.start);
        EXPECT_EQ(row.answer, row.edit(s));
        EXPECT_STREQ(row.expected, static_cast<LPCTSTR>(s));
        // The stored length is checked apart from the text, since an edit could leave the right
        // characters with a stale length.
        EXPECT_EQ(static_cast<int>(strlen(row.expected)), s.GetLength());
    }
}

TEST(String, FormatAnyLength) {
    CString s;
    s.Format("%lu", 4294967295ul);
    EXPECT_STREQ("4294967295", static_cast<LPCTSTR>(s));
    // A width without a zero pads with blanks and one with a zero pads with zeros: 5 becomes " 5"
    // and 0x1b becomes "001B".
    s.Format("0x%2X|_%04X|%lg|%d) ", 5u, 0x1bu, 2.5, 3);
    EXPECT_STREQ("0x 5|_001B|2.5|3) ", static_cast<LPCTSTR>(s));
    s.Format("%s", "");
    EXPECT_TRUE(s.IsEmpty());

    std::string long_text(100000, 'q');
    s.Format("[%s]%d", long_text.c_str(), 42);
    // Two brackets, 100000 letters and two digits make 100004, so no fixed-size buffer would do.
    EXPECT_EQ(100004, s.GetLength());
    EXPECT_EQ("[" + long_text + "]42", static_cast<LPCTSTR>(s));

    s = "kept";
    s.Format(static_cast<LPCTSTR>(nullptr));
    EXPECT_TRUE(s.IsEmpty());
}

// Between GetBuffer and ReleaseBuffer the caller writes straight into the string's memory, and the
// string learns the new length only at the release. Without an argument the release looks for the
// terminator.
TEST(String, BufferAccess) {
    CString s;
    LPTSTR buffer = s.GetBuffer(10);
    ASSERT_NE(nullptr, buffer);
    strcpy(buffer, "COM1");
    s.ReleaseBuffer();
    EXPECT_EQ(4, s.GetLength());
    EXPECT_STREQ("COM1", static_cast<LPCTSTR>(s));

    // The current text is kept in the buffer, and the length is explicit.
    buffer = s.GetBuffer(0);
    EXPECT_STREQ("COM1", buffer);
    buffer[3] = '2';
    // The explicit length wins over the terminator, so the text is cut to "COM" and the '2' just
    // written is lost.
    s.ReleaseBuffer(3);
    EXPECT_STREQ("COM", static_cast<LPCTSTR>(s));

    // A length past the buffer, or no terminator in it, stays inside it.
    buffer = s.GetBuffer(8);
    // Nine bytes fill the eight asked for and the terminator's place too, so the release has no
    // terminator to rely on. The real buffer may be larger, hence the check for at least 8.
    memset(buffer, 'z', 9);
    s.ReleaseBuffer();
    EXPECT_GE(s.GetLength(), 8);
    EXPECT_EQ(static_cast<int>(strlen(s)), s.GetLength());
    buffer = s.GetBuffer(8);
    s.ReleaseBuffer(1000000);
    EXPECT_EQ(static_cast<int>(strlen(s)), s.GetLength());

    CString fixed;
    // The length is set at once, so it reads 5 before any release, and the copy need not write a
    // terminator.
    buffer = fixed.GetBufferSetLength(5);
    memcpy(buffer, "12345", 5);
    EXPECT_EQ(5, fixed.GetLength());
    EXPECT_STREQ("12345", static_cast<LPCTSTR>(fixed));
    fixed.ReleaseBuffer(-1);
    EXPECT_STREQ("12345", static_cast<LPCTSTR>(fixed));

    // An empty buffer may be written with just its terminator.
    CString empty;
    empty.GetBuffer(0)[0] = '\0';
    empty.ReleaseBuffer();
    EXPECT_TRUE(empty.IsEmpty());
    CString never;
    // No buffer was ever asked for, so the length of 5 is clipped to nothing.
    never.ReleaseBuffer(5);
    EXPECT_TRUE(never.IsEmpty());
}

// A stand-in for the platform's resource reader: copies like LoadStringA,
// cutting the text to the buffer.
int TestStrings(UINT nID, LPSTR buffer, int bufferMax) {
    static const std::string long_text(1000, 'L');
    const char* text = nID == 5000 ? "Exit" : nID == 5001 ? long_text.c_str() : nullptr;
    if (text == nullptr || bufferMax <= 0) return 0;
    // The size includes the terminator, so a cut text answers bufferMax - 1. A buffer of 256 would
    // get 255 of the 1000 letters, and that full answer is the caller's only sign to try a larger
    // one.
    int n = std::min(static_cast<int>(strlen(text)), bufferMax - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return n;
}

// The reader is shared by the whole process, so the one found at set-up is kept and put back after
// each test.
class StringResource : public ::testing::Test {
protected:
    void SetUp() override { previous_ = mfc::SetStringResourceLoader(TestStrings); }
    void TearDown() override { mfc::SetStringResourceLoader(previous_); }
    mfc::StringResourceLoader previous_ = nullptr;
};

TEST_F(StringResource, LoadsThroughThePlatformsReader) {
    CString s("old");
    EXPECT_TRUE(s.LoadString(5000));
    EXPECT_STREQ("Exit", static_cast<LPCTSTR>(s));
    EXPECT_TRUE(s.LoadString(5001)) << "a text longer than the first buffer";
    EXPECT_EQ(1000, s.GetLength());
    EXPECT_EQ(std::string(1000, 'L'), static_cast<LPCTSTR>(s));
    EXPECT_FALSE(s.LoadString(4999));
    EXPECT_TRUE(s.IsEmpty()) << "a missing resource reads as the empty text";
}

TEST_F(StringResource, MissingWithoutAReader) {
    // This replaces the reader SetUp installed; TearDown still restores the one from before it.
    mfc::SetStringResourceLoader(nullptr);
    CString s("old");
    EXPECT_FALSE(s.LoadString(5000));
    EXPECT_TRUE(s.IsEmpty());
}

}  // namespace
