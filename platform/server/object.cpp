/*
 * Keeps named objects and the handles to them, with two kinds of reference. The namespace maps
 * names to weak references while a handle table holds shared ones, so a name alone does not keep
 * an object alive, and the object's destructor takes its name out of the map. Handle tables turn
 * slot numbers into handle values and pass gains and losses through one counting helper, which
 * updates the object's total and then notifies it.
 */
#include "object.h"

#include <utility>

namespace server {

Object::~Object() {
    if (!name_.empty()) Names().Remove(*this);
}

std::string Object::Describe() const { return std::string(TypeName(type_)) + " " + name_; }

const char* TypeName(proto::ObjectType type) {
    switch (type) {
    case proto::ObjectType::Event: return "event";
    case proto::ObjectType::Mutex: return "mutex";
    case proto::ObjectType::Semaphore: return "semaphore";
    case proto::ObjectType::Mapping: return "mapping";
    case proto::ObjectType::Process: return "process";
    case proto::ObjectType::Thread: return "thread";
    case proto::ObjectType::Snapshot: return "snapshot";
    case proto::ObjectType::Device: return "device";
    case proto::ObjectType::Pipe: return "pipe";
    case proto::ObjectType::Token: return "token";
    }
    return "object";
}

std::shared_ptr<Object> Namespace::Find(const std::string& name) const {
    auto it = names_.find(name);
    // A name whose object has died, or whose object declines in Reveal, counts as not found.
    std::shared_ptr<Object> object = it == names_.end() ? nullptr : it->second.lock();
    return object != nullptr && object->Reveal() ? object : nullptr;
}

void Namespace::Insert(const std::string& name, const std::shared_ptr<Object>& object) {
    object->name_ = name;
    names_[name] = object;
}

void Namespace::Remove(Object& object) {
    auto it = names_.find(object.name_);
    // The entry may already name a newer object of the same name.
    if (it != names_.end()) {
        // When the destructor calls this, the dying object's own weak reference no longer locks,
        // so null also means the entry can go.
        auto current = it->second.lock();
        if (current == nullptr || current.get() == &object) names_.erase(it);
    }
}

std::vector<std::shared_ptr<Object>> Namespace::All() const {
    std::vector<std::shared_ptr<Object>> all;
    for (const auto& [name, weak] : names_) {
        if (auto object = weak.lock()) all.push_back(std::move(object));
    }
    // Revealing one may take its name away.
    std::erase_if(all, [](const auto& object) { return !object->Reveal(); });
    return all;
}

Namespace& Names() {
    static Namespace names;
    return names;
}

namespace {

void Counted(Object& object, int change) {
    // A change of -1 becomes 0xFFFFFFFF, and unsigned wraparound turns the addition into a
    // subtraction: 3 becomes 2.
    object.handle_count += static_cast<std::uint32_t>(change);
    object.HandlesChanged();
}

}  // namespace

std::uint32_t HandleTable::Add(std::shared_ptr<Object> object, std::uint32_t access, bool inherit) {
    Counted(*object, +1);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].object == nullptr) {
            entries_[i] = {std::move(object), access, inherit};
            // Slot 0 gives handle 4 and slot 2 gives 12, so 0 stays free to mean no handle.
            return static_cast<std::uint32_t>((i + 1) * 4);
        }
    }
    entries_.push_back({std::move(object), access, inherit});
    return static_cast<std::uint32_t>(entries_.size() * 4);
}

const HandleEntry* HandleTable::Get(std::uint32_t handle) const {
    if (handle == 0 || handle % 4 != 0) return nullptr;
    std::size_t i = handle / 4 - 1;
    if (i >= entries_.size() || entries_[i].object == nullptr) return nullptr;
    return &entries_[i];
}

bool HandleTable::Close(std::uint32_t handle) {
    if (Get(handle) == nullptr) return false;
    // Move the reference out first: the object's destructor may look at us.
    std::shared_ptr<Object> dropped = std::move(entries_[handle / 4 - 1].object);
    entries_[handle / 4 - 1] = {};
    Counted(*dropped, -1);
    return true;
}

void HandleTable::Clear() {
    std::vector<HandleEntry> dropped;
    // The table is emptied before any count changes, so an object that looks at it while dying
    // finds no half-cleared entries.
    dropped.swap(entries_);
    for (const auto& entry : dropped)
        if (entry.object != nullptr) Counted(*entry.object, -1);
    dropped.clear();
}

std::size_t HandleTable::Count() const {
    std::size_t n = 0;
    for (const auto& entry : entries_) n += entry.object != nullptr;
    return n;
}

}  // namespace server
