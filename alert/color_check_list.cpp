/*
 * Implements an owner-drawn check list in which each row's data lives in a heap-allocated Item.
 * The Item's pointer is handed to the list where a string would go, comes back as item data in the
 * measure, draw and delete callbacks, and is freed in DeleteItem. Setters and getters reach it
 * through ItemOf, which turns a bad index into null. The mouse and keyboard handlers ask MayToggle
 * first, let the base class flip the check, and then tell the parent the new state.
 */
#include "color_check_list.h"

#include <cstdlib>

// Takes its colour from the member initialiser of m_crBackground; assigning that field later
// changes what DrawItem paints, but not this brush.
CColorCheckListBox::CColorCheckListBox() { m_hBackground = ::CreateSolidBrush(m_crBackground); }

CColorCheckListBox::~CColorCheckListBox() {
  if (m_hBackground != nullptr) ::DeleteObject(m_hBackground);
}

CColorCheckListBox::Item* CColorCheckListBox::ItemOf(int index) {
  // The window test comes first because GetCount needs a live list window.
  if (m_hWnd == nullptr || index < 0 || index >= GetCount()) return nullptr;
  return reinterpret_cast<Item*>(GetItemData(index));
}

int CColorCheckListBox::Insert(int index, LPCSTR text, COLORREF colour, const LOGFONTA* font) {
  if (m_hWnd == nullptr) return -1;
  auto* item = new Item;
  item->text = text != nullptr ? text : "";
  item->colour = colour;
  if (font != nullptr) {
    item->font = *font;
  } else {
    // The font is copied by value, so the row does not depend on the HFONT. WM_GETFONT gives NULL
    // while the list uses the system font; the row then gets a zeroed LOGFONTA.
    HFONT current = reinterpret_cast<HFONT>(SendMessage(WM_GETFONT));
    if (current == nullptr || ::GetObjectA(current, sizeof item->font, &item->font) == 0) item->font = LOGFONTA{};
  }
  // The item must be filled in before this call, since the list may measure the row while
  // inserting it.
  int at = index < 0 ? AddString(reinterpret_cast<LPCSTR>(item)) : InsertString(index, reinterpret_cast<LPCSTR>(item));
  if (at < 0) {
    // A refused item never reached the list, so no DeleteItem call would free it.
    delete item;
    return -1;
  }
  return at;
}

int CColorCheckListBox::AddItem(LPCSTR text, COLORREF colour, const LOGFONTA* font) {
  return Insert(-1, text, colour, font);
}

int CColorCheckListBox::InsertItem(int index, LPCSTR text, COLORREF colour, const LOGFONTA* font) {
  return Insert(index, text, colour, font);
}

void CColorCheckListBox::SetItemEnabled(int index, BOOL enabled) {
  if (Item* item = ItemOf(index)) {
    // The flag steers DrawItem and MayToggle, while Enable keeps the base class's own state in
    // step.
    item->enabled = enabled;
    Enable(index, enabled);
  }
}

void CColorCheckListBox::SetItemCheckable(int index, BOOL checkable) {
  if (Item* item = ItemOf(index)) item->checkable = checkable;
}

void CColorCheckListBox::SetItemColor(int index, COLORREF colour) {
  if (Item* item = ItemOf(index)) item->colour = colour;
}

DWORD CColorCheckListBox::GetItemId(int index) {
  Item* item = ItemOf(index);
  // A new item also has id 0, so 0 does not prove that the index was bad.
  return item != nullptr ? item->id : 0;
}

void CColorCheckListBox::SetItemId(int index, DWORD id) {
  if (Item* item = ItemOf(index)) item->id = id;
}

CString CColorCheckListBox::GetItemText(int index) {
  Item* item = ItemOf(index);
  return item != nullptr ? item->text : CString();
}

COLORREF CColorCheckListBox::GetItemColor(int index) {
  Item* item = ItemOf(index);
  return item != nullptr ? item->colour : 0;
}

BOOL CColorCheckListBox::IsItemEnabled(int index) {
  Item* item = ItemOf(index);
  return item != nullptr && item->enabled;
}

void CColorCheckListBox::MeasureItem(LPMEASUREITEMSTRUCT measure) {
  const auto* item = reinterpret_cast<const Item*>(measure->itemData);
  // lfHeight is negative when it gives the character height, hence abs: -13 makes a row 15 pixels
  // high.
  measure->itemHeight = item == nullptr ? 26 : static_cast<UINT>(std::abs(item->font.lfHeight) + 2);
}

