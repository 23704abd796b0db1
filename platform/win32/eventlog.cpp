// The event log's calls. Windows NT keeps the entries in the machine
// server's store; Windows 9x has no event log: its calls succeed and keep
// nothing. OutputDebugStringA writes to the machine log.
#include <windows.h>

#include <cstring>
#include <string>

#include "client.h"

using win32::Call;
using win32::HandleValue;
using win32::MakeHandle;
using win32::Succeeded;

namespace {

// Windows 9x answers with a handle that names nothing.
HANDLE const kNoLogHandle = MakeHandle(0x0000E0E0);

// Returning false lets a caller set the last error and answer FALSE in one statement.
bool Fail(DWORD error) {
    ::SetLastError(error);
    return false;
}

bool LocalServer(LPCSTR server) { return server == nullptr || server[0] == '\0'; }

// Shared by both open calls. The server and name checks come before the system check, so bad
// arguments fail alike on Windows 9x and NT; only NT goes on to ask the server for a handle.
// `reading` is 0 for an event source and 1 for a log.
HANDLE Open(LPCSTR server, LPCSTR name, std::uint32_t reading) {
    if (!LocalServer(server)) {
        ::SetLastError(1722);  // RPC_S_SERVER_UNAVAILABLE
        return nullptr;
    }
    if (name == nullptr || std::strlen(name) > MAX_PATH) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!win32::IsNt()) return kNoLogHandle;
    proto::EventOpen::Reply reply{};
    if (!Succeeded(Call(proto::EventOpen{reading}, win32::NameBytes(name), &reply))) return nullptr;
    return MakeHandle(reply.handle);
}

// A SID's size from its own count; 0 when it is not one.
std::size_t SidSize(PSID sid) {
    // The size is 8 fixed bytes plus 4 for each sub-authority, whose count is in byte 1.
    // S-1-5-32-544 has two, so it takes 8 + 4 * 2 = 16 bytes; the limit of 15 gives at most 68.
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    if (bytes[0] != 1 || bytes[1] > 15) return 0;
    return 8u + 4u * bytes[1];
}

}  // namespace

extern "C" {

HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
    return Open(lpUNCServerName, lpSourceName, 0);
}

HANDLE WINAPI OpenEventLogA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
    return Open(lpUNCServerName, lpSourceName, 1);
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
    if (!win32::IsNt()) return TRUE;
    // The second field matches the `reading` value the handle was opened with: 0 here, 1 in
    // CloseEventLog.
    return Succeeded(Call(proto::EventClose{HandleValue(hEventLog), 0}));
}

BOOL WINAPI CloseEventLog(HANDLE hEventLog) {
    if (!win32::IsNt()) return TRUE;
    return Succeeded(Call(proto::EventClose{HandleValue(hEventLog), 1}));
}

BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData) {
    if (!win32::IsNt()) return TRUE;
    // Counts and pointers are checked before anything is read. The early limit on dwDataSize also
    // keeps the sum tested further down from wrapping.
    if ((wNumStrings > 0 && lpStrings == nullptr) || (dwDataSize > 0 && lpRawData == nullptr) ||
        wNumStrings > proto::kMaxEventStrings || dwDataSize > proto::kMaxEventBytes)
        return Fail(ERROR_INVALID_PARAMETER);
    // The three variable parts travel as one block: the SID, then the strings with their
    // terminators, then the raw bytes. Nothing marks where the SID or the raw bytes begin, so this
    // order and the counts in the request must agree.
    std::string data;
    std::size_t sid_size = 0;
    if (lpUserSid != nullptr) {
        sid_size = SidSize(lpUserSid);
        if (sid_size == 0) return Fail(ERROR_INVALID_PARAMETER);
        data.append(static_cast<const char*>(lpUserSid), sid_size);
    }
    for (WORD i = 0; i < wNumStrings; ++i) {
        if (lpStrings[i] == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        // Never read past the longest string an entry takes.
        std::size_t len = ::strnlen(lpStrings[i], proto::kMaxEventStringChars + 1);
        // The added 1 is the string's terminator, which counts towards the entry's limit.
        if (len > proto::kMaxEventStringChars || data.size() + len + 1 > proto::kMaxEventBytes)
            return Fail(ERROR_INVALID_PARAMETER);
        data.append(lpStrings[i], len);
        data += '\0';
    }
    // The limit holds for the SID, strings and raw data together, so data that passed on its own
    // can still fail here.
    if (data.size() + dwDataSize > proto::kMaxEventBytes) return Fail(ERROR_INVALID_PARAMETER);
    data.append(static_cast<const char*>(lpRawData), dwDataSize);
    proto::EventReport request{HandleValue(hEventLog), wType, wCategory, dwEventID, wNumStrings,
                               static_cast<std::uint32_t>(sid_size), dwDataSize};
    return Succeeded(Call(request, wire::AsBytes(data)));
}

BOOL WINAPI ReadEventLogA(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset, LPVOID lpBuffer,
                          DWORD nNumberOfBytesToRead, DWORD* pnBytesRead, DWORD* pnMinNumberOfBytesNeeded) {
    if (pnBytesRead == nullptr || pnMinNumberOfBytesNeeded == nullptr ||
        (lpBuffer == nullptr && nNumberOfBytesToRead > 0))
        return Fail(ERROR_INVALID_PARAMETER);
    *pnBytesRead = 0;
    *pnMinNumberOfBytesNeeded = 0;
    if (!win32::IsNt()) return Fail(ERROR_HANDLE_EOF);  // nothing is kept
    proto::EventRead::Reply reply{};
    std::string records;
    DWORD error = Call(proto::EventRead{HandleValue(hEventLog), dwReadFlags, dwRecordOffset, nNumberOfBytesToRead}, {},
                       &reply, &records);
    // The size needed must be stored before the error return below, since the caller uses it to
    // retry with a larger buffer.
    if (error == ERROR_INSUFFICIENT_BUFFER) *pnMinNumberOfBytesNeeded = reply.needed;
    if (error != 0) return Fail(error);
    // The reply's length is checked against the caller's buffer before the copy; a longer one
    // fails with nothing written to the buffer.
    if (records.size() > nNumberOfBytesToRead) return Fail(ERROR_GEN_FAILURE);
    std::memcpy(lpBuffer, records.data(), records.size());
    *pnBytesRead = static_cast<DWORD>(records.size());
    return TRUE;
}

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString == nullptr) return;
    // Text beyond 4096 characters is cut off, and the length is sent instead of a terminator.
    std::size_t len = ::strnlen(lpOutputString, 4096);
    Call(proto::MachineLog{}, {reinterpret_cast<const std::uint8_t*>(lpOutputString), len});
}

}  // extern "C"
