// The station's archives on disk: every archived attribute's values in one SQLite file beside the
// station file, so archive writes never contend with configuration saves and a damaged archive
// never breaks the station file.
//
// Layout of the file:
//   arch(id, name, type, period, hgrid, hres, maxage, span)  one row per archive; `name` is the
//        attribute's dot path ("DAQ.RTMS.c1.ZONE1.VOLUME"), `span` the widest block so far
//   blk(id, arch, beg, end, n, data, sum), index (arch, beg) values in blocks: one block per
//        archive per write of blocks, `data` a run of encoded segments (see encoding.h), `sum`
//        the CRC-32 of `data`
//   jrn(seq, data)                                            the journal: every value since the
//        last write of blocks, one row per journal write, all archives mixed
//   meta(k, v)                                                 'gen': the number of the last
//        committed write of blocks (what a reader's snapshot holds)
// Format versions (PRAGMA user_version): 0 the first, blocks without `sum`; 2 blocks with it.
// Opening a version 0 file adds the column and the table; its old blocks keep `sum` NULL and are
// read as before, checked only by the decoder's own bounds (a block that does not decode to its
// end is skipped whole).
// A value reaches memory at once (put: no disk), the journal every `flushUs` (what a crash can
// lose) and blocks every `compactUs`; a write of blocks empties the journal in the same
// transaction, and opening replays a journal left by a crash. Retention (age per archive, size of
// the whole store) deletes whole blocks, oldest first, a few at a time between writes; reads
// also drop values older than an archive's age.
//
// Threads: put runs on acquisition tasks and only takes mMx for a short copy into memory. The
// writer thread (or flush/retentionStep from any thread) does every write under mWriteMx. Reads
// run on control-request threads, each on a connection of its own (a pool) inside a read
// transaction: SQLite's write-ahead log gives it a snapshot, so a read never holds up a write
// and a write never waits for a read. What a read takes from memory is matched to its snapshot
// by the number of the write of blocks (see Cursor).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <forward_list>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oscada/tsys.h"
#include "pool.h"

namespace OSCADA {

namespace archdb {
class Stmt;
}

// One archived value as read back; a value that was written unset reads as the type's EVAL.
struct ArchVal {
    int64_t tm;
    TVariant v;
};
// Puts values read block by block in time order; with the hard grid the later write of a cell
// wins (stable, so "later" is the order of writing).
void archInTimeOrder(std::vector<ArchVal>& out, bool hardGrid);
// A segment of an archive's memory as a read takes it: encoded, tagged with the write of blocks
// that took (or will take) it, and its oldest time.
struct ArchMemSeg {
    int64_t tag, minTm;
    std::string bytes;
};

// One aggregation step: the set values whose time lies in [tm, tm + step).
struct ArchStep {
    int64_t tm = 0;
    int64_t n = 0;
    double sum = 0, min = 0, max = 0;  // numbers
    TVariant last;                     // every type: the latest value of the step
    int64_t unset = 0;                 // values written unset (gaps) in the step
    double wsum = 0, weight = 0;       // a weighted mean: sum of value x weight, sum of weights
};

class ArchiveStore {
public:
    struct Options {
        int64_t flushUs = 1000000;                    // journal write period
        int64_t compactUs = 300000000;                // blocks write period
        int64_t maxSize = 0;                          // bytes of the whole store; 0: no limit
        int64_t defMaxAge = 365LL * 86400 * 1000000;  // an archive's age limit by default
        size_t memLimit = 512u << 20;                 // bytes of values held in memory at most
        // Bytes of values held in memory per archive on average before they go into blocks
        // early (0: only on the blocks period). Values are in memory from their put to the
        // write of blocks; with an archive per attribute and a value a second, five minutes of
        // them were the largest part of a controller's memory. 128 bytes are about 40 s of such
        // values: blocks of that size still fill SQLite's pages well, and what is held (with the
        // free memory it leaves behind once written) stays a small part of a controller's.
        size_t heldPerArchive = 128;
        bool writer = true;                           // run the writer thread
        bool readOnly = false;                        // only reads (a stopped station's file)
        // A file that is damaged (not SQLite, garbage pages, truncated) is moved aside (kept as
        // FILE.damaged-TIME, named in an error message) and a new archive started in its place.
        bool replaceDamaged = false;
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
    // Several values, as put takes them one by one in their order, under one take of the lock:
    // what one sensor message writes reaches memory at once (see TVal::WriteBatch). A number or
    // a boolean is kept in its item, a text (rare in archives) beside the items: every task
    // keeps a batch for its life, sized for a whole message, so its size is per controller.
    class PutBatch {
    public:
        void add(int id, const TVariant& v, int64_t tm);
        bool empty() const { return mItems.empty(); }
        void clear();

