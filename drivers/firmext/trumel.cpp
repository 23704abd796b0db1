// TRUMEL.VXD, the BIOS extension driver: a static driver that, once the
// system has started, loads the BIOS-services driver and through it hands
// the BIOS a 16-bit data selector for the memory area the BIOS names (INT
// 15h E84Dh). Its one request tells a caller where the loaded BIOS-services
// driver is; no deliverable opens it.
#include <cstdio>
#include <cstring>

#include "quilbrax_protocol.h"
#include "vmm.h"

namespace trumel {

using namespace vmm;
using namespace quilbrax;

constexpr std::uint32_t IOCTL_TRUMEL_GET_BIOS_DRIVER = 1;
constexpr std::uint32_t kDiocOpen = 0, kDiocClose = 0xFFFFFFFFu;
constexpr std::uint32_t kErrorNotSupported = 50, kErrorBufferTooSmall = 122;
constexpr std::uint32_t kLoadFailed = 8;
constexpr std::uint32_t kExtensionArea = 0xE84D;
constexpr std::uint8_t kBiosInterrupt = 0x15;

#pragma pack(push, 1)
struct BiosDriverInfo {
  std::uint32_t ddb;     // the loaded BIOS-services driver's DDB
  std::uint32_t handle;  // the driver loader's handle for it
};
#pragma pack(pop)
static_assert(sizeof(BiosDriverInfo) == 8);
static_assert(offsetof(BiosDriverInfo, handle) == 4);

// Kept from Init_Complete until the system shuts down.
struct State {
  DDB* bios_driver = nullptr;
  std::uint32_t loader_handle = 0;
  ClientRegs scratch;  // the client registers a directed request carries
};
State g_state;

void Debug(const char* text) {
  char line[160];
  std::snprintf(line, sizeof line, "TRUMEL.VXD: %s", text);
  Out_Debug_String(line);
}

// One request of the BIOS-services driver through its private message;
// true when its handler answered 0.
bool SendDirectedIoControl(std::uint32_t code, void* in, std::uint32_t in_size, void* out, std::uint32_t out_size,
                           std::uint32_t* returned) {
  if (g_state.bios_driver == nullptr) return false;
  DIOCParams block{};
  block.internal1 = Linear(&g_state.scratch);
  block.vm_handle = 0;
  block.internal2 = Linear(g_state.bios_driver);
  block.dwIoControlCode = code;
  block.lpvInBuffer = Linear(in);
  block.cbInBuffer = in_size;
  block.lpvOutBuffer = Linear(out);
  block.cbOutBuffer = out_size;
  block.lpcbBytesReturned = Linear(returned);
  ControlRegs regs;
  regs.esi = Linear(&block);
  regs.edi = Linear(&g_state.scratch);
  return Directed_Sys_Control(g_state.bios_driver, kDirectedSysControl, regs) == 0;
}

bool BiosInterrupt(BiosIntCallBlock& block) {
  block.interrupt = kBiosInterrupt;
  BiosIntCallBlock answer{};
  std::uint32_t returned = 0;
  if (!SendDirectedIoControl(QUILBRAX_FN_BIOS_INT_CALL, &block, sizeof block, &answer, sizeof answer, &returned))
    return false;
  block = answer;
  return true;
}

// Asks the BIOS where its area is, has a selector made for 64 KB there, and
// gives the BIOS the selector. Any refusal ends it quietly.
void GrantBiosSelector() {
  BiosIntCallBlock ask{};
  ask.eax = kExtensionArea;
  ask.ebx = 0;
  if (!BiosInterrupt(ask) || ((ask.eax >> 8) & 0xFF) != 0) {
    Debug("[Fail] GrantBiosSelector->E84Dh area");
    return;
  }
  SelectorRequest selector{};
  selector.base = ask.ecx;
  selector.limit = 0xFFFF;
  selector.type = 0x12;  // read/write data
  selector.size = 0;     // 16-bit
  selector.flags = 1;    // the base is physical
  std::uint32_t returned = 0;
  if (!SendDirectedIoControl(QUILBRAX_FN_ALLOC_SELECTOR, &selector, sizeof selector, &selector, sizeof selector,
                             &returned)) {
    Debug("[Fail] GrantBiosSelector->selector");
    return;
  }
  BiosIntCallBlock give{};
  give.eax = kExtensionArea;
  give.ebx = 1;
  give.ecx = selector.selector;
  BiosInterrupt(give);
}

std::uint32_t TrumelInit() {
  DDB* ddb = nullptr;
  std::uint32_t handle = 0;
  if (VXDLDR_LoadDevice("QUILBRAX.VXD", VXDLDR_INIT_DEVICE, &ddb, &handle) != 0 || ddb == nullptr) {
    Debug("[Fail] TrumelInit->VXDLDR_LoadDevice");
    (void)kLoadFailed;  // the set-up ends; the system start goes on
    return 0;
  }
  g_state.bios_driver = ddb;
  g_state.loader_handle = handle;
  GrantBiosSelector();
  return 0;
}

// Code 1 writes its 8 bytes only into an output that holds them.
std::uint32_t GetBiosDriver(DIOCParams& p) {
  if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof(BiosDriverInfo)) return kErrorBufferTooSmall;
  BiosDriverInfo info{g_state.bios_driver != nullptr ? Linear(g_state.bios_driver) : 0, g_state.loader_handle};
  std::memcpy(FromLinear<void>(p.lpvOutBuffer), &info, sizeof info);
  if (p.lpcbBytesReturned != 0) *FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof info;
  return 0;
}

std::uint32_t BiosHelperIoControl(DIOCParams& p) {
  switch (p.dwIoControlCode) {
    case kDiocOpen:
    case kDiocClose: return 0;
    case IOCTL_TRUMEL_GET_BIOS_DRIVER: return GetBiosDriver(p);
    default: return kErrorNotSupported;
  }
}

void ApiEntry(ClientRegs& client) {
  const std::uint32_t function = client.eax;
  client.eax = function == 1 ? 1 : function == 2 ? 2 : 0;
}

std::uint32_t TrumelControlProc(std::uint32_t message, ControlRegs& regs) {
  switch (message) {
    case Init_Complete: return TrumelInit();
    case Sys_Dynamic_Device_Exit:
      VXDLDR_UnloadDevice(0xFFFF, "QUILBRAX");
      g_state.bios_driver = nullptr;
      g_state.loader_handle = 0;
      return 0;
    case W32_DeviceIoControl: return BiosHelperIoControl(*FromLinear<DIOCParams>(regs.esi));
    default: return 0;
  }
}

}  // namespace trumel

extern "C" {
// The module description a system tool shows for the file.
__attribute__((visibility("default"))) extern const char TrumelDescription[];
const char TrumelDescription[] = "TRUMEL.VXD: DOS386 Device";
}

VXD_DESCRIPTOR(TRUMEL, "TRUMEL", 1, 0, 0, 0x80000000, trumel::TrumelControlProc, trumel::ApiEntry, trumel::ApiEntry,
               nullptr);
