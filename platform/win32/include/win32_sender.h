// Who sent or posted the message a window procedure is running now: a call
// of this platform's own, which the real API does not have. A window
// procedure that acts on requests from other programs uses it to check the
// requester's rights and whether a pointer in lParam is its own.
#pragma once

#include "windows.h"

typedef struct _MESSAGE_SENDER {
    DWORD dwProcessId;  // 0: from outside the machine (its tool)
    DWORD dwThreadId;
    DWORD dwRights;     // SENDER_* bits
} MESSAGE_SENDER, *LPMESSAGE_SENDER;

#define SENDER_SYSTEM_ACCOUNT 0x1
// The system account, an administrator; on Windows 9x every sender.
#define SENDER_ADMINISTRATOR 0x2
#define SENDER_SAME_ACCOUNT 0x4  // runs as the receiving process's account
#define SENDER_OUTSIDE 0x8       // the machine's tool

WIN32_BEGIN_DECLS

// FALSE outside a window procedure. A message the thread dispatched
// without having taken it from its queue, or sent to its own window
// directly, counts as its own.
WIN32_EXPORT BOOL WINAPI GetMessageSender(LPMESSAGE_SENDER lpSender);

WIN32_END_DECLS