    private:
        friend class ArchiveStore;
        struct Item {
            int id;
            TVariant::Type tp;
            int64_t tm;
            union {
                int64_t i;  // an integer, a boolean's getB(), or the index of a text
                double r;
            };
        };
        TVariant value(const Item& it) const;
        std::vector<Item> mItems;
        std::vector<std::string> mTexts;
    };
    void put(const PutBatch& vals);

    // Values of the archive `name` from `beg` to `end` (microseconds, both included), oldest
    // first. False when there is no such archive.
    bool read(const std::string& name, int64_t beg, int64_t end, std::vector<ArchVal>& out,
              TFld::Type* type = nullptr);

    // Values of several archives from one snapshot of the file: one read connection, one read
    // transaction and one prepared query for all of them, where a read() of each pays for its
    // own (a catch-up reads thousands of archives a few minutes at a time). `visit` gets each
    // archive's values as read() gives them, in the order of `ranges`, and returns false to stop
    // (the ranges after it are not read); an archive that does not exist has no values.
    struct Range {
        const std::string* name;
        int64_t beg, end;  // both included
    };
    using Visit = std::function<bool(size_t index, TFld::Type type, std::vector<ArchVal>& vals)>;
    void readMany(const std::vector<Range>& ranges, const Visit& visit);

    class Cursor;
    // One pass over the values of `name` from `beg` to `end` (both included), a block at a time:
    // memory holds one decoded block, never the range. Values come in the order they were
    // written (time order but for a module that wrote an older time); with the hard grid the
    // later write of a cell wins. Null when there is no such archive.
    std::unique_ptr<Cursor> cursor(const std::string& name, int64_t beg, int64_t end);
    // How many values of `name` lie in [beg, end] at least: blocks wholly inside the range and
    // what memory holds (counted before reading; -1 when there is no such archive).
    int64_t countAtLeast(const std::string& name, int64_t beg, int64_t end);
    // Names of every archive, sorted.
    std::vector<std::string> names() const;
    // The type of the archive `name`; false when there is none.
    bool typeOf(const std::string& name, TFld::Type& tp) const;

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
        int64_t flooded = 0;  // values over one a period, replaced by the later one
        int64_t writerLooks = 0;  // times the writer thread woke to write, report or remove values
        bool writerIdle = false;  // the writer sleeps with nothing to do until something wakes it
        bool failing = false;
    };
    Stats stats() const;

