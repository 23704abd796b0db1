/*
 * Sends traps as SNMP version 1 messages over UDP to a fixed list of destinations, using Net-SNMP.
 * Send normally only queues a trap and wakes the worker thread, so a slow name lookup does not
 * hold up the caller. The worker takes traps in order and passes each to SendToAll, which opens a
 * session per destination. queue_ and stopping_ are shared between the threads and guarded by
 * lock_; wake_ merely signals that they should be looked at again. On destruction the worker
 * empties the queue before it ends.
 */
#include "trap_sender.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace snmp_agent {

namespace {

constexpr int kTrapPort = 162;

// "host" or "host:port"; false when the port is no port.
bool SplitHost(const std::string& text, std::string& host, int& port) {
    // Splits at the last colon: "manager" gives port 162, "manager:1162" gives port 1162.
    host = text;
    port = kTrapPort;
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return !host.empty();
    host = text.substr(0, colon);
    char* end = nullptr;
    long value = std::strtol(text.c_str() + colon + 1, &end, 10);
    // The range test also refuses "manager:", where no digits are read and the value is 0. After
    // false, host and port are not to be used.
    if (*end != '\0' || value < 1 || value > 65535 || host.empty()) return false;
    port = static_cast<int>(value);
    return true;
}

// The destination's IPv4 address, or false (the trap skips it).
bool Resolve(const std::string& host, std::string& address) {
    // Restricted to IPv4, and of several addresses the first one found is taken.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(found);
    address = text;
    return true;
}

bool InitLibrary() {
    // Nothing of the host's own Net-SNMP set-up: no configuration, no MIBs,
    // no state kept between runs.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    ::setenv("MIBS", "", 1);
    ::setenv("MIBDIRS", "", 1);
    // Has to come last, because the library reads its options and the environment during this
    // call.
    init_snmp("vrnsnmp");
    return true;
}

// Returns null when memory runs out. The PDU belongs to the caller until snmp_sess_send accepts
// it.
netsnmp_pdu* MakePdu(const Trap& trap) {
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP);
    if (pdu == nullptr) return nullptr;
    // Taken from malloc because snmp_free_pdu releases it together with the PDU.
    pdu->enterprise = static_cast<oid*>(std::malloc(trap.enterprise.size() * sizeof(oid)));
    if (pdu->enterprise == nullptr) {
        snmp_free_pdu(pdu);
        return nullptr;
    }
    for (std::size_t i = 0; i < trap.enterprise.size(); ++i) pdu->enterprise[i] = trap.enterprise[i];
    pdu->enterprise_length = trap.enterprise.size();
    pdu->trap_type = trap.generic;
    pdu->specific_type = trap.specific;
    pdu->time = trap.timestamp;
    in_addr_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(pdu->agent_addr, &loopback, sizeof pdu->agent_addr);
    for (const Binding& b : trap.bindings) {
        std::vector<oid> name(b.name.begin(), b.name.end());
        using Kind = Binding::Kind;
        switch (b.kind) {
        case Kind::Integer:
            snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &b.number, sizeof b.number);
            break;
        case Kind::Gauge:
        case Kind::Counter:
        case Kind::Ticks: {
            // Net-SNMP expects these types as u_long, so the signed number is turned back into the
            // unsigned value it came from.
            u_long value = static_cast<u_long>(b.number);
            u_char type = b.kind == Kind::Gauge ? ASN_GAUGE : b.kind == Kind::Counter ? ASN_COUNTER : ASN_TIMETICKS;
            snmp_pdu_add_variable(pdu, name.data(), name.size(), type, &value, sizeof value);
            break;
        }
        case Kind::Text:
            snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OCTET_STR, b.text.data(), b.text.size());
            break;
        }
    }
    return pdu;
}

}  // namespace

TrapSender::TrapSender(std::vector<Destination> destinations, LogFn log)
    : destinations_(std::move(destinations)), log_(std::move(log)) {
    // The static makes the library start once per process, however many senders are created.
    static const bool initialized = InitLibrary();
    (void)initialized;
    // Resets itself after one wait. Several signals may merge into one, so Run goes by the queue
    // and never by the number of wake-ups.
    wake_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (wake_ != nullptr) thread_ = CreateThread(nullptr, 0, Entry, this, 0, nullptr);
    // Without the event or the thread the sender still works: Send then does the sending in the
    // caller's own thread.
    if (thread_ == nullptr) log_("no thread for the traps: each is sent as it comes");
}

TrapSender::~TrapSender() {
    {
        std::lock_guard guard(lock_);
        // Set before the event, so that the woken thread finds it once its queue is empty.
        stopping_ = true;
    }
    if (thread_ != nullptr) {
        SetEvent(wake_);
        // Waits without a limit until the queued traps have been handled. Only then may wake_ be
        // closed, as the thread waits on it.
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    if (wake_ != nullptr) CloseHandle(wake_);
}

void TrapSender::Send(Trap trap) {
    if (thread_ == nullptr) return SendToAll(trap);
    {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(trap));
    }
    // The event stays set until a wait takes it, so a trap queued just before the worker starts to
    // wait is not missed.
    SetEvent(wake_);
}

DWORD WINAPI TrapSender::Entry(LPVOID sender) {
    static_cast<TrapSender*>(sender)->Run();
    return 0;
}

void TrapSender::Run() {
    for (;;) {
        std::unique_lock guard(lock_);
        if (queue_.empty()) {
            // Looked at only with an empty queue, which is why traps queued before the stop still
            // go out.
            if (stopping_) return;
            guard.unlock();
            WaitForSingleObject(wake_, INFINITE);
            continue;
        }
        Trap trap = std::move(queue_.front());
        queue_.pop_front();
        // Released before sending, so Send can go on queuing while names are looked up and
        // messages leave.
        guard.unlock();
        SendToAll(trap);
    }
}

// A destination that fails is logged and skipped, and the rest still get the trap. Names are
// resolved anew for each trap, so a changed address is picked up.
void TrapSender::SendToAll(const Trap& trap) {
    for (const Destination& d : destinations_) {
        std::string host, address;
        int port = 0;
        if (!SplitHost(d.host, host, port) || !Resolve(host, address)) {
            log_("trap destination \"" + d.host + "\" (community " + d.community + ") skipped: it does not resolve");
            continue;
        }
        // settings points into this string, so it must live until the session has been opened.
        std::string peer = "udp:" + address + ":" + std::to_string(port);
        netsnmp_session settings;
        snmp_sess_init(&settings);
        settings.version = SNMP_VERSION_1;
        settings.peername = peer.data();
        settings.community = reinterpret_cast<u_char*>(const_cast<char*>(d.community.c_str()));
        settings.community_len = d.community.size();
        void* session = snmp_sess_open(&settings);
        if (session == nullptr) {
            log_("trap destination " + peer + ": no session");
            continue;
        }
        netsnmp_pdu* pdu = MakePdu(trap);
        // A result of 0 means the message was not sent and the PDU is still ours to free. After
        // success the library has taken it over, and freeing it here would release it twice.
        if (pdu != nullptr && snmp_sess_send(session, pdu) == 0) {
            log_("trap to " + peer + " not sent");
            snmp_free_pdu(pdu);
        }
        snmp_sess_close(session);
    }
}

}  // namespace snmp_agent
