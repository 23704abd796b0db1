/*
 * Shows one alert in a topmost window that manages its own life: ShowAlertDialog allocates the
 * object, CreateModeless makes the window, and PostNcDestroy deletes the object once the window
 * has gone. Opening fills the controls, chooses the text font and then moves and resizes
 * everything by that font's line height. For the power-off kind a timer drives OnTimer, which cuts
 * the slot's power at zero. In a modeless dialog OK, Cancel and Diagnostics go through Close,
 * which reports to the frame and destroys the window.
 */
#include "alert_dialog.h"

#include <commdlg.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "alert_dialog_ids.h"
#include "local_alerts.h"
#include "main_frame.h"
#include "mfc_app.h"
#include "open_url.h"
#include "program_utilities.h"
#include "vrnpccrd.h"

namespace {

constexpr LPCSTR kWebSnapinKeys[] = {
    "Software\\Varnel\\Varnel Web Snapin\\VrnDfwWebAgent",
    "Software\\Varnel\\Varnel Web Snapin\\VrnDmiWebMgmt",
};

// The program's picture, loaded once and shared by every dialog.
HBITMAP ProgramPicture() {
  // The static is set at the first call, and a failed load is remembered as null too. LR_SHARED
  // leaves the bitmap to the system, so no dialog may delete it.
  static HBITMAP picture = static_cast<HBITMAP>(::LoadImageA(
      mfc::ResourceModule(), MAKEINTRESOURCEA(IDB_ALERT_PICTURE), IMAGE_BITMAP, 0, 0,
      LR_SHARED | LR_LOADMAP3DCOLORS | LR_LOADTRANSPARENT));
  return picture;
}

// A control's rectangle in the dialog's client area.
RECT ClientRectOf(const CWnd* dialog, int id) {
  // A missing control gives an all-zero rectangle, and Place skips the same missing control, so
  // callers need no check of their own.
  RECT rect{};
  if (CWnd* control = dialog->GetDlgItem(id); control != nullptr) {
    control->GetWindowRect(&rect);
    dialog->ScreenToClient(&rect);
  }
  return rect;
}

void Place(CWnd* dialog, int id, const RECT& rect) {
  if (CWnd* control = dialog->GetDlgItem(id); control != nullptr)
    control->MoveWindow(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
}

void ShowControl(CWnd* dialog, int id, BOOL show) {
  if (CWnd* control = dialog->GetDlgItem(id); control != nullptr) {
    control->ShowWindow(show ? SW_SHOW : SW_HIDE);
    // Hiding alone would leave the control answering its access key, so it is disabled along with
    // it.
    control->EnableWindow(show);
  }
}

BOOL HasUrlValue(LPCSTR key_name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  char url[256] = {};
  DWORD size = sizeof url - 1;  // room for the zero a value may lack
  DWORD type = 0;
  LONG status = ::RegQueryValueExA(key, "URL", nullptr, &type, reinterpret_cast<BYTE*>(url), &size);
  ::RegCloseKey(key);
  // A value longer than the buffer fails with ERROR_MORE_DATA and so counts as no URL, as does one
  // that is empty or not REG_SZ.
  return status == ERROR_SUCCESS && type == REG_SZ && size > 0 && url[0] != '\0';
}

// The printable rectangle with an inch of margin on each side, in the
// printer's logical units.
RECT PrintRect(HDC printer) {
  int dpi_x = ::GetDeviceCaps(printer, LOGPIXELSX);
  int dpi_y = ::GetDeviceCaps(printer, LOGPIXELSY);
  int offset_x = ::GetDeviceCaps(printer, PHYSICALOFFSETX);
  int offset_y = ::GetDeviceCaps(printer, PHYSICALOFFSETY);
  int width = ::GetDeviceCaps(printer, PHYSICALWIDTH);
  int height = ::GetDeviceCaps(printer, PHYSICALHEIGHT);
  RECT rect;
  // The inch is measured from the paper's edge, but device coordinates start at the printable
  // area's corner, so the offset is taken off. At 600 dpi with an offset of 150, left is 450; on
  // paper 5100 wide, right is 5100 - 600 - 150 = 4350, unless the printable width is smaller.
  rect.left = std::max(dpi_x - offset_x, 0);
  rect.top = std::max(dpi_y - offset_y, 0);
  rect.right = std::min(width - dpi_x - offset_x, ::GetDeviceCaps(printer, HORZRES));
  rect.bottom = std::min(height - dpi_y - offset_y, ::GetDeviceCaps(printer, VERTRES));
  ::DPtoLP(printer, reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

}  // namespace

// ---- helpers ------------------------------------------------------------------

int CountTextLines(LPCSTR text) {
  if (text == nullptr || *text == '\0') return 0;
  // A trailing line feed counts as one more line: "a\nb" and "a\n" both give 2.
  int lines = 1;
  for (; *text != '\0'; ++text) lines += *text == '\n';
  return lines;
}

BOOL IsDiagnosticsAvailable() {
  for (LPCSTR key : kWebSnapinKeys)
    if (!HasUrlValue(key)) return FALSE;
  return TRUE;
}

BOOL PowerOffPcCard(DWORD slot) {
  // The library takes a byte: a larger unit would name another slot.
  if (slot > 0xFF) return FALSE;
  // GetModuleHandle adds no reference to the library, so only a copy loaded here may be freed at
  // the end.
  HMODULE library = ::GetModuleHandleA(kPcCardLibraryName);
  bool loaded_here = false;
  if (library == nullptr) {
    library = ::LoadLibraryA(kPcCardLibraryName);
    if (library == nullptr) return FALSE;
    loaded_here = true;
  }
  auto set_power = reinterpret_cast<PFNPCCARDSETPOWERSTATE>(
      reinterpret_cast<void*>(::GetProcAddress(library, kPcCardSetPowerState)));
  // A library without the function counts as a failed power-off, the same as a refusal by the
  // function.
  BOOL done = set_power != nullptr && set_power(static_cast<BYTE>(slot), kPcCardPowerOff) == kPcCardOk;
  if (loaded_here) ::FreeLibrary(library);
  return done;
}

// ---- the dialog ---------------------------------------------------------------

BEGIN_MESSAGE_MAP(CAlertDialog, CDialog)
  ON_COMMAND(IDC_ALERT_PRINT, OnPrint)
  ON_WM_TIMER()
  ON_COMMAND(IDC_ALERT_DIAGNOSTICS, OnDiagnostics)
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CAlertDialog::CAlertDialog(LPCSTR title, LPCSTR message, LPCSTR actions, LPCSTR details, CWnd* parent)
    : CDialog(IDD_ALERT_DIALOG, parent),
      m_strTitle(title != nullptr ? title : ""),
      m_strMessage(message != nullptr ? message : ""),
      m_strDetails(CutDetails(details != nullptr ? details : "")),
      m_strActions(actions != nullptr ? actions : ""),
      m_hFrame(parent != nullptr ? parent->m_hWnd : nullptr) {
  // Taken from the members, so the saved alert has the cut details and empty strings for nulls. It
  // is written even if the window cannot be created afterwards.
  AlertDialogTexts texts{m_strTitle, m_strMessage, m_strActions, m_strDetails};
  SaveLastAlert(texts);
}

CAlertDialog::~CAlertDialog() {
  // PostNcDestroy clears the handle when it frees the font, so the font is never deleted twice.
  if (m_hFont != nullptr) ::DeleteObject(m_hFont);
}

BOOL CAlertDialog::CreateModeless(DWORD kind, DWORD unit) {
  // Both must be set before Create, because OnInitDialog runs inside it and chooses the layout and
  // the countdown by the kind.
  m_dwKind = kind;
  m_dwUnit = unit;
  // On failure m_bModeless is still FALSE, so PostNcDestroy does not delete the object and the
  // caller must.
  if (!Create(IDD_ALERT_DIALOG, m_pParentWnd)) return FALSE;
  // From here the window owns the object.
  m_bModeless = TRUE;
  return TRUE;
}

void CAlertDialog::SetDetails(const CString& details) {
  m_strDetails = CutDetails(details);
  // Without a window the text is only stored; the data exchange puts it into the control when the
  // dialog opens.
  if (m_hWnd == nullptr) return;
  SetDlgItemText(IDC_ALERT_DETAILS, m_strDetails);
}

void CAlertDialog::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, IDC_ALERT_RESULT, m_wndResult);
  DDX_Control(pDX, IDC_ALERT_COUNTDOWN, m_wndCountdown);
  DDX_Text(pDX, IDC_ALERT_MESSAGE, m_strMessage);
  DDX_Text(pDX, IDC_ALERT_DETAILS, m_strDetails);
  DDX_Text(pDX, IDC_ALERT_ACTIONS, m_strActions);
}

BOOL CAlertDialog::OnInitDialog() {
  // The base call runs the data exchange, which fills the three texts and attaches m_wndResult and
  // m_wndCountdown to their controls.
  CDialog::OnInitDialog();
  if (HBITMAP picture = ProgramPicture(); picture != nullptr)
    SendDlgItemMessageA(m_hWnd, IDC_ALERT_PICTURE, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(picture));
  if (HICON icon = ::LoadIconA(mfc::ResourceModule(), MAKEINTRESOURCEA(IDR_ALERT_ICON)); icon != nullptr) {
    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  SetDlgItemText(IDC_ALERT_PRINT, LoadAlertText(IDS_ALERT_PRINT));
  SetDlgItemText(IDC_ALERT_DIAGNOSTICS, LoadAlertText(IDS_ALERT_DIAGNOSTICS));

  if (m_dwKind == kPowerOffDialogKind) {
    ShowControl(this, IDC_ALERT_PROGRESS, TRUE);
    // The first tick comes a second later, so the full time is shown by hand before the control
    // becomes visible.
    ShowCountdown(kPowerOffSeconds);
    ShowControl(this, IDC_ALERT_COUNTDOWN, TRUE);
    m_dwCountdownStart = ::GetTickCount();
    m_nTimer = SetTimer(kCountdownTimer, 1000);
    // With a range of 0 to 120 the bar's position is simply the number of seconds gone.
    SendDlgItemMessageA(m_hWnd, IDC_ALERT_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, kPowerOffSeconds));
  }
  SetWindowText(m_strTitle);

  // The font comes first: LayOut multiplies by the line height that CreateTextFont measures.
  CreateTextFont();
  LayOut();

  CProbeScope probes;
  GetDlgItem(IDC_ALERT_PRINT)->EnableWindow(probes.HasDefaultPrinter());
  GetDlgItem(IDC_ALERT_DIAGNOSTICS)->EnableWindow(IsDiagnosticsAvailable());
  // Must follow the setting of the button's label, which it measures, and LayOut, whose new window
  // height it keeps.
  WidenForDiagnostics();
  // Centred at its final size, so that a tall details text stays on the screen.
  CenterWindow(CWnd::FromHandle(::GetDesktopWindow()));

  SetForegroundWindow();
  ::SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  ShowWindow(SW_SHOW);
  ::MessageBeep(MB_ICONEXCLAMATION);
  return TRUE;
}

void CAlertDialog::CreateTextFont() {
  // Starts from the dialog's own font and changes only the weight, so the three texts match the
  // other controls but are never bold.
  LOGFONTA face{};
  auto dialog_font = reinterpret_cast<HFONT>(SendMessage(WM_GETFONT));
  if (dialog_font == nullptr || ::GetObjectA(dialog_font, sizeof face, &face) == 0) {
    // The template's own font: MS Sans Serif 8 at the screen's 96 dpi.
    face = LOGFONTA{};
    // Points to pixels, rounded by adding half of 72: (768 + 36) / 72 = 11. The minus sign asks
    // for character height rather than cell height.
    face.lfHeight = -(8 * 96 + 36) / 72;
    std::strncpy(face.lfFaceName, "MS Sans Serif", LF_FACESIZE - 1);
  }
  face.lfWeight = FW_NORMAL;
  m_hFont = ::CreateFontIndirectA(&face);
  // The controls then keep the template's font and the line height stays 0, so LayOut adds no room
  // for the details.
  if (m_hFont == nullptr) return;
  for (int id : {IDC_ALERT_MESSAGE, IDC_ALERT_ACTIONS, IDC_ALERT_DETAILS})
    SendDlgItemMessageA(m_hWnd, id, WM_SETFONT, reinterpret_cast<WPARAM>(m_hFont), TRUE);
  HDC dc = ::GetDC(m_hWnd);
  // A fresh device context holds the system font, so the new one must be selected before measuring
  // and the old one put back before release.
  HGDIOBJ old = ::SelectObject(dc, m_hFont);
  TEXTMETRICA metrics{};
  if (::GetTextMetricsA(dc, &metrics)) {
    m_nCharWidth = metrics.tmAveCharWidth;
    m_nLineHeight = metrics.tmHeight + metrics.tmExternalLeading;
  }
  ::SelectObject(dc, old);
  ::ReleaseDC(m_hWnd, dc);
}

void CAlertDialog::LayOut() {
  int lines = CountTextLines(m_strDetails);
  int h = m_nLineHeight;
  // The room the details need beyond their template height: three lines at 13 pixels give 39.
  int grow = lines * h;
  RECT details = ClientRectOf(this, IDC_ALERT_DETAILS);
  RECT progress = ClientRectOf(this, IDC_ALERT_PROGRESS);
  RECT window;
  GetWindowRect(&window);
  int height_change = 0;
  if (lines == 0) ShowControl(this, IDC_ALERT_DETAILS, FALSE);
  // Without a countdown the picture just moves down, and the window gains the details' room but
  // loses the bar's height and two lines. With 39 for the details, a bar 15 high and lines of 13,
  // the change is 39 - (15 + 26) = -2, so the window shrinks slightly.
  if (m_dwKind != kPowerOffDialogKind) {
    if (lines > 0) {
      details.bottom += grow;
      Place(this, IDC_ALERT_DETAILS, details);
      RECT picture = ClientRectOf(this, IDC_ALERT_PICTURE);
      ::OffsetRect(&picture, 0, grow);
      Place(this, IDC_ALERT_PICTURE, picture);
    }
    // This kind has no countdown: its room goes.
    height_change = grow - ((progress.bottom - progress.top) + 2 * h);
  } else if (lines > 0) {
    details.bottom += grow;
    Place(this, IDC_ALERT_DETAILS, details);
    // The controls are placed from the top down, each from the one above. With the moved
    // countdown's top at 100 and lines of 13, the bar's top lands at 100 + 26 - 2 = 124, whatever
    // it was before.
    RECT countdown = ClientRectOf(this, IDC_ALERT_COUNTDOWN);
    ::OffsetRect(&countdown, 0, grow + 5);
    Place(this, IDC_ALERT_COUNTDOWN, countdown);
    ::OffsetRect(&progress, 0, countdown.top + 2 * h - 2 - progress.top);
    Place(this, IDC_ALERT_PROGRESS, progress);
    RECT picture = ClientRectOf(this, IDC_ALERT_PICTURE);
    picture.top = progress.top;
    picture.bottom = progress.bottom;
    Place(this, IDC_ALERT_PICTURE, picture);
    // The result text takes the bar's place, two lines high; the two are not seen together, since
    // OnTimer hides the bar before it shows the result.
    RECT result = ClientRectOf(this, IDC_ALERT_RESULT);
    result.top = progress.top;
    result.bottom = progress.top + 2 * h;
    Place(this, IDC_ALERT_RESULT, result);
    height_change = grow;
  }
  if (height_change != 0)
    MoveWindow(window.left, window.top, window.right - window.left, window.bottom - window.top + height_change);
}

void CAlertDialog::WidenForDiagnostics() {
  CWnd* button = GetDlgItem(IDC_ALERT_DIAGNOSTICS);
  if (button == nullptr) return;
  char text[129] = {};
  int length = button->GetWindowText(text, sizeof text);
  HDC dc = ::GetDC(button->m_hWnd);
  // Measured in the button's own font, since the width in the system font would be a different
  // one.
  HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(button->SendMessage(WM_GETFONT)));
  SIZE extent{};
  BOOL measured = ::GetTextExtentPoint32A(dc, text, length, &extent);
  ::SelectObject(dc, old);
  ::ReleaseDC(button->m_hWnd, dc);
  RECT client;
  button->GetClientRect(&client);
  // A label 120 wide in a button 100 wide gives 20, and both the button and the window grow by
  // that much. Zero or less means the label already fits.
  int wider = extent.cx - (client.right - client.left);
  if (!measured || wider <= 0) return;
  RECT rect = ClientRectOf(this, IDC_ALERT_DIAGNOSTICS);
  rect.right += wider;
  Place(this, IDC_ALERT_DIAGNOSTICS, rect);
  RECT window;
  GetWindowRect(&window);
  MoveWindow(window.left, window.top, window.right - window.left + wider, window.bottom - window.top);
}