    // Tests: limit the file to `pages` pages (0: no limit), as a full disk would.
    void TEST_setMaxPages(int64_t pages);

private:
    // An archive's state is kept for every archive (a station has hundreds of thousands), so
    // its members are packed: keep the small ones together.
    struct Seg {
        int64_t base = 0, unit = 1, prevTm = 0, beforeLast = 0, minTm = 0, maxTm = 0;
        int64_t gen = 0;  // the write of blocks that took it (0: none yet)
        uint32_t n = 0;
        uint32_t lastOff = 0;  // where the last value begins in `data` (a segment stays small)
        archpool::Bytes data;  // from the pool: freed at the next write of blocks
    };
    // Oldest first; 8 bytes while empty, as an archive's list is between writes of blocks.
    using SegList = std::forward_list<Seg, archpool::Alloc<Seg>>;
    static void pushBack(SegList& l, Seg&& s);
    // What an archive's span is raised to for a block of `span` microseconds: the next power of
    // two of seconds. A span is only a bound for reads (a read looks that far back for blocks
    // that reach into its range); raised to the exact span, nearly every archive's row was
    // written again at nearly every write of blocks (blocks differ by a second or so), which
    // with thousands of controllers made a good part of the write and of its memory.
    static int64_t spanBound(int64_t span);
    struct Arch {
        std::string_view name;  // in mNames
        int64_t period = 1000000, maxAge = 0, span = 0;
        // Retention: no block of this archive in the file ends before this (a lower bound);
        // INT64_MAX: no block yet, INT64_MIN: not known (to be looked up).
        int64_t oldest = INT64_MAX;
        int64_t lastTm = INT64_MIN;
        // Flood limit: the window of one period that the last value opened, and the values
        // over one a window (replaced by the later one) since the writer last looked.
        int64_t winTm = INT64_MIN;
        uint32_t flood = 0;
        TFld::Type type = TFld::Real;
        bool hgrid = false, hres = false;
        bool dirty = false;  // the row needs writing (the archive is then in mDirtyIds)
        Seg open;  // being filled by put
        // Closed segments: taken out for a write of blocks, until it is committed. Only the
        // writer removes them, so a segment stays where it is while the writer encodes it. A list:
        // empty, it holds no memory (most archives have none between two writes of blocks).
        SegList flight;
    };

    // The archives by number: chunks of a fixed count, so that an archive never moves (a put
    // never waits for all of them to move) and costs its own size, where a deque's blocks of
    // 512 bytes held two of them with a sixth of the block spare.
    class ArchTable {
    public:
        Arch& operator[](size_t i) { return mChunks[i / kChunk][i % kChunk]; }
        const Arch& operator[](size_t i) const { return mChunks[i / kChunk][i % kChunk]; }
        size_t size() const { return mSize; }
        void emplace_back();
        void resize(size_t n);
        void clear();

    private:
        static constexpr size_t kChunk = 512;
        std::vector<std::unique_ptr<Arch[]>> mChunks;
        size_t mSize = 0;
    };

    // The archives' names, kept for the store's life one after the other in chunks: a name costs
    // its bytes, where a string of its own took a heap block beside its 32 bytes.
    class Names {
    public:
        std::string_view add(std::string_view name);
        void clear();

    private:
        std::vector<std::unique_ptr<char[]>> mChunks;
        char* mAt = nullptr;
        size_t mLeft = 0;
    };

