// The class library's control objects: thin views of a control window,
// bound to a dialog's control with DDX_Control or made with Create.
#pragma once

#include "mfc_string.h"
#include "mfc_wnd.h"

// Shows an icon or bitmap without owning it: the handle goes to the window by message and no
// member here keeps it. The using line keeps CWnd's other Create overloads callable, which the
// Create below would otherwise hide; the other window classes that define their own Create do the
// same.
class CStatic : public CWnd {
public:
    using CWnd::Create;
    BOOL Create(LPCSTR lpszText, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID = 0xFFFF) {
        return CWnd::Create("Static", lpszText, dwStyle, rect, pParentWnd, nID);
    }
    // Returns the icon shown before, or null. Nothing here destroys that handle, so the code that
    // made it still has to.
    HICON SetIcon(HICON hIcon) { return reinterpret_cast<HICON>(SendMessage(STM_SETICON, reinterpret_cast<WPARAM>(hIcon))); }
    HICON GetIcon() { return reinterpret_cast<HICON>(SendMessage(STM_GETICON)); }
    HBITMAP SetBitmap(HBITMAP hBitmap) {
        return reinterpret_cast<HBITMAP>(SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(hBitmap)));
    }
    HBITMAP GetBitmap() { return reinterpret_cast<HBITMAP>(SendMessage(STM_GETIMAGE, IMAGE_BITMAP)); }
};

class CButton : public CWnd {
public:
    using CWnd::Create;
    BOOL Create(LPCSTR lpszCaption, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
        return CWnd::Create("Button", lpszCaption, dwStyle, rect, pParentWnd, nID);
    }
    int GetCheck() { return static_cast<int>(SendMessage(BM_GETCHECK)); }
    // Sets the mark only. BM_SETCHECK sends the parent no BN_CLICKED, and it does not clear the
    // other radio buttons of a group.
    void SetCheck(int nCheck) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(nCheck)); }
    // A set of flags, not a plain check state: a checked button that has the focus gives
    // BST_CHECKED | BST_FOCUS, 1 | 8 = 9. Mask the value before comparing it.
    UINT GetState() { return static_cast<UINT>(SendMessage(BM_GETSTATE)); }
    void SetButtonStyle(UINT nStyle, BOOL bRedraw = TRUE) { SendMessage(BM_SETSTYLE, nStyle, bRedraw); }
};

class CEdit : public CWnd {
public:
    using CWnd::Create;
    BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
        return CWnd::Create("Edit", "", dwStyle, rect, pParentWnd, nID);
    }
    BOOL SetReadOnly(BOOL bReadOnly = TRUE) { return static_cast<BOOL>(SendMessage(EM_SETREADONLY, bReadOnly)); }
    // Limits what the user can type or paste, not what the program sets as text. Zero does not
    // forbid input; it lifts the limit to the control's maximum.
    void LimitText(int nChars = 0) { SendMessage(EM_LIMITTEXT, static_cast<WPARAM>(nChars)); }
    // The end is exclusive: (2, 5) selects the characters at 2, 3 and 4. (0, -1) selects the whole
    // text, and a start of -1 removes the selection.
    void SetSel(int nStartChar, int nEndChar) { SendMessage(EM_SETSEL, static_cast<WPARAM>(nStartChar), nEndChar); }
    // With nothing selected the text goes in at the caret. The 0 in wParam means that the user
    // cannot undo the change.
    void ReplaceSel(LPCSTR lpszNewText) { SendMessage(EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(lpszNewText)); }
    int GetLineCount() { return static_cast<int>(SendMessage(EM_GETLINECOUNT)); }
    BOOL GetModify() { return static_cast<BOOL>(SendMessage(EM_GETMODIFY)); }
    void SetModify(BOOL bModified = TRUE) { SendMessage(EM_SETMODIFY, bModified); }
};

