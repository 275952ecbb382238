// The station's pages in headless Chromium, as a person sees them: the station program runs on a
// fresh station file with the built modules and its web page on 127.0.0.1; each test opens pages,
// checks what is shown, uses the buttons and forms, and saves a screenshot of each page into the
// build folder (screenshots/).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "browser_cdp.h"
#include "station_process.h"

namespace {

using browsertest::Browser;
using browsertest::Tab;

using stationtest::readFile;
using stationtest::spawn;
using stationtest::waitExit;

class BrowserPages : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/daqhost-browser-XXXXXX";
        dir = mkdtemp(tmpl);
        sock = dir + "/station.sock";
        std::filesystem::create_directories(SCREENSHOT_DIR);
    }
    void TearDown() override {
        browser.reset();
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitExit(pid);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Runs the station until it prints its web address; false when it ended before that.
    bool startStation() {
        pid = spawn({DAQHOST_EXE, "--station", dir + "/station.db", "--modules", MODULE_DIR, "--socket", sock,
                     "--log-level", "4", "--http", "127.0.0.1:0"},
                    dir + "/station.out", dir + "/station.err");
        for (;;) {
            std::string out = readFile(dir + "/station.out");
            size_t p = out.find("Web page: ");
            if (p != std::string::npos && out.find('\n', p) != std::string::npos) {
                loginUrl = out.substr(p + 10, out.find('\n', p) - p - 10);
                base = loginUrl.substr(0, loginUrl.find("/login"));
                return true;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int ctl(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), {DAQHOST_EXE, "ctl", "--socket", sock});
        std::string o = dir + "/ctl.out";
        int rc = waitExit(spawn(args, o, dir + "/ctl.err"));
        if (out) *out = readFile(o);
        return rc;
    }
    // A tab logged in through the address the station printed, showing `page`.
    Tab& tabAt(const std::string& page) {
        if (!browser) browser = std::make_unique<Browser>(dir + "/profile");
        tab = std::make_unique<Tab>(*browser);
        EXPECT_TRUE(tab->open(loginUrl + "&back=" + page));
        EXPECT_TRUE(tab->waitFor("document.querySelector('nav .who')")) << "not logged in";
        return *tab;
    }
    void shot(const std::string& name) { tab->screenshot(std::string(SCREENSHOT_DIR) + "/" + name + ".png"); }

    std::string dir, sock, loginUrl, base;
    pid_t pid = -1;
    std::unique_ptr<Browser> browser;
    std::unique_ptr<Tab> tab;
};

TEST_F(BrowserPages, TheStationPagesStartButtonStartsAController) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    ASSERT_EQ(ctl({"add", "DAQ.Bright", "evening", "Evening lights"}), 0);
    Tab& t = tabAt("/");
    const std::string row = "[id='c-DAQ.Bright.evening']";
    ASSERT_TRUE(t.waitFor("document.querySelector(\"" + row + " button.start\")")) << t.text("main");
    EXPECT_EQ(t.text(row + " td.status"), "Disabled. ");
    EXPECT_EQ(t.text("[id='c-DAQ.Bright.lighting'] td.status"), "Started. ");
    EXPECT_EQ(t.text("[id='c-DAQ.Bright.lighting'] button"), "Stop");
    // What the default station runs shows on the first page: the lighting schedule, the sign's
    // fields, the emulated sensor's zones.
    EXPECT_TRUE(t.eval("document.querySelectorAll(\"[id='o-DAQ.Bright.lighting'] table.dayschedule tbody "
                       "tr\").length") == 2);
    EXPECT_TRUE(t.eval("document.querySelectorAll(\"[id='o-DAQ.Dianming.sign1'] tr[data-field]\").length") ==
                2);
    EXPECT_TRUE(
        t.eval("document.querySelectorAll(\"[id='o-DAQ.RTMS.emulated'] table.zones tbody tr\").length") == 4);
    shot("station");

    t.eval("document.querySelector(\"" + row + " button.start\").click()");
    EXPECT_TRUE(
        t.waitFor("(document.querySelector(\"" + row + " td.status\")||{}).textContent === 'Started. '"))
        << t.text("main");
    EXPECT_TRUE(t.waitFor("document.querySelector(\"" + row + " button.stop\")"));
    std::string out;
    ASSERT_EQ(ctl({"get", "DAQ.Bright.evening", "/cntr/st/status"}, &out), 0);
    EXPECT_EQ(out, "Started. \n");
    shot("station-started");
}

