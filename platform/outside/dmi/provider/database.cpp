/*
 * Stores management components, their attribute groups and rows, and a log of events in one SQLite
 * database, and turns the stored records back into structs. Opening creates the tables and, when
 * no component exists yet, seeds the built-in ones in a single transaction; the read-only way in
 * does neither. Every query goes through a small statement wrapper that binds parameters in order
 * and finalizes itself. Reads return plain vectors or optionals, so a failed read looks like a
 * short or empty result unless the caller also looks at the shared `read_error_`. Helpers that
 * insert parts of a record open no transaction of their own and rely on their caller's.
 */
#include "database.h"

#include <algorithm>
#include <utility>

#include "../../../shared/sqlite_store.h"
#include "dmi_service.h"

namespace dmisp {

namespace {

// Runs on every writable open, so each statement has to tolerate existing tables. The composite
// primary keys make a duplicate group, key position or attribute fail the insert instead of
// silently replacing data. Attribute values sit in one shape for both kinds: `number` and `text`
// are both NOT NULL, and the one not in use holds 0 or an empty string. In `event_values`, `part`
// is 0 for an event row's keys and 1 for its values.
constexpr char kSchema[] = R"(
CREATE TABLE IF NOT EXISTS components(id INTEGER PRIMARY KEY, name TEXT NOT NULL, pragma TEXT NOT NULL,
    description TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS groups(component INTEGER NOT NULL, id INTEGER NOT NULL, name TEXT NOT NULL,
    class TEXT NOT NULL, pragma TEXT NOT NULL, description TEXT NOT NULL, instrumented INTEGER NOT NULL,
    PRIMARY KEY(component, id));
CREATE TABLE IF NOT EXISTS group_keys(component INTEGER NOT NULL, grp INTEGER NOT NULL, position INTEGER NOT NULL,
    attribute INTEGER NOT NULL, PRIMARY KEY(component, grp, position));
CREATE TABLE IF NOT EXISTS row_values(component INTEGER NOT NULL, grp INTEGER NOT NULL, row INTEGER NOT NULL,
    attribute INTEGER NOT NULL, type INTEGER NOT NULL, number INTEGER NOT NULL, text TEXT NOT NULL,
    PRIMARY KEY(component, grp, row, attribute));
CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY AUTOINCREMENT, component INTEGER NOT NULL,
    language TEXT NOT NULL, time_stamp TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS event_rows(event INTEGER NOT NULL, row INTEGER NOT NULL, component INTEGER NOT NULL,
    grp INTEGER NOT NULL, has_class INTEGER NOT NULL, class TEXT NOT NULL, PRIMARY KEY(event, row));
CREATE TABLE IF NOT EXISTS event_values(event INTEGER NOT NULL, row INTEGER NOT NULL, part INTEGER NOT NULL,
    position INTEGER NOT NULL, attribute INTEGER NOT NULL, type INTEGER NOT NULL, number INTEGER NOT NULL,
    text TEXT NOT NULL, PRIMARY KEY(event, row, part, position));
)";

// One prepared statement, its parameters bound in order.
// A read that fails (a damaged page) says why in `*failed`, so that its
// caller answers an error, not a short result.
class Statement {
public:
    // A failed prepare leaves `stmt_` null, which turns the later Bind calls into no-ops and makes
    // Step and Run return false. A chained call therefore needs only one check, at its end.
    // `failed` is borrowed and must outlive the statement.
    Statement(sqlite3* db, const char* sql, std::string* failed = nullptr) : db_(db), failed_(failed) {
        if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            stmt_ = nullptr;
            Failed();
        }
    }
    // Finalizing a null statement is a harmless no-op, so a failed prepare needs no special case.
    ~Statement() { sqlite3_finalize(stmt_); }
    // A copy would finalize the same handle twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLite numbers parameters from 1, hence the pre-increment: the first Bind fills the first
    // `?`. Unsigned 32-bit ids widen to 64 bits, so those above 2^31 do not turn negative.
    Statement& Bind(std::int64_t v) {
        if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, ++bound_, v);
        return *this;
    }
    // The length is passed explicitly, so the text needs no terminator. SQLITE_TRANSIENT makes
    // SQLite take its own copy, which lets the caller's string go away before the step.
    Statement& Bind(const std::string& text) {
        if (stmt_ != nullptr) sqlite3_bind_text(stmt_, ++bound_, text.data(), static_cast<int>(text.size()),
                                                SQLITE_TRANSIENT);
        return *this;
    }
    // False means either the end of the rows or a failure; only the text left in `*failed` tells
    // them apart.
    bool Step() {
        if (stmt_ == nullptr) return false;
        int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) Failed();
        return rc == SQLITE_ROW;
    }
    // For statements that return no rows: a returned row counts as failure here. No message is
    // recorded, so callers wanting one ask the connection for it.
    bool Run() { return stmt_ != nullptr && sqlite3_step(stmt_) == SQLITE_DONE; }
    // Columns count from 0, unlike parameters, and may be read only after Step has returned true.
    std::uint32_t U32(int column) { return static_cast<std::uint32_t>(sqlite3_column_int64(stmt_, column)); }
    // Undoes the signed cast made when the number was bound: 2^64-1 is stored as -1 and comes back
    // as 2^64-1.
    std::uint64_t U64(int column) { return static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, column)); }
    // The text is fetched before its byte count because fetching may convert the column, and the
    // count must describe the converted form. SQL NULL becomes an empty string.
    std::string Text(int column) {
        const unsigned char* text = sqlite3_column_text(stmt_, column);
        return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                             static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                               : std::string();
    }

