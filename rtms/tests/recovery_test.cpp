// The station's unattended recovery with a live controller, in simulated time: a sensor that
// goes away ends the acquisition task, and the station starts it again after a back-off of 1 s
// doubling to 60 s, until the sensor is back.
#include "restart.h"
#include "rtms_fixture.h"

namespace rtmsmodtest {
namespace {

constexpr time_t kDay = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr int64_t kUs = 1000000;

class RtmsRecovery : public RtmsTest {
protected:
    void SetUp() override {
        RtmsTest::SetUp();
        RestartManager::get().setPolicy(RestartPolicy());
    }
    void TearDown() override {
        RtmsTest::TearDown();
        RestartManager::get().setPolicy(RestartPolicy());
    }
    void startAt(time_t start) {
        c().cfg("ADDR").setS(sensor.addr());
        c().cfg("ZONES").setI(2);
        TSYS::simClockStart(start * kUs);
        c().start();
        TSYS::simClockAdvance(0);
    }
    // One simulated second: every task due in it has run its pass (or its start) when it returns.
    void second() { TSYS::simClockAdvance(kUs); }
    void message(uint8_t number) {
        Message m;
        m.number = number;
        m.frames = {{0x10, {4, 6}}};
        sensor.sendMessage(m);
    }
    int restarts() {
        int n = 0;
        for (auto& m : messages()) n += m.compare(0, 29, "Restarting the task, attempt ") == 0;
        return n;
    }
    XMLNode daqPage(const std::string& cmd, const std::string& path, const std::string& text = "") {
        XMLNode r(cmd);
        r.setAttr("path", path)->setAttr("user", "root")->setText(text);
        sys->daq().at().cntrCmd(&r);
        return r;
    }

