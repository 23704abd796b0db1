// The stand-in's own count of what a process holds: COM objects, BSTRs and
// SAFEARRAYs alive now. Tests compare it before and after, so a reference
// or an allocation that is never given back fails them.
#pragma once

#include "objbase.h"

typedef struct tagCOM_STANDIN_COUNTS {
    LONG objects;
    LONG strings;
    LONG arrays;
} COM_STANDIN_COUNTS;

STDAPI_(void) CoStandInCounts(COM_STANDIN_COUNTS* counts);
