// The client library's objects: every string and list it hands out is
// recorded here with its kind and the memory blocks it owns, so that a
// release checks what it is given, frees a returned tree whole, and the
// count of objects not yet released can be read.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "dmi_service.h"

namespace wcdmi {

enum class Kind { String, ValueList, ComponentList, GroupList, FileTypeList, RowRequestList, RowDataList, Node };

// Collects the blocks of one object as it is built; Publish records it.
class Builder {
public:
    Builder() = default;
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    ~Builder();  // frees what was not published

    // Zeroed memory owned by the object; null when out of memory.
    void* Allocate(std::size_t size);
    DmiString* String(std::string_view text);
    template <typename Entry>
    DmiList<Entry>* List(std::uint32_t count) {
        auto* list = static_cast<DmiList<Entry>*>(Allocate(sizeof(DmiList<Entry>)));
        if (list == nullptr) return nullptr;
        list->count = count;
        if (count != 0) {
            list->entries = static_cast<Entry*>(Allocate(sizeof(Entry) * count));
            if (list->entries == nullptr) return nullptr;
        }
        return list;
    }
    bool failed() const { return failed_; }

    // Records `top` (the first block's object) as one object of `kind`.
    void Publish(Kind kind, void* top);

private:
    std::vector<void*> blocks_;
    bool failed_ = false;
};

// Frees the object `top` when it is one of ours of `kind`; else kDmiBadObject.
std::uint32_t Release(Kind kind, void* top);
std::uint32_t LiveCount();

}  // namespace wcdmi
