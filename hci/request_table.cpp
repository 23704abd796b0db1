#include "request_table.h"

#include "battery.h"
#include "docking.h"
#include "floppy.h"
#include "ide_drive.h"
#include "infrared.h"
#include "irq_dma.h"
#include "keyboard.h"
#include "mouse.h"
#include "memory.h"
#include "parallel.h"
#include "pccard.h"
#include "power.h"
#include "processor.h"
#include "scsi.h"
#include "security.h"
#include "serial.h"
#include "pci_function.h"
#include "slots.h"
#include "sys_board.h"
#include "system_rom.h"
#include "video.h"

namespace {

// What a class's handler does with the key pointer, for classes whose
// families are not in this build yet: they answer 10 (not present) and write
// nothing, after the key rule every handler of theirs follows.
enum class KeyRule {
  kNone,          // no instances: the key is ignored
  kInstanceZero,  // NULL stands for instance 0
  kRefused,       // NULL answers 1
};

template <KeyRule rule>
HciStatus NotPresent(const HciRecordWindow&, void* key) {
  if (rule == KeyRule::kRefused && key == nullptr) return HCI_ERROR_INVALID_REQUEST;
  return HCI_ERROR_NOT_PRESENT;
}

// A class with its get handler and no set handler.
constexpr RequestClassEntry Served(uint32_t record_size, uint32_t key_size, HciFieldHandler get) {
  return {get, record_size, HciSetUnsupported, 0, key_size};
}

// A class whose family is not built yet.
constexpr RequestClassEntry Absent(uint32_t record_size, uint32_t key_size, HciFieldHandler get) {
  return Served(record_size, key_size, get);
}

constexpr RequestClassEntry Reserved() { return {HciGetUnsupported, 0, HciSetUnsupported, 0, 0}; }

constexpr HciFieldHandler kNoKey = NotPresent<KeyRule::kNone>;
constexpr HciFieldHandler kInstanceZero = NotPresent<KeyRule::kInstanceZero>;
constexpr HciFieldHandler kRefused = NotPresent<KeyRule::kRefused>;

}  // namespace

HciStatus HciGetUnsupported(const HciRecordWindow&, void*) { return HCI_ERROR_CLASS_UNSUPPORTED; }
HciStatus HciSetUnsupported(const HciRecordWindow&, void*) { return HCI_ERROR_NOT_SUPPORTED; }

// Record sizes and key sizes are the wire contract of each class.
const RequestClassEntry RequestClassTable[kHciClassCount] = {
    /*  0 processor          */ Served(304, 4, HciGetProcessorInfo),
    /*  1 processor cache    */ Served(14, 8, HciGetProcessorCacheInfo),
    /*  2 floppy drive       */ Served(221, 4, HciGetFloppyDriveInfo),
    /*  3 coprocessor        */ Served(52, 4, HciGetCoprocessorInfo),
    /*  4 keyboard           */ Served(397, 4, HciGetKeyboardInfo),
    /*  5 IDE drive          */ Served(118, 4, HciGetIdeDriveInfo),
    /*  6 memory module      */ Served(266, 1, HciGetMemoryModuleInfo),
    /*  7 network adapter    */ Absent(683, 8, kRefused),
    /*  8 option ROM         */ Served(161, 4, HciGetOptionRomInfo),
    /*  9 parallel port      */ Served(255, 4, HciGetParallelPortInfo),
    /* 10 PCI function       */ Served(320, 12, HciGetPciFunctionInfo),
    /* 11 next PCI function  */ Served(320, 12, HciGetNextPciFunctionInfo),
    /* 12 PCI address range  */ Served(9, 12, HciGetPciAddressRange),
    /* 13 ISA board          */ Absent(341, 8, kRefused),
    /* 14 security           */ {HciGetSecurityInfo, 249, HciSetSecurityInfo, 0, 0},
    /* 15 serial port        */ Served(258, 4, HciGetSerialPortInfo),
    /* 16 system board       */ {HciGetSystemBoardInfo, 233, HciSetUnsupported, 0, 0},
    /* 17 system memory      */ Served(16, 0, HciGetSystemMemoryInfo),
    /* 18 system ROM         */ Served(435, 0, HciGetSystemRomInfo),
    /* 19 CPU thermal        */ Served(4, 0, HciGetCpuThermalStatus),
    /* 20 display            */ Served(480, 1, HciGetDisplayInfo),
    /* 21 SCSI controller    */ Served(150, 1, HciGetScsiControllerInfo),
    /* 22 SCSI bus           */ Served(23, 2, HciGetScsiBusInfo),
    /* 23 reserved           */ Reserved(),
    /* 24 reserved           */ Reserved(),
    /* 25 reserved           */ Reserved(),
    /* 26 reserved           */ Reserved(),
    /* 27 hood removed       */ Served(8, 0, HciGetHoodRemovedTime),
    /* 28 reserved           */ Reserved(),
    /* 29 SCSI device        */ Served(32, 3, HciGetScsiDeviceInfo),
    /* 30 SCSI logical unit  */ Served(121, 3, HciGetScsiLunInfo),
    /* 31 SCSI disk          */ Served(81, 4, HciGetScsiDiskInfo),
    /* 32 IRQ                */ Served(68, 1, HciGetIrqInfo),
    /* 33 DMA channel        */ Served(65, 1, HciGetDmaChannelInfo),
    /* 34 docking station    */ Served(175, 0, HciGetDockingStationInfo),
    /* 35 battery            */ Served(147, 4, HciGetBatteryInfo),
    /* 36 expansion slot     */ Served(26, 4, HciGetExpansionSlotInfo),
    /* 37 pointing device    */ Served(528, 4, HciGetPointingDeviceInfo),
    /* 38 infrared port      */ Served(772, 4, HciGetInfraredPortInfo),
    /* 39 AC line            */ Served(1, 0, HciGetAcLineStatus),
    /* 40 power management   */ Served(19, 0, HciGetPowerManagementInfo),
    /* 41 display panel      */ Served(91, 1, HciGetDisplayPanelInfo),
    /* 42 PC Card socket     */ Served(376, 4, HciGetPcCardSocketInfo),
};