void CAlertDialog::ShowCountdown(DWORD left) {
  SetDlgItemText(IDC_ALERT_COUNTDOWN, FormatAlertText(IDS_ALERT_COUNTDOWN, "d", static_cast<int>(left)));
}

void CAlertDialog::OnTimer(UINT_PTR nIDEvent) {
  // KillTimer does not remove a tick already in the queue, so a late one must be ignored here or
  // it could power the slot off a second time.
  if (nIDEvent != kCountdownTimer || m_nTimer == 0 || m_bClosing) return;
  // Time is taken from the clock, not by counting ticks, which can come late or be merged. The
  // unsigned difference also survives the counter's wrap: from 0xFFFFFF00 to 0x000002E8 is 1000
  // ms, one second.
  DWORD elapsed = (::GetTickCount() - m_dwCountdownStart) / 1000;
  if (elapsed < kPowerOffSeconds) {
    ShowCountdown(kPowerOffSeconds - elapsed);
    SendDlgItemMessageA(m_hWnd, IDC_ALERT_PROGRESS, PBM_SETPOS, elapsed, 0);
    return;
  }
  ShowCountdown(0);
  SendDlgItemMessageA(m_hWnd, IDC_ALERT_PROGRESS, PBM_SETPOS, kPowerOffSeconds, 0);
  // Stopped before the power-off so that no further tick repeats it. The dialog then stays open
  // with the result until it is closed.
  StopCountdown();
  GetDlgItem(IDC_ALERT_PROGRESS)->ShowWindow(SW_HIDE);
  BOOL off = PowerOffPcCard(m_dwUnit);
  m_wndResult.SetWindowText(LoadAlertText(off ? IDS_ALERT_POWERED_OFF : IDS_ALERT_POWER_OFF_FAILED));
  m_wndResult.EnableWindow(TRUE);
  m_wndResult.ShowWindow(SW_SHOW);
}

