// Dialogs from the compiled templates, their controls, modal loops and
// message boxes, seen and answered from outside with `machine dialog` and
// `machine click`, as a person at the machine would.
#include <gtest/gtest.h>
#include <windows.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dialogs_test_ids.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// What the test dialogs' procedure saw.
struct Seen {
    // Starts at 0, so a test that passes 77 can tell that its creation parameter really arrived
    // with WM_INITDIALOG.
    LPARAM init_param = 0;
    std::vector<WPARAM> commands;  // WM_COMMAND wParams
    int sent = 0;                  // WM_APP + 1 received
    // What the "Question" box returned. No message box button has the id 0, so 0 means it was
    // never answered.
    UINT ask_answer = 0;
};
// The procedure runs on the thread that made the dialog, even for messages sent from another one,
// so this needs no lock as long as the tests read it on that same thread.
Seen g_seen;

INT_PTR CALLBACK TestDialogProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
    case WM_INITDIALOG: g_seen.init_param = lparam; return TRUE;
    // TRUE says the message was handled, and the sender's answer is taken from DWL_MSGRESULT: a
    // wParam of 21 comes back as 42.
    case WM_APP + 1: ++g_seen.sent; SetWindowLongA(hwnd, DWL_MSGRESULT, static_cast<LONG>(wparam) * 2); return TRUE;
    case WM_COMMAND:
        g_seen.commands.push_back(wparam);
        // The call stays here, in the box's own loop, until the box is answered, so the dialog's
        // WM_COMMAND is still being handled all that time. The command was recorded above before
        // the wait began.
        if (LOWORD(wparam) == IDC_ASK)
            g_seen.ask_answer = static_cast<UINT>(MessageBoxA(hwnd, "Go on?", "Question", MB_YESNO | MB_ICONQUESTION));
        // The 100 added sets the result apart from the button's plain id and from the -1 of a
        // failed call: OK gives 101 and Cancel 102.
        if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) EndDialog(hwnd, LOWORD(wparam) + 100);
        return TRUE;
    default: return FALSE;
    }
}

// The tests own the windows and the tool runs as a separate process on the same machine directory.
// Tool suits commands that need no answer from this thread, or calls from a helper thread;
// ToolWhilePumping is for commands that act on a window of the calling thread.
class Dialogs : public ::testing::Test {
protected:
    TestMachine machine{{.virtual_clock = true}};

    // The procedure writes to a global, which would otherwise carry the commands of the test
    // before.
    void SetUp() override { g_seen = {}; }

    // The machine tool's output and exit code.
    std::string Tool(const std::string& args, int* code = nullptr) {
        // The directory leads the tool to this test's machine and not to another. Standard error
        // is joined to the output so that the reasons for a refusal can be matched as well.
        std::string command = std::string(MACHINE_TOOL) + " --machine " + machine.dir() + " " + args + " 2>&1";
        FILE* out = ::popen(command.c_str(), "r");
        std::string text;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
        int status = ::pclose(out);
        // A tool that did not end by exiting, for instance one stopped by a signal, gives -1,
        // which none of the expected codes equals.
        if (code != nullptr) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return text;
    }
    // Eight upper-case hexadecimal digits, the form in which the tool prints a handle, so the same
    // text serves as an argument and for comparing output.
    static std::string Handle(HWND hwnd) {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hwnd)));
        return text;
    }
    // The line `machine dialog` shows for one control.
    std::string ControlLine(HWND dialog, int id) {
        std::string text = Tool("dialog " + Handle(dialog));
        // The text after the number keeps one id from matching the start of another: " id 1 class
        // " does not occur in the line of control 1100.
        std::size_t at = text.find(" id " + std::to_string(id) + " class ");
        if (at == std::string::npos) return "";
        std::size_t start = text.rfind('\n', at);
        // Cuts out the line around the match. If the match is in the first line, the search for a
        // newline before it gives npos, and adding 1 wraps to 0, the start of the text.
        return text.substr(start + 1, text.find('\n', at) - start - 1);
    }
    // Runs the tool from another thread while this one handles messages.
    std::string ToolWhilePumping(const std::string& args, int* code = nullptr) {
        // A window's messages run on the thread that made it. Were this thread to wait inside
        // Tool, a command that needs the window's answer could not finish, so the tool waits on a
        // second thread while messages are handled here.
        std::atomic<bool> done{false};
        std::string out;
        std::thread tool([&] {
            out = Tool(args, code);
            // Set last, after the output and the exit code are in place. The join below also makes
            // sure that both are complete before the caller reads them.
            done = true;
        });
        while (!done) {
            // The wait is limited to 20 ms because the end of the tool is not a message: without a
            // limit the loop could sleep on after `done` is set.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        }
        tool.join();
        return out;
    }
    // A top-level window with this title, waited for (another thread makes it).
    static HWND WaitForWindow(const char* title) {
        for (int i = 0; i < 1000; ++i) {
            // A window that exists but is not shown yet does not count, so the caller does not act
            // on a dialog still being made. After 1000 looks the answer is nullptr, and the
            // callers check for that.
            if (HWND hwnd = FindWindowA(nullptr, title); hwnd != nullptr && IsWindowVisible(hwnd)) return hwnd;
            Sleep(10);
        }
        return nullptr;
    }
};

