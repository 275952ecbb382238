// The data mapping against rtms-sim: what the simulator logged for a message is what the
// attributes hold, for each class count.
#include <filesystem>

#include "../../tools/tests/json.h"
#include "../../tools/tests/process.h"
#include "rtms_fixture.h"

namespace rtmsmodtest {
namespace {

using toolstest::Json;

// One run: the class count given to both simulator and controller, further simulator options, and
// the class attributes a zone must then have. SMALL is in no list, because the test does not check
// its presence.
struct SimCase {
    int classes;
    std::vector<std::string> args;
    std::vector<const char*> classAttrs;  // zone attributes of the class counts
};

// RtmsTest is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class RtmsSim : public RtmsTest, public ::testing::WithParamInterface<SimCase> {};

TEST_P(RtmsSim, AttributesHoldWhatTheSimulatorSent) {
    const SimCase& k = GetParam();
    toolstest::SimProcess sim;
    std::vector<std::string> args = {"--id",     "0x12", "--zones",   "3",
                                     "--period", "0.2",  "--classes", std::to_string(k.classes)};
    args.insert(args.end(), k.args.begin(), k.args.end());
    std::string err;
    ASSERT_TRUE(sim.start(RTMS_SIM_EXE, args, err)) << err;

    // The port is known only once the simulator runs, so the address is set after its start and
    // before the controller's.
    c().cfg("ADDR").setS("127.0.0.1:" + std::to_string(sim.port()));
    c().cfg("ZONES").setI(3);
    c().cfg("CLASSES").setI(k.classes);
    c().start();
    // The attribute is read only once parameters are enabled; the order of the two conditions
    // matters.
    ASSERT_TRUE(waitFor([&] { return c().enabledPrms.size() && attr("COMMON", "NUMBER") >= 2; }));
    // The controller stops before anything is compared, so that the number and all attributes read
    // below stay those of one message while the simulator may still be sending.
    c().stop();
    int64_t number = attr("COMMON", "NUMBER");
    sim.stop();

    std::vector<Json> lines;
    ASSERT_TRUE(toolstest::parseJsonLines(sim.log(), lines, err)) << err;
    // Points into lines, which must not change while msg is in use. The loop runs to the end, so
    // the last intact entry with this number is taken.
    const Json* msg = nullptr;
    for (const Json& l : lines)
        if (l["ev"].s == "data" && l["head"]["number"].n == number && l["intact"].b) msg = &l;
    ASSERT_TRUE(msg) << "message " << number << " not in the log";
    const Json& head = (*msg)["head"];
    for (const char* a :
         {"id", "number", "zones", "classes", "gap", "headway", "speed85", "period", "volt"}) {
        // The log's keys are the attribute names in lower case: "speed85" is compared with
        // SPEED85.
        std::string up = a;
        for (char& ch : up) ch = toupper(ch);
        EXPECT_EQ(attr("COMMON", up), head[a].n) << a;
    }
    const Json& vec = (*msg)["vectors"];
    struct Map {
        const char* attr;
        const char* vec;
    } maps[] = {{"VOLUME", "volume"}, {"SMALL", "class0"}, {"REGULAR", "class1"},  {"MEDIUM", "class2"},
                {"LARGE", "class3"},  {"TRUCK", "class4"}, {"EXLARGE", "class5"},  {"OCCUPANCY", "occupancy"},
                {"SPEED", "speed"},   {"GAP", "gap"},      {"HEADWAY", "headway"}, {"SPEED85", "speed85"}};
    for (int z = 1; z <= 3; z++) {
        std::string id = "ZONE" + std::to_string(z);
        EXPECT_EQ(attr(id, "NUMBER"), z);
        for (const Map& m : maps) {
            bool present = prm(id).vlPresent(m.attr);
            // Only class1 to class5 are held to the case's list: with 2 classes TRUCK must be
            // present and REGULAR, MEDIUM, LARGE and EXLARGE absent.
            bool isClass = std::string(m.vec).compare(0, 5, "class") == 0 && std::string(m.vec) != "class0";
            if (isClass) {
                bool wanted = false;
                for (const char* a : k.classAttrs) wanted = wanted || std::string(a) == m.attr;
                EXPECT_EQ(present, wanted) << id << "." << m.attr;
            }
            // The other attributes are compared only where the zone has them and the log has their
            // vector, as GAP depends on the options of the run.
            if (!present || !vec.has(m.vec)) continue;
            // Zones count from 1 and the logged vectors from 0, so ZONE3 is compared with element
            // 2.
            EXPECT_EQ(attr(id, m.attr), vec[m.vec].a.at(z - 1).n) << id << "." << m.attr;
        }
    }
    EXPECT_TRUE(messages(TMess::Error).empty());
}

INSTANTIATE_TEST_SUITE_P(Classes, RtmsSim,
                         ::testing::Values(SimCase{2, {}, {"TRUCK"}},
                                           SimCase{4, {"--gap"}, {"MEDIUM", "LARGE", "TRUCK"}},
                                           SimCase{6,
                                                   {"--gap", "--headway", "--speed85"},
                                                   {"REGULAR", "MEDIUM", "LARGE", "TRUCK", "EXLARGE"}}),
                         [](const ::testing::TestParamInfo<SimCase>& i) {
                             // The suffix of the test's name, such as "4_classes". It must be
                             // unique within the suite, so two cases with the same class count
                             // would need something more in it.
                             return std::to_string(i.param.classes) + "_classes";
                         });

}  // namespace
}  // namespace rtmsmodtest

