// Archives on disk: values read back across a reopen and a crash, the hard grid's cells, steps
// with a gap, retention by age and by size, a full disk, the operator's switch and the history
// request of the control interface.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "archive/archive.h"
#include "host_fixture.h"

namespace hosttest {

namespace {

constexpr int64_t kSec = 1000000;
// A fixed day far from now but inside the default age of a year: 2 days ago, on a whole minute.
int64_t dayAgo() { return (TSYS::curTime() / (60 * kSec) - 2 * 1440) * 60 * kSec; }

ArchiveStore::Options manual() {
    ArchiveStore::Options o;
    o.writer = false;  // the test writes when it wants
    return o;
}

std::vector<ArchVal> readAll(ArchiveStore& st, const std::string& name) {
    std::vector<ArchVal> v;
    EXPECT_TRUE(st.read(name, INT64_MIN, INT64_MAX, v)) << name;
    return v;
}

std::string show(const std::vector<ArchVal>& v, int64_t t0) {
    std::string o;
    for (const ArchVal& a : v)
        o += (o.empty() ? "" : " ") + std::to_string((a.tm - t0) / 1000) + "=" + a.v.getS();
    return o;
}

size_t errorsOf(const std::string& cat, int64_t sinceS) {
    if (!Mess) Mess = new TMess();
    std::vector<TMess::SRec> recs;
    Mess->get(sinceS, 0, recs, cat, TMess::Error);
    return recs.size();
}

TEST(ArchiveStoreTest, ValuesInMemoryJournalAndBlocksReadBackAndSurviveAReopen) {
    TempDir dir;
    std::string f = dir.file("a.db");
    int64_t t0 = dayAgo();
    {
        ArchiveStore st(f, manual());
        int r = st.archOpen("DAQ.T.c.p.R", TFld::Real, kSec, false, true);
        int s = st.archOpen("DAQ.T.c.p.S", TFld::String, kSec, false, false);
        st.put(r, TVariant(1.5), t0);
        st.put(r, TVariant(2.0), t0 + 1000);
        st.put(s, TVariant("a,b"), t0);
        ASSERT_TRUE(st.flush(true));  // into blocks
        st.put(r, TVariant(-3.25e10), t0 + 2000);
        st.put(r, TVariant(EVAL_REAL), t0 + 3000);  // written unset
        ASSERT_TRUE(st.flush(false));               // into the journal
        st.put(r, TVariant(4.0), t0 + 4000);        // memory only
        st.put(s, TVariant(""), t0 + kSec);
        EXPECT_EQ(show(readAll(st, "DAQ.T.c.p.R"), t0), "0=1.5 1=2 2=-32500000000 3=<EVAL> 4=4");
        std::vector<ArchVal> part;
        ASSERT_TRUE(st.read("DAQ.T.c.p.R", t0 + 1000, t0 + 2000, part));
        EXPECT_EQ(show(part, t0), "1=2 2=-32500000000");
        EXPECT_FALSE(st.read("DAQ.T.c.p.X", INT64_MIN, INT64_MAX, part));
    }
    struct stat sb;
    ASSERT_EQ(stat(f.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    ArchiveStore st(f, manual());
    EXPECT_EQ(show(readAll(st, "DAQ.T.c.p.R"), t0), "0=1.5 1=2 2=-32500000000 3=<EVAL> 4=4");
    EXPECT_EQ(show(readAll(st, "DAQ.T.c.p.S"), t0), "0=a,b 1000=");
    // The reopened archive goes on under the same number.
    int r = st.archOpen("DAQ.T.c.p.R", TFld::Real, kSec, false, true);
    st.put(r, TVariant(5.0), t0 + 5000);
    EXPECT_EQ(readAll(st, "DAQ.T.c.p.R").size(), 6u);
}

// Names are kept end to end in chunks of their own; one longer than a chunk gets a chunk of its
// size and must still be the archive's name, before and after a reopen.
TEST(ArchiveStoreTest, ANameLongerThanTheNamesChunkIsKeptWhole) {
    TempDir dir;
    std::string f = dir.file("a.db");
    int64_t t0 = dayAgo();
    const std::string longA = "DAQ.T.c.p." + std::string(20000, 'a'), longB = longA + "b";
    {
        ArchiveStore st(f, manual());
        st.put(st.archOpen(longA, TFld::Integer, kSec, false, false), TVariant(1LL), t0);
        st.put(st.archOpen(longB, TFld::Integer, kSec, false, false), TVariant(2LL), t0);
        EXPECT_EQ(st.archOpen(longA, TFld::Integer, kSec, false, false),
                  st.archOpen(longA, TFld::Integer, kSec, false, false));
        EXPECT_EQ(st.names(), (std::vector<std::string>{longA, longB}));
        ASSERT_TRUE(st.flush(true));
    }
    ArchiveStore st(f, manual());
    EXPECT_EQ(st.names(), (std::vector<std::string>{longA, longB}));
    EXPECT_EQ(show(readAll(st, longA), t0), "0=1");
    EXPECT_EQ(show(readAll(st, longB), t0), "0=2");
}

// An archive's span (how far a read looks back for blocks reaching into its range) is raised in
// steps, not to each block's exact span: blocks that differ by a second do not write the row
// again, and a read that begins inside a block still finds it.
TEST(ArchiveStoreTest, TheSpanIsRaisedInStepsAndReadsStillFindTheBlocksReachingIn) {
    TempDir dir;
    std::string f = dir.file("a.db");
    int64_t t0 = dayAgo();
    ArchiveStore st(f, manual());
    int id = st.archOpen("DAQ.T.c.p.V", TFld::Integer, kSec, false, false);
    int64_t t = t0;
    for (int secs : {39, 40, 41}) {  // blocks of 39, 40 and 41 s
        for (int i = 0; i <= secs; i++, t += kSec) st.put(id, TVariant((long long)((t - t0) / kSec)), t);
        ASSERT_TRUE(st.flush(true));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(f.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT span FROM arch WHERE name='DAQ.T.c.p.V'", -1, &q, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(q, 0), 64 * kSec);
    sqlite3_finalize(q);
    sqlite3_close(db);
    // Ranges that begin inside each block, and one inside the last block only.
    for (int64_t from : {int64_t(20), int64_t(60), int64_t(100), int64_t(120)}) {
        std::vector<ArchVal> part;
        ASSERT_TRUE(st.read("DAQ.T.c.p.V", t0 + from * kSec, t0 + 122 * kSec, part));
        ASSERT_EQ(part.size(), size_t(123 - from)) << "from " << from << " s";
        EXPECT_EQ(part.front().v.getI(), from);
        EXPECT_EQ(part.back().v.getI(), 122);
    }
}

// A batch keeps its values in little room: each type, and each type's unset marker, must read
// back as the same values put one by one do.
TEST(ArchiveStoreTest, ABatchTakesEveryTypeAndItsUnsetMarkerAsSinglePutsDo) {
    TempDir dir;
    ArchiveStore st(dir.file("a.db"), manual());
    int64_t t0 = dayAgo();
    const std::pair<TFld::Type, std::vector<TVariant>> cases[] = {
        {TFld::Boolean, {TVariant(true), TVariant(false), TVariant(EVAL_BOOL)}},
        {TFld::Integer, {TVariant(-7LL), TVariant((long long)INT64_MAX), TVariant((long long)EVAL_INT)}},
        {TFld::Real, {TVariant(2.5), TVariant(-1e300), TVariant(EVAL_REAL)}},
        {TFld::String, {TVariant("a b"), TVariant(""), TVariant(EVAL_STR)}},
    };
    ArchiveStore::PutBatch batch;
    for (const auto& c : cases) {
        std::string n = std::to_string(int(c.first));
        int one = st.archOpen("DAQ.T.c.one" + n, c.first, kSec, false, false);
        int all = st.archOpen("DAQ.T.c.all" + n, c.first, kSec, false, false);
        for (size_t i = 0; i < c.second.size(); i++) {
            st.put(one, c.second[i], t0 + int64_t(i) * kSec);
            batch.add(all, c.second[i], t0 + int64_t(i) * kSec);
        }
    }
    st.put(batch);
    for (const auto& c : cases) {
        std::string n = std::to_string(int(c.first));
        std::vector<ArchVal> one = readAll(st, "DAQ.T.c.one" + n), all = readAll(st, "DAQ.T.c.all" + n);
        ASSERT_EQ(all.size(), c.second.size()) << n;
        EXPECT_EQ(show(all, t0), show(one, t0)) << n;
        for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i].v.isEVal(), c.second[i].isEVal()) << n << " " << i;
    }
}

// Many archives: each name finds its own number, type and values, before and after a reopen,
// and every name is listed once, sorted.
TEST(ArchiveStoreTest, ManyArchivesAreFoundByTheirNamesAndListedOnce) {
    TempDir dir;
    const std::string f = dir.file("a.db");
    const int64_t t0 = dayAgo();
    constexpr int kArchs = 3000;
    auto name = [](int i) { return "DAQ.RTMS.c" + std::to_string(i % 97) + ".ZONE" + std::to_string(i) + ".V"; };
    std::vector<std::string> want;
    {
        ArchiveStore st(f, manual());
        for (int i = 0; i < kArchs; i++) {
            int id = st.archOpen(name(i), i % 2 ? TFld::Integer : TFld::Real, kSec, false, false);
            ASSERT_EQ(st.archOpen(name(i), i % 2 ? TFld::Integer : TFld::Real, kSec, false, false), id);
            st.put(id, TVariant((long long)i), t0);
            want.push_back(name(i));
        }
        ASSERT_TRUE(st.flush(true));
    }
    std::sort(want.begin(), want.end());
    ArchiveStore st(f, manual());
    EXPECT_EQ(st.names(), want);
    EXPECT_EQ(st.stats().archives, size_t(kArchs));
    for (int i = 0; i < kArchs; i += 7) {
        TFld::Type tp;
        ASSERT_TRUE(st.typeOf(name(i), tp)) << name(i);
        EXPECT_EQ(tp, i % 2 ? TFld::Integer : TFld::Real);
        std::vector<ArchVal> v = readAll(st, name(i));
        ASSERT_EQ(v.size(), 1u) << name(i);
        EXPECT_EQ(v[0].v.getI(), i);
    }
    EXPECT_FALSE(st.present("DAQ.RTMS.c1.ZONE1.W"));
}

TEST(ArchiveStoreTest, AStoreThatIsNoArchiveIsRefusedClearly) {
    TempDir dir;
    std::string f = dir.file("junk.db");
    FILE* fp = fopen(f.c_str(), "w");
    fputs("this is not a database, not even close; it is just some text to fill a page\n", fp);
    fclose(fp);
    try {
        ArchiveStore st(f, manual());
        FAIL() << "opened";
    } catch (TError& e) {
        EXPECT_NE(e.mess.find("not a usable archive"), std::string::npos) << e.mess;
    }
    // One station at a time on an archive.
    std::string a = dir.file("a.db");
    {
        ArchiveStore first(a, manual());
        try {
            ArchiveStore second(a, manual());
            FAIL() << "opened twice";
        } catch (TError& e) {
            EXPECT_NE(e.mess.find("in use by another station"), std::string::npos) << e.mess;
        }
    }
    ArchiveStore again(a, manual());
    EXPECT_EQ(ArchiveStore::fileFor("/x/station.db"), "/x/station.archive.db");
    EXPECT_EQ(ArchiveStore::fileFor("/x.d/station"), "/x.d/station.archive");
}

TEST(ArchiveStoreTest, StepsCountMeanMinMaxAndLeaveAGapEmpty) {
    int64_t t0 = 1000 * kSec;
    std::vector<ArchVal> v = {{t0, TVariant(1.0)},
                              {t0 + 500000, TVariant(3.0)},
                              {t0 + kSec, TVariant(-2.0)},
                              {t0 + 3 * kSec, TVariant(EVAL_REAL)},
                              {t0 + 4 * kSec, TVariant(7.0)}};
    std::vector<ArchStep> s = archAggregate(v, t0, t0 + 4 * kSec, kSec, true);
    ASSERT_EQ(s.size(), 5u);
    struct {
        int64_t n;
        double mean, min, max;
    } want[] = {{2, 2, 1, 3}, {1, -2, -2, -2}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 7, 7, 7}};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(s[i].tm, t0 + int64_t(i) * kSec);
        EXPECT_EQ(s[i].n, want[i].n) << i;
        if (!s[i].n) continue;
        EXPECT_DOUBLE_EQ(s[i].sum / s[i].n, want[i].mean) << i;
        EXPECT_DOUBLE_EQ(s[i].min, want[i].min) << i;
        EXPECT_DOUBLE_EQ(s[i].max, want[i].max) << i;
    }
    std::vector<ArchVal> t = {{t0, TVariant("a")}, {t0 + 10, TVariant("b")}};
    std::vector<ArchStep> ts = archAggregate(t, t0, t0 + 2 * kSec - 1, kSec, false);
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_EQ(ts[0].last.getS(), "b");
    EXPECT_EQ(ts[1].n, 0);
}

TEST(ArchiveStoreTest, RetentionByAgeDropsOldValuesAndBySizeTheOldestBlocksFirst) {
    TempDir dir;
    ArchiveStore::Options o = manual();
    o.defMaxAge = 86400 * kSec;
    ArchiveStore st(dir.file("a.db"), o);
    int64_t now = TSYS::curTime() / kSec * kSec;
    int a = st.archOpen("A", TFld::Integer, kSec, true, false);
    int b = st.archOpen("B", TFld::Integer, kSec, true, false);
    st.setMaxAge(b, 7 * 86400 * kSec);
    for (int64_t d : {3, 2}) {
        st.put(a, TVariant(int(d)), now - d * 86400 * kSec);
        st.put(b, TVariant(int(d)), now - d * 86400 * kSec);
        st.flush(true);
    }
    // A block that straddles the limit: its old value is not read, its new one is.
    st.put(a, TVariant(1), now - 86400 * kSec - 10 * kSec);
    st.put(a, TVariant(0), now);
    st.flush(true);
    while (st.retentionStep()) {
    }
    EXPECT_EQ(show(readAll(st, "A"), now), "0=0");
    EXPECT_EQ(readAll(st, "B").size(), 2u);  // its own age: a week

    // By size: a store over its limit loses its oldest blocks until it fits.
    std::string big(2000, 'x');
    int c = st.archOpen("C", TFld::String, kSec, false, false);
    for (int i = 0; i < 400; i++) {
        st.put(c, TVariant(big + std::to_string(i)), now - (400 - i) * kSec);
        st.flush(true);
    }
    int64_t before = st.usedBytes();
    st.setMaxSize(before / 2);
    while (st.retentionStep()) {
    }
    EXPECT_LE(st.usedBytes(), before / 2);
    std::vector<ArchVal> left = readAll(st, "C");
    ASSERT_FALSE(left.empty());
    EXPECT_LT(left.size(), 400u);
    EXPECT_EQ(left.back().v.getS(), big + "399");  // the newest stay
    EXPECT_EQ(left.front().tm, now - int64_t(left.size()) * kSec);
}

// Retention looks at an archive when its oldest block may have passed its age: as time goes
// by, when the age is shortened, and for the archives of a file opened again.
TEST(ArchiveStoreTest, RetentionFindsBlocksThatAgeLaterAShorterAgeAndThoseOfAReopenedFile) {
    TempDir dir;
    std::string f = dir.file("a.db");
    const int64_t day = 86400 * kSec, t0 = TSYS::curTime() / kSec * kSec;
    struct SimClock {
        explicit SimClock(int64_t at) { TSYS::simClockStart(at); }
        ~SimClock() { TSYS::simClockStop(); }
    } clock(t0);
    ArchiveStore::Options o = manual();
    o.defMaxAge = day;
    {
        ArchiveStore st(f, o);
        int a = st.archOpen("A", TFld::Integer, kSec, true, false);
        int b = st.archOpen("B", TFld::Integer, kSec, true, false);
        int c = st.archOpen("C", TFld::Integer, kSec, true, false);
        // Blocks of A: one 20 h old, one new; B and C: one 10 h old each.
        st.put(a, TVariant(1), t0 - 20 * 3600 * kSec);
        st.put(b, TVariant(1), t0 - 10 * 3600 * kSec);
        st.put(c, TVariant(1), t0 - 10 * 3600 * kSec);
        ASSERT_TRUE(st.flush(true));
        st.put(a, TVariant(2), t0);
        ASSERT_TRUE(st.flush(true));
        EXPECT_FALSE(st.retentionStep());  // nothing past a day yet
        EXPECT_EQ(readAll(st, "A").size(), 2u);

        // 5 hours on, A's old block is past its day; B's and C's are not.
        TSYS::simClockAdvance(5 * 3600 * kSec);
        EXPECT_TRUE(st.retentionStep());
        EXPECT_FALSE(st.retentionStep());
        EXPECT_EQ(show(readAll(st, "A"), t0), "0=2");
        EXPECT_EQ(readAll(st, "B").size(), 1u);

        // B's age shortened to 12 h: its block of 15 h goes now.
        st.setMaxAge(b, 12 * 3600 * kSec);
        while (st.retentionStep()) {
        }
        EXPECT_TRUE(readAll(st, "B").empty());
        EXPECT_EQ(readAll(st, "C").size(), 1u);
    }
    // Opened again with an age of 12 h by default: C's block, now 15 h old, goes.
    o.defMaxAge = 12 * 3600 * kSec;
    ArchiveStore st(f, o);
    while (st.retentionStep()) {
    }
    EXPECT_TRUE(readAll(st, "C").empty());
    EXPECT_EQ(show(readAll(st, "A"), t0), "0=2");
}

TEST(ArchiveStoreTest, AFullDiskIsReportedOnceAndTheValuesAreWrittenWhenThereIsRoom) {
    TempDir dir;
    std::string f = dir.file("a.db");
    ArchiveStore st(f, manual());
    int a = st.archOpen("A", TFld::String, kSec, false, true);
    st.flush(true);
    int64_t t0 = dayAgo(), since = TSYS::sysTm() - 1;
    size_t errs = errorsOf("Archive", since);
    st.TEST_setMaxPages(1);
    std::string big(3000, 'y');
    int failed = 0;
    for (int i = 0; i < 50; i++) {
        st.put(a, TVariant(big), t0 + i);
        failed += !st.flush(i % 2);
    }
    EXPECT_GE(failed, 45);
    EXPECT_EQ(errorsOf("Archive", since), errs + 1);
    EXPECT_TRUE(st.stats().memBytes > 0);
    st.TEST_setMaxPages(0);
    EXPECT_TRUE(st.flush(true));
    EXPECT_EQ(readAll(st, "A").size(), 50u);
    EXPECT_EQ(errorsOf("Archive", since), errs + 1);
}

// The child writes values 0, 1, 2... at times of those seconds and tells, after each completed
// journal write, up to which value it is written; it is killed with SIGKILL in the middle.
TEST(ArchiveStoreTest, AKillDuringWritesLeavesAnArchiveWithEveryValueUpToTheLastCompletedWrite) {
    TempDir dir;
    std::string f = dir.file("a.db");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int64_t t0 = dayAgo();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ArchiveStore::Options o;
        o.flushUs = 2000;
        o.compactUs = 30000;  // the writer thread writes blocks too
        ArchiveStore st(f, o);
        int a = st.archOpen("A", TFld::Integer, kSec, true, false);
        for (int64_t i = 0;; i++) {
            st.put(a, TVariant((long long)i), t0 + i * kSec);
            if (i % 50 == 49 && st.flush(false)) {
                if (write(fds[1], &i, sizeof(i)) != sizeof(i)) _exit(1);
            }
        }
    }
    close(fds[1]);
    int64_t done = -1, got;
    while (done < 3000 && read(fds[0], &got, sizeof(got)) == sizeof(got)) done = got;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    while (read(fds[0], &got, sizeof(got)) == sizeof(got)) done = got;
    close(fds[0]);
    ASSERT_GE(done, 3000);

