// The system's own sector reads in a loop on a Windows 95 machine (the
// driver's direct path), alone and beside a SMART read every 100 ms: the
// reads' median and worst latency. The driver holds the system's requests
// while its own command runs, and no longer. The disk takes 2 ms a command.
#include <benchmark/benchmark.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nimbarko_protocol.h"
#include "test_machine.h"

namespace {

// The machine with its two ways to the same disk: SystemRead() goes through VWIN32 as a program's
// absolute read does, SmartRead() through the driver's own handle. The driver's file and its
// SYSTEM.INI line are written before either handle is opened. A failed open is not reported here;
// the benchmark checks both handles.
struct DiskMachine {
    testing_machine::TestMachine machine{[] {
        testing_machine::Options o;
        o.personality = "windows95";
        o.overrides = R"(
ide:
  - master: {model: HDD DK23BA-10, cylinders: 16383, heads: 16, sectors: 63, late_ms: 2,
             attributes: [{id: 5, flags: 0x0033, value: 100, worst: 100, threshold: 36}]}
)";
        return o;
    }()};
    HANDLE driver = INVALID_HANDLE_VALUE, vwin32 = INVALID_HANDLE_VALUE;

    DiskMachine() {
        std::string windows = machine.dir() + "/C/WINDOWS";
        std::filesystem::create_directories(windows + "/SYSTEM");
        std::filesystem::create_symlink(NIMBARKO_FILE, windows + "/SYSTEM/NIMBARKO.VXD");
        std::ofstream(windows + "/SYSTEM.INI") << "[386Enh]\r\ndevice=NIMBARKO.VXD\r\n";
        driver = CreateFileA(nimbarko::kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        vwin32 = CreateFileA("\\\\.\\VWIN32", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    bool SystemRead(std::uint32_t sector) {
#pragma pack(push, 1)
        // Packed to the 10 bytes DOS expects, with the buffer address at offset 6; normal
        // alignment would move it to offset 8.
        struct {
            std::uint32_t start;
            std::uint16_t count;
            std::uint32_t buffer;
        } io{sector, 1, 0};
#pragma pack(pop)
        std::uint8_t buffer[512];
        io.buffer = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
        DIOC_REGISTERS regs{};
        regs.reg_EAX = 2;  // C:
        // In the DOS absolute read, CX = FFFFh says that BX points to a parameter block instead of
        // giving the values in registers.
        regs.reg_ECX = 0xFFFF;
        regs.reg_EBX = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(&io));
        DWORD n = 0;
        // A successful request only means the interrupt was carried out. DOS reports a failed read
        // in the carry flag, bit 0 of the flags.
        return DeviceIoControl(vwin32, VWIN32_DIOC_DOS_INT25, &regs, sizeof regs, &regs, sizeof regs, &n, nullptr) &&
               !(regs.reg_Flags & 1);
    }

    bool SmartRead() {
        nimbarko::SendCmdIn in{};
        in.buffer_size = 512;
        // A SMART READ DATA command for the master drive: subcommand D0h, the signature 4Fh/C2h in
        // the cylinder registers, command B0h.
        in.regs = {0xD0, 1, 1, 0x4F, 0xC2, 0xA0, 0xB0, 0};
        // 16 bytes of header in front of the 512 bytes of data.
        std::uint8_t out[528] = {};
        DWORD n = 0;
        return DeviceIoControl(driver, nimbarko::SMART_RCV_DRIVE_DATA_CODE, &in, sizeof in, out, sizeof out, &n,
                               nullptr) != 0;
    }
};

// Built on the first call and shared by both runs, so the set-up is outside the timed loop.
DiskMachine& TheMachine() {
    static DiskMachine machine;
    return machine;
}

// Runs SMART reads on a thread for as long as the object lives. The thread uses the object's
// counters and the machine, so the destructor waits for it to end.
struct SmartLoop {
    DiskMachine& m;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, failures{0};
    HANDLE thread = nullptr;

    static DWORD WINAPI Run(void* self) {
        auto& loop = *static_cast<SmartLoop*>(self);
        while (!loop.stop) {
            if (!loop.m.SmartRead()) ++loop.failures;
            ++loop.reads;
            // The pause follows the read, so the period is 100 ms plus the time the read took. A
            // stop is noticed only after the pause.
            Sleep(100);
        }
        return 0;
    }
    explicit SmartLoop(DiskMachine& machine) : m(machine) { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    ~SmartLoop() {
        stop = true;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
};

void BM_SystemReads(benchmark::State& state) {
    DiskMachine& m = TheMachine();
    if (m.driver == INVALID_HANDLE_VALUE || m.vwin32 == INVALID_HANDLE_VALUE)
        return state.SkipWithError("the driver or VWIN32 did not open");
    std::unique_ptr<SmartLoop> smart;
    if (state.range(0)) smart = std::make_unique<SmartLoop>(m);
    std::vector<double> latencies;
    std::uint32_t sector = 0, failed = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Starts at sector 0 and wraps at 4096; 1500 iterations read sectors 0 to 1499.
        if (!m.SystemRead(sector++ % 4096)) ++failed;
        latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // Taken before the reset, which destroys the counters.
    int smart_reads = smart ? smart->reads.load() : 0, smart_failures = smart ? smart->failures.load() : 0;
    smart.reset();
    std::sort(latencies.begin(), latencies.end());
    // For 1500 values this is index 750, the upper of the two middle ones.
    state.counters["median_ms"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    state.counters["worst_ms"] = latencies.empty() ? 0 : latencies.back();
    state.counters["smart_reads"] = smart_reads;
    if (failed || smart_failures) state.SkipWithError("a read failed");
}
BENCHMARK(BM_SystemReads)->ArgName("smart_every_100ms")->Arg(0)->Arg(1)->Iterations(1500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