private:
    // Keeps the first failure only, so a later one that follows from it cannot hide the cause.
    void Failed() {
        if (failed_ != nullptr && failed_->empty()) *failed_ = db_ != nullptr ? sqlite3_errmsg(db_) : "no database";
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int bound_ = 0;
    std::string* failed_;
};

dmi_wire::Value Integer(std::uint32_t attribute, std::uint32_t number) {
    return {attribute, kDmiTypeInteger, number, {}};
}
dmi_wire::Value Text(std::uint32_t attribute, std::string text) {
    return {attribute, kDmiTypeDisplayString, 0, std::move(text)};
}

// The maker's component and what the event library looks up in it: per
// event family an event-generation group, whose fifth attribute names the
// group the event's rows describe, and that group with its rows.
constexpr std::uint32_t kLayerComponent = 1;
constexpr std::uint32_t kMakerComponent = 2;
// Family i gets associated group 2+i and generation group 20+i. The two ranges stay apart for up
// to 18 families; a nineteenth would claim group 20 a second time and the primary key would refuse
// it.
constexpr std::uint32_t kAssociatedBase = 2;    // groups 2..9
constexpr std::uint32_t kGenerationBase = 20;   // groups 20..27
constexpr std::uint32_t kIndexedRows = 32;      // rows 0..31 of an indexed group; disks 1..32

// Decides which attributes form a group's key and how many rows are seeded: Disk is keyed by
// attributes 1 and 2, Index by attribute 1, and Scalar has no key and a single row.
enum class Keying { Disk, Index, Scalar };

struct Family {
    const char* generation_class;
    const char* associated_class;
    const char* name;
    Keying keying;
};

