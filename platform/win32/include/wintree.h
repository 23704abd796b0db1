// The tree view and image lists: the common controls' part of the subset
// that shows items in levels.
#pragma once

#include "windef.h"
#include "winsheet.h"
#include "winuser.h"

#ifndef WIN32_EXPORT
#define WIN32_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- image lists ----------------------------------------------------------------

typedef struct _IMAGELIST* HIMAGELIST;

#define ILC_MASK 0x0001
// Zero, so it cannot be tested as a bit. The other colour values equal their depth in bits, for
// example 0x18 for 24, and ILC_MASK may be added to them.
#define ILC_COLOR 0x0000
#define ILC_COLOR4 0x0004
#define ILC_COLOR8 0x0008
#define ILC_COLOR16 0x0010
#define ILC_COLOR24 0x0018
#define ILC_COLOR32 0x0020

// cInitial reserves room and adds no images; cGrow is how many places to add when the list is
// full.
WIN32_EXPORT HIMAGELIST WINAPI ImageList_Create(int cx, int cy, UINT flags, int cInitial, int cGrow);
WIN32_EXPORT BOOL WINAPI ImageList_Destroy(HIMAGELIST himl);
// Replaces image i, or adds one for i == -1; the image's index, else -1.
WIN32_EXPORT int WINAPI ImageList_ReplaceIcon(HIMAGELIST himl, int i, HICON hicon);
WIN32_EXPORT int WINAPI ImageList_GetImageCount(HIMAGELIST himl);
WIN32_EXPORT BOOL WINAPI ImageList_GetIconSize(HIMAGELIST himl, int* cx, int* cy);
// Passing -1 asks for an append, so the result is the new image's index, the number an item stores
// in iImage.
#define ImageList_AddIcon(himl, hicon) ImageList_ReplaceIcon(himl, -1, hicon)

// ---- the tree view --------------------------------------------------------------

#define WC_TREEVIEWA "SysTreeView32"
#define WC_TREEVIEW WC_TREEVIEWA

#define TVS_HASBUTTONS 0x0001
#define TVS_HASLINES 0x0002
#define TVS_LINESATROOT 0x0004
#define TVS_EDITLABELS 0x0008
#define TVS_DISABLEDRAGDROP 0x0010
#define TVS_SHOWSELALWAYS 0x0020

typedef struct _TREEITEM* HTREEITEM;

// These four stand in for item handles. In 32 bits they are FFFF0000h to FFFF0003h, and must not
// be dereferenced or used as real items. TVI_ROOT is a parent; the other three are positions for
// hInsertAfter.
#define TVI_ROOT ((HTREEITEM)(ULONG_PTR)-0x10000)
#define TVI_FIRST ((HTREEITEM)(ULONG_PTR)-0x0FFFF)
#define TVI_LAST ((HTREEITEM)(ULONG_PTR)-0x0FFFE)
#define TVI_SORT ((HTREEITEM)(ULONG_PTR)-0x0FFFD)

#define TVIF_TEXT 0x0001
#define TVIF_IMAGE 0x0002
#define TVIF_PARAM 0x0004
#define TVIF_STATE 0x0008
#define TVIF_HANDLE 0x0010
#define TVIF_SELECTEDIMAGE 0x0020
#define TVIF_CHILDREN 0x0040

#define TVIS_SELECTED 0x0002
#define TVIS_BOLD 0x0010
#define TVIS_EXPANDED 0x0020
#define TVIS_EXPANDEDONCE 0x0040

// mask selects the members that are read or written; the rest are ignored.
typedef struct tagTVITEMA {
    UINT mask;
    HTREEITEM hItem;
    UINT state;
    // Limits which bits of state are meant. To make an item bold without touching its expansion,
    // set both state and stateMask to TVIS_BOLD.
    UINT stateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    int iSelectedImage;
    int cChildren;
    LPARAM lParam;
} TVITEMA, *LPTVITEMA, TVITEM, *LPTVITEM;

typedef struct tagTVINSERTSTRUCTA {
    HTREEITEM hParent;
    HTREEITEM hInsertAfter;
    TVITEMA item;
} TVINSERTSTRUCTA, *LPTVINSERTSTRUCTA, TVINSERTSTRUCT, *LPTVINSERTSTRUCT;

