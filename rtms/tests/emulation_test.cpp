// The emulation: its settings and the values it writes.
#include "rtms_fixture.h"

namespace rtmsmodtest {
namespace {

// Emulated messages are made by calling doEmulation() directly, with no task or sensor, and are
// checked through the attributes they write. prepare() has to come first, because it enables the
// controller with the settings under test. eachZone() then produces messages, checks what holds
// for every zone whatever the settings, and hands density, speed, volume, trucks and small
// vehicles to the test's own check.
class RtmsEmulation : public RtmsTest {
protected:
    // An enabled controller with `zones` zones and EMULATION `emul`; MSPERIOD 60.
    void prepare(const std::string& emul, int zones = 16) {
        c().cfg("EMULATION").setS(emul);
        c().cfg("ZONES").setI(zones);
        c().cfg("MSPERIOD").setI(60);
        c().enable();
    }
    // Runs `rounds` emulated messages and checks every zone of each with `check`.
    void eachZone(int rounds,
                  const std::function<void(int64_t d, int64_t v, int64_t q, int64_t t, int64_t s)>& check) {
        // A failed ASSERT leaves only this helper; the calling test goes on with its next
        // statement.
        for (int r = 0; r < rounds; r++) {
            ASSERT_EQ(c().doEmulation(), 1);
            std::vector<std::string> ls;
            c().list(ls);
            for (const std::string& id : ls) {
                // compare() gives 0 on a match, so this skips the parameters whose names do not
                // begin with ZONE, such as COMMON.
                if (id.compare(0, 4, "ZONE")) continue;
                SCOPED_TRACE(id);
                int64_t o = attr(id, "OCCUPANCY");
                // OCCUPANCY holds the density times 8, so density 60 is stored as 480 and the
                // division below loses nothing.
                ASSERT_EQ(o % 8, 0);
                int64_t q = attr(id, "VOLUME"), t = attr(id, "TRUCK"), s = attr(id, "SMALL");
                // The emulation fills only two classes, SMALL and TRUCK, which must add up to the
                // volume; the other classes stay 0.
                EXPECT_EQ(s + t, q);
                EXPECT_EQ(attr(id, "NUMBER"), std::stoi(id.substr(4)));
                for (const char* a : {"REGULAR", "MEDIUM", "LARGE", "EXLARGE"})
                    EXPECT_EQ(attr(id, a), 0) << a;
                for (const char* a : {"GAP", "HEADWAY", "SPEED85"}) EXPECT_EQ(attr(id, a), -1) << a;
                check(o / 8, attr(id, "SPEED"), q, t, s);
            }
        }
    }
};

// EMULATION is one string of five fields split by colons: mode, speed, density, density spread and
// truck share. A setter replaces its own field and keeps the rest.
TEST_F(RtmsEmulation, SettingsAndSetters) {
    EXPECT_EQ(c().getEmulationMode(), "0");
    EXPECT_FALSE(c().isEmulation());
    EXPECT_EQ(c().getEmulationSpeedI(), 90);
    EXPECT_EQ(c().getEmulationDensityI(), 60);
    EXPECT_EQ(c().getEmulationDensityDI(), 20);
    EXPECT_EQ(c().getEmulationTrucksI(), 30);
    c().setEmulationSpeed("70");
    EXPECT_EQ(c().cfg("EMULATION").getS(), "0:70:60:20:30");
    // Only the leading number of the text is stored, so the letters cannot get into the string.
    c().setEmulationMode("1abc");
    EXPECT_EQ(c().cfg("EMULATION").getS(), "1:70:60:20:30");
    EXPECT_TRUE(c().isEmulation());
    // With the last three fields absent, the text getter gives an empty string and the number
    // getter 0. Setting the fifth field then pads the gap with empty ones, which gives 1:90:::25.
    c().cfg("EMULATION").setS("1:90");
    EXPECT_EQ(c().getEmulationDensity(), "");
    EXPECT_EQ(c().getEmulationTrucksI(), 0);
    c().setEmulationTrucks("25");
    EXPECT_EQ(c().cfg("EMULATION").getS(), "1:90:::25");
    c().cfg("EMULATION").setS("2:90:60:20:30");
    // A mode other than 0 is not enough: 2 is read back as it stands, yet the emulation counts as
    // off.
    EXPECT_FALSE(c().isEmulation());
    EXPECT_EQ(c().getEmulationModeI(), 2);
}

// With spread 0 the figures are fixed: speed is 90 * (1 - sqrt(60 / 140)) = 31.08, cut to 31, and
// volume is 60 * 31 * 60 / 3600 = 31. The truck share still varies by 20 points around 30, and 10
// to 50 percent of 31 vehicles is 3 to 15.
TEST_F(RtmsEmulation, FixedDensityGivesThePartsFigures) {
    prepare("1:90:60:0:30");
    eachZone(5, [](int64_t d, int64_t v, int64_t q, int64_t t, int64_t) {
        EXPECT_EQ(d, 60);
        EXPECT_EQ(v, 31);
        EXPECT_EQ(q, 31);
        EXPECT_GE(t, 3);
        EXPECT_LE(t, 15);
    });
    EXPECT_EQ(attr("COMMON", "VOLT"), 240);
    EXPECT_EQ(attr("COMMON", "ZONES"), 16);
    EXPECT_EQ(attr("COMMON", "PERIOD"), 60);
    EXPECT_EQ(attr("COMMON", "TIME_LOAD"), c().lastData());
    EXPECT_NE(c().lastData(), 0);
}

// Density is drawn from the middle value plus or minus the spread and kept within 0 to 140. The
// middle is clamped before the spread is applied: -40 with spread 10 gives 0 to 10, not -50 to
// -30. A negative spread counts as 0. The truck share is treated alike within 0 to 100, so 150
// becomes 100 and gives 80 to 100 percent, or 24 to 31 of 31 vehicles.
TEST_F(RtmsEmulation, RangesAndTheirClamps) {
    struct Case {
        const char* emul;
        int dLo, dHi;
        std::function<void(int64_t d, int64_t v, int64_t q, int64_t t)> extra;
    } cases[] = {
        {"1:90:140:0:30", 140, 140,
         [](int64_t, int64_t v, int64_t q, int64_t) {
             EXPECT_EQ(v, 0);
             EXPECT_EQ(q, 0);
         }},
        {"1:90:0:0:30", 0, 0,
         [](int64_t, int64_t v, int64_t q, int64_t) {
             EXPECT_EQ(v, 90);
             EXPECT_EQ(q, 0);
         }},
        {"1:90:10:20:30", 0, 30, nullptr},
        {"1:90:130:20:30", 110, 140, nullptr},
        {"1:90:60:20:30", 40, 80, nullptr},
        // Truck share 70..100 of 31 vehicles.
        {"1:90:60:0:90", 60, 60,
         [](int64_t, int64_t, int64_t, int64_t t) {
             EXPECT_GE(t, 21);
             EXPECT_LE(t, 31);
         }},
        // Outside the page's ranges: brought into the model's ranges, never an inverted range.
        {"1:90:200:0:30", 140, 140, nullptr},
        {"1:90:-40:10:30", 0, 10, nullptr},
        {"1:90:60:-5:150", 60, 60,
         [](int64_t, int64_t, int64_t, int64_t t) {
             EXPECT_GE(t, 24);
             EXPECT_LE(t, 31);
         }},
        {"1:90:60:0:-50", 60, 60, [](int64_t, int64_t, int64_t, int64_t t) { EXPECT_LE(t, 6); }},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.emul);
        prepare(k.emul);
        eachZone(3, [&](int64_t d, int64_t v, int64_t q, int64_t t, int64_t) {
            EXPECT_GE(d, k.dLo);
            EXPECT_LE(d, k.dHi);
            // 90 is the speed in every case and 60 the MSPERIOD from prepare(). Volume is computed
            // from the speed already cut to a whole number: density 40 gives speed 41 and volume
            // 40 * 41 * 60 / 3600 = 27.
            EXPECT_EQ(v, (int64_t)(90 * (1 - std::sqrt(d / 140.0))));
            EXPECT_EQ(q, d * v * 60 / 3600);
            if (k.extra) k.extra(d, v, q, t);
        });
        // Pairs with the enable() in prepare(), which the next case calls again with other
        // settings.
        c().disable();
    }
}

TEST_F(RtmsEmulation, MessageNumberWrapsAfter255) {
    prepare("1:90:60:20:30", 1);
    ASSERT_EQ(c().doEmulation(), 1);
    EXPECT_EQ(attr("COMMON", "NUMBER"), 1);
    // The next number is derived from the one in the attribute, so writing 254 brings the wrap two
    // messages away: 255, then 0.
    prm("COMMON").vlAt("NUMBER").at().setI(254, 0, true);
    c().doEmulation();
    EXPECT_EQ(attr("COMMON", "NUMBER"), 255);
    c().doEmulation();
    EXPECT_EQ(attr("COMMON", "NUMBER"), 0);
    EXPECT_EQ(countMessage("Emulation data update"), 3);
}

TEST_F(RtmsEmulation, SetupSelfAndMissingParameters) {
    prepare("1:90:60:20:30", 2);
    c().cfg("IDRTMS").setI(77);
    // The first three digits reach SETUP as GAP 1, HEADWAY 0 and SPEED85 1.
    c().cfg("CONTDATA").setS("1010");
    ASSERT_EQ(c().doEmulationSetup(), 0);
    EXPECT_EQ(attr("SETUP", "ID"), 77);
    EXPECT_EQ(attr("SETUP", "ZONES"), 2);
    EXPECT_EQ(attr("SETUP", "CLASSES"), 6);
    EXPECT_EQ(attr("SETUP", "GAP"), 1);
    EXPECT_EQ(attr("SETUP", "HEADWAY"), 0);
    EXPECT_EQ(attr("SETUP", "SPEED85"), 1);
    // -1 marks what the emulation has no figure for, as opposed to a real 0 such as HEADWAY above.
    for (const char* a : {"SENS", "S1FLAG", "S1BAUD", "S2FLAG", "S2BAUD", "PROP"})
        EXPECT_EQ(attr("SETUP", a), -1) << a;
    ASSERT_EQ(c().doEmulationSelf(), 0);
    EXPECT_EQ(attr("SELF", "ID"), 77);
    EXPECT_EQ(attr("SELF", "RESULT"), 0);
    EXPECT_EQ(attr("SELF", "FPGA"), 0);
    EXPECT_EQ(attr("SELF", "MCU_REV"), -1);
    EXPECT_EQ(attr("SELF", "FPGA_REL"), -1);

    // Each of the three functions writes to one of these parameters and must report its absence
    // with -1 and an error message of its own.
    for (const char* p : {"COMMON", "SETUP", "SELF"}) c().del(p);
    EXPECT_EQ(c().doEmulation(), -1);
    EXPECT_EQ(c().doEmulationSetup(), -1);
    EXPECT_EQ(c().doEmulationSelf(), -1);
    for (const char* m : {"Emulation: error COMMON parameter", "Emulation: error SETUP parameter",
                          "Emulation: error SELF TEST parameter"}) {
        EXPECT_EQ(countMessage(m), 1) << m;
        EXPECT_EQ(levelOf(m), TMess::Error) << m;
    }
}

}  // namespace
}  // namespace rtmsmodtest
