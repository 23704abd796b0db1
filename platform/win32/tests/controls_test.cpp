// Edit and list-box controls by their messages, each family a table of
// cases: what an edit asks of the dialog manager, insertions against the
// limit, and the list box's selection rules per kind of list, its mouse and
// keys, and finding items in a list that keeps numbers instead of texts.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// What the controls told their parent.
std::vector<WPARAM> g_commands;
// Filling a sorted owner-drawn list calls for comparisons as well, so a test that counts those of
// a search sets this back to zero after its last insertion.
int g_compares = 0;

// SetUp installs this on the parent through DWL_DLGPROC, so it hears the notifications of every
// control Make creates. The wParam alone is kept: its low word is the control's id and its high
// word the notification code, which is what Count matches.
INT_PTR CALLBACK ParentProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_COMMAND) {
        g_commands.push_back(wparam);
        return TRUE;
    }
    if (msg == WM_COMPAREITEM) {
        // The owner orders its items by their data.
        ++g_compares;
        const auto* c = reinterpret_cast<const COMPAREITEMSTRUCT*>(lparam);
        EXPECT_EQ(c->CtlType, static_cast<UINT>(ODT_LISTBOX));
        // The data is unsigned, so it is compared and not subtracted: 0x10 minus 0x30 would wrap
        // to a large number, while the comparison gives -1. Equal data gives 0.
        LRESULT order = c->itemData1 < c->itemData2 ? -1 : c->itemData1 > c->itemData2 ? 1 : 0;
        // WM_COMPAREITEM is one of the few messages whose answer is the dialog procedure's own
        // return value, so a returned 0 means "equal" here and not "unhandled". The same order is
        // stored in DWL_MSGRESULT as well.
        SetWindowLongA(hwnd, DWL_MSGRESULT, static_cast<LONG>(order));
        return order;  // answered directly
    }
    return FALSE;
}

// Each test gets its own machine and a visible dialog-class parent on it. The machine is a member,
// so it exists before SetUp creates the parent and is still there when TearDown destroys it. The
// two counters are globals because a window procedure has no access to the fixture; SetUp
// therefore has to empty them.
class Controls : public ::testing::Test {
protected:
    TestMachine machine{{.virtual_clock = true}};
    HWND parent = nullptr;

    void SetUp() override {
        g_commands.clear();
        g_compares = 0;
        parent = CreateWindowExA(0, "#32770", "Controls", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr, nullptr,
                                 nullptr, nullptr);
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // parent without checking it again.
        ASSERT_NE(parent, nullptr);
        // The procedure is attached after the window exists, so nothing of the parent's own
        // creation reaches ParentProc.
        SetWindowLongA(parent, DWL_DLGPROC, static_cast<LONG>(reinterpret_cast<INT_PTR>(ParentProc)));
    }
    void TearDown() override { DestroyWindow(parent); }

