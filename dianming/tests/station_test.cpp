// The station program with the sign module, end to end: the embedded default station's sign, its
// fields set through script calls and shown on the next pass, its state entries and output
// command, the events in the journal, and a restart that brings the fields back empty with their
// stored configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <oscada/xml.h>
#include <signal.h>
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

// A table row's columns: the texts between runs of two or more spaces.
std::vector<std::string> splitColumns(const std::string& line) {
    std::vector<std::string> cols;
    size_t pos = 0;
    while (true) {
        size_t gap = line.find("  ", pos);
        cols.push_back(line.substr(pos, gap == std::string::npos ? std::string::npos : gap - pos));
        if (gap == std::string::npos) break;
        pos = line.find_first_not_of(' ', gap);
        if (pos == std::string::npos) break;
    }
    return cols;
}

const std::string kSign = "DAQ.Dianming.sign1";

using stationtest::readFile;

class DianmingStationRun : public stationtest::StationProcess {
protected:
    DianmingStationRun() : StationProcess("/tmp/dianming-station-", DAQHOST_EXE, MODULE_DIR, true) {}

    std::string call(const std::vector<std::string>& args) {
        std::vector<std::string> a{"call", kSign};
        a.insert(a.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(ctl(a, &out), 0) << readFile(dir + "/ctl.err");
        return out;
    }
    // Waits for the sign's next passes to show `want` (the sign passes every second).
    void waitOutput(const std::string& names, const std::string& want) {
        while (call({"getValueAll", names}) != want)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The events listed by `ctl events`, as "code obj text6" lines ("-" shows an empty text).
    std::vector<std::string> events() {
        std::string out;
        EXPECT_EQ(ctl({"events", "--source", "Dianming/*"}, &out), 0) << readFile(dir + "/ctl.err");
        std::vector<std::string> ev;
        std::istringstream lines(out);
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) {
            std::vector<std::string> c = splitColumns(line);
            if (c.size() < 8) {
                ADD_FAILURE() << line;
                continue;
            }
            EXPECT_EQ(c[2], "Dianming/sign1");
            auto txt = [](const std::string& t) { return t == "-" ? std::string() : t; };
            ev.push_back(c[4] + " " + txt(c[5]) + " " + txt(c[7]));
        }
        return ev;
    }
};

TEST_F(DianmingStationRun, DefaultSignShowsValuesSetThroughTheControlInterfaceAndJournalsEachChange) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    std::string out;

    // The default sign is started: its first pass has taken the (empty) requests.
    while (call({"getStatus"}) != "2") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(call({"getError"}), "0");
    EXPECT_EQ(call({"getWorkMode"}), "E");

    EXPECT_EQ(call({"setValue", "speed", "60"}), "0");
    waitOutput("speed", "60");
    ASSERT_EQ(ctl({"attrs", kSign + ".speed"}, &out), 0);
    EXPECT_NE(out.find("VALUE"), std::string::npos) << out;
    EXPECT_NE(out.find("60"), std::string::npos) << out;

    EXPECT_EQ(call({"setValueAll", "speed:text", "80:SLOW DOWN"}), "0");
    waitOutput("speed:text", "80:SLOW DOWN");
    // Without clearing, the field left out keeps its request.
    EXPECT_EQ(call({"setValueAll", "speed", "40", "b:false"}), "0");
    waitOutput("speed:text", "40:SLOW DOWN");
    EXPECT_EQ(call({"setValue", "nosuch", "1"}), "-1");

    ASSERT_EQ(ctl({"get", kSign, "/cntr/cfg/STATUS"}, &out), 0);
    EXPECT_EQ(out, "2");
    ASSERT_EQ(ctl({"get", kSign, "/cntr/cfg/ERROR"}, &out), 0);
    EXPECT_EQ(out, "0");
    EXPECT_EQ(ctl({"set", kSign, "/cntr/cfg/needout", "1"}), 0) << readFile(dir + "/ctl.err");
    // An operator writes the output directly: at once, with its event. The sign's task goes on
    // meanwhile: an exchange (the one the command above asked for, or the keep-alive) that comes
    // between the write and the read puts the requested text back, with an event of its own. So
    // the journal, read after the read, tells what the read had to show.
    EXPECT_EQ(ctl({"set", kSign + ".text", "/prm/cfg/VALUE", "CLOSED"}), 0);
    ASSERT_EQ(ctl({"get", kSign + ".text", "/prm/cfg/VALUE"}, &out), 0);
    std::vector<std::string> afterWrite = events();
    ASSERT_GE(afterWrite.size(), 6u) << ::testing::PrintToString(afterWrite);
    EXPECT_EQ(afterWrite[5], "setval text value=CLOSED") << ::testing::PrintToString(afterWrite);
    if (afterWrite.size() == 6)
        EXPECT_EQ(out, "CLOSED");
    else
        EXPECT_TRUE(out == "CLOSED" || out == "SLOW DOWN") << out;
    // The next exchange (at the latest the keep-alive, 4 s on) shows the requested text again.
    waitOutput("text", "SLOW DOWN");
    ASSERT_EQ(ctl({"get", kSign + ".text", "/prm/cfg/VALUE"}, &out), 0);
    EXPECT_EQ(out, "SLOW DOWN");

    EXPECT_EQ(events(),
              (std::vector<std::string>{"mod_start  ", "setval speed value=60", "setval speed value=80",
                                        "setval text value=SLOW DOWN", "setval speed value=40",
                                        "setval text value=CLOSED", "setval text value=SLOW DOWN"}));

    EXPECT_EQ(stopStation(), 0) << readFile(dir + "/station.err");
    std::string summary = readFile(dir + "/station.out");
    EXPECT_NE(summary.find("DAQ.Dianming.sign1 (Variable-message sign 1): Started."), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("    DAQ.Dianming.sign1.speed [enabled]\n"), std::string::npos) << summary;

    // After a restart the fields request and show the empty text; their configuration is kept.
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    while (call({"getStatus"}) != "2") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(call({"getValueAll", "speed:text"}), ":");
    ASSERT_EQ(ctl({"get", kSign + ".text", "/prm/cfg/FLDTYPE"}, &out), 0);
    EXPECT_EQ(out, "X");
    EXPECT_EQ(call({"setValue", "text", "OPEN"}), "0");
    waitOutput("text", "OPEN");
    EXPECT_EQ(stopStation(), 0);

    // The journal keeps every run: the stops are there too.
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    std::vector<std::string> ev = events();
    ASSERT_EQ(ev.size(), 12u) << ::testing::PrintToString(ev);
    EXPECT_EQ(std::vector<std::string>(ev.begin() + 7, ev.end()),
              (std::vector<std::string>{"mod_stop  ", "mod_start  ", "setval text value=OPEN", "mod_stop  ",
                                        "mod_start  "}));
    EXPECT_EQ(stopStation(), 0);
}

}  // namespace
