// The maker's SNMP extension agent (see vrnagent.h). Callers in any process
// queue a trap in the shared data under a machine mutex and set the trap
// event; the SNMP agent's copy of the library takes them out one by one.
// Any program may write the shared data, so every index read from it is
// checked, and a queue found out of bounds is emptied before it is used.
// The agent's serving thread owns kAgentMutexName from SnmpExtensionInit
// on: with no agent there (stopped, or died: the mutex is free or
// abandoned) a trap would never be sent, so queuing it answers FALSE.
#include "vrnagent.h"

#include <snmp.h>
#include <win32_module.h>

#include <cstdint>
#include <cstring>
#include <iterator>

namespace {

constexpr char kMutexName[] = "VRNAGENT trap queue";
constexpr char kEventName[] = "VRNAGENT trap event";

struct PendingTrap {
    LONG specific;
    DWORD alert_type;
    DWORD value;
    DWORD bindings;  // bit 0 type, bit 1 value, bit 2 text
    char text[vrnagent::kMaxTrapText + 1];
};

struct Queue {
    DWORD head;  // next to take
    DWORD count;
    PendingTrap traps[vrnagent::kQueueLength];
};

}  // namespace

MODULE_SHARED_DATA(Queue, g_queue);

namespace {

DWORD g_uptime_reference = 0;
HANDLE g_agent = nullptr;  // kAgentMutexName, owned in the agent's process

// What SnmpExtensionTrap hands out stays here until its next call.
UINT g_enterprise[std::size(vrnagent::kEnterprise)];
UINT g_names[3][std::size(vrnagent::kEnterprise) + 2];
SnmpVarBind g_bindings[3];
char g_text[vrnagent::kMaxTrapText + 1];

enum class Object { QueueMutex, TrapEvent, AgentMutex };

HANDLE OpenWithNullDacl(Object which) {
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    // Any account queues traps: the alert program runs as a service.
    switch (which) {
    case Object::QueueMutex: return CreateMutexA(&sa, FALSE, kMutexName);
    case Object::TrapEvent: return CreateEventA(&sa, TRUE, FALSE, kEventName);
    case Object::AgentMutex: return CreateMutexA(&sa, FALSE, vrnagent::kAgentMutexName);
    }
    return nullptr;
}

// Whether an SNMP agent has loaded the library and serves its traps.
bool AgentServes() {
    HANDLE agent = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, vrnagent::kAgentMutexName);
    if (agent == nullptr) return false;
    DWORD result = WaitForSingleObject(agent, 0);
    bool serves = result == WAIT_TIMEOUT;
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(agent);
    CloseHandle(agent);
    return serves;
}

// Under the queue mutex: a queue whose head or count lies outside the
// array was written by someone else; what it holds cannot be trusted.
void CheckQueue() {
    if (g_queue.head >= vrnagent::kQueueLength || g_queue.count > vrnagent::kQueueLength) {
        OutputDebugStringA("VRNAGENT: the trap queue was damaged; its traps are dropped");
        g_queue.head = 0;
        g_queue.count = 0;
    }
}

class QueueLock {
public:
    QueueLock() : mutex_(OpenWithNullDacl(Object::QueueMutex)) {
        if (mutex_ != nullptr) WaitForSingleObject(mutex_, INFINITE);
    }
    ~QueueLock() {
        if (mutex_ == nullptr) return;
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
    bool held() const { return mutex_ != nullptr; }

private:
    HANDLE mutex_;
};

BOOL Queue(const PendingTrap& trap) {
    if (!AgentServes()) {
        OutputDebugStringA("VRNAGENT: no SNMP agent serves; the trap is refused");
        return FALSE;
    }
    {
        QueueLock lock;
        if (!lock.held()) return FALSE;
        CheckQueue();
        if (g_queue.count >= vrnagent::kQueueLength) return FALSE;
        g_queue.traps[(g_queue.head + g_queue.count) % vrnagent::kQueueLength] = trap;
        ++g_queue.count;
    }
    HANDLE event = OpenWithNullDacl(Object::TrapEvent);
    if (event == nullptr) return FALSE;
    SetEvent(event);
    CloseHandle(event);
    return TRUE;
}

void CopyText(PendingTrap& trap, LPCSTR text) {
    std::size_t len = text != nullptr ? ::strnlen(text, vrnagent::kMaxTrapText) : 0;
    if (len > 0) std::memcpy(trap.text, text, len);
    trap.text[len] = '\0';
}

SnmpVarBind Binding(UINT which) {
    UINT* name = g_names[which - 1];
    std::memcpy(name, vrnagent::kEnterprise, sizeof vrnagent::kEnterprise);
    name[std::size(vrnagent::kEnterprise)] = which;
    name[std::size(vrnagent::kEnterprise) + 1] = 0;
    SnmpVarBind binding{};
    binding.name = {static_cast<UINT>(std::size(vrnagent::kEnterprise) + 2), name};
    return binding;
}

}  // namespace

extern "C" {

WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    // The agent frees the library as it stops: from then on it serves no traps.
    if (reason == DLL_PROCESS_DETACH && g_agent != nullptr) {
        ReleaseMutex(g_agent);
        CloseHandle(g_agent);
        g_agent = nullptr;
    }
    return TRUE;
}

