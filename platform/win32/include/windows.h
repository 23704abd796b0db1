// The Win32 subset the system uses, in the stand-in platform's own form.
#pragma once

#include "windef.h"
#include "winerror.h"
#include "winbase.h"
#include "winreg.h"
#include "winsvc.h"
#include "winfile.h"
#include "winuser.h"
#include "windlg.h"
#include "winmodule.h"
#include "winver.h"
#include "winioctl.h"
#include "winnls.h"
#include "wincomm.h"
#include "nb30.h"
#include "rpc.h"
