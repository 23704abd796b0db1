// How the stand-in of the maker's SCSI library (VRNDMSC.DLL) learns the
// machine's SCSI and packet devices: the device "\\.\VRNSCSI", served by the
// machine server on both platforms, answers one request per address with
// every record that address has. The device, its code and its blocks are
// this stand-in's own choice: the system relies only on the library's
// exports and records.
#pragma once

#include <cstdint>

#include "scsi_records.h"

namespace scsi_service {

inline constexpr char kDevicePath[] = "\\\\.\\VRNSCSI";
inline constexpr char kDeviceName[] = "VRNSCSI";
inline constexpr std::uint32_t kQueryAddress = 0x80003100u;

#pragma pack(push, 1)
struct Query {
    std::uint8_t space;  // kScsiSpaceHostAdapters or kScsiSpaceIdeChannels
    HciScsiAddress address;
};
static_assert(sizeof(Query) == 5);

// Which levels of the address exist; a record is valid when its bit is set.
enum Found : std::uint8_t {
    kController = 1,
    kBus = 2,
    kTarget = 4,
    kUnit = 8,
    kDisk = 16,
};

struct Answer {
    std::uint8_t found;
    HciScsiControllerInfo controller;
    HciScsiBusInfo bus;
    HciScsiDeviceInfo device;
    HciScsiLunInfo lun;
    HciScsiDiskInfo disk;
};
static_assert(sizeof(Answer) == 1 + 150 + 23 + 32 + 121 + 81);
#pragma pack(pop)

}  // namespace scsi_service
