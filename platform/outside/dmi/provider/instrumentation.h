// The components whose values come from a component-instrumentation
// library rather than the database: registered under
// HKLM\SOFTWARE\DMISP\Instrumentation\<component name> with the library's
// path ("Library") and one value per group ("Group<id>" = "name;class;
// key attribute ids;attribute ids", ids separated by commas). The provider
// adds such a component and its groups to its database at start, loads the
// library on the first read, and reads each value with the library's DMI
// 1.x command blocks (768 get, 772 get row, 773/774 first and next row
// keys), waiting a bounded time for each answer.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "database.h"
#include "wire.h"

namespace dmisp {

inline constexpr char kInstrumentationKey[] = "SOFTWARE\\DMISP\\Instrumentation";

struct CiGroup {
    std::uint32_t id = 0;
    std::vector<std::uint32_t> keys, attributes;
};

struct CiComponent {
    std::string library;
    std::vector<CiGroup> groups;
    HMODULE module = nullptr;
    bool load_failed = false;
    std::uint32_t (WINAPI* invoke)(void* block) = nullptr;
    std::uint32_t (*cancel)() = nullptr;
};

// One row as read: its key values and the values asked for.
struct CiRow {
    std::vector<dmi_wire::Value> keys, values;
};

class Instrumentation {
public:
    // Reads the registrations and makes their components in `db`; again at
    // every request that may name one, so that an agent installed while the
    // provider runs is seen (a component known already is kept as it is).
    void Load(Database& db);
    bool Handles(std::uint32_t component, std::uint32_t group) const { return Find(component, group) != nullptr; }
    // A row as DmiGetRows asks for it (mode kDmiUnique, kDmiFirst or
    // kDmiNext); `more` tells whether a row follows it. A DMI status.
    std::uint32_t ReadRow(std::uint32_t component, std::uint32_t group, std::uint32_t mode,
                          const std::vector<dmi_wire::Value>& keys, const std::vector<std::uint32_t>* ids, CiRow& row,
                          bool& more);
    // How long one command may take before it is cancelled.
    static constexpr DWORD kCommandWait = 10000;

private:
    const CiGroup* Find(std::uint32_t component, std::uint32_t group) const;
    bool Bind(CiComponent& c);
    std::map<std::uint32_t, CiComponent> components_;
};

}  // namespace dmisp
