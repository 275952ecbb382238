// The events journal: a special module that keeps the events the installation's objects send it
// (through its script function "eventAdd") and lists them. With a station database the events
// live in its table "Events"; without one (a test station) in memory. Old events are dropped
// beyond the retention limits: a number of events (KEEP_COUNT) and an age (KEEP_AGE, seconds;
// 0 keeps events of any age), both set by the operator on the journal's page and kept in the
// table "EventsCfg".
//
// Threads: add, list and the page run on any thread. The stored rows are guarded by the station
// store's own lock (one transaction per call); the memory rows by mMemM; the limits by mCfgM.
#pragma once

#include <deque>
#include <mutex>

#include "hostint.h"

namespace OSCADA {

class EventsJournal : public TSpecial {
public:
    // Results of add() that are not a record number.
    static constexpr int64_t kErrStore = -1;  // the store failed; the reason is in the message log
    static constexpr int64_t kErrArgs = -2;   // no text, or more than seven texts

    static constexpr int64_t kDefKeepCount = 100000;
    static constexpr int64_t kMaxKeepCount = 1000000000;
    static constexpr int64_t kMaxKeepAge = 100LL * 366 * 86400;

    // One stored event: its number, its time (seconds since the epoch) and the seven texts
    // (source, class, code, object, then three free texts).
    struct Event {
        int64_t id = 0;
        int64_t tm = 0;
        std::string text[7];
    };
    // What list() picks: events from `since` (seconds since the epoch; 0 all), whose source
    // matches the pattern `source` (* and ? wildcards; "" any) and whose code is `code` ("" any),
    // the newest `limit` of them (0 all).
    struct Query {
        int64_t since = 0;
        std::string source, code;
        size_t limit = 0;
    };

    // Reads the retention limits stored for `id` when the station has a database.
    explicit EventsJournal(const std::string& id = "RAZIDArozov");

    // Stores one event of one to seven texts (missing ones are empty); returns its number (> 0),
    // kErrStore when it could not be stored, kErrArgs for a wrong number of texts. Never throws.
    int64_t add(const std::vector<std::string>& rec);
    // The chosen events, oldest first.
    std::vector<Event> list(const Query& q);
    std::vector<Event> list() { return list(Query()); }

    int64_t keepCount() const;
    int64_t keepAge() const;
    // Sets the limits (count 1..kMaxKeepCount, age 0..kMaxKeepAge), stores them and drops what
    // lies beyond them at once; TError with the reason for a value out of range.
    void setKeep(int64_t count, int64_t ageSec);

    TVariant objFuncCall(const std::string& id, std::vector<TVariant>& prms,
                         const std::string& user) override;
    void cntrCmdProc(XMLNode* opt) override;

private:
    void prune(StationStore* st, int64_t lastId);

    mutable std::mutex mCfgM;
    int64_t mKeepCount = kDefKeepCount;  // guarded by mCfgM
    int64_t mKeepAge = 0;                // guarded by mCfgM

    std::mutex mMemM;
    std::deque<Event> mMem;  // guarded by mMemM: the journal of a station without a database
    int64_t mMemLast = 0;    // guarded by mMemM: the last number given
};

}  // namespace OSCADA