    ArchiveStore st(f, manual());
    std::vector<ArchVal> v = readAll(st, "A");
    ASSERT_GT(int64_t(v.size()), done);
    // A whole prefix: every value in its place, nothing missing, nothing half written.
    for (size_t i = 0; i < v.size(); i++) {
        ASSERT_EQ(v[i].tm, t0 + int64_t(i) * kSec) << i;
        ASSERT_EQ(v[i].v.getI(), int64_t(i)) << i;
    }
}

// Acquisition threads put, a control thread reads and switches settings, the writer thread writes
// journal and blocks and removes old values, all at once (run under ThreadSanitizer too).
TEST(ArchiveStoreTest, PutsReadsAndTheWriterRunTogether) {
    TempDir dir;
    ArchiveStore::Options o;
    o.flushUs = 500;
    o.compactUs = 3000;
    ArchiveStore st(dir.file("a.db"), o);
    const int64_t t0 = dayAgo();
    const int kThreads = 4, kVals = 4000;
    std::vector<int> ids;
    for (int t = 0; t < kThreads; t++)
        ids.push_back(st.archOpen("A" + std::to_string(t), TFld::Integer, kSec, false, true));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<ArchVal> v;
        while (!done) {
            for (int t = 0; t < kThreads; t++) st.read("A" + std::to_string(t), INT64_MIN, INT64_MAX, v);
            st.setMaxAge(ids[0], 30 * 86400 * kSec);
        }
    });
    std::vector<std::thread> puts;
    for (int t = 0; t < kThreads; t++)
        puts.emplace_back([&, t] {
            for (int i = 0; i < kVals; i++) st.put(ids[t], TVariant((long long)i), t0 + i * 1000);
        });
    for (auto& th : puts) th.join();
    done = true;
    reader.join();
    for (int t = 0; t < kThreads; t++) {
        std::vector<ArchVal> v = readAll(st, "A" + std::to_string(t));
        ASSERT_EQ(v.size(), size_t(kVals)) << t;
        EXPECT_EQ(v.back().v.getI(), kVals - 1);
    }
}

