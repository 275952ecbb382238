#include "marks.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>
#include <unordered_set>

namespace daqcentre {

MarkStore::MarkStore(const std::string& file) {
    if (sqlite3_open_v2(file.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        std::string e = mDb ? sqlite3_errmsg(mDb) : "out of memory";
        sqlite3_close(mDb);
        mDb = nullptr;
        throw std::runtime_error("the archive file '" + file + "' cannot be opened: " + e);
    }
    sqlite3_busy_timeout(mDb, 10000);
    char* err = nullptr;
    if (sqlite3_exec(mDb, "CREATE TABLE IF NOT EXISTS centre_sent(name TEXT PRIMARY KEY, tm INTEGER NOT NULL)",
                     nullptr, nullptr, &err) != SQLITE_OK) {
        std::string e = err ? err : "?";
        sqlite3_free(err);
        sqlite3_close(mDb);
        mDb = nullptr;
        throw std::runtime_error("the archive file '" + file + "' cannot keep the centre's marks: " + e);
    }
}

MarkStore::~MarkStore() { sqlite3_close(mDb); }

std::map<std::string, int64_t> MarkStore::load() {
    std::map<std::string, int64_t> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(mDb, "SELECT name, tm FROM centre_sent", -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW)
        out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    return out;
}

bool MarkStore::save(const std::map<std::string, int64_t>& marks, std::string& err) {
    if (marks.empty()) return true;
    sqlite3_stmt* st = nullptr;
    auto fail = [&]() {
        err = sqlite3_errmsg(mDb);
        sqlite3_finalize(st);
        sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    if (sqlite3_exec(mDb, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
    // An upsert changes the row in place; a replace would delete it and insert it anew, both in the
    // table and in its key's index, for every archive at every save.
    if (sqlite3_prepare_v2(
            mDb,
            "INSERT INTO centre_sent(name, tm) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET tm = excluded.tm",
            -1, &st, nullptr) != SQLITE_OK)
        return fail();
    for (const auto& m : marks) {
        sqlite3_bind_text(st, 1, m.first.c_str(), int(m.first.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, m.second);
        if (sqlite3_step(st) != SQLITE_DONE) return fail();
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (sqlite3_exec(mDb, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
    return true;
}

MarkWriter::MarkWriter(MarkStore& store, std::function<void(const std::string&)> onError)
    : mStore(store), mOnError(std::move(onError)) {
    mThread = std::thread([this] { run(); });
}

MarkWriter::~MarkWriter() {
    {
        std::lock_guard<std::mutex> lk(mMx);
        mStop = true;
    }
    mCv.notify_all();
    mThread.join();
}

void MarkWriter::post(MarkList&& marks) {
    if (marks.empty()) return;
    {
        std::lock_guard<std::mutex> lk(mMx);
        if (mPending.empty())
            mPending.swap(marks);
        else
            mPending.insert(mPending.end(), marks.begin(), marks.end());
        mPosts++;
    }
    mCv.notify_all();
}

// Takes what is pending and writes it with mMx released (mBusy set: one write at a time, so that
// older marks never overwrite newer ones); a failure puts them back (newer marks handed over
// meanwhile win).
bool MarkWriter::write(std::unique_lock<std::mutex>& lk) {
    mCv.wait(lk, [&] { return !mBusy; });
    if (mPending.empty()) return true;
    MarkList batch;
    batch.swap(mPending);
    mBusy = true;
    lk.unlock();
    // Newest wins: a later entry of the same archive replaces an earlier one.
    std::map<std::string, int64_t> marks;
    for (auto& m : batch) marks[*m.first] = m.second;
    std::string err;
    bool ok = mStore.save(marks, err);
    if (!ok) {
        if (mOnError) mOnError(err);
        // Kept, the newest of each archive only, so that a file that keeps refusing does not
        // make the list grow by every archive's mark at each hand-over.
        MarkList kept;
        kept.reserve(marks.size());
        std::unordered_set<const std::string*> seen;
        for (auto it = batch.rbegin(); it != batch.rend(); ++it)
            if (seen.insert(it->first).second) kept.push_back(*it);
        batch.swap(kept);
    }
    lk.lock();
    mBusy = false;
    if (!ok) {
        // Older than whatever was handed over meanwhile.
        batch.insert(batch.end(), mPending.begin(), mPending.end());
        mPending.swap(batch);
    }
    mCv.notify_all();
    return ok;
}

bool MarkWriter::flush() {
    std::unique_lock<std::mutex> lk(mMx);
    return write(lk);
}

size_t MarkWriter::pendingCount() {
    std::lock_guard<std::mutex> lk(mMx);
    return mPending.size();
}

void MarkWriter::run() {
    // Below the acquisition and the live link: a save of every archive's mark is background work
    // and must not stretch the burst of values after each whole second on a busy core.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10);
    std::unique_lock<std::mutex> lk(mMx);
    uint64_t failedAt = UINT64_MAX;  // mPosts when a write last failed: the next try waits for more
    for (;;) {
        mCv.wait(lk, [&] { return mStop || (!mPending.empty() && !mBusy && mPosts != failedAt); });
        if (mPending.empty()) {
            if (mStop) return;
            continue;
        }
        uint64_t posts = mPosts;
        bool ok = write(lk);
        failedAt = ok ? UINT64_MAX : posts;
        if (!ok && mStop) return;
    }
}

}  // namespace daqcentre