namespace rtmsmodtest {
namespace {

// A bad line (garbage between frames, frames cut into small writes, bad checksums, bad length
// bytes, unknown frames): whole messages still arrive, nothing is reported as an error.
TEST_F(RtmsTest, BadLineStillDeliversMessages) {
    toolstest::SimProcess sim;
    std::string err;
    ASSERT_TRUE(sim.start(RTMS_SIM_EXE,
                          {"--zones", "2", "--period", "0.1", "--fault", "garbage", "--fault", "split:7",
                           "--fault", "badcrc:3", "--fault", "badlen", "--fault", "unknown"},
                          err))
        << err;
    c().cfg("ADDR").setS("127.0.0.1:" + std::to_string(sim.port()));
    c().cfg("ZONES").setI(2);
    c().start();
    ASSERT_TRUE(waitFor([&] { return c().enabledPrms.size() && attr("COMMON", "NUMBER") >= 6; }, 30));
    // The task and its status are checked before stop(), while the controller is still receiving.
    EXPECT_TRUE(c().taskRunning);
    EXPECT_EQ(c().statusCode(), RTMSMODULE::StReceiving);
    c().stop();
    EXPECT_TRUE(messages(TMess::Warning).empty());
}

// Many dropped connections, each taken up again: no descriptor is left behind.
TEST_F(RtmsTest, ReconnectsLeakNoDescriptor) {
    // The iterator's own open directory is counted too, but equally in both counts, so they can
    // still be compared.
    auto fds = [] {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.exists() ? 1 : 0;
        return n;
    };
    FakeSensor sensor;
    c().cfg("ADDR").setS(sensor.addr());
    c().cfg("SCHEDULE").setS("0.02");
    c().enable();
    // Counted after enable() and before start(), so whatever enabling opens belongs to the
    // baseline and only the connections are measured.
    int before = fds();
    c().start();
    for (int i = 1; i <= 30; i++) {
        // A connection is dropped only after it was accepted and its 0xC1 was counted, so each
        // round cuts one already in use. Both counts must equal the round's number.
        ASSERT_TRUE(waitFor([&] { return sensor.accepted() == i && sensor.count(0xC1) == i; })) << i;
        sensor.dropClient();
    }
    // The first connection and one more after each of the 30 drops make 31.
    ASSERT_TRUE(waitFor([&] { return sensor.accepted() == 31; }));
    c().stop();
    // The fake sensor lives in this process, so its end of the last connection counts as a
    // descriptor as well and must be closed before the final count. This drop comes after stop(),
    // and the expected number of "Disconnected" messages stays 30.
    sensor.dropClient();
    ASSERT_TRUE(waitFor([&] { return !sensor.connected(); }));
    EXPECT_EQ(countMessage("Disconnected"), 30);
    EXPECT_EQ(fds(), before);
}

}  // namespace
}  // namespace rtmsmodtest
