// The cycle every library request makes on its named mutex (create with
// initial ownership, wait when it existed, release, close), alone and with a
// second process contending, beside a bare round trip between two processes
// on a Unix-domain socket.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <string>

#include "test_machine.h"

namespace {

void RequestCycle(const char* name) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
    if (GetLastError() == ERROR_ALREADY_EXISTS) WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

void BM_SocketRoundTrip(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        char buffer[64];
        ssize_t n;
        while ((n = ::read(fds[1], buffer, sizeof buffer)) > 0) [[maybe_unused]] auto w = ::write(fds[1], buffer, n);
        ::_exit(0);
    }
    ::close(fds[1]);
    char message[16] = {};
    for (auto _ : state) {
        [[maybe_unused]] auto w = ::write(fds[0], message, sizeof message);
        [[maybe_unused]] auto r = ::read(fds[0], message, sizeof message);
    }
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_SocketRoundTrip);

void BM_RequestCycleUncontended(benchmark::State& state) {
    testing_machine::TestMachine machine;
    RequestCycle("g_miCHCIRequest");  // joins the machine
    for (auto _ : state) RequestCycle("g_miCHCIRequest");
}
BENCHMARK(BM_RequestCycleUncontended);

// A helper process runs the same number of cycles at once; `helper_lag_ms`
// is how long after our last cycle it finished (near 0: served fairly).
void BM_RequestCycleTwoProcesses(benchmark::State& state) {
    testing_machine::TestMachine machine;
    std::string count = std::to_string(state.max_iterations);
    state.counters["helper_lag_ms"] = testing_machine::RaceWithHelper(
        [&](const std::string& ready, const std::string& go) {
            return machine.StartHelper("cycle g_miCHCIRequest " + count + " \"" + ready + "\" \"" + go + "\"");
        },
        [&] {
            for (auto _ : state) RequestCycle("g_miCHCIRequest");
        });
}
BENCHMARK(BM_RequestCycleTwoProcesses)->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
