// Disk and PC Card slot numbers for the events of those families.
#pragma once

#include <cstdint>

// The hardware component interface library missing, or without its request
// entry: the disk cannot be numbered.
inline constexpr int kDmiStatusNoHciLibrary = 907;
inline constexpr int kDmiStatusNoHciRequest = 908;

// The disk's storage index, numbered from 1: diskette drives first, then
// the IDE positions, then the SCSI disks. `value`: the low word is the
// drive's index on its bus, the high word 1 for IDE, 0 for SCSI. 0 or one
// of the statuses above.
int GetDriveIndex(uint32_t value, uint32_t& index);

// The slot library's number for the socket `value`; 0 when the library or
// its entry is missing.
uint32_t GetPcCardSlotIndex(uint32_t value);
