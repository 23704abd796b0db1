// The common print dialog and the printer's device mode and names.
//
// The machine has at most one printer (its description says whether), and
// it is the default one. The machine is headless: the print dialog is
// answered at once with its OK button for that printer, and leaves a line in
// the machine log.
#pragma once

#include "windef.h"
#include "wingdi.h"

// Lays out the data that a program and PrintDlgA exchange. The caller fills a PRINTDLGA; the
// printer's settings and names travel beside it in two global memory blocks, a DEVMODEA behind
// hDevMode and a DEVNAMES behind hDevNames. Flags selects the pages and asks for a device context
// in hDC. In Win32 a FALSE result covers both a cancelled and a failed dialog, and
// CommDlgExtendedError, called next, tells them apart: it gives zero for a cancel.
#define CCHDEVICENAME 32
#define CCHFORMNAME 32

typedef struct _devicemodeA {
    BYTE dmDeviceName[CCHDEVICENAME];
    WORD dmSpecVersion;
    WORD dmDriverVersion;
    WORD dmSize;
    WORD dmDriverExtra;
    DWORD dmFields;
    short dmOrientation;
    short dmPaperSize;
    short dmPaperLength;
    short dmPaperWidth;
    short dmScale;
    short dmCopies;
    short dmDefaultSource;
    short dmPrintQuality;
    short dmColor;
    short dmDuplex;
    short dmYResolution;
    short dmTTOption;
    short dmCollate;
    BYTE dmFormName[CCHFORMNAME];
    WORD dmLogPixels;
    DWORD dmBitsPerPel;
    DWORD dmPelsWidth;
    DWORD dmPelsHeight;
    DWORD dmDisplayFlags;
    DWORD dmDisplayFrequency;
    DWORD dmICMMethod;
    DWORD dmICMIntent;
    DWORD dmMediaType;
    DWORD dmDitherType;
    DWORD dmReserved1;
    DWORD dmReserved2;
} DEVMODEA, *PDEVMODEA, *LPDEVMODEA, DEVMODE, *LPDEVMODE;

#define DM_SPECVERSION 0x0400
// The DM_ bits from here to DM_YRESOLUTION go into dmFields and say which members hold a value; a
// member whose bit is clear is to be ignored, whatever it contains.
#define DM_ORIENTATION 0x00000001L
#define DM_PAPERSIZE 0x00000002L
#define DM_COPIES 0x00000100L
#define DM_PRINTQUALITY 0x00000400L
#define DM_YRESOLUTION 0x00002000L
#define DMORIENT_PORTRAIT 1
#define DMPAPER_LETTER 1

// The three offsets count characters from the start of this structure, and the strings they lead
// to follow it in the same block. The first string can therefore start no earlier than offset 8.
typedef struct tagDEVNAMES {
    WORD wDriverOffset;
    WORD wDeviceOffset;
    WORD wOutputOffset;
    WORD wDefault;
} DEVNAMES, *LPDEVNAMES;

#define DN_DEFAULTPRN 0x0001

typedef UINT_PTR(CALLBACK* LPPRINTHOOKPROC)(HWND, UINT, WPARAM, LPARAM);
typedef UINT_PTR(CALLBACK* LPSETUPHOOKPROC)(HWND, UINT, WPARAM, LPARAM);

#pragma pack(push, 1)
// Byte packing matters here: the five WORDs starting at offset 24 end at 34, so hInstance sits at
// 34 instead of being padded to 36, and the size is 66 instead of 68.
typedef struct tagPDA {
    DWORD lStructSize;
    HWND hwndOwner;
    HGLOBAL hDevMode;
    HGLOBAL hDevNames;
    HDC hDC;
    DWORD Flags;
    WORD nFromPage;
    WORD nToPage;
    WORD nMinPage;
    WORD nMaxPage;
    WORD nCopies;
    HINSTANCE hInstance;
    LPARAM lCustData;
    LPPRINTHOOKPROC lpfnPrintHook;
    LPSETUPHOOKPROC lpfnSetupHook;
    LPCSTR lpPrintTemplateName;
    LPCSTR lpSetupTemplateName;
    HGLOBAL hPrintTemplate;
    HGLOBAL hSetupTemplate;
} PRINTDLGA, *LPPRINTDLGA, PRINTDLG, *LPPRINTDLG;
#pragma pack(pop)

#ifdef __cplusplus
// Natural alignment already gives this layout: 32 name bytes and four WORDs put dmFields at 40,
// and thirteen shorts from 44 put dmFormName at 70. The offsets of PRINTDLGA below also need
// 4-byte pointers and handles.
static_assert(sizeof(DEVMODEA) == 148 && offsetof(DEVMODEA, dmFields) == 40 &&
              offsetof(DEVMODEA, dmOrientation) == 44 && offsetof(DEVMODEA, dmFormName) == 70 &&
              offsetof(DEVMODEA, dmLogPixels) == 102);
static_assert(sizeof(DEVNAMES) == 8);
static_assert(sizeof(PRINTDLGA) == 66 && offsetof(PRINTDLGA, Flags) == 20 && offsetof(PRINTDLGA, nCopies) == 32 &&
              offsetof(PRINTDLGA, hInstance) == 34 && offsetof(PRINTDLGA, hSetupTemplate) == 62);
#endif

// PrintDlg flags
#define PD_ALLPAGES 0x00000000
// PD_ALLPAGES is zero and cannot be tested with a mask; it is the case where neither this bit nor
// PD_PAGENUMS is set.
#define PD_SELECTION 0x00000001
#define PD_PAGENUMS 0x00000002
#define PD_NOSELECTION 0x00000004
#define PD_NOPAGENUMS 0x00000008
#define PD_COLLATE 0x00000010
#define PD_PRINTTOFILE 0x00000020
#define PD_PRINTSETUP 0x00000040
#define PD_NOWARNING 0x00000080
#define PD_RETURNDC 0x00000100
#define PD_RETURNIC 0x00000200
#define PD_RETURNDEFAULT 0x00000400
#define PD_SHOWHELP 0x00000800
// This name and the next are the same bit, so code cannot tell which one a caller used.
#define PD_USEDEVMODECOPIES 0x00040000
#define PD_USEDEVMODECOPIESANDCOLLATE 0x00040000
#define PD_DISABLEPRINTTOFILE 0x00080000
#define PD_HIDEPRINTTOFILE 0x00100000
#define PD_NONETWORKBUTTON 0x00200000

// CommDlgExtendedError
#define CDERR_STRUCTSIZE 0x0001
#define CDERR_INITIALIZATION 0x0002
#define CDERR_MEMALLOCFAILURE 0x0009
#define PDERR_RETDEFFAILURE 0x1003
#define PDERR_NODEVICES 0x1007
#define PDERR_NODEFAULTPRN 0x1008
#define PDERR_PRINTERNOTFOUND 0x100B

WIN32_BEGIN_DECLS

WIN32_EXPORT BOOL WINAPI PrintDlgA(LPPRINTDLGA pPD);
WIN32_EXPORT DWORD WINAPI CommDlgExtendedError(void);

WIN32_END_DECLS

#define PrintDlg PrintDlgA