// Values past the per-archive budget go into blocks long before the blocks period: memory then
// holds little, and the values read back whole.
TEST(ArchiveStoreTest, ValuesOverTheMemoryBudgetGoIntoBlocksEarly) {
    TempDir dir;
    ArchiveStore::Options o;
    o.flushUs = 1000;
    o.compactUs = 3600 * kSec;  // the period alone would hold them for an hour
    o.heldPerArchive = 64;
    ArchiveStore st(dir.file("a.db"), o);
    const int64_t t0 = dayAgo();
    std::vector<int> ids;
    for (int a = 0; a < 4; a++) ids.push_back(st.archOpen("A" + std::to_string(a), TFld::Integer, kSec, false, false));
    for (int i = 0; i < 200; i++)
        for (int id : ids) st.put(id, TVariant((long long)i * 1000), t0 + i * kSec);
    // Polled with a generous bound: the writer runs on its own thread.
    for (int k = 0; k < 6000 && st.stats().memBytes > 4 * 64; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(st.stats().memBytes, 4u * 64);
    for (int a = 0; a < 4; a++) {
        std::vector<ArchVal> v = readAll(st, "A" + std::to_string(a));
        ASSERT_EQ(v.size(), 200u);
        EXPECT_EQ(v.back().v.getI(), 199000);
    }
}

// ---- Attributes with archives ----

class HistType : public TTypeDAQ {
public:
    HistType() : TTypeDAQ("Hist") {
        fldAdd(new TFld("PRM_BD", "Parameters table", TFld::String, TFld::NoFlag, "30", "hist_prm"));
        tpParmAdd("std", "PRM_BD", "Standard");
    }

protected:
    TController* ContrAttach(const std::string& id, const std::string& db) override;
};

// VOL archived by its field's flag, TXT by the parameter's default (changes only), OFF not.
class HistPrm : public TParamContr {
public:
    HistPrm(const std::string& id, TTypeParam* tp) : TParamContr(id, tp) {
        el.fldAdd(new TFld("VOL", "Volume", TFld::Real, TFld::NoWrite | TFld::Archive));
        el.fldAdd(new TFld("TXT", "Text", TFld::String, TFld::NoWrite));
        el.fldAdd(new TFld("OFF", "Not archived", TFld::Integer, TFld::NoFlag));
    }
    ~HistPrm() override { nodeDelAll(); }
    void postEnable(int flag) override {
        TParamContr::postEnable(flag);
        vlElemAtt(&el);
        vlArchDefault("TXT", true);
    }
    // Archives on a one-second hard grid.
    void vlArchMake(TVal& val) override {
        val.arch().at().setHardGrid(true);
        val.arch().at().setPeriod(kSec);
    }
    TElem el;
};

class HistContr : public TController {
public:
    using TController::TController;
    TParamContr* ParamAttach(const std::string& id, int type) override {
        return new HistPrm(id, &owner().tpPrmAt(type));
    }
};

TController* HistType::ContrAttach(const std::string& id, const std::string& db) {
    return new HistContr(id, db, this);
}

// The rows of a history reply: fields of each line.
std::vector<std::vector<std::string>> rowsOf(const XMLNode& rep) {
    std::vector<std::vector<std::string>> rows;
    std::string t = rep.text();
    size_t b = 0;
    while (b < t.size()) {
        size_t e = t.find('\n', b);
        std::string line = t.substr(b, e - b);
        std::vector<std::string> f;
        for (size_t p = 0;;) {
            size_t q = line.find('\t', p);
            f.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
            if (q == std::string::npos) break;
            p = q + 1;
        }
        rows.push_back(f);
        b = e + 1;
    }
    return rows;
}

class HistTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override { close(); }
    void open() {
        store = std::make_unique<StationStore>(dir.file("station.db"));
        StationStore::set(store.get());
        arch = std::make_unique<ArchiveStore>(dir.file("station.archive.db"), manual());
        ArchiveStore::set(arch.get());
        archCfgLoad();
        sys = std::make_unique<TSYS>();
        sys->daq().at().modAdd(new HistType());
        tp().add("c1");
        tp().at("c1").at().add("p1");
    }
    void close() {
        sys.reset();
        ArchiveStore::set(nullptr);
        arch.reset();
        StationStore::set(nullptr);
        store.reset();
    }
    TTypeDAQ& tp() { return sys->daq().at().at("Hist").at(); }
    TParamContr& p() { return tp().at("c1").at().at("p1").at(); }
    XMLNode hist(const std::string& id, int64_t beg, int64_t end, int64_t step = 0) {
        std::string q = "<get node='DAQ.Hist.c1.p1' path='/serv/hist' user='root' id='" + id + "' beg='" +
                        std::to_string(beg) + "' end='" + std::to_string(end) + "'" +
                        (step ? " step='" + std::to_string(step) + "'" : std::string()) + "/>";
        return request(q);
    }

    TempDir dir;
    std::unique_ptr<StationStore> store;
    std::unique_ptr<ArchiveStore> arch;
    std::unique_ptr<TSYS> sys;
};

