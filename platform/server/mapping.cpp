// File mappings backed by memory: the bytes live in a memfd that each
// process maps when it maps a view, so every process sees the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include "named.h"

namespace server {

namespace {

struct Mapping : Object {
    static constexpr proto::ObjectType kType = proto::ObjectType::Mapping;
    Mapping() : Object(kType) {}
    ~Mapping() override {
        if (fd >= 0) ::close(fd);
    }
    std::string Describe() const override {
        return "mapping " + name() + " " + std::to_string(size) + " bytes";
    }
    int fd = -1;
    std::uint32_t size = 0;
    std::uint32_t protect = 0;
};

constexpr std::uint32_t kPageReadonly = 0x02, kPageReadwrite = 0x04, kPageWritecopy = 0x08;
constexpr std::uint32_t kFileMapWrite = 0x0002;

}  // namespace

void On(Connection& c, const proto::CreateMapping& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::uint32_t protect = request.protect & 0xFF;
    if (protect != kPageReadonly && protect != kPageReadwrite && protect != kPageWritecopy)
        return s.Fail<proto::CreateMapping>(c, 87);
    bool existed = false;
    std::uint32_t failure = 0;
    auto object = CreateOrOpen<proto::CreateMapping>(
        c, request.attributes, data, proto::ObjectType::Mapping,
        [&]() -> std::shared_ptr<Object> {
            auto mapping = std::make_shared<Mapping>();
            mapping->size = request.size;
            mapping->protect = protect;
            mapping->fd = ::memfd_create("mapping", MFD_CLOEXEC);
            if (mapping->fd < 0 || ::ftruncate(mapping->fd, request.size) != 0) failure = 8;
            return mapping;
        },
        existed);
    if (object == nullptr) return;
    // A new mapping needs a size; an existing one keeps its own.
    if (!existed && request.size == 0) return s.Fail<proto::CreateMapping>(c, 87);
    if (failure != 0) return s.Fail<proto::CreateMapping>(c, failure);
    ReplyCreated<proto::CreateMapping>(c, request.attributes, std::move(object), existed);
}

void On(Connection& c, const proto::MapView& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    std::uint32_t access = 0;
    auto found = s.LookupAs<Mapping>(c, request.handle, &access);
    if (found == nullptr) return s.Fail<proto::MapView>(c, 6);
    auto& mapping = *found;
    bool writable = mapping.protect != kPageReadonly;
    if ((request.access & kFileMapWrite) && (!writable || !s.Grants(access, kFileMapWrite)))
        return s.Fail<proto::MapView>(c, 5);
    int fd = mapping.fd;
    s.Reply<proto::MapView>(c, 0, {mapping.size, writable ? 1u : 0u}, {}, std::span<const int>(&fd, 1));
}

}  // namespace server
