// Checks of controller fields the station's storage and tasks rely on. The tables controllers
// name for their parameters (the field PRM_BD and its kind): each must be a table of its own
// controller, never one the station or another controller keeps. The schedule's period: within
// what a task can keep.
#include <cmath>
#include <cstdlib>

#include "hostint.h"

namespace OSCADA {

namespace {

// Calls f(controller, field, table) for every parameters table every controller names.
template <class F>
void eachPrmTable(F f) {
    forEachController([&](TController& cntr) {
        TTypeDAQ& tp = cntr.owner();
        for (unsigned t = 0; t < tp.tpPrmSize(); t++) {
            const std::string& fld = tp.tpPrmAt(t).db;
            if (cntr.cfgPresent(fld)) f(cntr, fld, cntr.cfg(fld).getS());
        }
    });
}

}  // namespace

std::mutex& prmTableMtx() {
    static std::mutex m;
    return m;
}

bool isPrmTableField(const TController& cntr, const std::string& fld) {
    TTypeDAQ& tp = cntr.owner();
    for (unsigned t = 0; t < tp.tpPrmSize(); t++)
        if (tp.tpPrmAt(t).db == fld) return true;
    return false;
}

void prmTableCheck(const TController& cntr, const std::string& fld, const std::string& table) {
    const std::string cat = cntr.nodePath();
    if (table.empty()) throw TError(cat.c_str(), "The parameters table must be named.");
    // Length, control characters and SQLite's own names.
    StationStore::quoteIdent(table);
    const std::string f = asciiLower(table);
    if (f.compare(0, 4, "daq_") == 0)
        throw TError(cat.c_str(),
                     "Table '%s' cannot hold parameters: names beginning with 'DAQ_' are the station's "
                     "controller tables.",
                     table.c_str());
    // The station's own tables are reserved whether or not they exist yet: a parameters table
    // made first under such a name would keep the station from storing what belongs there.
    static const struct {
        const char* name;  // in lower case
        const char* what;
    } kStation[] = {
        {"events", "the station's events journal"},
        {"eventscfg", "the station's events journal limits"},
        {"archattr", "the station's archiving switches"},
    };
    for (const auto& t : kStation)
        if (f == t.name)
            throw TError(cat.c_str(), "Table '%s' cannot hold parameters: it is %s.", table.c_str(), t.what);
    std::string other;
    eachPrmTable([&](TController& c, const std::string& cf, const std::string& ct) {
        if (other.empty() && !(&c == &cntr && cf == fld) && asciiLower(ct) == f)
            other = c.nodePath('.') + (&c == &cntr ? " (its field " + cf + ")" : "");
    });
    if (!other.empty())
        throw TError(cat.c_str(), "Table '%s' cannot hold parameters: it is the parameters table of %s.",
                     table.c_str(), other.c_str());
    // A table that is already there must be a parameters table (left by a deleted controller, or
    // this one's own): anything else belongs to somebody else.
    StationStore* st = StationStore::get();
    if (st && st->tableExists(table)) {
        bool prmTable = false;
        for (StationStore::Row& r : st->query("PRAGMA table_info(" + StationStore::quoteIdent(table) + ")"))
            if (r["name"].getS() == "SHIFR" && r["pk"].getI() > 0) prmTable = true;
        if (!prmTable)
            throw TError(cat.c_str(), "Table '%s' cannot hold parameters: it holds other records.",
                         table.c_str());
    }
}

bool prmRecordShared(const TController& self, const std::string& table, const std::string& id) {
    const std::string f = asciiLower(table);
    bool shared = false;
    eachPrmTable([&](TController& c, const std::string&, const std::string& ct) {
        if (!shared && &c != &self && asciiLower(ct) == f && c.present(id)) shared = true;
    });
    return shared;
}

void scheduleCheck(const TController& cntr, const std::string& text) {
    // One word is a period in seconds (anything else a cron expression, checked when it is used).
    size_t b = text.find_first_not_of(' '), e = text.find_last_not_of(' ');
    if (b == std::string::npos) return;
    std::string word = text.substr(b, e - b + 1);
    if (word.find(' ') != std::string::npos) return;
    char* end = nullptr;
    double v = std::strtod(word.c_str(), &end);
    if (end == word.c_str() || *end) return;
    if (std::isnan(v) || v == -INFINITY)
        throw TError(cntr.nodePath().c_str(),
                     "The period '%s' is not a number of seconds: a period is from %g s (1 ms) to %g s.",
                     word.c_str(), kMinPeriodSec, kMaxPeriodSec);
    if (!std::isfinite(v) || v > kMaxPeriodSec)
        throw TError(cntr.nodePath().c_str(), "The period '%s' is too long: at most %g s.", word.c_str(),
                     kMaxPeriodSec);
    if (v > 0 && v < kMinPeriodSec)
        throw TError(cntr.nodePath().c_str(), "The period '%s' is too short: at least %g s (1 ms).",
                     word.c_str(), kMinPeriodSec);
}

}  // namespace OSCADA