class CListBox : public CWnd {
public:
    using CWnd::Create;
    BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
        return CWnd::Create("ListBox", "", dwStyle, rect, pParentWnd, nID);
    }
    // Returns where the item landed, which in a sorted list need not be the end, so later calls
    // for this item must use the returned index. A negative result is a failure.
    int AddString(LPCSTR lpszItem) { return static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(lpszItem))); }
    // Puts the item at exactly nIndex, even in a sorted list; -1 appends it.
    int InsertString(int nIndex, LPCSTR lpszItem) {
        return static_cast<int>(SendMessage(LB_INSERTSTRING, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpszItem)));
    }
    // Returns the number of items left. Later items move down by one, so a loop that deletes
    // several must run from the highest index to the lowest.
    int DeleteString(UINT nIndex) { return static_cast<int>(SendMessage(LB_DELETESTRING, nIndex)); }
    void ResetContent() { SendMessage(LB_RESETCONTENT); }
    int GetCount() { return static_cast<int>(SendMessage(LB_GETCOUNT)); }
    int GetCurSel() { return static_cast<int>(SendMessage(LB_GETCURSEL)); }
    // For single-selection lists. Passing -1 clears the selection and also returns LB_ERR (-1), so
    // that result is no error in this case.
    int SetCurSel(int nSelect) { return static_cast<int>(SendMessage(LB_SETCURSEL, static_cast<WPARAM>(nSelect))); }
    int GetSel(int nIndex) { return static_cast<int>(SendMessage(LB_GETSEL, static_cast<WPARAM>(nIndex))); }
    int GetTextLen(int nIndex) { return static_cast<int>(SendMessage(LB_GETTEXTLEN, static_cast<WPARAM>(nIndex))); }
    // Asks for the length first to size the buffer. An index outside the list gives LB_ERR (-1),
    // which leaves the caller with an empty string rather than the old content.
    void GetText(int nIndex, CString& rString) {
        int n = GetTextLen(nIndex);
        if (n < 0) {
            rString.Empty();
            return;
        }
        // The length leaves out the terminator, but LB_GETTEXT writes one, so the buffer must hold
        // n + 1 characters. ReleaseBuffer then sets the string's length from that terminator.
        SendMessage(LB_GETTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(rString.GetBuffer(n)));
        rString.ReleaseBuffer();
    }
    // A bad index yields LB_ERR, which becomes an all-ones value here. Stored data of -1 looks the
    // same, so check the index first where that matters.
    DWORD_PTR GetItemData(int nIndex) { return static_cast<DWORD_PTR>(SendMessage(LB_GETITEMDATA, static_cast<WPARAM>(nIndex))); }
    int SetItemData(int nIndex, DWORD_PTR dwItemData) {
        return static_cast<int>(SendMessage(LB_SETITEMDATA, static_cast<WPARAM>(nIndex), static_cast<LPARAM>(dwItemData)));
    }
    // The width is in pixels and must come from the caller: a list box does not measure its
    // strings, and without a width beyond the client area it offers no horizontal scrolling.
    void SetHorizontalExtent(int cxExtent) { SendMessage(LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(cxExtent)); }
    // Lists of several choices.
    int GetSelCount() { return static_cast<int>(SendMessage(LB_GETSELCOUNT)); }
    // The flag travels in wParam and the index in lParam, the reverse of what GetSel's index might
    // suggest. An index of -1 selects or clears every item.
    int SetSel(int nIndex, BOOL bSelect = TRUE) {
        return static_cast<int>(SendMessage(LB_SETSEL, static_cast<WPARAM>(bSelect), nIndex));
    }
    // Both ends are included and packed into 16 bits each: items 2 to 5 travel as 0x00050002.
    // Indexes must therefore stay within 0 to 65535.
    int SelItemRange(BOOL bSelect, int nFirstItem, int nLastItem) {
        return static_cast<int>(SendMessage(LB_SELITEMRANGE, static_cast<WPARAM>(bSelect), MAKELPARAM(nFirstItem, nLastItem)));
    }
    // rgIndex must have room for nMaxItems ints; GetSelCount gives the number needed. Returns how
    // many were written, or LB_ERR for a single-selection list.
    int GetSelItems(int nMaxItems, LPINT rgIndex) {
        return static_cast<int>(SendMessage(LB_GETSELITEMS, static_cast<WPARAM>(nMaxItems), reinterpret_cast<LPARAM>(rgIndex)));
    }
    int GetCaretIndex() { return static_cast<int>(SendMessage(LB_GETCARETINDEX)); }
    int SetCaretIndex(int nIndex) { return static_cast<int>(SendMessage(LB_SETCARETINDEX, static_cast<WPARAM>(nIndex))); }
    int GetTopIndex() { return static_cast<int>(SendMessage(LB_GETTOPINDEX)); }
    int SetTopIndex(int nIndex) { return static_cast<int>(SendMessage(LB_SETTOPINDEX, static_cast<WPARAM>(nIndex))); }
    // lpszItem is the item's data in a list without strings.
    int FindString(int nStartAfter, LPCSTR lpszItem) {
        return static_cast<int>(SendMessage(LB_FINDSTRING, static_cast<WPARAM>(nStartAfter), reinterpret_cast<LPARAM>(lpszItem)));
    }
    // Matches the whole text instead of its start, still without regard to case, and with the same
    // start and wrap rule as FindString.
    int FindStringExact(int nIndexStart, LPCSTR lpszFind) {
        return static_cast<int>(SendMessage(LB_FINDSTRINGEXACT, static_cast<WPARAM>(nIndexStart), reinterpret_cast<LPARAM>(lpszFind)));
    }
    // Finds by prefix as FindString does and selects the match in one step. With no match it
    // returns LB_ERR and the selection stays as it was.
    int SelectString(int nStartAfter, LPCSTR lpszItem) {
        return static_cast<int>(SendMessage(LB_SELECTSTRING, static_cast<WPARAM>(nStartAfter), reinterpret_cast<LPARAM>(lpszItem)));
    }
    int GetItemRect(int nIndex, LPRECT lpRect) {
        return static_cast<int>(SendMessage(LB_GETITEMRECT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpRect)));
    }
    // The item at a client point; bOutside set when the point lies past the items.
    UINT ItemFromPoint(POINT pt, BOOL& bOutside) {
        // The answer packs two values: 0x00010003 means that the point is outside the client area
        // and item 3 is the nearest, so bOutside becomes true and 3 is returned. The index is
        // filled in either way; test bOutside before acting on it.
        auto r = static_cast<DWORD>(SendMessage(LB_ITEMFROMPOINT, 0, MAKELPARAM(pt.x, pt.y)));
        bOutside = HIWORD(r) != 0;
        return LOWORD(r);
    }

    // An owner-drawn list's items, told by its parent.
    virtual void DrawItem(LPDRAWITEMSTRUCT) {}
    virtual void MeasureItem(LPMEASUREITEMSTRUCT) {}
    virtual void DeleteItem(LPDELETEITEMSTRUCT) {}
    // Windows sends owner-draw messages to the list's parent; handed back here, they reach the
    // virtual methods above, so a derived list overrides those and leaves the parent alone. Other
    // messages return FALSE and leave *pResult untouched, which marks them as not handled.
    BOOL OnChildNotify(UINT message, WPARAM, LPARAM lParam, LRESULT* pResult) override {
        switch (message) {
        case WM_DRAWITEM: DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam)); break;
        case WM_MEASUREITEM: MeasureItem(reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam)); break;
        case WM_DELETEITEM: DeleteItem(reinterpret_cast<LPDELETEITEMSTRUCT>(lParam)); break;
        default: return FALSE;
        }
        *pResult = TRUE;
        return TRUE;
    }
};

