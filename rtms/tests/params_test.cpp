// The parameters a controller builds at every enable, from ZONES and CLASSES.
#include <chrono>
#include <filesystem>
#include <thread>

#include "hostint.h"
#include "rtms_fixture.h"

namespace rtmsmodtest {
namespace {

std::vector<std::string> attrsOf(TParamContr& p) {
    std::vector<std::string> ls;
    p.vlList(ls);
    return ls;
}

TEST_F(RtmsTest, DefaultLayoutAndAttributes) {
    c().enable();
    std::vector<std::string> ls;
    c().list(ls);
    EXPECT_EQ(ls, (std::vector<std::string>{"COMMON", "ZONE1", "SETUP", "SELF"}));
    EXPECT_EQ(attrsOf(prm("COMMON")),
              (std::vector<std::string>{"ID", "NUMBER", "ZONES", "CLASSES", "GAP", "HEADWAY", "SPEED85",
                                        "PERIOD", "VOLT", "TIME_LOAD"}));
    EXPECT_EQ(attrsOf(prm("ZONE1")).size(), 13u);
    EXPECT_EQ(attrsOf(prm("SETUP")).size(), 13u);
    EXPECT_EQ(attrsOf(prm("SELF")).size(), 17u);
    EXPECT_EQ(prm("COMMON").name(), "Common data");
    EXPECT_EQ(prm("ZONE1").name(), "Zone number 1");
    EXPECT_EQ(prm("SETUP").name(), "Setup data");
    EXPECT_EQ(prm("SELF").name(), "Self test");
    for (const char* p : {"COMMON", "ZONE1", "SETUP", "SELF"}) EXPECT_TRUE(prm(p).enableStat()) << p;
    EXPECT_EQ(c().enabledPrms.size(), 4u);

    // Types and flags: booleans in COMMON, integers in a zone; every attribute read-only.
    EXPECT_EQ(prm("COMMON").vlAt("GAP").at().fld().type(), TFld::Boolean);
    EXPECT_EQ(prm("ZONE1").vlAt("GAP").at().fld().type(), TFld::Integer);
    EXPECT_EQ(prm("SELF").vlAt("MCU_BUILD").at().fld().descr(), "MCU firmware build.");
    for (const char* p : {"COMMON", "ZONE1", "SETUP", "SELF"})
        for (auto& a : attrsOf(prm(p)))
            EXPECT_TRUE(prm(p).vlAt(a).at().fld().flg() & TFld::NoWrite) << p << "." << a;
    EXPECT_THROW(prm("ZONE1").vlAt("SPEED").at().setI(5), TError);
}

TEST_F(RtmsTest, ZoneAttributesFollowTheClassCount) {
    struct {
        int classes;
        std::vector<std::string> attrs;
    } cases[] = {
        {2, {"NUMBER", "VOLUME", "SMALL", "TRUCK", "OCCUPANCY", "SPEED", "GAP", "HEADWAY", "SPEED85"}},
        {4,
         {"NUMBER", "VOLUME", "SMALL", "MEDIUM", "LARGE", "TRUCK", "OCCUPANCY", "SPEED", "GAP", "HEADWAY",
          "SPEED85"}},
        {6,
         {"NUMBER", "VOLUME", "SMALL", "REGULAR", "MEDIUM", "LARGE", "TRUCK", "EXLARGE", "OCCUPANCY", "SPEED",
          "GAP", "HEADWAY", "SPEED85"}},
        {0, {"NUMBER", "VOLUME", "SMALL", "TRUCK", "OCCUPANCY", "SPEED", "GAP", "HEADWAY", "SPEED85"}},
    };
    for (auto& k : cases) {
        c().cfg("CLASSES").setI(k.classes);
        c().enable();
        EXPECT_EQ(attrsOf(prm("ZONE1")), k.attrs) << k.classes;
        c().disable();
    }
}

TEST_F(RtmsTest, ZoneCountBoundsAndRebuildLeavesNothingStale) {
    c().cfg("ZONES").setI(16);
    c().enable();
    std::vector<std::string> ls;
    c().list(ls);
    ASSERT_EQ(ls.size(), 19u);
    EXPECT_EQ(ls[16], "ZONE16");
    EXPECT_EQ(prm("ZONE16").name(), "Zone number 16");
    c().disable();
    EXPECT_TRUE((c().list(ls), ls.empty()));

    // A stored count outside the field's range builds at most 16 zones.
    c().cfg("ZONES").setI(100000);
    c().enable();
    c().list(ls);
    EXPECT_EQ(ls.size(), 19u);
    c().disable();

    c().cfg("ZONES").setI(4);
    c().enable();
    c().disable();
    c().cfg("ZONES").setI(2);
    c().enable();
    c().list(ls);
    EXPECT_EQ(ls, (std::vector<std::string>{"COMMON", "ZONE1", "ZONE2", "SETUP", "SELF"}));
    EXPECT_EQ(c().enabledPrms.size(), 5u);

    // A parameter made by hand does not survive the next enable either.
    c().disable();
    c().add("extra", 0);
    c().enable();
    EXPECT_FALSE(c().present("extra"));
}

// The built parameters are never stored: a station saved with 4 zones and reloaded with 2
// holds no rows for them, so no stale ZONE3 or ZONE4 can come back.
TEST_F(RtmsTest, BuiltParametersAreNotStored) {
    char tmpl[] = "/tmp/rtms-store-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    {
        StationStore st(dir + "/st.db");
        StationStore::set(&st);
        c().cfg("ZONES").setI(4);
        c().enable();
        c().save();
        EXPECT_TRUE(st.tableExists("DAQ_RTMS"));
        EXPECT_FALSE(st.tableExists("RTMSPrm_c1") && !st.loadRecords("RTMSPrm_c1").empty());
        StationStore::set(nullptr);
    }
    std::filesystem::remove_all(dir);
}

TEST_F(RtmsTest, EnableRulesOfParameters) {
    FakeSensor sensor;
    c().cfg("ADDR").setS(sensor.addr());
    c().start();
    try {
        prm("ZONE1").disable();
        ADD_FAILURE() << "disabled while started";
    } catch (TError& e) {
        EXPECT_EQ(e.mess, "Controller is started.");
    }
    EXPECT_TRUE(prm("ZONE1").enableStat());
    c().stop();
    for (const char* p : {"COMMON", "ZONE1", "SETUP", "SELF"}) prm(p).disable();
    try {
        c().start();
        ADD_FAILURE() << "started without enabled parameters";
    } catch (TError& e) {
        EXPECT_EQ(e.mess, "None enabled parametrs!");
        EXPECT_EQ(e.cat, c().nodePath());
    }
}

// A read of a parameter's attributes is one snapshot: a message written meanwhile under the
// controller's lock is seen wholly or not at all, never NUMBER of one and ID of the next.
TEST_F(RtmsTest, AnAttributesReadIsOneSnapshotOfAMessage) {
    c().enable();
    TParamContr& common = prm("COMMON");
    auto write = [&](const char* a, int64_t v) { common.vlAt(a).at().setI(v, 0, true); };
    write("NUMBER", 1);
    write("ID", 1);
    std::string number, id;
    {
        // The task writes the next message: NUMBER first, ID after.
        MtxAlloc res(c().enabledPrmsLock, true);
        write("NUMBER", 2);
        std::thread reader([&] {
            XMLNode r("get");
            r.setAttr("path", "/serv/attr")->setAttr("user", "root");
            common.cntrCmd(&r);
            for (size_t i = 0; i < r.childSize(); i++) {
                if (r.childGet(i)->attr("id") == "NUMBER") number = r.childGet(i)->text();
                if (r.childGet(i)->attr("id") == "ID") id = r.childGet(i)->text();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader is under way
        write("ID", 2);
        res.unlock();
        reader.join();
    }
    EXPECT_EQ(number, "2");
    EXPECT_EQ(id, "2");
}

}  // namespace
}  // namespace rtmsmodtest