// The position in this table fixes the group ids. Reordering or inserting entries changes the ids
// in newly seeded databases only, since a database that already has components is not seeded
// again; append instead.
constexpr Family kFamilies[] = {
    {"EventGeneration|DMTF^^Processor|001", "DMTF|Processor|003", "Processor", Keying::Index},
    {"EventGeneration|DMTF^^Disks|001", "DMTF|Disks|002", "Disks", Keying::Disk},
    {"EventGeneration|DMTF^^Physical Memory Array|001", "DMTF|Physical Memory Array|002", "Physical Memory Array",
     Keying::Index},
    {"EventGeneration|Varnel^^Memory Configuration Event|001", "Varnel|Memory Configuration|001",
     "Memory Configuration", Keying::Index},
    {"EventGeneration|Varnel^^Hood Removal Event|001", "Varnel|Hood Removal|001", "Hood Removal", Keying::Index},
    {"EventGeneration|Varnel^^Monitor Event|001", "Varnel|Monitor|001", "Monitor", Keying::Scalar},
    {"EventGeneration|DMTF^^Portable Battery|001", "DMTF|Portable Battery|002", "Portable Battery", Keying::Index},
    {"EventGeneration|Varnel^^PC Card Event|001", "Varnel|PC Card|001", "PC Card", Keying::Index},
};

}  // namespace

Database::~Database() {
    if (db_ != nullptr) sqlite3_close(db_);
}

// Drops SQLite's message; a caller that needs it must read sqlite3_errmsg before running anything
// else on the connection.
bool Database::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// `put_aside` is a notice, not an error: it is filled when a damaged file was replaced by a new
// one, and opening then carries on. On false, `error` holds the reason.
bool Database::Open(const std::string& path, std::string& error, std::string& put_aside, bool maker) {
    sqlite_store::Opened opened = sqlite_store::Open(path);
    if (!opened.aside.empty())
        put_aside = "the component database is damaged (" + opened.damage + "); put aside as " + opened.aside +
                    ", a new one started";
    db_ = opened.db;
    if (db_ == nullptr) {
        error = opened.error;
        return false;
    }
    if (!Exec(kSchema)) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    Statement count(db_, "SELECT COUNT(*) FROM components", &read_error_);
    if (!count.Step()) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    // Any component at all counts as already seeded, so `maker` has no effect on an existing
    // database.
    if (count.U32(0) != 0) return true;
    // Seeding is all or nothing. A partly filled database that got committed would pass the count
    // check above on the next open and never be completed.
    if (!Exec("BEGIN") || !Seed(maker) || !Exec("COMMIT")) {
        // Read before the rollback, which would overwrite the connection's message.
        error = sqlite3_errmsg(db_);
        Exec("ROLLBACK");
        return false;
    }
    return true;
}

// Creates no tables and seeds nothing, so the file must already have been set up by a writable
// open.
bool Database::OpenReadOnly(const std::string& path, std::string& error) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite normally hands back a handle even when opening fails, and it carries the message;
        // the destructor closes it. The handle is null only when it could not be allocated.
        error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        return false;
    }
    // Waits up to 5 seconds for another connection's lock before a read fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    return true;
}

