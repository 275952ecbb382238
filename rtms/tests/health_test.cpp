// Detector health: each rule's set and clear at its boundary at message periods of 5, 30 and
// 60 s (message time is simulated: the rules take the message's time), the thresholds' checks,
// and a live controller's HEALTH, quality, events and the operator's forcing.
#include "events.h"
#include "rtms_fixture.h"

namespace rtmsmodtest {
namespace {

using RTMSMODULE::HealthCfg;
using RTMSMODULE::ZoneHealth;
using namespace RTMSMODULE;

struct Sample {
    int64_t volume, occupancy;
};

TEST(RtmsHealthRules, EachRuleSetsAndClearsAtItsBoundaryAtAnyPeriod) {
    const HealthCfg cfg;  // the defaults
    struct Rule {
        int rule;
        // The messages that hold the condition and those that end it (k: the message's index in
        // its phase, from 0); the baseline before the set phase.
        Sample base;
        std::function<Sample(int k, int period)> set, clear;
        bool countRule;  // sets on its count of events (jumps), not on a span of time
    } rules[] = {
        {RuleNoHits,
         {5, 10},
         [](int k, int) {
             return Sample{0, 10 + (k & 1)};
         },
         [](int k, int) {
             return Sample{5, 10 + (k & 1)};
         },
         false},
        // Chatter: one vehicle per 30 s above the 40 of the default, at this period.
        {RuleChatter,
         {5, 10},
         [](int k, int p) {
             return Sample{(41 * p + 29) / 30, 10 + (k & 1)};
         },
         [](int k, int) {
             return Sample{1, 10 + (k & 1)};
         },
         false},
        {RuleLockedOn,
         {5, 10},
         [](int, int) {
             return Sample{5, 1000};
         },
         [](int k, int) {
             return Sample{5, 10 + (k & 1)};
         },
         false},
        // No change: the same occupancy; the run includes the message before the first repeat.
        {RuleNoChange,
         {5, 11},
         [](int, int) {
             return Sample{5, 20};
         },
         [](int k, int) {
             return Sample{5, 21 + (k & 1)};
         },
         false},
        // Spikes: every message jumps by 30 % (the third, which sets, to 40 %); quiet
        // afterwards, staying at 40 %.
        {RuleSpike,
         {5, 100},
         [](int k, int) {
             return Sample{5, k & 1 ? 100 : 400};
         },
         [](int, int) {
             return Sample{5, 400};
         },
         true},
    };
    for (int period : {5, 30, 60}) {
        for (const Rule& r : rules) {
            SCOPED_TRACE(std::string(healthRuleName(r.rule)) + " at " + std::to_string(period) + " s");
            const HealthCfg::Rule& rc = cfg.rule[r.rule];
            ZoneHealth z;
            time_t t = 1704067200;
            auto feed = [&](Sample s) {
                t += period;
                return z.step(cfg, t, period, s.volume, s.occupancy);
            };
            feed(r.base);
            // Set: the first message whose span exceeds the set time (for no change the span
            // begins with the first message of the unchanged value), or the count-th jump.
            int setAt = r.countRule ? rc.count : rc.setT / period + 1;
            for (int k = 0; k < setAt - 1; k++) {
                EXPECT_EQ(feed(r.set(k, period)), 0u) << "message " << k;
                ASSERT_FALSE(z.active(r.rule)) << "message " << k;
            }
            EXPECT_EQ(feed(r.set(setAt - 1, period)), 1u << r.rule);
            EXPECT_EQ(z.activeMask(), 1u << r.rule);
            // Clear: the condition absent for longer than the clear time.
            int clearAt = rc.clearT / period + 1;
            for (int k = 0; k < clearAt - 1; k++) {
                feed(r.clear(k, period));
                ASSERT_TRUE(z.active(r.rule)) << "clear message " << k;
            }
            EXPECT_EQ(feed(r.clear(clearAt - 1, period)), 1u << r.rule);
            EXPECT_EQ(z.activeMask(), 0u);
        }
    }
}

TEST(RtmsHealthRules, ConditionsAtTheirEdges) {
    HealthCfg cfg;
    // Chatter: exactly 40 per 30 s is no chatter; one more is.
    for (int64_t vol : {40, 41}) {
        ZoneHealth z;
        time_t t = 1000;
        for (int k = 0; k < 20; k++) z.step(cfg, t += 30, 30, vol, 10 + (k & 1));
        EXPECT_EQ(z.active(RuleChatter), vol == 41) << vol;
    }
    // Spikes further apart than the window holds never add up; a jump of 24.9 % is none.
    struct {
        int every;
        int jump;
        bool sets;
    } spikes[] = {{1, 250, true}, {1, 249, false}, {3, 300, false}, {2, 300, true}};
    for (auto& s : spikes) {
        ZoneHealth z;
        time_t t = 1000;
        int64_t occ = 10;
        for (int k = 1; k <= 12; k++) {
            if (k % s.every == 0) occ = occ == 10 ? 10 + s.jump : 10;
            z.step(cfg, t += 60, 60, 5, occ);
        }
        EXPECT_EQ(z.active(RuleSpike), s.sets) << s.every << " " << s.jump;
    }
    // Occupancy 0 that never changes is an empty road, not a stuck detector.
    ZoneHealth z;
    time_t t = 1000;
    for (int k = 0; k < 3000; k++) z.step(cfg, t += 60, 60, 1, 0);
    EXPECT_FALSE(z.active(RuleNoChange));
}

TEST(RtmsHealthRules, ThresholdTextsOutsideTheirRangesAreRefused) {
    struct {
        int rule;
        const char* text;
        bool ok;
    } cases[] = {
        {RuleNoHits, "14400:300", true},   {RuleNoHits, "0:300", false},   {RuleNoHits, "604801:0", false},
        {RuleNoHits, "100:86401", false},  {RuleNoHits, "100", false},     {RuleNoHits, "10:5:1", false},
        {RuleNoHits, "ten:5", false},      {RuleNoHits, "-5:5", false},    {RuleChatter, "40:300:300", true},
        {RuleChatter, "0:300:300", false}, {RuleChatter, "40:300", false}, {RuleSpike, "1:300:600", false},
        {RuleSpike, "2:1:0", true},        {RuleLockedOn, "120:", false},  {RuleLockedOn, " 120:60", false},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.text);
        if (k.ok)
            EXPECT_NO_THROW(parseHealthField(k.rule, k.text));
        else
            EXPECT_THROW(parseHealthField(k.rule, k.text), TError);
    }
    try {
        parseHealthField(RuleChatter, "0:300:300");
    } catch (TError& e) {
        EXPECT_EQ(
            e.mess,
            "Field 'HCHATTER' wants count:set:clear, the count 1 to 10000, the set time 1 to 604800 s, the "
            "clear time 0 to 86400 s, not '0:300:300'.");
    }
}

constexpr time_t kDay = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr int64_t kUs = 1000000;

class RtmsLiveChecks : public RtmsTest {
protected:
    void SetUp() override {
        RtmsTest::SetUp();
        sys->special().at().modAdd(new EventsJournal("RAZIDArozov"));
    }
    void startAt(time_t start, int period) {
        c().cfg("ADDR").setS(sensor.addr());
        c().cfg("ZONES").setI(2);
        c().cfg("MSPERIOD").setI(period);
        c().cfg("RESTART").setB(false);
        TSYS::simClockStart(start * kUs);
        c().start();
        TSYS::simClockAdvance(0);
        // The start-up requests have all come (the last one is the clock's clearing).
        ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));
    }
    // A message with the head's clock at `clock` (UTC, as the tests' zone), after `sec` seconds.
    void messageAfter(int sec, uint8_t number, std::vector<unsigned> volume, std::vector<unsigned> occ,
                      time_t clock = 0, uint8_t status = 0) {
        TSYS::simClockAdvance(sec * kUs);
        Message m;
        m.number = number;
        m.frames = {{0x10, volume}, {0x11, occ}, {0x12, {80, 90}}};
        Bytes b = m.bytes(sensor.id);
        struct tm tmv {};
        time_t ck = clock ? clock : TSYS::sysTm();
        gmtime_r(&ck, &tmv);
        auto bcd = [](int v) { return uint8_t((v / 10) << 4 | (v % 10)); };
        // The head frame's payload: number 6, page 7-8, status 9, then the clock (10..16).
        b[9] = status;
        b[10] = bcd(tmv.tm_sec), b[11] = bcd(tmv.tm_min), b[12] = bcd(tmv.tm_hour),
        b[13] = uint8_t(tmv.tm_wday);
        b[14] = bcd(tmv.tm_mday), b[15] = bcd(tmv.tm_mon + 1), b[16] = bcd(tmv.tm_year % 100);
        unsigned sum = 0;
        for (size_t i = 4; i < 23; ++i) sum += b[i];
        b[23] = uint8_t(sum >> 8), b[24] = uint8_t(sum);
        sensor.send(b);
        ASSERT_TRUE(waitFor([&] { return attr("COMMON", "TIME_LOAD") == TSYS::sysTm(); }));
        MtxAlloc res(c().enabledPrmsLock, true);  // the message is wholly written
    }
    std::string health(const char* zone) { return prm(zone).vlAt("HEALTH").at().getS(); }
    TVal::Quality quality(const char* zone, const char* a) { return prm(zone).vlAt(a).at().quality(); }
    std::vector<EventsJournal::Event> events() {
        AutoHD<TSpecial> j = sys->special().at().nodeAt("RAZIDArozov", 0, '.');
        return dynamic_cast<EventsJournal&>(j.at()).list();
    }

    FakeSensor sensor;
};

