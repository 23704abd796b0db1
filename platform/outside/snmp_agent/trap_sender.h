// Sends SNMPv1 traps with Net-SNMP to the destinations of the SNMP
// service's TrapConfiguration key, on a thread of its own: a destination
// that is slow to resolve never holds up the agent. The thread is the
// machine's and waits for traps on an event of the machine, so that a
// virtual clock sees it wait rather than run.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace snmp_agent {

struct Binding {
    enum class Kind { Integer, Gauge, Counter, Ticks, Text };
    std::vector<unsigned long> name;
    Kind kind = Kind::Integer;
    long number = 0;
    std::string text;
};

struct Trap {
    std::vector<unsigned long> enterprise;
    long generic = 0;
    long specific = 0;
    unsigned long timestamp = 0;
    std::vector<Binding> bindings;
};

struct Destination {
    std::string community;
    std::string host;  // as configured: a name or an address, ":PORT" allowed
};

using LogFn = std::function<void(const std::string&)>;

class TrapSender {
public:
    TrapSender(std::vector<Destination> destinations, LogFn log);
    ~TrapSender();  // sends what is queued, then stops
    void Send(Trap trap);

private:
    static DWORD WINAPI Entry(LPVOID sender);
    void Run();
    void SendToAll(const Trap& trap);

    std::vector<Destination> destinations_;
    LogFn log_;
    std::mutex lock_;  // held only to queue and take
    HANDLE wake_ = nullptr;  // auto-reset: a trap is queued or the sender stops
    std::deque<Trap> queue_;
    bool stopping_ = false;
    HANDLE thread_ = nullptr;
};

}  // namespace snmp_agent
