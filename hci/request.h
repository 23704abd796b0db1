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
// and when a handler fails with an exception: 11, which no detector reads as
// a device state (hci_status.h). A request is never served without the
// mutex.
inline constexpr HciStatus kRequestBusyStatus = HCI_ERROR_NOT_SERVED;

// The tests of one request and the call of its handler, with the request
// mutex already held.
HciStatus HciServeRequest(const RequestClassEntry (&table)[kHciClassCount], int32_t op, int32_t class_number,
                          uint32_t offset, uint32_t length, void* key, void* buffer);

// One whole request as the export serves it: under the request mutex, and
// never letting an exception out.
HciStatus HciRequestEntry(const RequestClassEntry (&table)[kHciClassCount], int32_t op, int32_t class_number,
                          uint32_t offset, uint32_t length, void* key, void* buffer);
