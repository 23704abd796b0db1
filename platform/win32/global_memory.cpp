// Global memory blocks. A handle is the block's address, so a program that
// locks it gets the same pointer; only live blocks are known, so a stale or
// made-up handle fails instead of touching memory.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

struct Block {
    SIZE_T size = 0;
    UINT locks = 0;
};

struct Blocks {
    std::mutex lock;
    std::map<void*, Block> live;
};

Blocks& TheBlocks() {
    static Blocks* blocks = new Blocks;  // lives until the process ends
    return *blocks;
}

// Runs `use` on a live block under the lock; false (ERROR_INVALID_HANDLE)
// for a handle that is none.
template <class F>
bool WithBlock(HGLOBAL handle, F&& use) {
    Blocks& blocks = TheBlocks();
    std::lock_guard guard(blocks.lock);
    auto it = blocks.live.find(handle);
    if (it == blocks.live.end()) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    use(it->second);
    return true;
}

}  // namespace

extern "C" {

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    if ((uFlags & ~static_cast<UINT>(GMEM_MOVEABLE | GMEM_ZEROINIT)) != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* memory = std::malloc(dwBytes == 0 ? 1 : dwBytes);
    if (memory == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if ((uFlags & GMEM_ZEROINIT) != 0) std::memset(memory, 0, dwBytes == 0 ? 1 : dwBytes);
    Blocks& blocks = TheBlocks();
    std::lock_guard guard(blocks.lock);
    blocks.live[memory] = Block{dwBytes, 0};
    return memory;
}

LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
    return WithBlock(hMem, [](Block& block) { ++block.locks; }) ? hMem : nullptr;
}

BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
    BOOL still_locked = FALSE;
    WithBlock(hMem, [&](Block& block) {
        if (block.locks == 0) {
            ::SetLastError(ERROR_NOT_LOCKED);
            return;
        }
        ::SetLastError(NO_ERROR);
        still_locked = --block.locks != 0;
    });
    return still_locked;
}

SIZE_T WINAPI GlobalSize(HGLOBAL hMem) {
    SIZE_T size = 0;
    WithBlock(hMem, [&](Block& block) { size = block.size; });
    return size;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
    if (hMem == nullptr) return nullptr;
    Blocks& blocks = TheBlocks();
    {
        std::lock_guard guard(blocks.lock);
        if (blocks.live.erase(hMem) == 0) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return hMem;
        }
    }
    std::free(hMem);
    return nullptr;
}

}  // extern "C"
