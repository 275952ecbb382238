// The station's history as an operator reads it: archives written by an earlier run of the station
// are read back by `daqhost ctl history` after a restart, as CSV with the gaps left empty.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "station_process.h"

namespace {

using namespace OSCADA;

using stationtest::Result;
using stationtest::run;

constexpr int64_t kSec = 1000000;

class StationHistory : public stationtest::ShellStation {
protected:
    StationHistory() : ShellStation("/tmp/daqhost-history-", DAQHOST, MODULE_DIR) {}
};

TEST_F(StationHistory, YesterdaysValuesOfAZoneComeBackAfterARestartAsCsvWithGapsEmpty) {
    start();
    ASSERT_EQ(stop(), 0);
    std::string arch = dir + "/station.archive.db";
    struct stat sb;
    ASSERT_EQ(stat(arch.c_str(), &sb), 0) << "the station made no archive file";
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(db.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    // Yesterday 10:00 UTC: a value a minute from 10:00 to 10:59, none from 10:20 to 10:29 (the
    // station was down); the speed only every other minute.
    int64_t day = (time(nullptr) / 86400 - 1) * 86400;
    int64_t t0 = (day + 10 * 3600) * kSec;
    {
        ArchiveStore::Options o;
        o.writer = false;
        ArchiveStore st(arch, o);
        int vol = st.archOpen("DAQ.RTMS.sensor1.ZONE1.VOLUME", TFld::Integer, 60 * kSec, true, false);
        int spd = st.archOpen("DAQ.RTMS.sensor1.ZONE1.SPEED", TFld::Real, 60 * kSec, true, false);
        for (int m = 0; m < 60; m++) {
            if (m >= 20 && m < 30) continue;
            st.put(vol, TVariant((long long)m), t0 + m * 60 * kSec);
            if (m % 2 == 0) st.put(spd, TVariant(50.5 + m), t0 + m * 60 * kSec);
        }
    }
    start();
    char since[32], until[32];
    time_t s0 = time_t(t0 / kSec), s1 = s0 + 3600 - 1;
    strftime(since, sizeof(since), "%Y-%m-%dT%H:%M:%SZ", gmtime(&s0));
    strftime(until, sizeof(until), "%Y-%m-%dT%H:%M:%SZ", gmtime(&s1));
    Result r =
        ctl(std::string("history DAQ.RTMS.sensor1.ZONE1.VOLUME,DAQ.RTMS.sensor1.ZONE1.SPEED --since ") +
            since + " --until " + until + " --step 600 --stats --csv --utc");
    ASSERT_EQ(r.code, 0) << r.out;
    std::string d = std::string(since).substr(0, 11);
    EXPECT_EQ(r.out,
              "time,DAQ.RTMS.sensor1.ZONE1.VOLUME count,DAQ.RTMS.sensor1.ZONE1.VOLUME mean,"
              "DAQ.RTMS.sensor1.ZONE1.VOLUME min,DAQ.RTMS.sensor1.ZONE1.VOLUME max,"
              "DAQ.RTMS.sensor1.ZONE1.SPEED count,DAQ.RTMS.sensor1.ZONE1.SPEED mean,"
              "DAQ.RTMS.sensor1.ZONE1.SPEED min,DAQ.RTMS.sensor1.ZONE1.SPEED max\n" +
                  d + "10:00:00Z,10,4.5,0,9,5,54.5,50.5,58.5\n" + d +
                  "10:10:00Z,10,14.5,10,19,5,64.5,60.5,68.5\n" + d + "10:20:00Z,,,,,,,,\n" + d +
                  "10:30:00Z,10,34.5,30,39,5,84.5,80.5,88.5\n" + d +
                  "10:40:00Z,10,44.5,40,49,5,94.5,90.5,98.5\n" + d +
                  "10:50:00Z,10,54.5,50,59,5,104.5,100.5,108.5\n");

    // By default each attribute's own aggregate: vehicles summed, the speed weighted by the
    // volume of the same minute (minutes 2, 4, 6, 8: 52.5 x 2 + 54.5 x 4 + 56.5 x 6 + 58.5 x 8 over
    // 20 vehicles), the count and the share of set values; a pattern selects the zone's attributes.
    r = ctl(std::string("history 'DAQ.RTMS.sensor1.ZONE1.[SV]*' --since ") + since + " --until " + until +
            " --step 600 --csv --utc");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n', r.out.find('\n') + 1) + 1),
              "time,DAQ.RTMS.sensor1.ZONE1.SPEED wmean,DAQ.RTMS.sensor1.ZONE1.SPEED count,"
              "DAQ.RTMS.sensor1.ZONE1.SPEED quality,DAQ.RTMS.sensor1.ZONE1.VOLUME sum,"
              "DAQ.RTMS.sensor1.ZONE1.VOLUME count,DAQ.RTMS.sensor1.ZONE1.VOLUME quality\n" +
                  d + "10:00:00Z,56.5,5,1,45,10,1\n");
    EXPECT_NE(r.out.find(d + "10:20:00Z,,,,,,\n"), std::string::npos) << r.out;

    // Raw values, in the station's zone by default.
    r = ctl(std::string("history DAQ.RTMS.sensor1.ZONE1.VOLUME --since ") + since + " --until " + since +
            " --json");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("\"value\":0}"), std::string::npos) << r.out;

