// The library's long-lived inventory objects, one per family, created at
// start-up and deleted at shut-down. Each family's own source gives its
// object its data and handlers; until then the object is an empty shell.
#pragma once

#include "mfc_object.h"

class IDEController;  // ide_drive.h
class Mouse;  // mouse.h
class CVideoController;  // video.h
class PCCardController;  // pccard.h
class CI2CSubsystem;  // smart_battery.h
class CSlots;  // slots.h
class CCpuSubsystem;  // cpu.h
class CModuleSubsystem;  // memory.h
class CSysMemory;        // memory.h
class CSerial;           // serial.h
class CParallel;         // parallel.h
class CSecurity;         // security.h
class CFloppy;  // floppy.h
class DockingStation;  // docking.h

// The memory-error monitor, held apart from the slots (ecc_monitor.h).
class ECC;

// Index into the application object's inventory pointers.
enum SubsystemSlot {
  SLOT_IDE_CONTROLLER = 0,
  SLOT_MOUSE = 1,
  SLOT_VIDEO_CONTROLLER = 2,
  SLOT_PC_CARD_CONTROLLER = 3,
  SLOT_I2C_SUBSYSTEM = 4,
  SLOT_SLOTS = 5,
  SLOT_CPU_SUBSYSTEM = 6,
  SLOT_MODULE_SUBSYSTEM = 7,
  SLOT_SYS_MEMORY = 8,
  SLOT_SERIAL = 9,
  SLOT_PARALLEL = 10,
  SLOT_SECURITY = 11,
  SLOT_FLOPPY = 12,
  SLOT_DOCKING_STATION = 13,
};
inline constexpr int kSubsystemSlotCount = 14;
