/*
 * Drives the system's property sheet and its page windows through C++ objects. Build copies the
 * page records into one array, hands it to PropertySheetA and leaves the sheet in a per-thread
 * variable, from which SheetCallback binds the window. A page window is bound in PageDialogProc
 * through the pointer stored in its record. After that the sheet's notifications reach the page's
 * OnWndMsg, which turns them into virtual calls and the answers into result codes. Pages must be
 * added before DoModal or Create.
 */
#include "mfc_sheet.h"

#include <win32_sender.h>

#include <algorithm>

#include "mfc_app.h"

IMPLEMENT_DYNAMIC(CPropertyPage, CDialog)
IMPLEMENT_DYNAMIC(CPropertySheet, CWnd)

// ---- pages -------------------------------------------------------------------

CPropertyPage::CPropertyPage(UINT nIDTemplate, UINT nIDCaption) : CDialog(nIDTemplate) {
    m_psp.dwSize = sizeof m_psp;
    m_psp.dwFlags = PSP_DEFAULT;
    m_psp.hInstance = mfc::ResourceModule();
    m_psp.pszTemplate = MAKEINTRESOURCEA(nIDTemplate);
    m_psp.pfnDlgProc = PageDialogProc;
    m_psp.lParam = reinterpret_cast<LPARAM>(this);
    // The title points into m_strCaption, so that string must stay unchanged while the record is
    // in use. With no caption loaded, PSP_USETITLE stays off and the dialog template's title is
    // shown.
    if (nIDCaption != 0 && m_strCaption.LoadString(nIDCaption)) {
        m_psp.dwFlags |= PSP_USETITLE;
        m_psp.pszTitle = m_strCaption;
    }
}

CPropertyPage::~CPropertyPage() = default;

INT_PTR CALLBACK CPropertyPage::PageDialogProc(HWND hWnd, UINT nMsg, WPARAM, LPARAM lParam) {
    // This procedure acts just on the WM_INITDIALOG of a window that has no object yet; other
    // messages are answered FALSE.
    if (nMsg != WM_INITDIALOG || lParam == 0 || CWnd::FromHandlePermanent(hWnd) != nullptr) return FALSE;
    // The page's WM_INITDIALOG points at what the sheet was given for it.
    MESSAGE_SENDER sender{};
    // lParam is followed as a pointer below, and an address from another process would mean
    // nothing in this one.
    if (::GetMessageSender(&sender) && sender.dwProcessId != ::GetCurrentProcessId()) return TRUE;
    auto* page = reinterpret_cast<CPropertyPage*>(reinterpret_cast<const PROPSHEETPAGEA*>(lParam)->lParam);
    if (page == nullptr || !page->SubclassWindow(hWnd)) return TRUE;
    try {
        return page->OnInitDialog();
    } catch (...) {
        return FALSE;
    }
}

// Build sets the flag again for each page, so the refresh is skipped once per showing, when
// OnInitDialog has just run.
BOOL CPropertyPage::OnSetActive() {
    if (m_bFirstSetActive) m_bFirstSetActive = FALSE;
    else UpdateData(FALSE);
    return TRUE;
}

BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }

// OnOK runs first, so IsModified still reports the pending change while a derived page saves its
// data; if OnOK throws, the flag stays set.
BOOL CPropertyPage::OnApply() {
    OnOK();
    m_bChanged = FALSE;
    return TRUE;
}

void CPropertyPage::OnReset() { OnCancel(); }
void CPropertyPage::OnOK() {}
void CPropertyPage::OnCancel() {}

void CPropertyPage::SetModified(BOOL bChanged) {
    m_bChanged = bChanged;
    HWND sheet = m_hWnd != nullptr ? ::GetParent(m_hWnd) : nullptr;
    if (sheet != nullptr)
        ::SendMessageA(sheet, bChanged ? PSM_CHANGED : PSM_UNCHANGED, reinterpret_cast<WPARAM>(m_hWnd), 0);
}

