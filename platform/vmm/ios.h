// IOS, the I/O supervisor of the Windows 9x disk stack, in our own form:
// drivers register with a packet and hear asynchronous events; each drive
// has a device control block (DCB) with a calldown chain that ends in the
// system's IDE port driver; requests are I/O packets (IOPs) that carry an
// I/O request (IOR) and a stack of completion callbacks.
//
// An IOP is one block: the per-request expansion of the calldown layers,
// then the IOP's own 100 bytes, then the IOR. A layer's expansion field is
// at the (negative) offset its calldown entry names, from the IOP.
#pragma once

#include <cstddef>
#include <cstdint>

#include "configmg.h"
#include "vxd.h"

namespace vmm {

struct IOP;
struct IOR;
struct AEP;

using IOS_Calldown_Proc = void (*)(IOP* iop);
using IOS_Callback_Proc = void (*)(IOP* iop, std::uint32_t reference);
using IOS_Aep_Proc = void (*)(AEP* aep);
using IOS_Ior_Done_Proc = void (*)(IOR* ior);

struct CalldownEntry {
    IOS_Calldown_Proc proc;
    std::uint32_t flags;
    DDB* ddb;
    std::int32_t expansion_offset;  // from the IOP
    CalldownEntry* next;            // toward the port driver
};

// Device flags of a DCB.
inline constexpr std::uint32_t DCB_DEV_LOGICAL = 0x00002000;
inline constexpr std::uint32_t DCB_DEV_NOT_CLAIMABLE = 0x00004000;
inline constexpr std::uint32_t DCB_DEV2_ATAPI_DEVICE = 0x00000002;
inline constexpr std::uint8_t DCB_TYPE_DISK = 0;
inline constexpr std::uint8_t DCB_TYPE_CDROM = 5;
inline constexpr std::uint8_t DCB_BUS_ESDI = 0;
inline constexpr std::uint8_t kNoDriveLetter = 0xFF;

#pragma pack(push, 1)

struct DCB {
    DCB* physical;                 // a logical DCB's physical one; itself
    std::uint32_t device_flags;
    std::uint32_t device_flags2;
    std::uint8_t device_type;
    std::uint8_t bus_type;
    std::uint8_t unit;             // 0 master, 1 slave
    std::uint8_t drive_letter;     // 0 = A:, kNoDriveLetter
    DEVNODE devnode;
    DCB* next_logical;             // a physical DCB's first logical DCB; the next one
    std::uint32_t expansion_length;
    std::uint32_t demand_flags;
    CalldownEntry* calldown;       // the top of the chain
    std::uint32_t channel;         // the port driver's
};

// IOR functions and flags.
inline constexpr std::uint16_t IOR_READ = 0x0000;
inline constexpr std::uint16_t IOR_ATA_COMMAND = 0x002B;
inline constexpr std::uint32_t IORF_ATA_COMMAND = 0x00000501;
inline constexpr std::uint32_t IORF_DATA_IN = 0x00200000;
inline constexpr std::uint32_t IORF_DATA_OUT = 0x00400000;
// IOR status.
inline constexpr std::uint16_t IORS_SUCCESS = 0x0000;
inline constexpr std::uint16_t IORS_DEVICE_ERROR = 0x0010;
inline constexpr std::uint16_t IORS_TIME_OUT = 0x0013;
inline constexpr std::uint16_t IORS_INVALID_COMMAND = 0x0016;

struct IOR {
    std::uint32_t next;
    std::uint16_t function;
    std::uint16_t status;
    std::uint32_t flags;
    IOS_Ior_Done_Proc callback;    // at completion, when set
    std::uint32_t callback_reference;
    std::uint32_t start_addr[2];   // sector number
    std::uint32_t transfer_count;  // sectors
    std::uint32_t buffer;          // ring-0 linear address
    std::uint32_t task_file;       // IDEREGS, for IOR_ATA_COMMAND
    std::uint8_t unit;
    std::uint8_t reserved[3];
    std::uint8_t ios_private[60];
};
static_assert(sizeof(IOR) == 104);
static_assert(offsetof(IOR, buffer) == 32);

struct IopCallback {
    IOS_Callback_Proc proc;
    std::uint32_t reference;
};
inline constexpr std::size_t kIopCallbacks = 8;

struct IOP {
    DCB* dcb;
    CalldownEntry* calldown;       // the routine that has it now
    std::uint32_t callback_count;
    IopCallback callbacks[kIopCallbacks];
    std::uint32_t ios_private[6];
    IOR ior;
};
static_assert(offsetof(IOP, ior) == 100);
static_assert(sizeof(IOP) == 204);

// The service-request routine's packets (the linkage block's first word).
inline constexpr std::uint16_t ISP_CREATE_IOP = 2;
inline constexpr std::uint16_t ISP_DEALLOC_MEM = 4;
inline constexpr std::uint16_t ISP_INSERT_CALLDOWN = 5;
inline constexpr std::uint32_t ISP_M_FL_MUST_SUCCEED = 0x00000002;

struct ISP_Header {
    std::uint16_t function;
    std::uint16_t result;  // 0 done
};
struct ISP_Create_Iop {
    ISP_Header header;
    std::uint32_t size;
    std::uint32_t delta_to_ior;
    std::uint32_t flags;
    std::uint32_t iop;  // out: the block's address
};
struct ISP_Dealloc_Mem {
    ISP_Header header;
    std::uint32_t address;
};
struct ISP_Insert_Calldown {
    ISP_Header header;
    DCB* dcb;
    IOS_Calldown_Proc proc;
    DDB* ddb;
    std::uint32_t expansion_length;
    std::uint32_t flags;
    std::uint32_t load_group;
};

using IOS_Service_Proc = void (*)(ISP_Header* packet);

struct ILB {
    IOS_Service_Proc service_request;
    std::uint32_t reserved[3];
};

// The driver registration packet.
struct DRP {
    char eye_catcher[8];           // "XXXXXXXX"
    std::uint32_t load_group;
    IOS_Aep_Proc aep;
    ILB* ilb;
    char ascii_name[16];
    std::uint8_t revision;
    std::uint32_t feature_code;
    std::uint16_t if_requirements;
    std::uint8_t bus_type;
    std::uint16_t reg_result;      // written by IOS
    std::uint32_t reference;
};
static_assert(offsetof(DRP, ascii_name) == 20);
static_assert(offsetof(DRP, reg_result) == 44);
static_assert(sizeof(DRP) == 50);

// Asynchronous events.
inline constexpr std::uint16_t AEP_INITIALIZE = 0;
inline constexpr std::uint16_t AEP_BOOT_COMPLETE = 2;
inline constexpr std::uint16_t AEP_CONFIG_DCB = 3;
inline constexpr std::uint16_t AEP_IOP_TIMEOUT = 5;
inline constexpr std::uint16_t AEP_1_SEC = 8;
inline constexpr std::uint16_t AEP_UNINITIALIZE = 15;
inline constexpr std::uint16_t AEP_DROP_DCB = 21;
inline constexpr std::uint16_t AEP_FAILURE = 0xFFFF;

struct AEP {
    std::uint16_t function;
    std::uint16_t result;
    DCB* dcb;
    std::uint32_t load_group;
    std::uint32_t reference;       // the packet's
};

#pragma pack(pop)

inline constexpr std::uint16_t DRP_REGISTERED = 1;
inline constexpr std::uint16_t DRP_ALREADY_REGISTERED = 2;
inline constexpr std::uint16_t DRP_FAILED = 0;

// Registers a driver: writes the result word and the linkage block, then
// the initialize event and, once the drives are known, a configure event
// for each and boot complete.
void IOS_Register(DRP* packet);
// Takes a driver out (its events stop); a dynamic driver's exit calls it.
void IOS_Unregister(DRP* packet);
// Sends an IOR (inside an IOP that IOS made) down the DCB's calldown chain.
void IOS_SendCommand(IOR* ior, DCB* dcb);

// In a calldown routine: hands the IOP to the next routine of the chain.
void IOS_Next_Calldown(IOP* iop);
// In a calldown routine: pushes a completion callback.
bool IOS_Push_Callback(IOP* iop, IOS_Callback_Proc proc, std::uint32_t reference);
// Completion: runs the top callback, which runs the rest with this too.
void IOS_Do_Callback(IOP* iop);
// Takes a calldown routine out of every chain it is in.
void IOS_Remove_Calldowns(IOS_Calldown_Proc proc);

namespace ios {
// The system's own disk read: one sector of the physical drive that holds
// `letter` (0 = A:) into `buffer` (512 bytes), on a ring-0 thread; answers
// the IOR status (IORS_INVALID_COMMAND: no such drive).
std::uint16_t ReadSector(std::uint8_t letter, std::uint32_t sector, std::uint8_t* buffer);
}  // namespace ios

}  // namespace vmm
