// RPC run time: the one call the system uses, making a UUID.
#pragma once

#include <stddef.h>

#include "windef.h"

typedef long RPC_STATUS;

#define RPC_S_OK 0
#define RPC_S_INVALID_ARG 87

#ifndef UUID_DEFINED
#define UUID_DEFINED
#pragma pack(push, 1)
typedef struct _UUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];  // bytes 2-7: the node
} UUID;
#pragma pack(pop)
static_assert(sizeof(UUID) == 16 && offsetof(UUID, Data4) == 8, "UUID layout");
#endif

#ifdef __cplusplus
extern "C" {
#endif

WIN32_EXPORT RPC_STATUS WINAPI UuidCreate(UUID* uuid);

#ifdef __cplusplus
}
#endif
