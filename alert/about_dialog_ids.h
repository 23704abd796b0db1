// Resource and control ids of the About dialog (the resource script reads
// the #define lines).
#pragma once

#define IDD_ABOUT_DIALOG 100
#define IDC_ABOUT_VERSION 1000
#define IDC_ABOUT_NAME 9004
#define IDC_ABOUT_COPYRIGHT 9005
