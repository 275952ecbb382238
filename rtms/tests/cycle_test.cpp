// The acquisition task against a fake sensor, the long time rules in simulated time.
#include <dirent.h>
#include <sys/resource.h>

#include "rtms_fixture.h"

namespace rtmsmodtest {
namespace {

using RTMSMODULE::StConnecting;
using RTMSMODULE::StEnded;
using RTMSMODULE::StLate;
using RTMSMODULE::StReceiving;

constexpr time_t kDay = 1704067200;  // 2024-01-01 00:00:00 UTC, a whole multiple of 86400
constexpr int64_t kUs = 1000000;

class RtmsCycle : public RtmsTest {
protected:
    // A live controller on the fake sensor, started at simulated time `start`.
    void startAt(time_t start) {
        c().cfg("ADDR").setS(sensor.addr());
        c().cfg("ZONES").setI(2);
        TSYS::simClockStart(start * kUs);
        c().start();
    }
    // Simulated seconds on, then a few passes of the running task.
    void advance(int64_t sec) {
        TSYS::simClockAdvance(sec * kUs);
        if (c().taskRunning) morePasses();
    }
    void message(uint8_t number) {
        Message m;
        m.number = number;
        m.frames = {{0x10, {4, 6}}};
        sensor.sendMessage(m);
        ASSERT_TRUE(waitFor([&] { return attr("COMMON", "NUMBER") == number; }));
        // The task writes a message wholly under the lock: once we hold it, all of it is there.
        MtxAlloc res(c().enabledPrmsLock, true);
    }
    // Waits until the task sleeps in simulated time: moved on earlier, the clock would already
    // be past the moment the task then takes its next one from.
    bool asleep() {
        return waitFor([&] { return TSYS::simClockAsleep(c().nodePath('.', true)); });
    }
    bool ended() {
        return waitFor([&] { return !c().taskRunning; });
    }

    FakeSensor sensor;
};

TEST_F(RtmsCycle, StartUpRequestsInOrderAndStatus) {
    c().cfg("SELFTEST").setS("4");
    startAt(kDay + 100);
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));
    EXPECT_EQ(sensor.order(), (std::vector<uint8_t>{0xC1, 0x4C, 0x49, 0xC0, 0xD7, 0x4E}));
    EXPECT_TRUE(waitFor([&] { return attr("SELF", "MCU_BUILD") == 41; }));
    EXPECT_EQ(attr("SETUP", "ID"), 0x12);
    EXPECT_EQ(attr("SETUP", "CLASSES"), 4);
    EXPECT_EQ(attr("SETUP", "GAP"), 1);
    EXPECT_EQ(c().statusCode(), StReceiving);
    EXPECT_EQ(countMessage("Task Cycle start"), 1);
    EXPECT_NE(c().getStatus().find("Calculation with the period"), std::string::npos);
    c().stop();
    EXPECT_FALSE(c().taskRunning);
    EXPECT_EQ(c().statusCode(), RTMSMODULE::StStopped);
}

TEST_F(RtmsCycle, SelfTestAndTimeSetArmedOncePerDueMoment) {
    c().cfg("SELFTEST").setS("4");
    c().cfg("MSPERIOD").setI(65535);  // no data in this test: keep the lost-message end away
    startAt(kDay - 10);
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));
    ASSERT_EQ(sensor.count(0x4C), 1);
    ASSERT_EQ(sensor.count(0x49), 1);

    advance(10);  // 00:00 UTC: a self test (every 6 h) and a time set (every day)
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4C) == 2 && sensor.count(0x49) == 2; }));
    morePasses(20);
    EXPECT_EQ(sensor.count(0x4C), 2);
    EXPECT_EQ(sensor.count(0x49), 2);
    advance(1);
    advance(21598);  // 05:59:59
    EXPECT_EQ(sensor.count(0x4C), 2);
    advance(1);  // 06:00
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4C) == 3; }));
    morePasses(20);
    EXPECT_EQ(sensor.count(0x4C), 3);
    EXPECT_EQ(sensor.count(0x49), 2);
    EXPECT_EQ(sensor.count(0xC1), 1);  // one connection all along
    c().stop();
}

