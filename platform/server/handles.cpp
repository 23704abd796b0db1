// Opening named objects, closing and duplicating handles.
#include "mutex.h"
#include "server.h"

namespace server {

void On(Connection& c, const proto::OpenObject& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string name;
    // A name that cannot be parsed fails with 123, while an empty one fails with 87, since there
    // is nothing to look up.
    if (!ParseName(data, name)) return s.Fail<proto::OpenObject>(c, 123);
    if (name.empty()) return s.Fail<proto::OpenObject>(c, 87);
    auto object = Names().Find(name);
    if (object == nullptr) return s.Fail<proto::OpenObject>(c, 2);  // ERROR_FILE_NOT_FOUND
    if (object->type() != request.type) return s.Fail<proto::OpenObject>(c, 6);
    if (!s.MayOpen(c, *object)) return s.Fail<proto::OpenObject>(c, 5);
    // Read before the call below moves `object` away and leaves it null.
    std::uint32_t slot = SlotOf(*object);
    std::uint32_t handle =
        s.AddHandle(*c.thread->process, std::move(object), request.access, request.inherit != 0);
    s.Reply<proto::OpenObject>(c, 0, {handle, slot});
}

void On(Connection& c, const proto::CloseHandle& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    if (!c.thread->process->handles.Close(request.handle)) return s.Fail<proto::CloseHandle>(c, 6);
    s.Reply<proto::CloseHandle>(c, 0);
}

void On(Connection& c, const proto::DuplicateHandle& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    constexpr std::uint32_t kCloseSource = 1, kSameAccess = 2;
    // Both process handles are looked up for the caller, while `source_handle` is looked up in the
    // source process, which may be a different one.
    auto source = s.Lookup(c, request.source_process);
    auto target = s.Lookup(c, request.target_process);
    if (source == nullptr || source->type() != proto::ObjectType::Process || target == nullptr ||
        target->type() != proto::ObjectType::Process)
        return s.Fail<proto::DuplicateHandle>(c, 6);
    auto& from = static_cast<Process&>(*source);
    auto& to = static_cast<Process&>(*target);
    std::shared_ptr<Object> object;
    std::uint32_t access = 0;
    if (request.source_handle == 0xFFFFFFFFu || request.source_handle == 0xFFFFFFFEu) {
        // A pseudo handle names the caller's own process or thread.
        if (&from != c.thread->process.get()) return s.Fail<proto::DuplicateHandle>(c, 6);
        object = s.Lookup(c, request.source_handle, &access);
    } else if (const HandleEntry* entry = from.handles.Get(request.source_handle)) {
        object = entry->object;
        access = entry->access;
    }
    // Catches a source handle that was not found, and a target that has ended and so takes no new
    // handles.
    if (object == nullptr || to.ended) return s.Fail<proto::DuplicateHandle>(c, 6);
    // With kSameAccess the copy gets the access of the source handle and `request.access` is
    // ignored.
    std::uint32_t handle = s.AddHandle(to, object, (request.options & kSameAccess) ? access : request.access,
                                       request.inherit != 0);
    // Reached after the copy exists, so a duplication refused above leaves the source handle open.
    // Options of 3 copy with the same access and then close the source, which moves the handle.
    if (request.options & kCloseSource) from.handles.Close(request.source_handle);
    s.Reply<proto::DuplicateHandle>(c, 0, {handle});
}

}  // namespace server
