/*
 * Keeps the registry as rows in SQLite, where keys are found by parent row and folded name, and
 * values by key row and folded name. One file holds the local machine and users hives; on Windows
 * 9x a second, in-memory database holds the dynamic data. An operation locks mutex_, picks the
 * database with DbOf and runs cached statements through Query; writes are grouped in a Savepoint
 * that rolls back unless committed. Locked methods call one another, and Transaction runs its body
 * under the lock, so mutex_ must allow the same thread to lock it again.
 */
#include "registry_store.h"

#include <sqlite3.h>

#include <map>

namespace registry {

namespace {

// The size of the descriptor the stand-in reports for every NT key: owner
// Administrators, group SYSTEM, and a four-entry DACL (administrators,
// SYSTEM, creator owner, everyone).
constexpr std::uint32_t kNtSecurityDescriptorLen = 140;

// The unique indexes on `fold` make names unique without regard to ASCII case, while `name` keeps
// the spelling given. AUTOINCREMENT keeps row ids from being used again, so a KeyId held for a
// deleted key cannot come to mean a newer one. Names are blobs, so length() counts bytes. Nothing
// ties vals.key to keys, so DeleteKey has to remove the values itself.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  class BLOB NOT NULL,
  last_write INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, fold);
CREATE TABLE IF NOT EXISTS vals(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, fold);
)";

// Root rows of each database: the file holds two hives, memory one.
constexpr std::int64_t kRootRow[] = {1, 2, 1};
// Both arrays are indexed by the number of the Hive, so they must keep the enum's order.
constexpr const char* kRootName[] = {"HKEY_LOCAL_MACHINE", "HKEY_USERS", "HKEY_DYN_DATA"};

// Trailing backslashes are ignored on both platforms; Windows 9x ignores a
// leading one too, where NT answers ERROR_BAD_PATHNAME.
Status SplitPath(std::string_view path, Personality personality, std::vector<std::string_view>* names) {
    names->clear();
    while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    // One leading backslash is dropped, not more: on Windows 9x "\Soft\App\" gives Soft and App,
    // but with two in front the loop meets an empty name and answers ERROR_BAD_PATHNAME.
    if (personality == Personality::win9x && !path.empty() && path.front() == '\\') path.remove_prefix(1);
    // An empty path, or one of backslashes only, succeeds with no names and so stands for the
    // parent key itself.
    if (path.empty()) return ERROR_SUCCESS;
    for (;;) {
        std::size_t cut = path.find('\\');
        std::string_view name = path.substr(0, cut);
        if (name.empty()) return ERROR_BAD_PATHNAME;
        if (name.size() > kMaxKeyNameLen) return ERROR_INVALID_PARAMETER;
        for (unsigned char c : name)
            if (c < 0x20) return ERROR_INVALID_PARAMETER;
        // The names are views into the caller's text, which must outlive them.
        names->push_back(name);
        if (cut == std::string_view::npos) return ERROR_SUCCESS;
        path.remove_prefix(cut + 1);
    }
}

}  // namespace

