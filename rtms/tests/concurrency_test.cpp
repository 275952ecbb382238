// The task, script calls, pages and the device configuration on different threads at once (run
// under ThreadSanitizer too): a reader never sees a connection being destroyed or a half-written
// message, and nothing deadlocks.
#include "rtms_fixture.h"

namespace rtmsmodtest {
namespace {

TEST_F(RtmsTest, ScriptsPagesAndTheTaskAtOnce) {
    FakeSensor sensor;
    c().cfg("ADDR").setS(sensor.addr());
    c().cfg("ZONES").setI(2);
    c().start();
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));

    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent{0};
    std::vector<std::thread> th;
    // The sensor sends messages whose two zones always carry the same volume.
    th.emplace_back([&] {
        for (uint8_t n = 1; !stop; n++) {
            Message m;
            m.number = n;
            m.frames = {{0x10, {n, n}}, {0x12, {n, n}}};
            sensor.sendMessage(m);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    th.emplace_back([&] {
        while (!stop) {
            // Under the lock a message is there wholly or not at all.
            MtxAlloc res(c().enabledPrmsLock, true);
            if (c().rtmsConn &&
                c().rtmsConn->rtmsDataInt("volume", 0) != c().rtmsConn->rtmsDataInt("volume", 1))
                inconsistent++;
        }
    });
    th.emplace_back([&] {
        while (!stop) {
            call("getDetectorData", {TVariant("head"), TVariant("number")});
            call("getParameterData", {TVariant("ZONE1"), TVariant("VOLUME")});
            call("getStatus");
            call("getError");
        }
    });
    th.emplace_back([&] {
        for (int i = 0; !stop; i++) {
            info();
            page("get", "/cntr/st/status");
            c().setMessLostWarning(std::to_string(2 + i % 3));
            c().setEmulationDensity(std::to_string(50 + i % 10));
        }
    });
    th.emplace_back([&] {
        while (!stop) c().setConfig();  // refused: the task holds the slot
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    c().stop();  // while all of them run
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    for (auto& t : th) t.join();
    EXPECT_EQ(inconsistent, 0);
    EXPECT_FALSE(c().taskRunning);
    EXPECT_FALSE(c().rtmsConn);
    EXPECT_GT(countMessage("Configuration setting error: Task started"), 0);
}

TEST_F(RtmsTest, DeviceConfigurationAndStartExcludeEachOther) {
    FakeSensor sensor;
    c().cfg("ADDR").setS(sensor.addr());
    c().enable();
    for (int i = 0; i < 20; i++) {
        std::thread cfgTh([&] { c().setConfig(); });
        try {
            c().start();  // refused while the configuration holds the slot
        } catch (TError&) {
        }
        c().stop();
        cfgTh.join();
        EXPECT_FALSE(c().taskRunning);
        EXPECT_FALSE(c().rtmsConn);
    }
}

}  // namespace
}  // namespace rtmsmodtest