// A list whose owner-drawn items carry a check box each. The list's item
// data is the check list's own record; GetItemData and SetItemData reach
// the user's data inside it, and the owner-drawn operations see that data.
#define CLBN_CHKCHANGE 40
// Inherits the list calls unchanged and adds a check state and an enabled flag per item. Because
// the list's own data slot is taken by the record, code that bypasses the class must not store its
// own value there.
class CCheckListBox : public CListBox {
public:
    CCheckListBox() = default;

    // Stores the style for later clicks; it neither repaints the list nor changes the checks
    // already set.
    void SetCheckStyle(UINT nStyle) { m_nStyle = nStyle; }
    UINT GetCheckStyle() const { return m_nStyle; }
    void SetCheck(int nIndex, int nCheck);
    int GetCheck(int nIndex);
    void Enable(int nIndex, BOOL bEnabled = TRUE);
    BOOL IsEnabled(int nIndex);
    // The width of the check box column at the left of each item.
    static constexpr int kCheckWidth = 15;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

protected:
    // One record per item. A new one starts unchecked, enabled and with user data 0, so an item
    // needs no setup before it can be clicked.
    struct CheckData {
        int check = 0;
        BOOL enabled = TRUE;
        DWORD_PTR data = 0;
    };
    CheckData* DataOf(int nIndex);
    // The next check state of a click: two states, or three with BS_AUTO3STATE.
    int NextCheck(int nCheck) const;
    // A click or space on the check box of `nIndex`: toggles it when enabled;
    // TRUE when it did, and the parent heard CLBN_CHKCHANGE.
    BOOL Toggle(int nIndex);
    virtual void OnLButtonDown(UINT nFlags, POINT point);
    virtual void OnLButtonDblClk(UINT nFlags, POINT point);
    virtual void OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags);
    // The item whose check box holds `point`, else -1.
    int CheckBoxAt(POINT point);
    void DrawCheck(const DRAWITEMSTRUCT& draw, const CheckData* data);
    void InvalidateItem(int nIndex);

    UINT m_nStyle = BS_AUTOCHECKBOX;
};