void CAlertDialog::StopCountdown() {
  // The zero marks a stopped timer, so OnTimer, Close and OnDestroy can each call this without
  // regard to the others.
  if (m_nTimer == 0) return;
  KillTimer(m_nTimer);
  m_nTimer = 0;
}

void CAlertDialog::Close() {
  // Telling the frame and destroying the window can both lead back here; the flag keeps it to one
  // report and one destruction.
  if (m_bClosing) return;
  m_bClosing = TRUE;
  // Closing early does not cancel the power-off: the slot is switched off at once instead of at
  // zero.
  if (m_dwKind == kPowerOffDialogKind) {
    StopCountdown();
    PowerOffPcCard(m_dwUnit);
  }
  // Sent, not posted, so the frame has handled the report while the window and its object still
  // exist.
  if (m_hFrame != nullptr)
    ::SendMessageA(m_hFrame, WM_ALERT_WINDOW_CLOSED, m_dwKind, static_cast<LPARAM>(m_dwUnit));
  // This ends in PostNcDestroy, which deletes a modeless dialog, so no member may be touched after
  // it.
  DestroyWindow();
}

void CAlertDialog::OnOK() {
  if (m_bModeless) Close();
  else CDialog::OnOK();
}

void CAlertDialog::OnCancel() {
  if (m_bModeless) Close();
  else CDialog::OnCancel();
}

