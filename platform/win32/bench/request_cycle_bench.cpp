// The cycle every library request makes on its named mutex (create with
// initial ownership, wait when it existed, release, close), alone and with a
// second process contending, beside a bare round trip between two processes
// on a Unix-domain socket and a bare lock cycle of a process-shared mutex
// (what a cycle costs that needs no other process), and the cycle while the
// process holds the name already. Each machine benchmark reports the server
// requests of one cycle.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <string>

#include "protocol.h"
#include "test_machine.h"

namespace {

void RequestCycle(const char* name) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name);
    if (GetLastError() == ERROR_ALREADY_EXISTS) WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

void BM_ProcessSharedLockCycle(benchmark::State& state) {
    void* shared = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* mutex = static_cast<pthread_mutex_t*>(shared);
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutex_init(mutex, &attributes);
    for (auto _ : state) {
        ::pthread_mutex_lock(mutex);
        ::pthread_mutex_unlock(mutex);
    }
    ::pthread_mutex_destroy(mutex);
    ::munmap(shared, sizeof(pthread_mutex_t));
}
BENCHMARK(BM_ProcessSharedLockCycle);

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
    double before = machine.RequestsOfThisProcess();
    for (auto _ : state) RequestCycle("g_miCHCIRequest");
    state.counters["requests_per_cycle"] =
        (machine.RequestsOfThisProcess() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RequestCycleUncontended);

// The cycle while the process holds another handle of the name: alone
// (state 0), and inside a request of the same thread that owns the mutex
// (state 1), as the library's requests nest.
void BM_RequestCycleNameHeld(benchmark::State& state) {
    testing_machine::TestMachine machine;
    HANDLE outer = CreateMutexA(nullptr, state.range(0) != 0, "g_miCHCIRequest");
    double before = machine.RequestsOfThisProcess();
    for (auto _ : state) RequestCycle("g_miCHCIRequest");
    state.counters["requests_per_cycle"] =
        (machine.RequestsOfThisProcess() - before) / static_cast<double>(state.iterations());
    if (state.range(0) != 0) ReleaseMutex(outer);
    CloseHandle(outer);
}
BENCHMARK(BM_RequestCycleNameHeld)->Arg(0)->Arg(1);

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
            double before = machine.RequestsOfThisProcess();
            for (auto _ : state) RequestCycle("g_miCHCIRequest");
            state.counters["requests_per_cycle"] =
                (machine.RequestsOfThisProcess() - before) / static_cast<double>(state.iterations());
        });
}
BENCHMARK(BM_RequestCycleTwoProcesses)->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
