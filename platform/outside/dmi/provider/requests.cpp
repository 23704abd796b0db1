/*
 * Decodes client requests, answers them from the database or the instrumentation libraries and
 * encodes the replies. Handle reads the operation code, passes the rest to one method, and sends
 * that method's body only with kDmiOk or kDmiMoreData. Register and DropEnded maintain handles_,
 * the map from handle to process against which the listing and reading methods check callers. List
 * methods collect entries in a Writer of their own, because the count precedes them in the reply
 * and is not known until the loop ends.
 */
#include "requests.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "dmi_service.h"

namespace dmisp {

namespace {

using dmi_wire::Reader;
using dmi_wire::Value;
using dmi_wire::Writer;

// Registrations of processes that never unregistered pile up no further.
constexpr std::size_t kMaxRegistrations = 1024;
constexpr char kDefaultLanguage[] = "en|US|iso8859-1";

// The text field is written even when absent, as an empty string, so the layout does not depend on
// the flag. ReadOptional relies on the same layout.
void Optional(Writer& w, bool present, const std::string& text) {
    w.U32(present ? 1 : 0);
    w.Text(present ? text : std::string());
}

bool ReadOptional(Reader& r, bool& present, std::string& text) {
    std::uint32_t flag;
    // The text is taken whatever the flag says, so callers must look at `present` before using it.
    if (!r.U32(flag) || !r.Text(text)) return false;
    present = flag != 0;
    return true;
}

// The stored value's type decides how to compare. Text never equals a number, and types that are
// not wide compare by their low 32 bits, so a stored 0xFFFFFFFFFFFFFFFF matches a key of
// 0xFFFFFFFF.
bool SameValue(const Value& row, const Value& key) {
    if (dmi_wire::IsTextType(row.type)) return dmi_wire::IsTextType(key.type) && row.text == key.text;
    if (dmi_wire::IsTextType(key.type)) return false;
    return dmi_wire::IsWideType(row.type) ? row.number == key.number
                                          : static_cast<std::uint32_t>(row.number) == static_cast<std::uint32_t>(key.number);
}

const Value* Attribute(const std::vector<Value>& values, std::uint32_t id) {
    for (const Value& v : values)
        if (v.attribute == id) return &v;
    return nullptr;
}

// The row whose key attributes hold the given keys: its index, or a status.
std::uint32_t FindKeyed(const Group& group, const std::vector<Row>& rows, const std::vector<Value>& keys,
                        std::size_t& at) {
    // A scalar group has no keys to compare: its first row is the answer, and any keys given are
    // ignored.
    if (group.keys.empty()) {
        if (rows.empty()) return kDmiRowNotFound;
        at = 0;
        return kDmiOk;
    }
    // Each key of the group must be supplied, while extra ones are ignored. The comparison below
    // dereferences the supplied keys and depends on this check.
    for (std::uint32_t key : group.keys)
        if (Attribute(keys, key) == nullptr) return kDmiIllegalKeys;
    for (at = 0; at < rows.size(); ++at) {
        bool match = true;
        for (std::uint32_t key : group.keys) {
            const Value* held = Attribute(rows[at].values, key);
            match = match && held != nullptr && SameValue(*held, *Attribute(keys, key));
        }
        if (match) return kDmiOk;
    }
    return kDmiRowNotFound;
}

// The row instrumentation gives for keys no stored row holds: the keys and
// a description naming them.
Row Instrumented(const Group& group, const std::vector<Value>& keys) {
    // The keys must hold each key attribute of the group, which FindKeyed has checked by then. For
    // a group "Disk" with keys 1 = 7 and 3 = "C", the row holds both and attribute 4, one past the
    // highest key id, with the text "Disk 7 C".
    Row row;
    std::string name = group.name;
    std::uint32_t last = 0;
    for (std::uint32_t key : group.keys) {
        const Value* v = Attribute(keys, key);
        row.values.push_back({key, v->type, v->number, v->text});
        name += " " + (dmi_wire::IsTextType(v->type) ? v->text : std::to_string(v->number));
        last = std::max(last, key);
    }
    row.values.push_back({last + 1, kDmiTypeDisplayString, 0, name});
    return row;
}

std::string Now() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char text[64];
    // Milliseconds are scaled to the six digits of the fraction: 5 ms is written as .005000.
    std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u.%06u+000", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds * 1000u);
    return text;
}

}  // namespace

