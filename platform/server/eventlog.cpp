// The event log of Windows NT, in the machine's SQLite store
// (<machine>/eventlog.db). Each entry is one INSERT committed before
// ReportEventA returns, so an entry that was reported survives its writer
// and the server being killed. The store is opened as every store of the
// machine is (platform/shared/sqlite_store.h: WAL, synchronous=NORMAL,
// checked at open, a damaged one put aside and a new one started). Record
// numbers count from 1 in each log. An entry goes to the log under whose
// Services\EventLog key its source is registered, else to Application.
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <map>
#include <optional>

#include "../shared/sqlite_store.h"
#include "../shared/system_page.h"
#include "server.h"
#include "services.h"

namespace server {

namespace {

// Stored little-endian, the value gives the bytes 4C 66 4C 65, which read as the letters in that
// order.
constexpr std::uint32_t kRecordMagic = 0x654C664C;  // "LfLe"
// A read request needs one of the first pair and one of the second; EventRead refuses both or
// neither of a pair.
constexpr std::uint32_t kSequentialRead = 1, kSeekRead = 2, kForwards = 4, kBackwards = 8;
constexpr std::uint32_t kErrorHandleEof = 38;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;
constexpr std::uint32_t kErrorEventLogCorrupt = 1500;  // ERROR_EVENTLOG_FILE_CORRUPT

// The fixed head of EVENTLOGRECORD.
#pragma pack(push, 1)
struct RecordHead {
    // Counts the whole record: this head, the body with its padding, and the copy of the length
    // that ends the record.
    std::uint32_t length;
    std::uint32_t reserved;
    std::uint32_t record_number;
    std::uint32_t time_generated;
    std::uint32_t time_written;
    std::uint32_t event_id;
    std::uint16_t event_type;
    std::uint16_t num_strings;
    std::uint16_t event_category;
    std::uint16_t reserved_flags;
    std::uint32_t closing_record_number;
    // This and the other two offsets count from the start of the record, not from the end of the
    // head.
    std::uint32_t string_offset;
    std::uint32_t user_sid_length;
    std::uint32_t user_sid_offset;
    std::uint32_t data_length;
    std::uint32_t data_offset;
};
#pragma pack(pop)
// RecordBytes copies this struct byte for byte into the reply, so a field that moves or changes
// size would shift what the program reads.
static_assert(sizeof(RecordHead) == 56);
static_assert(offsetof(RecordHead, event_type) == 24 && offsetof(RecordHead, closing_record_number) == 32);
static_assert(offsetof(RecordHead, data_offset) == 52);

struct Entry {
    std::string log;
    std::uint32_t number = 0;
    std::uint32_t generated = 0, written = 0;
    std::uint32_t event_id = 0;
    std::uint16_t type = 0, category = 0;
    std::string source, computer;
    // Raw SID bytes as the program sent them; empty when the report carried none.
    std::string sid;
    // Held without their terminators; Append and RecordBytes put a NUL after each one.
    std::vector<std::string> strings;
    std::string data;
};

struct Reader {
    std::string log;
    // Unset until a read has returned a record, so the direction of the first sequential read can
    // decide which end of the log to start from.
    std::optional<std::uint32_t> next;  // the next sequential record; 0: before the first
};

struct EventLog {
    // Null on Windows 9x, after a failed open and after the stop hook, so the code that reads or
    // appends entries tests it first.
    sqlite3* db = nullptr;
    // Keyed by process first, so a handle number works just in the process that opened it.
    std::map<std::uint32_t, std::map<std::uint32_t, std::string>> sources;  // pid -> handle -> source
    std::map<std::uint32_t, std::map<std::uint32_t, Reader>> readers;       // pid -> handle -> reader
    // Raised by 4 before use, so the first handle is 0x00300004. Sources and readers draw from
    // this one counter, which keeps a number from appearing in both maps until it wraps.
    std::uint32_t next_handle = 0x00300000;
};

EventLog& TheLog() {
    static EventLog log;
    return log;
}

bool Exec(const char* sql) { return sqlite3_exec(TheLog().db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Start hook: false with `error` filled in reports that the store could not be opened. Having no
// event log at all, as on Windows 9x, counts as success and leaves `db` null.
bool OpenStore(Server& s, std::string& error) {
    if (!s.IsNt()) return true;  // Windows 9x has no event log
    std::string path = s.machine_dir() + "/eventlog.db";
    EventLog& log = TheLog();
    sqlite_store::Opened opened = sqlite_store::Open(path, SQLITE_OPEN_FULLMUTEX);
    // A damaged store is reported in the server's log but does not stop the start, as long as the
    // new one opens.
    if (!opened.aside.empty())
        s.Log("event log: eventlog.db is damaged (" + opened.damage + "); put aside as " + opened.aside +
              ", a new event log started");
    log.db = opened.db;
    // The key on (log, number) lets every log have its own record 1 and gives Load an index for
    // its range and order.
    if (log.db == nullptr ||
        !Exec("CREATE TABLE IF NOT EXISTS entries(log TEXT NOT NULL, number INTEGER NOT NULL, generated INTEGER, "
              "written INTEGER, event_id INTEGER, type INTEGER, category INTEGER, source TEXT, computer TEXT, "
              "sid BLOB, strings BLOB, data BLOB, PRIMARY KEY(log, number))")) {
        // The message is built before the close, since sqlite3_errmsg reads it from the
        // connection. Closing a null connection does nothing.
        error = "cannot open the event log " + path + ": " + (log.db ? sqlite3_errmsg(log.db) : opened.error);
        sqlite3_close_v2(log.db);
        log.db = nullptr;
        return false;
    }
    return true;
}

// Initializing this constant registers the hooks, which ties the store to the server's start and
// stop and the handles to the life of their process.
const bool kHooked = [] {
    Server::AddStartHook(OpenStore);
    // Drops the handles a process left open, along with the empty inner maps that operator[]
    // creates for its id in the handlers.
    Server::AddProcessEndHook([](Process& p) {
        TheLog().sources.erase(p.id);
        TheLog().readers.erase(p.id);
    });
    Server::AddStopHook([](Server&) {
        sqlite3_close_v2(TheLog().db);
        TheLog().db = nullptr;
    });
    return true;
}();

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes from 0x80 up have where char is signed.
std::string Upper(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

// The log a source writes to: the one whose key holds the source's key.
std::string LogOf(const std::string& source) {
    // Names compare without regard to case and the first match wins. The log is returned as the
    // registry spells it, which matters because it is stored in the entry and Load compares it
    // exactly.
    for (const std::string& log : MachineSubkeys("SYSTEM\\CurrentControlSet\\Services\\EventLog"))
        for (const std::string& name : MachineSubkeys("SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log))
            if (Upper(name) == Upper(source)) return log;
    return "Application";
}

std::uint32_t NowSeconds() {
    // FILETIME counts units of 100 ns, so the clock's milliseconds are multiplied by 10,000. The
    // next step divides down to seconds and moves the epoch from 1601 to 1970: a filetime of
    // 116444736000000000 gives 0.
    std::uint64_t filetime = arena::System()->boot_filetime + TheServer().clock().Now() * 10000ull;
    return static_cast<std::uint32_t>(filetime / 10000000ull - 11644473600ull);
}

// The name GetComputerNameA answers: the registry's, as a program renamed it.
std::string ComputerName() {
    return MachineText("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", "ComputerName")
        .value_or(std::string());
}

// Ignores `e.number`: the INSERT takes the highest number in the log plus one, and IFNULL makes
// that 1 for an empty log. Choosing the number and adding the row in one statement leaves no gap
// in which another insert could take the same number.
bool Append(const Entry& e) {
    static const char kSql[] =
        "INSERT INTO entries(log, number, generated, written, event_id, type, category, source, computer, sid, "
        "strings, data) VALUES(?1, (SELECT IFNULL(MAX(number), 0) + 1 FROM entries WHERE log = ?1), ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11)";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(TheLog().db, kSql, -1, &stmt, nullptr) != SQLITE_OK) return false;
    std::string strings;
    // Each string gets a NUL, also the last, so that Load can tell empty strings apart: "a" and
    // "bc" become the five bytes a, NUL, b, c, NUL.
    for (const std::string& text : e.strings) strings += text + '\0';
    sqlite3_bind_text(stmt, 1, e.log.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, e.generated);
    sqlite3_bind_int64(stmt, 3, e.written);
    sqlite3_bind_int64(stmt, 4, e.event_id);
    sqlite3_bind_int64(stmt, 5, e.type);
    sqlite3_bind_int64(stmt, 6, e.category);
    sqlite3_bind_text(stmt, 7, e.source.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 8, e.computer.c_str(), -1, SQLITE_TRANSIENT);
    // SID, strings and data are bound as blobs with an explicit size because they can hold zero
    // bytes, where a text bound with length -1 ends.
    sqlite3_bind_blob(stmt, 9, e.sid.data(), static_cast<int>(e.sid.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 10, strings.data(), static_cast<int>(strings.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 11, e.data.data(), static_cast<int>(e.data.size()), SQLITE_TRANSIENT);
    // No transaction is open around it, so SQLITE_DONE means the INSERT has also been committed.
    bool ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return ok;
}

// SQLite returns a null pointer for a zero-length blob as well as for NULL; both become an empty
// string. The blob is fetched before its size because fetching may convert the value and change
// the size.
std::string Blob(sqlite3_stmt* stmt, int col) {
    const void* p = sqlite3_column_blob(stmt, col);
    int n = sqlite3_column_bytes(stmt, col);
    return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string Text(sqlite3_stmt* stmt, int col) {
    const unsigned char* p = sqlite3_column_text(stmt, col);
    return p ? reinterpret_cast<const char*>(p) : "";
}

// The entries of a log (empty: every log) from `first` on, at most `limit`;
// false when the store could not be read (what was read before is kept).
bool Load(const std::string& log, std::uint32_t first, bool backwards, std::size_t limit, std::vector<Entry>& entries) {
    // Cleared before anything can fail, so EventRead can take an empty vector after a failure to
    // mean that nothing was read.
    entries.clear();
    std::string sql =
        "SELECT log, number, generated, written, event_id, type, category, source, computer, sid, strings, data "
        "FROM entries";
    // `first` is included in both directions: 5 gives 5, 6, 7 forwards and 5, 4, 3 backwards. With
    // an empty log name there is no filter and `first` has no effect.
    if (!log.empty()) sql += backwards ? " WHERE log = ?1 AND number <= ?2" : " WHERE log = ?1 AND number >= ?2";
    sql += backwards ? " ORDER BY number DESC" : " ORDER BY log, number";
    sql += " LIMIT " + std::to_string(limit);
    sqlite3_stmt* stmt = nullptr;
    if (TheLog().db == nullptr || sqlite3_prepare_v2(TheLog().db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return false;
    // The parameters exist in the SQL just when the filter was added, so they are bound under the
    // same condition.
    if (!log.empty()) {
        sqlite3_bind_text(stmt, 1, log.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, first);
    }
    int step;
    // The last step result is kept for the return value: SQLITE_DONE is a full read, while another
    // code is an error after the rows gathered so far.
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        Entry e;
        e.log = Text(stmt, 0);
        e.number = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 1));
        e.generated = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 2));
        e.written = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 3));
        e.event_id = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, 4));
        e.type = static_cast<std::uint16_t>(sqlite3_column_int64(stmt, 5));
        e.category = static_cast<std::uint16_t>(sqlite3_column_int64(stmt, 6));
        e.source = Text(stmt, 7);
        e.computer = Text(stmt, 8);
        e.sid = Blob(stmt, 9);
        std::string strings = Blob(stmt, 10);
        // Undoes Append's joining. For a, NUL, b, c, NUL the ends are found at 1 and 4, and `at`
        // goes 0, 2, 5 and stops. Two NULs in a row yield an empty string, which keeps the string
        // count right.
        for (std::size_t at = 0; at < strings.size();) {
            std::size_t end = strings.find('\0', at);
            if (end == std::string::npos) end = strings.size();
            e.strings.push_back(strings.substr(at, end - at));
            at = end + 1;
        }
        e.data = Blob(stmt, 11);
        entries.push_back(std::move(e));
    }
    sqlite3_finalize(stmt);
    return step == SQLITE_DONE;
}

// The head is 56 bytes, a multiple of 4, so padding the body alone also aligns positions counted
// from the start of the record.
void Pad(std::string& out) {
    while (out.size() % 4 != 0) out += '\0';
}

// An entry in EVENTLOGRECORD form.
std::string RecordBytes(const Entry& e) {
    // The body is built in the order of the record: source and computer, padding, SID, strings,
    // data, padding. Each offset is the head size plus the body size just before that part is
    // added. Source "App" and computer "PC" take 7 bytes, padded to 8, so the SID starts at 64.
    std::string body = e.source + '\0' + e.computer + '\0';
    Pad(body);
    // Zeroes the fields not assigned below, among them `closing_record_number`.
    RecordHead head{};
    head.reserved = kRecordMagic;
    head.record_number = e.number;
    head.time_generated = e.generated;
    head.time_written = e.written;
    head.event_id = e.event_id;
    head.event_type = e.type;
    head.num_strings = static_cast<std::uint16_t>(e.strings.size());
    head.event_category = e.category;
    head.user_sid_length = static_cast<std::uint32_t>(e.sid.size());
    // Must be taken before the SID is appended. Without a SID the length is 0 and this offset
    // equals `string_offset`.
    head.user_sid_offset = static_cast<std::uint32_t>(sizeof head + body.size());
    body += e.sid;
    head.string_offset = static_cast<std::uint32_t>(sizeof head + body.size());
    for (const std::string& text : e.strings) body += text + '\0';
    head.data_length = static_cast<std::uint32_t>(e.data.size());
    head.data_offset = static_cast<std::uint32_t>(sizeof head + body.size());
    body += e.data;
    Pad(body);
    // The 4 is the closing copy of the length, which lets a program step back from the end of a
    // record to its start. With the 8 bytes above, no SID, the string "hi" and no data, the body
    // is 11 bytes, padded to 12, and the length is 56 + 12 + 4 = 72.
    head.length = static_cast<std::uint32_t>(sizeof head + body.size() + 4);
    std::string out(reinterpret_cast<const char*>(&head), sizeof head);
    out += body;
    out.append(reinterpret_cast<const char*>(&head.length), 4);
    return out;
}

// A SID as ReportEventA takes it: revision 1, at most 15 subauthorities.
bool ValidSid(wire::Bytes sid) {
    // The size is tested first because the next line reads two bytes. A SID has 8 fixed bytes and
    // 4 for each subauthority, so one with two of them must be exactly 16 bytes.
    if (sid.size() < 8) return false;
    return sid[0] == 1 && sid[1] <= 15 && sid.size() == 8u + 4u * sid[1];
}

}  // namespace

// Opens a log for reading or a source for reporting, on separate handle maps. A source name is
// kept as given without looking it up; EventReport finds its log at each report.
void On(Connection& c, const proto::EventOpen& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    if (!s.IsNt()) return s.Fail<proto::EventOpen>(c, 120);
    std::string name;
    if (!ParseName(data, name) || name.empty()) return s.Fail<proto::EventOpen>(c, 87);
    EventLog& log = TheLog();
    std::uint32_t handle = log.next_handle += 4;
    std::uint32_t pid = c.thread->process->id;
    if (request.reading != 0) {
        // A log's name opens it; any other name opens Application, as NT does.
        std::string which = "Application";
        for (const std::string& known : MachineSubkeys("SYSTEM\\CurrentControlSet\\Services\\EventLog"))
            if (Upper(known) == Upper(name)) which = known;
        // These two names open their logs even when the registry has no key for them.
        if (Upper(name) == "SYSTEM" || Upper(name) == "SECURITY") which = Upper(name) == "SYSTEM" ? "System" : "Security";
        log.readers[pid][handle] = {which, std::nullopt};
    } else {
        log.sources[pid][handle] = name;
    }
    s.Reply<proto::EventOpen>(c, 0, {handle});
}

void On(Connection& c, const proto::EventClose& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    EventLog& log = TheLog();
    std::uint32_t pid = c.thread->process->id;
    // The request says which kind of handle it closes; a reader's handle closed as a source is not
    // found and fails with 6.
    bool closed = request.reading != 0 ? log.readers[pid].erase(request.handle) != 0
                                       : log.sources[pid].erase(request.handle) != 0;
    if (!closed) return s.Fail<proto::EventClose>(c, 6);
    s.Reply<proto::EventClose>(c, 0);
}

// `data` holds the SID, then the NUL-terminated strings, then the raw data, with no separators.
// The sizes in the request mark the two ends and the strings are what remains between. Everything
// is checked before the entry reaches the store, so a refused report uses up no record number.
void On(Connection& c, const proto::EventReport& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    EventLog& log = TheLog();
    auto& sources = log.sources[c.thread->process->id];
    auto source = sources.find(request.source);
    if (source == sources.end()) return s.Fail<proto::EventReport>(c, 6);
    // The types TypeName can name; anything else is refused before it is stored.
    switch (request.type) {
    case 0: case 1: case 2: case 4: case 8: case 16: break;
    default: return s.Fail<proto::EventReport>(c, 87);
    }
    // `sid_size` is compared before it is subtracted, since the unsigned difference would wrap
    // otherwise. With 20 bytes and a SID of 12, `data_size` may be at most 8.
    if (request.string_count > proto::kMaxEventStrings || data.size() > proto::kMaxEventBytes ||
        request.sid_size > data.size() || request.data_size > data.size() - request.sid_size)
        return s.Fail<proto::EventReport>(c, 87);
    Entry e;
    wire::Bytes sid = data.first(request.sid_size);
    if (!sid.empty() && !ValidSid(sid)) return s.Fail<proto::EventReport>(c, 87);
    e.sid.assign(reinterpret_cast<const char*>(sid.data()), sid.size());
    wire::Bytes strings = data.subspan(request.sid_size, data.size() - request.sid_size - request.data_size);
    std::size_t at = 0;
    // Each string must end inside its part. When fewer strings were sent than counted, the search
    // runs over the rest, finds no NUL and the report fails.
    for (std::uint32_t i = 0; i < request.string_count; ++i) {
        const void* end = std::memchr(strings.data() + at, 0, strings.size() - at);
        if (end == nullptr) return s.Fail<proto::EventReport>(c, 87);
        std::size_t len = static_cast<const std::uint8_t*>(end) - (strings.data() + at);
        if (len > proto::kMaxEventStringChars) return s.Fail<proto::EventReport>(c, 87);
        e.strings.emplace_back(reinterpret_cast<const char*>(strings.data() + at), len);
        at += len + 1;
    }
    // Bytes left over mean that there were more strings than `string_count` says.
    if (at != strings.size()) return s.Fail<proto::EventReport>(c, 87);
    wire::Bytes bytes = data.last(request.data_size);
    e.data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    e.source = source->second;
    // Looked up at each report, so a source registered after its handle was opened still reaches
    // its own log.
    e.log = LogOf(e.source);
    e.generated = e.written = NowSeconds();
    e.event_id = request.event_id;
    e.type = request.type;
    e.category = request.category;
    e.computer = ComputerName();
    if (log.db == nullptr || !Append(e)) return s.Fail<proto::EventReport>(c, 1502);  // ERROR_LOG_FILE_FULL
    s.Reply<proto::EventReport>(c, 0);
}

// Works on one batch of at most 64 entries and returns as many whole records as fit. The position
// in the reader moves with each record copied, so repeated sequential calls walk the log to its
// end.
void On(Connection& c, const proto::EventRead& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto& readers = TheLog().readers[c.thread->process->id];
    auto it = readers.find(request.handle);
    if (it == readers.end()) return s.Fail<proto::EventRead>(c, 6);
    Reader& reader = it->second;
    bool sequential = (request.flags & kSequentialRead) != 0, seek = (request.flags & kSeekRead) != 0;
    bool forwards = (request.flags & kForwards) != 0, backwards = (request.flags & kBackwards) != 0;
    // Equal flags mean both or neither was given, and each pair needs exactly one.
    if (sequential == seek || forwards == backwards) return s.Fail<proto::EventRead>(c, 87);
    // A first sequential read backwards starts from the highest possible number, which Load's `<=`
    // turns into the newest record.
    std::uint32_t first = seek ? request.record : reader.next.value_or(backwards ? 0xFFFFFFFFu : 1);
    // A sequential position of 0 is left by reading record 1 backwards, so it means the end; as a
    // record asked for by number, 0 is invalid.
    if (first == 0) return s.Fail<proto::EventRead>(c, seek ? 87 : kErrorHandleEof);
    std::uint32_t size = std::min<std::uint32_t>(request.size, proto::kMaxEventBytes + 1024);
    std::vector<Entry> entries;
    // Entries read before the store failed are still returned; the error is reported when there
    // are none.
    if (!Load(reader.log, first, backwards, 64, entries) && entries.empty())
        return s.Fail<proto::EventRead>(c, kErrorEventLogCorrupt);
    // Load gives the nearest record at or beyond the number. If 7 is absent and 8 exists, a
    // forwards seek to 7 gets 8 and must fail.
    if (seek && (entries.empty() || entries.front().number != request.record)) return s.Fail<proto::EventRead>(c, 87);
    if (entries.empty()) return s.Fail<proto::EventRead>(c, kErrorHandleEof);
    std::string out;
    for (const Entry& e : entries) {
        std::string record = RecordBytes(e);
        // Records are not split. If the first one does not fit, the reply gives the size it needs
        // and the position stays, so the program can retry with a larger buffer. A later one that
        // does not fit is left for the next call.
        if (out.size() + record.size() > size) {
            if (out.empty())
                return s.Reply<proto::EventRead>(c, kErrorInsufficientBuffer, {static_cast<std::uint32_t>(record.size())});
            break;
        }
        out += record;
        // Set after a seek too, so a sequential read can go on from there. Record 3 leaves 4
        // forwards and 2 backwards.
        reader.next = backwards ? e.number - 1 : e.number + 1;
    }
    s.Reply<proto::EventRead>(c, 0, {0}, wire::AsBytes(out));
}

namespace {

// Keeps an entry on one line and its quoted strings separable: a"b becomes a\"b. Other control
// characters turn into spaces. The unsigned comparison lets bytes from 0x80 up through unchanged.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '"' || ch == '\\') (out += '\\') += ch;
        else if (static_cast<unsigned char>(ch) < 0x20) out += ' ';
        else out += ch;
    }
    return out;
}

