// The maker's SNMP extension agent (see vrnagent.h). Callers in any process
// queue a trap in the shared data under a machine mutex and set the trap
// event; the SNMP agent's copy of the library takes them out one by one.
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

// What SnmpExtensionTrap hands out stays here until its next call.
UINT g_enterprise[std::size(vrnagent::kEnterprise)];
UINT g_names[3][std::size(vrnagent::kEnterprise) + 2];
SnmpVarBind g_bindings[3];
char g_text[vrnagent::kMaxTrapText + 1];

HANDLE OpenWithNullDacl(bool mutex) {
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    // Any account queues traps: the alert program runs as a service.
    return mutex ? CreateMutexA(&sa, FALSE, kMutexName) : CreateEventA(&sa, TRUE, FALSE, kEventName);
}

class QueueLock {
public:
    QueueLock() : mutex_(OpenWithNullDacl(true)) {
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
    {
        QueueLock lock;
        if (!lock.held() || g_queue.count >= vrnagent::kQueueLength) return FALSE;
        g_queue.traps[(g_queue.head + g_queue.count) % vrnagent::kQueueLength] = trap;
        ++g_queue.count;
    }
    HANDLE event = OpenWithNullDacl(false);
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

WIN32_EXPORT BOOL WINAPI SnmpExtensionInit(DWORD dwUpTimeReference, HANDLE* phSubagentTrapEvent,
                                           AsnObjectIdentifier* pFirstSupportedRegion) {
    if (phSubagentTrapEvent == nullptr || pFirstSupportedRegion == nullptr) return FALSE;
    g_uptime_reference = dwUpTimeReference;
    *phSubagentTrapEvent = OpenWithNullDacl(false);
    // Traps queued while no agent held the event (it restarted) are waiting.
    {
        QueueLock lock;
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
        if (g_queue.count == 0) {
            HANDLE event = OpenWithNullDacl(false);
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
