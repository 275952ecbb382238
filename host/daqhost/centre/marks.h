// The archives' "sent up to" marks, kept in the archive file (table centre_sent: the archive's
// name and the time in microseconds up to which its values reached the broker), so that a
// station restarted during an outage, even killed, still sends what it had not sent.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace daqcentre {

class MarkStore {
public:
    // Opens the table in `file` (creating it). std::runtime_error when it cannot.
    explicit MarkStore(const std::string& file);
    ~MarkStore();
    std::map<std::string, int64_t> load();
    // Writes the marks in one transaction; false (with `err`) when it fails.
    bool save(const std::map<std::string, int64_t>& marks, std::string& err);

private:
    sqlite3* mDb = nullptr;
};

// Writes marks on a thread of its own, so that whoever hands them over never waits for the
// archive file (its writer may hold it for a while). Marks handed over and not yet written are
// merged, newest wins; a failed write is reported through `onError` and tried again with the next.
class MarkWriter {
public:
    // Marks as handed over: an archive's name and its mark, later entries newer. The names are
    // the caller's and must stay where they are until the writer is destroyed; the hand-over is
    // then a copy of two words a mark, and the writer's own thread does the rest.
    using MarkList = std::vector<std::pair<const std::string*, int64_t>>;

    MarkWriter(MarkStore& store, std::function<void(const std::string&)> onError);
    ~MarkWriter();  // writes what is pending, then ends
    void post(MarkList&& marks);
    // Writes what is pending now, on the caller's thread; false when that failed.
    bool flush();
    // Marks handed over and not yet written (an archive may be there more than once).
    size_t pendingCount();

private:
    void run();
    bool write(std::unique_lock<std::mutex>& lk);

    MarkStore& mStore;
    const std::function<void(const std::string&)> mOnError;
    std::mutex mMx;  // guards mPending, mPosts, mStop, mBusy (with mCv)
    std::condition_variable mCv;
    MarkList mPending;  // handed over, not yet being written, oldest first
    uint64_t mPosts = 0;  // hand-overs so far
    bool mStop = false;
    bool mBusy = false;  // a write is under way (its marks are out of mPending)
    std::thread mThread;
};

}  // namespace daqcentre
