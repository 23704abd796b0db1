// A get of a one-byte field (the AC line state) through CHCIRequest of the
// loaded library, from one process and with a second process requesting at
// the same time.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "kavrim.h"
#include "probe.h"
#include "test_machine.h"

namespace {

// One machine for the whole program, with the library in its system folder,
// loaded and bound. Made before the library loads, it goes after the
// library's shut-down at exit.
struct LibraryMachine {
  testing_machine::TestMachine machine;
  HMODULE library = nullptr;
  PFN_CHCIRequest request = nullptr;

  void Load() {
    std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    std::filesystem::create_directories(machine.dir() + "/C/WINDOWS/SYSTEM");
    std::filesystem::copy_file(bin + "/KAVRIM.DLL", machine.dir() + "/C/WINDOWS/SYSTEM/KAVRIM.DLL");
    library = LoadLibraryA("KAVRIM.DLL");
    request = reinterpret_cast<PFN_CHCIRequest>(reinterpret_cast<void*>(GetProcAddress(library, "CHCIRequest")));
  }

  DWORD GetSmallField() {
    uint8_t ac_line = 0;
    return request(HCI_OP_GET, HCI_CLASS_AC_LINE, 0, sizeof ac_line, nullptr, &ac_line);
  }
};

LibraryMachine& TheMachine() {
  static LibraryMachine machine;
  // Loaded once the machine stands, so that at exit the library's shut-down
  // runs before the machine goes.
  static bool loaded = (machine.Load(), true);
  (void)loaded;
  return machine;
}

void BM_GetSmallField(benchmark::State& state) {
  LibraryMachine& m = TheMachine();
  if (m.request == nullptr) return state.SkipWithError("KAVRIM.DLL did not load");
  for (auto _ : state) benchmark::DoNotOptimize(m.GetSmallField());
}
BENCHMARK(BM_GetSmallField);

// The helper makes as many requests at once; `helper_lag_ms` is how long
// after our last request it finished (near 0: both were served in turn).
void BM_GetSmallFieldTwoProcesses(benchmark::State& state) {
  LibraryMachine& m = TheMachine();
  if (m.request == nullptr) return state.SkipWithError("KAVRIM.DLL did not load");
  std::string count = std::to_string(state.max_iterations);
  state.counters["helper_lag_ms"] = testing_machine::RaceWithHelper(
      [&](const std::string& ready, const std::string& go) {
        return StartHciHelper(m.machine, "get-field " + count + " \"" + ready + "\" \"" + go + "\"");
      },
      [&] {
        for (auto _ : state) benchmark::DoNotOptimize(m.GetSmallField());
      });
}
BENCHMARK(BM_GetSmallFieldTwoProcesses)->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
