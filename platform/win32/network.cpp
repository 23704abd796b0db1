// NetBIOS adapter calls and UUIDs, from the network adapters the server
// publishes in the system page. Only the local commands are served: the
// adapter enumeration, a reset and the local adapter status.
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "../shared/system_page.h"
#include "client.h"
#include "windows.h"

namespace {

// The NetBIOS adapters in lana order: those of the machine bound to NetBIOS.
std::vector<const arena::NetworkAdapterSlot*> NetbiosAdapters() {
    arena::SystemPage* page = win32::Page();
    std::vector<const arena::NetworkAdapterSlot*> adapters;
    std::uint32_t count = std::min(page->adapter_count, arena::kMaxNetworkAdapters);
    for (std::uint32_t i = 0; i < count; ++i)
        if (page->adapters[i].netbios) adapters.push_back(&page->adapters[i]);
    return adapters;
}

UCHAR Enumerate(NCB& ncb, const std::vector<const arena::NetworkAdapterSlot*>& adapters) {
    if (!ncb.ncb_buffer || ncb.ncb_length < 1 + adapters.size()) return NRC_BUFLEN;
    ncb.ncb_buffer[0] = static_cast<UCHAR>(adapters.size());
    for (std::size_t i = 0; i < adapters.size(); ++i) ncb.ncb_buffer[1 + i] = static_cast<UCHAR>(i);
    return NRC_GOODRET;
}

UCHAR AdapterStatus(NCB& ncb, const arena::NetworkAdapterSlot& adapter) {
    // Only the fixed part: the adapter has no names registered.
    if (!ncb.ncb_buffer || ncb.ncb_length < sizeof(ADAPTER_STATUS)) return NRC_BUFLEN;
    ADAPTER_STATUS status{};
    std::memcpy(status.adapter_address, adapter.address, sizeof status.adapter_address);
    status.rev_major = 3;
    status.adapter_type = 0xFE;
    status.max_dgram_size = 512;
    std::memcpy(ncb.ncb_buffer, &status, sizeof status);
    ncb.ncb_length = sizeof status;
    return NRC_GOODRET;
}

UCHAR Serve(NCB& ncb) {
    std::vector<const arena::NetworkAdapterSlot*> adapters = NetbiosAdapters();
    switch (ncb.ncb_command) {
    case NCBENUM: return Enumerate(ncb, adapters);
    case NCBRESET:
        return ncb.ncb_lana_num < adapters.size() ? NRC_GOODRET : NRC_BRIDGE;
    case NCBASTAT:
        if (ncb.ncb_lana_num >= adapters.size()) return NRC_BRIDGE;
        return AdapterStatus(ncb, *adapters[ncb.ncb_lana_num]);
    default: return NRC_ILLCMD;  // asynchronous forms included
    }
}

void RandomBytes(void* out, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(out);
    while (size > 0) {
        ssize_t got = ::getrandom(bytes, size, 0);
        if (got <= 0) continue;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
}

// 100 ns intervals from 15 October 1582 to 1 January 1601.
constexpr std::uint64_t kGregorianToFiletime = 0x01B21DD213814000ull;

// A time stamp never given twice by this process, even when the machine
// clock stands still (virtual time); the clock sequence is random per process.
std::uint64_t NextTimestamp(std::uint16_t& sequence) {
    static std::mutex lock;
    static std::uint64_t last = 0;
    static std::uint16_t clock_sequence = 0;
    static bool seeded = false;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    std::uint64_t stamp = ((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) + kGregorianToFiletime;
    std::lock_guard<std::mutex> hold(lock);
    if (!seeded) {
        RandomBytes(&clock_sequence, sizeof clock_sequence);
        seeded = true;
    }
    if (stamp <= last) stamp = last + 1;
    last = stamp;
    sequence = clock_sequence;
    return stamp;
}

}  // namespace

extern "C" {

WIN32_EXPORT UCHAR WINAPI Netbios(PNCB ncb) {
    if (!ncb) return NRC_INVADDRESS;
    UCHAR result = Serve(*ncb);
    ncb->ncb_retcode = result;
    ncb->ncb_cmd_cplt = result;
    return result;
}

// With an adapter, a time-based UUID (version 1) whose node is the first
// adapter's address, as Windows NT 4 makes them; without one, a random UUID
// (version 4).
WIN32_EXPORT RPC_STATUS WINAPI UuidCreate(UUID* uuid) {
    if (!uuid) return RPC_S_INVALID_ARG;
    arena::SystemPage* page = win32::Page();
    if (page->adapter_count == 0) {
        RandomBytes(uuid, sizeof *uuid);
        uuid->Data3 = static_cast<WORD>((uuid->Data3 & 0x0FFF) | 0x4000);
        uuid->Data4[0] = static_cast<BYTE>((uuid->Data4[0] & 0x3F) | 0x80);
        return RPC_S_OK;
    }
    std::uint16_t sequence = 0;
    std::uint64_t stamp = NextTimestamp(sequence);
    uuid->Data1 = static_cast<DWORD>(stamp);
    uuid->Data2 = static_cast<WORD>(stamp >> 32);
    uuid->Data3 = static_cast<WORD>(((stamp >> 48) & 0x0FFF) | 0x1000);
    uuid->Data4[0] = static_cast<BYTE>(((sequence >> 8) & 0x3F) | 0x80);
    uuid->Data4[1] = static_cast<BYTE>(sequence);
    std::memcpy(uuid->Data4 + 2, page->adapters[0].address, 6);
    return RPC_S_OK;
}

}  // extern "C"