WIN32_EXPORT BOOL WINAPI SnmpExtensionInit(DWORD dwUpTimeReference, HANDLE* phSubagentTrapEvent,
                                           AsnObjectIdentifier* pFirstSupportedRegion) {
    if (phSubagentTrapEvent == nullptr || pFirstSupportedRegion == nullptr) return FALSE;
    g_uptime_reference = dwUpTimeReference;
    *phSubagentTrapEvent = OpenWithNullDacl(Object::TrapEvent);
    if (g_agent == nullptr) {
        g_agent = OpenWithNullDacl(Object::AgentMutex);
        // Free, or abandoned by an agent that died; a caller may hold it a moment.
        if (g_agent != nullptr && WaitForSingleObject(g_agent, INFINITE) == WAIT_FAILED) {
            CloseHandle(g_agent);
            g_agent = nullptr;
        }
    }
    // Traps queued for an agent that ended before it took them are waiting.
    {
        QueueLock lock;
        if (lock.held()) CheckQueue();
        if (lock.held() && g_queue.count > 0 && *phSubagentTrapEvent != nullptr) SetEvent(*phSubagentTrapEvent);
    }
    std::memcpy(g_enterprise, vrnagent::kEnterprise, sizeof vrnagent::kEnterprise);
    *pFirstSupportedRegion = {static_cast<UINT>(std::size(g_enterprise)), g_enterprise};
    return *phSubagentTrapEvent != nullptr;
}

// One waiting trap per call; FALSE once there is none (the event is then reset).
WIN32_EXPORT BOOL WINAPI SnmpExtensionTrap(AsnObjectIdentifier* pEnterpriseOid, AsnInteger32* pGenericTrapId,
                                           AsnInteger32* pSpecificTrapId, AsnTimeticks* pTimeStamp,
                                           SnmpVarBindList* pVarBindList) {
    if (pEnterpriseOid == nullptr || pGenericTrapId == nullptr || pSpecificTrapId == nullptr || pTimeStamp == nullptr ||
        pVarBindList == nullptr)
        return FALSE;
    PendingTrap trap{};
    {
        QueueLock lock;
        if (!lock.held()) return FALSE;
        CheckQueue();
        if (g_queue.count == 0) {
            HANDLE event = OpenWithNullDacl(Object::TrapEvent);
            ResetEvent(event);
            CloseHandle(event);
            return FALSE;
        }
        trap = g_queue.traps[g_queue.head];
        g_queue.head = (g_queue.head + 1) % vrnagent::kQueueLength;
        --g_queue.count;
    }
    std::memcpy(g_enterprise, vrnagent::kEnterprise, sizeof vrnagent::kEnterprise);
    *pEnterpriseOid = {static_cast<UINT>(std::size(g_enterprise)), g_enterprise};
    *pGenericTrapId = SNMP_GENERICTRAP_ENTERSPECIFIC;
    *pSpecificTrapId = trap.specific;
    *pTimeStamp = (GetTickCount() - g_uptime_reference) / 10;
    UINT n = 0;
    if (trap.bindings & 1) {
        g_bindings[n] = Binding(vrnagent::kAlertTypeBinding);
        g_bindings[n].value.asnType = ASN_INTEGER;
        g_bindings[n++].value.asnValue.number = static_cast<AsnInteger32>(trap.alert_type);
    }
    if (trap.bindings & 2) {
        g_bindings[n] = Binding(vrnagent::kValueBinding);
        g_bindings[n].value.asnType = ASN_GAUGE32;
        g_bindings[n++].value.asnValue.gauge = trap.value;
    }
    if (trap.bindings & 4) {
        std::memcpy(g_text, trap.text, sizeof g_text);
        g_bindings[n] = Binding(vrnagent::kTextBinding);
        g_bindings[n].value.asnType = ASN_OCTETSTRING;
        g_bindings[n++].value.asnValue.string = {reinterpret_cast<BYTE*>(g_text),
                                                 static_cast<UINT>(::strnlen(g_text, vrnagent::kMaxTrapText)), FALSE};
    }
    *pVarBindList = {g_bindings, n};
    return TRUE;
}

// An alert of the alert program: AlertType and its value b (for AlertType 12
// b is the change text).
WIN32_EXPORT BOOL WINAPI SnmpExtensionNotify(DWORD alert_type, DWORD value) {
    PendingTrap trap{};
    trap.specific = vrnagent::kAlertTrapBase + static_cast<LONG>(alert_type);
    trap.alert_type = alert_type;
    trap.bindings = 1 | 2;
    if (alert_type == vrnagent::kMemoryConfigChange) {
        CopyText(trap, reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(value)));
        trap.bindings |= 4;
    } else {
        trap.value = value;
    }
    return Queue(trap);
}

WIN32_EXPORT BOOL __attribute__((cdecl)) VrnGenericTrap(LPCSTR text) {
    PendingTrap trap{};
    trap.specific = vrnagent::kGenericTextTrap;
    trap.bindings = 4;
    CopyText(trap, text);
    return Queue(trap);
}

}  // extern "C"