class CProgressCtrl : public CWnd {
public:
    using CWnd::Create;
    BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
        return CWnd::Create(PROGRESS_CLASSA, "", dwStyle, rect, pParentWnd, nID);
    }
    // The limits are packed as 16-bit halves: 0 and 100 travel as 0x00640000. Use SetRange32 for
    // larger or negative limits.
    void SetRange(short nLower, short nUpper) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM(nLower, nUpper)); }
    void SetRange32(int nLower, int nUpper) { SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(nLower), nUpper); }
    // Returns the previous position, not the new one. A position outside the range is moved to the
    // nearest limit.
    int SetPos(int nPos) { return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(nPos))); }
    int GetPos() { return static_cast<int>(SendMessage(PBM_GETPOS)); }
    int OffsetPos(int nPos) { return static_cast<int>(SendMessage(PBM_DELTAPOS, static_cast<WPARAM>(nPos))); }
    int SetStep(int nStep) { return static_cast<int>(SendMessage(PBM_SETSTEP, static_cast<WPARAM>(nStep))); }
    // Advances by the SetStep amount, 10 if none was set, and returns the old position. Stepping
    // past the upper limit starts again from the lower end instead of stopping there.
    int StepIt() { return static_cast<int>(SendMessage(PBM_STEPIT)); }
};

// A list of images of one size, owned by the object unless detached.
class CImageList {
public:
    CImageList() = default;
    // Copying is ruled out because the destructor destroys the handle: two objects with the same
    // handle would destroy it twice.
    CImageList(const CImageList&) = delete;
    CImageList& operator=(const CImageList&) = delete;
    ~CImageList() { DeleteImageList(); }

    // Null means that no list is held. Setting it to null by hand gives up ownership, and the
    // destructor then does nothing.
    HIMAGELIST m_hImageList = nullptr;
    operator HIMAGELIST() const { return m_hImageList; }
    HIMAGELIST GetSafeHandle() const { return m_hImageList; }

