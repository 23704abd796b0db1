// The test modules' shared data, as the tests read it through the mapping
// the loader names after the module.
#pragma once

#include <windows.h>

struct TestShared {
    LONG attaches;
    LONG detaches;
    LONG exit_detaches;  // detaches at process exit
    LONG counter;        // bumped by every process
    LONG bad_order;      // constructors after attach, or destructors before detach
    LONG detach_call_error;  // what a machine call in the last detach answered
    LONG log_length;
    char log[32];        // what TestLog was given, in order
};

inline constexpr char kTestSharedMapping[] = "ModuleSharedData_TSTMOD.DLL";
