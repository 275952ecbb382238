// Tasks: a stop request reaches a sleeping task at once, an invalid schedule never spins, and a
// task that ignores its stop flag is reported without hanging the station.
#include <atomic>
#include <thread>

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

}  // namespace

}  // namespace hosttest
