// Archives that meet damage and load: absurd archive numbers, damaged files and blocks, reads
// that run while the writer writes, and a sensor that floods the station with values.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "archive/archive.h"
#include "host_fixture.h"

namespace hosttest {

namespace {

constexpr int64_t kSec = 1000000;
int64_t dayAgo() { return (TSYS::curTime() / (60 * kSec) - 2 * 1440) * 60 * kSec; }

// The store reports into the host's message log, which must exist before it.
const bool kLog = [] {
    if (!Mess) Mess = new TMess();
    return true;
}();

ArchiveStore::Options manual() {
    ArchiveStore::Options o;
    o.writer = false;
    o.replaceDamaged = true;
    return o;
}

std::vector<ArchVal> readAll(ArchiveStore& st, const std::string& name) {
    std::vector<ArchVal> v;
    EXPECT_TRUE(st.read(name, INT64_MIN, INT64_MAX, v)) << name;
    return v;
}

std::vector<TMess::SRec> messagesOf(int64_t sinceS, int level) {
    std::vector<TMess::SRec> recs;
    Mess->get(sinceS, 0, recs, "Archive", level);
    return recs;
}

bool anyMessage(int64_t sinceS, int level, const std::string& part) {
    for (auto& r : messagesOf(sinceS, level))
        if (r.mess.find(part) != std::string::npos) return true;
    return false;
}

void sql(const std::string& file, const std::string& q) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, q.c_str(), nullptr, nullptr, &err), SQLITE_OK) << q << ": " << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

std::string slurp(const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An archive "A" of 3 blocks of 1000 values each (value i at t0 + i s).
void threeBlocks(const std::string& f, int64_t t0) {
    ArchiveStore st(f, manual());
    int a = st.archOpen("A", TFld::Integer, kSec, true, false);
    for (int b = 0; b < 3; b++) {
        for (int i = 0; i < 1000; i++) st.put(a, TVariant((long long)(b * 1000 + i)), t0 + (b * 1000 + i) * kSec);
        ASSERT_TRUE(st.flush(true));
    }
}

}  // namespace

// A damaged number in the table of archives once sized the store's table by it (a number of
// 100000000 ended every start in bad_alloc). Such a row is numbered anew, with its blocks, and
// reported; the archive stays readable and writable under its name.
TEST(ArchiveFaultsTest, AbsurdArchiveNumbersAreNumberedAnewAndTheStoreOpens) {
    for (long long bad : {100000000LL, 5000000LL, 0LL, -7LL}) {
        TempDir dir;
        std::string f = dir.file("a.db");
        int64_t t0 = dayAgo(), since = TSYS::sysTm() - 1;
        {
            ArchiveStore st(f, manual());
            st.archOpen("B", TFld::Integer, kSec, true, false);
            int a = st.archOpen("A", TFld::Integer, kSec, true, false);
            st.put(a, TVariant(5LL), t0);
            ASSERT_TRUE(st.flush(true));
        }
        sql(f, "UPDATE arch SET id=" + std::to_string(bad) + " WHERE name='A'; UPDATE blk SET arch=" +
                   std::to_string(bad) + " WHERE arch=2");
        ArchiveStore st(f, manual());
        EXPECT_TRUE(anyMessage(since, TMess::Error, "number " + std::to_string(bad))) << bad;
        std::vector<ArchVal> v = readAll(st, "A");
        ASSERT_EQ(v.size(), 1u) << bad;
        EXPECT_EQ(v[0].v.getI(), 5) << bad;
        int a = st.archOpen("A", TFld::Integer, kSec, true, false);
        st.put(a, TVariant(6LL), t0 + kSec);
        EXPECT_TRUE(st.flush(true)) << bad;
        EXPECT_EQ(readAll(st, "A").size(), 2u) << bad;
    }
}

