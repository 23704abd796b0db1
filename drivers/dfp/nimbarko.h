// NIMBARKO.VXD's state: the Windows version that picks the command path,
// the eight IDE channels it tracks, and what the driver keeps beside them.
#pragma once

#include <cstdint>

#include "configmg.h"
#include "ios.h"
#include "nimbarko_protocol.h"
#include "vmm.h"
#include "vpicd.h"

namespace nimbarko {

inline constexpr std::uint32_t kChannels = 8;

// Channel flags.
enum : std::uint16_t {
    kOwnPending = 0x0001,
    kOwnDone = 0x0002,
    kOwnWaitsDrain = 0x0004,
    kOwnIssued = 0x0008,
    kSuspended = 0x0010,
    kOutOfStep = 0x0020,
    kHookFailed = 0x4000,
    kClaimed = 0x8000,
};

inline constexpr std::uint32_t kBusyTimeoutMs = 15000;
inline constexpr std::uint8_t kIssuedTicks = 60;
inline constexpr std::uint8_t kSuspensionTicks = 16;

struct DfpChannel {
    std::int32_t pending;
    vmm::IOP* held_head;
    vmm::IOP* held_tail;
    std::uint32_t start_time;
    std::uint32_t busy_timeout;
    std::uint32_t data_address;
    vmm::MUTEXHANDLE mutex;
    std::uint16_t flags;
    std::uint32_t transfer_flags;
    std::uint16_t port_base;
    std::uint8_t tick_count;
    std::uint8_t status;
    std::uint8_t error;
    std::uint8_t presence;
    TaskFile task_file;
    vmm::DCB* dcb[2];
    std::uint32_t irq_handle;
};

struct DfpOsVersion {
    std::uint32_t size, major, minor, build;
};

struct Driver {
    DfpOsVersion os{148, 4, 0, 950};
    DfpChannel channels[kChannels];
    std::uint8_t map01 = 0;
    std::uint32_t config_changed = 0;
    std::uint32_t config_event = kNoEvent;
    std::uint8_t suspension = 0;
};

Driver& D();

// The direct path: Windows 4.00 builds up to 950.
inline bool DirectPath() { return D().os.major == 4 && D().os.build <= 950; }

std::uint8_t MapByte(unsigned even_channel);
void ReadOsVersion();

// Configuration (IOS events).
void ClaimDcb(vmm::AEP* aep);
void ReleaseDcb(vmm::DCB* dcb);
void SignalConfigChange();
void UnhookAll();

// The direct path.
std::uint8_t CheckAtaCommand(const TaskFile& t, std::uint8_t drive);
bool LockBuffer(std::uint32_t address, std::uint32_t length, std::uint32_t* alias, std::uint32_t* pages,
                std::uint8_t* status);
void UnlockBuffer(std::uint32_t address, std::uint32_t pages);
// Runs one own command on a claimed channel 0 or 1; the channel's status
// and error tell the outcome.
void RunOwnCommand(std::uint32_t channel, const TaskFile& t, std::uint32_t transfer_flags, std::uint32_t data);
void ChannelCalldown(vmm::IOP* iop);
bool IrqHandler(std::uint32_t irq_handle, void* reference);
void OneSecondTick();
void IopTimeout();
void ReleaseHeld(DfpChannel& c);
// At unload: held requests go down without our completion, and the ones
// passed down are waited for, so that no code of ours runs afterwards.
void DrainForExit(DfpChannel& c);

// The registration packet (the descriptor block's reference data).
vmm::DRP& Registration();

// The IOS path: one command to the port driver; answers the status.
std::uint8_t SendIosCommand(vmm::DCB* dcb, IdeRegisters* regs, std::uint32_t data, bool receive,
                            std::uint8_t* error);

// DeviceIoControl.
std::uint32_t IoControl(vmm::DIOCParams& p);

}  // namespace nimbarko
