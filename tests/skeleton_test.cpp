// The controller skeleton on a small module of its own: schedule rule, status texts, the
// enabled-parameter list, the enable rules and the task's last pass.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <daq_skeleton.h>

namespace {

using namespace OSCADA;

class SkContr;

const DAQSkel::ModuleIdentity kSkel{"Skel", "Skeleton", "Test module.", "system", "SkPrm_", ":Skel", "Standard",
                                    "Schedule", "1", "Priority", "3", false, true};

class SkPrm : public DAQSkel::PrmSkel<SkContr> {
public:
    using DAQSkel::PrmSkel<SkContr>::PrmSkel;
};

class SkContr : public DAQSkel::ContrSkel<SkPrm, double> {
public:
    SkContr(const std::string& id, const std::string& db, TElem* el) : ContrSkel(id, db, el, kSkel) {}
    using ContrSkel::schedulePeriod;

    std::atomic<int> passes{0}, passesAfterStop{0};

protected:
    void start_() override {
        checkEnabledPrms();
        schedulePeriod();
        taskStart();
    }
    void stop_() override { taskStop(); }
    bool pass() override {
        passes++;
        if (stopRequest) passesAfterStop++;
        return true;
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
    } cases[] = {{"10", 10e9}, {"0.5", 5e8}, {"-5", 0}, {"1 0 * * *", 0}, {"abc", 0}, {"1e-3", 1e6}};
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

TEST_F(SkeletonTest, NewControllerNamesItsParametersTable) {
    EXPECT_EQ(c().cfg("PRM_BD").getS(), "SkPrm_c1");
    EXPECT_EQ(c().objName(), "TCntrNode:TController:Skel");
    EXPECT_EQ(c().priority, 0);
    c().cfg("PRIOR").setI(7);
    EXPECT_EQ(c().priority, 7);
}

}  // namespace
