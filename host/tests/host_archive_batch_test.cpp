// Reads of many archives in one go (the centre link's catch-up): each archive's values as its own
// read gives them, wherever they are (blocks, journal, memory), a visitor that stops the batch,
// and a batch beside the writer moving values from memory into blocks.
#include <atomic>
#include <thread>

#include "archive/archive.h"
#include "host_fixture.h"

namespace hosttest {

namespace {

constexpr int64_t kSec = 1000000;
int64_t dayAgo() { return (TSYS::curTime() / (60 * kSec) - 2 * 1440) * 60 * kSec; }

std::string show(const std::vector<ArchVal>& v) {
    std::string o;
    for (const ArchVal& a : v) o += (o.empty() ? "" : " ") + std::to_string(a.tm) + "=" + a.v.getS();
    return o;
}

}  // namespace

// Every archive of a batch reads as read() reads it: values split between blocks, the journal and
// memory, a hard grid cell written again, a value written out of time order, a
// text archive, ranges that cut blocks; an unknown archive has none, and every range is visited in
// its order.
TEST(ArchiveBatchTest, EachArchiveReadsAsItsOwnReadWhereverItsValuesAre) {
    TempDir dir;
    ArchiveStore::Options o;
    o.writer = false;
    ArchiveStore st(dir.file("a.db"), o);
    const int64_t t0 = dayAgo();
    int r = st.archOpen("DAQ.T.c.p.R", TFld::Real, kSec, false, true);
    int g = st.archOpen("DAQ.T.c.p.G", TFld::Integer, kSec, true, false);
    int s = st.archOpen("DAQ.T.c.p.S", TFld::String, kSec, false, false);
    int late = st.archOpen("DAQ.T.c.p.L", TFld::Integer, kSec, false, true);
    // Three stretches of each: into blocks, into the journal only, in memory only.
    for (int part = 0; part < 3; part++) {
        for (int i = part * 10; i < part * 10 + 10; i++) {
            st.put(r, TVariant(i + 0.5), t0 + i * kSec);
            st.put(g, TVariant((long long)i), t0 + i * kSec);
            st.put(s, TVariant("v" + std::to_string(i)), t0 + i * kSec);
            st.put(late, TVariant((long long)i), t0 + i * kSec);
        }
        // The hard grid's cell of the stretch's first value again (its own stretch, and so its own
        // block), and an older time written late.
        st.put(g, TVariant((long long)(100 + part)), t0 + part * 10 * kSec);
        st.put(late, TVariant((long long)(200 + part)), t0 + (part * 10 + 3) * kSec + 1);
        if (part == 0) st.flush(true);
        if (part == 1) st.flush(false);
    }
    std::string unknown = "DAQ.T.c.p.None";
    std::vector<std::string> names = {"DAQ.T.c.p.R", "DAQ.T.c.p.G", unknown, "DAQ.T.c.p.S", "DAQ.T.c.p.L"};
    struct Case {
        const char* what;
        int64_t beg, end;
    } cases[] = {
        {"everything", INT64_MIN, INT64_MAX},
        {"cut inside each stretch", t0 + 5 * kSec, t0 + 24 * kSec},
        {"only memory", t0 + 20 * kSec, t0 + 40 * kSec},
        {"only blocks", t0, t0 + 9 * kSec},
        {"one value", t0 + 13 * kSec, t0 + 13 * kSec},
        {"before any", t0 - 100 * kSec, t0 - kSec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ArchiveStore::Range> ranges;
        for (const std::string& n : names) ranges.push_back({&n, c.beg, c.end});
        std::vector<size_t> seen;
        st.readMany(ranges, [&](size_t i, TFld::Type type, std::vector<ArchVal>& vals) {
            seen.push_back(i);
            std::vector<ArchVal> want;
            TFld::Type wantType = TFld::Boolean;
            if (names[i] == unknown) {
                EXPECT_FALSE(st.read(names[i], c.beg, c.end, want, &wantType));
            } else {
                EXPECT_TRUE(st.read(names[i], c.beg, c.end, want, &wantType));
                EXPECT_EQ(type, wantType) << names[i];
            }
            EXPECT_EQ(show(vals), show(want)) << names[i];
            return true;
        });
        EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3, 4}));
    }
}

// A visitor that says stop ends the batch: the archives after it are not read.
TEST(ArchiveBatchTest, AVisitorThatStopsEndsTheBatch) {
    TempDir dir;
    ArchiveStore::Options o;
    o.writer = false;
    ArchiveStore st(dir.file("a.db"), o);
    const int64_t t0 = dayAgo();
    std::vector<std::string> names;
    for (int a = 0; a < 4; a++) {
        names.push_back("A" + std::to_string(a));
        st.put(st.archOpen(names.back(), TFld::Integer, kSec, false, false), TVariant((long long)a), t0);
    }
    std::vector<ArchiveStore::Range> ranges;
    for (const std::string& n : names) ranges.push_back({&n, INT64_MIN, INT64_MAX});
    std::vector<size_t> seen;
    st.readMany(ranges, [&](size_t i, TFld::Type, std::vector<ArchVal>&) {
        seen.push_back(i);
        return i < 1;
    });
    EXPECT_EQ(seen, (std::vector<size_t>{0, 1}));
}

// Batches read while values are put and the writer moves them from memory into blocks: every
// batch sees each archive's values from the first up to some point, none missing between and
// none twice, whichever write of blocks happened between taking memory and the snapshot.
TEST(ArchiveBatchTest, ReadsOfManyArchivesAndTheWriterRunTogether) {
    TempDir dir;
    ArchiveStore::Options o;
    o.flushUs = 500;
    o.compactUs = 2000;
    ArchiveStore st(dir.file("a.db"), o);
    const int64_t t0 = dayAgo();
    const int kArchives = 8, kVals = 3000;
    std::vector<std::string> names;
    std::vector<int> ids;
    for (int a = 0; a < kArchives; a++) {
        names.push_back("A" + std::to_string(a));
        ids.push_back(st.archOpen(names.back(), TFld::Integer, kSec, false, true));
    }
    std::vector<ArchiveStore::Range> ranges;
    for (const std::string& n : names) ranges.push_back({&n, INT64_MIN, INT64_MAX});
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, batches{0};
    std::string firstBad;  // the reader's alone until it is joined
    std::thread reader([&] {
        while (!done) {
            st.readMany(ranges, [&](size_t i, TFld::Type, std::vector<ArchVal>& vals) {
                for (size_t k = 0; k < vals.size(); k++)
                    if (vals[k].v.getI() != (long long)k || vals[k].tm != t0 + int64_t(k) * 1000) {
                        if (!bad++) firstBad = names[i] + ": " + show(vals);
                        break;
                    }
                return true;
            });
            batches++;
        }
    });
    for (int k = 0; k < kVals; k++)
        for (int id : ids) st.put(id, TVariant((long long)k), t0 + k * 1000);
    // At least a few batches ran beside the writes (polled: the reader has its own thread).
    for (int k = 0; k < 60000 && batches < 5; k++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0) << firstBad;
    std::vector<size_t> sizes;
    st.readMany(ranges, [&](size_t, TFld::Type, std::vector<ArchVal>& vals) {
        sizes.push_back(vals.size());
        return true;
    });
    EXPECT_EQ(sizes, std::vector<size_t>(kArchives, size_t(kVals)));
}

}  // namespace hosttest