// Must run inside the caller's transaction. Once `ok` turns false the remaining inserts are
// skipped, so the connection's message still belongs to the insert that failed.
bool Database::Seed(bool maker) {
    bool ok = AddComponent({kLayerComponent, "DMI Service Provider", "", "The DMI service layer", 0}) &&
              (!maker || AddComponent({kMakerComponent, "Varnel Desktop Management", "", "Varnel hardware events", 0}));
    for (std::uint32_t component : {kLayerComponent, kMakerComponent}) {
        if (component == kMakerComponent && !maker) break;
        // Each seeded component gets group 1 with the same class and one unkeyed row, which
        // identifies the component.
        ok = ok && AddGroup({component, 1, "ComponentID", "DMTF|ComponentID|001", "", "", {}, false}) &&
             AddRow(component, 1, 0,
                    {Text(1, component == kLayerComponent ? "DMISP" : "Varnel"),
                     Text(2, component == kLayerComponent ? "DMI Service Provider" : "Varnel Desktop Management"),
                     Text(3, "2.0"), Text(4, ""), Text(5, ""), Integer(6, 0)});
    }
    if (!maker) return ok;
    for (std::uint32_t i = 0; ok && i < std::size(kFamilies); ++i) {
        const Family& f = kFamilies[i];
        // For example Disks, at i = 1, gets associated group 3 and generation group 21.
        std::uint32_t associated = kAssociatedBase + i, generation = kGenerationBase + i;
        std::vector<std::uint32_t> keys = f.keying == Keying::Disk    ? std::vector<std::uint32_t>{1, 2}
                                          : f.keying == Keying::Index ? std::vector<std::uint32_t>{1}
                                                                      : std::vector<std::uint32_t>{};
        // Attribute 5 of the generation row holds the same class string as the associated group,
        // which is the link from one to the other, so both must come from the same table entry.
        ok = AddGroup({kMakerComponent, associated, f.name, f.associated_class, "", "", keys, true}) &&
             AddGroup({kMakerComponent, generation, std::string(f.name) + " Events", f.generation_class, "", "", {1},
                       false}) &&
             AddRow(kMakerComponent, generation, 0,
                    {Integer(1, 0), Integer(2, 0), Integer(3, 0), Integer(4, 0), Text(5, f.associated_class),
                     Integer(6, 0), Integer(7, 0)});
        if (f.keying == Keying::Scalar) ok = ok && AddRow(kMakerComponent, associated, 0, {Text(1, f.name)});
        // Row numbers start at 0 for both kinds, but disk numbers start at 1: r = 4 is stored as
        // row 4 with key (3, 5) and the name "Fixed disk 5".
        for (std::uint32_t r = 0; ok && f.keying != Keying::Scalar && r < kIndexedRows; ++r) {
            if (f.keying == Keying::Disk)
                ok = AddRow(kMakerComponent, associated, r,
                            {Integer(1, 3), Integer(2, r + 1), Text(3, "Fixed disk " + std::to_string(r + 1))});
            else
                ok = AddRow(kMakerComponent, associated, r,
                            {Integer(1, r), Text(2, std::string(f.name) + " " + std::to_string(r))});
        }
    }
    return ok;
}

// Looks a component up by name and adds it with its groups if absent. An existing one is returned
// as it is, with `groups` ignored. The id passed in is ignored too: a new component gets the
// highest id plus one, so with 1 and 2 present it becomes 3. Ids start at 1 here, which leaves 0
// free to mean failure.
std::uint32_t Database::EnsureComponent(const Component& component, const std::vector<Group>& groups) {
    std::uint32_t next = 1;
    for (const Component& c : Components()) {
        if (c.name == component.name) return c.id;
        next = std::max(next, c.id + 1);
    }
    Component c = component;
    c.id = next;
    bool ok = Exec("BEGIN") && AddComponent(c);
    // Taken by value because the group must be rewritten to point at the id just chosen.
    for (Group g : groups) {
        g.component = next;
        ok = ok && AddGroup(g);
    }
    if (ok && Exec("COMMIT")) return next;
    Exec("ROLLBACK");
    return 0;
}

bool Database::AddComponent(const Component& c) {
    return Statement(db_, "INSERT INTO components(id, name, pragma, description) VALUES(?, ?, ?, ?)")
        .Bind(c.id)
        .Bind(c.name)
        .Bind(c.pragma)
        .Bind(c.description)
        .Run();
}

// Keys are written one by one with their position, since key order matters and is restored from it
// on reading. A failure midway leaves the group without some keys, so the caller has to roll back.
bool Database::AddGroup(const Group& g) {
    bool ok = Statement(db_, "INSERT INTO groups(component, id, name, class, pragma, description, instrumented) "
                             "VALUES(?, ?, ?, ?, ?, ?, ?)")
                  .Bind(g.component)
                  .Bind(g.id)
                  .Bind(g.name)
                  .Bind(g.class_name)
                  .Bind(g.pragma)
                  .Bind(g.description)
                  .Bind(g.instrumented ? 1 : 0)
                  .Run();
    for (std::size_t i = 0; ok && i < g.keys.size(); ++i)
        ok = Statement(db_, "INSERT INTO group_keys(component, grp, position, attribute) VALUES(?, ?, ?, ?)")
                 .Bind(g.component)
                 .Bind(g.id)
                 .Bind(static_cast<std::int64_t>(i))
                 .Bind(g.keys[i])
                 .Run();
    return ok;
}