TEST_F(Dialogs, AModelessDialogShowsEveryControlOfItsTemplateInDialogUnits) {
    HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_EVERY_CONTROL), nullptr, TestDialogProc, 77);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(g_seen.init_param, 77);
    EXPECT_FALSE(IsWindowVisible(dialog)) << "the template has no WS_VISIBLE";
    ShowWindow(dialog, SW_SHOW);

    // MS Sans Serif 8: a unit is 6/4 pixel across and 13/8 down.
    RECT rect;
    ASSERT_TRUE(GetWindowRect(dialog, &rect));
    EXPECT_EQ(rect.left, 15);
    EXPECT_EQ(rect.top, 33);
    GetClientRect(dialog, &rect);
    EXPECT_EQ(rect.right, 300);
    EXPECT_EQ(rect.bottom, 228);
    // The corners scale one by one: 140 * 6 / 4 = 210 across, and 21 * 13 / 8 = 34.125, kept as
    // 34, down. These are also the left and bottom edges in the OK button's row below.
    RECT units{140, 7, 190, 21};
    ASSERT_TRUE(MapDialogRect(dialog, &units));
    EXPECT_EQ(units.left, 210);
    EXPECT_EQ(units.bottom, 34);

    struct Row {
        int id;
        // A part of the control's line and not all of it: the row matches if this text occurs
        // anywhere in the line.
        const char* expected;
    } rows[] = {
        {-1, "class \"Static\" text \"\" visible enabled rect 14,13,44,46 icon 32513 32x32"},
        {IDC_MESSAGE, "class \"Static\" text \"Message text\" visible enabled rect 65,11,200,24"},
        {IDC_ACTIONS, "class \"Edit\" text \"\" visible enabled rect 11,33,161,98 edit multiline readonly"},
        {IDOK, "class \"Button\" text \"OK\" visible enabled rect 210,11,285,34 push default"},
        {IDCANCEL, "class \"Button\" text \"Cancel\" visible enabled rect 210,41,285,64 push"},
        {IDC_PRINT, "class \"Button\" text \"&Print\" visible disabled rect 210,70,285,93 push"},
        {IDC_ENABLED, "class \"Button\" text \"Enabled\" visible enabled rect 11,106,101,122 checkbox unchecked"},
        {IDC_MODE, "class \"Button\" text \"Mode\" visible enabled rect 11,127,146,186 group"},
        {IDC_FIRST, "class \"Button\" text \"First\" visible enabled rect 18,143,78,159 radio unchecked"},
        {IDC_LIST, "class \"ListBox\" text \"\" visible enabled rect 150,106,240,171 list 0 item(s) selected -1"},
        {IDC_PROGRESS, "class \"msctls_progress32\" text \"\" visible enabled rect 150,176,240,189 progress 0 range 0..100"},
        // A bitmap static takes its bitmap's size.
        {IDC_PICTURE, "class \"Static\" text \"\" visible enabled rect 255,146,270,159 bitmap 302 15x13"},
        {IDC_HIDDEN, "class \"Static\" text \"Countdown\" hidden disabled"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_NE(ControlLine(dialog, row.id).find(row.expected), std::string::npos) << ControlLine(dialog, row.id);
    }
    std::string whole = Tool("dialog " + Handle(dialog));
    // Found at position 0: the dialog's own line comes before those of its controls.
    EXPECT_EQ(whole.find(Handle(dialog) + " id 0 class \"#32770\" text \"Every control\" visible enabled rect 15,33,321,285"),
              0u)
        << whole;

    // The program changes the controls; the tool sees it.
    EXPECT_TRUE(SetDlgItemTextA(dialog, IDC_ACTIONS, "1) Back up.\r\n2) Replace the drive."));
    char text[64] = {};
    // The answer counts characters without the final null: 11 for the first line, 2 for the line
    // break and 21 for the second make 34.
    EXPECT_EQ(GetDlgItemTextA(dialog, IDC_ACTIONS, text, sizeof text), 34u);
    EXPECT_TRUE(CheckDlgButton(dialog, IDC_SECOND, BST_CHECKED));
    // LB_ADDSTRING answers with the new item's index. "DMI" arriving at 1, after "SNMP", shows
    // that this list is not sorted.
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("SNMP")), 0);
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("DMI")), 1);
    SendDlgItemMessageA(dialog, IDC_LIST, LB_SETCURSEL, 1, 0);
    SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, 120));
    // PBM_SETPOS answers with the position before the change: first 0, then 30. The 500 is held to
    // the range's end, so the tool's line shows 120.
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETPOS, 30, 0), 0);
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETPOS, 500, 0), 30) << "the position stays in range";
    // The tool writes a line break as the characters \r\n, so a control with several lines of text
    // still takes one line and ControlLine can cut it out.
    EXPECT_NE(ControlLine(dialog, IDC_ACTIONS).find("text \"1) Back up.\\r\\n2) Replace the drive.\""),
              std::string::npos);
    EXPECT_NE(ControlLine(dialog, IDC_SECOND).find("radio checked"), std::string::npos);
    EXPECT_NE(ControlLine(dialog, IDC_LIST).find("list 2 item(s) \"SNMP\",\"DMI\" selected 1"), std::string::npos);
    EXPECT_NE(ControlLine(dialog, IDC_PROGRESS).find("progress 120 range 0..120"), std::string::npos);
    DestroyWindow(dialog);
    EXPECT_FALSE(IsWindow(dialog));
}

