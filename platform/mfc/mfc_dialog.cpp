/*
 * Runs template dialogs and moves values between their controls and the dialog object's members.
 * The object's address travels through the creation call to DialogProc, which attaches the object
 * to the window and calls OnInitDialog, and that fills the controls. On OK the same DoDataExchange
 * runs in the other direction. A rejected value throws out of the DDX or DDV call, UpdateData
 * turns that into FALSE, and the dialog stays open. The controls' order in DoDataExchange matters,
 * because a failure puts the focus on the control prepared last.
 */
#include "mfc_dialog.h"

#include <win32_sender.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "mfc_app.h"

IMPLEMENT_DYNAMIC(CDialog, CWnd)

// ---- data exchange ----------------------------------------------------------

HWND CDataExchange::PrepareCtrl(int nIDC) {
    // The last control is recorded only once found, so if this one is missing the focus goes to
    // the one prepared before it, if any.
    HWND control = ::GetDlgItem(m_pDlgWnd->m_hWnd, nIDC);
    if (control == nullptr) Fail();
    m_hWndLastControl = control;
    return control;
}

// Leaves by exception so that the remaining DDX and DDV calls of the pass are skipped.
void CDataExchange::Fail() {
    if (m_hWndLastControl != nullptr) ::SetFocus(m_hWndLastControl);
    throw CUserException{};
}

namespace {

CString ControlText(HWND control) {
    CString text;
    // This length can be larger than the real text, never smaller; ReleaseBuffer cuts the string
    // at the terminator actually written.
    int n = ::GetWindowTextLengthA(control);
    ::GetWindowTextA(control, text.GetBuffer(n), n + 1);
    text.ReleaseBuffer();
    return text;
}

// A whole number in a control's text; a failed exchange otherwise, after the
// user was told.
long long ReadNumber(CDataExchange* pDX, HWND control, bool is_signed) {
    CString text = ControlText(control);
    // strtoll skips leading blanks but stops at trailing ones, and the end test below would then
    // reject "12 ".
    text.TrimLeft();
    text.TrimRight();
    const char* start = text;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    long long value = std::strtoll(start, &end, 10);
    // Empty text fails the first test, "12a" stops at the 'a', a number beyond 64 bits sets errno,
    // and "-5" is refused for an unsigned target.
    bool ok = *start != '\0' && end != nullptr && *end == '\0' && errno == 0 && (is_signed || value >= 0);
    if (!ok) {
        AfxMessageBox("Please enter an integer.", MB_ICONEXCLAMATION);
        pDX->Fail();
    }
    return value;
}

}  // namespace

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value) {
    HWND control = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) value = ControlText(control);
    else ::SetWindowTextA(control, value);
}

namespace {

// A whole number of the control's type, between the type's limits.
template <class T>
void ExchangeNumber(CDataExchange* pDX, int nIDC, T& value, const char* format) {
    HWND control = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) {
        long long read = ReadNumber(pDX, control, std::numeric_limits<T>::is_signed);
        // ReadNumber checks only the 64-bit range. For an int, 3000000000 gets this far and fails
        // here, before value is touched. The comparison relies on long long holding every value of
        // T.
        if (read < std::numeric_limits<T>::min() || read > std::numeric_limits<T>::max()) pDX->Fail();
        value = static_cast<T>(read);
    } else {
        // Enough for the longest 32-bit value: "-2147483648" takes 11 characters and the
        // terminator. The format must match T, as snprintf cannot check it.
        char text[16];
        std::snprintf(text, sizeof text, format, value);
        ::SetWindowTextA(control, text);
    }
}

}  // namespace

void DDX_Text(CDataExchange* pDX, int nIDC, int& value) { ExchangeNumber(pDX, nIDC, value, "%d"); }
void DDX_Text(CDataExchange* pDX, int nIDC, UINT& value) { ExchangeNumber(pDX, nIDC, value, "%u"); }