// A file that is no archive (a text file), has garbage pages or was cut short is kept aside,
// named in an error message, and a new archive takes its place, so the station archives on.
TEST(ArchiveFaultsTest, ADamagedFileIsMovedAsideAndANewArchiveStarted) {
    struct Case {
        const char* what;
        void (*damage)(const std::string& f);
    } cases[] = {
        {"a text file",
         [](const std::string& f) {
             unlink(f.c_str());
             std::ofstream(f) << "station notes, not an archive\n";
         }},
        {"garbage pages",
         [](const std::string& f) {
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             io.seekp(4096 + 100);
             for (int i = 0; i < 20000; i++) io.put(char((i * 131 + 7) & 0xFF));
         }},
        {"a file cut short", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 4096 * 3 + 512), 0); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string f = dir.file("a.db");
        int64_t t0 = dayAgo(), since = TSYS::sysTm() - 1;
        threeBlocks(f, t0);
        {
            // Big enough that the damage lands inside the tables.
            ArchiveStore st(f, manual());
            int b = st.archOpen("Big", TFld::String, kSec, false, true);
            for (int i = 0; i < 400; i++) st.put(b, TVariant(std::string(200, char('a' + i % 26))), t0 + i);
            ASSERT_TRUE(st.flush(true));
        }
        c.damage(f);
        std::string before = slurp(f);
        ArchiveStore st(f, manual());
        std::vector<TMess::SRec> errs = messagesOf(since, TMess::Error);
        std::string named;
        for (auto& r : errs)
            if (r.mess.find("is damaged") != std::string::npos && r.mess.find(".damaged-") != std::string::npos)
                named = r.mess;
        ASSERT_FALSE(named.empty()) << c.what;
        size_t q = named.find("kept as '");
        ASSERT_NE(q, std::string::npos) << named;
        std::string aside = named.substr(q + 9, named.find('\'', q + 9) - q - 9);
        EXPECT_TRUE(slurp(aside) == before) << c.what << ": the damaged file is kept as it was";
        int a = st.archOpen("A", TFld::Integer, kSec, true, false);
        st.put(a, TVariant(1LL), t0);
        EXPECT_TRUE(st.flush(true)) << c.what;
        EXPECT_EQ(readAll(st, "A").size(), 1u) << c.what;
    }
}