    FakeSensor sensor;
};

TEST_F(RtmsRecovery, SensorAwayTenMinutesIsAcquiredAgainWithinOneBackOffStep) {
    startAt(kDay + 5);
    ASSERT_TRUE(waitFor([&] { return sensor.connected(); }));
    message(1);
    ASSERT_TRUE(waitFor([&] { return attr("COMMON", "NUMBER") == 1; }));

    sensor.setAway(true);
    // The task runs in real time between the simulated steps: let it see the cut first.
    ASSERT_TRUE(waitFor([&] { return countMessage("Disconnected") == 1; }));
    time_t awayAt = TSYS::sysTm();
    std::vector<time_t> restartTimes;
    while (TSYS::sysTm() < awayAt + 600) {
        int before = restarts();
        second();
        if (restarts() > before) restartTimes.push_back(TSYS::sysTm() - awayAt);
    }
    // The back-off: 1, 2, 4 ... 32 s, then every 60 s.
    ASSERT_GE(restartTimes.size(), 8u);
    std::vector<time_t> gaps;
    for (size_t i = 1; i < restartTimes.size(); i++) gaps.push_back(restartTimes[i] - restartTimes[i - 1]);
    EXPECT_EQ(std::vector<time_t>(gaps.begin(), gaps.begin() + 7),
              (std::vector<time_t>{2, 4, 8, 16, 32, 60, 60}));
    for (time_t g : gaps) EXPECT_LE(g, 60);
    EXPECT_NE(c().getStatus().find("restarting in"), std::string::npos) << c().getStatus();
    EXPECT_NE(c().getStatus().find(", attempt "), std::string::npos);
    EXPECT_TRUE(c().startStat());  // the controller stays started all along

    // Each scheduled restart names the first error, so a loop never hides it.
    int named = 0;
    for (auto& m : messages(TMess::Warning))
        named += m.find("restarting in") != std::string::npos && m.find("first error: ") != std::string::npos;
    EXPECT_GE(named, (int)restartTimes.size());

    sensor.setAway(false);
    time_t backAt = TSYS::sysTm();
    // The task ended at its last attempt; the first that finds the sensor keeps running.
    ASSERT_FALSE(c().taskRunning);
    while (!c().taskRunning && TSYS::sysTm() < backAt + 120) second();
    EXPECT_LE(TSYS::sysTm() - backAt, 60);
    ASSERT_TRUE(waitFor([&] { return sensor.connected(); }));
    message(2);
    EXPECT_TRUE(waitFor([&] { return attr("COMMON", "NUMBER") == 2; }));
    EXPECT_EQ(c().getStatus().find("restarting in"), std::string::npos);
}

TEST_F(RtmsRecovery, SwitchesLimitAndTheOperatorDecide) {
    struct Case {
        const char* name;
        bool stationOn, cntrOn;
        int maxAttempts;
        bool operatorStops;
        int restarts;        // within 20 simulated seconds of the first end
        const char* logged;  // a message that must be in the log
        const char* status;  // a text the status shows at the end ("" for none)
    } cases[] = {
        {"default: restarts go on", true, true, 0, false, 4, "restarting in 1 s, attempt 1", "restarting in"},
        {"controller's switch off", true, false, 0, false, 0,
         "restarting is switched off for this controller", ""},
        {"station's switch off", false, true, 0, false, 0, "restarting is switched off for the station", ""},
        {"gives up after two", true, true, 2, false, 2, "Gave up restarting after 2 attempts", "Gave up"},
        {"operator stops meanwhile", true, true, 0, true, 0, "restarting in 1 s, attempt 1", ""},
    };
    // One simulated clock through all cases (the station's restart task sleeps on it), each case
    // later than the one before.
    time_t at = kDay + 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RestartPolicy p;
        p.on = k.stationOn;
        p.maxAttempts = k.maxAttempts;
        RestartManager::get().setPolicy(p);
        c().cfg("RESTART").setB(k.cntrOn);
        msgMark = rawMessages().size();
        sensor.setAway(true);  // the first connection fails
        startAt(at += 1000);
        for (int i = 0; i < 30 && c().taskRunning; i++) second();
        ASSERT_FALSE(c().taskRunning);
        if (k.operatorStops) page("set", "/cntr/st/run_st", "0");
        for (int i = 0; i < 20; i++) second();
        EXPECT_EQ(restarts(), k.restarts);
        bool found = false;
        for (auto& m : messages()) found |= m.find(k.logged) != std::string::npos;
        EXPECT_TRUE(found) << k.logged;
        std::string st = c().getStatus();
        if (*k.status)
            EXPECT_NE(st.find(k.status), std::string::npos) << st;
        else
            EXPECT_EQ(st.find("restarting"), std::string::npos) << st;
        page("set", "/cntr/st/run_st", "0");
        sensor.setAway(false);
    }
}

TEST_F(RtmsRecovery, PolicyOnTheStationPageRefusesWhatIsOutOfRange) {
    EXPECT_EQ(daqPage("get", "/restart/cfg/MAX_DELAY").text(), "60");
    EXPECT_EQ(daqPage("get", "/restart/cfg/ON").text(), "1");
    struct Bad {
        const char* field;
        const char* text;
        const char* says;
    } bad[] = {
        {"MAX_DELAY", "0", "Field 'MAX_DELAY' wants an integer from 1 to 3600, not '0'."},
        {"MAX_DELAY", "3601", "Field 'MAX_DELAY' wants an integer from 1 to 3600, not '3601'."},
        {"MAX_ATTEMPTS", "-1", "Field 'MAX_ATTEMPTS' wants an integer from 0 to 1000000, not '-1'."},
        {"ON", "maybe", "Field 'ON' wants a boolean: 1 or 0 (also true/false, yes/no, on/off), not 'maybe'."},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        try {
            daqPage("set", std::string("/restart/cfg/") + b.field, b.text);
            ADD_FAILURE() << "accepted";
        } catch (TError& e) {
            EXPECT_EQ(e.mess, b.says);
        }
    }
    EXPECT_EQ(daqPage("get", "/restart/cfg/MAX_DELAY").text(), "60");
    daqPage("set", "/restart/cfg/MAX_DELAY", "30");
    EXPECT_EQ(RestartManager::get().policy().maxDelay, 30);
}

}  // namespace
}  // namespace rtmsmodtest