// What the controls of the logged templates saw, in order.
std::string g_control_log;

// Writes the id and a short word for each of four messages and passes everything on to
// DefWindowProcA. The id is already known during WM_NCCREATE, so even the first entry names its
// control.
LRESULT CALLBACK LoggedControlProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    int id = GetDlgCtrlID(hwnd);
    const char* what = msg == WM_NCCREATE  ? "nccreate"
                       : msg == WM_CREATE  ? "create"
                       : msg == WM_SETFONT ? "font"
                       : msg == WM_DESTROY ? "destroy"
                                           : nullptr;
    if (what != nullptr) g_control_log += std::to_string(id) + " " + what + "; ";
    // An answer of -1 to WM_CREATE refuses the window. It is then destroyed, which is why the log
    // shows a "destroy" for 1701 and no "font".
    if (msg == WM_CREATE && id == IDC_LOGGED_REFUSES) return -1;
    return DefWindowProcA(hwnd, msg, wparam, lparam);
}

INT_PTR CALLBACK LoggedDialogProc(HWND, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_INITDIALOG) g_control_log += "init";
    // FALSE leaves the focus alone. The "init" entry has no separator after it, and the expected
    // log ends in just that way.
    return FALSE;
}

// The controls are made on the machine together, but each still gets its
// creation messages and the font before the next, and one that refuses is
// gone alone (DS_NOFAILCREATE) or takes the dialog with it.
TEST_F(Dialogs, ControlsAreMadeInTurnAndOneThatRefusesGoes) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = LoggedControlProc;
    wc.lpszClassName = "LoggedControl";
    // The class must be registered before the dialogs are created, since their templates name it.
    ASSERT_NE(RegisterClassA(&wc), 0);
    // What both dialogs have in common: 1700 is complete, font included, before 1701 begins, and
    // 1701 refuses. After that they part: the first goes on to 1702, the strict one undoes what it
    // has made.
    const std::string each = "1700 nccreate; 1700 create; 1700 font; 1701 nccreate; 1701 create; 1701 destroy; ";
    g_control_log.clear();
    HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_LOGGED), nullptr, LoggedDialogProc, 0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(g_control_log, each + "1702 nccreate; 1702 create; 1702 font; init");
    EXPECT_NE(GetDlgItem(dialog, IDC_LOGGED_A), nullptr);
    EXPECT_EQ(GetDlgItem(dialog, IDC_LOGGED_REFUSES), nullptr);
    EXPECT_NE(GetDlgItem(dialog, IDC_LOGGED_C), nullptr);
    std::string seen = Tool("dialog " + Handle(dialog));
    EXPECT_NE(seen.find("text \"a\""), std::string::npos) << seen;
    EXPECT_EQ(seen.find("text \"b\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("text \"c\""), std::string::npos) << seen;
    DestroyWindow(dialog);

    g_control_log.clear();
    // Here the refusal of one control fails the whole dialog. 1700, already made, is destroyed,
    // 1702 is never begun, and WM_INITDIALOG is not sent, so the log has no "init".
    EXPECT_EQ(CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_LOGGED_STRICT), nullptr, LoggedDialogProc, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    EXPECT_EQ(g_control_log, each + "1700 destroy; ") << "the control after the one that refused never was";
    EXPECT_EQ(Tool("windows").find("LoggedControl"), std::string::npos) << "nothing of it stays on the machine";
    // The class goes last, when no window of it is left.
    UnregisterClassA("LoggedControl", nullptr);
}