// Always writes a status, which stays kDmiBadArgument if not even the operation code can be read.
void Provider::Handle(Reader& request, Writer& reply) {
    std::uint32_t op;
    Writer body;
    std::uint32_t status = kDmiBadArgument;
    std::uint32_t handle = 0;
    if (request.U32(op)) {
        // Registrations are read again ahead of the operations that name or list components, so
        // the database already holds new ones when the method runs.
        if (instrumentation_ != nullptr && (op == dmi_wire::kListComponents || op == dmi_wire::kListGroups ||
                                            op == dmi_wire::kGetRows || op == dmi_wire::kMgmtListComponents))
            instrumentation_->Load(db_);
        switch (op) {
            case dmi_wire::kRegister:
                status = Register(request, handle);
                // Written even when registration failed; the body is then dropped below.
                body.U32(handle);
                break;
            case dmi_wire::kUnregister:
            case dmi_wire::kMgmtUnregister: status = Unregister(request); break;
            case dmi_wire::kGetVersion: status = GetVersion(request, body); break;
            case dmi_wire::kListComponents: status = ListComponents(request, body); break;
            case dmi_wire::kListGroups: status = ListGroups(request, body); break;
            case dmi_wire::kGetRows: status = GetRows(request, body); break;
            case dmi_wire::kOriginate: status = Originate(request); break;
            case dmi_wire::kMgmtRegister: status = MgmtRegister(request, body); break;
            case dmi_wire::kMgmtListComponents: status = MgmtList(request, body); break;
            default: status = kDmiUnknownCommand;
        }
    }
    // An answer from reads that met damage would be short: none is given.
    if (!db_.TakeReadError().empty()) status = kDmiStoreFailed;
    reply.U32(status);
    if (status == kDmiOk || status == kDmiMoreData) reply.Append(body);
}

// `handle` comes in as 0 and is set only on success.
std::uint32_t Provider::Register(Reader& r, std::uint32_t& handle) {
    std::uint32_t process;
    if (!r.U32(process) || !r.AtEnd()) return kDmiBadArgument;
    // With `busy` set, no registration succeeds. Otherwise calls are refused until busy_answered_
    // reaches busy_registrations: counting from 0 with a setting of 2, the third call is the first
    // to go through.
    if (settings_.busy || busy_answered_ < settings_.busy_registrations) {
        ++busy_answered_;
        return kDmiBusy;
    }
    // Dropping ended processes comes before the limit is checked, so their handles do not count
    // towards it. A caller whose process id is not running is refused.
    if (!DropEnded(process)) return kDmiBadArgument;
    if (handles_.size() >= kMaxRegistrations) return kDmiBusy;
    while (handle == 0 || handles_.count(handle) != 0) handle = next_handle_++;
    // The loop above passes over 0, which stands for no handle, and numbers still in use, so
    // next_handle_ may wrap round without giving out a duplicate.
    handles_[handle] = process;
    return kDmiOk;
}

// The machine's process ids are not used again while its server runs, and
// the provider lives no longer than that: an id that is not among the
// running processes is one that ended.
bool Provider::DropEnded(std::uint32_t process) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return true;  // nothing known; nothing dropped
    std::set<std::uint32_t> running;
    // The toolhelp calls require the structure's size to be set first.
    PROCESSENTRY32 entry{sizeof entry};
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        running.insert(entry.th32ProcessID);
    CloseHandle(snapshot);
    // Removes registrations by process, so all handles of an ended process go together.
    std::erase_if(handles_, [&](const auto& registration) { return running.count(registration.second) == 0; });
    return running.count(process) != 0;
}

