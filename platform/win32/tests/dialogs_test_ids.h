// Ids of the dialog tests' resources.
#pragma once

#define IDD_EVERY_CONTROL 100
#define IDD_PLAIN 101
#define IDI_PROGRAM 128
#define IDB_PICTURE 302
#define IDC_PICTURE 300
#define IDC_MESSAGE 1100
#define IDC_ACTIONS 1101
#define IDC_COUNT 1102
#define IDC_PRINT 1103
#define IDC_PROGRESS 1105
#define IDC_HIDDEN 1106
#define IDC_ENABLED 1200
#define IDC_MODE 1300
#define IDC_FIRST 1301
#define IDC_SECOND 1302
#define IDC_LIST 1400
#define IDC_ASK 1500
// Dialog ids run on from 100 and 101 above, past the control ids between them: 102 here, 103 and
// 104 below. A new dialog needs a number that none of these five has taken.
#define IDD_FOCUS 102
#define IDC_ONE 1600
#define IDC_TWO 1601
#define IDC_NAME 1602
#define IDC_NOTES 1603
#define IDD_LOGGED 103
#define IDD_LOGGED_STRICT 104
#define IDC_LOGGED_A 1700
#define IDC_LOGGED_REFUSES 1701
#define IDC_LOGGED_C 1702