// The template's font is made for the dialog and given to it and to every
// control, as a dialog procedure that asks for it expects.
TEST_F(Dialogs, TheTemplatesFontIsTheDialogsAndItsControls) {
    HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_EVERY_CONTROL), nullptr, TestDialogProc, 0);
    ASSERT_NE(dialog, nullptr);
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    LOGFONTA described{};
    ASSERT_EQ(GetObjectA(font, sizeof described, &described), static_cast<int>(sizeof described));
    EXPECT_STREQ(described.lfFaceName, "MS Sans Serif");
    // 8 * 96 / 72 is 10.67, rounded to 11. The minus sign means the height of the characters
    // themselves and not of the whole line cell.
    EXPECT_EQ(described.lfHeight, -11) << "8 points at 96 dpi";
    EXPECT_EQ(described.lfWeight, FW_NORMAL);
    // The same handle is expected everywhere and not merely an equal font: the controls share the
    // one that the dialog holds.
    for (int id : {IDC_MESSAGE, IDOK, IDC_ACTIONS, IDC_LIST})
        EXPECT_EQ(reinterpret_cast<HFONT>(SendDlgItemMessageA(dialog, id, WM_GETFONT, 0, 0)), font) << id;
    DestroyWindow(dialog);
}

TEST_F(Dialogs, ClicksKeysAndPicksFromOutsideActAsAPersonsWould) {
    HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_EVERY_CONTROL), nullptr, TestDialogProc, 0);
    ASSERT_NE(dialog, nullptr);
    ShowWindow(dialog, SW_SHOW);
    // One radio button is checked beforehand, so that the click on the second can show the first
    // losing its mark.
    CheckDlgButton(dialog, IDC_FIRST, BST_CHECKED);

    int code = -1;
    // The window belongs to this thread, so the press needs messages handled here while the tool
    // runs.
    EXPECT_EQ(ToolWhilePumping("click " + Handle(dialog) + " " + std::to_string(IDC_ENABLED), &code), "pressed 1200\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_ENABLED), static_cast<UINT>(BST_CHECKED));
    ToolWhilePumping("click " + Handle(dialog) + " " + std::to_string(IDC_SECOND));
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_SECOND), static_cast<UINT>(BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_FIRST), static_cast<UINT>(BST_UNCHECKED)) << "one radio of a group";
    ASSERT_EQ(g_seen.commands.size(), 2u);
    EXPECT_EQ(g_seen.commands[0], MAKEWPARAM(IDC_ENABLED, BN_CLICKED));
    EXPECT_EQ(g_seen.commands[1], MAKEWPARAM(IDC_SECOND, BN_CLICKED));

    // Nothing a person could not press.
    struct Refused {
        int id;
        const char* message;
    } refused[] = {
        {IDC_PRINT, "control 1103 is hidden or disabled"},
        {IDC_HIDDEN, "control 1106 is hidden or disabled"},
        {4242, "has no control 4242"},
    };
    // The tool must refuse these by itself, with exit code 1. The count of commands afterwards is
    // still 2, so nothing of the attempts reached the dialog.
    for (const Refused& r : refused) {
        EXPECT_NE(Tool("click " + Handle(dialog) + " " + std::to_string(r.id), &code).find(r.message),
                  std::string::npos);
        EXPECT_EQ(code, 1);
    }
    EXPECT_EQ(g_seen.commands.size(), 2u);

    // Typing into a number field: the letter is refused; each key a change.
    EXPECT_EQ(ToolWhilePumping("type " + Handle(dialog) + " " + std::to_string(IDC_COUNT) + " 12a3"),
              "typed 4 character(s) into 1102\n");
    char typed[16] = {};
    GetDlgItemTextA(dialog, IDC_COUNT, typed, sizeof typed);
    EXPECT_STREQ(typed, "123");
    EXPECT_EQ(std::count(g_seen.commands.begin(), g_seen.commands.end(), MAKEWPARAM(IDC_COUNT, EN_CHANGE)), 3);
    // A control of the wrong kind for the verb is refused with the reason.
    const struct WrongKind {
        const char* verb;
        int id;
        const char* reason;
    } wrong[] = {
        {"type", IDC_ACTIONS, "control 1101 (class \"Edit\") is read-only"},
        {"type", IDOK, "control 1 (class \"Button\") is not an edit"},
        {"click", IDC_MESSAGE, "control 1100 (class \"Static\") is not a button"},
        {"click", IDC_ACTIONS, "control 1101 (class \"Edit\") is not a button"},
        {"click", IDC_MODE, "is a group box, not a button"},
        {"select", IDC_COUNT, "control 1102 (class \"Edit\") is not a list box"},
    };
    for (const WrongKind& w : wrong) {
        std::string args = std::string(w.verb) + " " + Handle(dialog) + " " + std::to_string(w.id);
        // "type" needs a text and "select" an index. The 0 makes the command complete, so the
        // refusal is about the kind of control and not about a missing argument.
        if (std::string(w.verb) != "click") args += " 0";
        EXPECT_NE(Tool(args, &code).find(w.reason), std::string::npos) << args;
        EXPECT_EQ(code, 1) << args;
    }
    EXPECT_EQ(GetWindowTextLengthA(GetDlgItem(dialog, IDC_ACTIONS)), 0) << "read-only";
    // Picking a list's item tells the dialog.
    SendDlgItemMessageA(dialog, IDC_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("SNMP"));
    SendDlgItemMessageA(dialog, IDC_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("DMI"));
    // Items count from 0, so 1 picks "DMI". With two items, 2 is already past the end, and the
    // refused pick below must leave the selection on 1.
    EXPECT_EQ(ToolWhilePumping("select " + Handle(dialog) + " " + std::to_string(IDC_LIST) + " 1"),
              "selected item 1 of 1400\n");
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_LIST, LB_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(g_seen.commands.back(), MAKEWPARAM(IDC_LIST, LBN_SELCHANGE));
    EXPECT_NE(Tool("select " + Handle(dialog) + " " + std::to_string(IDC_LIST) + " 2", &code)
                  .find("list 1400 has 2 item(s): no item 2"),
              std::string::npos);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_LIST, LB_GETCURSEL, 0, 0), 1) << "no item there";
    // A text pointer from outside the process points at nothing here: refused.
    std::string sent = ToolWhilePumping("send " + Handle(GetDlgItem(dialog, IDC_LIST)) + " 0x180 0 0x1234");
    EXPECT_NE(sent.find(" FFFFFFFF"), std::string::npos) << sent;
    EXPECT_EQ(SendDlgItemMessageA(dialog, IDC_LIST, LB_GETCOUNT, 0, 0), 2);

    EXPECT_NE(Tool("click 0 1", &code).find("HWND ID"), std::string::npos);
    // Exit code 2 is for a command written wrongly, here a window handle of 0, and 1 for a proper
    // command that could not be carried out, such as a window that does not exist.
    EXPECT_EQ(code, 2);
    EXPECT_NE(Tool("dialog 12345678", &code).find("no window 12345678"), std::string::npos);
    EXPECT_EQ(code, 1);
    DestroyWindow(dialog);
}

