/*
 * Gives each list box item a check value and an enabled flag, held in a CheckData record in the
 * item's data slot. WindowProc creates the record when an item is added and shows callers their
 * own data in its place; OnChildNotify unwraps it for measuring, drawing and deleting, and frees
 * it with the item. Clicks on a box and the space bar both end in Toggle, which changes the check
 * and tells the parent.
 */
#include "mfc_controls.h"

CCheckListBox::CheckData* CCheckListBox::DataOf(int nIndex) {
    // The list's own answer, not the user's data this object hands out.
    LRESULT raw = CListBox::DefWindowProc(LB_GETITEMDATA, static_cast<WPARAM>(nIndex), 0);
    // Null stands for a bad index or an item without a record. The setters then do nothing,
    // GetCheck answers 0 and IsEnabled FALSE.
    return raw == LB_ERR || raw == 0 ? nullptr : reinterpret_cast<CheckData*>(raw);
}

// The item is drawn again with its box as it now stands.
void CCheckListBox::InvalidateItem(int nIndex) {
    RECT rect{};
    if (CListBox::DefWindowProc(LB_GETITEMRECT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(&rect)) != LB_ERR)
        ::InvalidateRect(m_hWnd, &rect, FALSE);
}

void CCheckListBox::SetCheck(int nIndex, int nCheck) {
    CheckData* data = DataOf(nIndex);
    if (data == nullptr) return;
    data->check = nCheck;
    InvalidateItem(nIndex);
}

int CCheckListBox::GetCheck(int nIndex) {
    CheckData* data = DataOf(nIndex);
    return data == nullptr ? 0 : data->check;
}

void CCheckListBox::Enable(int nIndex, BOOL bEnabled) {
    CheckData* data = DataOf(nIndex);
    if (data == nullptr) return;
    data->enabled = bEnabled;
    InvalidateItem(nIndex);
}

BOOL CCheckListBox::IsEnabled(int nIndex) {
    CheckData* data = DataOf(nIndex);
    return data != nullptr && data->enabled;
}

int CCheckListBox::NextCheck(int nCheck) const {
    bool three = (m_nStyle & BS_TYPEMASK) == BS_AUTO3STATE || (m_nStyle & BS_TYPEMASK) == BS_3STATE;
    // Three-state styles cycle 0, 1, 2, 0. The others alternate 0 and 1, and a stored 2 goes back
    // to 0.
    return three ? (nCheck + 1) % 3 : nCheck == 0 ? 1 : 0;
}

BOOL CCheckListBox::Toggle(int nIndex) {
    if (!IsWindowEnabled() || !IsEnabled(nIndex)) return FALSE;
    // The new value is stored before the parent is told, so a handler calling GetCheck reads the
    // new state. SetCheck called directly sends no notification.
    SetCheck(nIndex, NextCheck(GetCheck(nIndex)));
    HWND parent = ::GetParent(m_hWnd);
    if (parent != nullptr)
        ::SendMessageA(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(::GetDlgCtrlID(m_hWnd)), CLBN_CHKCHANGE),
                       reinterpret_cast<LPARAM>(m_hWnd));
    return TRUE;
}

// The box left of the item's own drawing: 13 pixels square, in the middle of its line.
void CCheckListBox::DrawCheck(const DRAWITEMSTRUCT& draw, const CheckData* data) {
    if (data == nullptr || draw.hDC == nullptr) return;
    int middle = (draw.rcItem.top + draw.rcItem.bottom) / 2;
    // The right and bottom edges are exclusive. For an item from 0 to 16 the middle is 8 and the
    // box runs from 2 to 15, 13 pixels.
    RECT box{draw.rcItem.left + 1, middle - 6, draw.rcItem.left + 14, middle + 7};
    bool three = (m_nStyle & BS_TYPEMASK) == BS_AUTO3STATE || (m_nStyle & BS_TYPEMASK) == BS_3STATE;
    // A value of 2 is drawn as the third state in three-state styles and as an ordinary check in
    // the others.
    UINT state = data->check == 2 && three ? DFCS_BUTTON3STATE | DFCS_CHECKED
                 : data->check != 0       ? DFCS_BUTTONCHECK | DFCS_CHECKED
                                          : DFCS_BUTTONCHECK;
    if (!data->enabled || !IsWindowEnabled()) state |= DFCS_INACTIVE;
    ::DrawFrameControl(draw.hDC, &box, DFC_BUTTON, state);
}

int CCheckListBox::CheckBoxAt(POINT point) {
    // Answers -1 for a point right of the box column, so a click on the text selects without
    // toggling.
    if (point.x < 0 || point.x >= kCheckWidth) return -1;
    BOOL outside = TRUE;
    UINT index = ItemFromPoint(point, outside);
    return outside ? -1 : static_cast<int>(index);
}

