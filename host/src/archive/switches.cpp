// The operator's archiving switch and age per attribute, kept in the station file.
#include <map>
#include <mutex>

#include "archive.h"
#include "hostint.h"

namespace OSCADA {

namespace {
// Lookups are answered from this map alone: archCfgLoad fills it from the station table, and
// archCfgSet writes the table first, then the map. The lock is held for map access only, not
// during store calls.
std::mutex gCfgMx;  // guards gCfg
std::map<std::string, ArchCfg> gCfg;
const char* kCfgTable = "ArchAttr";
}  // namespace

void archCfgLoad() {
    std::map<std::string, ArchCfg> m;
    StationStore* st = StationStore::get();
    if (st)
        for (StationStore::Row& r : st->loadRecords(kCfgTable)) {
            ArchCfg c;
            // A NULL ARCH becomes -1, so it stays distinct from a stored 0; for MAXAGE, NULL and 0
            // both read as 0.
            c.on = r["ARCH"].isNull() ? -1 : int(r["ARCH"].getI());
            c.ageDays = r["MAXAGE"].isNull() ? 0 : r["MAXAGE"].getR();
            m[r["ID"].getS()] = c;
        }
    std::lock_guard<std::mutex> lk(gCfgMx);
    // Readers see the old map or the new one, never a half-loaded mix. The old entries are freed
    // with m, after lk has unlocked.
    gCfg.swap(m);
}

ArchCfg archCfgGet(const std::string& attrPath) {
    std::lock_guard<std::mutex> lk(gCfgMx);
    auto it = gCfg.find(attrPath);
    return it == gCfg.end() ? ArchCfg() : it->second;
}

void archCfgSet(const std::string& attrPath, const ArchCfg& cfg) {
    StationStore* st = StationStore::get();
    // Without a store the setting lives in memory only, and the next archCfgLoad drops it.
    if (st) {
        st->exec(std::string("CREATE TABLE IF NOT EXISTS ") + StationStore::quoteIdent(kCfgTable) +
                 " (ID TEXT NOT NULL PRIMARY KEY, ARCH INTEGER, MAXAGE REAL)");
        st->exec(std::string("INSERT INTO ") + StationStore::quoteIdent(kCfgTable) +
                     " (ID, ARCH, MAXAGE) VALUES (?, ?, ?) ON CONFLICT(ID) DO UPDATE SET ARCH=excluded.ARCH,"
                     " MAXAGE=excluded.MAXAGE",
                 {TVariant(attrPath), TVariant(cfg.on), TVariant(cfg.ageDays)});
    }
    std::lock_guard<std::mutex> lk(gCfgMx);
    gCfg[attrPath] = cfg;
}

}  // namespace OSCADA
