// "Load config from device": the sensor's own settings copied into the controller.
#include <future>

#include "rtms_fixture.h"

namespace rtmsmodtest {
namespace {

// MSPERIOD and CONTDATA start from values unlike the sensor's, so a field left uncopied would
// show: 99 has to become 30, and in 0111 the first three digits all flip to give 1001, while the
// last digit stays the controller's own.
TEST_F(RtmsTest, DeviceConfigurationCopiesTheSetupAnswer) {
    FakeSensor sensor;  // zones byte 0x04, flags 0xB8, period 30, ID 0x12
    c().cfg("ADDR").setS(sensor.addr());
    c().cfg("CONTDATA").setS("0111");
    c().cfg("MSPERIOD").setI(99);
    // Setting the fields above may itself mark the controller modified. With the mark cleared
    // here, the isModify() check below can only be met by setConfig().
    c().modifClr();
    EXPECT_EQ(c().setConfig(), 0x41);
    EXPECT_EQ(c().cfg("IDRTMS").getI(), 0x12);
    EXPECT_EQ(c().cfg("ZONES").getI(), 4);
    EXPECT_EQ(c().cfg("CLASSES").getI(), 4);
    EXPECT_EQ(c().cfg("MSPERIOD").getI(), 30);
    EXPECT_EQ(c().cfg("CONTDATA").getS(), "1001");  // gap 1, headway 0, speed85 0, normal mode kept
    EXPECT_TRUE(c().isModify(TCntrNode::Self));
    EXPECT_EQ(sensor.order(), (std::vector<uint8_t>{0xC1}));  // nothing but the setup request
    EXPECT_FALSE(c().taskRunning);
    EXPECT_FALSE(c().rtmsConn);
    EXPECT_EQ(countMessage("Configuration setting start"), 1);

    // The same through the page's command.
    sensor.setupZones = 0x02;
    // The flags byte is now 0x7B instead of 0xB8: CLASSES goes from 4 to 6 and the first two
    // CONTDATA digits from 10 to 01.
    sensor.setupFlags = 0x3B | 0x40;
    EXPECT_NO_THROW(page("set", "/cntr/devcfg/AUTOLOAD"));
    EXPECT_EQ(c().cfg("ZONES").getI(), 2);
    EXPECT_EQ(c().cfg("CLASSES").getI(), 6);
    EXPECT_EQ(c().cfg("CONTDATA").getS(), "0101");
}

TEST_F(RtmsTest, DeviceConfigurationRefusals) {
    c().cfg("ADDR").setS("127.0.0.1");
    EXPECT_EQ(c().setConfig(), -2);
    EXPECT_EQ(countMessage("Configuration setting error: Incorrect address host:port"), 1);
    EXPECT_FALSE(c().taskRunning);

    c().cfg("ADDR").setS("127.0.0.1:1");
    EXPECT_EQ(c().setConfig(), -3);
    EXPECT_EQ(countMessage("Configuration setting error: Connection error"), 1);
    try {
        // The page command turns the failure that setConfig() returns as -3 into a TError, so
        // getting past this call fails the test.
        page("set", "/cntr/devcfg/AUTOLOAD");
        ADD_FAILURE() << "no error";
    } catch (TError& e) {
        EXPECT_EQ(e.mess, "Error connection");
        EXPECT_EQ(e.cat, c().nodePath());
    }
    // ZONES was not set in this test, so 1 shows that the failed attempts wrote nothing over it.
    EXPECT_EQ(c().cfg("ZONES").getI(), 1);

    FakeSensor sensor;
    c().cfg("ADDR").setS(sensor.addr());
    c().start();
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));
    // Taken after 0x4E, the last of the start-up requests, so that a larger count later could only
    // come from the refused call.
    int sent = (int)sensor.order().size();
    EXPECT_EQ(c().setConfig(), -1);
    EXPECT_EQ(countMessage("Configuration setting error: Task started"), 1);
    EXPECT_EQ(levelOf("Configuration setting error: Task started"), TMess::Error);
    EXPECT_EQ((int)sensor.order().size(), sent);
    EXPECT_TRUE(c().taskRunning);
    c().stop();
}

// A refused "Load config from device" leaves its own code for getError, whatever failed before.
TEST_F(RtmsTest, RefusedDeviceConfigurationSetsTheErrorCode) {
    auto getError = [&] {
        std::vector<TVariant> none;
        return c().objFuncCall("getError", none, "root").getI();
    };
    // Three different failures in a row: a code left over from the previous step would not match
    // the next expectation.
    c().cfg("ADDR").setS("127.0.0.1:1");
    EXPECT_EQ(c().setConfig(), -3);
    EXPECT_EQ(getError(), RTMSMODULE::ErrConnect);
    c().cfg("ADDR").setS("127.0.0.1");
    EXPECT_EQ(c().setConfig(), -2);
    EXPECT_EQ(getError(), RTMSMODULE::ErrAddress);

    FakeSensor sensor;
    c().cfg("ADDR").setS(sensor.addr());
    c().start();
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));
    EXPECT_EQ(c().setConfig(), -1);
    EXPECT_EQ(getError(), RTMSMODULE::ErrBusy);
    c().stop();
}

TEST_F(RtmsTest, DeviceConfigurationTimesOutAfter15Seconds) {
    FakeSensor sensor;
    sensor.mute = true;
    c().cfg("ADDR").setS(sensor.addr());
    // The simulated clock has to run before setConfig() begins, so that its waiting time is
    // measured on it.
    TSYS::simClockStart(int64_t(1704067200) * 1000000);
    // setConfig() blocks until an answer or the timeout, so it runs on its own thread while this
    // one moves the clock.
    auto run = std::async(std::launch::async, [&] { return c().setConfig(); });
    ASSERT_TRUE(waitFor([&] { return sensor.count(0xC1) == 1; }));
    // The task cannot start meanwhile: the slot is held, and a start says so rather than
    // reporting a started controller that acquires nothing.
    EXPECT_TRUE(c().taskRunning);
    EXPECT_THROW(c().start(), TError);
    EXPECT_FALSE(c().startStat());
    // The limit has to be passed, not just reached: at 15 s the call still waits, at 16 s it
    // returns -10.
    TSYS::simClockAdvance(15 * 1000000);
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    TSYS::simClockAdvance(1 * 1000000);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(run.get(), -10);
    EXPECT_EQ(countMessage("Configuration setting error: Timeout"), 1);
    EXPECT_EQ(c().cfg("ZONES").getI(), 1);
    EXPECT_FALSE(c().taskRunning);
    EXPECT_EQ(c().errorCode(), RTMSMODULE::ErrTimeout);
}

}  // namespace
}  // namespace rtmsmodtest
