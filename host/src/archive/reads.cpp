// Reads of the archive: the values of one archive over a time range (blocks, then what is still
// in memory), the store's figures, and the aggregation of values into steps.
#include <algorithm>
#include <ctime>

#include "archive.h"
#include "db.h"
#include "hostint.h"

namespace OSCADA {

using namespace archdb;

// Copies what memory holds under mMx, then opens a snapshot of the file; a write of blocks may
// commit between the two. An unknown name gives null. On a throw the half-built cursor's
// destructor gives the reader back.
std::unique_ptr<ArchiveStore::Cursor> ArchiveStore::cursor(const std::string& name, int64_t beg, int64_t end) {
    std::unique_ptr<Cursor> c(new Cursor());
    c->mSt = this;
    std::vector<ArchMemSeg> mem;
    int64_t span, ageCut, captured;
    {
        // Memory first, then the snapshot: a segment written meanwhile is in the snapshot,
        // which the write's number tells (see the layout above).
        std::lock_guard<std::mutex> lk(mMx);
        c->mId = mByName.find(name, mArch);
        if (c->mId < 0) return nullptr;
        Arch& a = mArch[size_t(c->mId)];
        c->mType = a.type;
        c->mHgrid = a.hgrid;
        c->mPeriod = a.period;
        span = a.span;
        ageCut = TSYS::curTime() - (a.maxAge > 0 ? a.maxAge : mOpt.defMaxAge);
        captured = mTakes;
        captureMem(a, beg, end, captured, mem);
    }
    c->mBeg = std::max(beg, ageCut);
    c->mEnd = end;
    if (c->mBeg > end) {
        c->mDbDone = c->mMemDone = true;
        return c;
    }
    c->mDb = mOpt.readOnly ? nullptr : takeReader();
    sqlite3* db = c->mDb ? c->mDb : mDb;
    int64_t gen = beginRead(c->mDb);
    // With mTakes at 7 an open segment is tagged 8. If write 8 commits before the snapshot, gen is
    // at least 8 and the blocks supply its values; otherwise gen is 7 at most and the copy from
    // memory is used.
    for (const ArchMemSeg& m : mem)
        if (m.tag > gen) {
            c->mMem += m.bytes;
            c->mMemMin = std::min(c->mMemMin, m.minTm);
        }
    if (sqlite3_prepare_v2(db,
                           "SELECT id, n, data, sum, beg FROM blk WHERE arch=?1 AND beg>=?2 AND beg<=?3 AND end>=?4 "
                           "ORDER BY beg",
                           -1, &c->mQ, nullptr) != SQLITE_OK)
        throw TError(sqlite3_errcode(db), kCat, "Reading the archive failed: %s", sqlite3_errmsg(db));
    sqlite3_bind_int64(c->mQ, 1, c->mId);
    // The index is on (arch, beg), so span, the block length kept by writeBlocks, bounds the scan
    // from below: a read from 100 s with a span of 64 s starts at blocks from 36 s. The test
    // avoids an overflow near INT64_MIN.
    sqlite3_bind_int64(c->mQ, 2, c->mBeg > INT64_MIN + span ? c->mBeg - span : INT64_MIN);
    sqlite3_bind_int64(c->mQ, 3, end);
    sqlite3_bind_int64(c->mQ, 4, c->mBeg);
    return c;
}

ArchiveStore::Cursor::~Cursor() {
    // Finalized before the COMMIT: an unfinished SELECT would keep the snapshot open on a
    // connection that goes back for others to use.
    sqlite3_finalize(mQ);
    if (mDb) {
        sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr);
        mSt->giveReader(mDb);
    }
}

// Loads one block a turn in order of beg, then the memory copy once. The loop goes on past blocks
// that give no value, so true means mBuf holds at least one.
bool ArchiveStore::Cursor::fill() {
    mBuf.clear();
    mPos = 0;
    while (mBuf.empty()) {
        if (!mDbDone) {
            int rc = sqlite3_step(mQ);
            if (rc == SQLITE_ROW) {
                size_t n = size_t(sqlite3_column_bytes(mQ, 2));
                auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(mQ, 2));
                mBlockBeg = sqlite3_column_int64(mQ, 4);
                mSt->decodeBlock(sqlite3_column_int64(mQ, 0), mId, p, n, sqlite3_column_type(mQ, 3) != SQLITE_NULL,
                                 uint32_t(sqlite3_column_int64(mQ, 3)), mType, mBuf, mBeg, mEnd);
                continue;
            }
            mDbDone = true;
            if (rc != SQLITE_DONE)
                throw TError(rc, kCat, "Reading the archive failed: %s",
                             sqlite3_errmsg(mDb ? mDb : mSt->mDb));
            continue;
        }
        if (mMemDone) return false;
        mMemDone = true;
        decodeBlob(reinterpret_cast<const unsigned char*>(mMem.data()), mMem.size(), mType, mBuf, mBeg, mEnd);
        std::string().swap(mMem);
    }
    return true;
}

