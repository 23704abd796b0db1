// HALVOREX.VXD: watches processor 0's machine-check banks for correctable
// cache errors. A ring-0 thread, started by the first registration of the
// library's poll event, polls the banks every poll interval and keeps a
// sliding window of the intervals that had errors; the processor request
// reports the counters and whether the window reached the threshold.
//
// The thread and the callers share the counters without a lock: each is
// written by the thread alone, and every driver call runs under the
// kernel's one lock.
#include <cstring>

#include "halvorex_protocol.h"
#include "vmm.h"

using namespace vmm;
using halvorex::CpuInfoBlock;

namespace {

constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
constexpr std::uint32_t kErrorNotSupported = 50;

constexpr std::uint32_t kDefaultPollSeconds = 60;
constexpr std::uint16_t kDefaultThreshold = 6;
constexpr std::uint16_t kDefaultWindow = 60;
constexpr std::uint16_t kWindowSlots = 128;
constexpr unsigned kMostStatusReads = 10;
constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

constexpr std::uint32_t kMcgCap = 0x179;
constexpr std::uint32_t kL2Control = 0x11E;
constexpr std::uint32_t kMc0Status = 0x401;
constexpr std::uint64_t kValid = 1ull << 63;
constexpr std::uint64_t kOverflow = 1ull << 62;
constexpr std::uint32_t kCr4MachineCheck = 1u << 6;

constexpr char kParameters[] = "System\\CurrentControlSet\\Services\\Halvorex\\Parameters";

struct WarrantyWindow {
    std::uint8_t banks = 0;
    std::uint16_t window_errors = 0;
    std::uint16_t total_errors = 0;
    std::uint32_t polled = 0;
    std::uint8_t bitmap[kWindowSlots / 8] = {};
    std::uint16_t serial[6] = {};
};

struct Driver {
    bool stop = false;
    std::uint32_t thread = 0;
    std::uint32_t wait_ms = kDefaultPollSeconds * 1000;
    std::uint32_t poll_seconds = kDefaultPollSeconds;
    std::uint16_t threshold = kDefaultThreshold;
    std::uint16_t window_length = kDefaultWindow;
    bool supported = false;
    bool monitoring = false;
    std::uint32_t event = 0;
    WarrantyWindow window;
};

Driver g;

std::uint32_t ReadSetting(VMMHKEY key, const char* name, std::uint32_t fallback) {
    std::uint32_t value = 0, size = sizeof value, type = 0;
    if (key == 0 || _RegQueryValueEx(key, name, nullptr, &type, &value, &size) != 0 || size != sizeof value)
        return fallback;
    return value;
}

void ReadSettings() {
    VMMHKEY key = 0;
    if (_RegOpenKey(HKEY_LOCAL_MACHINE_0, kParameters, &key) != 0) key = 0;
    g.poll_seconds = ReadSetting(key, "PollInterval", kDefaultPollSeconds);
    g.threshold = static_cast<std::uint16_t>(ReadSetting(key, "WarrantyThreshold", kDefaultThreshold));
    std::uint16_t window = static_cast<std::uint16_t>(ReadSetting(key, "NumberOfIntervalsForWarrantyCount", kDefaultWindow));
    // The bitmap holds 128 slots: a longer window is taken at its size, none
    // at one interval.
    g.window_length = window == 0 ? 1 : window > kWindowSlots ? kWindowSlots : window;
    if (key != 0) _RegCloseKey(key);
}

bool Cpuid(std::uint32_t leaf, std::uint32_t regs[4]) {
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    return vmm::Cpuid(leaf, regs);
}

// CPUID says GenuineIntel and family 6 or later.
bool GetIntelProcessorFeatures(std::uint32_t leaf1[4]) {
    std::uint32_t leaf0[4];
    if (!Cpuid(0, leaf0) || !Cpuid(1, leaf1)) return false;
    char vendor[13] = {};
    std::memcpy(vendor, &leaf0[1], 4);
    std::memcpy(vendor + 4, &leaf0[3], 4);
    std::memcpy(vendor + 8, &leaf0[2], 4);
    return std::strcmp(vendor, "GenuineIntel") == 0 && ((leaf1[0] >> 8) & 0xF) >= 6;
}

bool Initialize() {
    std::uint32_t leaf1[4];
    if (!GetIntelProcessorFeatures(leaf1)) {
        Out_Debug_String("HALVOREX.VXD: [Fail] Initalize->GetIntelProcessorFeatures()");
        return false;
    }
    const std::uint32_t signature = leaf1[0], features = leaf1[3];
    if (features & (1u << 18)) {
        std::uint32_t leaf3[4];
        Cpuid(3, leaf3);
        const std::uint32_t words[3] = {signature, leaf3[3], leaf3[2]};
        for (int i = 0; i < 3; ++i) {
            g.window.serial[2 * i] = static_cast<std::uint16_t>(words[i] >> 16);
            g.window.serial[2 * i + 1] = static_cast<std::uint16_t>(words[i]);
        }
    }
    if ((features & (1u << 14)) == 0 || (features & (1u << 5)) == 0) {
        Out_Debug_String("HALVOREX.VXD: [Fail] Initalize <- No MCA and MSR");
        return false;
    }
    if (((signature >> 8) & 0xF) == 6 && (signature & 0xFF0) >= 0x630) {
        std::uint64_t l2 = 0;
        constexpr std::uint64_t kNeeded = (1u << 0) | (1u << 5) | (1u << 8);
        if (ReadMsr(kL2Control, &l2) && (l2 & kNeeded) == kNeeded) {
            g.supported = g.monitoring = true;
        } else {
            g.supported = g.monitoring = false;
            return false;
        }
    } else if (!g.monitoring) {
        return false;
    }
    std::uint64_t cap = 0;
    g.window.banks = ReadMsr(kMcgCap, &cap) ? static_cast<std::uint8_t>(cap) : 0;
    // Errors are polled, never raised as exceptions.
    WriteCr4(ReadCr4() & ~kCr4MachineCheck);
    return true;
}

void UpdateWarrantyWindow(bool error) {
    WarrantyWindow& w = g.window;
    const std::uint32_t slot = w.polled % g.window_length;
    std::uint8_t& byte = w.bitmap[slot / 8];
    const std::uint8_t bit = static_cast<std::uint8_t>(1u << (slot % 8));
    if (byte & bit) {
        if (error) {
            ++w.total_errors;
        } else {
            --w.window_errors;
            byte = static_cast<std::uint8_t>(byte & ~bit);
        }
    } else if (error) {
        ++w.window_errors;
        byte |= bit;
        ++w.total_errors;
    }
    ++w.polled;
}

void Poll(bool first) {
    bool error = false, overflow = false;
    for (unsigned bank = 0; bank < g.window.banks; ++bank) {
        const std::uint32_t msr = kMc0Status + 4 * bank;
        for (unsigned reads = 0; reads < kMostStatusReads; ++reads) {
            std::uint64_t status = 0;
            if (!ReadMsr(msr, &status) || (status & kValid) == 0) break;
            if (!first && ((status >> 8) & 0xFF) == 0x01) {
                error = true;
                if (status & kOverflow) overflow = true;
            }
            WriteMsr(msr, 0);
        }
    }
    UpdateWarrantyWindow(error);
    // Errors come faster than the polls see them: poll more often.
    if (overflow && g.poll_seconds > 2) {
        g.poll_seconds /= 2;
        g.wait_ms = g.poll_seconds * 1000;
    }
}

void ProcessorThread(void*) {
    std::uint32_t timeout = kInfinite;
    if (!Initialize()) {
        Out_Debug_String("HALVOREX.VXD: [Fail] ProcessorThread->Initialize()");
        g.monitoring = false;
    } else {
        Poll(true);
        timeout = g.wait_ms;
    }
    for (;;) {
        const std::uint32_t waited = _VWIN32_WaitSingleObject(g.event, timeout, false);
        if (g.stop) {
            Out_Debug_String("HALVOREX.VXD: [Exit] ProcessorThread->KeWaitForSingleObject()");
            break;
        }
        // An event that cannot be waited on must not make the thread spin.
        if (waited == kWaitFailed) Time_Slice_Sleep(timeout == kInfinite ? 1000 : timeout);
        if (g.monitoring) {
            Poll(false);
            timeout = g.wait_ms;
        }
    }
    Out_Debug_String("HALVOREX.VXD: Thread terminating.");
    g.thread = 0;
    VMMTerminateThread();
}

void McaInit() {
    Out_Debug_String("HALVOREX.VXD: [Init] McaInit.");
    g.supported = g.monitoring = false;
    ReadSettings();
    g.stop = false;
    g.wait_ms = g.poll_seconds * 1000;
    g.thread = _VWIN32_CreateRing0Thread(4096, ProcessorThread, nullptr);
    if (g.thread == 0) Out_Debug_String("HALVOREX.VXD: [Fail] McaInit->_VWIN32_CreateRing0Thread.");
    Out_Debug_String("HALVOREX.VXD: [Exit] McaInit.");
}

void McaCleanup() {
    Out_Debug_String("HALVOREX.VXD: McaCleanup() - Start");
    if (g.thread != 0) {
        g.stop = true;
        _VWIN32_SetWin32Event(g.event);
        for (int i = 0; i < 10 && g.thread != 0; ++i) Time_Slice_Sleep(100);
    }
    if (g.event != 0) _VWIN32_CloseVxDHandle(g.event);
    g.event = 0;
    Out_Debug_String("HALVOREX.VXD: McaCleanup() - Finish");
}

void SetBytesReturned(const DIOCParams& p, std::uint32_t count) {
    if (p.lpcbBytesReturned != 0) *FromLinear<std::uint32_t>(p.lpcbBytesReturned) = count;
}

std::uint32_t GetCpuInfo(DIOCParams& p) {
    if (p.lpvInBuffer == 0 || p.cbInBuffer < 4 || p.lpvOutBuffer == 0) return kErrorInvalidParameter;
    std::uint32_t index = 0;
    std::memcpy(&index, FromLinear<void>(p.lpvInBuffer), sizeof index);
    if (index != 0) return kErrorInvalidParameter;
    if (p.cbOutBuffer < sizeof(CpuInfoBlock)) return kErrorInsufficientBuffer;
    CpuInfoBlock block{};
    block.supported = g.supported ? 1 : 0;
    block.monitoring = g.monitoring ? 1 : 0;
    block.status = !(g.supported && g.monitoring)        ? halvorex::kNotMonitored
                   : g.window.window_errors < g.threshold ? halvorex::kBelowThreshold
                                                          : halvorex::kThresholdReached;
    block.poll_interval = static_cast<std::uint16_t>(g.poll_seconds);
    block.window_length = g.window_length;
    block.window_errors = g.window.window_errors;
    block.threshold = g.threshold;
    block.total_errors = g.window.total_errors;
    block.polled = static_cast<std::uint16_t>(g.window.polled);
    std::memcpy(block.serial, g.window.serial, sizeof block.serial);
    std::memcpy(FromLinear<void>(p.lpvOutBuffer), &block, sizeof block);
    SetBytesReturned(p, sizeof block);
    return 0;
}

std::uint32_t RegisterVxdPollEvent(DIOCParams& p) {
    if (p.lpvInBuffer == 0 || p.cbInBuffer < 4 || p.lpvOutBuffer == 0) return kErrorInvalidParameter;
    if (p.cbOutBuffer < 4) return kErrorInsufficientBuffer;
    std::uint32_t handle = 0;
    std::memcpy(&handle, FromLinear<void>(p.lpvInBuffer), sizeof handle);
    const std::uint32_t previous = g.event;
    std::memcpy(FromLinear<void>(p.lpvOutBuffer), &previous, sizeof previous);
    SetBytesReturned(p, sizeof previous);
    if (previous == 0) {
        g.event = handle;
        McaInit();
    } else {
        _VWIN32_CloseVxDHandle(handle);
    }
    return 0;
}

std::uint32_t McaIoControl(ControlRegs& regs) {
    if (regs.esi == 0) return kErrorInvalidParameter;
    DIOCParams& p = *FromLinear<DIOCParams>(regs.esi);
    switch (p.dwIoControlCode) {
    case DIOC_OPEN:
    case DIOC_CLOSEHANDLE: return 0;
    case halvorex::IOCTL_HALVOREX_GET_CPU_INFO: {
        Out_Debug_String("HALVOREX.VXD: [Start] WIN32 DEVIOCTL <- IOCTL_HALVOREX_GET_CPU_INFO");
        const std::uint32_t result = GetCpuInfo(p);
        Out_Debug_String("HALVOREX.VXD: [Complete] WIN32 DEVIOCTL <- IOCTL_HALVOREX_GET_CPU_INFO");
        return result;
    }
    case halvorex::IOCTL_HALVOREX_REGISTER_VXD_POLL_EVENT: {
        Out_Debug_String("HALVOREX.VXD: [Start] WIN32 DEVIOCTL <- IOCTL_HALVOREX_REGISTER_VXD_POLL_EVENT");
        const std::uint32_t result = RegisterVxdPollEvent(p);
        Out_Debug_String("HALVOREX.VXD: [Complete] WIN32 DEVIOCTL <- IOCTL_HALVOREX_REGISTER_VXD_POLL_EVENT");
        return result;
    }
    default: return kErrorNotSupported;
    }
}

std::uint32_t HalvorexControlProc(std::uint32_t message, ControlRegs& regs) {
    switch (message) {
    case Sys_Dynamic_Device_Init:
        g = Driver{};  // the counters start at zero with every load
        return 0;
    case Sys_Dynamic_Device_Exit: McaCleanup(); return 0;
    case W32_DeviceIoControl: return McaIoControl(regs);
    default: return 0;
    }
}

// Function 1 answers 1, function 2 answers 2, others 0.
void HalvorexApiEntry(ClientRegs& client) {
    const std::uint32_t function = client.eax & 0xFFFF;
    client.eax = function == 1 || function == 2 ? function : 0;
}

}  // namespace

VXD_DESCRIPTOR(HALVOREX, "HALVOREX", 1, 21, 0, 0x80000000, HalvorexControlProc, HalvorexApiEntry, HalvorexApiEntry,
               nullptr);