BOOL CPropertyPage::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    if (message != WM_NOTIFY || lParam == 0) return CDialog::OnWndMsg(message, wParam, lParam, pResult);
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    // The page's own controls also send WM_NOTIFY; the sender test keeps a control's code from
    // being taken for one of the sheet's.
    if (header->hwndFrom != ::GetParent(m_hWnd)) return CDialog::OnWndMsg(message, wParam, lParam, pResult);
    switch (header->code) {
    case PSN_SETACTIVE: *pResult = OnSetActive() ? 0 : -1; return TRUE;
    // The sense is reversed: TRUE tells the sheet to stay on the page, so an OnKillActive that
    // returns FALSE, as when UpdateData fails, blocks the change.
    case PSN_KILLACTIVE: *pResult = OnKillActive() ? FALSE : TRUE; return TRUE;
    case PSN_APPLY: *pResult = OnApply() ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE; return TRUE;
    case PSN_RESET: OnReset(); *pResult = 0; return TRUE;
    case PSN_HELP: SendMessage(WM_COMMANDHELP); *pResult = 0; return TRUE;
    default: return CDialog::OnWndMsg(message, wParam, lParam, pResult);
    }
}

// ---- sheets ------------------------------------------------------------------

namespace {
// The sheet being made on this thread: its window's first callback binds it.
thread_local CPropertySheet* t_making = nullptr;
}  // namespace

CPropertySheet::CPropertySheet(UINT nIDCaption, CWnd* pParentWnd, UINT iSelectPage) : m_pParentWnd(pParentWnd) {
    m_strCaption.LoadString(nIDCaption);
    m_psh.nStartPage = iSelectPage;
}

CPropertySheet::CPropertySheet(LPCSTR pszCaption, CWnd* pParentWnd, UINT iSelectPage)
    : m_strCaption(pszCaption), m_pParentWnd(pParentWnd) {
    m_psh.nStartPage = iSelectPage;
}

CPropertySheet::~CPropertySheet() {
    if (m_hWnd != nullptr) DestroyWindow();
}

// Stores just the pointer: the page must outlive the sheet's use of it, and the sheet does not
// delete it.
void CPropertySheet::AddPage(CPropertyPage* pPage) {
    if (pPage != nullptr) m_pages.push_back(pPage);
}

CPropertyPage* CPropertySheet::GetPage(int nPage) const {
    return nPage >= 0 && nPage < GetPageCount() ? m_pages[static_cast<std::size_t>(nPage)] : nullptr;
}

int CPropertySheet::GetPageIndex(CPropertyPage* pPage) const {
    auto it = std::find(m_pages.begin(), m_pages.end(), pPage);
    return it == m_pages.end() ? -1 : static_cast<int>(it - m_pages.begin());
}

CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(GetActiveIndex()); }

// Without a window the answer is the page the sheet will start on. With one, the sheet's current
// page window is matched against the page objects; -1 means no match, which GetPage turns into
// null.
int CPropertySheet::GetActiveIndex() const {
    if (m_hWnd == nullptr) return static_cast<int>(m_psh.nStartPage);
    HWND page = reinterpret_cast<HWND>(::SendMessageA(m_hWnd, PSM_GETCURRENTPAGEHWND, 0, 0));
    for (std::size_t i = 0; i < m_pages.size(); ++i)
        if (page != nullptr && m_pages[i]->m_hWnd == page) return static_cast<int>(i);
    return -1;
}

BOOL CPropertySheet::SetActivePage(int nPage) {
    if (nPage < 0 || nPage >= GetPageCount()) return FALSE;
    if (m_hWnd == nullptr) {
        m_psh.nStartPage = static_cast<UINT>(nPage);
        return TRUE;
    }
    return static_cast<BOOL>(::SendMessageA(m_hWnd, PSM_SETCURSEL, static_cast<WPARAM>(nPage), 0));
}

HWND CPropertySheet::GetTabControl() const {
    return m_hWnd == nullptr ? nullptr : reinterpret_cast<HWND>(::SendMessageA(m_hWnd, PSM_GETTABCONTROL, 0, 0));
}

void CPropertySheet::PressButton(int nButton) {
    if (m_hWnd != nullptr) ::SendMessageA(m_hWnd, PSM_PRESSBUTTON, static_cast<WPARAM>(nButton), 0);
}

// Before creation, style -1 leaves the template's style alone, while the extended bits are added
// to it. Once the window exists, t_making is cleared before subclassing, so later callbacks for
// this sheet find nothing to do.
int CALLBACK CPropertySheet::SheetCallback(HWND hWnd, UINT nMsg, LPARAM lParam) {
    CPropertySheet* sheet = t_making;
    if (sheet == nullptr) return 0;
    if (nMsg == PSCB_PRECREATE && lParam != 0) {
        auto* shape = reinterpret_cast<DLGTEMPLATE*>(lParam);
        if (sheet->m_dwStyle != static_cast<DWORD>(-1)) shape->style = sheet->m_dwStyle;
        shape->dwExtendedStyle |= sheet->m_dwExStyle;
    } else if (nMsg == PSCB_INITIALIZED && hWnd != nullptr) {
        t_making = nullptr;
        sheet->SubclassWindow(hWnd);
    }
    return 0;
}

