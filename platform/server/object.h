// The common base of every kernel object the server owns, the namespace of
// named objects and the per-process handle tables.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol.h"

namespace server {

struct Thread;
struct Process;
struct WaitBlock;

// Who may open a named object: on Windows NT its creator's account, the
// system account and administrators, or everyone under a NULL DACL.
struct Security {
    proto::Account creator_account = proto::Account::User;
    bool null_dacl = false;
};

class Object : public std::enable_shared_from_this<Object> {
public:
    explicit Object(proto::ObjectType type) : type_(type) {}
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    proto::ObjectType type() const { return type_; }
    const std::string& name() const { return name_; }
    Security security;

    // Waiting: whether a wait of `thread` would be satisfied now, and taking
    // the object when it is (true: it was an abandoned mutex).
    virtual bool Waitable() const { return false; }
    virtual bool Signaled(const Thread&) const { return false; }
    virtual bool Acquire(Thread&) { return false; }

    // One line for the tool.
    virtual std::string Describe() const;

    // Handles of it in every process; HandlesChanged follows each change.
    std::uint32_t handle_count = 0;
    virtual void HandlesChanged() {}
    // Before anyone finds it by its name: false when it turns out gone (a
    // mutex whose one handle its process parked).
    virtual bool Reveal() { return true; }

    // Blocks waiting on this object, oldest first.
    std::list<WaitBlock*> waiters;

private:
    friend class Namespace;
    proto::ObjectType type_;
    std::string name_;
};

const char* TypeName(proto::ObjectType type);

// One namespace for the names of events, mutexes, semaphores and mappings.
// It does not keep objects alive: a name goes when its object does.
class Namespace {
public:
    std::shared_ptr<Object> Find(const std::string& name) const;
    void Insert(const std::string& name, const std::shared_ptr<Object>& object);
    void Remove(Object& object);
    std::vector<std::shared_ptr<Object>> All() const;

private:
    std::map<std::string, std::weak_ptr<Object>> names_;  // names are case sensitive
};

Namespace& Names();

// Access masks the server checks on Windows NT.
inline constexpr std::uint32_t kSynchronize = 0x00100000;
inline constexpr std::uint32_t kModifyState = 0x0002;   // events and semaphores
inline constexpr std::uint32_t kAllAccess = 0x001F0003;
// The specific rights that generic ones (and MAXIMUM_ALLOWED) stand for on
// an object of `type`, as Windows NT maps them; other bits stay.
std::uint32_t MapGenericRights(proto::ObjectType type, std::uint32_t access);

struct HandleEntry {
    std::shared_ptr<Object> object;
    std::uint32_t access = 0;
    bool inherit = false;
};

// Handles are multiples of four from 4; a closed slot is used again.
class HandleTable {
public:
    std::uint32_t Add(std::shared_ptr<Object> object, std::uint32_t access, bool inherit);
    const HandleEntry* Get(std::uint32_t handle) const;
    bool Close(std::uint32_t handle);
    // Drops every handle; objects may die while this runs.
    void Clear();
    std::size_t Count() const;
    const std::vector<HandleEntry>& Entries() const { return entries_; }

private:
    std::vector<HandleEntry> entries_;
};

}  // namespace server
