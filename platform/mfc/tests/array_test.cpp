/*
 * Checks size and contents of the array classes after growth, insertion, removal, out-of-range
 * access and copying. Each test builds its own local arrays, so no state passes between tests and
 * their order does not matter. Where whole numeric arrays are compared, Contents turns them into a
 * vector of DWORD, so one expectation covers both length and order.
 */
#include "mfc_array.h"

#include <gtest/gtest.h>

namespace {

// Reads through a const reference, so the const index operator is used; the cast widens bytes and
// words to DWORD, which lets one helper serve several array types.
template <class A>
std::vector<DWORD> Contents(const A& a) {
    std::vector<DWORD> v;
    for (INT_PTR i = 0; i < a.GetSize(); ++i) v.push_back(static_cast<DWORD>(a[i]));
    return v;
}

TEST(Array, GrowsAndKeepsItsElements) {
    CArray<DWORD, DWORD> a;
    EXPECT_EQ(0, a.GetSize());
    EXPECT_EQ(-1, a.GetUpperBound());
    for (DWORD i = 0; i < 5000; ++i) EXPECT_EQ(static_cast<INT_PTR>(i), a.Add(i * 3));
    EXPECT_EQ(5000, a.GetSize());
    EXPECT_EQ(5000, a.GetCount());
    EXPECT_EQ(4999, a.GetUpperBound());
    for (INT_PTR i = 0; i < a.GetSize(); ++i) ASSERT_EQ(static_cast<DWORD>(i * 3), a.GetAt(i)) << i;

    a.FreeExtra();
    EXPECT_EQ(5000, a.GetSize());
    // The last element is 4999 * 3 = 14997, so giving back spare room must not cut into the used
    // part.
    EXPECT_EQ(14997u, a[4999]);
    a.RemoveAll();
    EXPECT_EQ(0, a.GetSize());
    a.Add(1);
    EXPECT_EQ(std::vector<DWORD>{1}, Contents(a));
}

TEST(Array, SetSizeZeroFillsAndGrowBy) {
    struct Entry {
        BYTE bytes[26];
    };
    CArray<Entry, const Entry&> slots;
    slots.SetSize(0, 10);
    slots.SetSize(3);
    // The size went from 0 to 3, so all three entries are new and each of their 26 bytes must read
    // zero.
    for (INT_PTR i = 0; i < slots.GetSize(); ++i) {
        for (BYTE b : slots[i].bytes) ASSERT_EQ(0, b);
    }
    slots.ElementAt(1).bytes[0] = 9;
    slots.SetSize(2);
    EXPECT_EQ(2, slots.GetSize());
    EXPECT_EQ(9, slots[1].bytes[0]);
    slots.SetSize(-1);
    EXPECT_EQ(2, slots.GetSize()) << "a negative size changes nothing";
    // Slots 2 and 3 are new here; byte 25 is the last of an entry, so the zero fill has to reach
    // its end.
    slots.SetSize(4);
    EXPECT_EQ(0, slots[3].bytes[25]);
}

TEST(Array, InsertAndRemove) {
    CWordArray a;
    for (WORD w : {10, 20, 30}) a.Add(w);
    a.InsertAt(1, 15);
    a.InsertAt(0, 5, 2);
    EXPECT_EQ((std::vector<DWORD>{5, 5, 10, 15, 20, 30}), Contents(a));
    a.InsertAt(8, 99, 2);  // past the end: grows, the gap is zero
    EXPECT_EQ((std::vector<DWORD>{5, 5, 10, 15, 20, 30, 0, 0, 99, 99}), Contents(a));
    // A negative index and a count of zero both leave the ten elements as they are.
    a.InsertAt(-1, 7);
    a.InsertAt(2, 7, 0);
    EXPECT_EQ(10, a.GetSize());

    a.RemoveAt(0);
    // Nine elements remain, so from index 5 only four can go, whatever the count says.
    a.RemoveAt(5, 100);  // the count stops at the end
    EXPECT_EQ((std::vector<DWORD>{5, 10, 15, 20, 30}), Contents(a));
    // Index 5 now equals the size, one past the last element, and must be ignored like -1.
    a.RemoveAt(5);
    a.RemoveAt(-1);
    a.RemoveAt(1, 0);
    EXPECT_EQ((std::vector<DWORD>{5, 10, 15, 20, 30}), Contents(a));
    a.RemoveAt(1, 3);
    EXPECT_EQ((std::vector<DWORD>{5, 30}), Contents(a));
}

TEST(Array, IndexesOutsideTheArrayTouchNothing) {
    CByteArray a;
    a.Add(1);
    a.Add(2);
    const CByteArray& ca = a;
    for (INT_PTR index : {-1, 2, 1000, static_cast<INT_PTR>(INT_MAX)}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(0, a.GetAt(index));
        EXPECT_EQ(0, ca[index]);
        a.SetAt(index, 7);
        a.ElementAt(index) = 8;
        a[index] = 9;
        EXPECT_EQ(0, a.ElementAt(index)) << "the scratch element is reset each time";
    }
    EXPECT_EQ((std::vector<DWORD>{1, 2}), Contents(a));

    CStringArray names;
    EXPECT_STREQ("", static_cast<LPCTSTR>(names.GetAt(0)));
    names[3] = "lost";
    EXPECT_EQ(0, names.GetSize());
}

TEST(Array, SetAtGrow) {
    CPtrArray displays;
    int a = 0, b = 0;
    displays.SetAtGrow(2, &b);
    ASSERT_EQ(3, displays.GetSize());
    EXPECT_EQ(nullptr, displays[0]);
    EXPECT_EQ(&b, displays[2]);
    displays.SetAtGrow(0, &a);
    EXPECT_EQ(&a, displays[0]);
    displays.SetAtGrow(-1, &a);
    EXPECT_EQ(3, displays.GetSize());
}

// Arguments that are elements of the array itself survive its reallocation.
TEST(Array, ElementsOfItselfAsArguments) {
    CStringArray a;
    a.Add("first");
    for (int i = 0; i < 100; ++i) a.Add(a[0]);
    EXPECT_EQ(101, a.GetSize());
    EXPECT_STREQ("first", static_cast<LPCTSTR>(a[100]));
    // The source element itself moves from 50 to 70 while the 20 copies go in.
    a.InsertAt(0, a[50], 20);
    EXPECT_STREQ("first", static_cast<LPCTSTR>(a[0]));
    a.SetAtGrow(500, a[0]);
    EXPECT_STREQ("first", static_cast<LPCTSTR>(a[500]));
    EXPECT_TRUE(a[499].IsEmpty());

    CStringArray b;
    b.Add("x");
    b.Add("y");
    // The result is the old size, the index of the first appended element; a final size of 4 shows
    // that only the original two were added.
    EXPECT_EQ(2, b.Append(b));
    ASSERT_EQ(4, b.GetSize());
    EXPECT_STREQ("y", static_cast<LPCTSTR>(b[3]));
    b.Copy(b);
    EXPECT_EQ(4, b.GetSize());
}

TEST(Array, AppendAndCopy) {
    CStringArray a, b;
    a.Add("COM1");
    b.Add("COM2");
    b.Add("LPT1");
    EXPECT_EQ(1, a.Append(b));
    ASSERT_EQ(3, a.GetSize());
    EXPECT_STREQ("LPT1", static_cast<LPCTSTR>(a[2]));
    a.Copy(b);
    ASSERT_EQ(2, a.GetSize());
    EXPECT_STREQ("COM2", static_cast<LPCTSTR>(a[0]));
    b.SetAt(0, "changed");
    EXPECT_STREQ("COM2", static_cast<LPCTSTR>(a[0])) << "a copy owns its elements";
}

}  // namespace
