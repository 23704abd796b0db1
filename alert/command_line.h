// The alert program's command line: /C closes the running agent, /L opens
// its settings, /D ... DEBUG runs without the service layer.
#pragma once

#include <windows.h>

// Handles every switch on `line` in order; `run` becomes FALSE for /C and
// /L. /D upper-cases the rest of the line in place.
void ParseAlertCommandLine(LPSTR line, BOOL& run);

// Whether the caller may stop or reconfigure the agent: on Windows NT an
// administrator or the system account, on Windows 9x everyone.
BOOL CallerMayChangeAgent();
