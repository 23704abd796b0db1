// The five SCSI records and their key. The library fills none of them: it
// hands each request to the maker's outside SCSI library (VRNDMSC.DLL),
// whose layouts these are. Other families read the fields named in their
// comments; the rest are the outside library's own.
//
// The logical-unit record keeps the offsets its readers use (vendor and
// product text at 3, revision at 44, product at 49, serial at 58); their
// widths are chosen so that no two fields share a byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "field_handler.h"

#pragma pack(push, 1)

// The instance key of all five classes; a class reads its leading bytes
// (controller; + bus; + target; + logical unit).
struct HciScsiAddress {
  uint8_t controller;
  uint8_t bus;
  uint8_t target;
  uint8_t logical_unit;
};
static_assert(sizeof(HciScsiAddress) == 4);

// Class 21.
struct HciScsiControllerInfo {
  uint8_t controller;
  char name[64];
  uint8_t pci_bus;
  uint8_t pci_device;
  uint8_t pci_function;
  uint16_t vendor_id;
  uint16_t device_id;
  uint32_t io_base;
  uint8_t irq;
  char firmware[16];
  uint8_t initiator_id;
  uint8_t max_targets;
  uint8_t max_logical_units;
  uint32_t max_transfer;  // bytes
  uint8_t reserved1[14];
  uint8_t bus_count;  // read by the SCSI drive detector
  uint8_t reserved2[35];
};
static_assert(sizeof(HciScsiControllerInfo) == 150);
static_assert(offsetof(HciScsiControllerInfo, vendor_id) == 68);
static_assert(offsetof(HciScsiControllerInfo, firmware) == 77);
static_assert(offsetof(HciScsiControllerInfo, max_transfer) == 96);
static_assert(offsetof(HciScsiControllerInfo, bus_count) == 114);

// Class 22.
struct HciScsiBusInfo {
  uint8_t controller;
  uint8_t bus;
  uint8_t initiator_id;
  uint8_t width;     // data bits: 8 or 16
  uint16_t rate_mb;  // MB per second
  uint8_t target_count;
  uint8_t unit_count;
  char kind[15];
};
static_assert(sizeof(HciScsiBusInfo) == 23);
static_assert(offsetof(HciScsiBusInfo, rate_mb) == 4);
static_assert(offsetof(HciScsiBusInfo, kind) == 8);

// Class 29: a target.
struct HciScsiDeviceInfo {
  uint8_t controller;
  uint8_t bus;
  uint8_t target;
  uint8_t peripheral_type;  // of logical unit 0
  uint8_t unit_count;
  uint8_t width;
  uint16_t rate_mb;
  char vendor[9];
  char product[15];
};
static_assert(sizeof(HciScsiDeviceInfo) == 32);
static_assert(offsetof(HciScsiDeviceInfo, rate_mb) == 6);
static_assert(offsetof(HciScsiDeviceInfo, vendor) == 8);
static_assert(offsetof(HciScsiDeviceInfo, product) == 17);

// Class 30.
struct HciScsiLunInfo {
  uint8_t prediction_state;  // 2 good, 8 failure threshold exceeded
  uint8_t logical_unit;
  uint8_t peripheral_type;   // SCSI peripheral device type
  char vendor_product[41];   // vendor, a blank, product
  char revision[5];
  char product[9];
  char serial[20];
  uint32_t block_size;
  uint32_t block_count;
  uint8_t reserved[25];
  uint32_t prediction_supported;  // nonzero: the unit exists and reports failure prediction
  uint16_t failing_attribute;     // low byte: the failing attribute's number
  uint32_t removable;
};
static_assert(sizeof(HciScsiLunInfo) == 121);
static_assert(offsetof(HciScsiLunInfo, vendor_product) == 3);
static_assert(offsetof(HciScsiLunInfo, revision) == 44);
static_assert(offsetof(HciScsiLunInfo, product) == 49);
static_assert(offsetof(HciScsiLunInfo, serial) == 58);
static_assert(offsetof(HciScsiLunInfo, block_size) == 78);
static_assert(offsetof(HciScsiLunInfo, prediction_supported) == 111);
static_assert(offsetof(HciScsiLunInfo, failing_attribute) == 115);
static_assert(offsetof(HciScsiLunInfo, removable) == 117);

// Class 31: a direct-access unit.
struct HciScsiDiskInfo {
  uint8_t status;  // 2 good, 8 failure threshold exceeded, other values other device states
  uint32_t capacity_mb;
  uint32_t block_size;
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors;
  char serial[20];
  char firmware[8];
  char model[24];
  uint32_t disk_number;
  uint32_t drive_letters;  // bit 0 = A:
};
static_assert(sizeof(HciScsiDiskInfo) == 81);
static_assert(offsetof(HciScsiDiskInfo, capacity_mb) == 1);
static_assert(offsetof(HciScsiDiskInfo, serial) == 21);
static_assert(offsetof(HciScsiDiskInfo, model) == 49);
static_assert(offsetof(HciScsiDiskInfo, drive_letters) == 77);

#pragma pack(pop)

