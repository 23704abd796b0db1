// String ids of the test module's resources.
#pragma once
#define IDS_HELLO 100
#define IDS_ONLY_ENGLISH 101
#define IDS_LONG 102
#define IDS_QUOTED 103
#define IDS_ONLY_FRENCH 104
#define IDS_GREETING 105
#define IDS_ONLY_JAPANESE 106
