// Security attributes for the named objects that the processes of every
// user share.
#pragma once

#include <windows.h>

// On Windows NT the attributes carry the process-wide descriptor with a NULL
// DACL, so that every user's process can open the object; on Windows 9x they
// carry no descriptor. False when the descriptor cannot be built.
bool InitNullDaclSecurity(SECURITY_ATTRIBUTES* attributes, BOOL inherit);
