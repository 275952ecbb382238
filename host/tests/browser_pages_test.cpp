// The station's pages in headless Chromium, as a person sees them: the station program runs on a
// fresh station file with the built modules and its web page on 127.0.0.1; each test opens pages,
// checks what is shown, uses the buttons and forms, and saves a screenshot of each page into the
// build folder (screenshots/).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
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
    bool startStation(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{DAQHOST_EXE,  "--station", dir + "/station.db", "--modules", MODULE_DIR,
                                      "--socket",   sock,        "--log-level",       "4",         "--http",
                                      "127.0.0.1:0"};
        args.insert(args.end(), more.begin(), more.end());
        pid = spawn(args, dir + "/station.out", dir + "/station.err");
        for (;;) {
            std::string out = readFile(dir + "/station.out");
            size_t p = out.find("Web page: ");
            if (p != std::string::npos && out.find('\n', p) != std::string::npos) {
                loginUrl = out.substr(p + 10, out.find('\n', p) - p - 10);
                base = loginUrl.substr(0, loginUrl.find('/', loginUrl.find("//") + 2));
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
    // A tab logged in through the login form (a station with a users file), showing `page`.
    Tab& loginAs(const std::string& login, const std::string& password, const std::string& page) {
        if (!browser) browser = std::make_unique<Browser>(dir + "/profile");
        tab = std::make_unique<Tab>(*browser);
        EXPECT_TRUE(tab->open(base + "/login?back=" + page));
        tab->eval("document.querySelector('[name=login]').value = " + nlohmann::json(login).dump() +
                  "; document.querySelector('[name=password]').value = " + nlohmann::json(password).dump() +
                  "; document.querySelector('form').submit()");
        EXPECT_TRUE(tab->waitFor("document.querySelector('nav .who')")) << "not logged in";
        return *tab;
    }
    // Submits the form that holds `inside` (a selector) with the fields set as given.
    void submit(Tab& t, const std::string& form, const std::map<std::string, std::string>& fields,
                const std::string& button = "button[type=submit]") {
        // The page that sent the form is marked: a wait for what the answer shows can tell the old
        // page (which has the typed values too) from the new one.
        std::string js = "(function(){window.__submitted=true;var f=document.querySelector(" +
                         nlohmann::json(form).dump() + ");";
        for (auto& kv : fields)
            js +=
                "f.querySelector('[name=" + kv.first + "]').value=" + nlohmann::json(kv.second).dump() + ";";
        js += "f.querySelector(" + nlohmann::json(button).dump() + ").click();})()";
        t.eval(js);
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
    // The live refresh runs, and says so in the page's language.
    EXPECT_TRUE(t.waitFor("document.getElementById('live-state').textContent.startsWith('обновлено ')"));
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
    // A column's head is the attribute's ID, then its unit where the station gives one.
    EXPECT_TRUE(
        t.eval("['VOLUME','SMALL','TRUCK','OCCUPANCY','SPEED'].every(id => "
               "[...document.querySelectorAll('table.zones thead th')].some(h => "
               "h.firstChild && h.firstChild.textContent.trim() === id))") == true);
    EXPECT_TRUE(t.eval("[...document.querySelectorAll('table.zones thead th')].some(h => "
                       "h.textContent === 'VOLUME vehicles')") == true);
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

TEST_F(BrowserPages, EachControllerShowsItsStateAndAStoppedSensorsValuesShowAsStale) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    Tab& t = tabAt("/");
    auto word = [&](const std::string& node) { return t.text("[data-state='" + node + "'] .st"); };
    ASSERT_TRUE(t.waitFor("document.querySelector(\"[data-state='DAQ.RTMS.emulated'] .st\")"))
        << t.text("main");
    EXPECT_EQ(word("DAQ.RTMS.emulated"), "running");
    EXPECT_EQ(word("DAQ.RTMS.sensor1"), "disabled");
    EXPECT_EQ(word("DAQ.Bright.lighting"), "running");
    EXPECT_TRUE(
        t.eval(
            "getComputedStyle(document.querySelector(\"[data-state='DAQ.RTMS.emulated'] .st\"))"
            ".backgroundColor !== getComputedStyle(document.querySelector(\"[data-state='DAQ.RTMS.sensor1'] "
            ".st\")).backgroundColor") == true);

    const std::string c = "DAQ.RTMS.emulated";
    ASSERT_TRUE(t.open(base + "/node/" + c));
    const std::string cell = "document.querySelector(\"[data-attrs='" + c + ".ZONE1'] [data-attr=VOLUME]\")";
    ASSERT_TRUE(t.waitFor(cell + " && /^\\d+$/.test(" + cell + ".textContent)", 300)) << t.text("main");
    EXPECT_TRUE(t.eval(cell + ".classList.contains('q-good')") == true);
    // The sensor stops sending: its last values stay, greyed, with their age; the state says so.
    ASSERT_EQ(ctl({"stop", c}), 0);
    EXPECT_TRUE(
        t.waitFor("(document.querySelector(\"[data-state='" + c + "'] .st\")||{}).textContent === 'stopped'"))
        << t.text(".state");
    EXPECT_TRUE(t.waitFor(cell + ".classList.contains('q-stale')")) << t.eval(cell + ".outerHTML").dump();
    EXPECT_EQ(t.text(".state form button"), "Start") << "the button follows the state";
    EXPECT_TRUE(t.eval(cell + ".title.startsWith('stale, ') && " + cell + ".title.endsWith(' old')") == true)
        << t.eval(cell + ".title").dump();
    EXPECT_TRUE(t.eval("getComputedStyle(" + cell + ").fontStyle") == "italic");
    EXPECT_NE(t.text("[data-attrs='" + c + ".ZONE1'] td.age").find("(stale)"), std::string::npos)
        << t.text("[data-attrs='" + c + ".ZONE1'] td.age");
    shot("rtms-stale");
    // A zone's own page marks them too, following its controller.
    ASSERT_TRUE(t.open(base + "/node/" + c + ".ZONE1"));
    EXPECT_TRUE(t.waitFor("document.querySelector('td.v[data-attr=VOLUME]').classList.contains('q-stale')"))
        << t.text("table.attrs");
}

TEST_F(BrowserPages, ZoneTrendsAreChartsWithAxesFromTheHistory) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    const std::string c = "DAQ.RTMS.emulated";
    // The emulated sensor's messages reach the archive (written about once a second).
    std::string out;
    for (int i = 0; i < 100; i++) {
        ctl({"history", c + ".ZONE1.VOLUME", "--since", "now-1h", "--csv"}, &out);
        if (std::count(out.begin(), out.end(), '\n') >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Tab& t = tabAt("/node/" + c + "?range=1h");
    const std::string chart = "document.querySelector(\"[data-trend=VOLUME] svg.chart\")";
    ASSERT_TRUE(t.waitFor(chart)) << t.text("main");
    EXPECT_EQ(t.eval(chart + ".getAttribute('data-series')"), "4");
    EXPECT_TRUE(t.eval("Number(" + chart + ".getAttribute('data-points')) >= 1") == true);
    // A time axis with local times, a value axis with numbers, a legend naming the zones, and
    // values to hover over.
    EXPECT_TRUE(t.eval("[..." + chart +
                       ".querySelectorAll('.xaxis text')].filter(e => "
                       "/^\\d\\d:\\d\\d$/.test(e.textContent)).length >= 3") == true);
    EXPECT_TRUE(
        t.eval("[..." + chart +
               ".querySelectorAll('.yaxis text')].filter(e => /^-?\\d/.test(e.textContent)).length >= 3") ==
        true);
    EXPECT_TRUE(
        t.eval("[..." + chart + ".querySelectorAll('.legend text')].map(e => e.textContent).join(',')") ==
        "ZONE1,ZONE2,ZONE3,ZONE4");
    EXPECT_TRUE(t.eval(chart + ".querySelector('.hover rect title').textContent.includes('ZONE1: ')") ==
                true);
    EXPECT_TRUE(t.eval(chart + ".getBoundingClientRect().width > 600") == true);
    EXPECT_TRUE(t.eval("!!document.querySelector(\"[data-trend=SPEED] svg.chart\")") == true);
    shot("rtms-trends");
}

TEST_F(BrowserPages, HistoryPageCsvIsWhatCtlHistoryPrints) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    const std::string c = "DAQ.RTMS.emulated";
    std::string out;
    for (int i = 0; i < 100; i++) {
        ctl({"history", c + ".ZONE2.VOLUME", "--since", "now-1h", "--csv"}, &out);
        if (std::count(out.begin(), out.end(), '\n') >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Tab& t = tabAt("/history");
    ASSERT_TRUE(t.waitFor("document.querySelector('form.range [name=attrs]')")) << t.text("main");
    submit(t, "form.range", {{"node", c}, {"attrs", "ZONE*.VOLUME"}, {"range", "1h"}, {"step", "60"}});
    ASSERT_TRUE(t.waitFor("document.querySelector('a.csv')")) << t.text("main");
    EXPECT_EQ(t.eval("document.querySelector('svg.chart').getAttribute('data-series')"), "4");
    EXPECT_TRUE(t.eval("document.querySelectorAll('table.history tbody tr').length >= 60") == true);
    shot("history");
    // The file the link downloads, beside `ctl history` over the same range and step.
    std::string href = t.eval("document.querySelector('a.csv').getAttribute('href')").get<std::string>();
    std::string csv;
    auto arg = [&](const std::string& k) {
        size_t p = href.find("&" + k + "=") + k.size() + 2;
        return href.substr(p, href.find('&', p) - p);
    };
    std::string list;
    for (int z = 1; z <= 4; z++) list += (z > 1 ? "," : "") + c + ".ZONE" + std::to_string(z) + ".VOLUME";
    // The range ends about now: a value stamped just before its end may still be on its way to
    // the archive, so the two are read again until that last moment has settled.
    for (int i = 0; i < 50; i++) {
        csv = t.eval("fetch(document.querySelector('a.csv').href).then(r => r.text())").get<std::string>();
        ASSERT_EQ(ctl({"history", list, "--since", "@" + arg("from"), "--until", "@" + arg("to"), "--step", "60",
                       "--csv"},
                      &out),
                  0);
        if (csv == out) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(csv, out);
    // Vehicle counts add up over a step.
    EXPECT_NE(csv.find(c + ".ZONE4.VOLUME sum"), std::string::npos) << csv.substr(0, 300);
}

TEST_F(BrowserPages, AControllerIsAddedAndDeletedFromTheBrowser) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    Tab& t = tabAt("/");
    const std::string form = "section.module form.add:has(input[name=node][value='DAQ.Bright'])";
    ASSERT_TRUE(t.waitFor("document.querySelector(\"" + form + "\")")) << t.text("main");
    // A refused ID keeps the form, with the station's message beside it.
    submit(t, form, {{"id", "bad/id"}, {"name", "Yard lighting"}});
    ASSERT_TRUE(t.waitFor("document.querySelector(\"" + form + " .refusal\")")) << t.text("main");
    EXPECT_EQ(t.eval("document.querySelector(\"" + form + " [name=name]\").value"), "Yard lighting");
    shot("add-refused");
    submit(t, form, {{"id", "yard"}, {"name", "Yard lighting"}});
    ASSERT_TRUE(t.waitFor("location.pathname === '/node/DAQ.Bright.yard'")) << t.text("main");
    std::string out;
    ASSERT_EQ(ctl({"list", "DAQ.Bright"}, &out), 0);
    EXPECT_NE(out.find("yard"), std::string::npos) << out;

    // Deleting asks first; Cancel keeps it, Delete removes it.
    t.eval("document.querySelector('a.button.danger').click()");
    ASSERT_TRUE(
        t.waitFor("location.pathname === '/confirm-delete' && document.querySelector('.confirm button')"));
    EXPECT_NE(t.text(".confirm").find("DAQ.Bright.yard"), std::string::npos);
    shot("delete-confirm");
    ASSERT_EQ(ctl({"list", "DAQ.Bright"}, &out), 0);
    EXPECT_NE(out.find("yard"), std::string::npos) << "deleted before the confirmation";
    t.eval("document.querySelector('.confirm button').click()");
    ASSERT_TRUE(t.waitFor("location.pathname === '/node/DAQ.Bright'")) << t.text("main");
    ASSERT_EQ(ctl({"list", "DAQ.Bright"}, &out), 0);
    EXPECT_EQ(out.find("yard"), std::string::npos) << out;
}

TEST_F(BrowserPages, TheScheduleIsEditedRecordByRecordWhileItRunsAndARefusedFieldKeepsItsValue) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    const std::string c = "DAQ.Bright.lighting";
    Tab& t = tabAt("/node/" + c);
    const std::string rec = "form.record[data-record='1']";
    ASSERT_TRUE(t.waitFor("document.querySelector(\"" + rec + "\")")) << t.text("main");
    EXPECT_EQ(t.eval("document.querySelector(\"" + rec + " [name=pct]\").value"), "20");
    EXPECT_TRUE(t.eval("!!document.querySelector('svg.dayprofile .mark')") == true);
    shot("lighting-editor");
    submit(t, rec, {{"pct", "75"}, {"shift", "-15"}}, "button[value=save]");
    ASSERT_TRUE(t.waitFor("!window.__submitted && document.readyState === 'complete' && (document.querySelector(\"" +
                          rec + " [name=pct]\")||{}).value === '75'"))
        << t.text("main");
    EXPECT_EQ(t.eval("!!document.querySelector('.refused-banner')"), false) << t.text(".refused-banner");
    std::string out;
    ASSERT_EQ(ctl({"call", c, "getBrightness", "schedule"}, &out), 0);
    EXPECT_EQ(out, "190101371231RO   060190101371231SO -1575\n");
    ASSERT_EQ(ctl({"get", c, "/cntr/st/run_st"}, &out), 0);
    EXPECT_EQ(out, "1\n");
    // A record that ends before it starts is refused; the form keeps what was typed and says why.
    submit(t, rec, {{"from", "2030-01-01"}, {"to", "2020-01-01"}, {"pct", "40"}}, "button[value=save]");
    ASSERT_TRUE(t.waitFor("document.querySelector(\"" + rec + " .refusal\")")) << t.text("main");
    EXPECT_EQ(t.eval("document.querySelector(\"" + rec + " [name=from]\").value"), "2030-01-01");
    EXPECT_EQ(t.eval("document.querySelector(\"" + rec + " [name=pct]\").value"), "40");
    EXPECT_NE(t.text(rec + " .refusal").find("ends before it starts"), std::string::npos) << t.text(rec);
    ASSERT_EQ(ctl({"call", c, "getBrightness", "schedule"}, &out), 0);
    EXPECT_EQ(out, "190101371231RO   060190101371231SO -1575\n");
    // So does a field of the controller's page that the station refuses.
    ASSERT_EQ(ctl({"stop", c}), 0);
    ASSERT_EQ(ctl({"disable", c}), 0);
    ASSERT_TRUE(t.open(base + "/node/" + c));
    const std::string lat = "form.fset:has(input[value='/cntr/cfg/LATITUDE'])";
    ASSERT_TRUE(t.waitFor("document.querySelector(\"" + lat + "\")")) << t.text("main");
    submit(t, lat, {{"value", "200"}});
    ASSERT_TRUE(t.waitFor("document.querySelector(\"" + lat + " .refusal\")")) << t.text("main");
    EXPECT_EQ(t.eval("document.querySelector(\"" + lat + " [name=value]\").value"), "200");
    shot("field-refused");
    ASSERT_EQ(ctl({"get", c, "/cntr/cfg/LATITUDE"}, &out), 0);
    EXPECT_NE(out, "200\n");
}

TEST_F(BrowserPages, TheSignFaceShowsEachWindowWhereItsGeometryPutsIt) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    const std::string c = "DAQ.Dianming.sign1";
    ASSERT_EQ(ctl({"set", c + ".text", "/prm/cfg/WINTOP", "12"}), 0);
    Tab& t = tabAt("/node/" + c);
    ASSERT_TRUE(t.waitFor("document.querySelector('svg.signface')")) << t.text("main");
    EXPECT_EQ(t.eval("document.querySelectorAll('svg.signface .window').length"), 2);
    EXPECT_EQ(
        t.eval("document.querySelector(\"svg.signface .window[data-field=text] rect\").getAttribute('y')"),
        "12");
    shot("sign-face");
}

TEST_F(BrowserPages, AViewerIsOfferedNoControlThatWouldBeRefused) {
    std::string hash;
    {
        FILE* p = popen("openssl passwd -6 'viewer pw'", "r");
        ASSERT_NE(p, nullptr);
        char buf[256] = "";
        if (fgets(buf, sizeof(buf), p)) hash = buf;
        pclose(p);
    }
    ASSERT_FALSE(hash.empty());
    if (hash.back() == '\n') hash.pop_back();
    std::ofstream(dir + "/users") << "viewer user " << hash << "\n";
    chmod((dir + "/users").c_str(), 0600);
    ASSERT_TRUE(startStation({"--http-users", dir + "/users"})) << readFile(dir + "/station.err");
    Tab& t = loginAs("viewer", "viewer pw", "/");
    ASSERT_TRUE(t.waitFor("document.querySelector(\"[data-state='DAQ.Bright.lighting']\")"))
        << t.text("main");
    // Write forms post to /act/...; the viewer sees only the logout form and the filters.
    const std::string writes =
        "document.querySelectorAll(\"form[action^='/act/'], a.button.danger, form.add\").length";
    EXPECT_EQ(t.eval(writes), 0) << t.text("main");
    shot("viewer-station");
    for (const char* page :
         {"/node/DAQ.Bright.lighting", "/node/DAQ.Dianming.sign1", "/node/DAQ.RTMS.emulated",
          "/node/DAQ.RTMS.emulated.ZONE1", "/node/DAQ.Bright"}) {
        ASSERT_TRUE(t.open(base + page));
        ASSERT_TRUE(t.waitFor("document.querySelector('nav .who')"));
        EXPECT_EQ(t.eval(writes), 0) << page << ": "
                                     << t.eval(
                                             "[...document.querySelectorAll(\"form[action^='/act/"
                                             "']\")].map(f => f.outerHTML.slice(0, 300)).join('\\n')")
                                            .dump();
        EXPECT_EQ(t.text("nav .who"), "user (viewer)");
    }
    // The schedule is shown to read, not to change.
    ASSERT_TRUE(t.open(base + "/node/DAQ.Bright.lighting"));
    EXPECT_TRUE(t.eval("document.querySelectorAll('.records input[name=pct]:disabled').length >= 2") == true);
    shot("viewer-lighting");
}

}  // namespace

// Every view in each language of the switch: the page says its language, the modules' labels
// follow it, and a screenshot of each is kept.
TEST_F(BrowserPages, EveryViewInEachLanguage) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    Tab& t = tabAt("/");
    struct View {
        const char* name;
        const char* path;
        const char* en;  // a label of the page in English ("" : the view has no module label to show it)
        const char* ru;  // the same label as written
    } views[] = {
        {"station", "/", "", ""},
        {"lighting", "/node/DAQ.Bright.lighting", "Latitude", "Широта"},
        {"schedule", "/node/DAQ.Bright.lighting.schedule", "Twilight information", "Информация о сумерках"},
        {"sign", "/node/DAQ.Dianming.sign1", "Device address", "Адрес оборудования"},
        {"zones", "/node/DAQ.RTMS.emulated", "", ""},
        {"history", "/history", "", ""},
        {"messages", "/messages", "", ""},
        {"events", "/events", "", ""},
    };
    for (const View& v : views)
        for (const char* lang : {"en", "ru"}) {
            SCOPED_TRACE(std::string(v.name) + " " + lang);
            ASSERT_TRUE(t.open(base + v.path + "?lang=" + lang));
            ASSERT_TRUE(t.waitFor("document.querySelector('nav .who')")) << t.text("main");
            EXPECT_EQ(t.eval("document.documentElement.lang"), lang);
            EXPECT_EQ(t.eval("document.querySelector('nav .lang b').textContent"),
                      std::string(lang) == "en" ? "English" : "Русский");
            const char* label = std::string(lang) == "en" ? v.en : v.ru;
            const char* other = std::string(lang) == "en" ? v.ru : v.en;
            if (*label) {
                EXPECT_TRUE(t.eval("document.body.textContent.includes(" + nlohmann::json(label).dump() + ")") ==
                            true);
                EXPECT_TRUE(t.eval("document.body.textContent.includes(" + nlohmann::json(other).dump() + ")") ==
                            false);
            }
            shot(std::string("lang-") + v.name + "-" + lang);
        }
}

// The page's own texts in Russian: navigation, headings, table headers, state words, buttons, the
// script's texts (the live mark, a state and a value's quality that change while the page is
// open), the history page's form, table and chart. None of the page's own English is left in those
// parts (the host's and the modules' texts on the same pages come from their own catalogues and
// are not looked at here), while the JSON API the script reads keeps its words.
TEST_F(BrowserPages, ThePagesOwnTextsInRussian) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    Tab& t = tabAt("/?lang=ru");
    // English words of the page's own texts that must not show in a Russian page's own parts.
    const std::string english =
        "/\\b(Station|Messages|Events|History|Log out|Controllers?|Name|State|Status|Start|Stop|running|"
        "connecting|stale|error|stopped|disabled|good|bad|Zones?|Age|[Ll]ast|none|old|Download|Show|Range|"
        "Node|Attributes?|Step|Statistics|[Tt]ime|custom|Set|chart|live|Parameters|Add|Delete|New|from|to)"
        "\\b/";
    // The first of them in the elements `selectors` select, with the text it is in; "" when none.
    auto leftover = [&](const std::string& selectors) {
        return t
            .eval("(function(){var s=[...document.querySelectorAll(" + nlohmann::json(selectors).dump() +
                  ")].map(function(e){return e.textContent;}).join(' | ');var m=" + english +
                  ".exec(s);return m ? m[0] + ' in: ' + s : (s ? '' : 'nothing selected');})()")
            .get<std::string>();
    };
    auto has = [&](const std::string& selector, const std::string& text) {
        return t.eval("[...document.querySelectorAll(" + nlohmann::json(selector).dump() +
                      ")].some(function(e){return e.textContent.trim() === " + nlohmann::json(text).dump() +
                      ";})") == true;
    };

    // The station page.
    ASSERT_TRUE(t.waitFor("document.getElementById('live-state').textContent.startsWith('обновлено ')"))
        << t.text("nav");
    EXPECT_EQ(t.eval("document.documentElement.lang"), "ru");
    for (const char* nav : {"Станция", "Сообщения", "Журнал событий", "Архив"})
        EXPECT_TRUE(has("nav a", nav)) << nav;
    EXPECT_TRUE(has("table.cntrs thead th", "Контроллер"));
    EXPECT_TRUE(has("table.cntrs thead th", "Состояние"));
    EXPECT_EQ(t.text("[data-state='DAQ.RTMS.emulated'] .st"), "работает");
    EXPECT_EQ(t.text("[data-state='DAQ.RTMS.sensor1'] .st"), "отключён");
    EXPECT_EQ(t.text("[id='c-DAQ.Bright.lighting'] button"), "Стоп");
    EXPECT_EQ(
        leftover(
            "nav a, nav button, #live-state, table.cntrs thead th, table.cntrs .st, table.cntrs .lastmsg, "
            "table.cntrs button, form.add label, form.add button, section.view > h2, "
            "table.zones thead th:first-child, table.zones thead th:last-child, td.age, "
            "table.dayschedule thead th, section.lighting h4"),
        "");
    // What the script reads stays machine words: the state as the API gives it.
    EXPECT_EQ(t.eval("fetch('/api/live?state=DAQ.RTMS.emulated').then(function(r){return r.json();})"
                     ".then(function(d){return d.state['DAQ.RTMS.emulated'].state;})"),
              "running");
    // A state that changes while the page is open is shown in Russian too, and so is its button.
    ASSERT_EQ(ctl({"stop", "DAQ.Bright.lighting"}), 0);
    EXPECT_TRUE(
        t.waitFor("document.querySelector(\"[data-state='DAQ.Bright.lighting'] .st\").textContent === "
                  "'остановлен'"))
        << t.text("[data-state='DAQ.Bright.lighting']");
    EXPECT_TRUE(
        t.waitFor("document.querySelector(\"[id='c-DAQ.Bright.lighting'] button\").textContent === 'Пуск'"));
    shot("ru-station");

    // A controller's page: its state, views, trends; a stopped sensor's values stale, in Russian.
    const std::string c = "DAQ.RTMS.emulated";
    ASSERT_TRUE(t.open(base + "/node/" + c + "?range=1h&lang=ru"));
    ASSERT_TRUE(t.waitFor("document.getElementById('live-state').textContent.startsWith('обновлено ')"));
    for (const char* h : {"Зоны", "Тренды по зонам", "Параметры"}) EXPECT_TRUE(has("h2", h)) << h;
    EXPECT_EQ(t.text(".state .st"), "работает");
    EXPECT_TRUE(has("table.zones thead th", "Зона"));
    EXPECT_EQ(leftover(".state .st, .state .lastmsg, .state .alarm, .state button, .state a.button, "
                       "section.view h2, section.view h3, .ranges, table.zones thead th:first-child, "
                       "table.zones thead th:last-child, td.age, svg.chart .xaxis text:last-of-type, "
                       "form.add label, form.add button"),
              "");
    ASSERT_EQ(ctl({"stop", c}), 0);
    const std::string cell =
        "document.querySelector(\"[data-attrs='" + c + ".ZONE1'] td[data-attr=VOLUME]\")";
    EXPECT_TRUE(t.waitFor(cell + ".title.startsWith('устарело, давность ')")) << t.eval(cell + ".title");
    EXPECT_TRUE(t.waitFor("document.querySelector(\"[data-attrs='" + c +
                          ".ZONE1'] td.age\").textContent.endsWith(' (устарело)')"))
        << t.text("[data-attrs='" + c + ".ZONE1'] td.age");
    EXPECT_TRUE(t.waitFor("document.querySelector('.state .st').textContent === 'остановлен'"));
    EXPECT_EQ(leftover(".state .st, .state button, td.age"), "");
    shot("ru-controller");

    // The history page: its form, the table's time column, the download and the chart's axis.
    ASSERT_TRUE(t.open(base + "/history?lang=ru&node=" + c + "&attrs=ZONE*.VOLUME&range=1h"));
    ASSERT_TRUE(t.waitFor("document.querySelector('a.csv')")) << t.text("main");
    EXPECT_EQ(t.text("h1"), "Архив");
    EXPECT_EQ(t.text("a.csv"), "Скачать CSV");
    EXPECT_EQ(t.text("table.history thead th"), "время");
    EXPECT_TRUE(has("form.range button", "Показать"));
    EXPECT_EQ(leftover("h1, form.range label, form.range button, a.csv, main p.muted, "
                       "table.history thead th:first-child, svg.chart .xaxis text:last-of-type"),
              "");
    shot("ru-history");
}
