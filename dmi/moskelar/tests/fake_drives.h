// The stand-in hardware library the event library numbers disks through:
// diskette and IDE drives as a test sets them, and what it was asked.
#pragma once

#include <windows.h>

#include <cstdint>

struct FakeDrives {
  uint32_t diskette_types[2];  // class 2's first u32 for keys 0 and 1
  uint32_t ide_present;        // bit n: a drive at IDE position n
};

struct FakeDriveRequests {
  uint32_t requests;
  uint32_t smart_checks;  // class 5 windows over the drive's status, which runs SMART
  uint32_t longest;       // the longest length asked
};

typedef void(WINAPI* PFN_FakeDrivesSet)(const FakeDrives* drives);
typedef void(WINAPI* PFN_FakeDrivesAsked)(FakeDriveRequests* asked);