    // For a child window the menu argument carries the control's id, which comes back in the low
    // word of WM_COMMAND. Tests that count MAKEWPARAM(100, ...) rely on the default id.
    HWND Make(const char* cls, DWORD style, int id = 100) {
        return CreateWindowExA(0, cls, "", WS_CHILD | WS_VISIBLE | style, 0, 0, 100, 80, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    }
    // Compares whole wParams, so a notification counts when both the id and the code agree.
    static int Count(WPARAM command) {
        return static_cast<int>(std::count(g_commands.begin(), g_commands.end(), command));
    }
};

// The part of the answer that varies is DLGC_WANTALLKEYS. A single-line edit never sets it here; a
// multi-line one does, except for the key presses that belong to the dialog: Tab, Esc, and Enter
// when ES_WANTRETURN is missing.
TEST_F(Controls, AnEditsDialogCodeDependsOnItsKindAndTheKeyAsked) {
    constexpr LRESULT kBase = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
    struct Case {
        const char* what;
        DWORD style;
        UINT message;  // 0: no message given
        WPARAM key;
        LRESULT code;
    } cases[] = {
        {"single line", 0, 0, 0, kBase},
        {"single line, Enter", 0, WM_KEYDOWN, VK_RETURN, kBase},
        {"multi-line", ES_MULTILINE, 0, 0, kBase | DLGC_WANTALLKEYS},
        {"multi-line, a letter", ES_MULTILINE, WM_KEYDOWN, 'A', kBase | DLGC_WANTALLKEYS},
        {"multi-line, Enter", ES_MULTILINE, WM_KEYDOWN, VK_RETURN, kBase},
        {"multi-line wanting Enter", ES_MULTILINE | ES_WANTRETURN, WM_KEYDOWN, VK_RETURN, kBase | DLGC_WANTALLKEYS},
        {"multi-line, Tab", ES_MULTILINE | ES_WANTRETURN, WM_KEYDOWN, VK_TAB, kBase},
        {"multi-line, Esc", ES_MULTILINE | ES_WANTRETURN, WM_KEYDOWN, VK_ESCAPE, kBase},
        {"multi-line, Enter's character", ES_MULTILINE, WM_CHAR, '\r', kBase | DLGC_WANTALLKEYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HWND edit = Make("Edit", c.style);
        // The edit has to look at the message as well as the key. VK_RETURN and '\r' are both 13,
        // yet a multi-line edit gives up the WM_KEYDOWN and keeps the WM_CHAR. For message 0 this
        // structure goes unused and lParam is null, which asks for the general answer.
        MSG msg{edit, c.message, c.key, 0, 0, {0, 0}};
        EXPECT_EQ(SendMessageA(edit, WM_GETDLGCODE, c.key, c.message != 0 ? reinterpret_cast<LPARAM>(&msg) : 0),
                  c.code);
        DestroyWindow(edit);
    }
}

// Every case has a limit of 5 characters. The selected text is taken out before the room is
// measured: in "abcde" with 1 to 4 selected, two characters remain and "xyz" fits exactly. With
// "abc" and "defg" just two of the four fit, giving "abcde" and one EN_MAXTEXT. A line break
// counts as two characters, so "\r\nab" uses four of the five.
TEST_F(Controls, ReplacingTheSelectionKeepsToTheLimitAndTellsTheParent) {
    struct Case {
        const char* what;
        DWORD style;
        const char* text;
        int select_from, select_to;
        const char* with;
        const char* result;
        // Set when some of the new text did not fit. It is independent of `changed`: a cut
        // insertion sets both, and an insertion into a full edit sets this one alone.
        bool maxed;
        bool changed;
    } cases[] = {
        {"room enough", 0, "abc", 3, 3, "de", "abcde", false, true},
        {"cut to the limit", 0, "abc", 3, 3, "defg", "abcde", true, true},
        {"replacing makes room", 0, "abcde", 1, 4, "xyz", "axyze", false, true},
        {"full already", 0, "abcde", 5, 5, "f", "abcde", true, false},
        {"multi-line", ES_MULTILINE, "ab", 0, 0, "\r\n", "\r\nab", false, true},
        {"multi-line, cut", ES_MULTILINE, "abcd", 4, 4, "ef", "abcde", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HWND edit = Make("Edit", c.style);
        SetWindowTextA(edit, c.text);
        SendMessageA(edit, EM_LIMITTEXT, 5, 0);
        SendMessageA(edit, EM_SETSEL, c.select_from, c.select_to);
        // Setting the text and the limit may already have notified the parent, so the record
        // starts again just before the message under test.
        g_commands.clear();
        SendMessageA(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(c.with));
        char text[16] = {};
        GetWindowTextA(edit, text, sizeof text);
        EXPECT_STREQ(text, c.result);
        EXPECT_EQ(Count(MAKEWPARAM(100, EN_MAXTEXT)), c.maxed ? 1 : 0);
        EXPECT_EQ(Count(MAKEWPARAM(100, EN_UPDATE)), c.changed ? 1 : 0);
        EXPECT_EQ(Count(MAKEWPARAM(100, EN_CHANGE)), c.changed ? 1 : 0);
        // The modified flag follows the text: an insertion refused whole leaves it clear, just as
        // it sends neither EN_UPDATE nor EN_CHANGE.
        EXPECT_EQ(SendMessageA(edit, EM_GETMODIFY, 0, 0) != 0, c.changed);
        DestroyWindow(edit);
    }
}

TEST_F(Controls, EachKindOfListAnswersTheSelectionMessagesItHas) {
    struct Case {
        const char* what;
        DWORD style;
        // The expected answers, with LB_ERR where a kind of list does not have the message.
        // LB_SETCURSEL belongs to single selection; the range, the count and LB_SETSEL belong to
        // the multiple and extended kinds.
        LRESULT set_cursel, get_cursel, sel_count, set_sel, range;
    } cases[] = {
        {"single", 0, 2, 2, LB_ERR, LB_ERR, LB_ERR},
        {"multiple", LBS_MULTIPLESEL, LB_ERR, 0, 3, LB_OKAY, LB_OKAY},
        {"extended", LBS_EXTENDEDSEL, LB_ERR, 0, 3, LB_OKAY, LB_OKAY},
        {"no selection", LBS_NOSEL, LB_ERR, LB_ERR, LB_ERR, LB_ERR, LB_ERR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HWND list = Make("ListBox", c.style);
        for (const char* item : {"a", "b", "c", "d", "e"})
            SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
        EXPECT_EQ(SendMessageA(list, LB_SETCURSEL, 2, 0), c.set_cursel);
        // For a multiple or extended list this is the item with the caret and not a selection,
        // which is why 0 is expected there although LB_SETCURSEL was just refused.
        EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), c.get_cursel);
        // The low word is the first item and the high word the last, both included: 1 to 3 chooses
        // three items, the count checked next.
        EXPECT_EQ(SendMessageA(list, LB_SELITEMRANGE, TRUE, MAKELPARAM(1, 3)), c.range);
        EXPECT_EQ(SendMessageA(list, LB_GETSELCOUNT, 0, 0), c.sel_count);
        // LB_SETSEL takes the flag in wParam and the index in lParam. Taking item 2 out of 1, 2, 3
        // leaves the 1 and 3 that LB_GETSELITEMS must list in order.
        EXPECT_EQ(SendMessageA(list, LB_SETSEL, FALSE, 2), c.set_sel);
        if (c.set_sel == LB_OKAY) {
            int chosen[8] = {};
            // The 8 is the room in the buffer; the answer is the number of indexes written.
            EXPECT_EQ(SendMessageA(list, LB_GETSELITEMS, 8, reinterpret_cast<LPARAM>(chosen)), 2);
            EXPECT_EQ(chosen[0], 1);
            EXPECT_EQ(chosen[1], 3);
            EXPECT_EQ(SendMessageA(list, LB_GETSEL, 2, 0), 0);
            EXPECT_EQ(SendMessageA(list, LB_GETSEL, 3, 0), 1);
            // A range given backwards is the same range; out of the list, an error.
            EXPECT_EQ(SendMessageA(list, LB_SELITEMRANGE, FALSE, MAKELPARAM(4, 0)), LB_OKAY);
            EXPECT_EQ(SendMessageA(list, LB_GETSELCOUNT, 0, 0), 0);
            EXPECT_EQ(SendMessageA(list, LB_SELITEMRANGE, TRUE, MAKELPARAM(7, 9)), LB_ERR);
        } else if (c.set_cursel == 2) {
            // The range and LB_SETSEL messages refused above must have changed nothing: the item
            // chosen by LB_SETCURSEL is still the one selected.
            EXPECT_EQ(SendMessageA(list, LB_GETSEL, 2, 0), 1);
            EXPECT_EQ(SendMessageA(list, LB_GETSEL, 1, 0), 0);
        }
        DestroyWindow(list);
    }
}

TEST_F(Controls, ClicksAndKeysChooseAsEachKindOfListDoes) {
    // Items are 13 pixels high; `y` clicks the middle of one.
    auto click = [](HWND list, int item, WPARAM keys = MK_LBUTTON) {
        // Item 3 gives y = 45, inside its rows 39 to 51. A press is sent without a release, so the
        // selection and its notification have to follow from the press alone.
        SendMessageA(list, WM_LBUTTONDOWN, keys, MAKELPARAM(2, item * 13 + 6));
    };
    auto chosen = [](HWND list) {
        std::string out;
        auto n = static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0));
        // One digit per item, so "01010" means items 1 and 3 are chosen. Testing for more than
        // zero turns an LB_ERR answer into '0' too.
        for (int i = 0; i < n; ++i) out += SendMessageA(list, LB_GETSEL, i, 0) > 0 ? '1' : '0';
        return out;
    };
    struct Case {
        const char* what;
        DWORD style;
        std::vector<std::pair<int, WPARAM>> clicks;  // item, keys
        std::vector<WPARAM> keys;                    // then these keys
        std::string result;
    } cases[] = {
        {"single: the last click", 0, {{1, MK_LBUTTON}, {3, MK_LBUTTON}}, {}, "00010"},
        {"single: down", 0, {{1, MK_LBUTTON}}, {VK_DOWN}, "00100"},
        {"single: end", 0, {{1, MK_LBUTTON}}, {VK_END}, "00001"},
        {"single: up past the top", 0, {{0, MK_LBUTTON}}, {VK_UP}, "10000"},
        {"multiple: clicks toggle", LBS_MULTIPLESEL, {{1, MK_LBUTTON}, {3, MK_LBUTTON}, {1, MK_LBUTTON}}, {}, "00010"},
        {"multiple: arrows move the caret, space chooses", LBS_MULTIPLESEL, {{1, MK_LBUTTON}}, {VK_DOWN, VK_DOWN, VK_SPACE},
         "01010"},
        {"extended: a click chooses one", LBS_EXTENDEDSEL, {{1, MK_LBUTTON}, {3, MK_LBUTTON}}, {}, "00010"},
        {"extended: Ctrl adds", LBS_EXTENDEDSEL, {{1, MK_LBUTTON}, {3, MK_LBUTTON | MK_CONTROL}}, {}, "01010"},
        {"extended: Shift spans", LBS_EXTENDEDSEL, {{1, MK_LBUTTON}, {3, MK_LBUTTON | MK_SHIFT}}, {}, "01110"},
        {"extended: a key chooses one", LBS_EXTENDEDSEL, {{1, MK_LBUTTON}, {3, MK_LBUTTON | MK_SHIFT}}, {VK_HOME},
         "10000"},
        {"no selection", LBS_NOSEL, {{1, MK_LBUTTON}}, {VK_DOWN}, "00000"},
    };
    // The clicks of a case come first and its keys after them. In the case with arrows and space,
    // the click chooses item 1, two VK_DOWN move the caret to 3 without choosing, and VK_SPACE
    // adds item 3: "01010". In the toggling case the second click on item 1 takes it out again,
    // leaving "00010".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without LBS_NOTIFY a list does not report LBN_SELCHANGE to its parent, and the check on
        // the notifications below would fail.
        HWND list = Make("ListBox", c.style | LBS_NOTIFY);
        for (const char* item : {"a", "b", "c", "d", "e"})
            SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
        g_commands.clear();
        for (const auto& [item, keys] : c.clicks) click(list, item, keys);
        for (WPARAM key : c.keys) SendMessageA(list, WM_KEYDOWN, key, 0);
        EXPECT_EQ(chosen(list), c.result);
        EXPECT_EQ(Count(MAKEWPARAM(100, LBN_SELCHANGE)) > 0, c.style != LBS_NOSEL);
        DestroyWindow(list);
    }
    // A typed letter goes to the next item that starts with it.
    HWND list = Make("ListBox", LBS_NOTIFY);
    for (const char* item : {"Alert", "Backup", "DMI", "drives"})
        SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    // The match ignores case and starts after the current item. With nothing chosen, 'd' finds
    // "DMI" at 2; the second 'd' goes on from there to "drives" at 3.
    SendMessageA(list, WM_CHAR, 'd', 0);
    EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 2);
    SendMessageA(list, WM_CHAR, 'd', 0);
    EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 3);
    EXPECT_EQ(SendMessageA(list, WM_GETDLGCODE, 0, 0), DLGC_WANTARROWS | DLGC_WANTCHARS);
    DestroyWindow(list);
}

