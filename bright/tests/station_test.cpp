// The station program with the brightness module, end to end: the embedded default station's
// lighting controller, its schedule read and replaced through script calls and "/sub/brightness",
// a record edited through the page, and a clean stop on SIGTERM that keeps the change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <oscada/xml.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "station_process.h"

namespace {

constexpr const char* kDefData = "190101371231RO   060190101371231SO   020";
constexpr const char* kNewData = "190101371231HM123050190101371231HM200010";

using stationtest::readFile;

class BrightStationRun : public stationtest::StationProcess {
protected:
    BrightStationRun() : StationProcess("/tmp/bright-station-", DAQHOST_EXE, MODULE_DIR) {}
};

TEST_F(BrightStationRun, DefaultLightingScheduleReadReplacedAndEditedThroughTheControlInterface) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    std::string out;
    const std::string node = "DAQ.Bright.lighting";

    ASSERT_EQ(ctl({"call", node, "getBrightness", "schedule"}, &out), 0);
    EXPECT_EQ(out, std::string(kDefData) + "\n");

    ASSERT_EQ(ctl({"call", node, "setBrightness", "prm_schedule", kNewData}), 0);
    ASSERT_EQ(ctl({"call", node, "getBrightness", "schedule"}, &out), 0);
    EXPECT_EQ(out, std::string(kNewData) + "\n");
    ASSERT_EQ(ctl({"get", node + ".schedule", "/prm/cfg/RESULT"}, &out), 0);
    EXPECT_EQ(out, "20190101;20371231;12:30:00;127\n20190101;20371231;20:00:00;25\n");

    ASSERT_EQ(
        ctl({"raw", "<get node=\"" + node + "\" path=\"/sub/brightness\" prm=\"schedule\" user=\"root\"/>"},
            &out),
        0);
    OSCADA::XMLNode rep;
    rep.load(out);
    EXPECT_EQ(rep.attr("rez"), "0");
    EXPECT_EQ(rep.attr("brightness"), kNewData);

    // Records are edited with the parameter disabled.
    ASSERT_EQ(ctl({"disable", node + ".schedule"}), 0);
    ASSERT_EQ(ctl({"set", node + ".schedule", "/prm/cfg/brght1", "100"}), 0);
    ASSERT_EQ(ctl({"get", node + ".schedule", "/prm/cfg/brght1"}, &out), 0);
    EXPECT_EQ(out, "FF\n");

    EXPECT_EQ(stopStation(), 0) << readFile(dir + "/station.err");
    std::string summary = readFile(dir + "/station.out");
    EXPECT_NE(summary.find("DAQ.Bright.lighting (Street lighting): Started. \n"
                           "    DAQ.Bright.lighting.schedule [enabled]\n"
                           "      DATA: " +
                           std::string(kDefData) + "\n      TWILIGHT:\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("      RESULT:\n        20190101;20371231;"), std::string::npos) << summary;

    // The change was saved at the stop.
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    ASSERT_EQ(ctl({"call", node, "getBrightness", "schedule"}, &out), 0);
    EXPECT_EQ(out, "190101371231HM123050190101371231HM2000FF\n");
    EXPECT_EQ(stopStation(), 0);
}

}  // namespace
