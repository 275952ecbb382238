// The controller skeleton on a small module of its own: schedule rule, status texts, the
// enabled-parameter list, the enable rules, the task's shape (start-up, pass results, end step,
// errors of any kind, the last pass after a stop) and operators changing one controller at once.
#include <daq_skeleton.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hostint.h"

namespace {

using namespace OSCADA;

class SkContr;

const DAQSkel::ModuleIdentity kSkel{
    "Skel",     "Skeleton", "Test module.", "system", "SkPrm_", ":Skel", "Standard",
    "Schedule", "1",        "Priority",     "3",      false,    true};

class SkPrm : public DAQSkel::PrmSkel<SkContr> {
public:
    using DAQSkel::PrmSkel<SkContr>::PrmSkel;
};

class SkContr : public DAQSkel::ContrSkel<SkPrm, double> {
public:
    SkContr(const std::string& id, const std::string& db, TElem* el) : ContrSkel(id, db, el, kSkel) {}
    using ContrSkel::schedulePeriod;

    // What a start-up step or a pass does: its result, or an exception of some kind.
    enum Step { Ok, No, Sleep, Continue, End, ThrowStd, ThrowTError, ThrowInt };

    // Set while the task does not run; read by the task.
    Step prepare = Ok, begin = Ok, end = Ok;
    std::vector<Step> script{Sleep};  // the passes in turn; the last one repeats

    std::atomic<int> passes{0}, passesAfterStop{0}, prepares{0}, begins{0}, ends{0};
    std::atomic<bool> runningAtEnd{false};

protected:
    void start_() override {
        checkEnabledPrms();
        schedulePeriod();
        taskStart();
    }
    void stop_() override { taskStop(); }

