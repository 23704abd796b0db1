// A get of a one-byte field (the AC line state) through CHCIRequest, from one
// process and with a second process requesting at the same time.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "kavrim.h"
#include "probe.h"
#include "test_machine.h"

namespace {

DWORD GetSmallField() {
  uint8_t ac_line = 0;
  return CHCIRequest(HCI_OP_GET, HCI_CLASS_AC_LINE, 0, sizeof ac_line, nullptr, &ac_line);
}

void BM_GetSmallField(benchmark::State& state) {
  testing_machine::TestMachine machine;
  GetSmallField();  // joins the machine
  for (auto _ : state) benchmark::DoNotOptimize(GetSmallField());
}
BENCHMARK(BM_GetSmallField);

// The helper makes as many requests at once; `helper_lag_ms` is how long
// after our last request it finished (near 0: both were served in turn).
void BM_GetSmallFieldTwoProcesses(benchmark::State& state) {
  testing_machine::TestMachine machine;
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "bench ready");
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "bench go");
  PROCESS_INFORMATION helper =
      StartHciHelper(machine, "get-field " + std::to_string(state.max_iterations) + " \"bench ready\" \"bench go\"");
  WaitForSingleObject(ready, INFINITE);
  SetEvent(go);
  for (auto _ : state) benchmark::DoNotOptimize(GetSmallField());
  auto ours = std::chrono::steady_clock::now();
  WaitForSingleObject(helper.hProcess, INFINITE);
  state.counters["helper_lag_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ours).count();
  testing_machine::TestMachine::Finish(helper);
  CloseHandle(go);
  CloseHandle(ready);
}
BENCHMARK(BM_GetSmallFieldTwoProcesses)->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
