/*
 * Scans the command line for slash or dash switches, acts on each as it is met, and reaches an
 * already running agent through broadcast registered messages.
 */
#include "command_line.h"

#include <cctype>
#include <cstring>

#include "main_frame.h"
#include "program_globals.h"

void ParseAlertCommandLine(LPSTR line, BOOL& run) {
  if (line == nullptr) return;
  for (char* p = line; *p != '\0'; ++p) {
    if ((*p != '/' && *p != '-') || p[1] == '\0') continue;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(p[1])));
    if (letter == 'C') {
      run = FALSE;
      if (CallerMayChangeAgent()) PostMessageA(HWND_BROADCAST, RegisterWindowMessageA(kCloseMessageText), 0, 0);
    } else if (letter == 'L') {
      run = FALSE;
      PostMessageA(HWND_BROADCAST, RegisterWindowMessageA(kChangeSettingsMessageText), 0, kChangeSettingsCode);
    } else if (letter == 'D') {
      // Only letter case changes, so the outer loop walks on over the same text and still finds
      // later switches.
      for (char* q = p + 1; *q != '\0'; ++q) *q = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
      if (std::strstr(p + 1, "DEBUG") != nullptr) g_bDebugMode = TRUE;
    }
  }
}
