// ZOPHIRET.EXE: the tray program's one application object.
#include "admin_helper_app.h"

CAdminHelperApp theApp;
