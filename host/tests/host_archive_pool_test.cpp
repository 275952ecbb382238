// The pool of the archives' values in memory: blocks stay intact and apart, and the memory of a
// round of values goes back to the system once the values are written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "archive/pool.h"
#include "host_fixture.h"

using namespace OSCADA;

namespace {

struct Block {
    unsigned char* p;
    size_t n;
    unsigned char mark;
};

void fill(Block& b) { memset(b.p, b.mark, b.n); }
bool intact(const Block& b) {
    for (size_t i = 0; i < b.n; i++)
        if (b.p[i] != b.mark) return false;
    return true;
}

// Blocks of `sizes` taken and given back in a shuffled order, some taken again meanwhile; every
// block keeps what was written into it. False (with the failure recorded) otherwise.
void churn(const std::vector<size_t>& sizes, unsigned seed, int rounds) {
    std::mt19937 rnd(seed);
    std::vector<Block> live;
    unsigned char mark = 1;
    for (int r = 0; r < rounds; r++) {
        for (size_t n : sizes) {
            Block b{static_cast<unsigned char*>(archpool::allocate(n)), n, mark++};
            ASSERT_NE(b.p, nullptr);
            fill(b);
            live.push_back(b);
        }
        std::shuffle(live.begin(), live.end(), rnd);
        for (size_t k = 0; k < live.size() / 2; k++) {
            ASSERT_TRUE(intact(live.back())) << "a block of " << live.back().n << " bytes was overwritten";
            archpool::deallocate(live.back().p, live.back().n);
            live.pop_back();
        }
    }
    for (Block& b : live) {
        ASSERT_TRUE(intact(b)) << "a block of " << b.n << " bytes was overwritten";
        archpool::deallocate(b.p, b.n);
    }
}

const std::vector<size_t> kSizes = {1, 15, 31, 32, 33, 61, 112, 128, 129, 241, 600, 2048, 2049, 70000};

}  // namespace

TEST(ArchivePoolTest, BlocksOfEverySizeStayIntactAndTheMemoryGoesBackWhenFreed) {
    archpool::Stats before = archpool::stats();
    churn(kSizes, 7, 200);
    archpool::Stats after = archpool::stats();
    EXPECT_EQ(after.used, before.used);
    // At most one empty slab a size class is kept.
    EXPECT_LE(after.slabs, before.slabs + after.classes);
}

TEST(ArchivePoolTest, BlocksFromOtherThreads) {
    archpool::Stats before = archpool::stats();
    std::vector<std::thread> th;
    for (unsigned t = 0; t < 4; t++) th.emplace_back([t] { churn(kSizes, 100 + t, 100); });
    // Blocks taken on one thread and given back on another, as the writer frees what tasks put.
    std::vector<Block> handed;
    for (int i = 0; i < 2000; i++) {
        size_t n = kSizes[size_t(i) % kSizes.size()];
        handed.push_back({static_cast<unsigned char*>(archpool::allocate(n)), n, (unsigned char)(i | 1)});
        fill(handed.back());
    }
    std::thread other([&] {
        for (Block& b : handed) {
            EXPECT_TRUE(intact(b));
            archpool::deallocate(b.p, b.n);
        }
    });
    other.join();
    for (auto& t : th) t.join();
    archpool::Stats after = archpool::stats();
    EXPECT_EQ(after.used, before.used);
    EXPECT_LE(after.slabs, before.slabs + after.classes);
}

// Values of many archives are in memory until a write of blocks, then their memory goes back:
// what a round of values took is not kept once it is written.
TEST(ArchivePoolTest, AWriteOfBlocksGivesTheValuesMemoryBack) {
    hosttest::TempDir dir;
    ArchiveStore::Options o;
    o.writer = false;
    ArchiveStore st(dir.file("a.db"), o);
    std::vector<int> ids;
    for (int i = 0; i < 3000; i++)
        ids.push_back(st.archOpen("DAQ.M.c.p" + std::to_string(i), TFld::Integer, 1000000, false, false));
    // Recent times: a read drops values past the archives' age.
    const int64_t base = (int64_t(time(nullptr)) - 3600) * 1000000;
    archpool::Stats before = archpool::stats();
    for (int rounds = 0; rounds < 3; rounds++) {
        for (int s = 0; s < 60; s++)
            for (size_t i = 0; i < ids.size(); i++)
                st.put(ids[i], TVariant((long long)(i * s)), base + (int64_t(rounds) * 60 + s) * 1000000);
        archpool::Stats held = archpool::stats();
        if (held.slabs == 0) GTEST_SKIP() << "the pool passes blocks to the heap in this build";
        EXPECT_GT(held.used, before.used + ids.size() * 64);
        ASSERT_TRUE(st.flush(true));
        archpool::Stats after = archpool::stats();
        EXPECT_EQ(after.used, before.used) << "round " << rounds;
        EXPECT_LE(after.slabs, before.slabs + after.classes) << "round " << rounds;
    }
    std::vector<ArchVal> vals;
    ASSERT_TRUE(st.read("DAQ.M.c.p7", 0, INT64_MAX, vals));
    ASSERT_EQ(vals.size(), 180u);
    EXPECT_EQ(vals[179].v.getI(), 7 * 59);
}