void CAlertDialog::OnDiagnostics() {
  OpenUrlWithHtmBrowser(kDiagnosticsUrl);
  // Comes last because it may delete the object. For the power-off kind it also switches the slot
  // off, as any other closing by the user does.
  OnOK();
}

void CAlertDialog::OnPrint() {
  PRINTDLGA setup{};
  setup.lStructSize = sizeof setup;
  setup.hwndOwner = m_hWnd;
  setup.Flags = PD_NOSELECTION | PD_NOPAGENUMS | PD_HIDEPRINTTOFILE | PD_USEDEVMODECOPIES | PD_RETURNDC;
  // Cancelling lands here too, so the user gets no failure message for it.
  if (!::PrintDlgA(&setup)) return;
  // Every step is checked: a document that fails is abandoned, so nothing
  // half printed stays queued, and the user hears that it was not printed.
  bool printed = false;
  if (HDC printer = setup.hDC; printer != nullptr) {
    RECT rect = PrintRect(printer);
    // Built from the members, so details changed by SetDetails while the dialog was open are the
    // ones printed.
    CString text = m_strTitle + "\n\n" + m_strMessage + "\n\n" + m_strActions + "\n\n" + m_strDetails;
    DOCINFOA document{};
    document.cbSize = sizeof document;
    document.lpszDocName = "";
    if (::StartDocA(printer, &document) > 0) {
      // The chain stops at the first step that fails, and only a complete page reaches EndDoc.
      bool drawn = ::StartPage(printer) > 0 &&
                   ::DrawTextA(printer, text, text.GetLength(), &rect, DT_WORDBREAK | DT_EXPANDTABS) != 0 &&
                   ::EndPage(printer) > 0;
      printed = drawn && ::EndDoc(printer) > 0;
      if (!drawn) ::AbortDoc(printer);
    }
    ::DeleteDC(printer);
  }
  // The print dialog allocated both blocks because they went in as null, and freeing them falls to
  // the caller.
  if (setup.hDevMode != nullptr) ::GlobalFree(setup.hDevMode);
  if (setup.hDevNames != nullptr) ::GlobalFree(setup.hDevNames);
  if (!printed) ::MessageBoxA(m_hWnd, kPrintFailedText, m_strTitle, MB_OK | MB_ICONEXCLAMATION);
}