std::uint32_t Provider::Unregister(Reader& r) {
    std::uint32_t handle;
    if (!r.U32(handle) || !r.AtEnd()) return kDmiBadArgument;
    // erase returns how many entries it removed, so unregistering the same handle twice gives
    // kDmiIllegalHandle the second time.
    return handles_.erase(handle) != 0 ? kDmiOk : kDmiIllegalHandle;
}

std::uint32_t Provider::GetVersion(Reader& r, Writer& out) {
    std::uint32_t handle;
    if (!r.U32(handle) || !r.AtEnd()) return kDmiBadArgument;
    if (!Registered(handle)) return kDmiIllegalHandle;
    out.Text(kSpecLevel);
    out.Text(kDescription);
    out.U32(1);
    out.U32(kDmiFileTypeMif);
    return kDmiOk;
}

// kDmiUnique picks the component `from`, kDmiNext those with a higher id, and kDmiFirst ignores
// `from`. A class, when given, keeps components that have a group of that class; keys narrow this
// to components where such a group has a matching row.
std::uint32_t Provider::ListComponents(Reader& r, Writer& out) {
    std::uint32_t handle, mode, max, pragma, description, from;
    bool has_class = false;
    std::string class_name;
    std::vector<Value> keys;
    if (!r.U32(handle) || !r.U32(mode) || !r.U32(max) || !r.U32(pragma) || !r.U32(description) || !r.U32(from) ||
        !ReadOptional(r, has_class, class_name) || !dmi_wire::ReadValues(r, keys) || !r.AtEnd() || mode > kDmiNext)
        return kDmiBadArgument;
    if (!Registered(handle)) return kDmiIllegalHandle;
    Writer entries;
    std::uint32_t count = 0;
    for (const Component& c : db_.Components()) {
        if ((mode == kDmiUnique && c.id != from) || (mode == kDmiNext && c.id <= from)) continue;
        bool holds = !has_class;
        bool exact = false;
        // Without a class the groups are not fetched at all, which spares a query per component.
        for (const Group& g : has_class ? db_.Groups(c.id) : std::vector<Group>{}) {
            if (g.class_name != class_name) continue;
            holds = true;
            std::size_t at;
            if (!keys.empty()) exact = exact || FindKeyed(g, db_.Rows(c.id, g.id), keys, at) == kDmiOk;
        }
        if (!holds || (!keys.empty() && !exact)) continue;
        // Checked after the filters, so components passed over do not use up the limit; a `max` of
        // 0 means no limit.
        if (max != 0 && count == max) break;
        entries.U32(c.id);
        entries.Text(c.name);
        Optional(entries, pragma != 0, c.pragma);
        Optional(entries, description != 0, c.description);
        entries.U32(exact ? 1 : 0);
        ++count;
    }
    // Only a request for one particular component can fail as not found. An empty list is a normal
    // answer for the other modes.
    if (mode == kDmiUnique && count == 0) return kDmiComponentNotFound;
    out.U32(count);
    out.Append(entries);
    return kDmiOk;
}

// Selects by `mode`, `from` and `max` as ListComponents does, but within one component, which has
// to exist even if no group is listed.
std::uint32_t Provider::ListGroups(Reader& r, Writer& out) {
    std::uint32_t handle, mode, max, pragma, description, component, from;
    if (!r.U32(handle) || !r.U32(mode) || !r.U32(max) || !r.U32(pragma) || !r.U32(description) ||
        !r.U32(component) || !r.U32(from) || !r.AtEnd() || mode > kDmiNext)
        return kDmiBadArgument;
    if (!Registered(handle)) return kDmiIllegalHandle;
    if (!db_.FindComponent(component)) return kDmiComponentNotFound;
    Writer entries;
    std::uint32_t count = 0;
    for (const Group& g : db_.Groups(component)) {
        if ((mode == kDmiUnique && g.id != from) || (mode == kDmiNext && g.id <= from)) continue;
        if (max != 0 && count == max) break;
        entries.U32(g.id);
        entries.Text(g.name);
        Optional(entries, pragma != 0, g.pragma);
        entries.Text(g.class_name);
        Optional(entries, description != 0, g.description);
        // The number of keys goes ahead of their ids; a scalar group sends 0 and no ids.
        entries.U32(static_cast<std::uint32_t>(g.keys.size()));
        for (std::uint32_t key : g.keys) entries.U32(key);
        ++count;
    }
    if (mode == kDmiUnique && count == 0) return kDmiGroupNotFound;
    out.U32(count);
    out.Append(entries);
    return kDmiOk;
}

