// The archive's writer thread on a quiet station: it sleeps while nothing is to be written,
// reported or removed, and what comes meanwhile (a value, a burst of values, a failed write, a
// shorter age, a size limit) wakes it.
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <thread>

#include "archive/archive.h"
#include "host_fixture.h"

namespace hosttest {

namespace {

constexpr int64_t kSec = 1000000;
int64_t dayAgo() { return (TSYS::curTime() / (60 * kSec) - 2 * 1440) * 60 * kSec; }

const bool kLog = [] {
    if (!Mess) Mess = new TMess();
    return true;
}();

// A writer that would look every millisecond if it looked by the clock, and writes blocks only
// once an hour.
ArchiveStore::Options quick() {
    ArchiveStore::Options o;
    o.flushUs = 1000;
    o.compactUs = 3600 * kSec;
    o.heldPerArchive = 0;
    return o;
}

// Polls `done` with a generous bound (the writer runs on its own thread; a loaded machine may
// take a while), true once it holds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

bool anyMessage(int64_t sinceS, int level, const std::string& part) {
    std::vector<TMess::SRec> recs;
    Mess->get(sinceS, 0, recs, "Archive", level);
    for (auto& r : recs)
        if (r.mess.find(part) != std::string::npos) return true;
    return false;
}

// Waits until the writer has written what there was and gone to sleep with nothing to do.
void settle(ArchiveStore& st) {
    ASSERT_TRUE(eventually([&] { return st.stats().writerIdle; }));
}

// One number from the archive file, read beside the store (a separate connection).
int64_t fileCount(const std::string& file, const char* query) {
    sqlite3* db = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, query, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

}  // namespace

TEST(ArchiveWriterTest, AQuietWriterSleepsAndAValuePutMeanwhileIsWrittenAtTheNextPeriod) {
    TempDir dir;
    std::string f = dir.file("a.db");
    int64_t t0 = dayAgo();
    ArchiveStore st(f, quick());
    int a = st.archOpen("A", TFld::Integer, kSec, false, false);
    st.put(a, TVariant(1LL), t0);
    settle(st);
    // A hundred journal periods and more: a writer that looked by the clock would have looked a
    // hundred times. This one has nothing to do and does not wake at all.
    int64_t looks = st.stats().writerLooks;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(st.stats().writerLooks, looks);

    // A value put now wakes it: the file's journal has it (one journal row for each of the two
    // values).
    st.put(a, TVariant(2LL), t0 + kSec);
    EXPECT_TRUE(eventually([&] { return fileCount(f, "SELECT count(*) FROM jrn") == 2; }));
    settle(st);
    EXPECT_EQ(st.stats().writerLooks, looks + 1);
}

// What a quiet writer is woken for besides a value: each case leaves the store idle, makes the
// change and waits for its outcome.
TEST(ArchiveWriterTest, AShorterAgeASizeLimitAndTheEndOfAFloodWakeAQuietWriter) {
    struct Case {
        const char* name;
        // Makes the change on an idle store whose archive "A" holds values of two days ago in
        // blocks; returns what shows that the writer acted on it.
        std::function<std::function<bool()>(ArchiveStore&, int, int64_t)> change;
    };
    std::vector<Case> cases = {
        {"an age shorter than the values",
         [](ArchiveStore& st, int a, int64_t) {
             // Reads leave out values past the age at once; the blocks go from the file.
             st.setMaxAge(a, 86400 * kSec);
             return [&st] { return fileCount(st.file(), "SELECT count(*) FROM blk") == 0; };
         }},
        {"a size limit below the store's size",
         [](ArchiveStore& st, int, int64_t) {
             st.setMaxSize(1);
             return [&st] { return fileCount(st.file(), "SELECT count(*) FROM blk") == 0; };
         }},
        {"a flood that ends",
         [](ArchiveStore& st, int a, int64_t t0) {
             int64_t since = TSYS::sysTm() - 1;
             // Values faster than one a period, then nothing: the writer warns and, with no
             // value coming after, still sums the burst up.
             for (int m = 0; m < 5; m++) st.put(a, TVariant((long long)m), t0 + 10 * kSec);
             return [since] {
                 return anyMessage(since, TMess::Notice, "Values come at most one a period again: 4 value(s)");
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        int64_t t0 = dayAgo();
        ArchiveStore st(dir.file("a.db"), quick());
        int a = st.archOpen("A", TFld::Integer, kSec, false, false);
        for (int i = 0; i < 5; i++) st.put(a, TVariant((long long)i), t0 + i * kSec);
        ASSERT_TRUE(st.flush(true));
        ASSERT_EQ(fileCount(st.file(), "SELECT count(*) FROM blk"), 1);
        settle(st);
        auto done = c.change(st, a, t0);
        EXPECT_TRUE(eventually(done));
    }
}

// A write that fails is tried again each period while the writer has nothing else to do, and
// what memory kept reaches the file once the disk takes it.
TEST(ArchiveWriterTest, AFailedWriteIsTriedAgainWithoutNewValues) {
    TempDir dir;
    std::string f = dir.file("a.db");
    int64_t t0 = dayAgo(), since = TSYS::sysTm() - 1;
    ArchiveStore st(f, quick());
    int a = st.archOpen("A", TFld::String, kSec, false, false);
    settle(st);
    st.TEST_setMaxPages(1);
    for (int i = 0; i < 50; i++) st.put(a, TVariant(std::string(2000, char('a' + i % 26))), t0 + i * kSec);
    ASSERT_TRUE(eventually([&] { return anyMessage(since, TMess::Error, "failed"); }));
    st.TEST_setMaxPages(0);
    EXPECT_TRUE(eventually([&] { return anyMessage(since, TMess::Notice, "is written again"); }));
}

}  // namespace hosttest
