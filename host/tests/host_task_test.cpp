// Tasks: a stop request reaches a sleeping task at once, an invalid schedule never spins, a task
// that ignores its stop flag is reported without hanging the station, several threads destroying
// one task at once, and sleeping under the simulated clock.
#include <atomic>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace hosttest {

namespace {

struct Loop {
    std::string sched;
    int64_t per = 0;
    std::atomic<bool> stop{false};
    bool ignoreStop = false;
    std::atomic<int> passes{0};
    std::atomic<bool> release{false};
};

void* loopTask(void* arg) {
    Loop& l = *static_cast<Loop*>(arg);
    while (l.ignoreStop ? !l.release.load() : !l.stop) {
        l.passes++;
        TSYS::taskSleep(l.per, l.sched);
    }
    return nullptr;
}

TEST(Tasks, StopWakesADailyCronSleep) {
    TSYS sys;
    Loop l;
    l.sched = "1 0 * * *";
    TSYS::taskCreate("test.daily", 0, loopTask, &l);
    while (l.passes == 0) std::this_thread::yield();
    EXPECT_TRUE(TSYS::taskPresent("test.daily"));
    TSYS::taskDestroy("test.daily", &l.stop);  // returns long before 00:01
    EXPECT_FALSE(TSYS::taskPresent("test.daily"));
    EXPECT_EQ(l.passes, 1);
}

TEST(Tasks, InvalidScheduleDoesNotSpin) {
    TSYS sys;
    for (const char* bad : {"", "0", "61 * * * *", "* * *"}) {
        Loop l;
        l.sched = bad;
        TSYS::taskCreate("test.bad", 0, loopTask, &l);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        TSYS::taskDestroy("test.bad", &l.stop);
        EXPECT_EQ(l.passes, 1) << "schedule '" << bad << "'";
    }
    std::vector<TMess::SRec> recs;
    Mess->get(0, 0, recs, "test.bad", TMess::Warning);
    EXPECT_FALSE(recs.empty());
}

TEST(Tasks, UtilizationAndDuplicateNames) {
    TSYS sys;
    Loop l;
    l.per = 1000000;  // 1 ms
    TSYS::taskCreate("test.util", 0, loopTask, &l);
    EXPECT_THROW(TSYS::taskCreate("test.util", 0, loopTask, &l), TError);
    while (l.passes < 3) std::this_thread::yield();
    TSYS::taskDestroy("test.util", &l.stop);
    EXPECT_GE(TSYS::taskUtilizTm("test.util", true), 0.0);
}

TEST(Tasks, TaskThatIgnoresItsStopIsReported) {
    TSYS sys;
    Loop l;
    l.per = 1000000;
    l.ignoreStop = true;
    TSYS::taskCreate("test.stuck", 0, loopTask, &l);
    EXPECT_THROW(TSYS::taskDestroy("test.stuck", &l.stop, 1), TError);
    EXPECT_TRUE(TSYS::taskPresent("test.stuck"));
    l.release = true;
    TSYS::taskDestroy("test.stuck", &l.stop);
    EXPECT_FALSE(TSYS::taskPresent("test.stuck"));
}

TEST(Tasks, ManyThreadsDestroyingOneTaskJoinItOnce) {
    TSYS sys;
    for (int round = 0; round < 30; round++) {
        Loop l;
        l.sched = "1 0 * * *";
        TSYS::taskCreate("test.race", 0, loopTask, &l);
        while (l.passes == 0) std::this_thread::yield();
        std::atomic<int> errors{0};
        std::vector<std::thread> th;
        for (int i = 0; i < 4; i++)
            th.emplace_back([&] {
                try {
                    TSYS::taskDestroy("test.race", &l.stop);
                } catch (...) {
                    errors++;
                }
                // Each caller returns only once the task has ended.
                if (TSYS::taskPresent("test.race")) errors++;
            });
        for (std::thread& t : th) t.join();
        ASSERT_EQ(errors, 0) << "round " << round;
        EXPECT_EQ(l.passes, 1);
    }
    // The name is free again.
    Loop l;
    l.sched = "1 0 * * *";
    TSYS::taskCreate("test.race", 0, loopTask, &l);
    TSYS::taskDestroy("test.race", &l.stop);
}

// The simulated clock is process-wide: every test of it ends by stopping it.
class SimClock : public ::testing::Test {
protected:
    void SetUp() override { TSYS::simClockStart(kStart); }
    void TearDown() override { TSYS::simClockStop(); }
    static constexpr int64_t kStart = 1000000000LL * 1000000;  // 2001-09-09 01:46:40 UTC
    TSYS sys;
};

TEST_F(SimClock, HostTimeAndMessagesFollowIt) {
    EXPECT_TRUE(TSYS::simClockActive());
    EXPECT_EQ(TSYS::curTime(), kStart);
    EXPECT_EQ(TSYS::sysTm(), 1000000000);
    TSYS::simClockAdvance(1500000);
    EXPECT_EQ(TSYS::curTime(), kStart + 1500000);
    EXPECT_EQ(TSYS::sysTm(), 1000000001);
    Mess->put("test.sim", TMess::Info, "stamped");
    std::vector<TMess::SRec> recs;
    Mess->get(1000000001, 1000000001, recs, "test.sim");
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().mess, "stamped");
    EXPECT_EQ(recs.back().utime, 500000);
    TSYS::simClockStop();
    EXPECT_FALSE(TSYS::simClockActive());
    EXPECT_GT(TSYS::sysTm(), 1700000000);
}

