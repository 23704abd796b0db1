// The provider's answers to the client libraries' requests: registrations
// (with the busy mode of the machine description), the component, group
// and row queries over the database, and the events originated.
#pragma once

#include <cstdint>
#include <map>

#include "database.h"
#include "instrumentation.h"
#include "wire.h"

namespace dmisp {

struct Settings {
    bool busy = false;                   // every registration answers 529
    std::uint32_t busy_registrations = 0;  // the first this many answer 529
    bool maker_component = true;           // a new database is seeded with the maker's component
};

class Provider {
public:
    Provider(Database& db, const Settings& settings, Instrumentation* instrumentation = nullptr)
        : db_(db), settings_(settings), instrumentation_(instrumentation) {}
    void Handle(dmi_wire::Reader& request, dmi_wire::Writer& reply);

private:
    std::uint32_t Register(dmi_wire::Reader& r, std::uint32_t& handle);
    // Drops the registrations of processes that have ended; false when
    // `process` is not among those that run.
    bool DropEnded(std::uint32_t process);
    std::uint32_t Unregister(dmi_wire::Reader& r);
    std::uint32_t GetVersion(dmi_wire::Reader& r, dmi_wire::Writer& out);
    std::uint32_t ListComponents(dmi_wire::Reader& r, dmi_wire::Writer& out);
    std::uint32_t ListGroups(dmi_wire::Reader& r, dmi_wire::Writer& out);
    std::uint32_t GetRows(dmi_wire::Reader& r, dmi_wire::Writer& out);
    std::uint32_t Originate(dmi_wire::Reader& r);
    std::uint32_t MgmtRegister(dmi_wire::Reader& r, dmi_wire::Writer& out);
    std::uint32_t MgmtList(dmi_wire::Reader& r, dmi_wire::Writer& out);
    bool Registered(std::uint32_t handle) const { return handles_.count(handle) != 0; }

    Database& db_;
    Settings settings_;
    Instrumentation* instrumentation_;
    std::uint32_t busy_answered_ = 0;
    std::uint32_t next_handle_ = 1;
    std::map<std::uint32_t, std::uint32_t> handles_;  // handle -> its process
};

// The provider's texts.
inline constexpr char kSpecLevel[] = "DMI 2.0";
inline constexpr char kDescription[] = "DMI Service Provider 2.0 for Win32";

}  // namespace dmisp
