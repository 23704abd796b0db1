// The alert page's check list: a check-list box whose items carry their own
// text, font, text colour, enabled and checkable flags and an id. A click,
// a double click on the check box or Space toggles only an item that is
// enabled and checkable, and tells the parent with message 1129.
#pragma once

#include <windows.h>

#include "mfc_controls.h"
#include "mfc_string.h"

// To the parent: wParam the item, lParam its new check state.
inline constexpr UINT WM_CHECKLIST_ITEM_CHECKED = 1129;

class CColorCheckListBox : public CCheckListBox {
 public:
  // Options of the context menu; none is set in this program.
  enum : DWORD { kOptionDelete = 1, kOptionFont = 2, kOptionSort = 4, kOptionDescending = 0x10000 };

  CColorCheckListBox();
  ~CColorCheckListBox() override;

  // font NULL: the list's current font. Index, or -1 when the list refused it.
  virtual int AddItem(LPCSTR text, COLORREF colour, const LOGFONTA* font);
  virtual int InsertItem(int index, LPCSTR text, COLORREF colour, const LOGFONTA* font);
  virtual void SetItemEnabled(int index, BOOL enabled);
  virtual void SetItemCheckable(int index, BOOL checkable);
  virtual void SetItemColor(int index, COLORREF colour);
  DWORD GetItemId(int index);
  void SetItemId(int index, DWORD id);
  // What an item shows, for the picture of the list and for tests.
  CString GetItemText(int index);
  COLORREF GetItemColor(int index);
  BOOL IsItemEnabled(int index);

  void MeasureItem(LPMEASUREITEMSTRUCT item) override;
  void DrawItem(LPDRAWITEMSTRUCT item) override;
  void DeleteItem(LPDELETEITEMSTRUCT item) override;

  DWORD m_dwOptions = 0;
  COLORREF m_crBackground = RGB(255, 255, 255);
  HBRUSH m_hBackground = nullptr;

 protected:
  struct Item {
    CString text;
    LOGFONTA font{};
    COLORREF colour = 0;
    BOOL enabled = TRUE;
    BOOL checkable = TRUE;
    DWORD id = 0;
  };
  static_assert(sizeof(LOGFONTA) == 60, "the system's 60-byte LOGFONT");
  Item* ItemOf(int index);
  int Insert(int index, LPCSTR text, COLORREF colour, const LOGFONTA* font);
  // Toggles only an item that is enabled and checkable, and tells the parent.
  void OnLButtonDown(UINT nFlags, POINT point) override;
  void OnLButtonDblClk(UINT nFlags, POINT point) override;
  void OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags) override;
  BOOL MayToggle(int index);
  void TellParent(int index);
};
