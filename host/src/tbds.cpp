// The database subsystem and the station store over SQLite.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "hostint.h"

namespace OSCADA {

// ---- TBD, TTypeBD, TBDS ----

TBD::TBD(const std::string& id, const std::string& file) : mId(id), mFile(file) {}

TBD::~TBD() = default;

// Joins the parent node's name and the own id, as in "SQLite.station". "SQLite" stands in while
// the node has no parent.
std::string TBD::fullDBName() const {
    TCntrNode* p = nodePrev(true);
    return (p ? p->nodeName() : std::string("SQLite")) + "." + mId;
}

// Only the database whose file is the current station store can list its tables; for another one
// the list comes back empty.
void TBD::allowList(std::vector<std::string>& list, bool) const {
    list.clear();
    StationStore* st = StationStore::get();
    if (st && st->file() == mFile) list = st->tables();
}

// "info" describes the page, and the other requests are served by their path. A path not served
// here, or one whose ctrChkNode check fails, goes on to the base class.
void TBD::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        ctrMkNode("oscada_db", opt, -1, "/", "Database: " + fullDBName(), 0444);
        if (ctrMkNode("area", opt, -1, "/db", "Database", 0444)) {
            ctrMkNode("fld", opt, -1, "/db/file", "File", 0444, "root", "root", 1, "tp", "str");
            ctrMkNode("list", opt, -1, "/db/tbls", "Tables", 0444, "root", "root", 1, "tp", "str");
        }
        return;
    }
    std::string a_path = opt->attr("path");
    if (a_path == "/db/file" && ctrChkNode(opt, "get", 0444))
        opt->setText(mFile);
    else if (a_path == "/db/tbls" && ctrChkNode(opt, "get", 0444)) {
        std::vector<std::string> ls;
        allowList(ls);
        for (const std::string& t : ls) opt->childAdd("el")->setText(t);
    } else
        TCntrNode::cntrCmdProc(opt);
}

TTypeBD::TTypeBD(const std::string& id) : TModule(id) {
    mDB = grpAdd("db_");
    modInfoMainSet("SQLite", "BD", "1.0", "", "Station database in one SQLite file.", "", "");
}

// Opening an id that is already open changes nothing, even when another file is given.
void TTypeBD::open(const std::string& id, const std::string& file) {
    if (openStat(id)) return;
    chldAdd(mDB, new TBD(id, file));
}

// Throws when the id is absent, so a caller gets a filled handle and need not test it.
AutoHD<TBD> TTypeBD::at(const std::string& id) const {
    AutoHD<TCntrNode> n = chldAt(mDB, id, true);
    if (n.freeStat()) throw TError(nodePath().c_str(), "Database '%s' is not present.", id.c_str());
    return n;
}

TBDS::TBDS() : TSubSYS("BD", "Databases") {}

void TBDS::dbList(std::vector<std::string>& ls, bool) const {
    ls.clear();
    std::vector<std::string> tps;
    modList(tps);
    for (const std::string& tp : tps) {
        AutoHD<TTypeBD> t = AutoHD<TTypeBD>(modAt(tp));
        if (t.freeStat()) continue;
        std::vector<std::string> dbs;
        t.at().list(dbs);
        for (const std::string& d : dbs) ls.push_back(tp + "." + d);
    }
}

std::string TBDS::fullDB() const { return mMainDB.empty() ? "SQLite.station" : mMainDB; }

// ---- StationStore ----

