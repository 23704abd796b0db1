// The machine's drive letters, made from its diskette drives and its IDE
// drives' volumes: what the file system, the DOS device names, the DOS
// drive map and the management instrumentation of each personality show.
#pragma once

#include <cstdint>
#include <vector>

namespace simpc {

class Machine;

struct Volume {
    enum class Kind { kDiskette, kHardDisk, kCdRom, kRemovable };
    char letter = 0;
    Kind kind = Kind::kHardDisk;
    unsigned drive = 0;      // diskette 0/1, else the IDE drive number
    unsigned index = 0;      // diskette n, hard disk n (PhysicalDriveN), CD-ROM n, removable n
    unsigned partition = 0;  // 1.. on its hard disk
    unsigned volume = 0;     // 1.. over every hard-disk partition
    std::uint32_t size_mb = 0;  // 0: no medium
};

// In letter order. A drive the description gives no letters takes the
// lowest free one: hard disks first, in drive order (one partition filling
// the disk), then the packet devices.
std::vector<Volume> MachineVolumes(Machine& machine);

}  // namespace simpc
