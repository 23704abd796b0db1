/*
 * Keeps a process-wide table, keyed by an object's top pointer, of the memory blocks behind each
 * object handed to a caller. A Builder gathers blocks while an object is built and frees them if
 * it is dropped. Publish moves them into the table; Release takes them out and frees them. One
 * mutex guards the table.
 */
#include "allocations.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace wcdmi {

namespace {

struct Object {
    Kind kind;
    std::vector<void*> blocks;
};

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

// Goes with the library: what a caller never released is its leak.
std::unordered_map<void*, Object>& Live() {
    static std::unordered_map<void*, Object> live;
    return live;
}

}  // namespace

Builder::~Builder() {
    for (void* block : blocks_) std::free(block);
}

void* Builder::Allocate(std::size_t size) {
    // A zero size still asks for one byte, so null here means only that memory ran out.
    void* block = std::calloc(1, size == 0 ? 1 : size);
    if (block == nullptr) {
        failed_ = true;
        return nullptr;
    }
    blocks_.push_back(block);
    return block;
}

DmiString* Builder::String(std::string_view text) {
    auto* string = static_cast<DmiString*>(Allocate(sizeof(DmiString)));
    if (string == nullptr) return nullptr;
    string->text = static_cast<char*>(Allocate(text.size() + 1));
    if (string->text == nullptr) return nullptr;
    std::memcpy(string->text, text.data(), text.size());
    string->length = static_cast<std::uint32_t>(text.size());
    return string;
}

void Builder::Publish(Kind kind, void* top) {
    std::lock_guard hold(Lock());
    Live()[top] = Object{kind, std::move(blocks_)};
    // Left empty, so the destructor frees nothing that the table now owns.
    blocks_.clear();
}

std::uint32_t Release(Kind kind, void* top) {
    std::vector<void*> blocks;
    {
        std::lock_guard hold(Lock());
        auto it = Live().find(top);
        if (top == nullptr || it == Live().end() || it->second.kind != kind) return kDmiBadObject;
        blocks = std::move(it->second.blocks);
        Live().erase(it);
    }
    // The entry is already erased, so a second release cannot reach these blocks and the lock is
    // not needed.
    for (void* block : blocks) std::free(block);
    return kDmiOk;
}

std::uint32_t LiveCount() {
    std::lock_guard hold(Lock());
    return static_cast<std::uint32_t>(Live().size());
}

}  // namespace wcdmi