const char* TypeName(std::uint16_t type) {
    switch (type) {
    case 0: return "success";
    case 1: return "error";
    case 2: return "warning";
    case 4: return "information";
    case 8: return "audit-success";
    case 16: return "audit-failure";
    }
    return "?";
}

}  // namespace

void On(Connection& c, const proto::ListEvents&, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string source;
    // An empty name is accepted here and lists every source.
    if (!ParseName(data, source)) return s.Fail<proto::ListEvents>(c, 87);
    std::string text;
    std::vector<Entry> entries;
    // A listing that cannot read the whole store says so, and shows nothing.
    if (!Load("", 0, false, 1u << 30, entries)) return s.Fail<proto::ListEvents>(c, kErrorEventLogCorrupt);
    for (const Entry& e : entries) {
        if (!source.empty() && Upper(source) != Upper(e.source)) continue;
        std::time_t when = e.written;
        std::tm tm{};
        ::gmtime_r(&when, &tm);
        char line[512];
        // The time is UTC. Entry 7, a warning from App written at 1000000000 with event id 1000,
        // prints as "7 2001-09-09 01:46:40 warning App 000003E8".
        std::snprintf(line, sizeof line, "%u %04d-%02d-%02d %02d:%02d:%02d %s %s %08X", e.number, tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, TypeName(e.type),
                      e.source.c_str(), e.event_id);
        std::string out = line;
        // Strings are added outside the fixed buffer, so its size does not limit them.
        for (const std::string& part : e.strings) out += " \"" + Escaped(part) + "\"";
        text += out + "\n";
    }
    // The listing travels as a descriptor to an in-memory file instead of as reply bytes. It is
    // rewound because a descriptor passed on shares its offset and would otherwise start reading
    // at the end. A short write counts as failure, so no partial listing is sent.
    int fd = ::memfd_create("eventlog-text", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        if (fd >= 0) ::close(fd);
        return s.Fail<proto::ListEvents>(c, 8);
    }
    s.Reply<proto::ListEvents>(c, 0, {}, {}, std::span<const int>(&fd, 1));
    ::close(fd);
}

}  // namespace server