// Folds ASCII letters only, whatever the locale; other bytes stay as they are. The result is
// stored in the `fold` columns, so a change to this rule would stop lookups from matching rows in
// existing files.
std::string FoldName(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// One SQLite connection and its prepared statements.
struct RegistryStore::Db {
    sqlite3* db = nullptr;
    // Keyed by the address of the SQL text, not its content. Callers must pass literals or
    // constants that live as long as the program; a reused buffer address would find the wrong
    // statement.
    std::map<const char*, sqlite3_stmt*> statements;

    // Statements are finalized before the connection closes. This also cleans up after a failed
    // open, where SQLite may have left a handle that still needs closing.
    ~Db() {
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        sqlite3_close_v2(db);
    }
    bool Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    // Null on failure, which is not cached, so the next call tries again. Query accepts the null
    // and turns it into SQLITE_ERROR at Step. Callers with the same text pointer share one
    // statement, so only one Query may be using it at a time.
    sqlite3_stmt* Prepare(const char* sql) {
        auto it = statements.find(sql);
        if (it != statements.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            return nullptr;
        statements.emplace(sql, stmt);
        return stmt;
    }
};

namespace {

// A cached statement bound and stepped once; reset when it goes.
class Query {
public:
    Query(sqlite3_stmt* stmt) : stmt_(stmt) {}
    // A SELECT left standing on a row keeps its read transaction open, so it must be reset.
    // Resetting keeps the bindings, hence the separate clear.
    ~Query() {
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // Parameters are numbered by the order of the calls, starting at 1, so the Bind calls must
    // follow the question marks in the SQL.
    Query& Bind(std::int64_t v) {
        if (stmt_) sqlite3_bind_int64(stmt_, ++n_, v);
        return *this;
    }
    Query& Bind(std::string_view bytes) { return BindBytes(bytes.data(), bytes.size()); }
    Query& Bind(std::span<const std::uint8_t> bytes) { return BindBytes(bytes.data(), bytes.size()); }

    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    // An error looks the same as no row here; callers that must tell them apart use Step.
    bool Row() { return Step() == SQLITE_ROW; }
    bool Done() { return Step() == SQLITE_DONE; }

    // The column readers are for use after Step has given SQLITE_ROW, while this Query lives. Text
    // and Bytes return copies that outlast it.
    std::int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
    bool IsNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string Text(int col) {
        const void* p = sqlite3_column_blob(stmt_, col);
        int n = sqlite3_column_bytes(stmt_, col);
        // SQLite gives a null pointer for a zero-length blob as well, which becomes an empty
        // string.
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }
    std::vector<std::uint8_t> Bytes(int col) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
        int n = sqlite3_column_bytes(stmt_, col);
        return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
    }

private:
    Query& BindBytes(const void* p, std::size_t n) {
        // A zero-length blob still needs a pointer, or SQLite binds NULL.
        static const char empty = 0;
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once. That is needed because callers
        // bind temporaries such as FoldName(name), which in CreateKey are gone before the
        // statement is stepped.
        if (stmt_) sqlite3_bind_blob(stmt_, ++n_, n ? p : &empty, static_cast<int>(n), SQLITE_TRANSIENT);
        return *this;
    }
    sqlite3_stmt* stmt_;
    int n_ = 0;
};

}  // namespace

namespace {

// A savepoint on one database: released (committed when outermost) by
// Commit, rolled back when it goes uncommitted.
class Savepoint {
public:
    // All savepoints share one name; SQLite acts on the most recent one, so they nest as long as
    // they end in the reverse order of their creation.
    explicit Savepoint(sqlite3* db) : db_(db) { ok_ = Run("SAVEPOINT w"); }
    ~Savepoint() {
        if (ok_ && !done_) {
            // ROLLBACK TO undoes the changes but leaves the savepoint in place; the RELEASE after
            // it is what ends the transaction.
            Run("ROLLBACK TO w");
            Run("RELEASE w");
        }
    }
    bool ok() const { return ok_; }
    Status Commit() {
        done_ = true;
        return Run("RELEASE w") ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
    }

private:
    bool Run(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    sqlite3* db_;
    bool ok_ = false;
    bool done_ = false;
};

}  // namespace

RegistryStore::RegistryStore(Personality personality, Clock clock)
    : personality_(personality), clock_(std::move(clock)) {}

// Defined here because destroying the databases needs the full definition of Db.
RegistryStore::~RegistryStore() = default;

// Works in stages: open the file, switch its journal, check it, create the tables and roots, then
// build the in-memory hive on Windows 9x. A failure at any stage returns its code, and the
// half-built store closes what it had opened.
Result<std::unique_ptr<RegistryStore>> RegistryStore::Open(const std::string& path, Personality personality,
                                                           Clock clock) {
    using R = Result<std::unique_ptr<RegistryStore>>;
    std::unique_ptr<RegistryStore> store(new RegistryStore(personality, std::move(clock)));

    auto open = [](const std::string& name, int flags, std::unique_ptr<Db>* out) -> Status {
        auto db = std::make_unique<Db>();
        if (sqlite3_open_v2(name.c_str(), &db->db, flags, nullptr) != SQLITE_OK) return ERROR_CANTOPEN;
        sqlite3_extended_result_codes(db->db, 1);
        // Waits up to 5000 milliseconds for a lock held by another connection before giving up.
        sqlite3_busy_timeout(db->db, 5000);
        *out = std::move(db);
        return ERROR_SUCCESS;
    };
    auto setup = [](Db& db, std::initializer_list<Hive> hives) -> Status {
        if (!db.Exec(kSchema)) {
            // Extended codes keep the basic code in their low byte, and the mask recovers it: 267
            // & 0xff is 11, which is SQLITE_CORRUPT.
            int code = sqlite3_errcode(db.db) & 0xff;
            return code == SQLITE_NOTADB || code == SQLITE_CORRUPT ? ERROR_BADDB : ERROR_CANTOPEN;
        }
        for (Hive h : hives) {
            auto i = static_cast<int>(h);
            // Runs at every open; OR IGNORE leaves an existing root row, with its write time, as
            // it is. The NULL parent is what marks a root for DeleteKey and PathOf.
            Query q(db.Prepare("INSERT OR IGNORE INTO keys(id, parent, name, fold, class, last_write) "
                               "VALUES(?, NULL, ?, ?, x'', 0)"));
            if (!q.Bind(kRootRow[i]).Bind(std::string_view(kRootName[i])).Bind(std::string_view(kRootName[i])).Done())
                return ERROR_CANTWRITE;
        }
        return ERROR_SUCCESS;
    };

    Status s = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, &store->file_);
    if (s != ERROR_SUCCESS) return R::Failure(s);
    Db& file = *store->file_;
    // WAL: a commit appends to the log; NORMAL: syncs wait for a checkpoint.
    sqlite3_stmt* wal = nullptr;
    // SQLite does not read the file when opening it, so a file that is no database can first show
    // itself here or at the step below.
    if (sqlite3_prepare_v2(file.db, "PRAGMA journal_mode=WAL", -1, &wal, nullptr) != SQLITE_OK) {
        int code = sqlite3_errcode(file.db) & 0xff;
        return R::Failure(code == SQLITE_NOTADB || code == SQLITE_CORRUPT ? ERROR_BADDB : ERROR_CANTOPEN);
    }
    int rc = sqlite3_step(wal);
    sqlite3_finalize(wal);
    if (rc != SQLITE_ROW) return R::Failure((rc & 0xff) == SQLITE_NOTADB ? ERROR_BADDB : ERROR_CANTOPEN);
    if (!file.Exec("PRAGMA synchronous=NORMAL")) return R::Failure(ERROR_CANTOPEN);
    {
        Query check(file.Prepare("PRAGMA quick_check"));
        if (!check.Row() || check.Text(0) != "ok") return R::Failure(ERROR_BADDB);
    }
    if ((s = setup(file, {Hive::local_machine, Hive::users})) != ERROR_SUCCESS) return R::Failure(s);

    // HKEY_DYN_DATA: a private in-memory database, new each time.
    if (personality == Personality::win9x) {
        if ((s = open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_FULLMUTEX,
                      &store->dyn_)) != ERROR_SUCCESS)
            return R::Failure(s);
        if ((s = setup(*store->dyn_, {Hive::dyn_data})) != ERROR_SUCCESS) return R::Failure(s);
    }
    return R(std::move(store));
}

// Null for dyn_data on NT, where that database is not opened. Exists answers false for such a key,
// so methods that call it first can use the pointer without testing it.
RegistryStore::Db* RegistryStore::DbOf(Hive hive) const {
    return hive == Hive::dyn_data ? dyn_.get() : file_.get();
}

Result<KeyId> RegistryStore::Root(Hive hive) const {
    if (!DbOf(hive)) return Result<KeyId>::Failure(ERROR_INVALID_HANDLE);
    return KeyId{hive, kRootRow[static_cast<int>(hive)]};
}

// A failed read answers false too, so callers report it as a deleted key.
bool RegistryStore::Exists(KeyId key) {
    std::lock_guard lock(mutex_);
    Db* db = DbOf(key.hive);
    if (!db) return false;
    Query q(db->Prepare("SELECT 1 FROM keys WHERE id = ?"));
    return q.Bind(key.row).Row();
}

namespace {

// The row of a direct subkey by name; 0 when there is none, -1 on failure.
std::int64_t FindChild(sqlite3_stmt* stmt, std::int64_t parent, std::string_view name) {
    // Resets the shared statement on return, which lets OpenKey and CreateKey call this once per
    // path level. Row ids start at 1, so 0 is free to mean none.
    Query q(stmt);
    int rc = q.Bind(parent).Bind(FoldName(name)).Step();
    if (rc == SQLITE_ROW) return q.Int(0);
    return rc == SQLITE_DONE ? 0 : -1;
}

constexpr const char* kFindChild = "SELECT id FROM keys WHERE parent = ? AND fold = ?";

}  // namespace

// Called inside the caller's savepoint, so the write time and the change it records are kept or
// undone together.
Status RegistryStore::Stamp(Db* db, std::int64_t row, FileTime when) {
    Query q(db->Prepare("UPDATE keys SET last_write = ? WHERE id = ?"));
    return q.Bind(static_cast<std::int64_t>(when)).Bind(row).Done() ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

Result<KeyId> RegistryStore::OpenKey(KeyId parent, std::string_view path) {
    using R = Result<KeyId>;
    std::lock_guard lock(mutex_);
    std::vector<std::string_view> names;
    if (Status s = SplitPath(path, personality_, &names)) return R::Failure(s);
    // With an empty path the loop below does nothing, so this is the only test that the key is
    // still there.
    if (!Exists(parent)) return R::Failure(ERROR_KEY_DELETED);
    Db* db = DbOf(parent.hive);
    KeyId key = parent;
    for (std::string_view name : names) {
        std::int64_t row = FindChild(db->Prepare(kFindChild), key.row, name);
        if (row < 0) return R::Failure(ERROR_CANTREAD);
        if (row == 0) return R::Failure(ERROR_FILE_NOT_FOUND);
        key.row = row;
    }
    return key;
}

Result<Created> RegistryStore::CreateKey(KeyId parent, std::string_view path, std::string_view class_name) {
    using R = Result<Created>;
    std::lock_guard lock(mutex_);
    Writing();
    std::vector<std::string_view> names;
    if (Status s = SplitPath(path, personality_, &names)) return R::Failure(s);
    if (!Exists(parent)) return R::Failure(ERROR_KEY_DELETED);
    Db* db = DbOf(parent.hive);
    // Covers all levels of the path. For "A\B\C" where only A exists, a failure while adding C
    // also takes back B.
    Savepoint tx(db->db);
    if (!tx.ok()) return R::Failure(ERROR_REGISTRY_IO_FAILED);
    Created out{parent, false};
    FileTime now = Now();
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::int64_t row = FindChild(db->Prepare(kFindChild), out.key.row, names[i]);
        if (row < 0) return R::Failure(ERROR_REGISTRY_IO_FAILED);
        if (row == 0) {
            Query insert(db->Prepare("INSERT INTO keys(parent, name, fold, class, last_write) VALUES(?, ?, ?, ?, ?)"));
            insert.Bind(out.key.row).Bind(names[i]).Bind(FoldName(names[i]));
            // The class goes to the last key of the path; keys made on the way get an empty one,
            // and an existing key keeps its own.
            insert.Bind(i + 1 == names.size() ? class_name : std::string_view()).Bind(static_cast<std::int64_t>(now));
            if (!insert.Done()) return R::Failure(ERROR_REGISTRY_IO_FAILED);
            row = sqlite3_last_insert_rowid(db->db);
            // A new subkey is a write to its parent.
            if (Status s = Stamp(db, out.key.row, now)) return R::Failure(s);
            out.created = true;
        }
        out.key.row = row;
    }
    // Below a missing key everything is missing, so `created` also tells that the last key is new.
    // When nothing was created, the savepoint has no changes and is simply dropped.
    if (out.created)
        if (Status s = tx.Commit()) return R::Failure(s);
    return out;
}

Status RegistryStore::DeleteKey(KeyId parent, std::string_view path) {
    std::lock_guard lock(mutex_);
    Writing();
    Result<KeyId> key = OpenKey(parent, path);
    if (!key) return key.error();
    Db* db = DbOf(key->hive);
    std::int64_t up = 0;
    {
        Query q(db->Prepare("SELECT parent FROM keys WHERE id = ?"));
        if (!q.Bind(key->row).Row()) return ERROR_CANTREAD;
        if (q.IsNull(0)) return ERROR_ACCESS_DENIED;  // a root
        up = q.Int(0);
    }
    // NT refuses to delete a key that has subkeys; Windows 9x goes on and removes the whole tree.
    if (personality_ == Personality::nt) {
        Query q(db->Prepare("SELECT 1 FROM keys WHERE parent = ? LIMIT 1"));
        int rc = q.Bind(key->row).Step();
        if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
        if (rc != SQLITE_DONE) return ERROR_CANTREAD;
    }
    Savepoint tx(db->db);
    if (!tx.ok()) return ERROR_REGISTRY_IO_FAILED;
    {
        // Values go first because the tree is found by following the rows in keys, which the next
        // statement removes. For key 5 with child 8 and grandchild 9, `tree` holds 5, 8 and 9.
        Query q(db->Prepare(
            "WITH RECURSIVE tree(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN tree ON k.parent = tree.id) "
            "DELETE FROM vals WHERE key IN tree"));
        if (!q.Bind(key->row).Done()) return ERROR_REGISTRY_IO_FAILED;
    }
    {
        Query q(db->Prepare(
            "WITH RECURSIVE tree(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN tree ON k.parent = tree.id) "
            "DELETE FROM keys WHERE id IN tree"));
        if (!q.Bind(key->row).Done()) return ERROR_REGISTRY_IO_FAILED;
    }
    if (Status s = Stamp(db, up, Now())) return s;
    return tx.Commit();
}

Result<KeyInfo> RegistryStore::QueryInfo(KeyId key) {
    using R = Result<KeyInfo>;
    std::lock_guard lock(mutex_);
    Db* db = DbOf(key.hive);
    if (!db) return R::Failure(ERROR_INVALID_HANDLE);
    KeyInfo info;
    {
        Query q(db->Prepare("SELECT class, last_write FROM keys WHERE id = ?"));
        int rc = q.Bind(key.row).Step();
        // No row means the key is gone, so this query does the work of Exists and can tell a
        // deleted key from a read error.
        if (rc == SQLITE_DONE) return R::Failure(ERROR_KEY_DELETED);
        if (rc != SQLITE_ROW) return R::Failure(ERROR_CANTREAD);
        info.class_name = q.Text(0);
        info.last_write = static_cast<FileTime>(q.Int(1));
    }
    {
        // max() over no rows is NULL, which ifnull turns into 0. The aggregate gives one row even
        // without subkeys, so a missing row is an error. Subkeys "Run" and "Setup" give a count of
        // 2 and a longest name of 5, with no terminator counted.
        Query q(db->Prepare("SELECT count(*), ifnull(max(length(name)), 0), ifnull(max(length(class)), 0) "
                            "FROM keys WHERE parent = ?"));
        if (!q.Bind(key.row).Row()) return R::Failure(ERROR_CANTREAD);
        info.subkeys = static_cast<std::uint32_t>(q.Int(0));
        info.max_subkey_len = static_cast<std::uint32_t>(q.Int(1));
        info.max_class_len = static_cast<std::uint32_t>(q.Int(2));
    }
    {
        Query q(db->Prepare("SELECT count(*), ifnull(max(length(name)), 0), ifnull(max(length(data)), 0) "
                            "FROM vals WHERE key = ?"));
        if (!q.Bind(key.row).Row()) return R::Failure(ERROR_CANTREAD);
        info.values = static_cast<std::uint32_t>(q.Int(0));
        info.max_value_name_len = static_cast<std::uint32_t>(q.Int(1));
        info.max_value_len = static_cast<std::uint32_t>(q.Int(2));
    }
    info.security_len = personality_ == Personality::nt ? kNtSecurityDescriptorLen : 0;
    return info;
}

Result<SubkeyEntry> RegistryStore::EnumSubkey(KeyId key, std::uint32_t index) {
    using R = Result<SubkeyEntry>;
    std::lock_guard lock(mutex_);
    if (!Exists(key)) return R::Failure(ERROR_KEY_DELETED);
    Db* db = DbOf(key.hive);
    // NT lists subkeys by folded name, Windows 9x in order of creation: with B made before A,
    // index 0 is A on NT and B on 9x. The index is a place in the present list, so deleting a key
    // moves the later ones down by one.
    Query q(db->Prepare(personality_ == Personality::nt
                            ? "SELECT name, class, last_write FROM keys WHERE parent = ? ORDER BY fold LIMIT 1 OFFSET ?"
                            : "SELECT name, class, last_write FROM keys WHERE parent = ? ORDER BY id LIMIT 1 OFFSET ?"));
    int rc = q.Bind(key.row).Bind(static_cast<std::int64_t>(index)).Step();
    if (rc == SQLITE_DONE) return R::Failure(ERROR_NO_MORE_ITEMS);
    if (rc != SQLITE_ROW) return R::Failure(ERROR_CANTREAD);
    return SubkeyEntry{q.Text(0), q.Text(1), static_cast<FileTime>(q.Int(2))};
}

Result<Value> RegistryStore::EnumValue(KeyId key, std::uint32_t index) {
    using R = Result<Value>;
    std::lock_guard lock(mutex_);
    if (!Exists(key)) return R::Failure(ERROR_KEY_DELETED);
    Db* db = DbOf(key.hive);
    // Values come in order of creation on both platforms.
    Query q(db->Prepare("SELECT name, type, data FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?"));
    int rc = q.Bind(key.row).Bind(static_cast<std::int64_t>(index)).Step();
    if (rc == SQLITE_DONE) return R::Failure(ERROR_NO_MORE_ITEMS);
    if (rc != SQLITE_ROW) return R::Failure(ERROR_CANTREAD);
    return Value{q.Text(0), static_cast<std::uint32_t>(q.Int(1)), q.Bytes(2)};
}

Result<Value> RegistryStore::QueryValue(KeyId key, std::string_view name) {
    using R = Result<Value>;
    std::lock_guard lock(mutex_);
    if (!Exists(key)) return R::Failure(ERROR_KEY_DELETED);
    Db* db = DbOf(key.hive);
    Query q(db->Prepare("SELECT name, type, data FROM vals WHERE key = ? AND fold = ?"));
    // An empty name is bound as an empty blob and matched like any other, which is how a key's
    // default value is found. The result carries the stored spelling of the name.
    int rc = q.Bind(key.row).Bind(FoldName(name)).Step();
    if (rc == SQLITE_DONE) return R::Failure(ERROR_FILE_NOT_FOUND);
    if (rc != SQLITE_ROW) return R::Failure(ERROR_CANTREAD);
    return Value{q.Text(0), static_cast<std::uint32_t>(q.Int(1)), q.Bytes(2)};
}

Status RegistryStore::SetValue(KeyId key, std::string_view name, std::uint32_t type,
                               std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    Writing();
    if (name.size() > kMaxValueNameLen) return ERROR_INVALID_PARAMETER;
    if (!Exists(key)) return ERROR_KEY_DELETED;
    Db* db = DbOf(key.hive);
    Savepoint tx(db->db);
    if (!tx.ok()) return ERROR_REGISTRY_IO_FAILED;
    {
        // An existing value keeps its name's case and its place.
        Query q(db->Prepare("INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?) "
                            "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data"));
        if (!q.Bind(key.row).Bind(name).Bind(FoldName(name)).Bind(static_cast<std::int64_t>(type)).Bind(data).Done())
            return ERROR_REGISTRY_IO_FAILED;
    }
    if (Status s = Stamp(db, key.row, Now())) return s;
    return tx.Commit();
}

Status RegistryStore::DeleteValue(KeyId key, std::string_view name) {
    std::lock_guard lock(mutex_);
    Writing();
    if (!Exists(key)) return ERROR_KEY_DELETED;
    Db* db = DbOf(key.hive);
    Savepoint tx(db->db);
    if (!tx.ok()) return ERROR_REGISTRY_IO_FAILED;
    {
        Query q(db->Prepare("DELETE FROM vals WHERE key = ? AND fold = ?"));
        if (!q.Bind(key.row).Bind(FoldName(name)).Done()) return ERROR_REGISTRY_IO_FAILED;
        // Must be read before Stamp, whose UPDATE would replace the count. Returning here drops
        // the savepoint, so the key's write time doesn't change.
        if (sqlite3_changes(db->db) == 0) return ERROR_FILE_NOT_FOUND;
    }
    if (Status s = Stamp(db, key.row, Now())) return s;
    return tx.Commit();
}

Status RegistryStore::Flush(KeyId key) {
    if (!Exists(key)) return ERROR_KEY_DELETED;
    if (key.hive == Hive::dyn_data) return ERROR_SUCCESS;  // lives in memory only
    std::lock_guard lock(mutex_);
    int log_frames = 0, done = 0;
    // With synchronous=NORMAL, commits may sit unsynced in the log until a checkpoint copies them
    // into the database file. The key only selects the database: the checkpoint covers the whole
    // file, not that key alone.
    int rc = sqlite3_wal_checkpoint_v2(file_->db, nullptr, SQLITE_CHECKPOINT_FULL, &log_frames, &done);
    return rc == SQLITE_OK ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

std::string RegistryStore::PathOf(KeyId key) {
    std::lock_guard lock(mutex_);
    Db* db = DbOf(key.hive);
    if (!db) return {};
    std::string path;
    std::int64_t row = key.row;
    // Bounded by the depth a path of 255-character names can reach.
    for (int depth = 0; depth < 4096; ++depth) {
        Query q(db->Prepare("SELECT parent, name FROM keys WHERE id = ?"));
        if (!q.Bind(row).Row()) return {};
        std::string name = q.Text(1);
        path = path.empty() ? name : name + "\\" + path;
        if (q.IsNull(0)) return path;
        row = q.Int(0);
    }
    return {};
}

// Holds the lock while the body runs, so other threads wait; the body's own calls on this store
// nest their savepoints inside these. If the body fails, both databases roll back.
Status RegistryStore::Transaction(const std::function<Status()>& body) {
    std::lock_guard lock(mutex_);
    Savepoint file(file_->db);
    std::unique_ptr<Savepoint> dyn;
    if (dyn_) dyn = std::make_unique<Savepoint>(dyn_->db);
    if (!file.ok() || (dyn && !dyn->ok())) return ERROR_REGISTRY_IO_FAILED;
    if (Status s = body()) return s;
    // The in-memory side commits first, so if that fails the file is still rolled back.
    if (dyn)
        if (Status s = dyn->Commit()) return s;
    return file.Commit();
}

// Gives the hive and path a predefined key stands for, without checking that the path exists;
// KeyTable::Resolve creates it when needed. HKEY_DYN_DATA on NT, and HKEY_CURRENT_USER without a
// user name, end in ERROR_INVALID_HANDLE.
Result<View> PredefinedView(HKEY key, Personality personality, std::string_view user) {
    switch (key) {
    case HKEY_LOCAL_MACHINE:
        return View{Hive::local_machine, ""};
    case HKEY_USERS:
        return View{Hive::users, ""};
    case HKEY_DYN_DATA:
        if (personality == Personality::nt) break;
        return View{Hive::dyn_data, ""};
    case HKEY_CLASSES_ROOT:
        return View{Hive::local_machine, "SOFTWARE\\Classes"};
    case HKEY_CURRENT_USER:
        if (user.empty()) break;
        return View{Hive::users, std::string(user)};
    case HKEY_CURRENT_CONFIG:
        return View{Hive::local_machine, personality == Personality::nt
                                             ? "SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"
                                             : "Config\\0001"};
    default:
        break;
    }
    return Result<View>::Failure(ERROR_INVALID_HANDLE);
}

namespace {

struct PredefinedNameEntry {
    HKEY key;
    const char* name;
    const char* short_name;
};
// Both spellings must be in capitals, because ParsePredefined compares them with a folded name.
constexpr PredefinedNameEntry kPredefinedNames[] = {
    {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", "HKCR"},   {HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "HKCU"},
    {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "HKLM"}, {HKEY_USERS, "HKEY_USERS", "HKU"},
    {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG", "HKCC"}, {HKEY_DYN_DATA, "HKEY_DYN_DATA", "HKDD"},
};

}  // namespace

const char* PredefinedName(HKEY key) {
    for (const auto& e : kPredefinedNames)
        if (e.key == key) return e.name;
    return nullptr;
}

// The whole name must match: "hklm" is found, but "HKLM\Software" is not. *key is left untouched
// when nothing matches.
bool ParsePredefined(std::string_view name, HKEY* key) {
    std::string fold = FoldName(name);
    for (const auto& e : kPredefinedNames) {
        if (fold == e.name || fold == e.short_name) {
            *key = e.key;
            return true;
        }
    }
    return false;
}

}  // namespace registry