    BOOL Create(int cx, int cy, UINT nFlags, int nInitial, int nGrow) {
        // The old list goes before the new one is made, so a failed Create leaves the object
        // empty, not with its former images. A control still using the old handle must be given
        // the new one.
        DeleteImageList();
        m_hImageList = ::ImageList_Create(cx, cy, nFlags, nInitial, nGrow);
        return m_hImageList != nullptr;
    }
    // The image is copied into the list, so the caller keeps the icon and may destroy it
    // afterwards. Returns the new image's index, or -1 on failure.
    int Add(HICON hIcon) { return ::ImageList_AddIcon(m_hImageList, hIcon); }
    int GetImageCount() const { return ::ImageList_GetImageCount(m_hImageList); }
    BOOL DeleteImageList() {
        if (m_hImageList == nullptr) return FALSE;
        ::ImageList_Destroy(m_hImageList);
        // Clearing the handle makes a second call, such as the destructor's after an explicit
        // delete, return FALSE without destroying anything twice.
        m_hImageList = nullptr;
        return TRUE;
    }
};

class CTreeCtrl : public CWnd {
public:
    using CWnd::Create;
    BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
        return CWnd::Create(WC_TREEVIEWA, "", dwStyle, rect, pParentWnd, nID);
    }
    HTREEITEM InsertItem(LPTVINSERTSTRUCT lpInsertStruct) {
        return reinterpret_cast<HTREEITEM>(SendMessage(TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(lpInsertStruct)));
    }
    HTREEITEM InsertItem(LPCSTR lpszItem, int nImage, int nSelectedImage, HTREEITEM hParent = TVI_ROOT,
                         HTREEITEM hInsertAfter = TVI_LAST) {
        TVINSERTSTRUCTA insert{hParent, hInsertAfter, {}};
        // The control reads only the fields named in the mask; an image index set without its flag
        // would be ignored.
        insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
        // The cast only satisfies the structure's non-const field: on insertion the control reads
        // the text and keeps its own copy.
        insert.item.pszText = const_cast<LPSTR>(lpszItem);
        insert.item.iImage = nImage;
        insert.item.iSelectedImage = nSelectedImage;
        return InsertItem(&insert);
    }
    HTREEITEM InsertItem(LPCSTR lpszItem, HTREEITEM hParent = TVI_ROOT, HTREEITEM hInsertAfter = TVI_LAST) {
        TVINSERTSTRUCTA insert{hParent, hInsertAfter, {}};
        insert.item.mask = TVIF_TEXT;
        insert.item.pszText = const_cast<LPSTR>(lpszItem);
        return InsertItem(&insert);
    }
    // Removes the item together with all its descendants, so handles to any of them are invalid
    // afterwards.
    BOOL DeleteItem(HTREEITEM hItem) { return static_cast<BOOL>(SendMessage(TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(hItem))); }
    BOOL DeleteAllItems() { return DeleteItem(TVI_ROOT); }
    UINT GetCount() { return static_cast<UINT>(SendMessage(TVM_GETCOUNT)); }
    // All the walks below come through here, and null means that there is no such item. TVGN_ROOT
    // and TVGN_CARET do not depend on hItem, which is why their callers pass null.
    HTREEITEM GetNextItem(HTREEITEM hItem, UINT nCode) {
        return reinterpret_cast<HTREEITEM>(SendMessage(TVM_GETNEXTITEM, nCode, reinterpret_cast<LPARAM>(hItem)));
    }
    HTREEITEM GetRootItem() { return GetNextItem(nullptr, TVGN_ROOT); }
    HTREEITEM GetChildItem(HTREEITEM hItem) { return GetNextItem(hItem, TVGN_CHILD); }
    HTREEITEM GetNextSiblingItem(HTREEITEM hItem) { return GetNextItem(hItem, TVGN_NEXT); }
    HTREEITEM GetPrevSiblingItem(HTREEITEM hItem) { return GetNextItem(hItem, TVGN_PREVIOUS); }
    HTREEITEM GetParentItem(HTREEITEM hItem) { return GetNextItem(hItem, TVGN_PARENT); }
    HTREEITEM GetSelectedItem() { return GetNextItem(nullptr, TVGN_CARET); }
    // Null clears the selection.
    BOOL SelectItem(HTREEITEM hItem) {
        return static_cast<BOOL>(SendMessage(TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(hItem)));
    }
    BOOL GetItem(TVITEMA* pItem) { return static_cast<BOOL>(SendMessage(TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(pItem))); }
    BOOL SetItem(TVITEMA* pItem) { return static_cast<BOOL>(SendMessage(TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(pItem))); }
    // The whole text, however long.
    CString GetItemText(HTREEITEM hItem) {
        // The control cuts long text without saying so, hence the retry with a doubled buffer. A
        // 300-character text fills the first buffer with 255 characters and is read again at 512,
        // where 300 < 511 ends the loop.
        for (int size = 256;; size *= 2) {
            CString text;
            TVITEMA item{};
            item.mask = TVIF_TEXT;
            item.hItem = hItem;
            item.pszText = text.GetBuffer(size);
            item.cchTextMax = size;
            // If GetItem fails without writing, this terminator lets ReleaseBuffer find an empty
            // string instead of stray bytes.
            item.pszText[0] = '\0';
            BOOL got = GetItem(&item);
            text.ReleaseBuffer();
            // A length of exactly size - 1 may be a cut text, so it is read again even when it
            // just fitted. The last size tried is 1 << 20, which keeps the loop finite and the
            // result below 1048576 characters.
            if (!got || text.GetLength() < size - 1 || size >= (1 << 20)) return text;
        }
    }
    BOOL SetItemText(HTREEITEM hItem, LPCSTR lpszItem) {
        TVITEMA item{};
        item.mask = TVIF_TEXT;
        item.hItem = hItem;
        item.pszText = const_cast<LPSTR>(lpszItem);
        return SetItem(&item);
    }
    // Reads the item's children flag, which can be set before any child is inserted, so TRUE does
    // not promise that GetChildItem finds one. A failed query counts as FALSE.
    BOOL ItemHasChildren(HTREEITEM hItem) {
        TVITEMA item{};
        item.mask = TVIF_CHILDREN;
        item.hItem = hItem;
        return GetItem(&item) && item.cChildren != 0;
    }
    // Zero stands both for a failed query and for an item whose data is 0.
    DWORD_PTR GetItemData(HTREEITEM hItem) {
        TVITEMA item{};
        item.mask = TVIF_PARAM;
        item.hItem = hItem;
        return GetItem(&item) ? static_cast<DWORD_PTR>(item.lParam) : 0;
    }
    BOOL SetItemData(HTREEITEM hItem, DWORD_PTR dwData) {
        TVITEMA item{};
        item.mask = TVIF_PARAM;
        item.hItem = hItem;
        item.lParam = static_cast<LPARAM>(dwData);
        return SetItem(&item);
    }
    BOOL Expand(HTREEITEM hItem, UINT nCode) { return static_cast<BOOL>(SendMessage(TVM_EXPAND, nCode, reinterpret_cast<LPARAM>(hItem))); }
    // Returns the previous list's handle. The tree borrows the images and does not destroy them,
    // so the CImageList must outlive its use here; a null pointer takes the images away.
    HIMAGELIST SetImageList(CImageList* pImageList, int nImageListType) {
        return reinterpret_cast<HIMAGELIST>(SendMessage(TVM_SETIMAGELIST, static_cast<WPARAM>(nImageListType),
                                                        reinterpret_cast<LPARAM>(pImageList != nullptr ? pImageList->m_hImageList : nullptr)));
    }
    // The tree must have the focus first. The returned edit window belongs to the tree and
    // disappears when editing ends, so do not keep or destroy it.
    HWND EditLabel(HTREEITEM hItem) { return reinterpret_cast<HWND>(SendMessage(TVM_EDITLABELA, 0, reinterpret_cast<LPARAM>(hItem))); }
    HWND GetEditControl() { return reinterpret_cast<HWND>(SendMessage(TVM_GETEDITCONTROL)); }
};
