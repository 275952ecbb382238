// The station's archives on disk: every archived attribute's values in one SQLite file beside the
// station file, so archive writes never contend with configuration saves and a damaged archive
// never breaks the station file.
//
// Layout of the file:
//   arch(id, name, type, period, hgrid, hres, maxage, span)  one row per archive; `name` is the
//        attribute's dot path ("DAQ.RTMS.c1.ZONE1.VOLUME"), `span` the widest block so far
//   blk(id, arch, beg, end, n, data), index (arch, beg)      values in blocks: one block per
//        archive per write of blocks, `data` a run of encoded segments (see encoding.h)
//   jrn(seq, data)                                            the journal: every value since the
//        last write of blocks, one row per journal write, all archives mixed
// A value reaches memory at once (put: no disk), the journal every `flushUs` (what a crash can
// lose) and blocks every `compactUs`; a write of blocks empties the journal in the same
// transaction, and opening replays a journal left by a crash. Retention (age per archive, size of
// the whole store) deletes whole blocks, oldest first, a few at a time between writes; reads
// also drop values older than an archive's age.
//
// Threads: put runs on acquisition tasks and only takes mMx for a short copy into memory. The
// writer thread (or flush/retentionStep from any thread) does every write under mWriteMx. read
// runs on control-request threads.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "oscada/tsys.h"

namespace OSCADA {

// One archived value as read back; a value that was written unset reads as the type's EVAL.
struct ArchVal {
    int64_t tm;
    TVariant v;
};

// One aggregation step: the set values whose time lies in [tm, tm + step).
struct ArchStep {
    int64_t tm = 0;
    int64_t n = 0;
    double sum = 0, min = 0, max = 0;  // numbers
    TVariant last;                     // every type: the latest value of the step
};

class ArchiveStore {
public:
    struct Options {
        int64_t flushUs = 1000000;                    // journal write period
        int64_t compactUs = 300000000;                // blocks write period
        int64_t maxSize = 0;                          // bytes of the whole store; 0: no limit
        int64_t defMaxAge = 365LL * 86400 * 1000000;  // an archive's age limit by default
        size_t memLimit = 512u << 20;                 // bytes of values held in memory at most
        bool writer = true;                           // run the writer thread
    };

    // Opens (creating it owner-only when missing) the archive file and replays a journal left by
    // a crash. TError when the file cannot be opened or is not an archive.
    explicit ArchiveStore(const std::string& file, const Options& opt);
    explicit ArchiveStore(const std::string& file) : ArchiveStore(file, Options()) {}
    // Writes everything still in memory, then closes.
    ~ArchiveStore();
    ArchiveStore(const ArchiveStore&) = delete;

    // The station's store (set by the station program), or null.
    static ArchiveStore* get();
    static void set(ArchiveStore* st);
    // The archive file that belongs to a station file: "station.db" -> "station.archive.db".
    static std::string fileFor(const std::string& stationFile);

    const std::string& file() const { return mFile; }

    // Registers an archive (or updates a known one's settings) and returns its number.
    int archOpen(const std::string& name, TFld::Type type, int64_t period, bool hardGrid, bool highRes);
    // Age limit of an archive in microseconds (<= 0: the default).
    void setMaxAge(int id, int64_t us);
    int64_t maxAge(int id) const;
    bool present(const std::string& name) const;

    // Takes a value at `tm` (already on the archive's grid). With the hard grid a value in the
    // cell of the previous one replaces it. Never touches the disk.
    void put(int id, const TVariant& v, int64_t tm);

    // Values of the archive `name` from `beg` to `end` (microseconds, both included), oldest
    // first. False when there is no such archive.
    bool read(const std::string& name, int64_t beg, int64_t end, std::vector<ArchVal>& out,
              TFld::Type* type = nullptr);

    // Writes the journal now; with `blocks` also every value into blocks. False on a failed
    // write (reported once; the values stay in memory).
    bool flush(bool blocks = true);
    // One small step of retention; true when it deleted something (call again for more).
    bool retentionStep();
    // Bytes the store's file uses (free pages not counted).
    int64_t usedBytes();
    void setMaxSize(int64_t bytes);

    struct Stats {
        size_t archives = 0, memBytes = 0;
        int64_t dropped = 0;  // values not taken because memory was full
        bool failing = false;
    };
    Stats stats() const;