TEST_F(Dialogs, AModalDialogEndsWithTheButtonPressedFromOutsideOrTheKeyPosted) {
    struct Case {
        const char* what;
        // Runs on a second thread, because the test's own thread is inside the dialog's modal loop
        // until the answer arrives.
        std::function<void(HWND)> answer;
        INT_PTR result;
    } cases[] = {
        {"machine click OK", [&](HWND d) { Tool("click " + Handle(d) + " 1"); }, IDOK + 100},
        {"Enter presses the default button", [](HWND d) { PostMessageA(d, WM_KEYDOWN, VK_RETURN, 0); }, IDOK + 100},
        {"Esc is Cancel", [](HWND d) { PostMessageA(GetDlgItem(d, IDC_LIST), WM_KEYDOWN, VK_ESCAPE, 0); },
         IDCANCEL + 100},
        {"the close box is Cancel", [](HWND d) { PostMessageA(d, WM_CLOSE, 0, 0); }, IDCANCEL + 100},
        // The keys as the tool posts them, written as the README writes them.
        {"machine post Enter", [&](HWND d) { Tool("post " + Handle(d) + " 0x0100 0x0D"); }, IDOK + 100},
        {"machine post Esc", [&](HWND d) { Tool("post " + Handle(d) + " 0x0100 0x1B"); }, IDCANCEL + 100},
    };
    // The procedure handles neither keys nor WM_CLOSE. The dialog manager has to turn Enter into
    // the default button's WM_COMMAND, and Esc and the close box into one with IDCANCEL, whereupon
    // the procedure ends the dialog with 101 or 102. The two numbers posted by the tool are
    // WM_KEYDOWN with VK_RETURN and with VK_ESCAPE.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::thread outside([&] {
            HWND dialog = WaitForWindow("Every control");
            ASSERT_NE(dialog, nullptr);
            c.answer(dialog);
        });
        EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_EVERY_CONTROL), nullptr, TestDialogProc, 5),
                  c.result);
        // The helper's captured references point into this round of the loop, so it must have
        // finished before the round ends.
        outside.join();
        EXPECT_EQ(FindWindowA(nullptr, "Every control"), nullptr) << "gone after its loop";
    }
    EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(999), nullptr, TestDialogProc, 0), -1) << "no template";
}