TEST_F(RtmsLiveChecks, HealthAttributeQualityEventsAndForcing) {
    c().cfg("HLOCKED").setS("10:5");
    startAt(kDay + 100, 5);
    messageAfter(5, 1, {3, 3}, {1000, 20});
    EXPECT_EQ(health("ZONE1"), "ok");
    messageAfter(5, 2, {3, 3}, {1000, 21});
    EXPECT_EQ(health("ZONE1"), "ok");  // 10 s: not longer than 10 s yet
    messageAfter(5, 3, {3, 3}, {1000, 20});
    EXPECT_EQ(health("ZONE1"), "locked_on");
    EXPECT_EQ(health("ZONE2"), "ok");
    EXPECT_EQ(quality("ZONE1", "VOLUME"), TVal::Bad);
    EXPECT_EQ(quality("ZONE2", "VOLUME"), TVal::Good);
    EXPECT_EQ(attr("ZONE1", "OCCUPANCY"), 1000);  // the value stays as the sensor gave it
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].text[0], "RTMS/c1");
    EXPECT_EQ(ev[0].text[2], "health_set");
    EXPECT_EQ(ev[0].text[3], "ZONE1");
    EXPECT_EQ(ev[0].text[4], "locked_on");
    EXPECT_EQ(countMessage("Detector health ZONE1: locked_on set (volume 3, occupancy 100.0 %)"), 1);

    // Clear after more than 5 s without the condition: two messages at 5 s.
    messageAfter(5, 4, {3, 3}, {300, 20});
    EXPECT_EQ(health("ZONE1"), "locked_on");
    messageAfter(5, 5, {3, 3}, {310, 20});
    EXPECT_EQ(health("ZONE1"), "ok");
    EXPECT_EQ(quality("ZONE1", "VOLUME"), TVal::Good);
    EXPECT_EQ(events().back().text[2], "health_clear");

    // The operator forces zone 2 failed, then back to the rules.
    std::vector<TVariant> args{std::string("ZONE2"), std::string("failed")};
    EXPECT_EQ(c().objFuncCall("healthForce", args, "root").getI(), 0);
    EXPECT_EQ(health("ZONE2"), "forced_failed");
    EXPECT_EQ(quality("ZONE2", "SPEED"), TVal::Bad);
    messageAfter(5, 6, {3, 3}, {300, 1000});
    EXPECT_EQ(health("ZONE2"), "forced_failed");
    EXPECT_EQ(events().back().text[2], "health_forced_failed");
    args = {std::string("ZONE2"), std::string("auto")};
    EXPECT_EQ(c().objFuncCall("healthForce", args, "root").getI(), 0);
    EXPECT_EQ(health("ZONE2"), "ok");
    EXPECT_EQ(quality("ZONE2", "SPEED"), TVal::Good);
    for (auto bad :
         std::vector<std::vector<std::string>>{{"ZONE9", "good"}, {"ZONE1", "maybe"}, {"COMMON", "good"}}) {
        args = {bad[0], bad[1]};
        EXPECT_LT(c().objFuncCall("healthForce", args, "root").getI(), 0) << bad[0] << " " << bad[1];
    }

    // A threshold out of range is refused on the page, naming the field; the old value stays.
    EXPECT_THROW(page("set", "/cntr/cfg/HLOCKED", "0:5"), TError);
    EXPECT_EQ(c().cfg("HLOCKED").getS(), "10:5");
}

