// The events journal: a special module that keeps the events the installation's objects send it
// (through its script function "eventAdd") and lists them. With a station database the events
// live in its table "Events"; without one (a test station) in memory. Old events are dropped
// beyond the retention limits: a number of events (KEEP_COUNT) and an age (KEEP_AGE, seconds;
// 0 keeps events of any age), both set by the operator on the journal's page and kept in the
// table "EventsCfg".
//
// Writing never makes the caller wait for the file: an event is written at once when the store
// and its file are free; while another thread of the station holds the store, or another program
// holds the file (a reader such as the sqlite3 tool), the event is numbered, kept in memory and
// written by the journal's writer thread as soon as the file is free, every waiting event in one
// transaction. A posted event (post, script function "eventPost") always goes that way. Lists
// include the waiting events. At the end the writer writes what still waits.
//
// Threads: add, list and the page run on any thread. The stored rows are guarded by the station
// store's own lock (one transaction per call); the waiting events, the last number and the
// writer's state by mQM; the memory rows by mMemM; the limits by mCfgM.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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
    // Writes the events that still wait (see flush) and ends the writer.
    ~EventsJournal() override;

    // Waits until every event given so far is in the station database, at most `waitMs`
    // milliseconds for another program holding the file; false when some still wait.
    bool flush(int waitMs = 5000);
    // Events numbered but not yet in the station database.
    size_t waiting();

    // Stores one event of one to seven texts (missing ones are empty); returns its number (> 0),
    // kErrStore when it could not be stored, kErrArgs for a wrong number of texts. Never throws.
    int64_t add(const std::vector<std::string>& rec);
    // Numbers one event and leaves it to the writer thread, which stores the events posted
    // meanwhile in one transaction: for sources of many events at once (a detector's health
    // rules in every controller's task at the same second), which must not each wait for the
    // file. Lists include it at once; a store that fails is reported by the writer and the
    // event kept and written later, as for add while the file is held. Returns the number, or
    // kErrArgs / kErrStore (too many already wait) as add does. Never throws.
    int64_t post(const std::vector<std::string>& rec);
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

    // At most this many events wait for the file; beyond it an event is refused (kErrStore).
    static constexpr size_t kMaxWaiting = 100000;

private:
    int64_t addOrPost(const std::vector<std::string>& rec, bool posted);
    void prune(StationStore* st, int64_t lastId);
    // Writes the waiting events in one transaction; false when the file is still held. Called
    // with mQM not held.
    bool writeWaiting(int busyMs);
    // The stored events a query picks, oldest first, appended to `out`.
    void listStored(StationStore* st, const Query& q, std::vector<Event>& out);
    void writerLoop();

    std::mutex mQM;
    std::condition_variable mQCv;
    std::deque<Event> mWaiting;  // guarded by mQM: numbered, not yet stored, oldest first
    int64_t mLastId = 0;         // guarded by mQM: the last number given (stored or waiting)
    bool mWriting = false;       // guarded by mQM: the writer has events in hand
    bool mEnd = false;           // guarded by mQM: the writer is asked to end
    bool mFailing = false;       // guarded by mQM: the last write failed (reported once)
    std::thread mWriter;         // started with the first event that waits; joined at the end
    std::string mCat;            // the journal's node path for the writer's messages: set under mQM before
                                 // the writer starts, read by the writer and, after the join, the destructor

    mutable std::mutex mCfgM;
    int64_t mKeepCount = kDefKeepCount;  // guarded by mCfgM
    int64_t mKeepAge = 0;                // guarded by mCfgM

    std::mutex mMemM;
    std::deque<Event> mMem;  // guarded by mMemM: the journal of a station without a database
    int64_t mMemLast = 0;    // guarded by mMemM: the last number given
};

}  // namespace OSCADA