TEST_F(BrowserPages, ThePagesSecretStaysInTheBrowserAndLogoutForgetsIt) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    Tab& t = tabAt("/");
    // The login's redirect brought it in the fragment; the page keeps it and shows no trace of it.
    ASSERT_TRUE(t.waitFor("localStorage.getItem('daqhost.csrf')"));
    EXPECT_EQ(t.eval("location.hash"), "");
    EXPECT_EQ(t.eval("document.documentElement.outerHTML.indexOf(localStorage.getItem('daqhost.csrf'))"), -1);
    // The page's own requests carry it: a write through the API from the page is done.
    t.eval("fetch('/api/state', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: "
           "JSON.stringify({node: 'DAQ.Bright.lighting', state: 'stop'})}).then(function (r) { "
           "document.body.setAttribute('data-done', String(r.status)); })");
    ASSERT_TRUE(t.waitFor("document.body.getAttribute('data-done')"));
    EXPECT_EQ(t.eval("document.body.getAttribute('data-done')"), "200");
    std::string out;
    ASSERT_EQ(ctl({"get", "DAQ.Bright.lighting", "/cntr/st/status"}, &out), 0);
    EXPECT_EQ(out.find("Started"), std::string::npos) << out;
    t.eval("document.querySelector('form[action=\"/logout\"] button').click()");
    ASSERT_TRUE(t.waitFor("location.pathname === '/login'"));
    EXPECT_TRUE(t.eval("localStorage.getItem('daqhost.csrf') === null") == true);
}

TEST_F(BrowserPages, TheLightingViewShowsTodaysScheduleTheSunYearAndLiveState) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    // In Russian, the language the module is written in (the browser itself asks for English).
    Tab& t = tabAt("/node/DAQ.Bright.lighting?lang=ru");
    ASSERT_TRUE(t.waitFor("document.querySelector('table.dayschedule tbody tr')")) << t.text("main");
    EXPECT_EQ(t.eval("document.querySelectorAll('table.dayschedule tbody tr').length"), 2);
    EXPECT_TRUE(t.eval("/^\\d\\d:\\d\\d:00$/.test(document.querySelector('table.dayschedule tbody "
                       "td:nth-child(3)').textContent)") == true);
    EXPECT_NE(t.text("pre.twilight").find("Восход"), std::string::npos) << t.text("pre.twilight");
    // The year's chart is drawn: bands, sunrise and sunset lines, today marked.
    EXPECT_TRUE(t.eval("document.querySelector('svg.sunchart').getBoundingClientRect().width > 300") == true);
    EXPECT_TRUE(t.eval("document.querySelectorAll('svg.sunchart polygon').length >= 4") == true);
    EXPECT_TRUE(t.eval("!!document.querySelector('svg.sunchart .sunrise') && "
                       "!!document.querySelector('svg.sunchart .today')") == true);
    // The configuration page as the control interface describes it: the place is read-only while
    // the controller is enabled.
    EXPECT_TRUE(
        t.eval("[...document.querySelectorAll('table.fields th')].some(e => e.textContent === 'Широта')") ==
        true);
    EXPECT_TRUE(t.waitFor("document.getElementById('live-state').textContent.startsWith('live')"));
    shot("lighting");

    // A change made elsewhere shows without reloading the page.
    ASSERT_EQ(ctl({"stop", "DAQ.Bright.lighting"}), 0);
    EXPECT_TRUE(t.waitFor("document.querySelector('.state .status').textContent === 'Enabled. '"))
        << t.text(".state");
}

TEST_F(BrowserPages, MessagesAndEventsAreFilteredAsAsked) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    ASSERT_EQ(ctl({"call", "Special.RAZIDArozov", "eventAdd", "Dianming/s1", "I", "setval", "f1", "",
                   "value=A", "Значение A"}),
              0);
    ASSERT_EQ(
        ctl({"call", "Special.RAZIDArozov", "eventAdd", "Dianming/s2", "I", "mod_start", "", "", "", ""}), 0);

    Tab& t = tabAt("/events?source=Dianming%2Fs1");
    ASSERT_TRUE(t.waitFor("document.querySelector('table.events tbody tr')")) << t.text("main");
    EXPECT_EQ(t.eval("document.querySelectorAll('table.events tbody tr').length"), 1);
    EXPECT_NE(t.text("table.events tbody").find("Значение A"), std::string::npos);
    shot("events");
    // The filter form: another source.
    t.eval(
        "document.querySelector('form.filter [name=source]').value = 'Dianming/s2';"
        "document.querySelector('form.filter').submit()");
    EXPECT_TRUE(t.waitFor(
        "location.search.includes('s2') && document.querySelector('table.events tbody tr td:nth-child(5)') "
        "&& document.querySelector('table.events tbody tr td:nth-child(5)').textContent === 'mod_start'"))
        << t.text("main");

    ASSERT_TRUE(t.open(base + "/messages?category=daqhost&level=1"));
    EXPECT_NE(t.text("table.messages").find("The station runs."), std::string::npos) << t.text("main");
    shot("messages");
    ASSERT_TRUE(t.open(base + "/messages?category=daqhost&level=4"));
    EXPECT_EQ(t.text("table.messages").find("The station runs."), std::string::npos);
}

