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
#include <string>

#include "alert_settings.h"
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
    double cpu_before = CpuSeconds();
    double before = RequestsOfThisProcess(machine);
    state.ResumeTiming();
    auto* frame = new CMainFrame;
    Sleep(kDayMs);
    frame->DestroyWindow();
    state.PauseTiming();
    requests = RequestsOfThisProcess(machine) - before;
    cpu = CpuSeconds() - cpu_before;
    state.ResumeTiming();
  }
  // One wait per pass, and the start and stop around them.
  constexpr double kStartAndStop = 200;
  if (requests > kPasses + kStartAndStop) state.SkipWithError("requests between polls");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["requests"] = requests;
  state.counters["requests_per_pass"] = requests / kPasses;
  state.counters["cpu_s"] = cpu;
  state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);
  SetPresenceProbes(nullptr);
}
BENCHMARK(BM_AlertProgramDay)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