// The second of sysTm is the second of curTime read just before it: a module's TIME_LOAD, an
// event's time and the archive's stamp of one moment agree. (time() lags gettimeofday() for a
// few milliseconds after each whole second, so the check watches two whole seconds go by.)
TEST(HostClock, SysTmIsTheSecondOfCurTime) {
    int64_t first = TSYS::curTime() / 1000000, crossed = 0;
    while (crossed < 2) {
        int64_t us = TSYS::curTime();
        time_t s = TSYS::sysTm();
        ASSERT_GE(int64_t(s), us / 1000000) << "sysTm behind curTime at " << us;
        ASSERT_LE(int64_t(s), TSYS::curTime() / 1000000);
        crossed = us / 1000000 - first;
    }
}

TEST_F(SimClock, SleepsEndAtTheirMomentAtAStopOrWithTheClock) {
    Loop l;
    l.per = 2000000000;  // 2 s
    TSYS::taskCreate("test.sim", 0, loopTask, &l);
    TSYS::simClockAdvance(0);  // the new task runs to its first sleep
    EXPECT_EQ(l.passes, 1);
    TSYS::simClockAdvance(1999999);
    EXPECT_EQ(l.passes, 1);
    TSYS::simClockAdvance(1);
    EXPECT_EQ(l.passes, 2);
    TSYS::simClockAdvance(60000000);  // 30 moments, each one served
    EXPECT_EQ(l.passes, 32);
    TSYS::taskDestroy("test.sim", &l.stop);  // wakes the simulated sleep at once
    EXPECT_FALSE(TSYS::taskPresent("test.sim"));

    // Back to the system clock: a simulated sleep ends and the next one is in system time.
    Loop w;
    w.per = 3600LL * 1000000000;
    TSYS::taskCreate("test.sim2", 0, loopTask, &w);
    TSYS::simClockAdvance(0);
    TSYS::simClockStop();
    while (w.passes < 2) std::this_thread::yield();
    TSYS::taskDestroy("test.sim2", &w.stop);
    EXPECT_EQ(w.passes, 2);
}

void* busyTask(void* arg) {
    Loop& l = *static_cast<Loop*>(arg);
    TSYS::taskSleep(l.per);
    l.passes++;
    while (!l.release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nullptr;
}

TEST_F(SimClock, AdvanceDoesNotWaitForeverForATaskThatStaysAwake) {
    std::vector<TMess::SRec> recs;
    Mess->get(0, 0, recs, "test.busy", TMess::Warning);
    size_t before = recs.size();
    Loop l;
    l.per = 1000000000;
    TSYS::taskCreate("test.busy", 0, busyTask, &l);
    TSYS::simClockAdvance(1000000);  // wakes it; it never sleeps again until released
    EXPECT_EQ(l.passes, 1);
    Mess->get(0, 0, recs, "test.busy", TMess::Warning);
    EXPECT_EQ(recs.size(), before + 1);
    l.release = true;
    TSYS::taskDestroy("test.busy", &l.stop);
}

}  // namespace

}  // namespace hosttest
