// The dialog manager as programs of the time meet it: the order of a dialog
// procedure's first messages, the state DefDlgProc keeps for any "#32770"
// window, where the focus goes and how the keys of a dialog reach its
// controls, template names.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dialogs_test_ids.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

class DialogManager : public ::testing::Test {
protected:
    TestMachine machine{{.virtual_clock = true}};
    // The tests compare GetFocus with definite windows or with none, so each begins with no window
    // focused.
    void SetUp() override { SetFocus(nullptr); }
};

// Filled by YesToEverything. It outlives a single dialog, so it is cleared before each dialog
// whose first messages matter.
std::vector<UINT> g_messages;

// Answers TRUE to everything, as some procedures of the time do.
INT_PTR CALLBACK YesToEverything(HWND hwnd, UINT msg, WPARAM, LPARAM) {
    g_messages.push_back(msg);
    // Ending the dialog from WM_INITDIALOG lets DialogBoxParamA return 7 without any input. A
    // modeless dialog made with the same procedure is not destroyed by this, so the tests destroy
    // it themselves.
    if (msg == WM_INITDIALOG) EndDialog(hwnd, 7);
    return TRUE;
}

TEST_F(DialogManager, TheProcedureHearsTheFontThenInitDialogAndNothingOfTheWindowsCreation) {
    g_messages.clear();
    EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_FOCUS), nullptr, YesToEverything, 0), 7);
    ASSERT_GE(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[0], static_cast<UINT>(WM_SETFONT));
    EXPECT_EQ(g_messages[1], static_cast<UINT>(WM_INITDIALOG));
    // WM_NCCREATE and WM_CREATE go to the window before the dialog procedure is attached, so
    // neither may turn up anywhere in the list.
    for (UINT msg : g_messages) {
        EXPECT_NE(msg, static_cast<UINT>(WM_NCCREATE));
        EXPECT_NE(msg, static_cast<UINT>(WM_CREATE));
    }
    // Its state goes with the window whatever the procedure answers.
    HWND modeless = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_FOCUS), nullptr, YesToEverything, 0);
    ASSERT_NE(modeless, nullptr);
    // MapDialogRect needs the units kept in the dialog's state, so it serves as a probe: it
    // succeeds while the state exists and must fail once the window is destroyed.
    RECT units{0, 0, 4, 8};
    EXPECT_TRUE(MapDialogRect(modeless, &units));
    DestroyWindow(modeless);
    EXPECT_FALSE(MapDialogRect(modeless, &units)) << "no dialog's state is left behind";
    // Without DS_SETFONT there is no WM_SETFONT: WM_INITDIALOG comes first.
    g_messages.clear();
    EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_PLAIN), nullptr, YesToEverything, 0), 7);
    ASSERT_FALSE(g_messages.empty());
    EXPECT_EQ(g_messages[0], static_cast<UINT>(WM_INITDIALOG));
}

TEST_F(DialogManager, TemplatesAreNamedByNumberOrByANameThatSpellsOne) {
    struct Case {
        LPCSTR name;
        // What counts after '#' is a complete decimal number that names a template: "#0102" shows
        // that a leading zero does no harm, while "#" has no digits, "#10x" has a stray letter and
        // "#99999999999" is too large for an id.
        bool found;
    } cases[] = {
        {MAKEINTRESOURCEA(IDD_FOCUS), true}, {"#102", true}, {"#0102", true},     {"#999", false},
        {"#", false},                        {"#10x", false}, {"FOCUS", false},    {"#99999999999", false},
    };
    for (const Case& c : cases) {
        // A numeric name is a small integer in a pointer's place. Printing it as a string would
        // read from that address, so it is described in words.
        SCOPED_TRACE(IS_INTRESOURCE(c.name) ? "a number" : c.name);
        // Cleared so that the error checked below can come from this call and not from an earlier
        // case.
        SetLastError(0);
        HWND dialog = CreateDialogParamA(nullptr, c.name, nullptr, YesToEverything, 0);
        EXPECT_EQ(dialog != nullptr, c.found);
        if (dialog != nullptr) DestroyWindow(dialog);
        else EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
        g_messages.clear();
        // The modal call reports a missing template as -1, which differs from the 7 that
        // YesToEverything ends with.
        EXPECT_EQ(DialogBoxParamA(nullptr, c.name, nullptr, YesToEverything, 0), c.found ? 7 : -1);
    }
}

