// The library's SMBIOS walk beside dmidecode's whole run over the same
// table: the default machine's table and one of 64 memory devices.
// - BM_LibraryWalk: the index of a loaded table's copy built again and every
//   string of every structure read (what the readers do, and more);
// - BM_LibraryLoad: the whole load through the driver (the firmware scan, the
//   copy, the index), as at a process's first reader;
// - BM_Dmidecode: `dmidecode --from-dump` of `machine dump smbios` of the
//   same machine, its output thrown away. Its counter `times_library_walk`
//   is how many library walks take as long as one dmidecode run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <windows.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "firmware_calls.h"
#include "platform_version.h"
#include "protocol.h"
#include "smbios_table.h"
#include "test_machine.h"

namespace {

constexpr int kDefault = 0;
constexpr int kLarge = 1;

std::string Overrides(int which) {
  if (which == kDefault) return "";
  std::string yaml = "memory_size: 64MB\nmemory_modules:\n";
  for (int i = 0; i < 64; ++i) yaml += "  - {socket: DIMM " + std::to_string(i) + ", size: 1MB}\n";
  return yaml;
}

// A machine with the main driver open in this process, its table's copy
// and its dump file.
struct TableMachine {
  explicit TableMachine(int which) : machine{{.overrides = Overrides(which)}} {
    const std::string system = machine.dir() + "/C/WINDOWS/SYSTEM";
    std::filesystem::create_directories(system);
    std::filesystem::create_symlink(QUILBRAX_FILE, system + "/QUILBRAX.VXD");
    ReadPlatformVersion();
    driver = CreateFileA(quilbrax::kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    SetMainDriver(driver);
    proto::DumpHardware request{proto::DumpKind::Smbios, 0, 0, 0};
    std::string dump;
    machine.Tool(static_cast<int>(proto::Code::DumpHardware), "", dump, &request, sizeof request);
    dump_file = machine.dir() + "/smbios.bin";
    std::ofstream(dump_file, std::ios::binary) << dump;
    // The dump holds the entry point at 0 and the table from 32.
    if (dump.size() > 32) copy.assign(dump.begin() + 32, dump.end());
    structures = dump.size() > 0x1D ? static_cast<BYTE>(dump[0x1C]) | static_cast<BYTE>(dump[0x1D]) << 8 : 0;
  }
  ~TableMachine() {
    SetMainDriver(INVALID_HANDLE_VALUE);
    CloseHandle(driver);
  }

  testing_machine::TestMachine machine;
  HANDLE driver = INVALID_HANDLE_VALUE;
  std::string dump_file;
  std::vector<BYTE> copy;
  std::size_t structures = 0;
};

TableMachine& Machine(int which) {
  static std::map<int, std::unique_ptr<TableMachine>> machines;
  auto& m = machines[which];
  if (!m) m = std::make_unique<TableMachine>(which);
  return *m;
}

std::map<int, double> g_walk_ns;  // per walk, by machine

std::size_t Walk(const TableMachine& m) {
  std::size_t bytes = 0;
  for (const SmbiosStructure& s : smbios::BuildIndex(m.copy, m.structures)) {
    for (BYTE n = 1;; ++n) {
      std::string text = CSmbiosTable::GetString(&s, n);
      if (text.empty()) break;
      bytes += text.size();
    }
  }
  return bytes;
}

void BM_LibraryWalk(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  TableMachine& m = Machine(which);
  if (m.copy.empty()) return state.SkipWithError("no SMBIOS dump");
  state.counters["structures"] = static_cast<double>(smbios::BuildIndex(m.copy, m.structures).size());
  state.counters["table_bytes"] = static_cast<double>(m.copy.size());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(Walk(m));
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  g_walk_ns[which] = spent.count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LibraryWalk)->ArgName("large")->Arg(kDefault)->Arg(kLarge);

void BM_LibraryLoad(benchmark::State& state) {
  TableMachine& m = Machine(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    SetMainDriver(m.driver);  // forgets the table and its entry point
    CSmbiosTable table;
    if (!table.IsPresent()) return state.SkipWithError("the library found no table");
  }
}
BENCHMARK(BM_LibraryLoad)->ArgName("large")->Arg(kDefault)->Arg(kLarge)->Unit(benchmark::kMicrosecond);

// One run of dmidecode itself (no shell), its output to /dev/null.
bool RunDmidecode(const std::string& program, const std::string& dump_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string from = "--from-dump";
  char* argv[] = {const_cast<char*>(program.c_str()), from.data(), const_cast<char*>(dump_file.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string DmidecodeProgram() {
  for (const char* path : {"/usr/sbin/dmidecode", "/sbin/dmidecode", "/usr/bin/dmidecode"})
    if (std::filesystem::exists(path)) return path;
  return "";
}

void BM_Dmidecode(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  TableMachine& m = Machine(which);
  const std::string program = DmidecodeProgram();
  if (program.empty()) return state.SkipWithError("no dmidecode");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!RunDmidecode(program, m.dump_file)) return state.SkipWithError("dmidecode failed");
  }
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  const double run_ns = spent.count() / static_cast<double>(state.iterations());
  if (g_walk_ns.count(which)) state.counters["times_library_walk"] = run_ns / g_walk_ns[which];
}
BENCHMARK(BM_Dmidecode)->ArgName("large")->Arg(kDefault)->Arg(kLarge)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