TEST(ArchiveStoreTest, StepsFallOnWholeMultiplesFromLocalMidnightOrTheEpoch) {
    // POSIX zone strings, so the cases need no time zone files.
    struct {
        const char* tz;
        int64_t tm, step, want;  // seconds, but tm and want carry microseconds where they differ
    } cases[] = {
        // 22:30:59.240886 UTC in 15-minute steps: 22:30:00.
        {"UTC0", 1798065059240886LL, 900, 1798065000000000LL},
        // On a step already: unchanged.
        {"UTC0", 1798065000000000LL, 900, 1798065000000000LL},
        // India (UTC+5:30), 03:43:20 local: the hour step starts at 03:00 local (21:30 UTC),
        // not on the UTC hour.
        {"<+0530>-5:30", 1700000000000000LL, 3600, 1699997400000000LL},
        // A day step at UTC-3 starts at local midnight, 03:00 UTC.
        {"<-03>3", 1700000000000000LL, 86400, 1699930800000000LL},
        // 7 s does not divide a day: multiples from 1970.
        {"<+0530>-5:30", 1700000000000000LL, 7, 1699999994000000LL},
        // Before 1970, in whole minutes: down, never up.
        {"UTC0", -90000000LL, 60, -120000000LL},
    };
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    for (auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(archStepAlign(c.tm, c.step * kSec), c.want) << c.tz << " " << c.tm << " step " << c.step;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(HistTest, DeclaredAttributesAreArchivedOnTheHardGridAndReadBackAfterARestart) {
    int64_t t0 = dayAgo();
    TVal& vol = p().vlAt("VOL").at();
    // Two values in one grid cell: the later one stays, on the cell's start.
    vol.setR(1, t0 + 200000, true);
    vol.setR(2, t0 + 700000, true);
    vol.setR(3, t0 + kSec + 100, true);
    arch->flush(true);
    vol.setR(4, t0 + kSec + 900000, true);  // the same cell, across a write of blocks
    vol.setR(5, t0 + 3 * kSec, true);
    p().vlAt("TXT").at().setS("x", t0, true);
    p().vlAt("TXT").at().setS("x", t0 + kSec, true);  // unchanged: not taken
    p().vlAt("TXT").at().setS("y", t0 + 2 * kSec, true);
    p().vlAt("OFF").at().setI(9, t0);
    EXPECT_TRUE(p().vlAt("OFF").at().arch().freeStat());

    close();
    open();
    XMLNode raw = hist("VOL", t0, t0 + 10 * kSec);
    ASSERT_EQ(raw.attr("rez"), "0") << raw.save();
    EXPECT_EQ(raw.attr("tp"), "real");
    std::string got;
    for (auto& r : rowsOf(raw)) got += std::to_string((std::stoll(r[0]) - t0) / kSec) + "=" + r.at(1) + " ";
    EXPECT_EQ(got, "0=2 1=4 3=5 ");

    // Steps: time, count, mean, min, max, last.
    auto st = rowsOf(hist("VOL", t0, t0 + 4 * kSec - 1, 2 * kSec));
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0], (std::vector<std::string>{std::to_string(t0), "2", "3", "2", "4", "4"}));
    EXPECT_EQ(st[1], (std::vector<std::string>{std::to_string(t0 + 2 * kSec), "1", "5", "5", "5", "5"}));
    // A range that starts inside a step: the whole step, from its start.
    EXPECT_EQ(rowsOf(hist("VOL", t0 + 1500000, t0 + 4 * kSec - 1, 2 * kSec)), st);

    XMLNode txt = hist("TXT", t0, t0 + 10 * kSec, kSec);
    EXPECT_EQ(txt.attr("tp"), "str") << txt.save();
    auto ts = rowsOf(txt);
    ASSERT_EQ(ts.size(), 11u) << txt.save();
    EXPECT_EQ(ts[0].back(), "x");
    EXPECT_EQ(ts[1], (std::vector<std::string>{std::to_string(t0 + kSec), "0"}));  // nothing arrived
    EXPECT_EQ(ts[2].back(), "y");
}

