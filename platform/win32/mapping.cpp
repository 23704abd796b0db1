// File mappings backed by memory, and views of them.
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "client.h"

using win32::Attributes;
using win32::Call;
using win32::HandleValue;
using win32::MakeHandle;
using win32::NameBytes;
using win32::Succeeded;

namespace {

// View offsets must be multiples of this: 65536 and 131072 pass, 4096 does not.
constexpr std::uint32_t kGranularity = 65536;

// Views mapped by this process. munmap needs a length, which the caller of UnmapViewOfFile doesn't
// give, so it is remembered here by base address.
struct Views {
    std::mutex lock;
    std::map<std::uintptr_t, std::size_t> sizes;  // base -> length
};

Views& TheViews() {
    // Never freed, so the table stays usable while static objects are destroyed at exit.
    static Views* views = new Views;
    return *views;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpAttributes, DWORD flProtect,
                                 DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName) {
    // Only mappings of the page file: the system maps no files.
    if (hFile != INVALID_HANDLE_VALUE || dwMaximumSizeHigh != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    proto::CreateMapping request{Attributes(lpAttributes, FILE_MAP_ALL_ACCESS), flProtect, dwMaximumSizeLow};
    proto::CreatedReply reply{};
    if (!Succeeded(Call(request, NameBytes(lpName), &reply))) return nullptr;
    ::SetLastError(reply.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    // A mapping that existed already also gives a handle; the caller can tell the two cases apart
    // only by the last error.
    return MakeHandle(reply.handle);
}

HANDLE WINAPI OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName) {
    proto::OpenObject::Reply reply{};
    if (!Succeeded(Call(proto::OpenObject{proto::ObjectType::Mapping, dwDesiredAccess, bInheritHandle ? 1u : 0u},
                        NameBytes(lpName), &reply)))
        return nullptr;
    return MakeHandle(reply.handle);
}

LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                            DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
    if (dwFileOffsetHigh != 0 || dwFileOffsetLow % kGranularity != 0) {
        ::SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    proto::MapView::Reply reply{};
    // Descriptors that arrive with the reply belong to this function, so each way out from here on
    // closes them.
    std::vector<int> fds;
    if (!Succeeded(Call(proto::MapView{HandleValue(hFileMappingObject), dwDesiredAccess}, {}, &reply, nullptr, &fds)))
        return nullptr;
    if (fds.size() != 1) {
        wire::CloseAll(fds);
        ::SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    // Zero bytes means up to the end: size 0x20000 at offset 0x10000 gives 0x10000. With an offset
    // past the end the subtraction wraps, which the first test below catches before the length is
    // used.
    std::size_t length = dwNumberOfBytesToMap != 0 ? dwNumberOfBytesToMap : reply.size - dwFileOffsetLow;
    // Comparing with the remaining size avoids the sum of offset and length, which could overflow.
    if (dwFileOffsetLow >= reply.size || length > reply.size - dwFileOffsetLow) {
        wire::CloseAll(fds);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // FILE_MAP_ALL_ACCESS holds both the copy and the write bit, so write wins and the view is
    // shared. Only copy without write gets private pages.
    bool copy = (dwDesiredAccess & FILE_MAP_COPY) != 0 && (dwDesiredAccess & FILE_MAP_WRITE) == 0;
    int prot = PROT_READ | (((dwDesiredAccess & FILE_MAP_WRITE) || copy) ? PROT_WRITE : 0);
    void* base = ::mmap(nullptr, length, prot, copy ? MAP_PRIVATE : MAP_SHARED, fds[0], dwFileOffsetLow);
    // The mapping stays valid after its descriptor is closed.
    wire::CloseAll(fds);
    if (base == MAP_FAILED) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Views& views = TheViews();
    std::lock_guard guard(views.lock);
    views.sizes[reinterpret_cast<std::uintptr_t>(base)] = length;
    return base;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
    Views& views = TheViews();
    // Held over both munmap and erase: if another thread's mmap gets the same base in between, it
    // records its view only after the old entry is gone.
    std::lock_guard guard(views.lock);
    // Only the exact base counts; an address inside a view is refused.
    auto it = views.sizes.find(reinterpret_cast<std::uintptr_t>(lpBaseAddress));
    if (it == views.sizes.end()) {
        ::SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    ::munmap(const_cast<void*>(lpBaseAddress), it->second);
    views.sizes.erase(it);
    return TRUE;
}

BOOL WINAPI FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T) {
    // The bytes are the machine's memory already; only a known view counts.
    Views& views = TheViews();
    std::lock_guard guard(views.lock);
    // Finds the first view above the address, so the one before it is the only candidate. A view
    // at 0x10000 of length 0x3000 covers 0x12FFF but not 0x13000.
    auto it = views.sizes.upper_bound(reinterpret_cast<std::uintptr_t>(lpBaseAddress));
    if (it == views.sizes.begin()) {
        ::SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    --it;
    if (reinterpret_cast<std::uintptr_t>(lpBaseAddress) >= it->first + it->second) {
        ::SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