TEST_F(RtmsCycle, NoScheduledSelfTestStillOneAtStart) {
    c().cfg("SELFTEST").setS("0");
    c().cfg("SETTIME").setS("000");
    c().cfg("MSPERIOD").setI(65535);
    startAt(kDay - 5);
    ASSERT_TRUE(waitFor([&] { return sensor.count(0xD7) == 1; }));
    advance(5);
    morePasses(20);
    EXPECT_EQ(sensor.count(0x4C), 1);
    EXPECT_EQ(sensor.count(0x49), 0);
    EXPECT_EQ(sensor.count(0x4E), 0);
    c().stop();
}

TEST_F(RtmsCycle, LostMessagesEndTheTaskPastTheErrorCount) {
    struct {
        const char* mslost;
        int lastAlive;
    } cases[] = {{"2:5", 150}, {"2:0", 0}};
    uint8_t number = 0;
    for (auto& k : cases) {
        SCOPED_TRACE(k.mslost);
        c().cfg("MSLOST").setS(k.mslost);
        int syncs = sensor.count(0x4E);
        startAt(kDay + 1000);
        ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == syncs + 1; }));
        message(++number);
        if (k.lastAlive) advance(k.lastAlive);
        EXPECT_TRUE(c().taskRunning);
        advance(1);
        ASSERT_TRUE(ended());
        EXPECT_TRUE(c().startStat());
        EXPECT_EQ(c().statusCode(), StEnded);
        EXPECT_EQ(c().errorCode(), RTMSMODULE::ErrLost);
        EXPECT_EQ(countMessage("No data message for " + std::to_string(k.lastAlive + 1) +
                               " s: the acquisition ends"),
                  1);
        c().stop();
        TSYS::simClockStop();
    }
}

TEST_F(RtmsCycle, WarningOncePerSilenceUntilDataComeBack) {
    startAt(kDay + 1000);  // MSPERIOD 30, MSLOST 2:5: warning past 60 s
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));
    message(1);
    advance(60);
    EXPECT_EQ(c().statusCode(), StReceiving);
    advance(1);
    EXPECT_EQ(c().statusCode(), StLate);
    advance(20);
    const std::string warn = "No data message for 61 s (2 message periods)";
    EXPECT_EQ(countMessage(warn), 1);
    EXPECT_EQ(levelOf(warn), TMess::Warning);
    EXPECT_NE(c().getStatus().find("No data message for"), std::string::npos);
    EXPECT_EQ(call("getStatus").getI(), StLate);

    message(2);
    EXPECT_EQ(c().statusCode(), StReceiving);
    EXPECT_EQ(countMessage("Data messages come again"), 1);
    EXPECT_EQ(c().getStatus().find("No data message for"), std::string::npos);
    advance(61);
    EXPECT_EQ(countMessage(warn), 2);  // a new silence, a new warning
    c().stop();
}

TEST_F(RtmsCycle, TimeLoadIsTheTimeOfTheLastMessage) {
    startAt(kDay + 5000);
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));
    advance(7);
    message(1);
    EXPECT_EQ(attr("COMMON", "TIME_LOAD"), kDay + 5007);
    EXPECT_EQ(c().lastData(), kDay + 5007);
    c().stop();
}

TEST_F(RtmsCycle, ReconnectOneScheduleStepAfterDisconnected) {
    startAt(kDay + 2000);
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));
    sensor.dropClient();
    ASSERT_TRUE(waitFor([&] { return countMessage("Disconnected") == 1; }));
    EXPECT_EQ(levelOf("Disconnected"), TMess::Warning);
    EXPECT_EQ(c().statusCode(), StConnecting);
    EXPECT_EQ(sensor.accepted(), 1);
    ASSERT_TRUE(asleep());
    TSYS::simClockAdvance(1 * kUs);
    ASSERT_TRUE(waitFor([&] { return sensor.count(0xC1) == 2; }));
    EXPECT_EQ(sensor.accepted(), 2);
    ASSERT_TRUE(waitFor([&] { return c().statusCode() == StReceiving; }));
    EXPECT_EQ(c().errorCode(), RTMSMODULE::ErrDisconnected);  // the last failure is kept
    EXPECT_TRUE(messages(TMess::Error).empty());
    c().stop();
}

