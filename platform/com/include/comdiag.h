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

// The calling thread's apartment: 0 when COM is not initialised on it, its
// thread id when it is apartment-threaded, CO_STANDIN_MTA for the process's
// multithreaded apartment. An in-process server whose objects belong to the
// apartment that made them (as a proxy does) checks its callers with it.
#define CO_STANDIN_MTA 0xFFFFFFFFUL
STDAPI_(DWORD) CoStandInApartment(void);
