// Tasks that sleep to a moment of their own rather than on a period's grid: the sleep ends at its
// moment, at taskWake (also one that came while the task was awake) and at taskDestroy, on the
// system clock and under the simulated clock.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace hosttest {

namespace {

struct Sleeper {
    std::vector<int64_t> moments;  // the moment of each sleep in turn; INT64_MAX after the last
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
};

void* sleeperTask(void* arg) {
    Sleeper& s = *static_cast<Sleeper*>(arg);
    while (!s.stop) {
        size_t i = size_t(s.passes++);
        TSYS::taskSleepUntil(i < s.moments.size() ? s.moments[i] : INT64_MAX);
    }
    return nullptr;
}

// Polled with a generous bound: the task runs on its own thread.
bool eventually(const std::atomic<int>& v, int want) {
    for (int i = 0; i < 6000 && v < want; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return v >= want;
}

}  // namespace

TEST(TaskWake, ASleepUntilWokenEndsAtTaskWakeAndAtItsDestroy) {
    TSYS sys;
    Sleeper s;
    TSYS::taskCreate("test.wake", 0, sleeperTask, &s);
    ASSERT_TRUE(eventually(s.passes, 1));
    // Whether the task is asleep yet or still about to sleep, the wake is not lost.
    TSYS::taskWake("test.wake");
    EXPECT_TRUE(eventually(s.passes, 2));
    TSYS::taskWake("test.wake");
    EXPECT_TRUE(eventually(s.passes, 3));
    TSYS::taskWake("test.none");  // no such task: nothing happens
    TSYS::taskDestroy("test.wake", &s.stop);
    EXPECT_FALSE(TSYS::taskPresent("test.wake"));
    EXPECT_EQ(s.passes, 3);
}

class TaskWakeSim : public ::testing::Test {
protected:
    void SetUp() override { TSYS::simClockStart(kStart); }
    void TearDown() override { TSYS::simClockStop(); }
    static constexpr int64_t kStart = 1000000000LL * 1000000;
    TSYS sys;
};

TEST_F(TaskWakeSim, ASleepEndsAtItsMomentAndAWakeCountsAsTheClocksWake) {
    Sleeper s;
    s.moments = {kStart + 5000000, kStart + 1000000};  // the second one is already past then
    TSYS::taskCreate("test.wake", 0, sleeperTask, &s);
    TSYS::simClockAdvance(0);  // the first pass, asleep to +5 s
    EXPECT_EQ(s.passes, 1);
    TSYS::simClockAdvance(4999999);
    EXPECT_EQ(s.passes, 1);
    // At +5 s: the second sleep's moment has passed, so it does not sleep; the third sleeps until
    // woken. An hour later it still sleeps.
    TSYS::simClockAdvance(1);
    EXPECT_EQ(s.passes, 3);
    TSYS::simClockAdvance(3600LL * 1000000);
    EXPECT_EQ(s.passes, 3);
    // Woken: the next advance waits until it has slept again.
    TSYS::taskWake("test.wake");
    TSYS::simClockAdvance(0);
    EXPECT_EQ(s.passes, 4);
    EXPECT_TRUE(TSYS::simClockAsleep("test.wake"));
    TSYS::taskDestroy("test.wake", &s.stop);
    EXPECT_FALSE(TSYS::taskPresent("test.wake"));
}

}  // namespace hosttest
