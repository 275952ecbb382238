// The history of an emulated controller: every data message puts one value of each numeric
// attribute of COMMON and the zones into the station's archive store, at the message's time;
// the switches and SETUP and SELF are not archived. Read back after the store is reopened.
#include "archive/archive.h"

#include <memory>

#include "rtms_fixture.h"

namespace rtmsmodtest {
namespace {

constexpr int64_t kUs = 1000000;

class RtmsArchive : public RtmsTest {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rtms-archive-XXXXXX";
        dir = mkdtemp(tmpl);
        ArchiveStore::Options o;
        o.writer = false;
        store = std::make_unique<ArchiveStore>(file(), o);
        ArchiveStore::set(store.get());
        RtmsTest::SetUp();
    }
    void TearDown() override {
        RtmsTest::TearDown();
        ArchiveStore::set(nullptr);
        store.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string file() const { return dir + "/station.archive.db"; }

    std::string dir;
    std::unique_ptr<ArchiveStore> store;
};

TEST_F(RtmsArchive, EachEmulatedMessageIsOneArchivedValuePerNumericAttribute) {
    // An hour ago on a whole minute, so that the values are well inside the year kept.
    const int64_t t0 = (TSYS::curTime() / kUs / 60 - 60) * 60;
    c().cfg("EMULATION").setS("1:90:60:20:30");
    c().cfg("ZONES").setI(2);
    c().cfg("MSPERIOD").setI(60);
    c().enable();
    TSYS::simClockStart(t0 * kUs);
    c().start();
    ASSERT_TRUE(waitFor([&] { return attr("COMMON", "NUMBER") == 1; }));
    for (int m = 2; m <= 3; m++) {
        TSYS::simClockAdvance(60 * kUs);
        ASSERT_TRUE(waitFor([&] { return attr("COMMON", "NUMBER") == m; })) << m;
    }
    c().stop();
    int64_t lastVolume = attr("ZONE2", "VOLUME");
    TSYS::simClockStop();
    sys.reset();
    ArchiveStore::set(nullptr);
    store.reset();

    ArchiveStore::Options o;
    o.writer = false;
    store = std::make_unique<ArchiveStore>(file(), o);
    auto read = [&](const std::string& attrPath) {
        std::vector<ArchVal> v;
        EXPECT_TRUE(store->read("DAQ.RTMS.c1." + attrPath, t0 * kUs, (t0 + 3600) * kUs, v))
            << attrPath << " has no archive";
        return v;
    };
    std::vector<ArchVal> number = read("COMMON.NUMBER");
    ASSERT_EQ(number.size(), 3u);
    for (int m = 0; m < 3; m++) {
        EXPECT_EQ(number[m].tm, (t0 + 60 * m) * kUs) << m;
        EXPECT_EQ(number[m].v.getI(), m + 1) << m;
    }
    std::vector<ArchVal> load = read("COMMON.TIME_LOAD");
    ASSERT_EQ(load.size(), 3u);
    EXPECT_EQ(load[2].v.getI(), t0 + 120);
    std::vector<ArchVal> volume = read("ZONE2.VOLUME");
    ASSERT_EQ(volume.size(), 3u);
    EXPECT_EQ(volume[2].tm, (t0 + 120) * kUs);
    EXPECT_EQ(volume[2].v.getI(), lastVolume);
    // Every numeric attribute of COMMON and the zones, also those that repeat a value.
    for (const char* a :
         {"COMMON.ID", "COMMON.ZONES", "COMMON.CLASSES", "COMMON.PERIOD", "COMMON.VOLT", "ZONE1.NUMBER",
          "ZONE1.VOLUME", "ZONE1.SMALL", "ZONE1.REGULAR", "ZONE1.MEDIUM", "ZONE1.LARGE", "ZONE1.TRUCK",
          "ZONE1.EXLARGE", "ZONE1.OCCUPANCY", "ZONE1.SPEED", "ZONE1.GAP", "ZONE1.HEADWAY", "ZONE1.SPEED85"})
        EXPECT_EQ(read(a).size(), 3u) << a;
    for (const char* a : {"COMMON.GAP", "COMMON.HEADWAY", "COMMON.SPEED85", "SETUP.ID", "SELF.RESULT"})
        EXPECT_FALSE(store->present(std::string("DAQ.RTMS.c1.") + a)) << a;
}

// A live message's values are in the archive once they are in the attributes: the message's
// writes reach the store together, before the task lets the controller's lock go.
TEST_F(RtmsArchive, ALiveMessageIsArchivedWhenItIsInTheAttributes) {
    FakeSensor sensor;
    c().cfg("ADDR").setS(sensor.addr());
    c().cfg("ZONES").setI(2);
    c().start();
    ASSERT_TRUE(waitFor([&] { return sensor.count(0x4E) == 1; }));
    for (uint8_t n = 1; n <= 2; n++) {
        Message m;
        m.number = n;
        m.frames = {{0x10, {4u * n, 6u * n}}, {0x11, {100, 200}}};
        sensor.sendMessage(m);
        ASSERT_TRUE(waitFor([&] { return attr("COMMON", "NUMBER") == n; }));
        MtxAlloc res(c().enabledPrmsLock, true);
        for (const char* z : {"ZONE1", "ZONE2"}) {
            AutoHD<TVal> v = prm(z).vlAt("VOLUME");
            std::vector<ArchVal> vals;
            ASSERT_TRUE(store->read(v.at().archName(), INT64_MIN, INT64_MAX, vals)) << z;
            ASSERT_FALSE(vals.empty()) << z;
            EXPECT_EQ(vals.back().v.getI(), v.at().getI()) << z << " message " << int(n);
            EXPECT_EQ(vals.back().tm / kUs, v.at().time() / kUs) << z;
        }
    }
    c().stop();
}

}  // namespace
}  // namespace rtmsmodtest
