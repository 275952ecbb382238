// The archive's writer: the thread that writes the journal and blocks on their periods,
// retention by age and by the store's size, and what happens when a write fails (a full disk).
#include <algorithm>
#include <chrono>

#include "archive.h"
#include "db.h"
#include "hostint.h"

namespace OSCADA {

using namespace archdb;

void ArchiveStore::writeFailed(const char* what, const std::string& err) {
    sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!mFailing && Mess)
        Mess->put(kCat, TMess::Error,
                  "%s of the archive '%s' failed: %s. Acquisition goes on; the values are kept in memory and "
                  "written when the archive can take them again.",
                  what, mFile.c_str(), err.c_str());
    mFailing = true;
}

void ArchiveStore::writeDone() {
    if (mFailing && Mess) Mess->put(kCat, TMess::Notice, "The archive '%s' is written again.", mFile.c_str());
    mFailing = false;
    int64_t dropped;
    {
        std::lock_guard<std::mutex> lk(mMx);
        dropped = mDropped - mDroppedReported;
        mDroppedReported = mDropped;
    }
    if (dropped > 0 && Mess)
        Mess->put(kCat, TMess::Error,
                  "%lld value(s) were not archived while the archive could not be written.",
                  (long long)dropped);
}

void ArchiveStore::reportFlood() {
    // Once a burst: a warning when values first come faster than one a period, a notice with
    // the count when a second goes by without any over the limit.
    int64_t over = 0, total = 0;
    size_t archives = 0;
    std::string first;
    bool start = false, stop = false;
    {
        std::lock_guard<std::mutex> lk(mMx);
        over = mFlooded - mFloodReported;
        if (over > 0) {
            int firstId = 0;
            for (int id : mFloodIds) {
                Arch& a = mArch[size_t(id)];
                if (!a.flood) continue;
                if (!firstId || id < firstId) firstId = id;
                archives++;
                a.flood = 0;
            }
            mFloodIds.clear();
            if (firstId) first = mArch[size_t(firstId)].name;
            start = !mFloodOn;
            mFloodOn = true;
            mFloodReported = mFlooded;
        } else if (mFloodOn) {
            stop = true;
            mFloodOn = false;
            total = mFlooded - mFloodBurst;
        }
        if (start) mFloodBurst = mFlooded - over;
    }
    if (!Mess) return;
    if (start)
        Mess->put(kCat, TMess::Warning,
                  "Values come faster than one a period: %lld value(s) of %zu archive(s) (%s%s) over the limit; "
                  "each archive keeps the latest value of each period and counts the rest.",
                  (long long)over, archives, first.c_str(), archives > 1 ? " and others" : "");
    if (stop)
        Mess->put(kCat, TMess::Notice,
                  "Values come at most one a period again: %lld value(s) over the limit were not archived.",
                  (long long)total);
}

void ArchiveStore::setMaxSize(int64_t bytes) {
    std::lock_guard<std::mutex> lk(mMx);
    mOpt.maxSize = bytes;
}

bool ArchiveStore::retentionStep() {
    int64_t now = TSYS::curTime(), maxSize;
    // Age: up to 256 archives a step, round the archives in turn.
    std::vector<std::pair<int, int64_t>> cuts;
    {
        std::lock_guard<std::mutex> lk(mMx);
        maxSize = mOpt.maxSize;
        for (size_t k = 0; k < 256 && mArch.size() > 1; k++) {
            if (mRetCursor >= mArch.size()) mRetCursor = 1;
            Arch& a = mArch[mRetCursor];
            if (!a.name.empty())
                cuts.emplace_back(int(mRetCursor), now - (a.maxAge > 0 ? a.maxAge : mOpt.defMaxAge));
            mRetCursor++;
        }
    }
    int64_t used = maxSize > 0 ? usedBytes() : 0;
    std::lock_guard<std::mutex> wl(mWriteMx);
    bool did = false;
    try {
        exec(mDb, "BEGIN IMMEDIATE");
        {
            Stmt st(mDb,
                    "DELETE FROM blk WHERE id IN (SELECT id FROM blk WHERE arch=?1 AND beg<?2 AND end<?2 "
                    "LIMIT 200)");
            for (auto& c : cuts) {
                st.i(1, c.first).i(2, c.second).run();
                did |= sqlite3_changes(mDb) > 0;
            }
        }
        if (maxSize > 0 && used > maxSize) {
            // The oldest blocks first: blocks are numbered in the order they were written.
            Stmt(mDb, "DELETE FROM blk WHERE id IN (SELECT id FROM blk ORDER BY id LIMIT 64)").run();
            did |= sqlite3_changes(mDb) > 0;
        }
        exec(mDb, "COMMIT");
        if (did) exec(mDb, "PRAGMA incremental_vacuum(256)");
    } catch (TError& e) {
        writeFailed("Removing old values", e.mess);
        return false;
    }
    return did;
}

void ArchiveStore::writerLoop() {
    using clk = std::chrono::steady_clock;
    auto nextBlocks = clk::now() + std::chrono::microseconds(mOpt.compactUs);
    while (true) {
        {
            std::unique_lock<std::mutex> lk(mWakeMx);
            mWake.wait_for(lk, std::chrono::microseconds(mOpt.flushUs), [this] { return mStop; });
            if (mStop) return;
        }
        bool blocks = clk::now() >= nextBlocks;
        {
            std::lock_guard<std::mutex> lk(mMx);
            // Much in memory: into blocks early (a busy station, or writes that failed).
            blocks = blocks || mMemBytes > mOpt.memLimit / 4;
        }
        if (flush(blocks) && blocks) nextBlocks = clk::now() + std::chrono::microseconds(mOpt.compactUs);
        reportFlood();
        for (int i = 0; i < 8 && retentionStep(); i++) {
            std::lock_guard<std::mutex> lk(mWakeMx);
            if (mStop) return;
        }
    }
}

}  // namespace OSCADA
