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
    // The size is looked at the writer's next period, not at its next retention moment.
    mSizeDue = true;
    wakeWriter(INT64_MIN);
}

void ArchiveStore::retentionDue(int id) {
    const Arch& a = mArch[size_t(id)];
    if (a.oldest == INT64_MAX) return;  // nothing in the file to age
    int64_t age = a.maxAge > 0 ? a.maxAge : mOpt.defMaxAge;
    int64_t at = a.oldest == INT64_MIN ? INT64_MIN : a.oldest > INT64_MAX - age ? INT64_MAX : a.oldest + age;
    mRetDue.emplace(at, id);
    wakeWriter(at);
}

bool ArchiveStore::retentionStep() {
    int64_t now = TSYS::curTime(), maxSize;
    // Age: up to 256 archives a step, those whose moment has come, the earliest first.
    std::vector<std::pair<int, int64_t>> cuts;
    {
        std::lock_guard<std::mutex> lk(mMx);
        maxSize = mOpt.maxSize;
        while (cuts.size() < 256 && !mRetDue.empty() && mRetDue.top().first <= now) {
            int id = mRetDue.top().second;
            mRetDue.pop();
            const Arch& a = mArch[size_t(id)];
            if (a.name.empty() || a.oldest == INT64_MAX) continue;
            cuts.emplace_back(id, now - (a.maxAge > 0 ? a.maxAge : mOpt.defMaxAge));
        }
    }
    // An archive queued twice is looked at once.
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end(),
                           [](const std::pair<int, int64_t>& x, const std::pair<int, int64_t>& y) {
                               return x.first == y.first;
                           }),
               cuts.end());
    int64_t used = maxSize > 0 ? usedBytes() : 0;
    bool bySize = maxSize > 0 && used > maxSize;
    if (cuts.empty() && !bySize) return false;
    std::lock_guard<std::mutex> wl(mWriteMx);
    bool did = false;
    // The next lower bound of each looked-at archive's block ends (blocks are written under
    // mWriteMx, which this holds, so the bound stays true until it is stored).
    std::vector<int64_t> oldest(cuts.size(), INT64_MAX);
    try {
        exec(mDb, "BEGIN IMMEDIATE");
        {
            const int kLimit = 200;
            Stmt st(mDb,
                    "DELETE FROM blk WHERE id IN (SELECT id FROM blk WHERE arch=?1 AND beg<?2 AND end<?2 "
                    "LIMIT 200)");
            // What stays: blocks that began before the cut end after it; the others begin
            // (and so end) no earlier than the first of them.
            Stmt left(mDb,
                      "SELECT min(coalesce((SELECT min(end) FROM blk WHERE arch=?1 AND beg<?2), ?3),"
                      " coalesce((SELECT min(beg) FROM blk WHERE arch=?1 AND beg>=?2), ?3))");
            for (size_t i = 0; i < cuts.size(); i++) {
                st.i(1, cuts[i].first).i(2, cuts[i].second).run();
                int n = sqlite3_changes(mDb);
                did |= n > 0;
                if (n >= kLimit) {
                    oldest[i] = INT64_MIN;  // more to delete: again at the next step
                    continue;
                }
                left.i(1, cuts[i].first).i(2, cuts[i].second).i(3, INT64_MAX);
                if (left.step() && !left.null(0)) oldest[i] = left.col(0);
                left.reset();
            }
        }
        if (bySize) {
            // The oldest blocks first: blocks are numbered in the order they were written.
            Stmt(mDb, "DELETE FROM blk WHERE id IN (SELECT id FROM blk ORDER BY id LIMIT 64)").run();
            did |= sqlite3_changes(mDb) > 0;
        }
        exec(mDb, "COMMIT");
        if (did) exec(mDb, "PRAGMA incremental_vacuum(256)");
    } catch (TError& e) {
        writeFailed("Removing old values", e.mess);
        // Looked at again at the next step.
        std::fill(oldest.begin(), oldest.end(), INT64_MIN);
        did = false;
    }
    {
        std::lock_guard<std::mutex> lk(mMx);
        for (size_t i = 0; i < cuts.size(); i++) {
            mArch[size_t(cuts[i].first)].oldest = oldest[i];
            retentionDue(cuts[i].first);
        }
    }
    return did;
}