TEST_F(BrowserPages, ASignValueRequestedThroughTheFormIsOutputAfterThePass) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    const std::string c = "DAQ.Dianming.sign1";
    Tab& t = tabAt("/node/" + c);
    const std::string row = "tr[data-field=text]";
    ASSERT_TRUE(t.waitFor("document.querySelector(\"" + row + " form input[name=value]\")"))
        << t.text("main");
    EXPECT_TRUE(t.eval("!!document.querySelector(\"tr[data-field=speed]\")") == true);
    t.eval("document.querySelector(\"" + row +
           " form input[name=value]\").value = 'ROAD WORKS';"
           "document.querySelector(\"" +
           row + " form button\").click()");
    EXPECT_TRUE(
        t.waitFor("(document.querySelector(\"" + row + " td.req\")||{}).textContent === 'ROAD WORKS'"))
        << t.text("main");
    EXPECT_TRUE(
        t.waitFor("(document.querySelector(\"" + row + " td.out\")||{}).textContent === 'ROAD WORKS'", 300))
        << t.text(row);
    std::string out;
    ASSERT_EQ(ctl({"attrs", c + ".text"}, &out), 0);
    EXPECT_NE(out.find("ROAD WORKS"), std::string::npos) << out;
    shot("sign");
    ASSERT_TRUE(t.open(base + "/events?code=setval"));
    EXPECT_NE(t.text("table.events").find("value=ROAD WORKS"), std::string::npos) << t.text("main");
}

TEST_F(BrowserPages, TheZoneViewShowsEveryZoneAndItsValuesChangeWithEachMessage) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    // An emulated sensor with three zones and a message every second.
    const std::string c = "DAQ.RTMS.road";
    ASSERT_EQ(ctl({"add", "DAQ.RTMS", "road", "Road sensor"}), 0);
    ASSERT_EQ(ctl({"set", c, "/cntr/cfg/EMUL", "1"}), 0);
    ASSERT_EQ(ctl({"set", c, "/cntr/devcfg/ZONES", "3"}), 0);
    ASSERT_EQ(ctl({"set", c, "/cntr/devcfg/MSPERIOD", "1"}), 0);
    ASSERT_EQ(ctl({"enable", c}), 0);
    ASSERT_EQ(ctl({"set", c + ".ZONE1", "/arch/on/SPEED", "1"}), 0);
    ASSERT_EQ(ctl({"start", c}), 0);

    Tab& t = tabAt("/node/" + c);
    ASSERT_TRUE(t.waitFor("document.querySelectorAll('table.zones tbody tr').length === 3"))
        << t.text("main");
    EXPECT_TRUE(
        t.eval("['VOLUME','SMALL','TRUCK','OCCUPANCY','SPEED'].every(id => "
               "[...document.querySelectorAll('table.zones thead th')].some(h => h.textContent === id))") ==
        true);
    const std::string volume =
        "document.querySelector(\"[data-attrs='" + c + ".ZONE1'] [data-attr=VOLUME]\").textContent";
    const std::string zones =
        "[...document.querySelectorAll('table.zones tbody td')].map(e => e.textContent).join('|')";
    ASSERT_TRUE(t.waitFor("/^\\d+$/.test(" + volume + ")", 300)) << t.text("table.zones");
    std::string first = t.eval(zones).get<std::string>();
    EXPECT_TRUE(t.waitFor(zones + " !== " + nlohmann::json(first).dump(), 300))
        << "no new message shown: " << first;
    shot("rtms-zones");

    // A zone's page: its attributes live, each numeric one with a chart that grows.
    ASSERT_TRUE(t.open(base + "/node/" + c + ".ZONE1"));
    ASSERT_TRUE(t.waitFor("document.querySelector(\"svg.chart[data-chart=SPEED]\")")) << t.text("main");
    EXPECT_TRUE(t.waitFor(
        "Number(document.querySelector(\"svg.chart[data-chart=SPEED]\").getAttribute('data-points')) >= 2",
        300));
    // The chart's last hour comes from the station's history: the messages before the page opened.
    EXPECT_TRUE(t.waitFor("document.getElementById('chart-note').textContent.includes('history')"))
        << t.text("#chart-note");
    shot("rtms-zone");
}

}  // namespace
