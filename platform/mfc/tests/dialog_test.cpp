// The class library's dialogs: data exchange both ways, a value that does
// not pass, and a modeless dialog, answered from another thread as the
// machine tool would (BM_CLICK to a button, text set into a control).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "mfc_app.h"
#include "mfc_controls.h"
#include "mfc_dialog.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// The dialog under test. Its members start from known values and its counters record the calls
// made into it, so both directions of the exchange can be checked after the window is gone.
class CDriveDialog : public CDialog {
public:
    CDriveDialog() : CDialog(100) {}

    CString m_name = "Drive C:";
    int m_count = 5;
    int m_watch = 1;
    int m_inits = 0;
    int m_name_changes = 0;
    int m_check_at_init = -1;
    CButton m_watch_button;

protected:
    BOOL OnInitDialog() override {
        ++m_inits;
        // The base call runs the first exchange, which binds m_watch_button and sets its check.
        // Reading the check before it would find no window behind the button object.
        BOOL result = CDialog::OnInitDialog();
        m_check_at_init = m_watch_button.GetCheck();
        return result;
    }
    // Serves both directions, with pDX saying which. The length check must directly follow the
    // exchange of the name, because it applies to the control exchanged last. When saving, a count
    // that does not parse stops the exchange before m_watch is taken.
    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Control(pDX, 1003, m_watch_button);
        DDX_Text(pDX, 1001, m_name);
        DDV_MaxChars(pDX, m_name, 20);
        DDX_Text(pDX, 1002, m_count);
        DDX_Check(pDX, 1003, m_watch);
    }
    void OnNameChange() { ++m_name_changes; }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDriveDialog, CDialog)
    ON_EN_CHANGE(1001, OnNameChange)
END_MESSAGE_MAP()

HWND WaitForWindow(const char* title) {
    // Tries at most 1000 times with a 10 ms sleep between tries, then gives up with null.
    // Visibility is required too, so a window that exists but is not yet shown is not answered
    // early.
    for (int i = 0; i < 1000; ++i) {
        if (HWND hwnd = FindWindowA(nullptr, title); hwnd != nullptr && IsWindowVisible(hwnd)) return hwnd;
        Sleep(10);
    }
    return nullptr;
}

std::string Text(HWND dialog, int id) {
    char text[64] = {};
    GetDlgItemTextA(dialog, id, text, sizeof text);
    return text;
}

// SendMessage returns only when the dialog's thread has handled the click, so presses take effect
// in the order they are written.
void Press(HWND dialog, int id) { SendMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

class Dialog : public ::testing::Test {
protected:
    TestMachine machine{{.virtual_clock = true}};
};

TEST_F(Dialog, DoModalShowsTheMembersAndOkTakesTheControlsBack) {
    CDriveDialog dialog;
    // DoModal blocks the calling thread until the dialog ends, so the user's part has to be
    // running on another thread before it is called.
    std::thread user([] {
        HWND hwnd = WaitForWindow("Drive settings");
        ASSERT_NE(hwnd, nullptr);
        EXPECT_EQ(Text(hwnd, 1001), "Drive C:");
        EXPECT_EQ(Text(hwnd, 1002), "5");
        EXPECT_EQ(SendDlgItemMessageA(hwnd, 1003, BM_GETCHECK, 0, 0), BST_CHECKED);
        SetDlgItemTextA(hwnd, 1001, "Drive D:");
        // The spaces around the number must not matter: m_count is expected to be 12.
        SetDlgItemTextA(hwnd, 1002, " 12 ");
        // The box starts checked from m_watch = 1, so one click clears it and OK stores 0.
        Press(hwnd, 1003);
        Press(hwnd, IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    user.join();
    EXPECT_EQ(dialog.m_inits, 1);
    EXPECT_STREQ(dialog.m_name, "Drive D:");
    EXPECT_EQ(dialog.m_count, 12);
    EXPECT_EQ(dialog.m_watch, 0);
    EXPECT_EQ(dialog.m_name_changes, 2) << "EN_CHANGE: the exchange's text, then the user's";
    EXPECT_EQ(dialog.m_hWnd, nullptr) << "the object outlives its window";
    EXPECT_EQ(dialog.m_check_at_init, BST_CHECKED) << "a bound control object";
    EXPECT_EQ(dialog.m_watch_button.m_hWnd, nullptr) << "let go with its window";
}

TEST_F(Dialog, AValueThatDoesNotPassKeepsTheDialogOpenAndCancelKeepsTheMembers) {
    CDriveDialog dialog;
    std::thread user([] {
        HWND hwnd = WaitForWindow("Drive settings");
        ASSERT_NE(hwnd, nullptr);
        SetDlgItemTextA(hwnd, 1002, "many");
        Press(hwnd, IDOK);
    });
    // The press above waits in the message box the failed exchange shows;
    // the box is answered from here, on a third thread.
    std::thread answer([] {
        HWND box = WaitForWindow("Test program");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(Text(box, 0xFFFF), "Please enter an integer.");
        Press(box, IDOK);
        HWND hwnd = WaitForWindow("Drive settings");
        ASSERT_NE(hwnd, nullptr);
        // The dialog stays disabled while the message box is up, so Cancel waits until it is
        // enabled again.
        for (int i = 0; i < 1000 && !IsWindowEnabled(hwnd); ++i) Sleep(10);
        Press(hwnd, IDCANCEL);
    });
    // The message box takes this name as its title, which is what the answering thread looks for.
    AfxGetModuleState()->m_lpszCurrentAppName = "Test program";
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    user.join();
    answer.join();
    EXPECT_EQ(dialog.m_count, 5) << "cancelled: nothing taken";
    EXPECT_STREQ(dialog.m_name, "Drive C:");
}

TEST_F(Dialog, AModelessDialogIsCreatedShownAndHiddenByItsCancel) {
    CDriveDialog dialog;
    ASSERT_TRUE(dialog.Create(100));
    ASSERT_NE(dialog.m_hWnd, nullptr);
    EXPECT_EQ(CWnd::FromHandlePermanent(dialog.m_hWnd), &dialog);
    EXPECT_EQ(Text(dialog.m_hWnd, 1001), "Drive C:");
    dialog.ShowWindow(SW_SHOW);
    RECT rect;
    dialog.GetWindowRect(&rect);
    EXPECT_EQ((rect.left + rect.right) / 2, 512) << "DS_CENTER";
    dialog.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_FALSE(dialog.IsWindowVisible());
    // Cancel only hid the window. The object still holds it, so a second Create must fail until
    // DestroyWindow clears m_hWnd.
    EXPECT_FALSE(dialog.Create(100)) << "one window per object";
    dialog.DestroyWindow();
    EXPECT_EQ(dialog.m_hWnd, nullptr);
}

}  // namespace