TEST_F(RtmsLiveChecks, StaleAfterTwoPeriodsAndAtTheEndWithAGapInTheArchive) {
    startAt(kDay + 100, 30);
    messageAfter(30, 1, {3, 4}, {10, 20});
    EXPECT_EQ(quality("ZONE1", "VOLUME"), TVal::Good);
    EXPECT_EQ(prm("ZONE1").vlAt("VOLUME").at().unit(), "vehicles");
    EXPECT_EQ(prm("ZONE1").vlAt("SPEED").at().unit(), "km/h");
    EXPECT_EQ(prm("ZONE1").vlAt("OCCUPANCY").at().unit(), "0.1 %");
    EXPECT_EQ(prm("COMMON").vlAt("VOLT").at().unit(), "V");
    time_t last = TSYS::sysTm();
    // Exactly two periods without a message: still good; one second more: stale.
    TSYS::simClockAdvance(60 * kUs);
    ASSERT_TRUE(morePasses());
    EXPECT_EQ(quality("ZONE1", "VOLUME"), TVal::Good);
    TSYS::simClockAdvance(1 * kUs);
    ASSERT_TRUE(morePasses());
    EXPECT_EQ(quality("ZONE1", "VOLUME"), TVal::Stale);
    EXPECT_EQ(quality("COMMON", "NUMBER"), TVal::Stale);
    EXPECT_EQ(attr("ZONE1", "VOLUME"), 3);  // the value stays
    // The archive holds the value, then a gap where it went stale.
    std::vector<std::pair<int64_t, TVariant>> vals;
    prm("ZONE1").vlAt("VOLUME").at().arch().at().getVals(vals);
    ASSERT_EQ(vals.size(), 2u);
    EXPECT_EQ(vals[0].second.getI(), 3);
    EXPECT_EQ(vals[1].first, (int64_t)(last + 60) * kUs);
    EXPECT_TRUE(vals[1].second.isEVal());

    // A message (in mph) makes it good again; a stop marks everything stale.
    messageAfter(1, 2, {3, 4}, {10, 20}, 0, 0x01);
    EXPECT_EQ(quality("ZONE1", "VOLUME"), TVal::Good);
    EXPECT_EQ(prm("ZONE1").vlAt("SPEED").at().unit(), "mph");
    c().stop();
    EXPECT_EQ(quality("ZONE1", "VOLUME"), TVal::Stale);
    EXPECT_EQ(quality("ZONE1", "HEALTH"), TVal::Good);
}