// Answers several row requests in one call, all or nothing: the first failure becomes the status
// and the rows gathered so far are not sent. `more` is set if a row follows any of those returned.
std::uint32_t Provider::GetRows(Reader& r, Writer& out) {
    std::uint32_t handle, count;
    if (!r.U32(handle) || !r.Count(count, 24)) return kDmiBadArgument;
    Writer rows;
    bool more = false;
    std::uint32_t status = kDmiOk;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t component, group, mode, has_ids, id_count;
        std::vector<Value> keys;
        if (!r.U32(component) || !r.U32(group) || !r.U32(mode) || !dmi_wire::ReadValues(r, keys) ||
            !r.U32(has_ids) || !r.Count(id_count, 4) || mode > kDmiNext)
            return kDmiBadArgument;
        std::vector<std::uint32_t> ids(id_count);
        for (std::uint32_t& id : ids) r.U32(id);
        if (!r.ok()) return kDmiBadArgument;
        // Parsing goes on after a failure because a malformed later request still has to turn the
        // answer into kDmiBadArgument.
        if (status != kDmiOk) continue;  // read the rest, answer the first failure
        if (!Registered(handle)) {
            status = kDmiIllegalHandle;
            continue;
        }
        // Needed for instrumented components too: the class name in the reply comes from the
        // database.
        auto found = db_.FindGroup(component, group);
        if (!found) {
            // Tells a missing group from a missing component, at the cost of a second lookup on
            // failure alone.
            status = db_.FindComponent(component) ? kDmiGroupNotFound : kDmiComponentNotFound;
            continue;
        }
        if (instrumentation_ != nullptr && instrumentation_->Handles(component, group)) {
            CiRow row;
            bool next = false;
            status = instrumentation_->ReadRow(component, group, mode, keys, has_ids != 0 ? &ids : nullptr, row, next);
            if (status != kDmiOk) continue;
            more = more || next;
            rows.U32(component);
            rows.U32(group);
            rows.Text(found->class_name);
            dmi_wire::WriteValues(rows, row.keys);
            dmi_wire::WriteValues(rows, row.values);
            continue;
        }
        std::vector<Row> held = db_.Rows(component, group);
        std::size_t at = 0;
        if (mode == kDmiFirst) {
            status = held.empty() ? kDmiRowNotFound : kDmiOk;
        } else {
            // For kDmiNext the keys name the row before the wanted one; for kDmiUnique they name
            // the row itself.
            status = FindKeyed(*found, held, keys, at);
            // Missing keys give kDmiIllegalKeys and do not get here, so Instrumented can rely on
            // having them all.
            if (status == kDmiRowNotFound && mode == kDmiUnique && found->instrumented) {
                held = {Instrumented(*found, keys)};
                at = 0;
                status = kDmiOk;
            }
        }
        // Only kDmiNext moves `at`. With three rows held and the keys of the second, `at` goes
        // from 1 to 2 and no row follows; with the keys of the third it reaches 3, and the walk
        // ends with kDmiRowNotFound.
        if (status == kDmiOk && mode == kDmiNext && ++at >= held.size()) status = kDmiRowNotFound;
        if (status != kDmiOk) continue;
        more = more || (mode != kDmiUnique && at + 1 < held.size());
        std::vector<Value> row_keys, values;
        for (std::uint32_t key : found->keys)
            if (const Value* v = Attribute(held[at].values, key)) row_keys.push_back(*v);
        if (has_ids != 0) {
            // Values go out in the order the ids were asked for. One missing attribute fails the
            // whole call, even though the row is still written to the buffer.
            for (std::uint32_t id : ids) {
                const Value* v = Attribute(held[at].values, id);
                if (v == nullptr) status = kDmiAttributeNotFound;
                else values.push_back(*v);
            }
        } else {
            values = held[at].values;
        }
        rows.U32(component);
        rows.U32(group);
        rows.Text(found->class_name);
        dmi_wire::WriteValues(rows, row_keys);
        dmi_wire::WriteValues(rows, values);
    }
    if (!r.AtEnd()) return kDmiBadArgument;
    if (status != kDmiOk) return status;
    out.U32(count);
    out.Append(rows);
    // kDmiMoreData is a success as well: Handle sends the rows with it.
    return more ? kDmiMoreData : kDmiOk;
}