// A lower bound for the times still to come, INT64_MAX when nothing is left. Blocks come ordered
// by beg, so the current one's beg covers the later ones; memory may hold older times. Block 50,
// memory 40 and pending 30 give 30.
int64_t ArchiveStore::Cursor::floor() const {
    int64_t f = INT64_MAX;
    if (!mDbDone) f = mBlockBeg;
    if (!mMemDone || (mDbDone && mPos < mBuf.size())) f = std::min(f, mMemMin);
    if (mHavePend) f = std::min(f, mPend.tm);
    return f;
}

// On a hard grid a value waits in mPend until a different time follows, as the next one may
// replace it: times 10, 10, 20 return the second 10, then 20 at the end. Only neighbours are
// merged here.
bool ArchiveStore::Cursor::next(ArchVal& v) {
    while (true) {
        if (mPos >= mBuf.size() && !fill()) {
            if (!mHavePend) return false;
            mHavePend = false;
            v = std::move(mPend);
            return true;
        }
        ArchVal& x = mBuf[mPos++];
        if (!mHgrid) {
            v = std::move(x);
            return true;
        }
        // One value a cell: the later write of a cell wins.
        if (mHavePend && mPend.tm == x.tm) {
            mPend = std::move(x);
            continue;
        }
        bool had = mHavePend;
        if (had) v = std::move(mPend);
        mPend = std::move(x);
        mHavePend = true;
        if (had) return true;
    }
}

bool ArchiveStore::read(const std::string& name, int64_t beg, int64_t end, std::vector<ArchVal>& out,
                        TFld::Type* type) {
    out.clear();
    std::unique_ptr<Cursor> c = cursor(name, beg, end);
    if (!c) return false;
    if (type) *type = c->type();
    ArchVal v;
    while (c->next(v)) out.push_back(std::move(v));
    // Values arrive in time order but for a module that writes an older time now and then.
    archInTimeOrder(out, c->hardGrid());
    return true;
}

void archInTimeOrder(std::vector<ArchVal>& out, bool hardGrid) {
    auto byTime = [](const ArchVal& a, const ArchVal& b) { return a.tm < b.tm; };
    // The sort must be stable: equal times keep the order they came in, so that the pass below
    // lets the later one win.
    if (!std::is_sorted(out.begin(), out.end(), byTime)) std::stable_sort(out.begin(), out.end(), byTime);
    if (!hardGrid) return;
    size_t w = 0;
    for (size_t i = 0; i < out.size(); i++) {
        // w counts the values kept. For times 1, 1, 2 the second 1 overwrites out[0], then 2 moves
        // to out[1] and w ends at 2.
        if (w && out[w - 1].tm == out[i].tm)
            out[w - 1] = std::move(out[i]);
        else if (w++ != i)
            out[w - 1] = std::move(out[i]);
    }
    out.resize(w);
}

// Adds up the counts stored with segments and blocks, decoding nothing. One that crosses an edge
// is left out whole: for 100 to 200, a block from 90 to 150 adds nothing. An unknown name gives
// -1.
int64_t ArchiveStore::countAtLeast(const std::string& name, int64_t beg, int64_t end) {
    int id;
    int64_t n = 0;
    {
        std::lock_guard<std::mutex> lk(mMx);
        id = mByName.find(name, mArch);
        if (id < 0) return -1;
        const Arch& a = mArch[size_t(id)];
        for (const Seg& sg : a.flight)
            if (sg.minTm >= beg && sg.maxTm <= end) n += sg.n;
        if (a.open.minTm >= beg && a.open.maxTm <= end) n += a.open.n;
    }
    sqlite3* db = mOpt.readOnly ? nullptr : takeReader();
    try {
        Stmt st(db ? db : mDb, "SELECT coalesce(sum(n), 0) FROM blk WHERE arch=?1 AND beg>=?2 AND end<=?3");
        st.i(1, id).i(2, beg).i(3, end);
        if (st.step()) n += st.col(0);
    } catch (...) {
        giveReader(db);
        throw;
    }
    giveReader(db);
    return n;
}

bool ArchiveStore::typeOf(const std::string& name, TFld::Type& tp) const {
    std::lock_guard<std::mutex> lk(mMx);
    int id = mByName.find(name, mArch);
    if (id < 0) return false;
    tp = mArch[size_t(id)].type;
    return true;
}

std::vector<std::string> ArchiveStore::names() const {
    std::lock_guard<std::mutex> lk(mMx);
    std::vector<std::string> out;
    out.reserve(mByName.size());
    // Number 0 is not an archive: NameIndex uses it for an empty slot.
    for (size_t id = 1; id < mArch.size(); id++)
        if (!mArch[id].name.empty() && mByName.find(mArch[id].name, mArch) == int(id)) out.emplace_back(mArch[id].name);
    std::sort(out.begin(), out.end());
    return out;
}

void ArchiveStore::decodeBlock(int64_t blk, int arch, const unsigned char* p, size_t n, bool hasSum, uint32_t sum,
                               TFld::Type type, std::vector<ArchVal>& out, int64_t beg, int64_t end) {
    // A block with a checksum that does not match is never decoded: its bytes could read as
    // plausible values. An old block (no checksum) must decode to its end.
    if (hasSum && sum != blockSum(p, n))
        reportBadBlock(blk, arch, "its checksum does not match");
    else if (!decodeBlob(p, n, type, out, beg, end))
        reportBadBlock(blk, arch, "it does not decode");
}