    void openDb();
    void loadArchRow(archdb::Stmt& st, int c, int id);
    void recover();
    void openChecked();
    void closeDb();
    void moveAside();
    sqlite3* takeReader();
    void giveReader(sqlite3* db);
    void reportBadBlock(int64_t blk, int arch, const char* why);
    // One block row of a read: decoded into `out` (values in [beg, end]) unless its checksum
    // does not match or it does not decode, which is reported and the block skipped.
    void decodeBlock(int64_t blk, int arch, const unsigned char* p, size_t n, bool hasSum, uint32_t sum,
                     TFld::Type type, std::vector<ArchVal>& out, int64_t beg, int64_t end);
    // What memory holds of the archive in [beg, end], for a read that began at the write count
    // `captured`. Caller holds mMx.
    void captureMem(const Arch& a, int64_t beg, int64_t end, int64_t captured, std::vector<ArchMemSeg>& out);
    // Begins a read on `reader` (a read transaction, a snapshot) and returns the write of blocks
    // the snapshot holds; without a reader connection, the store's own count.
    int64_t beginRead(sqlite3* reader);
    void reportFlood();

public:
    // The writer's once-a-second look at the flood counters (tests call it without a writer).
    void TEST_reportFlood() { reportFlood(); }

private:
    void writerLoop();
    // When the writer looks next: a journal period from now while `pending` or anything waits to
    // be written or reported, else the next write of blocks (`blocksAt`) or retention moment,
    // whichever comes first. Sets mWriterIdleTill.
    std::chrono::steady_clock::time_point writerNextLook(bool pending, std::chrono::steady_clock::time_point blocksAt);
    // Wakes the writer when it sleeps past `at` (host clock, microseconds; INT64_MIN: something
    // is to be written now), so that it plans its sleep again. Caller holds mMx.
    void wakeWriter(int64_t at);
    void exec(sqlite3* db, const char* sql);
    bool writeJournal();
    bool writeBlocks();
    void putLocked(Arch& a, int id, const TVariant& v, int64_t tm, bool journal);
    // An acquisition's put: an unknown archive is skipped, a value past the memory limit counted
    // as dropped. Caller holds mMx.
    void putChecked(int id, const TVariant& v, int64_t tm);
    // What a row of the arch table holds: a write of rows copies only this, not the archives'
    // values (a station's first write has a row for each of its hundreds of thousands of archives).
    struct Row {
        int id;
        // In mNames, which keeps every name for the store's life: a write of rows (every archive's
        // at a station's first writes) copies no names.
        std::string_view name;
        TFld::Type type;
        int64_t period, maxAge, span;
        bool hgrid, hres;
    };
    std::vector<Row> takeDirtyRows();
    // Marks the archive's row for writing. Caller holds mMx.
    void markDirty(int id);
    // Queues the moment the archive's oldest block may pass its age. Caller holds mMx.
    void retentionDue(int id);
    void writeRows(const std::vector<Row>& rows);
    void writeFailed(const char* what, const std::string& err);
    void writeDone();
    static void encodeSeg(const Seg& s, std::string& out);
    // The checksum of a block's bytes (CRC-32).
    static uint32_t blockSum(const void* p, size_t n);
    // Decodes a block (or segments from memory) into `out`, the values in [beg, end]; false when
    // the bytes do not decode to their end (then `out` is as it was).
    static bool decodeBlob(const unsigned char* p, size_t n, TFld::Type type, std::vector<ArchVal>& out,
                           int64_t beg, int64_t end);

    const std::string mFile;
    std::string mMovedTo;  // where a damaged file went (construction only)
    int mLockFd = -1;      // holds the file's lock while the store is open
    Options mOpt;          // constant after construction but for maxSize (guarded by mMx)

    // guards mArch, mNames, mByName, mJrn, mEntry, mMemBytes, mDropped, mFlooded, mGen, mTakes,
    // mBadBlocks, mFloodOn, mFloodIds
    mutable std::mutex mMx;
    // By number; entry 0 unused. It grows without moving its archives and without the spare
    // half a vector keeps when it doubles, which with an archive per attribute is much of the
    // station's memory.
    ArchTable mArch;
    Names mNames;
    // Names to numbers: an open-addressing table of archive numbers, the names being the
    // archives' own in mArch (no second copy), 4 bytes a slot with at most half the slots used,
    // where a tree map took a node of 64 bytes an archive.
    class NameIndex {
    public:
        int find(std::string_view name, const ArchTable& arch) const;
        // Adds (or renumbers) the archive `id` under its name arch[id].name.
        void insert(int id, const ArchTable& arch);
        void erase(std::string_view name, const ArchTable& arch);
        void clear();
        size_t size() const { return mUsed; }

