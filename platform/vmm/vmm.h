// The Windows 9x kernel services the drivers call, in our own C++ form with
// the services' own names. Every service runs on a ring-0 thread of the
// machine server (a control message, a DeviceIoControl call, a ring-0
// thread) under the one kernel lock; the blocking ones give it up while they
// wait, and a ring-0 thread blocked in one of them counts as blocked for the
// machine's virtual time.
//
// Linear addresses are 32-bit: below 1 MB and in the shared arena they name
// the simulated machine's memory as every process sees it; elsewhere they
// are ring-0 memory of the server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vxd.h"

namespace vmm {

// ---- the client register structure and nested execution ---------------------

struct ClientRegs {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0;
    std::uint32_t eflags = 0x0202;
    std::uint16_t ds = 0, es = 0, fs = 0, gs = 0, ss = 0, cs = 0;
    std::uint32_t esp = 0, eip = 0;

    static constexpr std::uint32_t kCarry = 0x0001;
};

// The calling thread's client registers (a DeviceIoControl caller's, or a
// ring-0 thread's own set).
ClientRegs& Client();
using ClientState = ClientRegs;
void Save_Client_State(ClientState* buffer);
void Restore_Client_State(const ClientState* buffer);

// Nested execution on the client registers: V86 mode (segment * 16 +
// offset into the first megabyte) or protected mode (selectors through the
// GDT). Exec_Int runs the firmware's handler of the interrupt;
// Simulate_Far_Call + Resume_Exec call a firmware entry point, with the words
// pushed by Simulate_Push as its stack parameters. Resume_Exec answers false
// when nothing lives at the target (the BIOS faulted).
void Begin_Nest_V86_Exec();
void Begin_Nest_Exec();
void Exec_Int(std::uint8_t vector);
void Simulate_Push(std::uint16_t word);
void Simulate_Far_Call(std::uint16_t segment, std::uint32_t offset);
bool Resume_Exec();
void End_Nest_Exec();

// V86MMGR translation buffers: a buffer below 1 MB of `size` bytes (fewer
// when the area is short: `granted` says how many), filled from `source`
// when given. Answers its V86 address (segment << 16 | offset), 0 when none.
std::uint32_t V86MMGR_Allocate_Buffer(std::uint32_t size, const void* source, std::uint32_t* granted);
// Frees the most recent buffer, copying its first `size` bytes to `dest`
// when given.
void V86MMGR_Free_Buffer(std::uint32_t size, void* dest);
inline constexpr std::uint32_t kTranslationArea = 16 * 1024;

// ---- caller memory ---------------------------------------------------------

// Copies between the caller's memory and ring 0. The caller of a
// DeviceIoControl is its process (the server asks it to do the copy); the
// caller of a directed message or of a ring-0 thread is ring 0. False, and
// nothing copied, on an address the caller cannot reach.
bool CopyFromCaller(std::uint32_t address, void* out, std::uint32_t size);
bool CopyToCaller(std::uint32_t address, const void* in, std::uint32_t size);

// ---- memory ----------------------------------------------------------------

inline constexpr std::uint32_t kMapFailed = 0xFFFFFFFFu;
// Maps physical memory into the shared arena: the linear address, which
// every process can read, or kMapFailed.
std::uint32_t _MapPhysToLinear(std::uint32_t physical, std::uint32_t size, std::uint32_t flags);
// Releases one mapping (the counts below go back down).
void UnmapPhysToLinear(std::uint32_t linear, std::uint32_t size);

// The flash part's window, ending at 4 GB: a device, not memory, so it is
// reached a byte at a time and never through a pointer. False, and nothing
// done, for an address outside the part (or a machine without one).
bool FlashWindowRead8(std::uint32_t physical, std::uint8_t* value);
bool FlashWindowWrite8(std::uint32_t physical, std::uint8_t value);

// Page flags.
inline constexpr std::uint32_t PAGEZEROINIT = 0x00000001;
inline constexpr std::uint32_t PAGEFIXED = 0x00000008;
inline constexpr std::uint32_t PAGEMAPGLOBAL = 0x00000040;
inline constexpr std::uint32_t PAGEMARKDIRTY = 0x00000010;
// Pages below 1 MB: the highest physical page number for _PageAllocate.
inline constexpr std::uint32_t kBelow1MbPages = 0x100;
inline constexpr std::uint32_t kPageSize = 4096;

// Fixed, physically contiguous pages; below physical page `max_page` when
// it is not 0. Answers the linear address (0 when none) and the physical one.
std::uint32_t _PageAllocate(std::uint32_t pages, std::uint32_t max_page, std::uint32_t flags,
                            std::uint32_t* physical);
bool _PageFree(std::uint32_t linear, std::uint32_t flags);
// 16-byte aligned blocks with a physical address (_LinToPhys).
void* _HeapAllocate(std::uint32_t size, std::uint32_t flags);
void _HeapFree(void* block, std::uint32_t flags);
// Pages of a linear range that are present (all of them: the range is good).
std::uint32_t _PageCheckLinRange(std::uint32_t page, std::uint32_t pages, std::uint32_t flags);
// Locks pages; with PAGEMAPGLOBAL answers an alias that every context sees
// (the arena's pages are that already). 0 on failure.
std::uint32_t _LinPageLock(std::uint32_t page, std::uint32_t pages, std::uint32_t flags);
bool _LinPageUnLock(std::uint32_t page, std::uint32_t pages, std::uint32_t flags);
// The physical address behind a linear one; false when it has none.
bool _LinToPhys(std::uint32_t linear, std::uint32_t* physical);
// Host memory behind a linear range (ring 0 only), null when the range is
// not all memory of the machine.
void* LinearToHost(std::uint32_t linear, std::uint32_t size);

// ---- GDT selectors and descriptors -----------------------------------------

// A descriptor as its two dwords (high: base 24-31, flags, limit 16-19,
// access byte, base 16-23; low: base 0-15, limit 0-15).
void _BuildDescriptorDWORDs(std::uint32_t base, std::uint32_t limit, std::uint8_t type_byte,
                            std::uint8_t granularity_flags, std::uint32_t* high, std::uint32_t* low);
// Answers the selector, 0 when the GDT is full.
std::uint32_t _Allocate_GDT_Selector(std::uint32_t high, std::uint32_t low, std::uint32_t flags);
bool _Free_GDT_Selector(std::uint32_t selector, std::uint32_t flags);
bool _SetDescriptor(std::uint32_t selector, std::uint32_t high, std::uint32_t low, std::uint32_t flags);
// Both dwords of a descriptor; false for a selector outside the GDT.
bool _GetDescriptor(std::uint32_t selector, std::uint32_t* high, std::uint32_t* low);
// Base and limit (in bytes) of a present descriptor.
bool DescriptorRange(std::uint32_t selector, std::uint32_t* base, std::uint32_t* limit);
// The flat selectors of ring 0 and of ring 3: a DeviceIoControl caller's
// client registers carry the ring-3 ones.
inline constexpr std::uint16_t kRing0CodeSelector = 0x08;
inline constexpr std::uint16_t kRing0DataSelector = 0x10;
inline constexpr std::uint16_t kUserCodeSelector = 0x23;
inline constexpr std::uint16_t kUserDataSelector = 0x2B;
// SGDT and STR: the GDT's linear base and limit, the task register.
std::uint32_t Get_GDT_Base(std::uint16_t* limit);
std::uint16_t Get_Task_Register();
// The TSS's I/O permission map (8192 bytes, a set bit traps the port).
std::uint8_t* IoPermissionMap();
inline constexpr std::uint32_t kIoMapBytes = 8192;

// ---- ports, interrupts, processor -------------------------------------------

std::uint32_t InPort(std::uint16_t port, int width);
void OutPort(std::uint16_t port, int width, std::uint32_t value);
// CLI / STI / PUSHF: the calling thread's interrupt flag.
void Cli();
void Sti();
bool InterruptsEnabled();
// CPUID, RDMSR, WRMSR and CR4 of processor 0: false is the fault (no CPUID,
// unknown MSR).
bool Cpuid(std::uint32_t leaf, std::uint32_t regs[4]);
bool ReadMsr(std::uint32_t index, std::uint64_t* value);
bool WriteMsr(std::uint32_t index, std::uint64_t value);
std::uint32_t ReadCr4();
void WriteCr4(std::uint32_t value);

// ---- synchronisation --------------------------------------------------------

inline constexpr std::uint32_t Block_Svc_Ints = 0x01;
inline constexpr std::uint32_t Block_Enable_Ints = 0x10;
inline constexpr std::uint32_t Block_Poll = 0x04;

void Begin_Critical_Section(std::uint32_t flags);
void End_Critical_Section();
void _EnterMustComplete();
void _LeaveMustComplete();
// What the calling thread holds (for the firmware's observers and tests).
bool InCriticalSection();
bool InMustComplete();

using MUTEXHANDLE = std::uint32_t;
MUTEXHANDLE _CreateMutex(std::uint32_t boost, std::uint32_t flags);
bool _DestroyMutex(MUTEXHANDLE mutex);
void _EnterMutex(MUTEXHANDLE mutex, std::uint32_t flags);
void _LeaveMutex(MUTEXHANDLE mutex);

using SEMHANDLE = std::uint32_t;
SEMHANDLE Create_Semaphore(std::int32_t count);
void Destroy_Semaphore(SEMHANDLE semaphore);
void Wait_Semaphore(SEMHANDLE semaphore, std::uint32_t flags);
void Signal_Semaphore(SEMHANDLE semaphore);

// Blocks until _SignalID names the same id (a signal with nobody blocked
// is lost, as on the real system).
void _BlockOnID(std::uint32_t id, std::uint32_t flags);
void _SignalID(std::uint32_t id);

// ---- VWIN32: ring-0 events and threads ---------------------------------------

// A ring-0 event handle comes from OpenVxDHandle in a process; it keeps the
// event alive after that process's own handle and the process are gone.
bool _VWIN32_SetWin32Event(std::uint32_t handle);
bool _VWIN32_ResetWin32Event(std::uint32_t handle);
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
// 0 when signalled, kWaitTimeout, kWaitFailed on a bad handle.
std::uint32_t _VWIN32_WaitSingleObject(std::uint32_t handle, std::uint32_t timeout_ms, bool alertable);
bool _VWIN32_CloseVxDHandle(std::uint32_t handle);

using Ring0ThreadProc = void (*)(void* reference);
// Starts a ring-0 thread; answers its handle, 0 on failure.
std::uint32_t _VWIN32_CreateRing0Thread(std::uint32_t stack_size, Ring0ThreadProc proc, void* reference);
// Ends the calling ring-0 thread.
[[noreturn]] void VMMTerminateThread();

// ---- time --------------------------------------------------------------------

// Machine time in milliseconds.
std::uint32_t Get_System_Time();
std::uint32_t Get_Last_Updated_System_Time();
// Gives up the processor for `ms` milliseconds of machine time.
void Time_Slice_Sleep(std::uint32_t ms);
// A busy delay of `microseconds`; machine time moves on with it.
void VTD_Delay(std::uint32_t microseconds);

// ---- ring-0 registry (the machine's registry) ----------------------------------

using VMMHKEY = std::uint32_t;
inline constexpr VMMHKEY HKEY_LOCAL_MACHINE_0 = 0x80000002;
std::uint32_t _RegOpenKey(VMMHKEY key, const char* subkey, VMMHKEY* result);
std::uint32_t _RegCreateKey(VMMHKEY key, const char* subkey, VMMHKEY* result);
std::uint32_t _RegCloseKey(VMMHKEY key);
std::uint32_t _RegQueryValueEx(VMMHKEY key, const char* name, std::uint32_t* reserved, std::uint32_t* type,
                               void* data, std::uint32_t* size);
std::uint32_t _RegSetValueEx(VMMHKEY key, const char* name, std::uint32_t reserved, std::uint32_t type,
                             const void* data, std::uint32_t size);

// ---- debug output --------------------------------------------------------------

// One line into the machine log.
void Out_Debug_String(const char* text);

// ---- the loader and the devices -------------------------------------------------

struct DeviceInfo {
    DeviceInfo* next;
    const char* file_name;    // "QUILBRAX.VXD"
    const char* module_name;  // "QUILBRAX"
    std::uint16_t device_id;
    std::uint16_t flags;
    DDB* ddb;
    std::uint32_t object_size;
};

inline constexpr std::uint32_t VXDLDR_INIT_DEVICE = 1;
// VXDLDR errors.
inline constexpr std::uint32_t VXDLDR_ERR_OUT_OF_MEMORY = 1;
inline constexpr std::uint32_t VXDLDR_ERR_IN_DOS = 2;
inline constexpr std::uint32_t VXDLDR_ERR_FILE_OPEN_ERROR = 3;
inline constexpr std::uint32_t VXDLDR_ERR_DEVICE_UNLOADABLE = 6;
inline constexpr std::uint32_t VXDLDR_ERR_DEVICE_NOT_FOUND = 9;
inline constexpr std::uint32_t VXDLDR_ERR_BAD_DEVICE_FILE = 10;
inline constexpr std::uint32_t VXDLDR_ERR_DEVICE_INIT_FAILED = 12;

// Loads a driver file of the system folder (or counts one more load of a
// loaded one) and sends it Sys_Dynamic_Device_Init.
std::uint32_t VXDLDR_LoadDevice(const char* file_name, std::uint32_t flags, DDB** ddb, std::uint32_t* handle);
// Counts one load less; the last sends Sys_Dynamic_Device_Exit and unloads.
// By device id, or by name when the id is FFFFh.
std::uint32_t VXDLDR_UnloadDevice(std::uint16_t device_id, const char* name);
// The dynamically loaded drivers; null when there are none.
DeviceInfo* VXDLDR_GetDeviceList();

// A loaded device by id (0: by name), or null.
DDB* Get_DDB(std::uint16_t device_id, const char* name);
// Sends a control message to one device and answers its result.
std::uint32_t Directed_Sys_Control(DDB* target, std::uint32_t message, ControlRegs& regs);

}  // namespace vmm
