// End to end: the station program with the RTMS module, driven by `daqhost ctl`, against
// rtms-sim: the default station's emulated traffic, a live sensor configured from the device,
// its data in the attributes, a dropped connection taken up again, and a sensor gone for good.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "../../tools/tests/json.h"
#include "../../tools/tests/process.h"
#include "station_process.h"

namespace {

using toolstest::Json;

using stationtest::Result;
using stationtest::run;

bool waitFor(const std::function<bool()>& cond, double guardSec = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(guardSec);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The VALUE column of `ctl attrs`, by attribute ID.
std::map<std::string, std::string> attrsOf(const std::string& out) {
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, val;
        if (ls >> id >> val) m[id] = val;
    }
    return m;
}

class RtmsStation : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rtms-station-XXXXXX";
        dir = mkdtemp(tmpl);
        sock = dir + "/station.sock";
        pid = fork();
        if (pid == 0) {
            freopen((dir + "/out.txt").c_str(), "a", stdout);
            freopen((dir + "/err.txt").c_str(), "a", stderr);
            execl(DAQHOST, DAQHOST, "--station", (dir + "/station.db").c_str(), "--socket", sock.c_str(),
                  "--modules", MODULE_DIR, "--save-period", "0", (char*)nullptr);
            _exit(127);
        }
        ASSERT_TRUE(waitFor([&] {
            struct stat st;
            return stat(sock.c_str(), &st) == 0;
        }));
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    Result ctl(const std::string& args) {
        return run(std::string(DAQHOST) + " ctl --socket '" + sock + "' " + args);
    }
    std::map<std::string, std::string> attrs(const std::string& node) {
        return attrsOf(ctl("attrs " + node).out);
    }
    long long fn(const std::string& f) { return std::atoll(ctl("call DAQ.RTMS.sensor1 " + f).out.c_str()); }

    std::string dir, sock;
    pid_t pid = -1;
};

