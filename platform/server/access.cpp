// Generic rights asked for a handle, mapped to each object type's own as
// Windows NT maps them: GENERIC_READ, GENERIC_WRITE, GENERIC_EXECUTE and
// GENERIC_ALL (and MAXIMUM_ALLOWED, all of the type's rights) become the
// specific rights the handle holds, so a wait finds SYNCHRONIZE in
// GENERIC_EXECUTE of a mutex, an event or a semaphore.
#include "object.h"

namespace server {

namespace {

constexpr std::uint32_t kGenericRead = 0x80000000u;
constexpr std::uint32_t kGenericWrite = 0x40000000u;
constexpr std::uint32_t kGenericExecute = 0x20000000u;
constexpr std::uint32_t kGenericAll = 0x10000000u;
constexpr std::uint32_t kMaximumAllowed = 0x02000000u;
constexpr std::uint32_t kReadControl = 0x00020000u;  // STANDARD_RIGHTS_READ, _WRITE and _EXECUTE

struct Mapping {
    std::uint32_t read, write, execute, all;
};

Mapping MappingOf(proto::ObjectType type) {
    switch (type) {
    case proto::ObjectType::Event:  // EVENT_QUERY_STATE 1, EVENT_MODIFY_STATE 2
        return {kReadControl | 0x0001, kReadControl | 0x0002, kReadControl | kSynchronize, 0x001F0003};
    case proto::ObjectType::Mutex:  // MUTANT_QUERY_STATE 1
        return {kReadControl | 0x0001, kReadControl, kReadControl | kSynchronize, 0x001F0001};
    case proto::ObjectType::Semaphore:  // SEMAPHORE_QUERY_STATE 1, SEMAPHORE_MODIFY_STATE 2
        return {kReadControl | 0x0001, kReadControl | 0x0002, kReadControl | kSynchronize, 0x001F0003};
    case proto::ObjectType::Mapping:  // SECTION_QUERY 1, _MAP_WRITE 2, _MAP_READ 4, _MAP_EXECUTE 8
        return {kReadControl | 0x0005, kReadControl | 0x0002, kReadControl | 0x0008, 0x000F001F};
    case proto::ObjectType::Process:  // VM_READ 10h, QUERY_INFORMATION 400h; the writes and controls
        return {kReadControl | 0x0410, kReadControl | 0x0BEA, kReadControl | kSynchronize, 0x001F0FFF};
    case proto::ObjectType::Thread:  // GET_CONTEXT 8, QUERY_INFORMATION 40h; the writes and controls
        return {kReadControl | 0x0048, kReadControl | 0x0037, kReadControl | kSynchronize, 0x001F03FF};
    case proto::ObjectType::Pipe:
    case proto::ObjectType::Device:  // FILE_GENERIC_READ, _WRITE, _EXECUTE, FILE_ALL_ACCESS
        return {0x00120089, 0x00120116, 0x001200A0, 0x001F01FF};
    case proto::ObjectType::Token:  // TOKEN_QUERY 8 and the rest
        return {kReadControl | 0x0008, kReadControl | 0x00E0, kReadControl, 0x000F01FF};
    case proto::ObjectType::Snapshot: break;
    }
    return {0, 0, 0, 0};
}

}  // namespace

std::uint32_t MapGenericRights(proto::ObjectType type, std::uint32_t access) {
    Mapping m = MappingOf(type);
    std::uint32_t out = access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
    if (access & kGenericRead) out |= m.read;
    if (access & kGenericWrite) out |= m.write;
    if (access & kGenericExecute) out |= m.execute;
    if (access & (kGenericAll | kMaximumAllowed)) out |= m.all;
    return out;
}

}  // namespace server