std::vector<WPARAM> g_commands;

// Claims WM_COMMAND and leaves everything else, WM_INITDIALOG included, to the default handling. A
// FALSE there also means the dialog manager does not place the initial focus.
INT_PTR CALLBACK Commands(HWND, UINT msg, WPARAM wparam, LPARAM) {
    if (msg == WM_COMMAND) g_commands.push_back(wparam);
    return msg == WM_COMMAND;
}

HWND Child(HWND parent, const char* cls, int id, DWORD style, const char* text = "") {
    return CreateWindowExA(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 50, 14, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
}

// This window comes from CreateWindowExA and not from a template, so its default button, focus
// moves and key handling must work without the dialog creation functions.
TEST_F(DialogManager, AnyDialogClassWindowHasTheDialogManagersState) {
    g_commands.clear();
    HWND dialog = CreateWindowExA(0, "#32770", "Made", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_NE(dialog, nullptr) << GetLastError();
    SetWindowLongA(dialog, DWL_DLGPROC, static_cast<LONG>(reinterpret_cast<INT_PTR>(Commands)));
    // The tab order is the order of creation: the edit, then First, then Second. The focus checks
    // below depend on it.
    HWND edit = Child(dialog, "Edit", 10, WS_TABSTOP);
    HWND first = Child(dialog, "Button", 11, WS_TABSTOP | BS_PUSHBUTTON, "First");
    HWND second = Child(dialog, "Button", 12, WS_TABSTOP | BS_PUSHBUTTON, "Second");

    EXPECT_EQ(SendMessageA(dialog, DM_SETDEFID, 12, 0), TRUE);
    // The low word is the id and the high word the flag that says a default exists. Setting it
    // also has to turn the plain push button into a BS_DEFPUSHBUTTON.
    EXPECT_EQ(SendMessageA(dialog, DM_GETDEFID, 0, 0), MAKELONG(12, DC_HASDEFID));
    EXPECT_EQ(GetWindowLongA(second, GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);

    // WM_NEXTDLGCTL: the next tab stop, the previous, or the control named.
    SetFocus(edit);
    // With lParam FALSE, wParam gives the direction: 0 for the next stop, anything else for the
    // previous. With TRUE, wParam is the handle of the control itself.
    SendMessageA(dialog, WM_NEXTDLGCTL, 0, FALSE);
    EXPECT_EQ(GetFocus(), first);
    SendMessageA(dialog, WM_NEXTDLGCTL, 1, FALSE);
    EXPECT_EQ(GetFocus(), edit);
    SendMessageA(dialog, WM_NEXTDLGCTL, 1, FALSE);
    EXPECT_EQ(GetFocus(), second) << "around the start";
    SendMessageA(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(edit), TRUE);
    EXPECT_EQ(GetFocus(), edit);

    // Enter in the edit presses the default button, as IsDialogMessage sees it.
    MSG enter{edit, WM_KEYDOWN, VK_RETURN, 0, 0, {0, 0}};
    // TRUE means the message was dealt with and must not be dispatched again. The message is built
    // by hand, so no queue takes part in this check.
    EXPECT_TRUE(IsDialogMessageA(dialog, &enter));
    ASSERT_EQ(g_commands.size(), 1u);
    EXPECT_EQ(g_commands[0], MAKEWPARAM(12, BN_CLICKED));
    // Enter on a push button presses that one.
    MSG on_first{first, WM_KEYDOWN, VK_RETURN, 0, 0, {0, 0}};
    EXPECT_TRUE(IsDialogMessageA(dialog, &on_first));
    // The default id is still 12, so getting 11 shows that the focused push button takes Enter
    // before the default one.
    EXPECT_EQ(g_commands.back(), MAKEWPARAM(11, BN_CLICKED));
    DestroyWindow(dialog);
}

// Passed by address as the creation parameter. FocusProc reads it during WM_INITDIALOG, so it has
// to live until the creating call returns.
struct FocusCase {
    int checked;      // the radio button WM_INITDIALOG checks; 0: none
    bool take_focus;  // what WM_INITDIALOG answers
};

INT_PTR CALLBACK FocusProc(HWND hwnd, UINT msg, WPARAM, LPARAM lparam) {
    if (msg != WM_INITDIALOG) return FALSE;
    const auto* c = reinterpret_cast<const FocusCase*>(lparam);
    if (c->checked != 0) CheckRadioButton(hwnd, IDC_ONE, IDC_TWO, c->checked);
    // Five characters: the Tab test expects its selection to end at 5.
    SetDlgItemTextA(hwnd, IDC_NAME, "Agent");
    // TRUE asks the dialog manager to place the focus; FALSE leaves it where it is, which is why
    // the last row of the focus test expects none.
    return c->take_focus;
}

TEST_F(DialogManager, TheInitialFocusIsTheFirstTabStopOrTheCheckedButtonOfItsGroup) {
    struct Row {
        FocusCase c;
        int focus;  // 0: none
    } rows[] = {
        {{0, true}, IDC_ONE},
        {{IDC_ONE, true}, IDC_ONE},
        {{IDC_TWO, true}, IDC_TWO},
        {{IDC_TWO, false}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("checked " + std::to_string(row.c.checked) + (row.c.take_focus ? ", TRUE" : ", FALSE"));
        // Without this, a dialog that leaves the focus alone could be judged by what the previous
        // row left behind.
        SetFocus(nullptr);
        HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_FOCUS), nullptr, FocusProc,
                                         reinterpret_cast<LPARAM>(&row.c));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(GetFocus(), row.focus != 0 ? GetDlgItem(dialog, row.focus) : nullptr);
        DestroyWindow(dialog);
    }
}

TEST_F(DialogManager, TabAndSetFocusOnTheDialogFollowItsControls) {
    FocusCase c{IDC_TWO, true};
    HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_FOCUS), nullptr, FocusProc,
                                     reinterpret_cast<LPARAM>(&c));
    ASSERT_NE(dialog, nullptr);
    ShowWindow(dialog, SW_SHOW);
    HWND name = GetDlgItem(dialog, IDC_NAME);
    // The tab order: the group's first button, the two edits, OK, Cancel.
    EXPECT_EQ(GetNextDlgTabItem(dialog, nullptr, FALSE), GetDlgItem(dialog, IDC_ONE));
    // With no starting control, going forward gives the first stop and going backward the last;
    // the next check shows that the order closes in a ring.
    EXPECT_EQ(GetNextDlgTabItem(dialog, nullptr, TRUE), GetDlgItem(dialog, IDCANCEL));
    EXPECT_EQ(GetNextDlgTabItem(dialog, GetDlgItem(dialog, IDCANCEL), FALSE), GetDlgItem(dialog, IDC_ONE));
    // The query answers IDC_ONE although IDC_TWO is the checked button. The checked one takes its
    // place when the focus is actually moved, as the end of this test shows.
    EXPECT_EQ(GetNextDlgTabItem(dialog, name, TRUE), GetDlgItem(dialog, IDC_ONE));
    EXPECT_EQ(GetNextDlgGroupItem(dialog, GetDlgItem(dialog, IDC_ONE), FALSE), GetDlgItem(dialog, IDC_TWO));
    EXPECT_EQ(GetNextDlgGroupItem(dialog, GetDlgItem(dialog, IDC_TWO), FALSE), GetDlgItem(dialog, IDC_ONE));
    EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
    EXPECT_EQ(GetNextDlgTabItem(dialog, GetDlgItem(dialog, IDC_NOTES), FALSE), GetDlgItem(dialog, IDCANCEL))
        << "a disabled control is passed over";
    EnableWindow(GetDlgItem(dialog, IDOK), TRUE);

    // Tab from the checked radio button: the edit, its text selected whole.
    MSG tab{GetFocus(), WM_KEYDOWN, VK_TAB, 0, 0, {0, 0}};
    ASSERT_EQ(tab.hwnd, GetDlgItem(dialog, IDC_TWO));
    EXPECT_TRUE(IsDialogMessageA(dialog, &tab));
    EXPECT_EQ(GetFocus(), name);
    // Starting values that the right answer cannot contain, so an EM_GETSEL that writes nothing
    // fails the checks.
    DWORD start = 9, end = 9;
    SendMessageA(name, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 5u);

    // SetFocus on the dialog hands the focus to its last control, or to its
    // first when that one went.
    SetFocus(GetDlgItem(dialog, IDCANCEL));
    // Taking the focus away from Cancel makes the dialog remember it, and SetFocus on the dialog
    // then brings it back. Once Cancel is destroyed that memory is of no use and the choice falls
    // to the first tab stop.
    SetFocus(nullptr);
    SetFocus(dialog);
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDCANCEL));
    DestroyWindow(GetDlgItem(dialog, IDCANCEL));
    SetFocus(nullptr);
    SetFocus(dialog);
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_TWO)) << "the first tab stop's group gives its checked button";
    DestroyWindow(dialog);
}