TEST_F(RtmsLiveChecks, ClockDriftFlagsAndTimeSetAtMostOnceAnHour) {
    c().cfg("CLKSET").setI(20);
    c().cfg("MSLOST").setS("2:999");  // an hour without a message must not end the acquisition
    startAt(kDay + 100, 5);
    int sets = sensor.count(0x49);
    struct {
        int after;
        int drift;  // sensor clock minus the station's
        bool far;   // more than two periods (10 s) away
        int timeSets;
    } steps[] = {
        {5, 0, false, 0}, {5, 3, false, 0}, {5, -8, false, 0},   {5, 11, true, 0},
        {5, 25, true, 1}, {5, 25, true, 1}, {3600, 25, true, 2}, {5, -30, true, 2},
    };
    uint8_t n = 1;
    for (auto& s : steps) {
        SCOPED_TRACE(s.drift);
        messageAfter(s.after, n++, {3, 3}, {10, 11}, TSYS::sysTm() + s.after + s.drift);
        EXPECT_EQ(attr("COMMON", "CLOCK_DRIFT"), s.drift);
        EXPECT_EQ(attr("COMMON", "STAMP_FAR"), s.far);
        EXPECT_TRUE(waitFor([&] { return sensor.count(0x49) - sets == s.timeSets; }));
    }
    // Past the 5 s of CLKWARN: one message for the episode from -8 on (and none for 3 s).
    int warned = 0;
    for (auto& m : messages(TMess::Warning)) warned += m.find("The sensor's clock is") == 0;
    EXPECT_EQ(warned, 1);
}