// A damaged block is reported once and skipped: the blocks around it read as they were, and its
// bytes never come back as values. A block with a checksum is checked by it; a block of the first
// format (no checksum) must decode to its end, without undefined behaviour on the way (times
// that would leave 64 bits are damage, not wrapped).
TEST(ArchiveFaultsTest, ADamagedBlockIsReportedAndSkipped) {
    struct Case {
        const char* what;
        const char* sql;
    } cases[] = {
        {"one byte changed", "UPDATE blk SET data = CAST(substr(data, 1, 40) || 'Z' || substr(data, 42) AS BLOB)"},
        {"an old block cut short", "UPDATE blk SET sum = NULL, data = substr(data, 1, length(data) - 3)"},
        // unit 2^62, base 0, 2 entries of step +3 and +5 units: the second time leaves 64 bits.
        {"an old block whose times overflow",
         "UPDATE blk SET sum = NULL, data = x'808080808080808040' || x'00' || x'02' || x'06' || x'0102' || x'0A' "
         "|| x'0104'"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string f = dir.file("a.db");
        int64_t t0 = dayAgo(), since = TSYS::sysTm() - 1;
        auto reports = [&] {
            size_t n = 0;
            for (auto& r : messagesOf(since, TMess::Error)) n += r.mess.find("is damaged") != std::string::npos;
            return n;
        };
        threeBlocks(f, t0);
        size_t before = reports();
        sql(f, std::string(c.sql) + " WHERE id = (SELECT id FROM blk ORDER BY beg LIMIT 1 OFFSET 1)");
        ArchiveStore st(f, manual());
        for (int pass = 0; pass < 2; pass++) {
            std::vector<ArchVal> v = readAll(st, "A");
            ASSERT_EQ(v.size(), 2000u) << c.what;
            for (size_t i = 0; i < v.size(); i++) {
                long long want = i < 1000 ? (long long)i : (long long)i + 1000;
                ASSERT_EQ(v[i].v.getI(), want) << c.what << " at " << i;
                ASSERT_EQ(v[i].tm, t0 + want * kSec) << c.what;
            }
        }
        EXPECT_EQ(reports(), before + 1) << c.what;
    }
}

// A read in progress (a year-long request on a slow client) holds a snapshot, never a lock:
// the journal and the blocks are written meanwhile, a small read runs beside it, and the long
// read still gives every value that existed when it began, once each.
TEST(ArchiveFaultsTest, AReadInProgressHoldsUpNeitherTheWriterNorOtherReads) {
    TempDir dir;
    ArchiveStore st(dir.file("a.db"), manual());
    int64_t t0 = dayAgo();
    int a = st.archOpen("A", TFld::Integer, kSec, true, false);
    for (int i = 0; i < 3000; i++) {
        st.put(a, TVariant((long long)i), t0 + i * kSec);
        if (i % 1000 == 999 && i < 2000) {
            ASSERT_TRUE(st.flush(true));
        }
    }
    std::unique_ptr<ArchiveStore::Cursor> c = st.cursor("A", INT64_MIN, INT64_MAX);
    ASSERT_TRUE(c);
    ArchVal v;
    ASSERT_TRUE(c->next(v));
    EXPECT_EQ(v.v.getI(), 0);
    // Values 2000..2999 are in memory as the read began; they go into blocks now.
    for (int i = 3000; i < 3100; i++) st.put(a, TVariant((long long)i), t0 + i * kSec);
    EXPECT_TRUE(st.flush(false));
    EXPECT_TRUE(st.flush(true));
    std::vector<ArchVal> small;
    ASSERT_TRUE(st.read("A", t0 + 3050 * kSec, t0 + 3059 * kSec, small));
    EXPECT_EQ(small.size(), 10u);
    long long want = 1;
    while (c->next(v)) {
        ASSERT_EQ(v.v.getI(), want) << "each value once, in order";
        want++;
    }
    EXPECT_GE(want, 3000);
}

// The same under load: puts, the writer's journal and blocks every few milliseconds, and readers
// that check each read holds every value put before it began, in order, none twice.
TEST(ArchiveFaultsTest, ConcurrentReadsSeeEveryValueOnceWhileTheWriterWrites) {
    TempDir dir;
    ArchiveStore::Options o;
    o.flushUs = 300;
    o.compactUs = 2000;
    ArchiveStore st(dir.file("a.db"), o);
    int64_t t0 = dayAgo();
    int a = st.archOpen("A", TFld::Integer, kSec, false, true);
    std::atomic<long long> putDone{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<int> faults{0};
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&] {
            std::vector<ArchVal> v;
            while (!done) {
                long long before = putDone;
                st.read("A", INT64_MIN, INT64_MAX, v);
                bool ok = (long long)v.size() >= before;
                for (size_t i = 0; ok && i < v.size(); i++) ok = v[i].v.getI() == (long long)i;
                if (!ok) faults++;
            }
        });
    for (long long i = 0; i < 6000; i++) {
        st.put(a, TVariant(i), t0 + i * 1000);
        putDone = i + 1;
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(readAll(st, "A").size(), 6000u);
}

// A sensor flooding the station: an archive that keeps times to the second takes at most one
// value a period (the latest of it), counts the rest, and the writer warns once a burst and
// sums the burst up when it is over.
TEST(ArchiveFaultsTest, AFloodOfValuesIsArchivedOnceAPeriodCountedAndWarnedOnceABurst) {
    TempDir dir;
    ArchiveStore st(dir.file("a.db"), manual());
    int64_t t0 = dayAgo(), since = TSYS::sysTm() - 1;
    int a = st.archOpen("DAQ.RTMS.c1.ZONE1.VOLUME", TFld::Integer, kSec, false, false);
    int b = st.archOpen("DAQ.RTMS.c1.ZONE2.VOLUME", TFld::Integer, kSec, false, false);
    auto warnings = [&] {
        size_t n = 0;
        for (auto& r : messagesOf(since, TMess::Warning)) n += r.mess.find("faster than one a period") != std::string::npos;
        return n;
    };
    for (int s = 0; s < 3; s++) {
        for (int m = 0; m < 135; m++) {
            st.put(a, TVariant((long long)(s * 1000 + m)), t0 + s * kSec);
            st.put(b, TVariant((long long)m), t0 + s * kSec);
        }
        if (s == 1) {
            ASSERT_TRUE(st.flush(true));  // a write of blocks inside the burst
        }
        st.TEST_reportFlood();
    }
    EXPECT_EQ(warnings(), 1u);
    // The warning names how many archives flood and the first of them.
    EXPECT_TRUE(anyMessage(since, TMess::Warning, "268 value(s) of 2 archive(s) (DAQ.RTMS.c1.ZONE1.VOLUME and others)"));
    EXPECT_EQ(st.stats().flooded, 3 * 2 * 134);
    st.put(a, TVariant(7LL), t0 + 3 * kSec);
    st.TEST_reportFlood();
    EXPECT_TRUE(anyMessage(since, TMess::Notice, std::to_string(3 * 2 * 134) + " value(s) over the limit"));
    std::vector<ArchVal> v = readAll(st, "DAQ.RTMS.c1.ZONE1.VOLUME");
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].v.getI(), 134);
    EXPECT_EQ(v[1].v.getI(), 1134);
    EXPECT_EQ(v[2].v.getI(), 2134);
    EXPECT_EQ(v[3].v.getI(), 7);
    // A new burst warns again, of the archives that flood in it alone.
    for (int m = 0; m < 5; m++) st.put(b, TVariant((long long)m), t0 + 4 * kSec);
    st.TEST_reportFlood();
    EXPECT_EQ(warnings(), 2u);
    EXPECT_TRUE(anyMessage(since, TMess::Warning, "4 value(s) of 1 archive(s) (DAQ.RTMS.c1.ZONE2.VOLUME)"));
}

}  // namespace hosttest