// The keys of a dialog: what a multi-line edit keeps depends on the key
// and on ES_WANTRETURN.
TEST_F(DialogManager, EnterTabAndEscInAMultiLineEditAreTheDialogsUnlessItWantsReturn) {
    g_commands.clear();
    HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_FOCUS), nullptr, Commands, 0);
    ASSERT_NE(dialog, nullptr);
    ShowWindow(dialog, SW_SHOW);
    HWND notes = GetDlgItem(dialog, IDC_NOTES);
    // A dialog's message loop by hand: IsDialogMessageA gets each message first, and what it
    // declines is dispatched. It runs until the queue is empty and does not wait.
    auto pump = [&] {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
            if (!IsDialogMessageA(dialog, &msg)) DispatchMessageA(&msg);
    };
    // The key is posted and not sent, because IsDialogMessageA sees the messages taken from the
    // queue. The focus is set every time, since the key before may have moved it, as Tab does.
    auto key = [&](WPARAM vk) {
        SetFocus(notes);
        PostMessageA(notes, WM_KEYDOWN, vk, 0);
        pump();
    };
    auto text = [&] {
        char buffer[32] = {};
        GetWindowTextA(notes, buffer, sizeof buffer);
        return std::string(buffer);
    };

    key(VK_RETURN);
    EXPECT_EQ(text(), "");
    ASSERT_FALSE(g_commands.empty());
    EXPECT_EQ(g_commands.back(), MAKEWPARAM(IDOK, BN_CLICKED)) << "the default button";
    key(VK_TAB);
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDOK));
    g_commands.clear();
    key(VK_ESCAPE);
    ASSERT_FALSE(g_commands.empty());
    EXPECT_EQ(g_commands.back(), MAKEWPARAM(IDCANCEL, BN_CLICKED));
    // Without Shift the key 'A' becomes the character 'a'. The loop above never calls
    // TranslateMessage; IsDialogMessageA does that for the messages it handles.
    key('A');
    EXPECT_EQ(text(), "a") << "a key the edit wants reaches it as its character";

    // The style is changed on the living control, so the edit has to look at it when the key
    // arrives and not just at its creation.
    SetWindowLongA(notes, GWL_STYLE, GetWindowLongA(notes, GWL_STYLE) | ES_WANTRETURN);
    g_commands.clear();
    key(VK_RETURN);
    EXPECT_EQ(text(), "a\r\n");
    EXPECT_EQ(std::count(g_commands.begin(), g_commands.end(), MAKEWPARAM(IDOK, BN_CLICKED)), 0);

    // The same keys typed straight into the edit, as `machine type` does.
    SetWindowLongA(notes, GWL_STYLE, GetWindowLongA(notes, GWL_STYLE) & ~ES_WANTRETURN);
    g_commands.clear();
    // Sent straight to the edit, this character never passes through IsDialogMessageA. The edit
    // itself must turn it into a press of the default button and leave its text as it was.
    SendMessageA(notes, WM_CHAR, '\r', 0);
    EXPECT_EQ(text(), "a\r\n");
    EXPECT_EQ(g_commands.back(), MAKEWPARAM(IDOK, BN_CLICKED));
    SetFocus(notes);
    SendMessageA(notes, WM_CHAR, '\t', 0);
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDOK));
    SendMessageA(notes, WM_CHAR, 0x1B, 0);
    // The effects of Enter and Tab are checked straight after the send. The answer to Esc may go
    // through the queue, so the queue is emptied before looking for the Cancel command.
    pump();
    EXPECT_EQ(g_commands.back(), MAKEWPARAM(IDCANCEL, BN_CLICKED));
    DestroyWindow(dialog);
}

}  // namespace