TEST_F(RtmsLiveChecks, SkippedAndRepeatedNumbersAcrossTheWrap) {
    startAt(kDay + 100, 5);
    struct {
        uint8_t number;
        int skipped, repeated;
    } steps[] = {{253, 0, 0}, {254, 0, 0}, {255, 0, 0}, {0, 0, 0}, {3, 2, 0},
                 {3, 2, 1},   {4, 2, 1},   {4, 2, 2},   {5, 2, 2}, {5, 2, 3}};
    for (auto& s : steps) {
        SCOPED_TRACE(int(s.number));
        messageAfter(5, s.number, {3, 3}, {10, 11});
        EXPECT_EQ(attr("COMMON", "SKIPPED"), s.skipped);
        EXPECT_EQ(attr("COMMON", "REPEATED"), s.repeated);
    }
    // One message per burst: 3 after 0 and the repeated 3 are one burst, ended by 4; the
    // repeated 4 and the repeated 5 each start one more.
    int logged = 0;
    for (auto& m : messages(TMess::Notice))
        logged += m.find("Data message ") == 0 && m.find(" after ") != std::string::npos;
    EXPECT_EQ(logged, 3);
}

}  // namespace
}  // namespace rtmsmodtest

#include "../../tools/tests/process.h"

namespace rtmsmodtest {
namespace {

// End to end against the simulator's number faults: every 3rd message never sent, or every
// 3rd sent twice; the counts follow and each one (alone between messages in order) is a notice.
TEST_F(RtmsTest, SimulatorSkipsAndRepeatsAreCounted) {
    struct {
        const char* fault;
        const char* counted;
        const char* zero;
    } cases[] = {{"skip:3", "SKIPPED", "REPEATED"}, {"repeat:3", "REPEATED", "SKIPPED"}};
    for (auto& k : cases) {
        SCOPED_TRACE(k.fault);
        msgMark = rawMessages().size();
        toolstest::SimProcess sim;
        std::string err;
        ASSERT_TRUE(sim.start(RTMS_SIM_EXE, {"--zones", "2", "--period", "0.05", "--fault", k.fault}, err))
            << err;
        c().cfg("ADDR").setS("127.0.0.1:" + std::to_string(sim.port()));
        c().cfg("ZONES").setI(2);
        c().cfg("MSPERIOD").setI(1);
        c().start();
        ASSERT_TRUE(waitFor([&] { return c().enabledPrms.size() && attr("COMMON", k.counted) >= 3; }, 30));
        c().stop();
        int64_t counted = attr("COMMON", k.counted);
        EXPECT_EQ(attr("COMMON", k.zero), 0);
        int notices = 0;
        for (auto& m : messages(TMess::Notice))
            notices += m.find("Data message ") == 0 && m.find(" after ") != std::string::npos;
        EXPECT_EQ(notices, counted);
    }
}

}  // namespace
}  // namespace rtmsmodtest

namespace rtmsmodtest {
namespace {

// In real time, the connected task that waits for data wakes for the moment its values go stale
// too, not only for the lost-message warning (here far later).
TEST_F(RtmsTest, WaitingTaskMarksValuesStaleAfterTwoPeriods) {
    FakeSensor sensor;
    c().cfg("ADDR").setS(sensor.addr());
    c().cfg("ZONES").setI(2);
    c().cfg("MSPERIOD").setI(1);
    c().cfg("MSLOST").setS("30:99");
    c().cfg("RESTART").setB(false);
    c().start();
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));
    Message m;
    m.number = 1;
    m.frames = {{0x10, {4, 6}}, {0x11, {100, 200}}};
    sensor.sendMessage(m);
    ASSERT_TRUE(waitFor([&] { return attr("COMMON", "NUMBER") == 1; }));
    EXPECT_EQ(prm("ZONE1").vlAt("VOLUME").at().quality(), TVal::Good);
    EXPECT_TRUE(waitFor([&] { return prm("ZONE1").vlAt("VOLUME").at().quality() == TVal::Stale; }));
    EXPECT_TRUE(c().taskRunning);
    c().stop();
}

}  // namespace
}  // namespace rtmsmodtest
