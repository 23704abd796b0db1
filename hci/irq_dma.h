// The IRQ and DMA tables (request classes 32 and 33): for each of the 16
// interrupt lines and 8 DMA channels, which devices use it and how an
// interrupt line is triggered. Windows 9x: from the configuration manager's
// tree, rebuilt whenever the tree was; Windows NT: from the registry's
// resource lists, read once per process.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "field_handler.h"

#pragma pack(push, 1)
struct HciIrqInfo {
  uint32_t trigger;  // 2 none known or users disagree, 3 level-sensitive, 4 edge-triggered
  char users[64];
};
struct HciDmaChannelInfo {
  char users[64];
  uint8_t sit_flag;  // GetSitFlagState: the same for every channel
};
#pragma pack(pop)
static_assert(sizeof(HciIrqInfo) == 68);
static_assert(offsetof(HciIrqInfo, users) == 4);
static_assert(sizeof(HciDmaChannelInfo) == 65);
static_assert(offsetof(HciDmaChannelInfo, sit_flag) == 64);

inline constexpr uint32_t kIrqTriggerUnknown = 2;
inline constexpr uint32_t kIrqTriggerLevel = 3;
inline constexpr uint32_t kIrqTriggerEdge = 4;

HciStatus HciGetIrqInfo(const HciRecordWindow& window, void* key);
HciStatus HciGetDmaChannelInfo(const HciRecordWindow& window, void* key);
HciStatus FillIrqInfo9x(const HciRecordWindow& window, uint8_t irq);
HciStatus FillDmaChannelInfo9x(const HciRecordWindow& window, uint8_t channel);
HciStatus FillIrqInfoNt(const HciRecordWindow& window, uint8_t irq);
HciStatus FillDmaChannelInfoNt(const HciRecordWindow& window, uint8_t channel);

// Windows 9x: 1 when the tables are current, 0 when they cannot be made so.
int BuildIrqDmaTables9x();
void FreeIrqDmaTables();
// How many times the tables were built (for the tests of their reuse).
int IrqDmaTableBuilds9x();

// Windows NT: the interrupt and DMA entries of the resource map (or, on
// major version 5, of the Enum keys' AllocConfig values), by owner.
int LoadResourceMapNt();
int LoadAllocConfigsNt5();
void FreeResourceList();
// Whether the lists were built in this process (CloseDriversNt frees them).
bool ResourceListBuilt();
void ForgetResourceList();

// Appends a user to a users text of 64 bytes: ", " between users, until
// the text reaches 61 characters.
void AppendUser(char (&users)[64], const char* description);
