// Property sheets of the class library: CPropertySheet over the system's
// property sheet, modal or modeless, and CPropertyPage, a dialog page that
// hears of activation, apply, cancel and help through virtual operations.
#pragma once

#include <vector>

#include "mfc_dialog.h"

#define WM_COMMANDHELP 0x0365
#define ID_HELP 0xE146

class CPropertySheet;

class CPropertyPage : public CDialog {
    DECLARE_DYNAMIC(CPropertyPage)
public:
    explicit CPropertyPage(UINT nIDTemplate, UINT nIDCaption = 0);
    ~CPropertyPage() override;

    // The first activation runs OnInitDialog; later ones refresh the controls.
    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();
    virtual BOOL OnApply();
    virtual void OnReset();
    void OnOK() override;
    void OnCancel() override;
    // Tells the sheet the page has changes to apply (Apply becomes enabled).
    void SetModified(BOOL bChanged = TRUE);
    BOOL IsModified() const { return m_bChanged; }

    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

    PROPSHEETPAGEA m_psp{};
    CString m_strCaption;
    BOOL m_bFirstSetActive = TRUE;
    BOOL m_bChanged = FALSE;

    static INT_PTR CALLBACK PageDialogProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam);
};

class CPropertySheet : public CWnd {
    DECLARE_DYNAMIC(CPropertySheet)
public:
    explicit CPropertySheet(UINT nIDCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
    explicit CPropertySheet(LPCSTR pszCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
    ~CPropertySheet() override;

    void AddPage(CPropertyPage* pPage);
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    CPropertyPage* GetPage(int nPage) const;
    int GetPageIndex(CPropertyPage* pPage) const;
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const;
    BOOL SetActivePage(int nPage);
    BOOL SetActivePage(CPropertyPage* pPage) { return SetActivePage(GetPageIndex(pPage)); }
    HWND GetTabControl() const;
    void PressButton(int nButton);

    virtual INT_PTR DoModal();
    // Modeless: dwStyle -1 keeps the sheet's own style; dwExStyle is added.
    virtual BOOL Create(CWnd* pParentWnd = nullptr, DWORD dwStyle = static_cast<DWORD>(-1), DWORD dwExStyle = 0);
    using CWnd::Create;
    // A modeless sheet keeps only its pages: its OK, Cancel, Apply and Help go.
    virtual BOOL OnInitDialog();
    // Modal: ends the loop with nEndID; modeless: the window goes.
    void EndDialog(int nEndID);

    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    PROPSHEETHEADERA m_psh{};
    CString m_strCaption;
    CWnd* m_pParentWnd = nullptr;
    BOOL m_bModeless = FALSE;
    DWORD m_dwStyle = static_cast<DWORD>(-1);
    DWORD m_dwExStyle = 0;

protected:
    std::vector<CPropertyPage*> m_pages;
    std::vector<PROPSHEETPAGEA> m_built;  // what the system was given, live while the sheet is

    static int CALLBACK SheetCallback(HWND hWnd, UINT nMsg, LPARAM lParam);
    INT_PTR Build(bool modeless);
};
