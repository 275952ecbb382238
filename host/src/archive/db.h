// What the archive's files share of SQLite: the message category and a statement helper
// (internal to host/src/archive/).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "oscada/terror.h"

namespace OSCADA {
namespace archdb {

constexpr const char* kCat = "Archive";

// An SQLite result that means the file is damaged (or no database at all), not merely busy,
// full or forbidden.
inline bool isDamage(int rc) { return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB; }

// A statement of one connection, finalised on every way out.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : mDb(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &mSt, nullptr) != SQLITE_OK)
            throw TError(sqlite3_errcode(db), kCat, "Preparing a statement failed: %s", sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(mSt); }
    Stmt& i(int n, int64_t v) {
        sqlite3_bind_int64(mSt, n, v);
        return *this;
    }
    Stmt& t(int n, std::string_view v) {
        sqlite3_bind_text(mSt, n, v.data(), int(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& b(int n, const std::string& v) {
        sqlite3_bind_blob(mSt, n, v.data(), int(v.size()), SQLITE_STATIC);
        return *this;
    }
    // True for a row, false when done; TError on a failure.
    bool step() {
        int rc = sqlite3_step(mSt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw TError(rc, kCat, "%s", sqlite3_errmsg(mDb));
    }
    void run() {
        step();
        reset();
    }
    void reset() {
        sqlite3_reset(mSt);
        sqlite3_clear_bindings(mSt);
    }
    sqlite3_stmt* get() { return mSt; }
    int64_t col(int c) { return sqlite3_column_int64(mSt, c); }
    bool null(int c) { return sqlite3_column_type(mSt, c) == SQLITE_NULL; }
    // A blob column without a copy: valid until the next step.
    const unsigned char* blob(int c, size_t& n) {
        const void* p = sqlite3_column_blob(mSt, c);
        n = size_t(sqlite3_column_bytes(mSt, c));
        return static_cast<const unsigned char*>(p);
    }
    std::string text(int c) {
        const void* p = sqlite3_column_blob(mSt, c);
        return std::string(p ? static_cast<const char*>(p) : "", sqlite3_column_bytes(mSt, c));
    }

private:
    sqlite3* mDb;
    sqlite3_stmt* mSt = nullptr;
};

}  // namespace archdb
}  // namespace OSCADA