TEST_F(HistTest, TheOperatorsSwitchIsStoredAndWins) {
    int64_t t0 = dayAgo();
    XMLNode rep = request("<get node='DAQ.Hist.c1.p1' path='/arch/on/VOL' user='root'/>");
    EXPECT_EQ(rep.text(), "1");
    rep = request("<set node='DAQ.Hist.c1.p1' path='/arch/on/VOL' user='root'>0</set>");
    ASSERT_EQ(rep.attr("rez"), "0") << rep.save();
    request("<set node='DAQ.Hist.c1.p1' path='/arch/on/OFF' user='root'>1</set>");
    request("<set node='DAQ.Hist.c1.p1' path='/arch/age/OFF' user='root'>30</set>");
    p().vlAt("VOL").at().setR(1, t0, true);
    p().vlAt("OFF").at().setI(7, t0);

    close();
    open();
    EXPECT_EQ(request("<get node='DAQ.Hist.c1.p1' path='/arch/on/VOL' user='root'/>").text(), "0");
    EXPECT_EQ(request("<get node='DAQ.Hist.c1.p1' path='/arch/age/OFF' user='root'/>").text(), "30");
    p().vlAt("VOL").at().setR(2, t0 + kSec, true);
    p().vlAt("OFF").at().setI(8, t0 + kSec);
    EXPECT_TRUE(p().vlAt("VOL").at().arch().freeStat());
    EXPECT_EQ(p().vlAt("OFF").at().arch().at().maxAge(), 30 * 86400 * kSec);
    EXPECT_EQ(rowsOf(hist("OFF", t0, t0 + kSec)).size(), 2u);
    // Never archived: a clear error, as for bad input.
    struct {
        const char* req;
        const char* text;
    } bad[] = {
        {"<get node='DAQ.Hist.c1.p1' path='/serv/hist' user='root' id='VOL'/>", "is not archived"},
        {"<get node='DAQ.Hist.c1.p1' path='/serv/hist' user='root' id='NOPE'/>", "is not present"},
        {"<get node='DAQ.Hist.c1.p1' path='/serv/hist' user='root' id='OFF' beg='10' end='5'/>",
         "ends before"},
        {"<get node='DAQ.Hist.c1.p1' path='/serv/hist' user='root' id='OFF' step='0'/>", "positive"},
        {"<get node='DAQ.Hist.c1.p1' path='/serv/hist' user='root' id='OFF' beg='x'/>", "not a time"},
        {"<set node='DAQ.Hist.c1.p1' path='/arch/on/OFF' user='root'>maybe</set>", "1 or 0"},
        {"<set node='DAQ.Hist.c1.p1' path='/arch/age/OFF' user='root'>-1</set>", "age in days"},
        {"<get node='DAQ' path='/serv/hist' user='root' arch='DAQ.Hist.c1.p1.NOPE'/>", "no attribute"},
        {"<get node='DAQ' path='/serv/hist' user='root' arch='DAQ.Hist.c1.p1.VOL'/>", "is not archived"},
    };
    for (auto& b : bad) {
        XMLNode r = request(b.req);
        EXPECT_EQ(r.attr("rez"), "2") << b.req;
        EXPECT_NE(r.text().find(b.text), std::string::npos) << b.req << ": " << r.text();
    }
    // An archive outlives its attribute.
    tp().at("c1").at().del("p1");
    XMLNode gone = request("<get node='DAQ' path='/serv/hist' user='root' arch='DAQ.Hist.c1.p1.OFF' beg='" +
                           std::to_string(t0) + "' end='" + std::to_string(t0 + kSec) + "'/>");
    EXPECT_EQ(gone.attr("tp"), "int") << gone.save();
    auto rows = rowsOf(gone);
    ASSERT_EQ(rows.size(), 2u) << gone.save();
    EXPECT_EQ(rows[1].at(1), "8");
}

}  // namespace
}  // namespace hosttest
