// TORVELIN.EXE: the alert program's one application object.
#include "alert_app.h"

CAlertApp theApp;