INT_PTR CPropertySheet::Build(bool modeless) {
    m_built.clear();
    for (CPropertyPage* page : m_pages) {
        page->m_bFirstSetActive = TRUE;
        m_built.push_back(page->m_psp);
    }
    m_psh.dwSize = sizeof m_psh;
    // The flags are added to what m_psh already holds, so options set there beforehand survive.
    // PSH_MODELESS is cleared for a modal run because the same object may have been shown modeless
    // earlier.
    m_psh.dwFlags |= PSH_PROPSHEETPAGE | PSH_USECALLBACK;
    if (modeless) m_psh.dwFlags |= PSH_MODELESS;
    else m_psh.dwFlags &= ~static_cast<DWORD>(PSH_MODELESS);
    m_psh.hInstance = mfc::ResourceModule();
    m_psh.pszCaption = m_strCaption;
    m_psh.nPages = static_cast<UINT>(m_built.size());
    m_psh.ppsp = m_built.data();
    m_psh.pfnCallback = SheetCallback;
    HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    if (!modeless && parent == nullptr && AfxGetApp() != nullptr && AfxGetApp()->m_pMainWnd != nullptr)
        parent = AfxGetApp()->m_pMainWnd->m_hWnd;
    m_psh.hwndParent = parent;
    // Saved and put back because building can nest on one thread: a page's start-up code may open
    // another sheet before this call returns.
    CPropertySheet* outer = t_making;
    t_making = this;
    INT_PTR result = ::PropertySheetA(&m_psh);
    t_making = outer;
    return result;
}

INT_PTR CPropertySheet::DoModal() {
    if (m_hWnd != nullptr || m_pages.empty()) return -1;
    m_bModeless = FALSE;
    INT_PTR result = Build(false);
    // The loop destroyed the window; a modal answer of 1 is OK.
    return result == 1 ? IDOK : result == 0 ? IDCANCEL : -1;
}

BOOL CPropertySheet::Create(CWnd* pParentWnd, DWORD dwStyle, DWORD dwExStyle) {
    if (m_hWnd != nullptr || m_pages.empty()) return FALSE;
    if (pParentWnd != nullptr) m_pParentWnd = pParentWnd;
    m_dwStyle = dwStyle;
    m_dwExStyle = dwExStyle;
    m_bModeless = TRUE;
    // Two conditions: the system made the sheet, and SheetCallback bound its window to this
    // object.
    return Build(true) != 0 && m_hWnd != nullptr;
}

BOOL CPropertySheet::OnInitDialog() {
    BOOL result = static_cast<BOOL>(Default());
    if (m_bModeless) {
        for (int id : {IDOK, IDCANCEL, ID_APPLY_NOW, IDHELP}) {
            HWND button = ::GetDlgItem(m_hWnd, id);
            if (button != nullptr) ::ShowWindow(button, SW_HIDE);
        }
    }
    return result;
}

// A modal end passes 1 for IDOK and 0 for other ids, the two values DoModal turns back into IDOK
// and IDCANCEL.
void CPropertySheet::EndDialog(int nEndID) {
    if (m_hWnd == nullptr) return;
    if (m_bModeless) DestroyWindow();
    else ::EndDialog(m_hWnd, nEndID == IDOK ? 1 : 0);
}

BOOL CPropertySheet::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    if (message == WM_INITDIALOG) {
        *pResult = OnInitDialog();
        return TRUE;
    }
    if (message == WM_COMMANDHELP && FindEntry(message) == nullptr) {
        // Help asked of the sheet is the active page's.
        CPropertyPage* page = GetActivePage();
        *pResult = page != nullptr && page->m_hWnd != nullptr ? page->SendMessage(WM_COMMANDHELP, wParam, lParam) : 0;
        return TRUE;
    }
    return CWnd::OnWndMsg(message, wParam, lParam, pResult);
}

BOOL CPropertySheet::OnCommand(WPARAM wParam, LPARAM lParam) {
    // The sheet's Help button is the class library's help command.
    if (LOWORD(wParam) == IDHELP && OnCmdMsg(ID_HELP, HIWORD(wParam))) return TRUE;
    return CWnd::OnCommand(wParam, lParam);
}
