// Property sheets and check lists of the class library: pages made when
// first shown, switched by a click on their tab, applied and reset; an
// owner-drawn list of variable height and the check list over it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mfc_app.h"
#include "mfc_controls.h"
#include "mfc_sheet.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// What happened to the pages, in order: "First:active", "Second:apply" ...
std::vector<std::string> g_events;

class CTestPage : public CPropertyPage {
public:
    CTestPage(UINT id, const char* name) : CPropertyPage(id), m_name(name) {}
    BOOL m_keep = FALSE;  // refuses to be left

protected:
    BOOL OnInitDialog() override {
        g_events.push_back(m_name + ":init");
        return CPropertyPage::OnInitDialog();
    }
    BOOL OnSetActive() override {
        g_events.push_back(m_name + ":active");
        return CPropertyPage::OnSetActive();
    }
    BOOL OnKillActive() override {
        g_events.push_back(m_name + ":leave");
        return !m_keep;
    }
    BOOL OnApply() override {
        g_events.push_back(m_name + ":apply");
        return CPropertyPage::OnApply();
    }
    void OnReset() override { g_events.push_back(m_name + ":reset"); }
    LRESULT OnCommandHelp(WPARAM, LPARAM) {
        g_events.push_back(m_name + ":help");
        return TRUE;
    }
    std::string m_name;
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestPage, CPropertyPage)
    ON_MESSAGE(WM_COMMANDHELP, OnCommandHelp)
END_MESSAGE_MAP()

class Sheet : public ::testing::Test {
protected:
    void SetUp() override { g_events.clear(); }

    // A click on tab `index` as a person makes it.
    static void ClickTab(HWND tabs, int index) {
        RECT rect{};
        ASSERT_TRUE(SendMessageA(tabs, TCM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&rect)));
        SendMessageA(tabs, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(rect.left + 2, rect.top + 2));
    }

    TestMachine machine{{.virtual_clock = true}};
    CTestPage first{101, "First"};
    CTestPage second{102, "Second"};
};

TEST_F(Sheet, PagesAreMadeWhenFirstShownAndATabClickSwitchesThem) {
    CPropertySheet sheet("Settings");
    sheet.AddPage(&first);
    sheet.AddPage(&second);
    sheet.m_psh.dwFlags |= PSH_HASHELP;
    ASSERT_TRUE(sheet.Create());
    EXPECT_EQ(g_events, (std::vector<std::string>{"First:init", "First:active"}));
    EXPECT_EQ(second.m_hWnd, nullptr);
    HWND tabs = sheet.GetTabControl();
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0), 2);

    ClickTab(tabs, 1);
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    EXPECT_EQ(SendMessageA(tabs, TCM_GETCURSEL, 0, 0), 1);
    EXPECT_NE(second.m_hWnd, nullptr);
    EXPECT_FALSE(IsWindowVisible(first.m_hWnd));
    EXPECT_TRUE(IsWindowVisible(second.m_hWnd));

    // A page that keeps the focus keeps its tab too.
    g_events.clear();
    second.m_keep = TRUE;
    ClickTab(tabs, 0);
    EXPECT_EQ(g_events, (std::vector<std::string>{"Second:leave"}));
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    EXPECT_EQ(SendMessageA(tabs, TCM_GETCURSEL, 0, 0), 1);
    sheet.DestroyWindow();
}

TEST_F(Sheet, ApplyReachesOnlyMadePagesAndIsEnabledByAChange) {
    CPropertySheet sheet("Settings", nullptr, 1);
    sheet.AddPage(&first);
    sheet.AddPage(&second);
    // As a modal sheet's base initialization leaves it: every button there.
    ASSERT_TRUE(sheet.Create());
    HWND apply = GetDlgItem(sheet.m_hWnd, ID_APPLY_NOW);
    ASSERT_NE(apply, nullptr);
    // A modeless sheet's base initialization leaves only the pages.
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(sheet.m_hWnd, IDOK)));
    EXPECT_FALSE(IsWindowEnabled(apply));
    second.SetModified();
    EXPECT_TRUE(IsWindowEnabled(apply));
    g_events.clear();
    SendMessageA(sheet.m_hWnd, WM_COMMAND, MAKEWPARAM(ID_APPLY_NOW, BN_CLICKED), reinterpret_cast<LPARAM>(apply));
    EXPECT_EQ(g_events, (std::vector<std::string>{"Second:leave", "Second:apply"}));
    EXPECT_FALSE(IsWindowEnabled(apply));
    EXPECT_EQ(first.m_hWnd, nullptr);

    g_events.clear();
    SendMessageA(sheet.m_hWnd, WM_COMMAND, MAKEWPARAM(IDHELP, BN_CLICKED), 0);
    SendMessageA(sheet.m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_EQ(g_events, (std::vector<std::string>{"Second:help", "Second:reset"}));
    EXPECT_EQ(SendMessageA(sheet.m_hWnd, PSM_GETCURRENTPAGEHWND, 0, 0), 0);  // ended: the owner destroys it
    sheet.DestroyWindow();
}

