// The controller's script functions.
#include "rtms_fixture.h"

namespace rtmsmodtest {
namespace {

// Calls the script functions first without a connection, where emulation supplies the parameter
// values, and then against a fake sensor. The second test goes through a connection that gets no
// answers, one that does and delivers a message, and a stopped controller, because getDetectorData
// answers differently in each.
TEST_F(RtmsTest, ScriptFunctionsWithoutAConnection) {
    EXPECT_EQ(call("test").getS(), "test OK");
    EXPECT_EQ(call("test", {TVariant(1)}).getS(), "test OK");
    EXPECT_EQ(call("getError").getI(), 0);
    EXPECT_EQ(call("getStatus").getI(), 0);
    EXPECT_EQ(call("getError").type(), TVariant::Integer);
    EXPECT_EQ(call("isEmulation").type(), TVariant::Boolean);
    EXPECT_FALSE(call("isEmulation").getB());
    // The mode shows in isEmulation at once, with the controller not yet enabled.
    c().setEmulationMode("1");
    EXPECT_TRUE(call("isEmulation").getB());

    struct {
        std::vector<TVariant> args;
        int64_t rez;
    } detector[] = {
        {{}, -2},
        {{TVariant("head")}, -2},
        {{TVariant(3), TVariant("zones")}, -2},
        {{TVariant("head"), TVariant("zones")}, -3},  // no connection object
        {{TVariant("volume"), TVariant(0)}, -3},
    };
    // The arguments are judged before the connection: too few of them, or an integer as the first,
    // give -2, and just the well-formed pairs get as far as -3.
    for (auto& k : detector) EXPECT_EQ(call("getDetectorData", k.args).getI(), k.rez);

    c().enable();
    // One emulation pass fills the attributes, so the script's result can be compared with the
    // attribute itself.
    c().doEmulation();
    TVariant speed = call("getParameterData", {TVariant("ZONE1"), TVariant("SPEED")});
    EXPECT_EQ(speed.type(), TVariant::Integer);
    EXPECT_EQ(speed.getI(), attr("ZONE1", "SPEED"));
    EXPECT_EQ(call("getParameterData", {TVariant("COMMON"), TVariant("GAP")}).type(), TVariant::Boolean);
    EXPECT_EQ(call("getParameterData", {TVariant("ZONE9"), TVariant("SPEED")}).getS(), "<EVAL>");
    EXPECT_EQ(call("getParameterData", {TVariant("ZONE1"), TVariant("NOPE")}).getS(), "<EVAL>");
    EXPECT_EQ(call("getParameterData", {TVariant("ZONE1"), TVariant(5)}).getI(), -1);
    EXPECT_EQ(call("getParameterData", {TVariant("ZONE1")}).getI(), -1);

    // Other names are the host's.
    EXPECT_EQ(call("status").getS(), c().getStatus());
    EXPECT_THROW(call("GetStatus"), TError);
}

TEST_F(RtmsTest, DetectorDataOfTheLiveConnection) {
    FakeSensor sensor;
    // A mute sensor holds the controller at the stage where the connection object exists but has
    // no data, which tells -2 apart from the -3 of no connection.
    sensor.mute = true;
    c().cfg("ADDR").setS(sensor.addr());
    c().cfg("ZONES").setI(2);
    c().start();
    ASSERT_TRUE(waitFor([&] { return sensor.count(0xC1) == 1; }));
    EXPECT_EQ(call("getDetectorData", {TVariant("self"), TVariant("result")}).getI(), 0);
    EXPECT_EQ(call("getDetectorData", {TVariant("volume"), TVariant(0)}).getI(),
              -2);  // no head yet: empty vector

    sensor.mute = false;
    sensor.dropClient();  // the next connection is answered
    Message m;
    m.frames = {{0x10, {5, 9}}, {0x12, {61, 72}}, {0x1F, {80, 90}}};
    // The message is sent only after the new connection's requests have arrived; the setup and
    // info cases below read what the sensor answered.
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4C) >= 1 && sensor.count(0xD7) >= 1; }, 20));
    sensor.sendMessage(m);
    ASSERT_TRUE(waitFor([&] { return attr("ZONE2", "VOLUME") == 9; }));
    struct {
        std::vector<TVariant> args;
        int64_t rez;
    } cases[] = {
        {{TVariant("volume"), TVariant(0)}, 5},      {{TVariant("volume"), TVariant("0")}, 5},
        {{TVariant("volume"), TVariant(1.0)}, -2},   {{TVariant("volume"), TVariant(99)}, -2},
        {{TVariant("volume"), TVariant("1x")}, -1},  {{TVariant("speed"), TVariant("1")}, 72},
        {{TVariant("speed85"), TVariant("1")}, 90},  {{TVariant("head"), TVariant("zones")}, 2},
        {{TVariant("setup"), TVariant("zones")}, 4}, {{TVariant("info"), TVariant("S/N")}, 0x8012},
        {{TVariant("nothing"), TVariant("0")}, -1},
    };
    // Indexes count from 0, so speed at "1" is zone 2's 72. An integer or a decimal string will
    // do; a real or an index past the end gives -2, while "1x" or an unknown vector name gives -1.
    for (auto& k : cases)
        EXPECT_EQ(call("getDetectorData", k.args).getI(), k.rez)
            << k.args[0].getS() << " " << k.args[1].getS();
    EXPECT_EQ(call("getStatus").getI(), RTMSMODULE::StReceiving);
    c().stop();
    // Stopping takes the connection away, so a request that gave 2 a moment ago gives -3 again.
    EXPECT_EQ(call("getDetectorData", {TVariant("head"), TVariant("zones")}).getI(), -3);
    EXPECT_EQ(call("getStatus").getI(), RTMSMODULE::StStopped);
}

}  // namespace
}  // namespace rtmsmodtest
