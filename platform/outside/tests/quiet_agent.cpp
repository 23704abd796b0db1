// An extension agent that generates no traps: it answers its start with
// TRUE and no trap event, as such an agent may, and never has a trap.
#include <snmp.h>
#include <win32_module.h>

extern "C" {

WIN32_EXPORT BOOL WINAPI SnmpExtensionInit(DWORD, HANDLE* phSubagentTrapEvent, AsnObjectIdentifier* pFirstSupportedRegion) {
    static UINT region[] = {1, 3, 6, 1, 4, 1, 49153};
    *phSubagentTrapEvent = nullptr;
    *pFirstSupportedRegion = {7, region};
    return TRUE;
}

WIN32_EXPORT BOOL WINAPI SnmpExtensionTrap(AsnObjectIdentifier*, AsnInteger32*, AsnInteger32*, AsnTimeticks*,
                                           SnmpVarBindList*) {
    return FALSE;
}

}  // extern "C"
