// Alert latency in real time on the default machine running the installed
// agent: from `machine change` of a drive (its SMART attribute under the
// threshold) and the library's poll-now broadcast to both the local alert
// shown and the trap received at a real snmptrapd. Reports the median and
// the worst of 50 failures, each followed by the drive mended again.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "road_fixture.h"

using road_test::AgentMachine;
using road_test::Road;
using Clock = std::chrono::steady_clock;

namespace {

// Whether a further window titled `title` came within `ms`; asks the
// server every two milliseconds, leaving the processor to the machine.
bool WaitForWindow(const char* title, int known, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (road_test::WindowsTitled(title) <= known) {
    if (Clock::now() >= end) return false;
    ::usleep(2000);
  }
  return true;
}

// The agent's line of `machine status`: its requests so far, and by kind
// while the server counts them so (MACHINE_REQUEST_KINDS).
std::string AgentLine(AgentMachine& agent) {
  std::string text;
  agent.machine->Tool(static_cast<int>(proto::Code::ListProcesses), "", text);
  std::size_t at = text.find("TORVELIN.EXE requests ");
  if (at == std::string::npos) return {};
  return text.substr(at + 22, text.find('\n', at) - at - 22);
}

double AgentRequests(AgentMachine& agent) {
  std::string line = AgentLine(agent);
  return line.empty() ? 0 : std::stod(line);
}

std::map<std::string, double> AgentRequestsByKind(AgentMachine& agent) {
  std::map<std::string, double> kinds;
  std::string line = AgentLine(agent);
  std::size_t at = line.find(" by kind ");
  if (at == std::string::npos) return kinds;
  std::istringstream words(line.substr(at + 9));
  std::string kind;
  double count = 0;
  while (words >> kind >> count) kinds[kind] = count;
  return kinds;
}

void BM_DriveFailureToDialogAndTrap(benchmark::State& state) {
  AgentMachine agent(Road{"Windows98", "default.yaml", "windows98", "0x0409", false});
  if (std::string error = agent.Start(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<double> ms, dialog_ms;  // to both ends, to the dialog
  double requests = AgentRequests(agent);
  std::map<std::string, double> kinds = AgentRequestsByKind(agent);
  for (auto _ : state) {
    // Counted before the change: the dialog may be up before the poll-now returns.
    constexpr char kTitle[] = "Notification Of Imminent SMART Hard Drive Failure";
    state.PauseTiming();
    int dialogs = road_test::WindowsTitled(kTitle);
    state.ResumeTiming();
    auto start = Clock::now();
    agent.Change("ide0.master", "attribute.1", "10");
    agent.PollDrivesNow();
    bool shown = WaitForWindow(kTitle, dialogs, 5000);
    auto shown_at = Clock::now();
    bool trapped = agent.receiver.WaitFor("|6|.101|", 5000) != "";
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    dialog_ms.push_back(std::chrono::duration<double, std::milli>(shown_at - start).count());
    if (!shown || !trapped) {
      state.SkipWithError(shown ? "no trap" : "no alert dialog");
      break;
    }
    state.PauseTiming();
    agent.Change("ide0.master", "attribute.1", "100");
    agent.PollDrivesNow();
    if (agent.receiver.WaitFor("|6|.100|", 5000) == "") state.SkipWithError("the drive not well again");
    state.ResumeTiming();
  }
  // Per failure and its mending: two passes and one dialog.
  state.counters["agent_requests_per_run"] = (AgentRequests(agent) - requests) / static_cast<double>(ms.size());
  for (const auto& [kind, count] : AgentRequestsByKind(agent))
    if (double per_run = (count - kinds[kind]) / static_cast<double>(ms.size()); per_run >= 0.5)
      state.counters["per_run_" + kind] = per_run;
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
  std::sort(dialog_ms.begin(), dialog_ms.end());
  state.counters["dialog_median_ms"] = dialog_ms[dialog_ms.size() / 2];
}
BENCHMARK(BM_DriveFailureToDialogAndTrap)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
