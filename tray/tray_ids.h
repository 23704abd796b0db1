// Resource and command ids of the tray program (the resource script reads
// the #define lines).
#pragma once

#define IDD_TRAY_DIALOG 8121
#define IDR_TRAY_ICON 100
#define IDR_ALERT_CONTEXT_MENU 129
#define IDS_TRAY_TIP 101
#define IDS_NOT_ADMINISTRATOR 104
#define IDS_MENU_OPEN 105
#define IDS_MENU_PROPERTIES 106
#define IDS_MENU_HELP 107
#define IDS_MENU_DIAGNOSTICS 5416
#define ID_MENU_OPEN 101
#define ID_MENU_DIAGNOSTICS 102
#define ID_MENU_PROPERTIES 200
#define ID_MENU_HELP 202