void CCheckListBox::OnLButtonDown(UINT, POINT point) {
    // The list handles the click first, so the selection has already moved when Toggle notifies
    // the parent.
    Default();
    int index = CheckBoxAt(point);
    if (index >= 0) Toggle(index);
}

void CCheckListBox::OnLButtonDblClk(UINT nFlags, POINT point) {
    // A quick second click on a check box is a second toggle, not an open.
    if (CheckBoxAt(point) >= 0) OnLButtonDown(nFlags, point);
    else Default();
}

void CCheckListBox::OnKeyDown(UINT nChar, UINT, UINT) {
    int caret = GetCurSel();
    // With a current item the space bar stops here, even when Toggle refuses because the item is
    // disabled.
    if (nChar == VK_SPACE && caret >= 0) Toggle(caret);
    else Default();
}

LRESULT CCheckListBox::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case LB_ADDSTRING:
    case LB_INSERTSTRING: {
        bool strings = (::GetWindowLongA(m_hWnd, GWL_STYLE) & LBS_HASSTRINGS) != 0;
        auto* data = new CheckData;
        // Without LBS_HASSTRINGS, lParam is the item's data rather than text. The caller's value
        // moves into the record, and the record's address is added in its place.
        if (!strings) data->data = static_cast<DWORD_PTR>(lParam);
        LRESULT index = CListBox::WindowProc(message, wParam, strings ? lParam : reinterpret_cast<LPARAM>(data));
        // Covers LB_ERR and LB_ERRSPACE: no item was added to own the record.
        if (index < 0) {
            delete data;
            return index;
        }
        // This bypasses the LB_SETITEMDATA case below, which would find no record yet and answer
        // LB_ERR.
        if (strings) CListBox::DefWindowProc(LB_SETITEMDATA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(data));
        return index;
    }
    case LB_GETITEMDATA: {
        CheckData* data = DataOf(static_cast<int>(wParam));
        if (data == nullptr) return CListBox::WindowProc(message, wParam, lParam);
        return static_cast<LRESULT>(data->data);
    }
    case LB_SETITEMDATA: {
        CheckData* data = DataOf(static_cast<int>(wParam));
        if (data == nullptr) return LB_ERR;
        // The slot keeps pointing to the record, so the check and enabled flag survive a change of
        // the user's data.
        data->data = static_cast<DWORD_PTR>(lParam);
        return LB_OKAY;
    }
    case WM_LBUTTONDOWN:
        // The casts to short keep the sign: 0xFFFF becomes -1, which CheckBoxAt rejects, instead
        // of 65535.
        OnLButtonDown(static_cast<UINT>(wParam), {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
        return 0;
    case WM_LBUTTONDBLCLK:
        OnLButtonDblClk(static_cast<UINT>(wParam), {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
        return 0;
    case WM_KEYDOWN:
        OnKeyDown(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));
        return 0;
    default: return CListBox::WindowProc(message, wParam, lParam);
    }
}

BOOL CCheckListBox::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    // The user's operations see the user's data; the check list's own
    // record goes with its item.
    switch (message) {
    case WM_MEASUREITEM: {
        auto* measure = reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam);
        auto* data = reinterpret_cast<CheckData*>(measure->itemData);
        bool strings = (::GetWindowLongA(m_hWnd, GWL_STYLE) & LBS_HASSTRINGS) != 0;
        MEASUREITEMSTRUCT user = *measure;
        // In a list with strings the record is attached after the add, so itemData cannot be taken
        // for a record during measuring; the user sees 0.
        user.itemData = strings || data == nullptr ? 0 : data->data;
        MeasureItem(&user);
        measure->itemHeight = user.itemHeight;
        *pResult = TRUE;
        return TRUE;
    }
    case WM_DRAWITEM: {
        auto* draw = reinterpret_cast<LPDRAWITEMSTRUCT>(lParam);
        auto* data = reinterpret_cast<CheckData*>(draw->itemData);
        // The box is drawn from the full item rectangle; the user's copy is then narrowed so that
        // DrawItem starts to the right of the check column.
        DrawCheck(*draw, data);
        DRAWITEMSTRUCT user = *draw;
        user.itemData = data == nullptr ? 0 : data->data;
        user.rcItem.left += kCheckWidth;
        DrawItem(&user);
        *pResult = TRUE;
        return TRUE;
    }
    case WM_DELETEITEM: {
        auto* gone = reinterpret_cast<LPDELETEITEMSTRUCT>(lParam);
        auto* data = reinterpret_cast<CheckData*>(gone->itemData);
        DELETEITEMSTRUCT user = *gone;
        user.itemData = data == nullptr ? 0 : data->data;
        // DeleteItem gets its copy of the user's value before the record is freed, so the user can
        // still release what that value refers to.
        DeleteItem(&user);
        delete data;
        *pResult = TRUE;
        return TRUE;
    }
    default: return CListBox::OnChildNotify(message, wParam, lParam, pResult);
    }
}