TEST_F(Dialogs, AMessageBoxInsideAModalDialogStillReceivesSentMessagesAndIsAnsweredFromOutside) {
    std::thread outside([&] {
        HWND dialog = WaitForWindow("Every control");
        ASSERT_NE(dialog, nullptr);
        // Posted and not sent: the dialog handles this command by opening the box and waiting for
        // it. A sender would be held until the box was answered, and this thread is the one that
        // answers it.
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDC_ASK, BN_CLICKED), 0);
        HWND box = WaitForWindow("Question");
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(IsWindowEnabled(dialog)) << "the box's owner waits for it";
        // The nested loop runs messages sent to the dialog.
        EXPECT_EQ(SendMessageA(dialog, WM_APP + 1, 21, 0), 42);
        std::string shown = Tool("dialog " + Handle(box));
        EXPECT_NE(shown.find("text \"Go on?\""), std::string::npos) << shown;
        // 6 and 7 are the ids IDYES and IDNO, and the icon 32514 below is the system's question
        // mark, asked for with MB_ICONQUESTION.
        EXPECT_NE(shown.find("id 6 class \"Button\" text \"&Yes\" visible enabled"), std::string::npos) << shown;
        EXPECT_NE(shown.find("id 7 class \"Button\" text \"&No\""), std::string::npos) << shown;
        EXPECT_NE(shown.find("icon 32514"), std::string::npos) << shown;
        EXPECT_EQ(Tool("click " + Handle(box) + " 7"), "pressed 7\n");
        // The tool returns after the press, but the dialog is enabled again by its own thread some
        // time later. The click on OK would be refused while the dialog is still disabled, so that
        // moment is waited for.
        for (int i = 0; i < 1000 && !IsWindowEnabled(dialog); ++i) Sleep(10);
        EXPECT_EQ(Tool("click " + Handle(dialog) + " 1"), "pressed 1\n");
    });
    // The helper has to answer twice, the box with No and then the dialog with OK, before this
    // call returns 101.
    EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_EVERY_CONTROL), nullptr, TestDialogProc, 0), IDOK + 100);
    outside.join();
    EXPECT_EQ(g_seen.sent, 1);
    EXPECT_EQ(g_seen.ask_answer, static_cast<UINT>(IDNO));
    std::string log = Tool("log");
    EXPECT_NE(log.find("MessageBox \"Question\": Go on?"), std::string::npos) << log;
    EXPECT_NE(log.find("MessageBox \"Question\" answered 7"), std::string::npos) << log;
}

// A countdown in a modal dialog: its timer ticks in the dialog's own loop,
// on the machine's clock.
INT_PTR CALLBACK CountdownProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM) {
    if (msg == WM_INITDIALOG) {
        // One tick each second. The progress bar is the counter: its range ends at 3 and each tick
        // moves it on by one.
        SetTimer(hwnd, 20, 1000, nullptr);
        SendDlgItemMessageA(hwnd, IDC_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, 3));
        return TRUE;
    }
    if (msg == WM_TIMER && wparam == 20) {
        // PBM_DELTAPOS answers with the position before the step, so 1 is added to get the new
        // one: 1, 2, and 3 on the tick that ends the dialog.
        LRESULT position = SendDlgItemMessageA(hwnd, IDC_PROGRESS, PBM_DELTAPOS, 1, 0) + 1;
        if (position >= 3) {
            KillTimer(hwnd, 20);
            // The time of the last tick becomes the dialog's result, so the test measures up to
            // that moment and not up to the return of DialogBoxParamA.
            EndDialog(hwnd, static_cast<INT_PTR>(GetTickCount()));
        }
        return TRUE;
    }
    return FALSE;
}

