// The request entry: serialisation across processes, the argument and range
// tests, and the hand-over to a class's handler.
#pragma once

#include <windows.h>

#include <cstdint>

#include "hci_status.h"
#include "request_table.h"

inline constexpr char kRequestMutexName[] = "g_miCHCIRequest";

// How long a request waits for another process's request. The slowest
// requests (drive commands through the drive-failure driver) take about a
// minute; a holder that takes much longer has hung, and waiting on would
// stall every process of the system.
inline constexpr DWORD kRequestWaitMs = 180000;

// The answer when the request mutex cannot be had in time (or not at all),
// and when a handler fails with an exception: 11, a status of its own. The
// alert program's detectors read 0, 1 and 10 as device states (1 ends the
// memory-bank walk, 10 still delivers a PC Card slot's thermal byte and
// skips a memory bank); 10 here would let a hung holder raise false alerts
// or hide real ones. Every other status is, for them, a request that failed
// this pass, which is what this is (only the memory-configuration walk takes
// every status but 1 for a socket, and must stop on a failure itself). A
// request is never served without the mutex.
inline constexpr HciStatus kRequestBusyStatus = HCI_ERROR_NOT_SERVED;

// The tests of one request and the call of its handler, with the request
// mutex already held.
HciStatus HciServeRequest(const RequestClassEntry (&table)[kHciClassCount], int32_t op, int32_t class_number,
                          uint32_t offset, uint32_t length, void* key, void* buffer);

// One whole request as the export serves it: under the request mutex, and
// never letting an exception out.
HciStatus HciRequestEntry(const RequestClassEntry (&table)[kHciClassCount], int32_t op, int32_t class_number,
                          uint32_t offset, uint32_t length, void* key, void* buffer);