TEST_F(RtmsCycle, PastTheReconnectWindowTheTaskIdlesSilently) {
    c().cfg("SCHEDULE").setS("15");  // the next attempt comes after the 10 s reconnect window
    startAt(kDay + 3000);
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));
    sensor.dropClient();
    ASSERT_TRUE(waitFor([&] { return countMessage("Disconnected") == 1; }));
    ASSERT_TRUE(asleep());
    uint64_t before = c().passes();
    TSYS::simClockAdvance(15 * kUs);
    TSYS::simClockAdvance(15 * kUs);
    ASSERT_TRUE(waitFor([&] { return c().passes() >= before + 2; }));
    EXPECT_EQ(sensor.accepted(), 1);
    EXPECT_EQ(c().statusCode(), StConnecting);
    EXPECT_TRUE(c().taskRunning);
    EXPECT_EQ(c().errorCode(), RTMSMODULE::ErrWindow);
    EXPECT_EQ(countMessage("Disconnected"), 1);
    EXPECT_TRUE(messages(TMess::Error).empty());
    c().stop();
}

TEST_F(RtmsCycle, EmulationWritesOneMessagePerPeriod) {
    c().cfg("EMULATION").setS("1:90:60:20:30");
    c().cfg("ADDR").setS("nowhere");  // not used in emulation
    c().cfg("ZONES").setI(2);
    TSYS::simClockStart((kDay + 10) * kUs);
    c().start();
    ASSERT_TRUE(waitFor([&] { return attr("COMMON", "NUMBER") == 1; }));
    EXPECT_EQ(attr("SETUP", "SENS"), -1);
    EXPECT_EQ(attr("SELF", "MCU_REV"), -1);
    EXPECT_EQ(c().statusCode(), StReceiving);
    EXPECT_EQ(call("getDetectorData", {TVariant("head"), TVariant("zones")}).getI(), -3);
    TSYS::simClockAdvance(29 * kUs);
    EXPECT_EQ(attr("COMMON", "NUMBER"), 1);
    TSYS::simClockAdvance(1 * kUs);
    EXPECT_TRUE(waitFor([&] { return attr("COMMON", "NUMBER") == 2; }));
    c().stop();
}

// Failures that end the task at once; the controller stays started.
TEST_F(RtmsTest, FailuresThatEndTheTask) {
    struct {
        std::string addr;
        const char* mess;
        int err;
    } cases[] = {
        {"127.0.0.1", "Error address", RTMSMODULE::ErrAddress},
        {":300", "Error address", RTMSMODULE::ErrAddress},
        {"127.0.0.1:1", "Connection error", RTMSMODULE::ErrConnect},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.addr);
        c().cfg("ADDR").setS(k.addr);
        uint64_t before = c().passes();
        c().start();
        ASSERT_TRUE(waitFor([&] { return countMessage(k.mess) == 1 && !c().taskRunning; }));
        EXPECT_TRUE(c().startStat());
        EXPECT_EQ(levelOf(k.mess), TMess::Error);
        EXPECT_EQ(call("getStatus").getI(), StEnded);
        EXPECT_EQ(call("getError").getI(), k.err);
        if (k.err == RTMSMODULE::ErrAddress) {
            EXPECT_EQ(c().passes(), before);  // no pass at all
        }
        EXPECT_NE(c().getStatus().find("ended with the error"), std::string::npos);
        EXPECT_FALSE(c().rtmsConn);
        c().stop();
        msgMark = rawMessages().size();
    }
}

TEST_F(RtmsTest, MissingSetupParameterEndsAtTheSetupAnswer) {
    FakeSensor sensor;
    c().cfg("ADDR").setS(sensor.addr());
    c().enable();
    c().del("SETUP");
    c().start();
    ASSERT_TRUE(
        waitFor([&] { return countMessage("Work: error SETUP parameter") == 1 && !c().taskRunning; }));
    EXPECT_EQ(c().errorCode(), RTMSMODULE::ErrParameter);
    c().stop();
}

