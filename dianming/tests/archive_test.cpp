// The history of a display field's output: VALUE is archived by default, one value for every
// change of the output; the cycle's rewrite of an unchanged output adds none.
#include "archive/archive.h"

#include <chrono>
#include <thread>

#include "dianming_fixture.h"

namespace dmtest {
namespace {

constexpr int64_t kUs = 1000000;

class DianmingArchive : public DianmingTest {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dianming-archive-XXXXXX";
        dir = mkdtemp(tmpl);
        ArchiveStore::Options o;
        o.writer = false;
        store = std::make_unique<ArchiveStore>(dir + "/station.archive.db", o);
        ArchiveStore::set(store.get());
        DianmingTest::SetUp();
        // An hour ago, on a whole second: well inside the year kept.
        t0 = TSYS::curTime() / kUs - 3600;
        TSYS::simClockStart(t0 * kUs);
        f1().enable();
        f2().enable();
    }
    void TearDown() override {
        if (c().startStat()) c().stop();
        TSYS::simClockStop();
        DianmingTest::TearDown();
        ArchiveStore::set(nullptr);
        store.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Moves simulated time on to t0 + `sec`; the task's pass at that moment has run on return.
    void at(int64_t sec) { TSYS::simClockAdvance((t0 + sec) * kUs - TSYS::curTime()); }
    std::vector<std::pair<int64_t, std::string>> archived(const std::string& field) {
        std::vector<ArchVal> v;
        EXPECT_TRUE(store->read("DAQ.Dianming.s1." + field + ".VALUE", t0 * kUs, (t0 + 3600) * kUs, v))
            << field;
        std::vector<std::pair<int64_t, std::string>> out;
        for (ArchVal& a : v) out.emplace_back(a.tm / kUs - t0, a.v.getS());
        return out;
    }

    std::string dir;
    std::unique_ptr<ArchiveStore> store;
    int64_t t0 = 0;
};

TEST_F(DianmingArchive, EveryChangeOfTheOutputIsOneArchivedValue) {
    using Vals = std::vector<std::pair<int64_t, std::string>>;
    f1().setValueNew("60");
    f2().setValueNew("A");
    uint64_t n = c().getPassCount();
    c().start();
    while (c().getPassCount() < n + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(f1().getValueCur(), "60");
    f1().setValueNew("80");
    at(1);
    ASSERT_EQ(f1().getValueCur(), "80");
    // An owed output of every field rewrites VALUE of both, unchanged.
    page(c(), "set", "/cntr/cfg/needout");
    at(2);
    ASSERT_EQ(c().getLastOutputTime(), t0 + 2);
    EXPECT_EQ(f2().vlAt("VALUE").at().time(), (t0 + 2) * kUs);
    EXPECT_EQ(archived("f1"), (Vals{{0, "60"}, {1, "80"}}));
    EXPECT_EQ(archived("f2"), (Vals{{0, "A"}}));
}

}  // namespace
}  // namespace dmtest
