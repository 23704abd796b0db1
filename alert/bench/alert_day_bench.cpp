// One simulated day of the alert program's polling on the default machine
// in virtual time, every family present and at its shortest period (one
// minute). Reports the real seconds per simulated day, the server requests
// the program made, per poll pass, and its CPU time and peak memory. Between
// polls the threads wait in the server and make no request, so the requests
// are the passes' waits and nothing more.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "agent_folder.h"
#include "alert_settings.h"
#include "library_binding.h"
#include "main_frame.h"
#include "protocol.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

class AllPresent : public CPresenceProbes {
 public:
  BOOL IsCpuThermalSupported() override { return TRUE; }
  BOOL IsIdeDfpSupported() override { return TRUE; }
  BOOL IsScsiDfpSupported() override { return TRUE; }
  BOOL IsEccSupported() override { return TRUE; }
  BOOL IsMonitorSupported() override { return TRUE; }
  BOOL IsCpuCrcSupported() override { return TRUE; }
  BOOL IsBatterySupported() override { return TRUE; }
  BOOL IsPcCardSupported() override { return TRUE; }
};

// The requests this process's threads made so far, from `machine status`.
double RequestsOfThisProcess(TestMachine& machine) {
  std::string text;
  machine.Tool(static_cast<int>(proto::Code::ListProcesses), "", text);
  std::string head = "process " + std::to_string(GetCurrentProcessId()) + " ";
  std::size_t line = text.find(head);
  if (line == std::string::npos) return 0;
  std::size_t at = text.find(" requests ", line);
  return at == std::string::npos ? 0 : std::stod(text.substr(at + 10));
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void SetAllPollValues(DWORD minutes) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAlertServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  for (const char* name : {"CPUThermalPollFreq", "DrivePollFreq", "ECCMemoryPollFreq", "MonitorPollFreq",
                           "CPUCRCPollFreq", "BatteryPollFreq", "PCCardPollFreq"})
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&minutes), sizeof minutes);
  RegCloseKey(key);
}

// The frame's timers come as messages: this thread answers them, as the
// program's main thread does, until `ms` have passed.
void RunMessagesFor(DWORD ms) {
  DWORD start = GetTickCount();
  for (DWORD passed = 0; passed < ms; passed = GetTickCount() - start) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - passed, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
}

// The hardware library bound as the program binds it, with the drive
// drivers it reads through, so that every detector makes its requests.
HMODULE BindLibrary(TestMachine& machine) {
  machine.InstallDriveStack(false, QUILBRAX_FILE);
  std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  std::filesystem::create_directories(machine.dir() + "/C/AGENT");
  std::filesystem::copy_file(bin + "/KAVRIM.DLL", machine.dir() + "/C/AGENT/KAVRIM.DLL");
  SetAgentAppPath();
  HMODULE library = nullptr;
  return LoadHciLibrary(library) == HciBinding::kBound ? library : nullptr;
}

// state.range(0): 1 with the library bound.
void BM_AlertProgramDay(benchmark::State& state) {
  static AllPresent probes;
  SetPresenceProbes(&probes);
  constexpr DWORD kDayMs = 24 * 60 * 60 * 1000;
  // Eight polling families at one minute, after first waits of a few minutes.
  constexpr double kPasses = 8.0 * 24 * 60;
  double requests = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TestMachine machine({.virtual_clock = true});
    SetAllPollValues(1);
    HMODULE library = state.range(0) != 0 ? BindLibrary(machine) : nullptr;
    if (state.range(0) != 0 && library == nullptr) {
      state.SkipWithError("the library is not bound");
      break;
    }
    double cpu_before = CpuSeconds();
    double before = RequestsOfThisProcess(machine);
    state.ResumeTiming();
    auto* frame = new CMainFrame(&RaiseAlert, probes);
    RunMessagesFor(kDayMs);
    frame->DestroyWindow();
    state.PauseTiming();
    g_pfnCHCIRequest = nullptr;
    g_pfnCHCIGetVersion = nullptr;
    if (library != nullptr) FreeLibrary(library);
    requests = RequestsOfThisProcess(machine) - before;
    cpu = CpuSeconds() - cpu_before;
    state.ResumeTiming();
  }
  // One wait per pass, and the start and stop around them.
  constexpr double kStartAndStop = 200;
  if (state.range(0) == 0 && requests > kPasses + kStartAndStop) state.SkipWithError("requests between polls");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["requests"] = requests;
  state.counters["requests_per_pass"] = requests / kPasses;
  state.counters["cpu_s"] = cpu;
  state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);
  SetPresenceProbes(nullptr);
}
BENCHMARK(BM_AlertProgramDay)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