    private:
        // The slot of `name`, or of the free slot where it would go (-1 when there are no slots).
        size_t slotOf(std::string_view name, const ArchTable& arch, bool& found) const;
        void rehash(size_t slots, const ArchTable& arch);
        std::vector<int32_t> mSlots;  // 0: free, -1: deleted, else an archive number
        size_t mUsed = 0, mDeleted = 0;
    };
    NameIndex mByName;
    // The archives whose row needs writing, each once: the writer takes these rows without
    // walking every archive while it holds mMx (every put waits for that lock).
    std::vector<int> mDirtyIds;
    std::string mJrn;  // journal entries since the last journal write
    std::string mEntry;  // one value's entry as put encodes it, before it goes into its segment
    size_t mMemBytes = 0;
    int64_t mDropped = 0, mDroppedReported = 0;
    int64_t mFlooded = 0, mFloodReported = 0, mFloodBurst = 0;
    bool mFloodOn = false;         // a burst is under way (warned at its start, summed at its end)
    // The archives whose flood count is above 0, each once: the writer's look at the counters
    // walks these, not every archive, while every put waits for mMx.
    std::vector<int> mFloodIds;
    int64_t mGen = 0;              // the last committed write of blocks (as meta 'gen' holds)
    int64_t mTakes = 0;            // writes of blocks begun (each takes every segment in memory)
    std::set<int64_t> mBadBlocks;  // damaged blocks already reported

    // Retention by age: (moment, archive) of the archives whose oldest block may then be past
    // their age, the earliest on top (guarded by mMx). An archive is looked at when its moment
    // comes, not every second: an archive whose blocks are all younger costs nothing. An entry
    // may be stale (the age grew since, or a newer entry exists): looking costs a query or two.
    std::priority_queue<std::pair<int64_t, int>, std::vector<std::pair<int64_t, int>>,
                        std::greater<std::pair<int64_t, int>>>
        mRetDue;

    std::mutex mWriteMx;  // guards mDb, mFailing: every write
    sqlite3* mDb = nullptr;
    bool mFailing = false;

    std::mutex mReadMx;              // guards mReaders
    std::vector<sqlite3*> mReaders;  // idle read connections

    std::mutex mWakeMx;  // guards mStop and mWriterKick (with mWake); taken after mMx, never before it
    std::condition_variable mWake;
    bool mStop = false;
    bool mWriterKick = false;  // the writer is to plan its sleep again (wakeWriter)
    // The host-clock moment the writer sleeps to while nothing is to be written, INT64_MIN while
    // it is awake or looks again within a journal period anyway (guarded by mMx).
    int64_t mWriterIdleTill = INT64_MIN;
    int64_t mWriterLooks = 0;  // guarded by mMx
    bool mSizeDue = false;     // a new size limit waits for the writer's look (guarded by mMx)
    std::thread mWriter;
};

// A read of one archive in progress (see ArchiveStore::cursor). It holds a read connection and
// its snapshot until destroyed; use it on one thread.
class ArchiveStore::Cursor {
public:
    ~Cursor();
    Cursor(const Cursor&) = delete;
    // The next value; false at the end.
    bool next(ArchVal& v);
    TFld::Type type() const { return mType; }
    int64_t period() const { return mPeriod; }
    bool hardGrid() const { return mHgrid; }
    // No value still to come is earlier than this (values come a block at a time, blocks in the
    // order of their first time).
    int64_t floor() const;

private:
    friend class ArchiveStore;
    Cursor() = default;
    bool fill();

    ArchiveStore* mSt = nullptr;
    sqlite3* mDb = nullptr;
    sqlite3_stmt* mQ = nullptr;
    int mId = 0;
    TFld::Type mType = TFld::Real;
    int64_t mPeriod = 1000000, mBeg = 0, mEnd = 0;
    int64_t mBlockBeg = INT64_MIN, mMemMin = INT64_MAX;
    bool mHgrid = false, mDbDone = false, mMemDone = false, mHavePend = false;
    std::string mMem;  // segments from memory that the snapshot does not hold, encoded
    std::vector<ArchVal> mBuf;
    size_t mPos = 0;
    ArchVal mPend;  // with the hard grid: the value held back until the next has another time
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
// Tests: reads decoding more than `cost` values are large (0: the default), and `hold` large
// slots are taken (> 0, waiting for them) or given back (< 0), as large reads in progress would.
void archHistTEST_largeSlots(int64_t cost, int hold);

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
