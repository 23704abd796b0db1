// The virtual-device framework a driver module is written against: its
// device descriptor block, the system control messages it receives and the
// blocks that come with them.
//
// A driver is an ELF shared object with a Windows file name (NAME.VXD) in
// the machine's system folder. It exports its descriptor block as ordinal 1
// through VXD_DESCRIPTOR (below); the machine server loads it and calls its
// control procedure on one of its ring-0 threads, under the kernel lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vmm {

// System control messages (the control procedure's first argument).
enum ControlMessage : std::uint32_t {
    Sys_Critical_Init = 0x00,
    Device_Init = 0x01,
    Init_Complete = 0x02,
    System_Exit = 0x05,
    Sys_Critical_Exit = 0x06,
    Sys_Dynamic_Device_Init = 0x1B,
    Sys_Dynamic_Device_Exit = 0x1C,
    W32_DeviceIoControl = 0x23,
};

// The first message number private to drivers (Directed_Sys_Control).
inline constexpr std::uint32_t kFirstPrivateMessage = 0x70000000u;

// DeviceIoControl codes every driver sees around its own.
inline constexpr std::uint32_t DIOC_OPEN = 0;
inline constexpr std::uint32_t DIOC_CLOSEHANDLE = 0xFFFFFFFFu;

// The registers that come with a control message: for W32_DeviceIoControl
// ESI is the DIOCParams block; for a directed message whatever the sender
// put there. EBX is the VM handle (the system VM's).
struct ControlRegs {
    std::uint32_t ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0;
};

// 0 is success; any other value fails the message (and for
// W32_DeviceIoControl is the caller's last error).
using ControlProc = std::uint32_t (*)(std::uint32_t message, ControlRegs& regs);

struct ClientRegs;
using ApiProc = void (*)(ClientRegs& client);

#pragma pack(push, 1)

// A device name: eight characters, blank padded.
struct DeviceName {
    char text[8];
};

consteval DeviceName Name8(const char* name) {
    DeviceName n{};
    std::size_t i = 0;
    for (; i < 8 && name[i] != '\0'; ++i) n.text[i] = name[i];
    for (; i < 8; ++i) n.text[i] = ' ';
    return n;
}

// The device descriptor block.
struct DDB {
    DeviceName name;              // upper case
    std::uint8_t major_version;
    std::uint8_t minor_version;
    std::uint16_t device_id;      // 0: none (dynamic drivers)
    std::uint32_t init_order;
    ControlProc control_proc;
    ApiProc v86_api_proc;         // may be null
    ApiProc pm_api_proc;          // may be null
    void* reference_data;
    std::uint32_t object_size;    // as the loader's device list shows it
};
static_assert(offsetof(DDB, device_id) == 10);
static_assert(offsetof(DDB, init_order) == 12);
static_assert(offsetof(DDB, control_proc) == 16);
static_assert(sizeof(DDB) == 36);

// W32_DeviceIoControl's block (ESI). The buffers are ring-0 copies of the
// caller's, valid for the call; addresses inside them are the caller's and
// are reached with CopyFromCaller / CopyToCaller.
struct DIOCParams {
    std::uint32_t internal1;          // the client register block
    std::uint32_t vm_handle;
    std::uint32_t internal2;          // the target DDB
    std::uint32_t dwIoControlCode;
    std::uint32_t lpvInBuffer;
    std::uint32_t cbInBuffer;
    std::uint32_t lpvOutBuffer;
    std::uint32_t cbOutBuffer;
    std::uint32_t lpcbBytesReturned;  // a DWORD the driver writes
    std::uint32_t lpoOverlapped;
    std::uint32_t hDevice;
    std::uint32_t tagProcess;
};
static_assert(sizeof(DIOCParams) == 48);
static_assert(offsetof(DIOCParams, dwIoControlCode) == 12);
static_assert(offsetof(DIOCParams, lpcbBytesReturned) == 32);

#pragma pack(pop)

// A pointer as the 32-bit linear address the blocks carry, and back.
template <class T>
inline std::uint32_t Linear(T* p) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}
template <class T>
inline T* FromLinear(std::uint32_t address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

}  // namespace vmm

// The exported name of a module's descriptor block ("ordinal 1").
#define VXD_ORDINAL_1_SYMBOL "VxD_Ordinal_1"

// Declares the driver's descriptor block NAME_DDB and exports it as ordinal 1:
//   VXD_DESCRIPTOR(QUILBRAX, "QUILBRAX", 1, 30, 0x3E2A, 0x80000000, ControlProc, V86Api, PmApi, nullptr)
#define VXD_DESCRIPTOR(ident, name8, major, minor, device_id, init_order, control, v86_api, pm_api, ref_data) \
    extern "C" {                                                                                              \
    __attribute__((visibility("default"))) vmm::DDB ident##_DDB = {                                          \
        vmm::Name8(name8), major, minor, device_id, init_order, control, v86_api, pm_api, ref_data,           \
        sizeof(vmm::DDB)};                                                                                    \
    __attribute__((visibility("default"))) vmm::DDB* VxD_Ordinal_1 = &ident##_DDB;                          \
    }                                                                                                         \
    static_assert(true)