TEST_F(Dialogs, ATimerTicksInsideTheModalLoopOnTheMachinesClock) {
    DWORD start = GetTickCount();
    auto ended = static_cast<DWORD>(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(IDD_EVERY_CONTROL), nullptr, CountdownProc, 0));
    // Three ticks of 1000 ms make 3000, with less than 100 ms allowed on top. The subtraction is
    // unsigned and stays right even if the tick count wraps between the two readings.
    EXPECT_GE(ended - start, 3000u);
    EXPECT_LT(ended - start, 3100u);
}

TEST_F(Dialogs, MessageBoxesOfEachKindTakeTheirButtonsAndEsc) {
    struct Case {
        UINT type;
        const char* buttons;  // ids shown, in order
        int pressed;          // 0: Esc
        int answer;
    } cases[] = {
        {MB_OK, "1", 0, IDOK},
        {MB_OKCANCEL | MB_ICONEXCLAMATION, "1 2", 0, IDCANCEL},
        {MB_YESNOCANCEL, "6 7 2", IDYES, IDYES},
        {MB_RETRYCANCEL | MB_DEFBUTTON2, "4 2", IDRETRY, IDRETRY},
        {MB_ABORTRETRYIGNORE, "3 4 5", IDIGNORE, IDIGNORE},
    };
    // Each box is answered by its button or by Esc. Esc gives IDCANCEL where there is a Cancel
    // button; a box with nothing but OK answers IDOK.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buttons);
        std::string shown;
        std::thread outside([&] {
            HWND box = WaitForWindow("Box");
            ASSERT_NE(box, nullptr);
            // The description is taken before the box is answered, since the box is gone
            // afterwards. The main thread reads it after the join.
            shown = Tool("dialog " + Handle(box));
            if (c.pressed == 0) PostMessageA(box, WM_KEYDOWN, VK_ESCAPE, 0);
            else Tool("click " + Handle(box) + " " + std::to_string(c.pressed));
        });
        EXPECT_EQ(MessageBoxA(nullptr, "Line one\nLine two", "Box", c.type), c.answer);
        outside.join();
        std::string ids;
        for (std::size_t at = shown.find("class \"Button\""); at != std::string::npos;
             at = shown.find("class \"Button\"", at + 1)) {
            // The id stands before the class in each line, so the search runs backward from the
            // match; 4 is the length of " id ". The digits run up to the next space.
            std::size_t id = shown.rfind(" id ", at) + 4;
            // The ids are joined with single spaces in the order shown, so a box with Yes, No and
            // Cancel gives "6 7 2".
            ids += (ids.empty() ? "" : " ") + shown.substr(id, shown.find(' ', id) - id);
        }
        EXPECT_EQ(ids, c.buttons) << shown;
    }
}