    struct {
        std::string args;
        int code;
        const char* text;
    } bad[] = {
        {"history DAQ.RTMS.sensor1.ZONE1.NOPE", 1, "no attribute"},
        {"history DAQ.RTMS.sensor1.ZONE1.VOLUME --since 2026-02-30", 1, "is not a time"},
        {"history DAQ.RTMS.sensor1.ZONE1.VOLUME --since now --until now-1d", 1, "before it starts"},
        {"history DAQ.RTMS.sensor1.ZONE1.VOLUME --step 0", 1, "positive"},
        {"history", 2, "needs at least one attribute"},
    };
    for (auto& b : bad) {
        r = ctl(b.args);
        EXPECT_EQ(r.code, b.code) << b.args << ": " << r.out;
        EXPECT_NE(r.out.find(b.text), std::string::npos) << b.args << ": " << r.out;
    }
    std::string online = ctl(std::string("history 'DAQ.RTMS.sensor1.ZONE1.*' --since ") + since + " --until " +
                             until + " --step 600 --csv --utc")
                             .out;
    EXPECT_EQ(stop(), 0);
    // The stopped station's archive reads as the running station answered.
    std::string cmd = std::string("history --archive '") + arch + "' 'DAQ.RTMS.sensor1.ZONE1.*' --since " + since +
                      " --until " + until + " --step 600 --csv --utc";
    Result off = runStation(cmd);
    ASSERT_EQ(off.code, 0) << off.out;
    EXPECT_EQ(off.out, online);
    EXPECT_NE(runStation("history --archive '" + dir + "/none.db' A.b").out.find("Cannot open"), std::string::npos);
}

// The rows of a raw CSV history (its header dropped).
std::vector<std::string> csvRows(const std::string& out) {
    std::vector<std::string> rows;
    size_t p = out.find('\n');
    while (p != std::string::npos && p + 1 < out.size()) {
        size_t e = out.find('\n', p + 1);
        rows.push_back(out.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1));
        p = e;
    }
    return rows;
}

// The default station's emulated sensor archives its zones from the start; the values are there
// after a restart, and a zone's attribute switched off by the operator stays off.
TEST_F(StationHistory, TheEmulatedSensorsZonesAreArchivedAndSurviveARestart) {
    const std::string vol1 = "DAQ.RTMS.emulated.ZONE1.VOLUME", vol2 = "DAQ.RTMS.emulated.ZONE2.VOLUME",
                      vol3 = "DAQ.RTMS.emulated.ZONE3.VOLUME";
    // Before the first message an attribute has no archive yet: `early` takes that as no rows.
    auto rows = [&](const std::string& attr, bool early = false) {
        Result r = ctl("history " + attr + " --csv");
        if (early && r.code == 1 && r.out.find("not archived") != std::string::npos)
            return std::vector<std::string>();
        EXPECT_EQ(r.code, 0) << attr << ": " << r.out;
        return csvRows(r.out);
    };
    // Waits (bounded by the real clock, for a broken station) until `cond` holds.
    auto waitFor = [](const std::function<bool()>& cond) {
        for (int i = 0; i < 400 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return cond();
    };

    start();
    // The first message comes at the controller's start.
    std::vector<std::string> before;
    ASSERT_TRUE(
        waitFor([&] { return (before = rows(vol1, true)).size() >= 1 && rows(vol3, true).size() >= 1; }));
    time_t seen = time(nullptr);
    EXPECT_NE(before[0].find(','), std::string::npos) << before[0];
    EXPECT_NE(before[0].substr(before[0].find(',') + 1), "") << "a value is archived";
    // The exports name each value's unit; a count has none.
    Result units = ctl("history " + vol1 + ",DAQ.RTMS.emulated.ZONE1.SPEED --step 60 --csv");
    ASSERT_EQ(units.code, 0) << units.out;
    EXPECT_EQ(units.out.substr(0, units.out.find('\n')),
              "time," + vol1 + " sum [vehicles]," + vol1 + " count," + vol1 +
                  " quality,DAQ.RTMS.emulated.ZONE1.SPEED wmean [km/h],DAQ.RTMS.emulated.ZONE1.SPEED count,"
                  "DAQ.RTMS.emulated.ZONE1.SPEED quality");
    Result json = ctl("history " + vol1 + " --json");
    EXPECT_NE(json.out.find("\"unit\":\"vehicles\""), std::string::npos) << json.out;
    Result r = ctl("set DAQ.RTMS.emulated.ZONE2 /arch/on/VOLUME 0");
    ASSERT_EQ(r.code, 0) << r.out;
    size_t zone2 = rows(vol2).size(), zone3 = rows(vol3).size();
    ASSERT_GE(zone2, 1u);
    // The values are kept to the second: the next start's message falls in a later one.
    ASSERT_TRUE(waitFor([&] { return time(nullptr) > seen; }));
    before = rows(vol1);
    ASSERT_EQ(stop(), 0);

    start();
    // The emulation starts again with a message of its own; ZONE1's earlier values are all there.
    std::vector<std::string> after;
    ASSERT_TRUE(waitFor([&] { return rows(vol3).size() > zone3; }));
    after = rows(vol1);
    ASSERT_GT(after.size(), before.size());
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + before.size()), before);
    // ZONE2's volume took nothing in this run (the same message wrote ZONE3) and is still off.
    EXPECT_EQ(rows(vol2).size(), zone2);
    EXPECT_EQ(ctl("get DAQ.RTMS.emulated.ZONE2 /arch/on/VOLUME").out, "0\n");
    EXPECT_EQ(ctl("get DAQ.RTMS.emulated.ZONE2 /arch/on/SPEED").out, "1\n");
    EXPECT_EQ(stop(), 0);
}

}  // namespace