// Reads the whole event before looking anything up, so nothing is stored for a malformed request.
// An event without rows counts as malformed.
std::uint32_t Provider::Originate(Reader& r) {
    Event event;
    bool has_language = false, has_time = false;
    std::uint32_t count;
    if (!r.U32(event.component) || !ReadOptional(r, has_language, event.language) ||
        !ReadOptional(r, has_time, event.time_stamp) || !r.Count(count, 20) || count == 0)
        return kDmiBadArgument;
    event.rows.resize(count);
    for (EventRow& row : event.rows)
        if (!r.U32(row.component) || !r.U32(row.group) || !ReadOptional(r, row.has_class, row.class_name) ||
            !dmi_wire::ReadValues(r, row.keys) || !dmi_wire::ReadValues(r, row.values))
            return kDmiBadArgument;
    if (!r.AtEnd()) return kDmiBadArgument;
    if (!db_.FindComponent(event.component)) return kDmiComponentNotFound;
    // All rows are checked against the database before the event is added, so one unknown group
    // keeps the entire event out of the log.
    for (const EventRow& row : event.rows)
        if (!db_.FindGroup(row.component, row.group)) return kDmiGroupNotFound;
    // Replaces whatever text came along with a cleared flag.
    if (!has_language) event.language = kDefaultLanguage;
    if (!has_time) event.time_stamp = Now();
    return db_.AddEvent(event) ? kDmiOk : kDmiStoreFailed;
}

// Goes through Register, so the busy settings, the process check and the registration limit hold
// here too. The handle is written here because Handle adds it to the body for kRegister alone.
std::uint32_t Provider::MgmtRegister(Reader& r, Writer& out) {
    std::uint32_t handle = 0;
    std::uint32_t status = Register(r, handle);
    if (status != kDmiOk) return status;
    out.U32(handle);
    out.Text(kSpecLevel);
    out.Text(kDescription);
    return kDmiOk;
}

std::uint32_t Provider::MgmtList(Reader& r, Writer& out) {
    std::uint32_t handle, from, after;
    if (!r.U32(handle) || !r.U32(from) || !r.U32(after) || !r.AtEnd()) return kDmiBadArgument;
    if (!Registered(handle)) return kDmiIllegalHandle;
    Writer entries;
    std::uint32_t count = 0;
    for (const Component& c : db_.Components()) {
        // `after` decides whether `from` itself is included: with `from` 2, a non-zero `after`
        // starts at id 3 and zero starts at id 2. Zero for both lists all components.
        if (after != 0 ? c.id <= from : c.id < from) continue;
        entries.U32(c.id);
        entries.Text(c.name);
        entries.Text(c.description);
        entries.U32(c.group_count);
        ++count;
    }
    out.U32(count);
    out.Append(entries);
    return kDmiOk;
}

}  // namespace dmisp