// An owner-drawn list without LBS_HASSTRINGS keeps numbers: finding one
// compares them (a sorted list asks its owner), never reading them as texts.
TEST_F(Controls, FindingInAListOfNumbersComparesTheDataOrAsksTheOwner) {
    struct Case {
        const char* what;
        DWORD style;
        bool asks;
    } cases[] = {
        {"unsorted", LBS_OWNERDRAWFIXED, false},
        {"sorted", LBS_OWNERDRAWFIXED | LBS_SORT, true},
        {"variable, sorted", LBS_OWNERDRAWVARIABLE | LBS_SORT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HWND list = Make("ListBox", c.style);
        // The numbers are added out of order so that the two kinds differ: an unsorted list keeps
        // 0x30, 0x10, 0x20, a sorted one holds 0x10, 0x20, 0x30. That puts 0x20 at index 2 or at
        // index 1.
        for (DWORD data : {0x30u, 0x10u, 0x20u}) SendMessageA(list, LB_ADDSTRING, 0, static_cast<LPARAM>(data));
        std::vector<DWORD> order;
        for (int i = 0; i < 3; ++i) order.push_back(static_cast<DWORD>(SendMessageA(list, LB_GETITEMDATA, i, 0)));
        EXPECT_EQ(order, c.asks ? (std::vector<DWORD>{0x10, 0x20, 0x30}) : (std::vector<DWORD>{0x30, 0x10, 0x20}));
        g_compares = 0;
        // A start of -1 searches from the first item. The number travels in lParam, where a list
        // of texts would expect a pointer.
        LRESULT at = SendMessageA(list, LB_FINDSTRING, static_cast<WPARAM>(-1), 0x20);
        EXPECT_EQ(at, c.asks ? 1 : 2);
        // A number has no prefix, so the exact search must agree with the ordinary one.
        EXPECT_EQ(SendMessageA(list, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), 0x20), at);
        EXPECT_EQ(SendMessageA(list, LB_FINDSTRING, static_cast<WPARAM>(-1), 0x1234), LB_ERR);
        EXPECT_EQ(g_compares > 0, c.asks);
        // Not a pointer either: a number that would fault as an address.
        EXPECT_EQ(SendMessageA(list, LB_FINDSTRING, static_cast<WPARAM>(-1), 0x10), c.asks ? 0 : 1);
        EXPECT_EQ(SendMessageA(list, LB_SELECTSTRING, static_cast<WPARAM>(-1), 0x30), c.asks ? 2 : 0);
        EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), c.asks ? 2 : 0);
        DestroyWindow(list);
    }
    // A list of texts finds a prefix from the item after the start, around the end.
    HWND list = Make("ListBox", 0);
    for (const char* item : {"SNMP", "DMI", "snmp trap"}) SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    // The search begins after the start item, so "SNMP" at 0 is passed by and "snmp trap" at 2
    // matches by its beginning, whatever the case. Starting at 2, the next search goes around the
    // end and finds item 0.
    EXPECT_EQ(SendMessageA(list, LB_FINDSTRING, 0, reinterpret_cast<LPARAM>("snmp")), 2);
    EXPECT_EQ(SendMessageA(list, LB_FINDSTRING, 2, reinterpret_cast<LPARAM>("snmp")), 0);
    // "snmp trap" is not the whole text, so the exact search goes around and ends at the start
    // item itself.
    EXPECT_EQ(SendMessageA(list, LB_FINDSTRINGEXACT, 0, reinterpret_cast<LPARAM>("snmp")), 0);
    EXPECT_EQ(SendMessageA(list, LB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("d")), 1);
    EXPECT_EQ(SendMessageA(list, LB_GETCURSEL, 0, 0), 1);
    DestroyWindow(list);
}

}  // namespace