// The caller holds mMx. Segments are encoded into copies, since a write may free them once the
// lock is let go. One that no write has taken gets captured + 1, the first write that can take it.
// The open segment goes last, as the newest.
void ArchiveStore::captureMem(const Arch& a, int64_t beg, int64_t end, int64_t captured, std::vector<ArchMemSeg>& out) {
    auto take = [&](const Seg& sg) {
        if (!sg.n || sg.maxTm < beg || sg.minTm > end) return;
        out.push_back({sg.gen ? sg.gen : captured + 1, sg.minTm, std::string()});
        encodeSeg(sg, out.back().bytes);
    };
    for (const Seg& sg : a.flight) take(sg);
    take(a.open);
}

int64_t ArchiveStore::beginRead(sqlite3* reader) {
    if (!reader) return mGen;
    exec(reader, "BEGIN");
    // BEGIN alone takes no snapshot; this first SELECT does, so the number and the blocks read
    // later are of one state. Without a row no blocks were written yet, and 0 is below every tag.
    Stmt g(reader, "SELECT v FROM meta WHERE k='gen'");
    return g.step() ? g.col(0) : 0;
}

// The caller must not hold mMx, which is not recursive. A block already in mBadBlocks is not
// reported again.
void ArchiveStore::reportBadBlock(int64_t blk, int arch, const char* why) {
    std::string name;
    {
        std::lock_guard<std::mutex> lk(mMx);
        if (!mBadBlocks.insert(blk).second) return;
        if (arch > 0 && size_t(arch) < mArch.size()) name = mArch[size_t(arch)].name;
    }
    if (Mess)
        Mess->put(kCat, TMess::Error,
                  "Block %lld of the archive '%s' in '%s' is damaged (%s): its values are skipped.", (long long)blk,
                  name.c_str(), mFile.c_str(), why);
}

ArchiveStore::Stats ArchiveStore::stats() const {
    Stats s;
    {
        std::lock_guard<std::mutex> lk(mMx);
        s.archives = mByName.size();
        s.memBytes = mMemBytes;
        s.dropped = mDropped;
        s.flooded = mFlooded;
        s.writerLooks = mWriterLooks;
        s.writerIdle = mWriterIdleTill != INT64_MIN;
    }
    return s;
}

// ---- Steps ----

int64_t archStepAlign(int64_t tm, int64_t step) {
    const int64_t kSec = 1000000, kDay = 86400 * kSec;
    if (step <= 0) return tm;
    // Division truncates toward zero, so a negative remainder takes one step more down: v = -5,
    // base 0 and st = 10 give q = 0, then -1, and the result -10.
    auto floorTo = [](int64_t v, int64_t base, int64_t st) {
        int64_t d = v - base, q = d / st;
        if (d % st < 0) q--;
        return base + q * st;
    };
    // A step that does not divide a day counts from the epoch in UTC. Others count from local
    // midnight in elapsed time: six-hour steps begin at 00:00 and 06:00, but at 07:00 after the
    // clock went forward an hour that night.
    if (kDay % step) return floorTo(tm, 0, step);
    int64_t sec = tm / kSec;
    if (tm % kSec < 0) sec--;
    time_t t = time_t(sec);
    struct tm b {};
    localtime_r(&t, &b);
    b.tm_hour = b.tm_min = b.tm_sec = 0;
    // mktime works out whether summer time holds at midnight, which can differ from tm's own flag
    // on the day of a change.
    b.tm_isdst = -1;
    time_t mid = mktime(&b);
    // A day that begins inside a clock change has no 00:00; its first step starts at the day's
    // first moment, which is never after tm.
    if (mid == time_t(-1) || int64_t(mid) > sec) return floorTo(tm, 0, step);
    return floorTo(tm, int64_t(mid) * kSec, step);
}

std::vector<ArchStep> archAggregate(const std::vector<ArchVal>& vals, int64_t beg, int64_t end, int64_t step,
                                    bool numeric) {
    std::vector<ArchStep> out;
    if (step <= 0 || end < beg) return out;
    // The end is inclusive: 0 to 100 by 30 gives 4 steps, from 0, 30, 60 and 90, and a value at
    // 100 falls in the last.
    size_t n = size_t((end - beg) / step) + 1;
    out.resize(n);
    for (size_t i = 0; i < n; i++) out[i].tm = beg + int64_t(i) * step;
    for (const ArchVal& v : vals) {
        if (v.tm < beg || v.tm > end || v.v.isEVal()) continue;
        ArchStep& s = out[size_t((v.tm - beg) / step)];
        if (numeric) {
            double d = v.v.getR();
            // While n is 0 the first value sets min and max whatever they held, so n is raised
            // only after this.
            if (!s.n || d < s.min) s.min = d;
            if (!s.n || d > s.max) s.max = d;
            s.sum += d;
        }
        // The last in the order of vals, so it is the newest only when vals is in time order.
        s.last = v.v;
        s.n++;
    }
    return out;
}

}  // namespace OSCADA