TEST_F(Sheet, ModalOkAppliesEveryMadePageInOrderAndAnswersIdOk) {
    // The page's first activation presses the buttons as a person would.
    struct Presser : CTestPage {
        using CTestPage::CTestPage;
        BOOL OnSetActive() override {
            BOOL r = CTestPage::OnSetActive();
            ::PostMessageA(::GetParent(m_hWnd), PSM_SETCURSEL, 1, 0);
            ::PostMessageA(::GetParent(m_hWnd), PSM_PRESSBUTTON, PSBTN_OK, 0);
            return r;
        }
    } pressing{101, "First"};
    CPropertySheet modal("Settings");
    modal.AddPage(&pressing);
    modal.AddPage(&second);
    EXPECT_EQ(modal.DoModal(), IDOK);
    EXPECT_EQ(g_events, (std::vector<std::string>{"First:init", "First:active", "First:leave", "Second:init",
                                                  "Second:active", "Second:leave", "First:apply", "Second:apply"}));
    EXPECT_EQ(modal.m_hWnd, nullptr);
}

// ---- owner-drawn lists ----

class CMeasuredList : public CCheckListBox {
public:
    std::vector<DWORD_PTR> deleted;
    void MeasureItem(LPMEASUREITEMSTRUCT item) override { item->itemHeight = static_cast<UINT>(item->itemData); }
    void DeleteItem(LPDELETEITEMSTRUCT item) override { deleted.push_back(item->itemData); }
};

class CListPage : public CPropertyPage {
public:
    CListPage() : CPropertyPage(102) {}
    CMeasuredList list;
    std::vector<std::pair<int, int>> changes;  // (item, check) as the parent heard them

protected:
    void DoDataExchange(CDataExchange* pDX) override { DDX_Control(pDX, 1201, list); }
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        if (HIWORD(wParam) == CLBN_CHKCHANGE) {
            int item = list.GetCurSel();
            changes.emplace_back(item, list.GetCheck(item));
        }
        return CPropertyPage::OnCommand(wParam, lParam);
    }
};

TEST_F(Sheet, AVariableListMeasuresEachItemAndTheCheckListTogglesOnlyItsBoxes) {
    CListPage page;
    CPropertySheet sheet("Settings");
    sheet.AddPage(&page);
    ASSERT_TRUE(sheet.Create());
    CMeasuredList& list = page.list;
    // The item data is each item's height, as its owner measures it.
    for (DWORD_PTR height : {20u, 10u, 30u}) EXPECT_GE(list.AddString(reinterpret_cast<LPCSTR>(height)), 0);
    EXPECT_EQ(list.GetItemData(2), 30u);
    EXPECT_EQ(list.SendMessage(LB_GETITEMHEIGHT, 1), 10);
    RECT rect{};
    ASSERT_EQ(list.GetItemRect(2, &rect), LB_OKAY);
    EXPECT_EQ(rect.top, 30);
    EXPECT_EQ(rect.bottom, 60);

    struct Case {
        int x, y;
        int selected;
        std::vector<int> checks;
    } cases[] = {
        {40, 25, 1, {0, 0, 0}},  // the text of item 1: selects, no toggle
        {5, 25, 1, {0, 1, 0}},   // its box: toggles
        {5, 45, 2, {0, 1, 0}},   // a disabled item's box: selects only
        {5, 5, 0, {1, 1, 0}},
        {5, 95, 0, {1, 1, 0}},   // below the items: nothing
    };
    list.Enable(2, FALSE);
    for (const Case& c : cases) {
        list.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(c.x, c.y));
        EXPECT_EQ(list.GetCurSel(), c.selected) << c.x << "," << c.y;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(list.GetCheck(i), c.checks[static_cast<std::size_t>(i)]) << c.x << "," << c.y;
    }
    EXPECT_EQ(page.changes, (std::vector<std::pair<int, int>>{{1, 1}, {0, 1}}));
    list.SendMessage(WM_KEYDOWN, VK_SPACE);
    EXPECT_EQ(list.GetCheck(0), 0);

    // Each item that goes is told to its owner with the user's data.
    list.DeleteString(1);
    EXPECT_EQ(list.deleted, (std::vector<DWORD_PTR>{10}));
    sheet.DestroyWindow();
    EXPECT_EQ(list.deleted, (std::vector<DWORD_PTR>{10, 20, 30}));
}

}  // namespace
