// Opening one of the machine's own SQLite stores (the event log, the DMI
// provider's database), the same way for each:
//
// - Journal: WAL with synchronous=NORMAL, as the registry store commits. A
//   commit is in the write-ahead log before it returns, so it survives any
//   process being killed, the server included; only a power loss of the
//   host can lose the last commits (Windows, too, writes its logs lazily).
// - Checked at open: a store that cannot be read whole (not a database, a
//   header or page overwritten, cut short) is put aside beside itself as
//   FILE.damaged-N, with its write-ahead log, and a new one takes its
//   place, so that what depends on it starts; the caller logs `aside`.
//   A store that cannot be opened for another reason (no access, no room)
//   is an error and stays where it is.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace sqlite_store {

struct Opened {
    sqlite3* db = nullptr;  // null: `error` says why
    std::string error;
    std::string damage;  // what was wrong with the store put aside
    std::string aside;   // its new name, when one was put aside
};

namespace detail {

// The first text of a one-column statement, or "" with `code` set.
inline std::string FirstText(sqlite3* db, const char* sql, int& code) {
    sqlite3_stmt* stmt = nullptr;
    std::string text;
    code = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite3_step(stmt);
        if (code == SQLITE_ROW) {
            const unsigned char* p = sqlite3_column_text(stmt, 0);
            text = p != nullptr ? reinterpret_cast<const char*>(p) : "";
            code = SQLITE_OK;
        } else {
            code = sqlite3_errcode(db);
        }
    }
    sqlite3_finalize(stmt);
    return text;
}

inline bool IsDamage(int code) {
    code &= 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Opens and checks; "" when the store is sound, else what is wrong with
// it (`damaged` says whether that is damage to the file).
inline std::string TryOpen(const std::string& path, int flags, sqlite3*& db, bool& damaged) {
    damaged = false;
    int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | flags, nullptr);
    if (code == SQLITE_OK) sqlite3_busy_timeout(db, 5000);
    std::string mode = code == SQLITE_OK ? FirstText(db, "PRAGMA journal_mode=WAL", code) : "";
    if (code == SQLITE_OK && mode != "wal") return "its journal cannot be a write-ahead log (" + mode + ")";
    if (code == SQLITE_OK && sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK)
        code = sqlite3_errcode(db);
    std::string check = code == SQLITE_OK ? FirstText(db, "PRAGMA quick_check", code) : "";
    if (code == SQLITE_OK && check == "ok") return "";
    damaged = code == SQLITE_OK || IsDamage(code);
    if (code != SQLITE_OK) return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    // The check's first finding, on one line.
    constexpr char kHeading[] = "*** in database main ***\n";
    if (check.rfind(kHeading, 0) == 0) check.erase(0, sizeof kHeading - 1);
    return check.substr(0, check.find('\n'));
}

}  // namespace detail

// `flags` beyond read-write and create (SQLITE_OPEN_FULLMUTEX, ...).
inline Opened Open(const std::string& path, int flags = 0) {
    Opened opened;
    bool damaged = false;
    std::string problem = detail::TryOpen(path, flags, opened.db, damaged);
    if (problem.empty()) return opened;
    sqlite3_close_v2(opened.db);
    opened.db = nullptr;
    if (!damaged) {
        opened.error = problem;
        return opened;
    }
    opened.damage = problem;
    std::error_code failed;
    std::string aside;
    for (int n = 1; aside.empty() || std::filesystem::exists(aside, failed); ++n) aside = path + ".damaged-" + std::to_string(n);
    std::filesystem::rename(path, aside, failed);
    if (failed) {
        opened.error = problem + "; it cannot be put aside: " + failed.message();
        return opened;
    }
    if (std::filesystem::exists(path + "-wal", failed)) std::filesystem::rename(path + "-wal", aside + "-wal", failed);
    std::filesystem::remove(path + "-shm", failed);
    opened.aside = std::filesystem::path(aside).filename().string();
    problem = detail::TryOpen(path, flags, opened.db, damaged);
    if (!problem.empty()) {
        sqlite3_close_v2(opened.db);
        opened.db = nullptr;
        opened.error = "a new store cannot be made: " + problem;
    }
    return opened;
}

}  // namespace sqlite_store
