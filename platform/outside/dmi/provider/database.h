// The provider's component database, durable in the machine folder
// (SQLite, parameterised statements only): components, their groups with
// key attributes, the rows of each group as attribute values, and the log
// of the events originated. A new database is seeded with the maker's
// component and its event-generation groups. It is opened as every store
// of the machine is (platform/shared/sqlite_store.h: WAL with
// synchronous=NORMAL, checked at open, a damaged one put aside).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../wire.h"

namespace dmisp {

struct Component {
    std::uint32_t id = 0;
    std::string name, pragma, description;
    std::uint32_t group_count = 0;
};

struct Group {
    std::uint32_t component = 0, id = 0;
    std::string name, class_name, pragma, description;
    std::vector<std::uint32_t> keys;  // key attribute ids, in order; empty: a scalar group
    // Its rows come from instrumentation: a keyed read answers every key
    // (the stored rows are what a walk of the group sees).
    bool instrumented = false;
};

struct Row {
    std::uint32_t number = 0;  // its place in the group
    std::vector<dmi_wire::Value> values;  // by attribute id
};

struct EventRow {
    std::uint32_t component = 0, group = 0;
    bool has_class = false;
    std::string class_name;
    std::vector<dmi_wire::Value> keys, values;
};

struct Event {
    std::uint32_t id = 0, component = 0;
    std::string language, time_stamp;
    std::vector<EventRow> rows;
};

class Database {
public:
    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating and seeding when new); false with `error` said. A
    // damaged database is put aside and a new one made; `put_aside` then
    // says so, for the log.
    // `maker` false seeds a new database without the maker's component.
    bool Open(const std::string& path, std::string& error, std::string& put_aside, bool maker = true);
    // Read-only, for the machine tool.
    bool OpenReadOnly(const std::string& path, std::string& error);
    // What the first read that failed since the last call met ("": none
    // did); such a read's result was cut short.
    std::string TakeReadError() { return std::exchange(read_error_, std::string()); }

    std::vector<Component> Components();
    std::optional<Component> FindComponent(std::uint32_t id);
    std::vector<Group> Groups(std::uint32_t component);
    std::optional<Group> FindGroup(std::uint32_t component, std::uint32_t group);
    std::vector<Row> Rows(std::uint32_t component, std::uint32_t group);
    // The component of that name, made with these groups when there is none
    // yet (the next free id); its id, or 0 when it could not be stored.
    std::uint32_t EnsureComponent(const Component& component, const std::vector<Group>& groups);
    // The event's id, or nothing when it could not be stored.
    std::optional<std::uint32_t> AddEvent(const Event& event);
    std::vector<Event> Events();

private:
    bool Exec(const char* sql);
    bool Seed(bool maker);
    bool AddComponent(const Component& c);
    bool AddGroup(const Group& g);
    bool AddRow(std::uint32_t component, std::uint32_t group, std::uint32_t row,
                const std::vector<dmi_wire::Value>& values);
    bool AddValues(std::uint32_t event, std::uint32_t row, std::uint32_t part,
                   const std::vector<dmi_wire::Value>& values);
    std::vector<dmi_wire::Value> EventValues(std::uint32_t event, std::uint32_t row, std::uint32_t part);

    sqlite3* db_ = nullptr;
    std::string read_error_;
};

}  // namespace dmisp