// A listener whose queue is full: a connect to it never completes its handshake. Returns the
// listener's port; the sockets to close afterwards are put in `fds`.
int neverAccepting(std::vector<int>& fds) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, (sockaddr*)&a, sizeof(a));
    ::listen(lfd, 0);
    socklen_t len = sizeof(a);
    getsockname(lfd, (sockaddr*)&a, &len);
    fds.push_back(lfd);
    for (int i = 0; i < 4; i++) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, (sockaddr*)&a, sizeof(a));
        fds.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ntohs(a.sin_port);
}

// While the task waits for a handshake that never completes, script calls that read the
// connection are answered: the connect does not hold the controller's lock.
TEST_F(RtmsTest, ScriptCallsAreAnsweredWhileTheConnectWaits) {
    std::vector<int> fds;
    c().cfg("ADDR").setS("127.0.0.1:" + std::to_string(neverAccepting(fds)));
    c().start();
    ASSERT_TRUE(waitFor([&] { return c().passes() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first pass is dialling
    std::vector<TVariant> args{TVariant("setup"), TVariant("zones")};
    EXPECT_EQ(c().objFuncCall("getDetectorData", args, "root").getI(), 0);
    // Answered before the connect gave up.
    EXPECT_EQ(countMessage("Connection error"), 0);
    EXPECT_TRUE(c().taskRunning);
    EXPECT_EQ(c().statusCode(), RTMSMODULE::StConnecting);
    c().stop();
    for (int f : fds) ::close(f);
}

// A peer that never completes the handshake (a listener whose queue is full): the connect gives
// up, "Connection error" ends the task and a stop is prompt, instead of the system's minutes.
TEST_F(RtmsTest, AnAddressThatNeverAnswersEndsWithConnectionError) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, (sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(::listen(lfd, 0), 0);
    socklen_t len = sizeof(a);
    getsockname(lfd, (sockaddr*)&a, &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, (sockaddr*)&a, sizeof(a));
        fillers.push_back(f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    c().cfg("ADDR").setS("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    c().start();
    EXPECT_TRUE(waitFor([&] { return countMessage("Connection error") == 1 && !c().taskRunning; }, 20));
    EXPECT_EQ(c().errorCode(), RTMSMODULE::ErrConnect);
    c().stop();
    for (int f : fillers) ::close(f);
    ::close(lfd);
}

// The next moment an idle connected task must look at the clock, by what is due.
TEST(RtmsDueSecond, EarliestOfWhatIsDue) {
    using Due = rtmsContr::DueState;
    const time_t t = kDay + 1000;
    auto st = [&](auto&& fill) {
        Due d;
        d.now = t;
        fill(d);
        return d;
    };
    struct Case {
        const char* what;
        Due in;
        time_t want;
    } cases[] = {
        {"nothing scheduled, no data yet", st([](Due&) {}), 0},
        {"a request waits to be sent", st([](Due& d) { d.requestArmed = true, d.selfInterval = 21600; }), t},
        {"the next self test", st([](Due& d) { d.selfInterval = 21600; }), kDay + 21600},
        {"the earlier of self test and time set",
         st([](Due& d) { d.selfInterval = 21600, d.syncInterval = 3600; }), kDay + 3600},
        {"a schedule armed this second comes next at its next multiple",
         st([](Due& d) { d.now = kDay, d.syncInterval = 3600; }), kDay + 3600},
        {"the first second past the warning threshold",
         st([](Due& d) { d.lastData = t - 1, d.msPeriod = 2, d.lostWarn = 3, d.lostError = 5; }), t - 1 + 7},
        {"warned already: the first second past the limit",
         st([](Due& d) { d.lastData = t - 1, d.msPeriod = 2, d.lostWarn = 3, d.lostError = 5, d.late = true; }),
         t - 1 + 11},
        {"no warning set: the limit",
         st([](Due& d) { d.lastData = t, d.msPeriod = 1, d.lostWarn = 0, d.lostError = 5; }), t + 6},
        {"the pending request's expiry",
         st([](Due& d) { d.lastData = t, d.msPeriod = 30, d.lostError = 5, d.requestSent = t - 2; }),
         t - 2 + RTMS::rtmsOS::kRequestExpirySec + 1},
    };
    for (const Case& c : cases) EXPECT_EQ(rtmsContr::dueSecond(c.in), c.want) << c.what;
}

// On the real clock an idle connected task waits for its next due moment; an operator who
// lowers the warning threshold meanwhile is not left waiting for the old one.
TEST_F(RtmsTest, ChangedLostThresholdWakesTheWaitingTask) {
    FakeSensor sensor;
    c().cfg("ADDR").setS(sensor.addr());
    c().cfg("ZONES").setI(2);
    c().cfg("MSPERIOD").setI(1);
    c().cfg("MSLOST").setS("0:1000");  // no warning, the limit far off
    c().start();
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));
    Message m;
    m.number = 1;
    m.frames = {{0x10, {4, 6}}};
    sensor.sendMessage(m);
    ASSERT_TRUE(waitFor([&] { return attr("COMMON", "NUMBER") == 1; }));
    c().cfg("MSLOST").setS("1:1000");
    EXPECT_TRUE(waitFor([&] { return c().statusCode() == StLate; }));
    c().stop();
}

// A station asked for more controllers than its descriptors allow refuses the start with the
// limit named; the controller that runs goes on.
TEST_F(RtmsTest, StartRefusedNearTheDescriptorLimitNamesIt) {
    FakeSensor sensor;
    tp().add("c2");
    auto& c2 = dynamic_cast<rtmsContr&>(tp().at("c2").at());
    for (rtmsContr* k : {&c(), &c2}) {
        k->cfg("ADDR").setS(sensor.addr());
        k->cfg("ZONES").setI(2);
    }
    c2.start();
    ASSERT_TRUE(waitFor([&] { return c2.statusCode() == StReceiving || c2.statusCode() == StConnecting; }));

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    long open = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) open++;
        closedir(d);
    }
    rlimit low = saved;
    low.rlim_cur = rlim_t(open + 8);  // well inside what the station keeps for itself
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::string err;
    try {
        c().start();
    } catch (TError& e) {
        err = e.mess;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_NE(err.find("The acquisition cannot start"), std::string::npos) << err;
    EXPECT_NE(err.find("RLIMIT_NOFILE " + std::to_string(open + 8)), std::string::npos) << err;
    EXPECT_FALSE(c().startStat());
    EXPECT_TRUE(c2.taskRunning);

    c().start();  // with the limit back, it starts
    EXPECT_TRUE(c().startStat());
    c().stop();
    c2.stop();
}

// The attributes a data message writes are found anew at every start: a controller enabled
// again with more zones writes the new zones' parameters, not the ones it had before.
TEST_F(RtmsTest, ZonesOfANewEnableGetTheMessagesOfTheNextStart) {
    FakeSensor sensor;
    c().cfg("ADDR").setS(sensor.addr());
    c().cfg("ZONES").setI(2);
    c().start();
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));
    Message m;
    m.number = 1;
    m.zones = 3;
    m.frames = {{0x10, {4, 6, 8}}};
    sensor.sendMessage(m);
    ASSERT_TRUE(waitFor([&] { return attr("COMMON", "NUMBER") == 1; }));
    {
        MtxAlloc res(c().enabledPrmsLock, true);  // the whole message is there once we hold it
        EXPECT_EQ(attr("ZONE2", "VOLUME"), 6);
        EXPECT_FALSE(c().present("ZONE3"));
    }
    c().stop();

    c().disable();
    c().cfg("ZONES").setI(3);
    c().enable();
    c().start();
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 2; }));
    m.number = 2;
    m.frames = {{0x10, {5, 7, 9}}};
    sensor.sendMessage(m);
    ASSERT_TRUE(waitFor([&] { return attr("COMMON", "NUMBER") == 2; }));
    MtxAlloc res(c().enabledPrmsLock, true);  // the whole message is there once we hold it
    EXPECT_EQ(attr("ZONE1", "VOLUME"), 5);
    EXPECT_EQ(attr("ZONE3", "VOLUME"), 9);
    EXPECT_EQ(attr("ZONE3", "NUMBER"), 3);
    res.unlock();
    c().stop();
}

}  // namespace
}  // namespace rtmsmodtest
