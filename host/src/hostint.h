// Host internals shared by the library's parts and the station program; modules never see them.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "oscada/tsys.h"

namespace OSCADA {

// The station database: one SQLite file holding every stored record. Values are always bound;
// table names come from stored fields and are checked and quoted as identifiers. A save runs in
// one transaction, so the file holds the previous or the new configuration, never a mix.
// Thread-safe: one connection, used under the store's recursive lock.
class StationStore {
public:
    using Row = std::map<std::string, TVariant>;

    // Opens (creating when missing) the database file; TError with a clear text when the file is
    // not a database or cannot be opened.
    explicit StationStore(const std::string& file);
    ~StationStore();
    StationStore(const StationStore&) = delete;

    // The store the host saves to and loads from (set by the station program), or null.
    static StationStore* get();
    static void set(StationStore* st);

    const std::string& file() const { return mFile; }

    // Checks a table name and quotes it as an SQL identifier; TError for an empty name, one
    // longer than 255 bytes or one holding control characters.
    static std::string quoteIdent(const std::string& name);

    std::vector<std::string> tables();
    bool tableExists(const std::string& table);

    // Writes the record `cfg` (its stored fields) into `table`, keyed by the field `key`;
    // creates the table and adds missing columns first.
    void saveRecord(const std::string& table, TConfig& cfg, const std::string& key);
    void deleteRecord(const std::string& table, const std::string& key, const std::string& keyVal);
    // Every row of a table (none when the table does not exist), in insertion order.
    std::vector<Row> loadRecords(const std::string& table);
    // Puts stored values into a record without telling its owner (the fields the row lacks keep
    // their defaults).
    static void loadCfg(TConfig& cfg, const Row& row);
    // Runs a node's load_ hook (the store is the one who loads nodes).
    static void nodeLoadHook(TCntrNode& n) { n.load_(); }

    // Transactions nest: only the outermost begin and commit reach the database. The calling
    // thread holds the store from begin to commit or rollback.
    void begin();
    void commit();
    void rollback();
    // Runs `f` inside the open transaction as one step: when it throws, what it wrote is undone
    // and the rest of the transaction goes on (the exception is passed on).
    template <class F>
    void inSavepoint(F f) {
        begin();
        savepoint("SAVEPOINT node");
        try {
            f();
            savepoint("RELEASE node");
        } catch (...) {
            savepoint("ROLLBACK TO node");
            savepoint("RELEASE node");
            mColumns.clear();
            rollback();
            throw;
        }
        commit();
    }
    // Runs `f` in a transaction: committed when it returns, rolled back when it throws.
    template <class F>
    void inTransaction(F f) {
        begin();
        try {
            f();
            commit();
        } catch (...) {
            rollback();
            throw;
        }
    }

    // Runs `f` in a transaction without waiting long for the file: with `waitStore` false it gives
    // up at once when another thread of the station holds the store, and another connection
    // holding the file (a reader such as the sqlite3 tool) is waited for at most `busyMs`. False,
    // with nothing written, when either holds; true when committed; TError (rolled back) for any
    // other failure.
    template <class F>
    bool tryTransaction(int busyMs, bool waitStore, F f) {
        if (!waitStore && !mRes.tryLock()) return false;
        if (waitStore) mRes.lock();
        struct Held {
            ResMtx& m;
            ~Held() { m.unlock(); }
        } held{mRes};
        BusyWait bw(*this, busyMs);
        mFailRc = 0;
        try {
            inTransaction(f);
            return true;
        } catch (TError&) {
            if (mFailRc == SQLITE_BUSY || mFailRc == SQLITE_LOCKED) return false;
            throw;
        }
    }

    // Runs a statement with bound text parameters (for host modules with tables of their own).
    void exec(const std::string& sql, const std::vector<TVariant>& args = {});
    std::vector<Row> query(const std::string& sql, const std::vector<TVariant>& args = {});

private:
    // Sets the connection's busy wait for its life, then back to the usual 5 s; under mRes.
    struct BusyWait {
        BusyWait(StationStore& s, int ms) : st(s) { sqlite3_busy_timeout(st.mDB, ms); }
        ~BusyWait() { sqlite3_busy_timeout(st.mDB, kBusyMs); }
        StationStore& st;
    };
    static constexpr int kBusyMs = 5000;

    void savepoint(const char* sql);
    // Throws when SQLite has undone the open transaction by itself (a full disk, an I/O error):
    // nothing more may be written in it, and the reason is the first failure's.
    void checkTransaction();
    void ensureTable(const std::string& table, TConfig& cfg, const std::string& key);
    [[noreturn]] void fail(const std::string& what);

    std::string mFile;
    sqlite3* mDB = nullptr;
    ResMtx mRes;
    int mTrDepth = 0;
    int mFailRc = 0;          // under mRes: SQLite's code of the last failure
    std::string mTrUndone;    // under mRes: why SQLite undid the open transaction, "" while it holds
    std::map<std::string, std::vector<std::string>> mColumns;  // known columns per table
};

// Parameters tables. A controller's field that names one (PRM_BD) must name a table of that
// controller alone: prmTableCheck throws TError with the reason when `table` is empty, not a
// valid name, a station table (DAQ_*, the events journal, any existing table that is no
// parameters table) or named by another controller (or another field of this one); names are
// compared as SQLite does, without regard to ASCII case. A check and the set it allows run under
// prmTableMtx(), taken before any controller's own lock.
std::mutex& prmTableMtx();
bool isPrmTableField(const TController& cntr, const std::string& fld);
void prmTableCheck(const TController& cntr, const std::string& fld, const std::string& table);
// True when a controller other than `self` names `table` and has a parameter `id`: deleting
// `self`'s record would delete that one's (a station stored before the check may hold such).
bool prmRecordShared(const TController& self, const std::string& table, const std::string& id);

// The schedule field (SCHEDULE): a period in seconds must be 0.001 s (1 ms) or longer, and at
// most 1e9 s; TError with the reason otherwise. A cron expression is left to its own checks.
constexpr double kMinPeriodSec = 0.001, kMaxPeriodSec = 1e9;
void scheduleCheck(const TController& cntr, const std::string& text);

// The text with its ASCII letters in lower case: SQLite finds a table by its name in any ASCII
// case, so names are compared this way.
std::string asciiLower(std::string s);

// Calls f for every controller of every DAQ module type; one deleted meanwhile is skipped.
void forEachController(const std::function<void(TController&)>& f);

// Loads every stored controller (and its parameters) of every DAQ module type; controllers stored
// with ENABLE and START are enabled and started. Failures are reported and skipped.
void stationLoad();
// Loads the stored controllers of one type.
void stationLoadType(TTypeDAQ& tp);
// Enables and starts the controllers whose stored flags ask for it.
void stationStart();
// Stops every controller (each task makes its last pass) and disables them.
void stationStop();

// A "set" of the stored field `c` on the generic page of `node` (request `opt`): checks the text
// against what the page declares for the field now (written at all, type, range, list to choose
// from; a controller's SCHEDULE a period or a valid cron expression) and returns the value to
// store. TError naming the field and what it takes otherwise.
std::string pageFieldValue(TCntrNode& node, XMLNode* opt, TCfg& c);
// A boolean as people type one: 1/0, true/false, yes/no, on/off (any case); false when it is none.
bool pageBool(const std::string& text, bool& val);

// The control interface: one request in XML text, the reply in XML text. Never throws.
std::string processRequest(const std::string& xml);

}  // namespace OSCADA