// A row is stored as one record per attribute. An empty `values` therefore stores nothing, and
// Rows will not report such a row; the same attribute given twice fails on the primary key.
bool Database::AddRow(std::uint32_t component, std::uint32_t group, std::uint32_t row,
                      const std::vector<dmi_wire::Value>& values) {
    bool ok = true;
    for (const dmi_wire::Value& v : values)
        ok = ok && Statement(db_, "INSERT INTO row_values(component, grp, row, attribute, type, number, text) "
                                  "VALUES(?, ?, ?, ?, ?, ?, ?)")
                       .Bind(component)
                       .Bind(group)
                       .Bind(row)
                       .Bind(v.attribute)
                       .Bind(v.type)
                       .Bind(static_cast<std::int64_t>(v.number))
                       .Bind(v.text)
                       .Run();
    return ok;
}

std::vector<Component> Database::Components() {
    std::vector<Component> out;
    // The group count is computed from the groups table at each read, so it cannot drift;
    // AddComponent ignores that field.
    Statement s(db_, "SELECT c.id, c.name, c.pragma, c.description, (SELECT COUNT(*) FROM groups g WHERE "
                     "g.component = c.id) FROM components c ORDER BY c.id", &read_error_);
    while (s.Step()) out.push_back({s.U32(0), s.Text(1), s.Text(2), s.Text(3), s.U32(4)});
    return out;
}

// An empty result can also mean that the read failed, which `read_error_` shows.
std::optional<Component> Database::FindComponent(std::uint32_t id) {
    for (Component& c : Components())
        if (c.id == id) return std::move(c);
    return std::nullopt;
}

std::vector<Group> Database::Groups(std::uint32_t component) {
    std::vector<Group> out;
    Statement s(db_, "SELECT id, name, class, pragma, description, instrumented FROM groups WHERE component = ? "
                     "ORDER BY id", &read_error_);
    s.Bind(component);
    while (s.Step()) out.push_back({component, s.U32(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), {}, s.U32(5) != 0});
    // Keys are filled in once the group list is complete, with one query per group, in the order
    // AddGroup stored them.
    for (Group& g : out) {
        Statement k(db_, "SELECT attribute FROM group_keys WHERE component = ? AND grp = ? ORDER BY position",
                    &read_error_);
        k.Bind(component).Bind(g.id);
        while (k.Step()) g.keys.push_back(k.U32(0));
    }
    return out;
}

std::optional<Group> Database::FindGroup(std::uint32_t component, std::uint32_t group) {
    for (Group& g : Groups(component))
        if (g.id == group) return std::move(g);
    return std::nullopt;
}

std::vector<Row> Database::Rows(std::uint32_t component, std::uint32_t group) {
    std::vector<Row> out;
    Statement s(db_, "SELECT row, attribute, type, number, text FROM row_values WHERE component = ? AND grp = ? "
                     "ORDER BY row, attribute", &read_error_);
    s.Bind(component).Bind(group);
    // Folds the per-attribute records back into rows by starting a new one whenever the row number
    // changes. Records (0,1), (0,2), (1,1) give row 0 with two values and row 1 with one. This
    // depends on the query sorting by row first.
    while (s.Step()) {
        std::uint32_t row = s.U32(0);
        if (out.empty() || out.back().number != row) out.push_back({row, {}});
        out.back().values.push_back({s.U32(1), s.U32(2), s.U64(3), s.Text(4)});
    }
    return out;
}

