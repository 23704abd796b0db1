// The chassis kind until the security family brings its own: the same
// declarations as the security family's header, so that the callers need
// only swap the include when it lands.
#pragma once

#include <windows.h>

// The chassis kind of the maker's BIOS information table (item 7, data
// byte 2); 0 when the table does not give it.
BYTE GetChassisKind();
inline bool IsPortableChassis() { return GetChassisKind() == 2; }
