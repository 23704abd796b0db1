// Until the alert dialog has its window, this stand-in shows each alert as
// lines in the machine log, one per text, with its kind and unit:
//   alert dialog 4/0x4 title: TEXT
// (also message, actions and details, then "details now:" for an update).
// Line feeds, returns and backslashes are written as \n, \r and \\ so that
// a text reads back whole. Each dialog is an object without a window that
// lives as long as the program.
#include "alert_dialog.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "local_alerts.h"

namespace {

class CStandInAlertDialog : public CWnd {
 public:
  CStandInAlertDialog(DWORD kind, DWORD unit) : kind_(kind), unit_(unit) {}

  void Log(const char* what, const CString& text) const {
    char head[64];
    std::snprintf(head, sizeof head, "alert dialog %lu/0x%lX %s: ", static_cast<unsigned long>(kind_),
                  static_cast<unsigned long>(unit_), what);
    CString line = head;
    for (int at = 0; at < text.GetLength(); ++at) {
      char c = text[at];
      if (c == '\n') line += "\\n";
      else if (c == '\r') line += "\\r";
      else if (c == '\\') line += "\\\\";
      else line += c;
    }
    OutputDebugStringA(line);
  }

 private:
  DWORD kind_;
  DWORD unit_;
};

std::mutex g_lock;
std::vector<std::unique_ptr<CStandInAlertDialog>> g_dialogs;

}  // namespace

CWnd* ShowAlertDialog(CWnd*, const AlertDialogTexts& texts, DWORD kind, DWORD unit) {
  SaveLastAlert(texts);
  auto dialog = std::make_unique<CStandInAlertDialog>(kind, unit);
  dialog->Log("title", texts.title);
  dialog->Log("message", texts.message);
  dialog->Log("actions", texts.actions);
  dialog->Log("details", texts.details);
  std::lock_guard<std::mutex> hold(g_lock);
  g_dialogs.push_back(std::move(dialog));
  return g_dialogs.back().get();
}

void SetAlertDialogDetails(CWnd* dialog, const CString& details) {
  if (dialog != nullptr) static_cast<CStandInAlertDialog*>(dialog)->Log("details now", details);
}
