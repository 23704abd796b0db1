// Creating and opening named objects: the 183 rule, one namespace for every
// type, and the account check of Windows NT.
#pragma once

#include <functional>

#include "mutex.h"
#include "server.h"

namespace server {

// Finds the object of the name or makes a new one; on failure replies with
// the error to `R` and returns null. `existed` is the 183 rule.
template <class R>
std::shared_ptr<Object> CreateOrOpen(Connection& c, const proto::ObjectAttributes& attributes,
                                     wire::Bytes data, proto::ObjectType type,
                                     const std::function<std::shared_ptr<Object>()>& make,
                                     bool& existed) {
    Server& s = TheServer();
    existed = false;
    std::string name;
    if (!ParseName(data, name)) {
        s.Fail<R>(c, 123);  // ERROR_INVALID_NAME
        return nullptr;
    }
    if (!name.empty()) {
        if (auto found = Names().Find(name)) {
            if (found->type() != type) {
                s.Fail<R>(c, 6);  // a name of another type
                return nullptr;
            }
            if (!s.MayOpen(c, *found)) {
                s.Fail<R>(c, 5);
                return nullptr;
            }
            existed = true;
            return found;
        }
    }
    std::shared_ptr<Object> object = make();
    object->security.creator_account = c.thread->process->account;
    object->security.null_dacl = attributes.null_dacl != 0;
    if (!name.empty()) Names().Insert(name, object);
    return object;
}

// Replies to a creation with the new handle.
template <class R>
void ReplyCreated(Connection& c, const proto::ObjectAttributes& attributes,
                  std::shared_ptr<Object> object, bool existed) {
    Server& s = TheServer();
    std::uint32_t slot = SlotOf(*object);
    std::uint32_t handle =
        s.AddHandle(*c.thread->process, std::move(object), attributes.access, attributes.inherit != 0);
    s.Reply<R>(c, 0, {handle, existed ? 1u : 0u, slot});
}

}  // namespace server