    static bool act(Step s) {
        switch (s) {
            case ThrowStd:
                throw std::runtime_error("no memory for the buffer");
            case ThrowTError:
                throw TError("Skel.source", "The device went away.");
            case ThrowInt:
                throw 42;
            default:
                return s != No;
        }
    }
    bool taskPrepare() override {
        prepares++;
        return act(prepare);
    }
    bool taskBegin() override {
        begins++;
        return act(begin);
    }
    DAQSkel::PassResult pass() override {
        Step s = script[std::min<size_t>(passes, script.size() - 1)];
        passes++;
        if (stopRequest) passesAfterStop++;
        act(s);
        return s == Continue ? DAQSkel::PassResult::Continue
               : s == End    ? DAQSkel::PassResult::End
                             : DAQSkel::PassResult::Sleep;
    }
    void taskEnd() override {
        ends++;
        runningAtEnd = taskRunning.load();
        act(end);
    }
};

class SkType : public DAQSkel::TypeSkel<SkContr> {
public:
    SkType() : TypeSkel(kSkel, "test") {}
};

class SkeletonTest : public ::testing::Test {
protected:
    void SetUp() override {
        sys = std::make_unique<TSYS>();
        sys->daq().at().modAdd(new SkType());
        tp().add("c1");
        c().add("p1");
    }
    TTypeDAQ& tp() { return sys->daq().at().at("Skel").at(); }
    SkContr& c() { return dynamic_cast<SkContr&>(tp().at("c1").at()); }
    SkPrm& p(const std::string& id = "p1") { return dynamic_cast<SkPrm&>(c().at(id).at()); }
    std::unique_ptr<TSYS> sys;
};

TEST_F(SkeletonTest, ScheduleTextGivesPeriodOrCron) {
    struct Case {
        const char* sched;
        double periodNs;
    } cases[] = {{"10", 10e9}, {"0.5", 5e8},  {"-5", 0},     {"1 0 * * *", 0},
                 {"abc", 0},   {"1e-3", 1e6}, {"1e-7", 1e6}, {"1e308", 1e18}};
    for (auto& k : cases) {
        c().cfg("SCHEDULE").setS(k.sched);
        c().schedulePeriod();
        EXPECT_DOUBLE_EQ(c().period(), k.periodNs) << k.sched;
        EXPECT_EQ(c().cron(), k.sched);
    }
}

TEST_F(SkeletonTest, StatusTextsByState) {
    EXPECT_EQ(c().getStatus(), "Disabled. ");
    p().enable();
    c().cfg("SCHEDULE").setS("10");
    c().start();
    std::string st = c().getStatus();
    EXPECT_EQ(st.find("Started. "), 0u) << st;
    EXPECT_NE(st.find("Calculation with the period: 10s. "), std::string::npos) << st;
    EXPECT_NE(st.find("Spent time: "), std::string::npos) << st;
    c().stop();
    EXPECT_EQ(c().getStatus(), "Enabled. ");

    c().cfg("SCHEDULE").setS("1 0 * * *");
    c().start();
    st = c().getStatus();
    std::string next = atm2s(TSYS::cron("1 0 * * *"), "%d-%m-%Y %R");
    EXPECT_NE(st.find("Next calculation by the cron '" + next + "'. "), std::string::npos) << st;
    EXPECT_NE(next.find("00:01"), std::string::npos);
    c().stop();
}

TEST_F(SkeletonTest, EnabledListHoldsEachParameterOnce) {
    c().add("p2");
    c().prmEn(&p(), true);
    c().prmEn(&p(), true);
    EXPECT_EQ(c().enabledPrms.size(), 1u);
    c().prmEn(&p("p2"), false);  // not in the list
    EXPECT_EQ(c().enabledPrms.size(), 1u);
    c().prmEn(&p(), false);
    EXPECT_TRUE(c().enabledPrms.empty());

    p("p2").enable();
    p().enable();
    ASSERT_EQ(c().enabledPrms.size(), 2u);
    EXPECT_EQ(&c().enabledPrms[0].at(), &p("p2"));  // in order of enabling
}

TEST_F(SkeletonTest, EnableRulesWhileStarted) {
    c().add("p2");
    EXPECT_THROW(c().start(), TError);  // nothing enabled
    EXPECT_FALSE(c().startStat());
    p().enable();
    c().start();
    try {
        p().disable();
        FAIL() << "disable of a started controller's parameter passed";
    } catch (TError& e) {
        EXPECT_EQ(e.mess, "Controller is started.");
        EXPECT_EQ(e.cat, p().nodePath());
    }
    EXPECT_TRUE(p().enableStat());
    EXPECT_THROW(p("p2").enable(), TError);
    EXPECT_FALSE(p("p2").enableStat());
    c().stop();
    p("p2").enable();
    EXPECT_EQ(c().enabledPrms.size(), 2u);
}

TEST_F(SkeletonTest, TaskMakesExactlyOneMorePassAfterStop) {
    p().enable();
    c().cfg("SCHEDULE").setS("1 0 29 2 *");  // one pass now, the next one on a 29 February
    c().start();
    while (c().passes == 0) std::this_thread::yield();
    EXPECT_TRUE(c().taskRunning);
    c().stop();
    EXPECT_EQ(c().passes, 2);
    EXPECT_EQ(c().passesAfterStop, 1);
    EXPECT_FALSE(c().taskRunning);
    EXPECT_FALSE(c().calcActive);
}

// The same module under the simulated clock: a task sleeps in simulated time, so each step is
// exact and nothing waits in real time.
class SkeletonTaskTest : public SkeletonTest {
protected:
    void SetUp() override {
        TSYS::simClockStart(1700000000LL * 1000000);
        SkeletonTest::SetUp();
        p().enable();
        c().cfg("SCHEDULE").setS("10");
        // These tests follow one task to its end; the station's restart after a failure is
        // tested on its own.
        c().cfg("RESTART").setB(false);
    }
    void TearDown() override {
        sys.reset();
        TSYS::simClockStop();
    }
    // Starts the controller and waits until its task sleeps or has ended.
    void startAndSettle() {
        c().start();
        TSYS::simClockAdvance(0);
    }
    // The error messages (level 4 and up) of `cat` logged after `since` of them.
    std::vector<TMess::SRec> errors(const std::string& cat, size_t since = 0) {
        std::vector<TMess::SRec> recs;
        Mess->get(0, 0, recs, cat, TMess::Error);
        recs.erase(recs.begin(), recs.begin() + std::min(since, recs.size()));
        return recs;
    }
};

TEST_F(SkeletonTaskTest, EveryWayOutLeavesTheFlagsAsAfterANormalEnd) {
    using S = SkContr::Step;
    struct Case {
        const char* name;
        S prepare, begin, end;
        std::vector<S> script;
        int prepares, begins, passes, ends;
        const char* errCat;  // "" for none, "cntr" for the controller's node path
        const char* errText;
    } cases[] = {
        {"prepare refuses", S::No, S::Ok, S::Ok, {S::Sleep}, 1, 0, 0, 0, "", ""},
        {"prepare throws",
         S::ThrowStd,
         S::Ok,
         S::Ok,
         {S::Sleep},
         1,
         0,
         0,
         0,
         "cntr",
         "no memory for the buffer"},
        {"begin refuses", S::Ok, S::No, S::Ok, {S::Sleep}, 1, 1, 0, 1, "", ""},
        {"begin throws",
         S::Ok,
         S::ThrowTError,
         S::Ok,
         {S::Sleep},
         1,
         1,
         0,
         1,
         "Skel.source",
         "The device went away."},
        {"pass ends", S::Ok, S::Ok, S::Ok, {S::End}, 1, 1, 1, 1, "", ""},
        {"continue, then end",
         S::Ok,
         S::Ok,
         S::Ok,
         {S::Continue, S::Continue, S::Continue, S::End},
         1,
         1,
         4,
         1,
         "",
         ""},
        {"pass throws std",
         S::Ok,
         S::Ok,
         S::Ok,
         {S::Sleep, S::ThrowStd},
         1,
         1,
         2,
         1,
         "cntr",
         "no memory for the buffer"},
        {"pass throws TError",
         S::Ok,
         S::Ok,
         S::Ok,
         {S::ThrowTError},
         1,
         1,
         1,
         1,
         "Skel.source",
         "The device went away."},
        {"pass throws a non-exception",
         S::Ok,
         S::Ok,
         S::Ok,
         {S::ThrowInt},
         1,
         1,
         1,
         1,
         "cntr",
         "Unknown error."},
        {"end throws", S::Ok, S::Ok, S::ThrowStd, {S::End}, 1, 1, 1, 1, "cntr", "no memory for the buffer"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string cat = std::string(k.errCat) == "cntr" ? c().nodePath() : k.errCat;
        size_t before = errors(cat.empty() ? "*" : cat).size();
        c().prepare = k.prepare;
        c().begin = k.begin;
        c().end = k.end;
        c().script = k.script;
        c().prepares = c().begins = c().passes = c().ends = 0;
        startAndSettle();
        TSYS::simClockAdvance(10000000);  // a sleeping pass runs again here
        // Passes that go on at once do not hold the clock: wait for a chain of them to end.
        while (c().ends < k.ends || (k.ends && c().taskRunning)) std::this_thread::yield();
        EXPECT_EQ(c().prepares, k.prepares);
        EXPECT_EQ(c().begins, k.begins);
        EXPECT_EQ(c().passes, k.passes);
        EXPECT_EQ(c().ends, k.ends);
        if (k.ends) {
            EXPECT_TRUE(c().runningAtEnd);
        }
        EXPECT_FALSE(c().taskRunning);
        EXPECT_FALSE(c().calcActive);
        EXPECT_TRUE(c().startStat());  // the task ended, the controller stays started
        if (!cat.empty()) {
            std::vector<TMess::SRec> recs = errors(cat, before);
            ASSERT_EQ(recs.size(), 1u);
            EXPECT_EQ(recs[0].level, TMess::Error);
            EXPECT_EQ(recs[0].mess, k.errText);
        }

        // A stop and a start give the controller a task again.
        c().stop();
        c().prepare = c().begin = c().end = S::Ok;
        c().script = {S::Sleep};
        c().passes = 0;
        startAndSettle();
        EXPECT_EQ(c().passes, 1);
        EXPECT_TRUE(c().taskRunning);
        TSYS::simClockAdvance(10000000);
        EXPECT_EQ(c().passes, 2);
        c().stop();
        EXPECT_FALSE(c().taskRunning);
    }
}

TEST_F(SkeletonTaskTest, PassResultsAndTheLastPassAfterAStop) {
    using S = SkContr::Step;
    // Sleep: one pass at each moment of the period, and exactly one after the stop.
    startAndSettle();
    EXPECT_EQ(c().passes, 1);
    TSYS::simClockAdvance(9999999);
    EXPECT_EQ(c().passes, 1);
    TSYS::simClockAdvance(1);
    EXPECT_EQ(c().passes, 2);
    TSYS::simClockAdvance(30000000);
    EXPECT_EQ(c().passes, 5);
    c().stop();
    EXPECT_EQ(c().passes, 6);
    EXPECT_EQ(c().passesAfterStop, 1);
    EXPECT_EQ(c().ends, 1);
    EXPECT_FALSE(c().taskRunning);

    // A pass that ends the task on its own is the last one even when a stop follows.
    c().script = {S::Sleep, S::End};
    c().passes = c().passesAfterStop = 0;
    startAndSettle();
    TSYS::simClockAdvance(10000000);
    EXPECT_EQ(c().passes, 2);
    c().stop();
    EXPECT_EQ(c().passes, 2);
    EXPECT_EQ(c().passesAfterStop, 0);
}

TEST_F(SkeletonTaskTest, TaskThatNeverSleepsDoesNotHoldTheClock) {
    // Passes that go on at once count as settled: the clock moves on without waiting for a sleep.
    using S = SkContr::Step;
    c().script = {S::Continue};
    std::vector<TMess::SRec> recs;
    Mess->get(0, 0, recs, c().nodePath('.', true), TMess::Warning);
    size_t before = recs.size();
    startAndSettle();
    TSYS::simClockAdvance(151000000);
    EXPECT_EQ(TSYS::sysTm(), 1700000151);
    EXPECT_GT(c().passes, 0);
    c().stop();
    // One more pass after the stop; the pass under way when it came may have seen it too.
    EXPECT_GE(c().passesAfterStop, 1);
    EXPECT_LE(c().passesAfterStop, 2);
    recs.clear();
    Mess->get(0, 0, recs, c().nodePath('.', true), TMess::Warning);
    EXPECT_EQ(recs.size(), before);
}

TEST_F(SkeletonTaskTest, TaskSlotHeldByModuleCodeKeepsTheTaskOff) {
    c().taskRunning = true;  // as a module does while it uses the task's resources itself
    startAndSettle();
    EXPECT_EQ(c().prepares, 0);
    EXPECT_EQ(c().passes, 0);
    EXPECT_TRUE(c().taskRunning);  // untouched by the task that found the slot taken
    c().stop();
    c().taskRunning = false;
    startAndSettle();
    EXPECT_EQ(c().passes, 1);
    c().stop();
}

TEST_F(SkeletonTaskTest, PeriodAndCronScheduleFollowTheSimulatedClock) {
    // A period of 0.25 s on its grid: passes at each quarter second.
    c().cfg("SCHEDULE").setS("0.25");
    startAndSettle();
    EXPECT_EQ(c().passes, 1);
    TSYS::simClockAdvance(1000000);
    EXPECT_EQ(c().passes, 5);
    EXPECT_EQ(TSYS::curTime(), 1700000001LL * 1000000);
    EXPECT_EQ(TSYS::sysTm(), 1700000001);
    c().stop();

    // A cron of minute 5 of every hour: a day of simulated time gives 24 passes, each at its moment.
    c().cfg("SCHEDULE").setS("5 * * * *");
    c().passes = 0;
    startAndSettle();
    EXPECT_EQ(c().passes, 1);
    time_t first = TSYS::cron("5 * * * *");
    TSYS::simClockAdvance(((int64_t)first - TSYS::sysTm()) * 1000000 - 1);
    EXPECT_EQ(c().passes, 1);
    TSYS::simClockAdvance(1);
    EXPECT_EQ(c().passes, 2);
    EXPECT_EQ(TSYS::sysTm(), first);
    TSYS::simClockAdvance(86400LL * 1000000);
    EXPECT_EQ(c().passes, 26);
    std::string st = c().getStatus();
    EXPECT_NE(st.find(atm2s(first + 86400 + 3600, "%d-%m-%Y %R")), std::string::npos) << st;
    c().stop();
    EXPECT_EQ(c().passes, 27);
}

TEST_F(SkeletonTest, OperatorsChangingOneControllerAtOnce) {
    // Several control clients loop over start, stop, enable and disable of one controller; the
    // life cycle stays whole and the controller can still be started and stopped afterwards.
    p().setToEnable(true);
    p().enable();
    c().cfg("SCHEDULE").setS("0.001");
    c().cfg("ENABLE").setB(true);
    const char* reqs[] = {"<set node='DAQ.Skel.c1' path='/cntr/st/run_st' user='root'>1</set>",
                          "<set node='DAQ.Skel.c1' path='/cntr/st/run_st' user='root'>0</set>",
                          "<set node='DAQ.Skel.c1' path='/cntr/st/en_st' user='root'>1</set>",
                          "<set node='DAQ.Skel.c1' path='/cntr/st/en_st' user='root'>0</set>",
                          "<get node='DAQ.Skel.c1' path='/cntr/st/status' user='root'/>"};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; i++)
        clients.emplace_back([&, i] {
            for (int n = 0; n < 60; n++) {
                XMLNode rep;
                rep.load(processRequest(reqs[(i + n) % 5]));
                if (rep.attr("rez") != "0" && failures++ == 0) ADD_FAILURE() << rep.text();
            }
        });
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(failures, 0);

    // Whatever state the last request left, the stored flags agree with it.
    EXPECT_EQ(c().cfg("START").getB(), c().startStat());
    EXPECT_EQ(c().cfg("ENABLE").getB(), c().enableStat());
    int passes = c().passes;
    c().start();
    while (c().passes < passes + 2) std::this_thread::yield();
    c().stop();
    EXPECT_FALSE(c().taskRunning);
    EXPECT_FALSE(TSYS::taskPresent(c().nodePath('.', true)));
    stationStart();
    stationStop();
    EXPECT_FALSE(c().startStat());
}

TEST_F(SkeletonTest, ControllerBeingDeletedIsNotStartedAgain) {
    p().enable();
    AutoHD<TController> held = tp().at("c1");
    tp().del("c1");
    EXPECT_THROW(held.at().start(), TError);
    EXPECT_FALSE(held.at().startStat());
}

TEST_F(SkeletonTest, NewControllerNamesItsParametersTable) {
    EXPECT_EQ(c().cfg("PRM_BD").getS(), "SkPrm_c1");
    EXPECT_EQ(c().objName(), "TCntrNode:TController:Skel");
    EXPECT_EQ(c().priority, 0);
    c().cfg("PRIOR").setI(7);
    EXPECT_EQ(c().priority, 7);
}

}  // namespace

namespace {

// The station restarts a task that ended by itself (every way out of a failure), never one that
// was asked to stop.
TEST_F(SkeletonTaskTest, AFailedTaskIsRestartedAndAStoppedOneIsNot) {
    using S = SkContr::Step;
    c().cfg("RESTART").setB(true);
    struct Case {
        const char* name;
        S begin;
        std::vector<S> script;
        bool stop;     // the operator stops the running task
        int prepares;  // tasks made within 3.5 simulated seconds: at 0, then 1 s and 2 s later
    } cases[] = {
        {"pass ends", S::Ok, {S::End}, false, 3},
        {"pass throws", S::Ok, {S::ThrowTError}, false, 3},
        {"begin refuses", S::No, {S::Sleep}, false, 3},
        {"stopped while it runs", S::Ok, {S::Sleep}, true, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c().begin = k.begin;
        c().script = k.script;
        c().prepares = 0;
        startAndSettle();
        if (k.stop) c().stop();
        for (int i = 0; i < 7; i++) TSYS::simClockAdvance(500000);
        EXPECT_EQ(c().prepares, k.prepares);
        c().stop();
    }
}

}  // namespace
