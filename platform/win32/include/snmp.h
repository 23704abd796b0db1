// The SNMP extension-agent interface: what the system's SNMP agent (the
// stand-in SNMP.EXE) calls in an extension agent library. In this
// platform an extension agent keeps what it returns (the enterprise OID and
// the variable bindings) until its next call; the agent copies it.
#pragma once

#include "windef.h"

#define SNMP_FUNC_TYPE WINAPI

// ASN.1 and SMI types of a value.
#define ASN_INTEGER 0x02
#define ASN_INTEGER32 ASN_INTEGER
#define ASN_OCTETSTRING 0x04
#define ASN_NULL 0x05
#define ASN_OBJECTIDENTIFIER 0x06
#define ASN_IPADDRESS 0x40
#define ASN_COUNTER32 0x41
#define ASN_GAUGE32 0x42
#define ASN_TIMETICKS 0x43
#define ASN_UNSIGNED32 ASN_GAUGE32

// Generic trap numbers of SNMPv1.
#define SNMP_GENERICTRAP_COLDSTART 0
#define SNMP_GENERICTRAP_WARMSTART 1
#define SNMP_GENERICTRAP_LINKDOWN 2
#define SNMP_GENERICTRAP_LINKUP 3
#define SNMP_GENERICTRAP_AUTHFAILURE 4
#define SNMP_GENERICTRAP_EGPNEIGHLOSS 5
#define SNMP_GENERICTRAP_ENTERSPECIFIC 6

typedef LONG AsnInteger32;
typedef ULONG AsnUnsigned32;
typedef ULONG AsnCounter32;
typedef ULONG AsnGauge32;
typedef ULONG AsnTimeticks;

typedef struct {
    UINT idLength;
    UINT* ids;
} AsnObjectIdentifier, AsnObjectName;

typedef struct {
    BYTE* stream;
    UINT length;
    BOOL dynamic;
} AsnOctetString;

typedef struct {
    BYTE asnType;
    union {
        AsnInteger32 number;
        AsnUnsigned32 unsigned32;
        AsnCounter32 counter;
        AsnGauge32 gauge;
        AsnTimeticks ticks;
        AsnOctetString string;
        AsnObjectIdentifier object;
        AsnOctetString address;
    } asnValue;
} AsnAny, AsnObjectSyntax;

typedef struct {
    AsnObjectName name;
    AsnObjectSyntax value;
} SnmpVarBind, RFC1157VarBind;

typedef struct {
    SnmpVarBind* list;
    UINT len;
} SnmpVarBindList, RFC1157VarBindList;

#ifdef __cplusplus
static_assert(sizeof(AsnObjectIdentifier) == 8 && sizeof(AsnOctetString) == 12, "SNMP value layouts");
static_assert(sizeof(AsnAny) == 16 && __builtin_offsetof(AsnAny, asnValue) == 4, "AsnAny layout");
static_assert(sizeof(SnmpVarBind) == 24 && sizeof(SnmpVarBindList) == 8, "SnmpVarBind layout");
#endif

// The entries an extension agent exports.
typedef BOOL(SNMP_FUNC_TYPE* PFNSNMPEXTENSIONINIT)(DWORD dwUpTimeReference, HANDLE* phSubagentTrapEvent,
                                                    AsnObjectIdentifier* pFirstSupportedRegion);
typedef BOOL(SNMP_FUNC_TYPE* PFNSNMPEXTENSIONTRAP)(AsnObjectIdentifier* pEnterpriseOid, AsnInteger32* pGenericTrapId,
                                                    AsnInteger32* pSpecificTrapId, AsnTimeticks* pTimeStamp,
                                                    SnmpVarBindList* pVarBindList);
