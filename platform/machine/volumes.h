// The machine's drive letters, made from its diskette drives and its IDE
// drives' volumes: what the file system, the DOS device names, the DOS
// drive map and the management instrumentation of each personality show.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "machine/ata.h"

namespace simpc {

class Machine;
struct MachineDescription;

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

// The volumes of IDE drives 0-7 (null: no drive), the letters given and
// those the drives without letters take by the rule above.
std::array<std::vector<AtaDeviceConfig::Volume>, 8> IdeDriveVolumes(
    const std::array<const AtaDeviceConfig*, 8>& drives);

// A hard disk's size in units of 2^20 bytes.
std::uint32_t DiskSizeMb(const AtaDeviceConfig& drive);

// Every letter the description's IDE drives have (from the ide section,
// read before the families after it).
std::set<char> IdeLetters(const MachineDescription& description);

}  // namespace simpc
