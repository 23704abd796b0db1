// Access tokens, SIDs and the process heap. A token is a server handle;
// its groups are made here from what the server says it stands for.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client.h"

using win32::Call;
using win32::HandleValue;
using win32::MakeHandle;
using win32::Succeeded;

namespace {

// A SID as the system lays it out: revision, count, authority, sub-authorities.
std::vector<std::uint8_t> MakeSid(std::uint8_t authority, std::initializer_list<DWORD> subs) {
    // The header takes 8 bytes (revision, count and a six-byte authority) and each sub-authority
    // takes 4, so MakeSid(5, {32, 544}) fills 16 bytes.
    std::vector<std::uint8_t> sid(8 + 4 * subs.size());
    sid[0] = 1;
    sid[1] = static_cast<std::uint8_t>(subs.size());
    // The six authority bytes run from the highest to the lowest, so a value below 256 goes in the
    // last of them. Bytes 2 to 6 stay zero from the vector's construction.
    sid[7] = authority;
    std::size_t at = 8;
    for (DWORD sub : subs) {
        std::memcpy(&sid[at], &sub, 4);
        at += 4;
    }
    return sid;
}

// The length follows from the count in byte 1: a count of 2 gives 16. There is no null check here,
// so the caller must pass a complete SID.
std::size_t SidSize(PSID sid) { return 8 + 4 * static_cast<const std::uint8_t*>(sid)[1]; }

// A heap block remembers its size for nothing but the zeroing flag.
const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(0x00140000);

}  // namespace

extern "C" {

WIN32_EXPORT HANDLE WINAPI GetProcessHeap(void) { return kProcessHeap; }

WIN32_EXPORT LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
    // The heap handle is a fixed value that is compared and never dereferenced. Only what
    // GetProcessHeap returned passes.
    if (hHeap != kProcessHeap) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A request for zero bytes is raised to one, because malloc(0) may answer null and that would
    // be reported below as a lack of memory.
    void* block = (dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, dwBytes ? dwBytes : 1) : std::malloc(dwBytes ? dwBytes : 1);
    if (block == nullptr) ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

WIN32_EXPORT BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem) {
    if (hHeap != kProcessHeap) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Freeing null does nothing and still answers TRUE. Any other pointer must have come from
    // HeapAlloc, since both rest on the C allocator.
    std::free(lpMem);
    return TRUE;
}

WIN32_EXPORT BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    if (TokenHandle == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    proto::OpenToken::Reply reply{};
    if (!Succeeded(Call(proto::OpenToken{HandleValue(ProcessHandle), DesiredAccess}, {}, &reply))) return FALSE;
    *TokenHandle = MakeHandle(reply.handle);
    return TRUE;
}

WIN32_EXPORT BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                             LPVOID TokenInformation, DWORD TokenInformationLength,
                                             PDWORD ReturnLength) {
    // ReturnLength is required even when the caller's buffer is large enough, because it is
    // written before the buffer is looked at.
    if (ReturnLength == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    proto::QueryToken::Reply who{};
    // The reply carries an account kind and an administrator flag, and the SIDs below are built
    // from these two alone.
    if (!Succeeded(Call(proto::QueryToken{HandleValue(TokenHandle)}, {}, &who))) return FALSE;
    std::vector<std::vector<std::uint8_t>> sids;
    bool system = who.account == proto::Account::System;
    if (TokenInformationClass == TokenUser) {
        // The System account is S-1-5-18. Every other account gets the same fixed SID,
        // S-1-5-21-1000-2000-3000-1001.
        sids.push_back(system ? MakeSid(5, {18}) : MakeSid(5, {21, 1000, 2000, 3000, 1001}));
    } else if (TokenInformationClass == TokenGroups) {
        sids.push_back(MakeSid(1, {0}));  // Everyone
        // This is S-1-5-32-544, the built-in Administrators group. It depends on the flag and not
        // on the account, so System gets it only if the flag is set too.
        if (who.administrator) sids.push_back(MakeSid(5, {32, 544}));
        if (!system) {
            sids.push_back(MakeSid(5, {32, 545}));  // Users
            sids.push_back(MakeSid(5, {4}));        // Interactive
        }
        sids.push_back(MakeSid(5, {11}));  // Authenticated users
    } else {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The table, then the SIDs it points to, in one block of the caller's.
    std::size_t head = TokenInformationClass == TokenUser ? sizeof(SID_AND_ATTRIBUTES)
                                                          : 4 + sids.size() * sizeof(SID_AND_ATTRIBUTES);
    std::size_t total = head;
    // For an ordinary account that is no administrator, the four group SIDs add 12 + 16 + 12 + 12
    // = 52 bytes to the table.
    for (const auto& sid : sids) total += sid.size();
    *ReturnLength = static_cast<DWORD>(total);
    // The needed size is already stored, so a caller can ask with a null buffer, allocate that
    // many bytes and call again. Nothing is written to a buffer that is too small.
    if (TokenInformation == nullptr || TokenInformationLength < total) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* out = static_cast<std::uint8_t*>(TokenInformation);
    // The user answer is a single bare entry, while the groups answer has a four-byte count in
    // front of its entries.
    auto* entries = reinterpret_cast<SID_AND_ATTRIBUTES*>(out + (TokenInformationClass == TokenUser ? 0 : 4));
    if (TokenInformationClass == TokenGroups) {
        DWORD count = static_cast<DWORD>(sids.size());
        std::memcpy(out, &count, 4);
    }
    std::size_t at = head;
    for (std::size_t i = 0; i < sids.size(); ++i) {
        std::memcpy(out + at, sids[i].data(), sids[i].size());
        // The entry holds an absolute address inside the caller's block, so a block copied
        // elsewhere still points into the first one.
        entries[i].Sid = out + at;
        entries[i].Attributes = TokenInformationClass == TokenUser ? 0 : SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
        at += sids[i].size();
    }
    return TRUE;
}

WIN32_EXPORT BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                                                  BYTE nSubAuthorityCount, DWORD s0, DWORD s1, DWORD s2, DWORD s3,
                                                  DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* pSid) {
    // The signature has room for eight sub-authorities, and a SID without any is refused.
    if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount == 0 || nSubAuthorityCount > 8) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    // The block comes from the C allocator because FreeSid gives it back with free.
    auto* sid = static_cast<std::uint8_t*>(std::calloc(1, 8 + 4 * nSubAuthorityCount));
    if (sid == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    sid[0] = 1;
    sid[1] = nSubAuthorityCount;
    // The authority is copied byte for byte, as the caller's structure already holds it in SID
    // order.
    std::memcpy(sid + 2, pIdentifierAuthority->Value, 6);
    std::memcpy(sid + 8, subs, 4 * nSubAuthorityCount);
    *pSid = sid;
    return TRUE;
}

WIN32_EXPORT BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
    if (pSid1 == nullptr || pSid2 == nullptr) return FALSE;
    std::size_t size = SidSize(pSid1);
    // Comparing the sizes first keeps memcmp within both SIDs. The bytes compared include revision
    // and authority, not just the sub-authorities.
    BOOL equal = size == SidSize(pSid2) && std::memcmp(pSid1, pSid2, size) == 0;
    ::SetLastError(ERROR_SUCCESS);
    return equal;
}

WIN32_EXPORT PVOID WINAPI FreeSid(PSID pSid) {
    // Only a SID from AllocateAndInitializeSid belongs here; one from GetTokenInformation lies
    // inside the caller's own block.
    std::free(pSid);
    return nullptr;
}

}  // extern "C"