void CAlertDialog::OnDestroy() {
  // Going with its owner, too: no countdown outlives the window.
  StopCountdown();
  // A window destroyed along with its owner gets here without Close, so it sends no report and
  // does not power the slot off.
  m_bClosing = TRUE;
  CDialog::OnDestroy();
}

void CAlertDialog::PostNcDestroy() {
  // By now the controls that used the font are gone, so it can be deleted.
  if (m_hFont != nullptr) {
    ::DeleteObject(m_hFont);
    m_hFont = nullptr;
  }
  // Has to be the last statement. A dialog whose creation failed is left for ShowAlertDialog to
  // delete.
  if (m_bModeless) delete this;
}

// ---- what the local alerts call -----------------------------------------------

CWnd* ShowAlertDialog(CWnd* frame, const AlertDialogTexts& texts, DWORD kind, DWORD unit) {
  // The nothrow form returns null instead of throwing, which is what lets the message box below
  // report the shortage.
  auto* dialog = new (std::nothrow) CAlertDialog(texts.title, texts.message, texts.actions, texts.details, frame);
  if (dialog == nullptr) {
    ::MessageBoxA(frame != nullptr ? frame->m_hWnd : nullptr, "Out of memory.", nullptr, MB_OK);
    return nullptr;
  }
  if (!dialog->CreateModeless(kind, unit)) {
    delete dialog;
    return nullptr;
  }
  // The pointer is good only until the window closes, as the object deletes itself then; the
  // closing message tells the frame when.
  return dialog;
}

void SetAlertDialogDetails(CWnd* dialog, const CString& details) {
  // A null pointer or a window of another class fails the cast and is ignored.
  if (auto* alert = dynamic_cast<CAlertDialog*>(dialog); alert != nullptr) alert->SetDetails(details);
}