typedef struct tagNMTREEVIEWA {
    NMHDR hdr;
    UINT action;
    TVITEMA itemOld;
    TVITEMA itemNew;
    POINT ptDrag;
} NMTREEVIEWA, *LPNMTREEVIEWA, NMTREEVIEW, *LPNMTREEVIEW;

// For TVN_ENDLABELEDITA, item.pszText is null when the user cancelled, so check it before reading
// the new label.
typedef struct tagTVDISPINFOA {
    NMHDR hdr;
    TVITEMA item;
} NMTVDISPINFOA, *LPNMTVDISPINFOA, TV_DISPINFO, NMTVDISPINFO, *LPNMTVDISPINFO;

#define TV_FIRST 0x1100
#define TVM_INSERTITEMA (TV_FIRST + 0)
#define TVM_DELETEITEM (TV_FIRST + 1)
#define TVM_EXPAND (TV_FIRST + 2)
#define TVM_GETCOUNT (TV_FIRST + 5)
#define TVM_GETIMAGELIST (TV_FIRST + 8)
#define TVM_SETIMAGELIST (TV_FIRST + 9)
#define TVM_GETNEXTITEM (TV_FIRST + 10)
#define TVM_SELECTITEM (TV_FIRST + 11)
#define TVM_GETITEMA (TV_FIRST + 12)
#define TVM_SETITEMA (TV_FIRST + 13)
#define TVM_EDITLABELA (TV_FIRST + 14)
#define TVM_GETEDITCONTROL (TV_FIRST + 15)
#define TVM_ENDEDITLABELNOW (TV_FIRST + 22)
#define TVM_INSERTITEM TVM_INSERTITEMA
#define TVM_GETITEM TVM_GETITEMA
#define TVM_SETITEM TVM_SETITEMA
#define TVM_EDITLABEL TVM_EDITLABELA

#define TVE_COLLAPSE 0x0001
#define TVE_EXPAND 0x0002
// The action is a number although 3 equals collapse and expand together; compare it for equality.
#define TVE_TOGGLE 0x0003

#define TVSIL_NORMAL 0
#define TVSIL_STATE 2

#define TVGN_ROOT 0x0000
#define TVGN_NEXT 0x0001
#define TVGN_PREVIOUS 0x0002
#define TVGN_PARENT 0x0003
// TVGN_ROOT, then TVGN_CHILD to go down and TVGN_NEXT to go across, visits the entire tree; a null
// handle ends each chain.
#define TVGN_CHILD 0x0004
// The caret is the selected item.
#define TVGN_CARET 0x0009

#define TVC_UNKNOWN 0x0000
#define TVC_BYMOUSE 0x0001
#define TVC_BYKEYBOARD 0x0002

// Wraps to FFFFFE70h, so TVN_SELCHANGEDA is FFFFFE6Eh. The range stays clear of the tab control's
// and the property sheet's codes.
#define TVN_FIRST (0U - 400U)
// A TRUE answer stops the selection from moving; TVN_SELCHANGEDA only reports a move already made.
#define TVN_SELCHANGINGA (TVN_FIRST - 1)
#define TVN_SELCHANGEDA (TVN_FIRST - 2)
#define TVN_ITEMEXPANDEDA (TVN_FIRST - 6)
#define TVN_DELETEITEMA (TVN_FIRST - 9)
#define TVN_BEGINLABELEDITA (TVN_FIRST - 10)
// The answer decides whether the edited text is kept: TRUE accepts it, FALSE restores the old
// label.
#define TVN_ENDLABELEDITA (TVN_FIRST - 11)
#define TVN_SELCHANGING TVN_SELCHANGINGA
#define TVN_SELCHANGED TVN_SELCHANGEDA
#define TVN_ITEMEXPANDED TVN_ITEMEXPANDEDA
#define TVN_DELETEITEM TVN_DELETEITEMA
#define TVN_BEGINLABELEDIT TVN_BEGINLABELEDITA
#define TVN_ENDLABELEDIT TVN_ENDLABELEDITA

#ifdef __cplusplus
}
#endif