// The value is the button's state itself: 0 clear, 1 checked, 2 for the third state.
void DDX_Check(CDataExchange* pDX, int nIDC, int& value) {
    HWND control = pDX->PrepareCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) value = static_cast<int>(::SendMessageA(control, BM_GETCHECK, 0, 0));
    else ::SendMessageA(control, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

void DDX_Radio(CDataExchange* pDX, int nIDC, int& value) {
    // The group starting at nIDC: the index of the checked button, -1 for none.
    HWND first = pDX->PrepareCtrl(nIDC);
    HWND dialog = pDX->m_pDlgWnd->m_hWnd;
    // Stays -1 if no button turns out to be checked. When loading, -1 matches no index and so
    // clears the whole group.
    if (pDX->m_bSaveAndValidate) value = -1;
    int index = 0;
    bool started = false;
    // The buttons need consecutive ids, at most 64. With 100 to 102 in the group and 103 carrying
    // WS_GROUP, the loop stops at 103, and a checked 102 gives 2.
    for (int id = nIDC; id < nIDC + 64; ++id) {
        HWND button = ::GetDlgItem(dialog, id);
        // The first button normally carries WS_GROUP itself, so the style ends the group only
        // after one button has been seen.
        if (button == nullptr || (started && (::GetWindowLongA(button, GWL_STYLE) & WS_GROUP) != 0)) break;
        started = true;
        if (pDX->m_bSaveAndValidate) {
            if (::SendMessageA(button, BM_GETCHECK, 0, 0) == BST_CHECKED) value = index;
        } else {
            ::SendMessageA(button, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
        }
        ++index;
    }
    (void)first;
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
    // DoDataExchange runs on every UpdateData, so later passes must leave a bound object alone.
    // The first pass, from OnInitDialog, does the binding.
    if (rControl.m_hWnd != nullptr) return;
    HWND control = pDX->PrepareCtrl(nIDC);
    if (!rControl.SubclassWindow(control)) pDX->Fail();
}

// Call it right after the DDX_Text of the same control: both the focus on failure and the typing
// limit set when loading go to the last prepared control. A length equal to nChars passes.
void DDV_MaxChars(CDataExchange* pDX, const CString& value, int nChars) {
    if (pDX->m_bSaveAndValidate && value.GetLength() > nChars) {
        char text[64];
        std::snprintf(text, sizeof text, "Enter no more than %d characters.", nChars);
        AfxMessageBox(text, MB_ICONEXCLAMATION);
        pDX->Fail();
    } else if (!pDX->m_bSaveAndValidate && pDX->m_hWndLastControl != nullptr) {
        ::SendMessageA(pDX->m_hWndLastControl, EM_LIMITTEXT, static_cast<WPARAM>(nChars), 0);
    }
}

void DDV_MinMaxInt(CDataExchange* pDX, int value, int minVal, int maxVal) {
    // Both limits are allowed values. Nothing is checked when loading, so a member outside the
    // range is still shown.
    if (!pDX->m_bSaveAndValidate || (value >= minVal && value <= maxVal)) return;
    char text[96];
    std::snprintf(text, sizeof text, "Please enter an integer between %d and %d.", minVal, maxVal);
    AfxMessageBox(text, MB_ICONEXCLAMATION);
    pDX->Fail();
}

// ---- dialogs ----------------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, OnOK)
    ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog() = default;

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() = default;

INT_PTR CALLBACK CDialog::DialogProc(HWND hWnd, UINT nMsg, WPARAM, LPARAM lParam) {
    // FALSE leaves a message to the system's dialog handling; the object gets its messages through
    // the subclassed window instead.
    if (nMsg != WM_INITDIALOG) return FALSE;
    // The object comes with the first message it can tell: its window's
    // messages go through its message map from now on.
    // Only the dialog's own creation carries its object: a WM_INITDIALOG of
    // another process, or a second one, is ignored.
    MESSAGE_SENDER sender{};
    if (CWnd::FromHandlePermanent(hWnd) != nullptr ||
        (::GetMessageSender(&sender) && sender.dwProcessId != ::GetCurrentProcessId()))
        return TRUE;
    // The tests above must come first, because from here lParam is used as an object pointer.
    auto* dialog = reinterpret_cast<CDialog*>(lParam);
    if (dialog == nullptr || !dialog->SubclassWindow(hWnd)) return TRUE;
    // An exception must not travel through the system code that called this procedure. After one,
    // the dialog stays open.
    try {
        return dialog->OnInitDialog();
    } catch (...) {
        return FALSE;
    }
}

INT_PTR CDialog::DoModal() {
    HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    // A parent object without a window counts as no parent, and the main window then becomes the
    // owner. Create has no such fallback.
    if (parent == nullptr && AfxGetApp() != nullptr && AfxGetApp()->m_pMainWnd != nullptr)
        parent = AfxGetApp()->m_pMainWnd->m_hWnd;
    // Set before the call, since OnInitDialog and all the dialog's messages run inside it.
    m_bModal = TRUE;
    INT_PTR result = ::DialogBoxParamA(mfc::ResourceModule(), MAKEINTRESOURCEA(m_nIDTemplate), parent, DialogProc,
                                       reinterpret_cast<LPARAM>(this));
    m_bModal = FALSE;
    return result;
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd) {
    // One object serves one window at a time. It must outlive that window, whose messages it
    // handles after this call returns.
    if (m_hWnd != nullptr) return FALSE;
    m_nIDTemplate = nIDTemplate;
    if (pParentWnd != nullptr) m_pParentWnd = pParentWnd;
    HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    HWND hwnd = ::CreateDialogParamA(mfc::ResourceModule(), MAKEINTRESOURCEA(nIDTemplate), parent, DialogProc,
                                     reinterpret_cast<LPARAM>(this));
    return hwnd != nullptr;
}

// An override should call this before using members bound with DDX_Control, as they have no window
// until then. TRUE lets the system choose the first focus.
BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

// Skips the exchange, so the members keep the values of the last one.
void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// Ends a dialog run by DoModal, with nResult as its result. It does not destroy a modeless window,
// so such a dialog needs its own OnOK and OnCancel.
void CDialog::EndDialog(int nResult) { ::EndDialog(m_hWnd, nResult); }

// FALSE does not mean that nothing changed: members exchanged before the failing control already
// hold their new values. Other exception types pass through.
BOOL CDialog::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    try {
        DoDataExchange(&dx);
    } catch (const CUserException&) {
        return FALSE;
    }
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

// TRUE means that the message has already been dispatched, so the loop must not dispatch it again.
// A modal dialog is left out because the system's own loop does this work.
BOOL CDialog::PreTranslateMessage(MSG* pMsg) {
    // Enter, Esc and Tab of a modeless dialog under the application's loop.
    return !m_bModal && m_hWnd != nullptr && ::IsDialogMessageA(m_hWnd, pMsg);
}

// ---- message boxes ----------------------------------------------------------

int AfxMessageBox(LPCSTR lpszText, UINT nType, UINT) {
    // Works without an application object or main window: the box then has no owner and takes its
    // caption from AfxGetAppName.
    CWinApp* app = AfxGetApp();
    HWND owner = app != nullptr && app->m_pMainWnd != nullptr ? app->m_pMainWnd->m_hWnd : nullptr;
    LPCSTR caption = app != nullptr && app->m_pszAppName != nullptr ? app->m_pszAppName : AfxGetAppName();
    return ::MessageBoxA(owner, lpszText, caption, nType);
}

int AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp) {
    CString text;
    text.LoadString(nIDPrompt);
    // A help id of -1, the default, is replaced by the prompt's own id.
    return AfxMessageBox(text, nType, nIDHelp == static_cast<UINT>(-1) ? nIDPrompt : nIDHelp);
}