void ArchiveStore::wakeWriter(int64_t at) {
    if (at >= mWriterIdleTill) return;
    mWriterIdleTill = INT64_MIN;
    {
        std::lock_guard<std::mutex> lk(mWakeMx);
        mWriterKick = true;
    }
    mWake.notify_all();
}

std::chrono::steady_clock::time_point ArchiveStore::writerNextLook(bool pending,
                                                                   std::chrono::steady_clock::time_point blocksAt) {
    using clk = std::chrono::steady_clock;
    auto now = clk::now();
    auto period = std::chrono::microseconds(mOpt.flushUs);
    std::lock_guard<std::mutex> lk(mMx);
    // Something waits to be written or reported: look again in a journal period, as a busy
    // station's writer always does.
    if (pending || mSizeDue || !mJrn.empty() || !mDirtyIds.empty() || mFloodOn || mFlooded != mFloodReported) {
        mWriterIdleTill = INT64_MIN;
        return now + period;
    }
    // Nothing is: sleep to the next write of blocks or the next archive's retention moment, and
    // let a put, a row to write or an earlier retention moment wake the writer (wakeWriter).
    auto at = blocksAt;
    int64_t nowUs = TSYS::curTime();
    if (!mRetDue.empty()) {
        int64_t due = mRetDue.top().first;  // INT64_MIN: an archive to look at now
        int64_t left = due <= nowUs ? 0 : due - nowUs;
        if (left < std::chrono::duration_cast<std::chrono::microseconds>(at - now).count())
            at = now + std::chrono::microseconds(left);
    }
    // A simulated clock moves without waking anyone: its moments are looked at every period.
    if (TSYS::simClockActive() && at > now + period) at = now + period;
    // At most one look a period, as before: retention that failed and is due again at once
    // waits for it rather than spinning.
    if (at < now + period) at = now + period;
    mWriterIdleTill = nowUs + std::chrono::duration_cast<std::chrono::microseconds>(at - now).count();
    return at;
}

void ArchiveStore::writerLoop() {
    using clk = std::chrono::steady_clock;
    auto nextBlocks = clk::now() + std::chrono::microseconds(mOpt.compactUs);
    auto look = clk::now() + std::chrono::microseconds(mOpt.flushUs);
    while (true) {
        {
            std::unique_lock<std::mutex> lk(mWakeMx);
            mWake.wait_until(lk, look, [this] { return mStop || mWriterKick; });
            if (mStop) return;
            if (mWriterKick) {
                // Woken for something new: when to look is decided again, never later than planned.
                mWriterKick = false;
                lk.unlock();
                look = std::min(look, writerNextLook(false, nextBlocks));
                continue;
            }
        }
        bool blocks = clk::now() >= nextBlocks;
        {
            std::lock_guard<std::mutex> lk(mMx);
            mWriterIdleTill = INT64_MIN;  // awake: nothing needs to wake it until it plans again
            mWriterLooks++;
            mSizeDue = false;  // retentionStep below looks at the size
            // Much in memory: into blocks early (a busy station, or writes that failed).
            blocks = blocks || mMemBytes > mOpt.memLimit / 4 ||
                     (mOpt.heldPerArchive && mMemBytes > mOpt.heldPerArchive * mArch.size());
        }
        bool ok = flush(blocks);
        if (ok && blocks) nextBlocks = clk::now() + std::chrono::microseconds(mOpt.compactUs);
        reportFlood();
        bool more = false;
        for (int i = 0; i < 8 && (more = retentionStep()); i++) {
            std::lock_guard<std::mutex> lk(mWakeMx);
            if (mStop) return;
        }
        // A failed write is tried again, and retention that had more to delete goes on, a
        // period later.
        look = writerNextLook(!ok || more, nextBlocks);
    }
}

}  // namespace OSCADA