// Position, not attribute, is part of the primary key here, so an event may carry the same
// attribute more than once and its order survives. Needs the caller's transaction.
bool Database::AddValues(std::uint32_t event, std::uint32_t row, std::uint32_t part,
                         const std::vector<dmi_wire::Value>& values) {
    bool ok = true;
    for (std::size_t i = 0; ok && i < values.size(); ++i)
        ok = Statement(db_, "INSERT INTO event_values(event, row, part, position, attribute, type, number, text) "
                            "VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
                 .Bind(event)
                 .Bind(row)
                 .Bind(part)
                 .Bind(static_cast<std::int64_t>(i))
                 .Bind(values[i].attribute)
                 .Bind(values[i].type)
                 .Bind(static_cast<std::int64_t>(values[i].number))
                 .Bind(values[i].text)
                 .Run();
    return ok;
}

// Writes the event, its rows and their values in one transaction, so a reader never sees a partial
// event. Returns the new event id, or nothing once the changes are rolled back.
std::optional<std::uint32_t> Database::AddEvent(const Event& event) {
    if (!Exec("BEGIN")) return std::nullopt;
    bool ok = Statement(db_, "INSERT INTO events(component, language, time_stamp) VALUES(?, ?, ?)")
                  .Bind(event.component)
                  .Bind(event.language)
                  .Bind(event.time_stamp)
                  .Run();
    // Has to be read before the next insert on this connection changes it. After a failed insert
    // the value is meaningless, but `ok` keeps it from being used.
    auto id = static_cast<std::uint32_t>(sqlite3_last_insert_rowid(db_));
    for (std::size_t r = 0; ok && r < event.rows.size(); ++r) {
        const EventRow& row = event.rows[r];
        auto at = static_cast<std::uint32_t>(r);
        ok = Statement(db_, "INSERT INTO event_rows(event, row, component, grp, has_class, class) "
                            "VALUES(?, ?, ?, ?, ?, ?)")
                 .Bind(id)
                 .Bind(at)
                 .Bind(row.component)
                 .Bind(row.group)
                 .Bind(row.has_class ? 1 : 0)
                 .Bind(row.class_name)
                 .Run() &&
             AddValues(id, at, 0, row.keys) && AddValues(id, at, 1, row.values);
    }
    if (!ok || !Exec("COMMIT")) {
        Exec("ROLLBACK");
        return std::nullopt;
    }
    return id;
}

// `part` must match what AddEvent wrote: 0 for keys, 1 for values. A row with none gives an empty
// vector.
std::vector<dmi_wire::Value> Database::EventValues(std::uint32_t event, std::uint32_t row, std::uint32_t part) {
    std::vector<dmi_wire::Value> out;
    Statement s(db_, "SELECT attribute, type, number, text FROM event_values WHERE event = ? AND row = ? AND "
                     "part = ? ORDER BY position", &read_error_);
    s.Bind(event).Bind(row).Bind(part);
    while (s.Step()) out.push_back({s.U32(0), s.U32(1), s.U64(2), s.Text(3)});
    return out;
}

// Returns the whole log, oldest id first. It runs one query per event and two more per event row,
// so the cost grows with the log.
std::vector<Event> Database::Events() {
    std::vector<Event> out;
    Statement s(db_, "SELECT id, component, language, time_stamp FROM events ORDER BY id", &read_error_);
    while (s.Step()) out.push_back({s.U32(0), s.U32(1), s.Text(2), s.Text(3), {}});
    for (Event& e : out) {
        Statement r(db_, "SELECT row, component, grp, has_class, class FROM event_rows WHERE event = ? ORDER BY row",
                    &read_error_);
        r.Bind(e.id);
        while (r.Step()) {
            // The stored row number serves only to find the values; in the result a row is known
            // by its place in the vector.
            std::uint32_t at = r.U32(0);
            e.rows.push_back({r.U32(1), r.U32(2), r.U32(3) != 0, r.Text(4), EventValues(e.id, at, 0),
                              EventValues(e.id, at, 1)});
        }
    }
    return out;
}

}  // namespace dmisp