namespace {
// The current store, not owned here: set() only replaces the pointer, and the store's destructor
// clears it if it still points to that store.
StationStore* gStore = nullptr;

// SQLite has no boolean column type, so booleans share INTEGER with the integers. Whatever is not
// a number is kept as TEXT.
const char* sqlType(TFld::Type t) {
    switch (t) {
        case TFld::Boolean:
        case TFld::Integer: return "INTEGER";
        case TFld::Real: return "REAL";
        default: return "TEXT";
    }
}

// Owns one prepared statement and finalizes it when the scope ends, also when a failing step
// throws.
class Stmt {
public:
    Stmt(sqlite3* db, const std::string& sql) {
        // The destructor does not run for a constructor that throws. Nothing is lost by that, as
        // SQLite leaves the handle null when preparing fails.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &mSt, nullptr) != SQLITE_OK)
            throw TError("SQLite", "Preparing a statement failed: %s", sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(mSt); }
    void bind(int i, const TVariant& v) {
        switch (v.type()) {
            case TVariant::Boolean:
            case TVariant::Integer: sqlite3_bind_int64(mSt, i, v.getI()); break;
            case TVariant::Real: sqlite3_bind_double(mSt, i, v.getR()); break;
            case TVariant::Null: sqlite3_bind_null(mSt, i); break;
            default: {
                std::string s = v.getS();
                // `s` ends with this block, so SQLite is told to make its own copy. The explicit
                // length keeps zero bytes inside the text.
                sqlite3_bind_text(mSt, i, s.data(), s.size(), SQLITE_TRANSIENT);
            }
        }
    }
    sqlite3_stmt* get() { return mSt; }

private:
    sqlite3_stmt* mSt = nullptr;
};
}  // namespace

StationStore* StationStore::get() { return gStore; }
void StationStore::set(StationStore* st) { gStore = st; }

StationStore::StationStore(const std::string& file) : mFile(file) {
    // A new station file is owner-only from its first moment, like the control socket; SQLite
    // gives its journal the file's own mode. An existing file keeps the mode it has.
    if (file != ":memory:" && file.compare(0, 5, "file:") != 0) {
        // O_EXCL makes this fail on an existing file, which is then left alone. Other failures are
        // passed over here, because SQLite's own open comes next and reports them. SQLite takes
        // the empty file for a new database.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    int rc = sqlite3_open_v2(file.c_str(), &mDB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still returns a handle, which holds the message and has to be
        // closed. The text is copied first, since it belongs to the handle. The handle is null
        // only when memory ran out.
        std::string msg = mDB ? sqlite3_errmsg(mDB) : sqlite3_errstr(rc);
        sqlite3_close(mDB);
        mDB = nullptr;
        throw TError("SQLite", "Cannot open the station database '%s': %s", file.c_str(), msg.c_str());
    }
    // While another connection holds the lock, SQLite retries for up to kBusyMs milliseconds
    // before it reports the database as busy.
    sqlite3_busy_timeout(mDB, kBusyMs);
    // Reading the schema is what tells a database from any other file.
    char* err = nullptr;
    rc = sqlite3_exec(mDB, "SELECT count(*) FROM sqlite_master; PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;",
                      nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        // Closed by hand because the destructor does not run when the constructor throws.
        sqlite3_close(mDB);
        mDB = nullptr;
        throw TError("SQLite", "'%s' is not a usable station database: %s", file.c_str(), msg.c_str());
    }
}

StationStore::~StationStore() {
    if (gStore == this) gStore = nullptr;
    if (mDB) sqlite3_close(mDB);
}

// SQLite's own text, with a full disk said so plainly.
static std::string failText(sqlite3* db) {
    int rc = sqlite3_errcode(db);
    if (rc == SQLITE_FULL) return std::string("the disk is full (") + sqlite3_errmsg(db) + ")";
    return sqlite3_errmsg(db);
}

// Must be called straight after the failing SQLite call, with `mRes` held: the error code and text
// describe the connection's latest call, and another one would replace them. Always throws.
void StationStore::fail(const std::string& what) {
    mFailRc = sqlite3_errcode(mDB);
    std::string text = failText(mDB);
    // Some failures (a full disk, an I/O error) make SQLite undo the whole open transaction; what
    // follows in it must not run outside a transaction, and its commit names this reason.
    if (mTrDepth > 0 && sqlite3_get_autocommit(mDB) && mTrUndone.empty()) mTrUndone = text;
    throw TError("SQLite", "%s: %s", what.c_str(), text.c_str());
}

// Once SQLite has undone the transaction it is back in autocommit mode, where each further
// statement would be stored on its own. This refuses them until the outermost rollback clears
// `mTrUndone`.
void StationStore::checkTransaction() {
    if (mTrDepth > 0 && !mTrUndone.empty())
        throw TError("SQLite", "The transaction was undone by an earlier failure: %s", mTrUndone.c_str());
}

// Names cannot be bound as "?" arguments, so they go into the SQL text quoted by this function. It
// serves column names as well as table names.
std::string StationStore::quoteIdent(const std::string& name) {
    if (name.empty()) throw TError("SQLite", "A table name must not be empty.");
    if (name.size() > 255) {
        // Shown shortened, cut before a character boundary so the message stays valid UTF-8.
        size_t cut = 40;
        while (cut > 0 && (name[cut] & 0xC0) == 0x80) cut--;
        // If bytes 39 to 41 form one character, byte 40 is a continuation byte, so the cut moves
        // from 40 to 39 and the whole character is left out.
        throw TError("SQLite", "Table name '%s...' is longer than 255 bytes.", name.substr(0, cut).c_str());
    }
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) {
            // The name is shown with its control characters written as \xNN.
            std::string shown;
            for (unsigned char d : name) shown += (d < 0x20 || d == 0x7F) ? strMess("\\x%02X", d) : std::string(1, d);
            throw TError("SQLite", "Table name '%s' holds control characters.", shown.c_str());
        }
    // SQLite keeps this prefix for its own tables, in any letter case.
    if (sqlite3_strnicmp(name.c_str(), "sqlite_", 7) == 0)
        throw TError("SQLite", "Table name '%s' is reserved.", name.c_str());
    std::string out = "\"";
    for (char c : name) {
        // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
        // early.
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The lock covers everything from the transaction check to the error report. saveRecord and
// deleteRecord call this with `mRes` already held, so that mutex has to be recursive.
void StationStore::exec(const std::string& sql, const std::vector<TVariant>& args) {
    MtxAlloc res(mRes, true);
    checkTransaction();
    Stmt st(mDB, sql);
    // SQLite numbers its parameters from 1, the vector from 0.
    for (size_t i = 0; i < args.size(); i++) st.bind(i + 1, args[i]);
    int rc = sqlite3_step(st.get());
    // Only one step is made. A statement that yields a row also counts as done, and the row is
    // dropped.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail("Statement failed");
}

// Copies the whole result into memory, so the caller holds neither the statement nor this call's
// lock while it goes through the rows.
std::vector<StationStore::Row> StationStore::query(const std::string& sql, const std::vector<TVariant>& args) {
    MtxAlloc res(mRes, true);
    checkTransaction();
    Stmt st(mDB, sql);
    for (size_t i = 0; i < args.size(); i++) st.bind(i + 1, args[i]);
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        Row r;
        int n = sqlite3_column_count(st.get());
        for (int i = 0; i < n; i++) {
            const char* cn = sqlite3_column_name(st.get(), i);
            // SQLite types each value and not the column, so the type is asked anew for every row.
            switch (sqlite3_column_type(st.get(), i)) {
                case SQLITE_INTEGER: r[cn] = TVariant((long long)sqlite3_column_int64(st.get(), i)); break;
                case SQLITE_FLOAT: r[cn] = TVariant(sqlite3_column_double(st.get(), i)); break;
                case SQLITE_NULL: r[cn] = TVariant(); break;
                default: {
                    const unsigned char* t = sqlite3_column_text(st.get(), i);
                    // The length is asked after sqlite3_column_text, as that call may convert the
                    // value and the byte count has to fit the converted text.
                    r[cn] = TVariant(std::string(t ? (const char*)t : "", sqlite3_column_bytes(st.get(), i)));
                }
            }
        }
        rows.push_back(std::move(r));
    }
    // The loop also ends on an error. The rows read so far are then discarded, so a partial result
    // is never returned.
    if (rc != SQLITE_DONE) fail("Query failed");
    return rows;
}

std::vector<std::string> StationStore::tables() {
    std::vector<std::string> out;
    for (Row& r : query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"))
        out.push_back(r["name"].getS());
    return out;
}

bool StationStore::tableExists(const std::string& table) {
    // SQLite finds a table by its name in any ASCII case; so does this.
    return !query("SELECT name FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE",
                  {TVariant(table)})
                .empty();
}

// Makes the table on first use and adds the columns it lacks. `mColumns` remembers each table's
// columns, so later saves need no look at the schema.
void StationStore::ensureTable(const std::string& table, TConfig& cfg, const std::string& key) {
    std::string qt = quoteIdent(table);
    std::vector<std::string> ls;
    cfg.cfgList(ls);
    // SQLite's table names are the same in any ASCII case: so are the known columns.
    std::string tkey = asciiLower(table);
    auto known = mColumns.find(tkey);
    if (known == mColumns.end()) {
        std::string cols;
        for (const std::string& id : ls) {
            TCfg& c = cfg.cfg(id);
            if (c.reqFlg() & TCfg::NoVal) continue;
            // A text key "ID" gives "ID" TEXT NOT NULL. The NOT NULL is needed because SQLite
            // otherwise accepts nulls in a primary key that is not an integer one.
            cols += (cols.empty() ? "" : ", ") + quoteIdent(id) + " " + sqlType(c.fld().type()) +
                    (id == key ? " NOT NULL" : "");
        }
        exec("CREATE TABLE IF NOT EXISTS " + qt + " (" + cols + ", PRIMARY KEY(" + quoteIdent(key) + "))");
        std::vector<std::string> have;
        // The table may already have existed, with fewer columns than the configuration has now,
        // so the real columns are read back and not assumed.
        for (Row& r : query("PRAGMA table_info(" + qt + ")")) have.push_back(r["name"].getS());
        known = mColumns.emplace(tkey, have).first;
    }
    // Fields a module added since the table was made become new columns; nothing is dropped.
    for (const std::string& id : ls) {
        TCfg& c = cfg.cfg(id);
        if (c.reqFlg() & TCfg::NoVal) continue;
        if (std::find(known->second.begin(), known->second.end(), id) != known->second.end()) continue;
        exec("ALTER TABLE " + qt + " ADD COLUMN " + quoteIdent(id) + " " + sqlType(c.fld().type()));
        known->second.push_back(id);
    }
}

// Inserts the record or updates the one with the same key. With the fields ID and A, the key being
// ID, the statement ends in ON CONFLICT("ID") DO UPDATE SET "A"=excluded."A". Columns the
// configuration does not have keep their stored values.
void StationStore::saveRecord(const std::string& table, TConfig& cfg, const std::string& key) {
    MtxAlloc res(mRes, true);
    ensureTable(table, cfg, key);
    std::vector<std::string> ls;
    cfg.cfgList(ls);
    std::string cols, marks, upd;
    std::vector<TVariant> vals;
    for (const std::string& id : ls) {
        TCfg& c = cfg.cfg(id);
        if (c.reqFlg() & TCfg::NoVal) continue;
        cols += (cols.empty() ? "" : ",") + quoteIdent(id);
        marks += marks.empty() ? "?" : ",?";
        if (id != key) upd += (upd.empty() ? "" : ",") + quoteIdent(id) + "=excluded." + quoteIdent(id);
        // Filled in the same pass as `cols` and `marks`, so each value meets its own column.
        vals.push_back(c.get());
    }
    // With no field besides the key there is nothing to update, and an existing record is left as
    // it is.
    std::string sql = "INSERT INTO " + quoteIdent(table) + " (" + cols + ") VALUES (" + marks + ") ON CONFLICT(" +
                      quoteIdent(key) + ") DO " + (upd.empty() ? std::string("NOTHING") : "UPDATE SET " + upd);
    exec(sql, vals);
}

void StationStore::deleteRecord(const std::string& table, const std::string& key, const std::string& keyVal) {
    MtxAlloc res(mRes, true);
    // The table is made by the first save, so a missing one just means there is no record to
    // delete.
    if (!tableExists(table)) return;
    exec("DELETE FROM " + quoteIdent(table) + " WHERE " + quoteIdent(key) + "=?", {TVariant(keyVal)});
}

std::vector<StationStore::Row> StationStore::loadRecords(const std::string& table) {
    MtxAlloc res(mRes, true);
    // Quoted before the existence test, so an invalid name throws and does not pass for an empty
    // table.
    std::string qt = quoteIdent(table);
    if (!tableExists(table)) return {};
    // An update keeps a record's rowid, so saving a record again does not change its place in the
    // loading order.
    return query("SELECT * FROM " + qt + " ORDER BY rowid");
}

// Copies the stored values into the fields, except the key, which the node got when it was
// created. A missing or null column leaves the field's present value: records older than an added
// column hold null there.
void StationStore::loadCfg(TConfig& cfg, const Row& row) {
    std::vector<std::string> ls;
    cfg.cfgList(ls);
    for (const std::string& id : ls) {
        TCfg& c = cfg.cfg(id);
        if (c.isKey() || (c.reqFlg() & TCfg::NoVal)) continue;
        auto it = row.find(id);
        if (it == row.end() || it->second.isNull()) continue;
        c.setRaw(it->second);
    }
}

// Keeps `mRes` locked until the matching commit or rollback, so statements from other threads wait
// and cannot slip into this transaction. A nested call only raises the depth.
void StationStore::begin() {
    mRes.lock();
    if (mTrDepth++ == 0) {
        char* err = nullptr;
        // IMMEDIATE takes the write lock now, so a busy database shows up here and not halfway
        // through the changes.
        if (sqlite3_exec(mDB, "BEGIN IMMEDIATE", nullptr, nullptr, &err) != SQLITE_OK) {
            mFailRc = sqlite3_errcode(mDB);
            std::string msg = mFailRc == SQLITE_FULL ? failText(mDB) : err ? err : "";
            sqlite3_free(err);
            // Depth and lock are put back before the throw, so a begin that failed must not be
            // followed by a rollback.
            mTrDepth--;
            mRes.unlock();
            throw TError("SQLite", "Cannot begin a transaction: %s", msg.c_str());
        }
    }
}

// Only the outermost level writes: after two begins, the first commit lowers the depth from 2 to 1
// and the second sends COMMIT. When this throws, depth and lock are still held and the caller has
// to call rollback.
void StationStore::commit() {
    if (mTrDepth == 1) {
        if (!mTrUndone.empty())
            throw TError("SQLite", "Cannot commit the transaction: it was undone by an earlier failure: %s",
                         mTrUndone.c_str());
        char* err = nullptr;
        if (sqlite3_exec(mDB, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) {
            mFailRc = sqlite3_errcode(mDB);
            std::string msg = mFailRc == SQLITE_FULL ? failText(mDB) : err ? err : "";
            sqlite3_free(err);
            // The caller rolls back; keep the depth for it.
            throw TError("SQLite", "Cannot commit the transaction: %s", msg.c_str());
        }
    }
    mTrDepth--;
    mRes.unlock();
}

void StationStore::savepoint(const char* sql) { sqlite3_exec(mDB, sql, nullptr, nullptr, nullptr); }

void StationStore::rollback() {
    if (mTrDepth == 1) {
        // Also when SQLite undid it already: then this only fails, harmlessly.
        sqlite3_exec(mDB, "ROLLBACK", nullptr, nullptr, nullptr);
        // Cleared so that the next transaction does not inherit this one's failure.
        mTrUndone.clear();
        // Columns added inside the transaction are gone again.
        mColumns.clear();
    }
    // At depth 0 there is no lock of begin's to release, so the call does nothing.
    if (mTrDepth > 0) {
        mTrDepth--;
        mRes.unlock();
    }
}

}  // namespace OSCADA