TEST_F(Dialogs, WindowsMoveOnAScreenOf1024By768) {
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1024);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 768);
    EXPECT_EQ(GetDialogBaseUnits(), MAKELONG(8, 16));
    HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(IDD_PLAIN), nullptr, TestDialogProc, 0);
    ASSERT_NE(dialog, nullptr);
    // The system font's units: 8/4 across, 16/8 down; a caption and a dialog frame.
    RECT client;
    GetClientRect(dialog, &client);
    EXPECT_EQ(client.right, 200);
    EXPECT_EQ(client.bottom, 100);
    // MoveWindow takes a width and a height, so the bottom edge is 50 + 200 = 250.
    ASSERT_TRUE(MoveWindow(dialog, 100, 50, 300, 200, TRUE));
    RECT rect;
    GetWindowRect(dialog, &rect);
    EXPECT_EQ(rect.left, 100);
    EXPECT_EQ(rect.bottom, 250);
    GetClientRect(dialog, &client);
    // A frame of 3 pixels on each side leaves 300 - 6 = 294. Down, the caption's 18 pixels go as
    // well: 200 - 6 - 18 = 176.
    EXPECT_EQ(client.right, 294);
    EXPECT_EQ(client.bottom, 176);

    HWND button = GetDlgItem(dialog, IDCANCEL);
    POINT point{0, 0};
    ASSERT_TRUE(ClientToScreen(button, &point));
    EXPECT_EQ(point.x, 100 + 3 + 50);  // frame, then 25 units
    EXPECT_EQ(point.y, 50 + 3 + 18 + 60);
    ASSERT_TRUE(ScreenToClient(dialog, &point));
    EXPECT_EQ(point.x, 50);
    EXPECT_EQ(point.y, 60);
    // A control's rectangle in its dialog's client area, as a layout moves it.
    RECT button_rect;
    GetWindowRect(button, &button_rect);
    // The rectangle is converted as two points, its top left and bottom right corners. The null
    // window stands for the screen.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<LPPOINT>(&button_rect), 2);
    EXPECT_EQ(button_rect.left, 50);
    EXPECT_EQ(button_rect.bottom, 60 + 28);
    ASSERT_TRUE(MoveWindow(button, button_rect.left, button_rect.top + 10, 100, 28, TRUE));
    // Moved down by 10 and made 100 wide: 50 + 100 = 150 and 70 + 28 = 98. The tool gives a
    // control's rectangle within its dialog and not on the screen.
    EXPECT_NE(Tool("dialog " + Handle(dialog)).find("rect 50,70,150,98 push"), std::string::npos);
    RECT outer{0, 0, 200, 100};
    AdjustWindowRectEx(&outer, WS_POPUP | WS_CAPTION, FALSE, 0);
    // The same frame and caption the other way around: 3 + 18 pixels above the client area, and 3
    // to the right of its 200.
    EXPECT_EQ(outer.top, -21);
    EXPECT_EQ(outer.right, 203);

    // The zeros are not a position or a size here: the two flags keep both as they are, which the
    // rectangle below confirms.
    ASSERT_TRUE(SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_NE(GetWindowLongA(dialog, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
    SetForegroundWindow(dialog);
    std::string shown = Tool("dialog " + Handle(dialog));
    EXPECT_NE(shown.find("rect 100,50,400,250 topmost foreground\n"), std::string::npos) << shown;
    GetWindowRect(dialog, &rect);
    EXPECT_EQ(rect.left, 100) << "neither moved nor sized";
    EXPECT_EQ(rect.right, 400);
    // This time the position counts and the size does not, so the width of 300 stays and the right
    // edge is 310. The null window has no effect because SWP_NOZORDER keeps the order.
    ASSERT_TRUE(SetWindowPos(dialog, nullptr, 10, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    GetWindowRect(dialog, &rect);
    EXPECT_EQ(rect.left, 10);
    EXPECT_EQ(rect.right, 310);
    DestroyWindow(dialog);
}

TEST_F(Dialogs, PicturesComeFromTheProgramOrTheSystem) {
    HANDLE bitmap = LoadImageA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDB_PICTURE), IMAGE_BITMAP, 0, 0,
                               LR_SHARED | LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT);
    ASSERT_NE(bitmap, nullptr);
    HINSTANCE program = GetModuleHandleA(nullptr);
    // The same handle comes back although the colour flags differ from the first call: LR_SHARED
    // finds the picture already loaded.
    EXPECT_EQ(LoadImageA(program, MAKEINTRESOURCEA(IDB_PICTURE), IMAGE_BITMAP, 0, 0, LR_SHARED), bitmap)
        << "shared: loaded once";
    // Without LR_SHARED each call makes a picture of its own, so this handle must differ from the
    // shared one.
    HANDLE own = LoadImageA(program, MAKEINTRESOURCEA(IDB_PICTURE), IMAGE_BITMAP, 0, 0, 0);
    EXPECT_NE(own, nullptr);
    EXPECT_NE(own, bitmap);
    EXPECT_NE(LoadIconA(program, MAKEINTRESOURCEA(IDI_PROGRAM)), nullptr);
    // With no instance the search covers the system's icons alone, so an id that belongs to the
    // program finds nothing, while IDI_HAND does.
    EXPECT_EQ(LoadIconA(nullptr, MAKEINTRESOURCEA(IDI_PROGRAM)), nullptr) << "not one of the system's";
    EXPECT_NE(LoadIconA(nullptr, IDI_HAND), nullptr);
    EXPECT_EQ(LoadIconA(program, MAKEINTRESOURCEA(4711)), nullptr);
    // The id exists, but as another type of resource; type and id have to match together.
    EXPECT_EQ(LoadImageA(program, MAKEINTRESOURCEA(IDI_PROGRAM), IMAGE_BITMAP, 0, 0, 0), nullptr)
        << "an icon is no bitmap";
    EXPECT_EQ(LoadImageA(program, "NAMED", IMAGE_BITMAP, 0, 0, 0), nullptr);
}

}  // namespace