    // Tests: limit the file to `pages` pages (0: no limit), as a full disk would.
    void TEST_setMaxPages(int64_t pages);

private:
    struct Seg {
        int64_t base = 0, unit = 1, prevTm = 0, beforeLast = 0, minTm = 0, maxTm = 0;
        uint32_t n = 0;
        size_t lastOff = 0;
        std::string data;
    };
    struct Arch {
        std::string name;
        TFld::Type type = TFld::Real;
        int64_t period = 1000000, maxAge = 0, span = 0;
        bool hgrid = false, hres = false;
        bool dirty = false;  // the row needs writing (the archive is then in mDirtyIds)
        int64_t lastTm = INT64_MIN;
        Seg open;  // being filled by put
        // Closed segments: taken out for a write of blocks, until it is committed. Only the
        // writer removes them, so a segment stays where it is while the writer encodes it. A list:
        // empty, it holds no memory (most archives have none between two writes of blocks), and
        // it moves without copying when mArch grows.
        std::list<Seg> flight;
    };

    void openDb();
    void recover();
    void writerLoop();
    void exec(sqlite3* db, const char* sql);
    bool writeJournal();
    bool writeBlocks();
    void putLocked(Arch& a, int id, const TVariant& v, int64_t tm, bool journal);
    std::vector<std::pair<int, Arch>> takeDirtyRows();
    // Marks the archive's row for writing. Caller holds mMx.
    void markDirty(int id);
    void writeRows(const std::vector<std::pair<int, Arch>>& rows);
    void writeFailed(const char* what, const std::string& err);
    void writeDone();
    static void encodeSeg(const Seg& s, std::string& out);
    static void decodeBlob(const std::string& blob, TFld::Type type, std::vector<ArchVal>& out, int64_t beg,
                           int64_t end);

    const std::string mFile;
    int mLockFd = -1;  // holds the file's lock while the store is open
    Options mOpt;      // constant after construction but for maxSize (guarded by mMx)

    mutable std::mutex mMx;   // guards mArch, mByName, mJrn, mMemBytes, mDropped, mMaxId
    std::vector<Arch> mArch;  // by number; entry 0 unused
    std::map<std::string, int> mByName;
    // The archives whose row needs writing, each once: the writer takes these rows without
    // walking every archive while it holds mMx (every put waits for that lock).
    std::vector<int> mDirtyIds;
    std::string mJrn;  // journal entries since the last journal write
    size_t mMemBytes = 0;
    int64_t mDropped = 0, mDroppedReported = 0;

    std::mutex mWriteMx;  // guards mDb, mFailing, mRetCursor: every write
    sqlite3* mDb = nullptr;
    bool mFailing = false;
    size_t mRetCursor = 1;

    std::shared_mutex mCommitMx;  // readers share it; a write of blocks holds it to commit
    std::mutex mReadMx;           // guards mRdb
    sqlite3* mRdb = nullptr;

    std::mutex mWakeMx;  // guards mStop (with mWake)
    std::condition_variable mWake;
    bool mStop = false;
    std::thread mWriter;
};

// The start of the step of `step` microseconds that holds `tm`: steps are whole multiples of the
// step counted from local midnight (in the station's time zone) when the step divides a day, so
// 900 s steps fall on :00, :15, :30 and :45; from 1970 otherwise.
int64_t archStepAlign(int64_t tm, int64_t step);

// Steps of `step` microseconds from `beg` up to `end` (the last step may be shorter) over `vals`
// (sorted by time); values that are not set are not counted, so a step without values has n 0.
std::vector<ArchStep> archAggregate(const std::vector<ArchVal>& vals, int64_t beg, int64_t end, int64_t step,
                                    bool numeric);

// Answers a history request ("/serv/hist") for the archive `name` (an attribute's dot path): the
// range `beg`..`end` (microseconds; default the last day), raw or in steps of `step`
// microseconds. TError for bad input, an unknown attribute or one that is not archived.
void archHistRequest(XMLNode* opt, const std::string& name);

// The operator's archiving switch and age per attribute (dot path), kept in the station file's
// table "ArchAttr" (ID, ARCH 0/1, MAXAGE days, 0: the default). archCfgLoad reads the table
// (the station program calls it after opening the station store).
struct ArchCfg {
    int on = -1;         // -1: as the module declares, 0 off, 1 on
    double ageDays = 0;  // 0: the default
};
void archCfgLoad();
ArchCfg archCfgGet(const std::string& attrPath);
// Stores a switch in the station file at once; TError when it cannot be stored.
void archCfgSet(const std::string& attrPath, const ArchCfg& cfg);

}  // namespace OSCADA