TEST_F(RtmsStation, EmulatedAndLiveTrafficThroughCtl) {
    // The default station emulates 4 zones from the start.
    ASSERT_TRUE(waitFor([&] {
        return attrs("DAQ.RTMS.emulated.ZONE4").count("VOLUME") &&
               attrs("DAQ.RTMS.emulated.ZONE4")["VOLUME"] != "<EVAL>";
    }));
    EXPECT_EQ(attrs("DAQ.RTMS.emulated.COMMON")["VOLT"], "240");
    EXPECT_EQ(ctl("call DAQ.RTMS.emulated isEmulation").out, "1\n");

    // A sensor that cuts the connection after 3 messages each time.
    toolstest::SimProcess sim;
    std::string err;
    ASSERT_TRUE(sim.start(RTMS_SIM_EXE,
                          {"--id", "0x12", "--zones", "3", "--classes", "4", "--period", "0.3",
                           "--period-field", "30", "--fault", "drop:3"},
                          err))
        << err;
    std::string addr = "127.0.0.1:" + std::to_string(sim.port());
    ASSERT_EQ(ctl("set DAQ.RTMS.sensor1 /cntr/cfg/ADDR " + addr).code, 0);
    Result r = ctl("set DAQ.RTMS.sensor1 /cntr/devcfg/AUTOLOAD 1");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(ctl("get DAQ.RTMS.sensor1 /cntr/devcfg/ZONES").out, "3\n");
    EXPECT_EQ(ctl("get DAQ.RTMS.sensor1 /cntr/devcfg/CLASSES").out, "4\n");
    EXPECT_EQ(ctl("get DAQ.RTMS.sensor1 /cntr/devcfg/MSPERIOD").out, "30\n");
    EXPECT_EQ(ctl("get DAQ.RTMS.sensor1 /cntr/cfg/IDRTMS").out, "18\n");

    ASSERT_EQ(ctl("start DAQ.RTMS.sensor1").code, 0);
    ASSERT_TRUE(waitFor([&] { return std::atoll(attrs("DAQ.RTMS.sensor1.COMMON")["NUMBER"].c_str()) >= 2; }));
    EXPECT_EQ(fn("getStatus"), 2);
    // The dropped connection is taken up again one schedule step later.
    ASSERT_TRUE(waitFor([&] { return std::atoll(attrs("DAQ.RTMS.sensor1.COMMON")["NUMBER"].c_str()) >= 6; }));
    r = ctl("messages --category '*cntr_sensor1' --level 3");
    EXPECT_NE(r.out.find("Disconnected"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[4]"), std::string::npos) << r.out;
    EXPECT_EQ(fn("getError"), -9);

    // Stopped, the attributes hold the last whole message the simulator logged.
    ASSERT_EQ(ctl("stop DAQ.RTMS.sensor1").code, 0);
    std::map<std::string, std::string> common = attrs("DAQ.RTMS.sensor1.COMMON"),
                                       zone = attrs("DAQ.RTMS.sensor1.ZONE2");
    std::vector<Json> lines;
    ASSERT_TRUE(toolstest::parseJsonLines(sim.log(), lines, err)) << err;
    const Json* msg = nullptr;
    for (const Json& l : lines)
        if (l["ev"].s == "data" && l["intact"].b && std::to_string(l["head"]["number"].n) == common["NUMBER"])
            msg = &l;
    ASSERT_TRUE(msg) << common["NUMBER"];
    EXPECT_EQ(zone["VOLUME"], std::to_string((*msg)["vectors"]["volume"].a.at(1).n));
    EXPECT_EQ(zone["TRUCK"], std::to_string((*msg)["vectors"]["class4"].a.at(1).n));
    EXPECT_EQ(zone["SMALL"], std::to_string((*msg)["vectors"]["class0"].a.at(1).n));
    EXPECT_EQ(zone["SPEED"], std::to_string((*msg)["vectors"]["speed"].a.at(1).n));
    EXPECT_EQ(zone.count("REGULAR"), 0u);

    // A sensor gone for good: the reconnection is refused and the task ends with an error.
    ASSERT_EQ(ctl("start DAQ.RTMS.sensor1").code, 0);
    ASSERT_TRUE(waitFor([&] { return fn("getStatus") == 2; }));
    sim.stop();
    ASSERT_TRUE(waitFor([&] { return fn("getStatus") == 4; }));
    EXPECT_EQ(fn("getError"), -3);
    r = ctl("messages --category '*cntr_sensor1' --level 3");
    EXPECT_NE(r.out.find("Connection error"), std::string::npos) << r.out;
    EXPECT_NE(ctl("get DAQ.RTMS.sensor1 /cntr/st/status").out.find("ended with the error -3"),
              std::string::npos);
    // The station and the emulated controller go on.
    EXPECT_EQ(ctl("call DAQ.RTMS.sensor1 test").out, "test OK\n");
    EXPECT_EQ(ctl("call DAQ.RTMS.emulated getStatus").out, "2\n");
}

// "Load config from device" from a sensor that never answers the setup takes 15 s: on a
// terminal (here the pseudo-terminal of script(1)) ctl shows that it waits, with the seconds.
TEST_F(RtmsStation, SlowDeviceConfigurationShowsAWaitingLine) {
    if (run("command -v script").code != 0) GTEST_SKIP() << "script(1) is not installed";
    toolstest::SimProcess sim;
    std::string err;
    ASSERT_TRUE(sim.start(RTMS_SIM_EXE, {"--fault", "nosetup"}, err)) << err;
    ASSERT_EQ(ctl("set DAQ.RTMS.sensor1 /cntr/cfg/ADDR 127.0.0.1:" + std::to_string(sim.port())).code, 0);
    Result r = run("script -qec \"" + std::string(DAQHOST) + " ctl --socket '" + sock +
                   "' set DAQ.RTMS.sensor1 /cntr/devcfg/AUTOLOAD 1\" /dev/null");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("waiting for the station: 1 s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("waiting for the station: 14 s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Error connection"), std::string::npos) << r.out;
}

}  // namespace