// The fifth argument of the two extended entry points: which devices the
// address names. 1 (the only value the library passes) addresses the IDE
// channels' packet devices (controller = channel, bus 0, target = 0 master or
// 1 slave); 0 addresses the SCSI host adapters, as the plain entry points do.
inline constexpr uint32_t kScsiSpaceHostAdapters = 0;
inline constexpr uint32_t kScsiSpaceIdeChannels = 1;

// The records' fields, for the outside library's field-handler rules.
inline constexpr HciField kScsiControllerFields[] = {
    HCI_FIELD(HciScsiControllerInfo, controller),   HCI_FIELD(HciScsiControllerInfo, name),
    HCI_FIELD(HciScsiControllerInfo, pci_bus),      HCI_FIELD(HciScsiControllerInfo, pci_device),
    HCI_FIELD(HciScsiControllerInfo, pci_function), HCI_FIELD(HciScsiControllerInfo, vendor_id),
    HCI_FIELD(HciScsiControllerInfo, device_id),    HCI_FIELD(HciScsiControllerInfo, io_base),
    HCI_FIELD(HciScsiControllerInfo, irq),          HCI_FIELD(HciScsiControllerInfo, firmware),
    HCI_FIELD(HciScsiControllerInfo, initiator_id), HCI_FIELD(HciScsiControllerInfo, max_targets),
    HCI_FIELD(HciScsiControllerInfo, max_logical_units), HCI_FIELD(HciScsiControllerInfo, max_transfer),
    HCI_FIELD(HciScsiControllerInfo, reserved1),    HCI_FIELD(HciScsiControllerInfo, bus_count),
    HCI_FIELD(HciScsiControllerInfo, reserved2),
};
inline constexpr HciRecordLayout kScsiControllerLayout{kScsiControllerFields, sizeof(HciScsiControllerInfo)};

inline constexpr HciField kScsiBusFields[] = {
    HCI_FIELD(HciScsiBusInfo, controller),   HCI_FIELD(HciScsiBusInfo, bus),
    HCI_FIELD(HciScsiBusInfo, initiator_id), HCI_FIELD(HciScsiBusInfo, width),
    HCI_FIELD(HciScsiBusInfo, rate_mb),      HCI_FIELD(HciScsiBusInfo, target_count),
    HCI_FIELD(HciScsiBusInfo, unit_count),   HCI_FIELD(HciScsiBusInfo, kind),
};
inline constexpr HciRecordLayout kScsiBusLayout{kScsiBusFields, sizeof(HciScsiBusInfo)};

inline constexpr HciField kScsiDeviceFields[] = {
    HCI_FIELD(HciScsiDeviceInfo, controller),      HCI_FIELD(HciScsiDeviceInfo, bus),
    HCI_FIELD(HciScsiDeviceInfo, target),          HCI_FIELD(HciScsiDeviceInfo, peripheral_type),
    HCI_FIELD(HciScsiDeviceInfo, unit_count),      HCI_FIELD(HciScsiDeviceInfo, width),
    HCI_FIELD(HciScsiDeviceInfo, rate_mb),         HCI_FIELD(HciScsiDeviceInfo, vendor),
    HCI_FIELD(HciScsiDeviceInfo, product),
};
inline constexpr HciRecordLayout kScsiDeviceLayout{kScsiDeviceFields, sizeof(HciScsiDeviceInfo)};

inline constexpr HciField kScsiLunFields[] = {
    HCI_FIELD(HciScsiLunInfo, prediction_state), HCI_FIELD(HciScsiLunInfo, logical_unit),
    HCI_FIELD(HciScsiLunInfo, peripheral_type),  HCI_FIELD(HciScsiLunInfo, vendor_product),
    HCI_FIELD(HciScsiLunInfo, revision),         HCI_FIELD(HciScsiLunInfo, product),
    HCI_FIELD(HciScsiLunInfo, serial),           HCI_FIELD(HciScsiLunInfo, block_size),
    HCI_FIELD(HciScsiLunInfo, block_count),      HCI_FIELD(HciScsiLunInfo, reserved),
    HCI_FIELD(HciScsiLunInfo, prediction_supported), HCI_FIELD(HciScsiLunInfo, failing_attribute),
    HCI_FIELD(HciScsiLunInfo, removable),
};
inline constexpr HciRecordLayout kScsiLunLayout{kScsiLunFields, sizeof(HciScsiLunInfo)};

inline constexpr HciField kScsiDiskFields[] = {
    HCI_FIELD(HciScsiDiskInfo, status),      HCI_FIELD(HciScsiDiskInfo, capacity_mb),
    HCI_FIELD(HciScsiDiskInfo, block_size),  HCI_FIELD(HciScsiDiskInfo, cylinders),
    HCI_FIELD(HciScsiDiskInfo, heads),       HCI_FIELD(HciScsiDiskInfo, sectors),
    HCI_FIELD(HciScsiDiskInfo, serial),      HCI_FIELD(HciScsiDiskInfo, firmware),
    HCI_FIELD(HciScsiDiskInfo, model),       HCI_FIELD(HciScsiDiskInfo, disk_number),
    HCI_FIELD(HciScsiDiskInfo, drive_letters),
};
inline constexpr HciRecordLayout kScsiDiskLayout{kScsiDiskFields, sizeof(HciScsiDiskInfo)};
