// Opening a page in the browser the system associates with .htm files (the
// alert dialog's Diagnostics button).
#pragma once

#include <windows.h>

#include <string>

// The longest command line the browser is started with.
inline constexpr std::size_t kMaxBrowserCommand = 260;

// The command that opens `url` with the open command of the .htm class:
// the association's program, quoted, with the arguments before its "%1",
// and the URL quoted in place of "%1" (and of the rest). False when there
// is no association, when the program is not named by a full path, when the
// URL holds a quote or a control character, or when the command would be
// longer than kMaxBrowserCommand.
bool BuildBrowserCommand(LPCSTR url, std::string& command);

// Starts that command; TRUE when the browser could be started.
BOOL OpenUrlWithHtmBrowser(LPCSTR url);