void CColorCheckListBox::DrawItem(LPDRAWITEMSTRUCT draw) {
  const auto* item = reinterpret_cast<const Item*>(draw->itemData);
  if (item == nullptr || draw->hDC == nullptr) return;
  HDC dc = draw->hDC;
  RECT rect = draw->rcItem;
  bool selected = (draw->itemState & ODS_SELECTED) != 0;
  COLORREF back = selected ? ::GetSysColor(COLOR_HIGHLIGHT) : m_crBackground;
  COLORREF fore = selected ? ::GetSysColor(COLOR_HIGHLIGHTTEXT) : item->colour;
  // A row that cannot be checked gets a filled background, an enabled checkable one a frame, and a
  // disabled checkable one neither.
  if (!item->checkable) {
    RECT fill{rect.left + 1, rect.top + 2, rect.right, rect.bottom};
    HBRUSH brush = ::CreateSolidBrush(back);
    ::FillRect(dc, &fill, brush);
    ::DeleteObject(brush);
  } else if (item->enabled) {
    // For a row of 0,0,100,20 the frame is 2,3,98,19. The light edges are painted after the dark
    // ones and so own the corners they share.
    RECT frame{rect.left + 2, rect.top + 3, rect.right - 2, rect.bottom - 1};
    HBRUSH dark = ::CreateSolidBrush(RGB(0, 0, 0));
    HBRUSH light = ::CreateSolidBrush(RGB(0xC8, 0xC8, 0xC8));
    RECT top{frame.left, frame.top, frame.right, frame.top + 1};
    RECT left{frame.left, frame.top, frame.left + 1, frame.bottom};
    RECT bottom{frame.left, frame.bottom - 1, frame.right, frame.bottom};
    RECT right{frame.right - 1, frame.top, frame.right, frame.bottom};
    ::FillRect(dc, &top, dark);
    ::FillRect(dc, &left, dark);
    ::FillRect(dc, &bottom, light);
    ::FillRect(dc, &right, light);
    ::DeleteObject(dark);
    ::DeleteObject(light);
  }
  HFONT font = ::CreateFontIndirectA(&item->font);
  HGDIOBJ old = font != nullptr ? ::SelectObject(dc, font) : nullptr;
  ::SetTextColor(dc, fore);
  ::SetBkColor(dc, back);
  RECT text = rect;
  ::DrawTextA(dc, item->text, item->text.GetLength(), &text, DT_SINGLELINE | DT_VCENTER);
  // The font must leave the DC before it is deleted.
  if (old != nullptr) ::SelectObject(dc, old);
  if (font != nullptr) ::DeleteObject(font);
  if ((draw->itemState & ODS_FOCUS) != 0) ::DrawFocusRect(dc, &rect);
}

void CColorCheckListBox::DeleteItem(LPDELETEITEMSTRUCT gone) { delete reinterpret_cast<Item*>(gone->itemData); }

BOOL CColorCheckListBox::MayToggle(int index) {
  Item* item = ItemOf(index);
  return item != nullptr && item->enabled && item->checkable;
}

void CColorCheckListBox::TellParent(int index) {
  HWND parent = ::GetParent(m_hWnd);
  if (parent != nullptr)
    ::SendMessageA(parent, WM_CHECKLIST_ITEM_CHECKED, static_cast<WPARAM>(index), GetCheck(index));
}

void CColorCheckListBox::OnLButtonDown(UINT nFlags, POINT point) {
  int index = CheckBoxAt(point);
  // Default gives the message to the list's own window procedure, bypassing the base class's
  // toggle, so the row can still be selected.
  if (index < 0 || !MayToggle(index)) {
    Default();
    return;
  }
  CCheckListBox::OnLButtonDown(nFlags, point);
  // Sent after the base handler so that GetCheck returns the new state.
  TellParent(index);
}

void CColorCheckListBox::OnLButtonDblClk(UINT nFlags, POINT point) {
  int index = CheckBoxAt(point);
  // A double click on a box counts as another press, so fast clicking toggles each time.
  if (index >= 0 && MayToggle(index)) OnLButtonDown(nFlags, point);
  else Default();
}

void CColorCheckListBox::OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags) {
  int caret = GetCurSel();
  if (nChar != VK_SPACE || caret < 0 || !MayToggle(caret)) {
    // Space on a row that may not toggle is swallowed; other keys keep their normal list
    // behaviour.
    if (nChar != VK_SPACE) Default();
    return;
  }
  CCheckListBox::OnKeyDown(nChar, nRepCnt, nFlags);
  TellParent(caret);
}
