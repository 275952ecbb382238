// The data mapping against rtms-sim on a bad line: every message the attributes show holds
// exactly what the simulator sent in that message, whatever the line did to the frames.
#include <set>

#include "../../tools/tests/json.h"
#include "../../tools/tests/process.h"
#include "rtms_fixture.h"

namespace rtmsmodtest {
namespace {

using toolstest::Json;

// Starts the simulator with a chosen set of line faults, points the controller at it and polls the
// attributes for two seconds, keeping one snapshot per message number. After both are stopped,
// each snapshot is checked against the line the simulator logged for that number. The faults noted
// on that line decide which vectors can be compared, since an attribute may rightly still hold an
// older value.
struct FaultCase {
    const char* name;
    int classes, zones;
    std::vector<std::string> faults;
};

class RtmsSimFaults : public RtmsTest, public ::testing::WithParamInterface<FaultCase> {};

// Each pair ties a zone attribute to its vector in the simulator's log. The second name becomes
// the part of the snapshot key after the dot, so "ZONE2.class0" holds SMALL of zone 2.
const char* const kZoneAttrs[][2] = {
    {"VOLUME", "volume"}, {"SMALL", "class0"}, {"REGULAR", "class1"},  {"MEDIUM", "class2"},
    {"LARGE", "class3"},  {"TRUCK", "class4"}, {"EXLARGE", "class5"},  {"OCCUPANCY", "occupancy"},
    {"SPEED", "speed"},   {"GAP", "gap"},      {"HEADWAY", "headway"}, {"SPEED85", "speed85"}};

TEST_P(RtmsSimFaults, AttributesHoldOnlyWhatAMessageSent) {
    const FaultCase& k = GetParam();
    toolstest::SimProcess sim;
    std::vector<std::string> args = {"--zones",   std::to_string(k.zones),
                                     "--classes", std::to_string(k.classes),
                                     "--period",  "0.05",
                                     "--gap",     "--headway",
                                     "--speed85"};
    for (const std::string& f : k.faults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    std::string err;
    ASSERT_TRUE(sim.start(RTMS_SIM_EXE, args, err)) << err;
    c().cfg("ADDR").setS("127.0.0.1:" + std::to_string(sim.port()));
    c().cfg("ZONES").setI(k.zones);
    c().cfg("CLASSES").setI(k.classes);
    c().cfg("SCHEDULE").setS("0.05");
    c().start();

    // Snapshots of what the attributes hold, each read whole under the controller's lock.
    std::map<int64_t, std::map<std::string, int64_t>> seen;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        {
            // The lock keeps the number and the zone values from the same message. Its scope ends
            // before the sleep, so the controller can write between polls.
            MtxAlloc res(c().enabledPrmsLock, true);
            int64_t number = attr("COMMON", "NUMBER");
            if (number > 0) {
                std::map<std::string, int64_t> snap;
                for (int z = 1; z <= k.zones; z++)
                    for (auto& a : kZoneAttrs) {
                        std::string id = "ZONE" + std::to_string(z);
                        if (prm(id).vlPresent(a[0])) snap[id + "." + a[1]] = attr(id, a[0]);
                    }
                // A later poll of the same number replaces the earlier one, so the last state seen
                // under that number is what gets compared.
                seen[number] = snap;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    c().stop();
    sim.stop();

    std::vector<Json> lines;
    ASSERT_TRUE(toolstest::parseJsonLines(sim.log(), lines, err)) << err;
    int intact = 0, broken = 0, wrong = 0;
    for (auto& [number, snap] : seen) {
        const Json* msg = nullptr;
        for (const Json& l : lines)
            if (l["ev"].s == "data" && l["head"]["number"].n == number) msg = &l;
        // A number the simulator never logged ends the test here, before the null pointer is used
        // below.
        ASSERT_TRUE(msg) << number;
        (*msg)["intact"].b ? intact++ : broken++;
        // A vector whose frame was corrupted keeps what an earlier message gave it; class 0
        // is derived from volume and the class frames.
        std::set<std::string> lost;
        // The prefix is seven characters long, so "badcrc:class2" leaves "class2".
        for (const Json& f : (*msg)["faults"].a)
            if (f.s.compare(0, 7, "badcrc:") == 0) lost.insert(f.s.substr(7));
        // The loop walks a copy because its body inserts into the set: {class2} becomes {class0,
        // class2}.
        for (const std::string& v : std::set<std::string>(lost))
            if (v == "volume" || v.compare(0, 5, "class") == 0) lost.insert("class0");
        for (auto& [key, val] : snap) {
            std::string zone = key.substr(0, key.find('.')), vec = key.substr(key.find('.') + 1);
            // Zones count from 1 and the logged arrays from 0, so "ZONE12" gives 12 and reads
            // element 11.
            int z = std::stoi(zone.substr(4));
            const Json& v = (*msg)["vectors"];
            if (!v.has(vec) || lost.count(vec)) continue;
            // Every mismatch is counted, but only the first five are printed.
            if (val != v[vec.c_str()].a.at(z - 1).n && ++wrong <= 5)
                ADD_FAILURE() << "message " << number << ((*msg)["intact"].b ? " intact " : " broken ") << key
                              << " = " << val << ", sent " << v[vec.c_str()].a.at(z - 1).n;
        }
    }
    // Without this, a run that received next to nothing would pass with no mismatches.
    EXPECT_GT(intact + broken, 5);
    EXPECT_EQ(wrong, 0) << intact << " whole and " << broken << " broken messages seen";
}

INSTANTIATE_TEST_SUITE_P(
    Line, RtmsSimFaults,
    ::testing::Values(FaultCase{"badcrc", 6, 3, {"badcrc:2"}},
                      FaultCase{"every_message", 2, 15, {"badcrc:1"}},
                      FaultCase{"mixed", 4, 1, {"garbage", "split:7", "badcrc:3", "badlen", "unknown"}},
                      FaultCase{"drop", 6, 15, {"coalesce", "drop:3", "badcrc:4"}}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace rtmsmodtest
