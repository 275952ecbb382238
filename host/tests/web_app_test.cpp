// The web pages and JSON API on a small station, through WebApp::handle and, for the limits,
// through the HTTP server on 127.0.0.1: logins and their station users, CSRF-safe writes, the
// station's access modes, bad input, the API's reads and writes and the year's sun chart.
#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "events.h"
#include "hostint.h"
#include "web/app.h"
#include "web/charts.h"
#include "web/server.h"
#include "web/web.h"

using namespace OSCADA;
using daqweb::HttpRequest;
using daqweb::HttpResponse;
using nlohmann::json;

namespace {

class WebType : public TTypeDAQ {
public:
    WebType() : TTypeDAQ("Tree") {
        fldAdd(new TFld("PRM_BD", "Parameters table", TFld::String, TFld::NoFlag, "30", "prm"));
        fldAdd(new TFld("LATITUDE", "Latitude", TFld::Real, TFld::NoFlag, "", "55.75"));
        fldAdd(new TFld("LONGITUDE", "Longitude", TFld::Real, TFld::NoFlag, "", "37.62"));
        fldAdd(new TFld("TIMEZONE", "Time zone", TFld::Real, TFld::NoFlag, "", "3"));
        tpParmAdd("std", "PRM_BD", "Standard");
    }

protected:
    TController* ContrAttach(const std::string& id, const std::string& db) override;
};

class WebPrm : public TParamContr {
public:
    WebPrm(const std::string& id, TTypeParam* tp) : TParamContr(id, tp) {
        el.fldAdd(new TFld("RW", "Writable", TFld::Integer, TFld::NoFlag));
        el.fldAdd(new TFld("RO", "Read-only", TFld::String, TFld::NoWrite));
    }
    ~WebPrm() override { nodeDelAll(); }
    void postEnable(int flag) override {
        TParamContr::postEnable(flag);
        vlElemAtt(&el);
    }
    TElem el;
};

class WebContr : public TController {
public:
    using TController::TController;
    TParamContr* ParamAttach(const std::string& id, int type) override {
        return new WebPrm(id, &owner().tpPrmAt(type));
    }
};

TController* WebType::ContrAttach(const std::string& id, const std::string& db) {
    return new WebContr(id, db, this);
}

std::string hashOf(const std::string& pw) {
    auto d = std::make_unique<crypt_data>();
    memset(d.get(), 0, sizeof(crypt_data));
    return crypt_r(pw.c_str(), "$6$webtestsalt$", d.get());
}

std::string getXml(const std::string& node, const std::string& path) {
    XMLNode r;
    r.load(processRequest("<get node='" + node + "' path='" + path + "' user='root'/>"));
    return r.text();
}

class WebTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Mess) Mess = new TMess();
        Mess->setPrintLevel(8);
        sys = std::make_unique<TSYS>();
        sys->daq().at().modAdd(new WebType());
        sys->special().at().modAdd(new EventsJournal("RAZIDArozov"));
        TTypeDAQ& tp = sys->daq().at().at("Tree").at();
        tp.add("c1");
        tp.at("c1").at().setName("First");
        tp.at("c1").at().add("p1");
        tp.at("c1").at().enable();
        tp.at("c1").at().at("p1").at().enable();
        app = makeApp(false);
    }
    void TearDown() override { sys.reset(); }

    std::unique_ptr<daqweb::WebApp> makeApp(bool tokenMode) {
        daqweb::WebApp::Options opt;
        if (tokenMode)
            opt.startToken = "start-token-for-tests";
        else {
            opt.creds.add("op", "root", hashOf("secret"));
            opt.creds.add("guest", "user", hashOf("guest-pw"));
        }
        return std::make_unique<daqweb::WebApp>(
            daqweb::StationLink(processRequest),
            [](const std::string& u, const std::string& o, const std::string& g, int perm) {
                return SYS->security().at().access(u, SEC_WR, o, g, perm);
            },
            std::move(opt));
    }

    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                      std::map<std::string, std::string> headers = {}, daqweb::WebApp* on = nullptr) {
        HttpRequest r;
        r.method = method;
        size_t q = target.find('?');
        r.path = target.substr(0, q);
        if (q != std::string::npos) r.query = daqweb::parseForm(target.substr(q + 1));
        r.body = body;
        headers.emplace("host", "station.test:8080");
        r.headers = headers;
        r.peer = peer;
        if (!basicLogin.empty()) {
            r.basicAuth = true;
            r.basicLogin = basicLogin;
            r.basicPassword = basicPassword;
        }
        return (on ? on : app.get())->handle(r);
    }
    static std::string header(const HttpResponse& r, const std::string& name) {
        for (auto& h : r.headers)
            if (h.first == name) return h.second;
        return "";
    }
    // Where a login's redirect goes, without the fragment that hands the page its secret.
    static std::string location(const HttpResponse& r) {
        std::string l = header(r, "Location");
        return l.substr(0, l.find('#'));
    }
    // The page's secret (the session's CSRF token) from a login's redirect.
    static std::string secretOf(const HttpResponse& r) {
        std::string l = header(r, "Location");
        size_t p = l.find("#csrf=");
        return p == std::string::npos ? "" : l.substr(p + 6);
    }
    // Logs in through the form; returns the cookie header and fills the page's CSRF token.
    std::string login(const std::string& user, const std::string& pw, std::string& csrf) {
        HttpResponse r = call("POST", "/login", "login=" + user + "&password=" + pw + "&back=%2F");
        EXPECT_EQ(r.status, 303) << r.body;
        std::string c = header(r, "Set-Cookie");
        csrf = secretOf(r);
        return c.substr(0, c.find(';'));
    }

    std::unique_ptr<TSYS> sys;
    std::unique_ptr<daqweb::WebApp> app;
    std::string basicLogin, basicPassword;
    std::string peer = "127.0.0.1";
};

TEST_F(WebTest, LoginsMapToStationUsersAndNothingIsServedWithoutOne) {
    HttpResponse r = call("GET", "/node/DAQ.Tree.c1");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(header(r, "Location"), "/login?back=%2Fnode%2FDAQ.Tree.c1");
    EXPECT_EQ(call("GET", "/api/tree").status, 401);
    EXPECT_EQ(call("GET", "/static/style.css").status, 200);  // the login page's style

    struct Case {
        const char *login, *pw;
        int status;
    } cases[] = {
        {"op", "secret", 200}, {"op", "wrong", 401}, {"nobody", "secret", 401}, {"guest", "guest-pw", 200}};
    for (auto& c : cases) {
        basicLogin = c.login;
        basicPassword = c.pw;
        EXPECT_EQ(call("GET", "/api/tree?node=DAQ").status, c.status) << c.login << ":" << c.pw;
    }
    basicLogin.clear();

    HttpResponse bad = call("POST", "/login", "login=op&password=nope");
    EXPECT_EQ(bad.status, 401);
    EXPECT_NE(bad.body.find("wrong"), std::string::npos);
    HttpResponse ok = call("POST", "/login", "login=guest&password=guest-pw&back=%2Fmessages");
    ASSERT_EQ(ok.status, 303);
    EXPECT_EQ(location(ok), "/messages");
    std::string cookie = header(ok, "Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    HttpResponse page = call("GET", "/", "", {{"cookie", cookie.substr(0, cookie.find(';'))}});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("user (guest)"), std::string::npos) << "the login works as its station user";
    EXPECT_EQ(call("GET", "/", "", {{"cookie", "daqsess8080=forged"}}).status, 303);
    EXPECT_EQ(cookie.compare(0, 12, "daqsess8080="), 0) << "named after the port: " << cookie;
    // A back link off this server is not followed.
    EXPECT_EQ(
        location(call("POST", "/login", "login=op&password=secret&back=%2F%2Fevil.example%2F")), "/");

    // Without configured logins the start token alone lets in, as the station's root user.
    auto tokenApp = makeApp(true);
    EXPECT_EQ(call("GET", "/login?token=guess", "", {}, tokenApp.get()).status, 401);
    HttpResponse t = call("GET", "/login?token=start-token-for-tests&back=%2Fevents", "", {}, tokenApp.get());
    EXPECT_EQ(t.status, 303);
    EXPECT_EQ(location(t), "/events");
    EXPECT_EQ(
        call("GET", "/api/tree", "", {{"authorization", "Bearer start-token-for-tests"}}, tokenApp.get())
            .status,
        200);
    EXPECT_EQ(call("GET", "/api/tree", "", {{"authorization", "Bearer start-token-for-tests"}}).status, 401);
    basicLogin = "op";
    basicPassword = "secret";
    EXPECT_EQ(call("GET", "/api/tree", "", {}, tokenApp.get()).status, 401) << "no built-in password";
}

TEST_F(WebTest, WritesNeedTheSessionsCsrfTokenAndTheSameOrigin) {
    std::string csrf;
    std::string cookie = login("op", "secret", csrf);
    ASSERT_FALSE(csrf.empty());
    const std::string form = "node=DAQ.Tree.c1&path=%2Fcntr%2Fcfg%2FNAME&back=%2Fnode%2FDAQ.Tree.c1&value=";
    struct Case {
        std::string body, origin, name;
        int status;
    } cases[] = {
        {form + "NoToken", "", "First", 403},
        {form + "WrongToken&csrf=0123", "", "First", 403},
        {form + "OtherSite&csrf=" + csrf, "http://evil.example", "First", 403},
        {form + "Second&csrf=" + csrf, "http://station.test:8080", "Second", 303},
        {form + "Third&csrf=" + csrf, "", "Third", 303},
    };
    for (auto& c : cases) {
        std::map<std::string, std::string> h{{"cookie", cookie},
                                             {"content-type", "application/x-www-form-urlencoded"}};
        if (!c.origin.empty()) h["origin"] = c.origin;
        HttpResponse r = call("POST", "/act/set", c.body, h);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        EXPECT_EQ(getXml("DAQ.Tree.c1", "/cntr/cfg/NAME"), c.name) << c.body;
    }
    // The API from a page: the token in a header. From a tool: a JSON body.
    const std::string js = R"({"node":"DAQ.Tree.c1","path":"/cntr/cfg/NAME","value":"Api"})";
    EXPECT_EQ(call("POST", "/api/set", js, {{"cookie", cookie}, {"content-type", "application/json"}}).status,
              403);
    EXPECT_EQ(call("POST", "/api/set", js,
                   {{"cookie", cookie}, {"content-type", "application/json"}, {"x-csrf-token", csrf}})
                  .status,
              200);
    basicLogin = "op";
    basicPassword = "secret";
    EXPECT_EQ(call("POST", "/api/set", js, {{"content-type", "text/plain"}}).status, 400);
    EXPECT_EQ(call("POST", "/act/set", form + "Basic", {}).status, 403) << "page forms need a session";
    EXPECT_EQ(getXml("DAQ.Tree.c1", "/cntr/cfg/NAME"), "Api");
}

TEST_F(WebTest, TheStationsAccessModesDecideWhatIsOfferedAndDone) {
    std::string csrf, rootCsrf;
    std::string guest = login("guest", "guest-pw", csrf);
    std::string op = login("op", "secret", rootCsrf);
    HttpResponse gp = call("GET", "/node/DAQ.Tree.c1", "", {{"cookie", guest}});
    HttpResponse rp = call("GET", "/node/DAQ.Tree.c1", "", {{"cookie", op}});
    ASSERT_EQ(gp.status, 200);
    EXPECT_NE(gp.body.find(">First<"), std::string::npos) << "others may read 0664 entries";
    EXPECT_EQ(gp.body.find("name=\"value\""), std::string::npos) << "but are offered no input";
    EXPECT_NE(rp.body.find("name=\"value\" value=\"First\""), std::string::npos);
    EXPECT_EQ(rp.body.find("name=\"value\" value=\"c1\""), std::string::npos)
        << "0444 stays read-only, even for root";

    HttpResponse w =
        call("POST", "/act/set", "node=DAQ.Tree.c1&path=%2Fcntr%2Fcfg%2FNAME&value=X&csrf=" + csrf,
             {{"cookie", guest}});
    EXPECT_EQ(w.status, 403);
    EXPECT_NE(w.body.find("Permission denied"), std::string::npos) << w.body;
    HttpResponse s =
        call("POST", "/act/state", "node=DAQ.Tree.c1&state=start&csrf=" + csrf, {{"cookie", guest}});
    EXPECT_EQ(s.status, 403);
    EXPECT_FALSE(sys->daq().at().at("Tree").at().at("c1").at().startStat());
    EXPECT_EQ(getXml("DAQ.Tree.c1", "/cntr/cfg/NAME"), "First");
    HttpResponse ok = call("POST", "/act/state", "node=DAQ.Tree.c1&state=start&back=%2F&csrf=" + rootCsrf,
                           {{"cookie", op}});
    EXPECT_EQ(ok.status, 303) << ok.body;
    EXPECT_TRUE(sys->daq().at().at("Tree").at().at("c1").at().startStat());
}

TEST_F(WebTest, BadInputGetsAClearAnswerAndTheStationGoesOn) {
    basicLogin = "op";
    basicPassword = "secret";
    const std::map<std::string, std::string> json{{"content-type", "application/json"}};
    struct Case {
        std::string method, target, body;
        int status;
        std::string says;
    } cases[] = {
        {"GET", "/node/DAQ.Nope", "", 404, "not present"},
        {"GET", "/node/DAQ..c1", "", 400, "Malformed node"},
        {"GET", "/node/DAQ.Tree.c1.p1.x%2Fy", "", 400, "Malformed node"},
        {"GET", "/nothing", "", 404, "No page"},
        {"PUT", "/", "", 405, "not served"},
        {"GET", "/api/get?node=DAQ.Tree.c1&path=%2Fno%2Fsuch", "", 404, "/no/such"},
        {"GET", "/api/attrs?node=DAQ.Tree.c1", "", 404, "attributes"},
        {"GET", "/api/get?node=DAQ.Tree.c1", "", 400, "needs path"},
        {"GET", "/api/frobnicate", "", 404, "No API"},
        {"GET", "/api/messages?level=9", "", 400, "level"},
        {"POST", "/api/set", "{", 400, "Malformed JSON"},
        {"POST", "/api/set", "[1]", 400, "object"},
        {"POST", "/api/set", R"({"node":"DAQ.Tree.c1"})", 400, "path"},
        {"POST", "/api/attrs", R"({"node":"DAQ.Tree.c1.p1","attrs":{"RO":"x"}})", 403, "read-only"},
        {"POST", "/api/call", R"({"node":"DAQ.Tree.c1","function":"nope"})", 404, "not present"},
        {"GET", "/sun.svg?node=DAQ.Tree.c1&year=1800", "", 400, "out of range"},
        {"POST", "/api/set", std::string(daqweb::WebApp::kBodyLimit + 1, ' '), 413, "too large"},
        {"GET", "/node/DAQ.Tree%00x", "", 400, "Malformed node"},
        {"POST", "/api/set", R"({"node":"DAQ.Tree.c1","path":"/cntr/cfg/NAME","value":"a\u0000b\u0001"})",
         400, "control characters"},
    };
    for (auto& c : cases) {
        HttpResponse r = call(c.method, c.target, c.body, json);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << c.target << ": " << r.body;
    }
    EXPECT_EQ(call("GET", "/").status, 200);
    EXPECT_EQ(call("GET", "/api/attrs?node=DAQ.Tree.c1.p1").status, 200);
}

TEST_F(WebTest, TheApiReadsAndWritesTheTreeAsTheControlInterfaceDoes) {
    basicLogin = "op";
    basicPassword = "secret";
    const std::map<std::string, std::string> js{{"content-type", "application/json"}};
    json tree = json::parse(call("GET", "/api/tree?node=DAQ").body);
    ASSERT_EQ(tree["children"][0]["node"], "DAQ.Tree");
    EXPECT_EQ(tree["children"][0]["children"][0]["node"], "DAQ.Tree.c1");
    EXPECT_EQ(tree["children"][0]["children"][0]["children"][0]["node"], "DAQ.Tree.c1.p1");

    EXPECT_EQ(call("POST", "/api/attrs", R"({"node":"DAQ.Tree.c1.p1","attrs":{"RW":42}})", js).status, 200);
    json attrs = json::parse(call("GET", "/api/attrs?node=DAQ.Tree.c1.p1").body);
    ASSERT_EQ(attrs["attrs"].size(), 2u);
    EXPECT_EQ(attrs["attrs"][0]["id"], "RW");
    EXPECT_EQ(attrs["attrs"][0]["value"], "42");
    EXPECT_EQ(attrs["attrs"][1]["access"], "0444");

    json page = json::parse(call("GET", "/api/page?node=DAQ.Tree.c1").body);
    EXPECT_EQ(page["page"]["tag"], "oscada_cntr");
    EXPECT_EQ(json::parse(call("GET", "/api/get?node=DAQ.Tree.c1&path=%2Fcntr%2Fcfg%2FNAME").body)["value"],
              "First");
    json rez =
        json::parse(call("POST", "/api/call", R"({"node":"DAQ.Tree.c1","function":"status"})", js).body);
    EXPECT_EQ(rez["type"], "str");
    EXPECT_EQ(rez["value"], "Enabled. ");
    EXPECT_EQ(call("POST", "/api/state", R"({"node":"DAQ.Tree.c1","state":"start"})", js).status, 200);
    EXPECT_EQ(getXml("DAQ.Tree.c1", "/cntr/st/status"), "Started. ");

    json live = json::parse(
        call("GET", "/api/live?get=DAQ.Tree.c1%2Fcntr%2Fst%2Fstatus&get=DAQ.Nope%2Fx&attrs=DAQ.Tree.c1.p1")
            .body);
    EXPECT_EQ(live["get"]["DAQ.Tree.c1/cntr/st/status"], "Started. ");
    EXPECT_TRUE(live["get"]["DAQ.Nope/x"].is_null());
    EXPECT_EQ(live["attrs"]["DAQ.Tree.c1.p1"]["RW"]["value"], "42");

    Mess->put("webtest/a", TMess::Warning, "first warning");
    Mess->put("webtest/b", TMess::Info, "just info");
    Mess->put("other", TMess::Error, "elsewhere");
    json ms = json::parse(call("GET", "/api/messages?category=webtest*&level=3").body);
    ASSERT_EQ(ms["messages"].size(), 1u);
    EXPECT_EQ(ms["messages"][0]["text"], "first warning");

    AutoHD<TSpecial> ev = sys->special().at().nodeAt("RAZIDArozov", 0, '.');
    std::vector<TVariant> a{"Dianming/s1", "I", "setval", "f1", "", "value=A", "Значение A"};
    std::vector<TVariant> b{"Dianming/s2", "I", "mod_start", "", "", "", ""};
    ev.at().objFuncCall("eventAdd", a, "root");
    ev.at().objFuncCall("eventAdd", b, "root");
    json evs = json::parse(call("GET", "/api/events?source=Dianming%2Fs1").body);
    ASSERT_EQ(evs["events"].size(), 1u);
    EXPECT_EQ(evs["events"][0]["code"], "setval");
    EXPECT_EQ(evs["events"][0]["texts"][2], "Значение A");
    EXPECT_EQ(json::parse(call("GET", "/api/events?code=mod_start").body)["events"].size(), 1u);
    HttpResponse evPage = call("GET", "/events?code=setval");
    EXPECT_NE(evPage.body.find("Значение A"), std::string::npos);
    EXPECT_EQ(evPage.body.find("mod_start"), std::string::npos);
}

// Events with long texts: the events page and the API list each text cut short and marked with
// its length, so a few large outputs of a sign do not make a page of megabytes.
TEST_F(WebTest, EventsWithLongTextsAreListedCutShort) {
    basicLogin = "op";
    basicPassword = "secret";
    AutoHD<TSpecial> ev = sys->special().at().nodeAt("RAZIDArozov", 0, '.');
    const std::string big(200000, 'x');
    for (int i = 0; i < 3; i++) {
        std::vector<TVariant> rec{"Dianming/s1", "I", "setval", "f1", "", "value=" + big, big};
        ASSERT_GT(ev.at().objFuncCall("eventAdd", rec, "root").getI(), 0);
    }
    HttpResponse page = call("GET", "/events?code=setval");
    EXPECT_LT(page.body.size(), big.size());
    EXPECT_NE(page.body.find("... [200006 bytes]"), std::string::npos);
    HttpResponse api = call("GET", "/api/events?code=setval");
    json evs = json::parse(api.body);
    ASSERT_EQ(evs["events"].size(), 3u) << api.body.substr(0, 300);
    EXPECT_EQ(evs["events"][0]["texts"][2], std::string(1024, 'x') + "... [200000 bytes]");
}

TEST_F(WebTest, TheJournalsPageShowsEventTimesInLocalTime) {
    basicLogin = "op";
    basicPassword = "secret";
    AutoHD<TSpecial> ev = sys->special().at().nodeAt("RAZIDArozov", 0, '.');
    std::vector<TVariant> a{"Dianming/s1", "I", "setval", "f1", "", "value=A", ""};
    ev.at().objFuncCall("eventAdd", a, "root");
    json evs = json::parse(call("GET", "/api/events").body);
    ASSERT_EQ(evs["events"].size(), 1u);
    time_t tm = evs["events"][0]["time"].get<long long>();
    struct tm lt {};
    localtime_r(&tm, &lt);
    char shown[32];
    strftime(shown, sizeof(shown), "%Y-%m-%d %H:%M:%S", &lt);
    HttpResponse page = call("GET", "/node/Special.RAZIDArozov");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(std::string("<td>") + shown + "</td>"), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<td>" + std::to_string(tm) + "</td>"), std::string::npos) << "seconds since 1970";
}

TEST_F(WebTest, HistoryOfAnArchivedAttributeForTheCharts) {
    basicLogin = "op";
    basicPassword = "secret";
    HttpResponse none = call("GET", "/api/history?node=DAQ.Tree.c1.p1&attr=RW");
    EXPECT_EQ(none.status, 404) << none.body;
    EXPECT_NE(none.body.find("not archived"), std::string::npos) << none.body;
    ASSERT_EQ(call("POST", "/api/set", R"({"node":"DAQ.Tree.c1.p1","path":"/arch/on/RW","value":"1"})",
                   {{"content-type", "application/json"}})
                  .status,
              200);
    for (int v : {3, 5, 8})
        sys->daq().at().at("Tree").at().at("c1").at().at("p1").at().vlAt("RW").at().setI(v);
    json h = json::parse(call("GET", "/api/history?node=DAQ.Tree.c1.p1&attr=RW&seconds=600").body);
    ASSERT_EQ(h["type"], "int") << h.dump();
    ASSERT_GE(h["values"].size(), 1u) << h.dump();
    EXPECT_EQ(h["values"].back()["value"], "8") << h.dump();
    json steps =
        json::parse(call("GET", "/api/history?node=DAQ.Tree.c1.p1&attr=RW&seconds=600&step=600").body);
    ASSERT_GE(steps["values"].size(), 1u) << steps.dump();
    // Steps fall on the station's grid: the three values are in one of them.
    int counted = 0;
    std::string last;
    for (auto& st : steps["values"])
        if (st["count"] != 0) {
            counted += st["count"].get<int>();
            last = st["last"];
        }
    EXPECT_EQ(counted, 3) << steps.dump();
    EXPECT_EQ(last, "8") << steps.dump();
    EXPECT_EQ(call("GET", "/api/history?node=DAQ.Tree.c1.p1&attr=RW&seconds=x").status, 400);
}

TEST_F(WebTest, YearOfSunEventsForTemperateAndPolarPlaces) {
    basicLogin = "op";
    basicPassword = "secret";
    struct Case {
        const char* lat;
        bool polarDay;
    } cases[] = {{"55.75", false}, {"78.22", true}, {"-78.22", true}};
    for (auto& c : cases) {
        processRequest(std::string("<set node='DAQ.Tree.c1' path='/cntr/cfg/LATITUDE' user='root'>") + c.lat +
                       "</set>");
        HttpResponse r = call("GET", "/sun.svg?node=DAQ.Tree.c1&year=2024");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.type, "image/svg+xml");
        XMLNode svg;
        ASSERT_NO_THROW(svg.load(r.body)) << "well-formed SVG at " << c.lat;
        EXPECT_NE(r.body.find("class=\"sunrise\""), std::string::npos);
        // A polar day is a full-height day band.
        bool fullDay = r.body.find("height=\"246.0\" fill=\"#f4dc95\"") != std::string::npos;
        EXPECT_EQ(fullDay, c.polarDay) << c.lat;
    }
}

TEST_F(WebTest, ManyBrowsersAtOnceEachKeepTheirSession) {
    // Server threads share the sessions and the station: several clients log in, read, write and
    // log out at the same time.
    std::vector<std::thread> th;
    std::atomic<int> bad{0};
    for (int i = 0; i < 8; i++)
        th.emplace_back([&, i] {
            for (int round = 0; round < 20; round++) {
                HttpResponse l = call("POST", "/login", "login=op&password=secret");
                std::string c = header(l, "Set-Cookie");
                std::string cookie = c.substr(0, c.find(';'));
                HttpResponse page = call("GET", "/", "", {{"cookie", cookie}});
                std::string csrf = secretOf(l);
                HttpResponse live =
                    call("GET", "/api/live?get=DAQ.Tree.c1%2Fcntr%2Fcfg%2FNAME&attrs=DAQ.Tree.c1.p1", "",
                         {{"cookie", cookie}});
                HttpResponse w =
                    call("POST", "/act/attr",
                         "node=DAQ.Tree.c1.p1&attr=RW&value=" + std::to_string(i) + "&csrf=" + csrf,
                         {{"cookie", cookie}});
                HttpResponse out = call("POST", "/logout", "csrf=" + csrf, {{"cookie", cookie}});
                HttpResponse after = call("GET", "/", "", {{"cookie", cookie}});
                if (l.status != 303 || page.status != 200 || live.status != 200 || w.status != 303 ||
                    out.status != 303 || after.status != 303)
                    bad++;
            }
        });
    for (auto& t : th) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// A raw HTTP exchange with the server on 127.0.0.1; returns the status line's code, or 0.
int rawStatus(uint16_t port, const std::string& req, std::string* resp = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return 0;
    }
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, n);
        if (got.find("\r\n\r\n") != std::string::npos && req.find("Connection: close") == std::string::npos)
            break;
    }
    close(fd);
    if (resp) *resp = got;
    return got.size() > 12 ? atoi(got.substr(9, 3).c_str()) : 0;
}

TEST_F(WebTest, TheServerLimitsRequestsAndASlowClientStallsNobody) {
    daqweb::HttpServer::Config cfg;
    cfg.port = 0;
    daqweb::HttpServer srv(cfg, *app);
    srv.start();
    ASSERT_NE(srv.port(), 0);
    const std::string auth = "Authorization: Basic b3A6c2VjcmV0\r\n";  // op:secret
    // A client that sends half a request and then nothing.
    int slow = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(srv.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(slow, (sockaddr*)&a, sizeof(a)), 0);
    send(slow, "GET / HTTP/1.1\r\nHost: x\r\n", 25, MSG_NOSIGNAL);

    std::string resp;
    EXPECT_EQ(rawStatus(srv.port(),
                        "GET /api/tree HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n", &resp),
              200);
    EXPECT_NE(resp.find("\"DAQ\""), std::string::npos);
    EXPECT_NE(resp.find("Content-Security-Policy"), std::string::npos);
    EXPECT_EQ(rawStatus(srv.port(), "POST /api/set HTTP/1.1\r\nHost: x\r\n" + auth +
                                        "Content-Type: application/json\r\nContent-Length: 50000000\r\n\r\n"),
              413);
    EXPECT_GE(rawStatus(srv.port(), "GET /?" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"),
              400);
    EXPECT_EQ(
        rawStatus(srv.port(), "GET /api/tree HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n"),
        200);
    close(slow);

    // More connections held open than the server takes from one address: the surplus is closed
    // unanswered, and once they go the server answers again.
    const std::string css = "GET /static/style.css HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> held;
    int answered = 0;
    for (int i = 0; i < 80; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
            close(fd);
            continue;
        }
        held.push_back(fd);
        send(fd, css.data(), css.size(), MSG_NOSIGNAL);
    }
    for (int fd : held) {
        char buf[16];
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) > 0 && recv(fd, buf, sizeof(buf), 0) > 0) answered++;
    }
    EXPECT_GT(answered, 0);
    EXPECT_LE(answered, (int)cfg.perIp);
    for (int fd : held) close(fd);
    const std::string tree = "GET /api/tree HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n";
    // The server notices the closed connections on its own threads: a bounded number of tries.
    int st = 0;
    for (int i = 0; i < 100 && (st = rawStatus(srv.port(), tree)) != 200; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(st, 200);
    srv.stop();
}

TEST_F(WebTest, OffLoopbackTheServerNeedsLoginsAndHttps) {
    daqweb::WebSettings s;
    s.listen = "0.0.0.0:0";
    try {
        daqweb::startStationWeb(s);
        ADD_FAILURE() << "started without logins";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("--http-users"), std::string::npos) << e.what();
    }
    char tmpl[] = "/tmp/web-users-XXXXXX";
    int fd = mkstemp(tmpl);
    std::string line = "op root " + hashOf("secret") + "\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), (ssize_t)line.size());
    close(fd);
    s.usersFile = tmpl;
    try {
        daqweb::startStationWeb(s);
        ADD_FAILURE() << "started without HTTPS";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("HTTPS"), std::string::npos) << e.what();
    }
    // With a certificate it serves HTTPS on every address, and only HTTPS.
    std::string dir = std::string(tmpl) + ".tls";
    ASSERT_EQ(
        std::system(("mkdir -p " + dir +
                     " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 -keyout " +
                     dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null")
                        .c_str()),
        0);
    s.certFile = dir + "/cert.pem";
    s.keyFile = dir + "/key.pem";
    {
        auto web = daqweb::startStationWeb(s);
        std::string port = web->url().substr(web->url().rfind(':') + 1);
        port.pop_back();  // the trailing '/'
        EXPECT_EQ(web->url().compare(0, 8, "https://"), 0) << web->url();
        auto fetch = [&](const std::string& scheme) {
            std::string cmd = "curl -sk -o /dev/null -w '%{http_code}' -u op:secret " + scheme +
                              "://127.0.0.1:" + port + "/api/tree";
            FILE* p = popen(cmd.c_str(), "r");
            char buf[16] = "";
            if (p) {
                size_t n = fread(buf, 1, sizeof(buf) - 1, p);
                buf[n] = 0;
                pclose(p);
            }
            return std::string(buf);
        };
        EXPECT_EQ(fetch("https"), "200");
        EXPECT_NE(fetch("http"), "200");
        web->stop();
    }
    std::system(("rm -rf " + dir).c_str());
    s.certFile.clear();
    s.keyFile.clear();

    // On 127.0.0.1 the same logins are enough; a login naming no station user is refused.
    s.listen = "127.0.0.1:0";
    EXPECT_NO_THROW(daqweb::startStationWeb(s)->stop());
    line = "ghost nosuchuser " + hashOf("x") + "\n";
    fd = open(tmpl, O_WRONLY | O_TRUNC);
    ASSERT_EQ(write(fd, line.data(), line.size()), (ssize_t)line.size());
    close(fd);
    EXPECT_THROW(daqweb::startStationWeb(s), std::runtime_error);
    unlink(tmpl);
}

// A connection to 127.0.0.1:port from the loopback address `src` ("127.0.0.2"); -1 when refused.
int connectFrom(uint16_t port, const char* src = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, src, &s.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr*)&s, sizeof(s)) != 0 || connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The status of one request sent whole on a connection from `src`; 0 when closed unanswered.
int statusFrom(uint16_t port, const char* src, const std::string& req) {
    int fd = connectFrom(port, src);
    if (fd < 0) return 0;
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, n);
    }
    close(fd);
    return got.size() > 12 ? atoi(got.substr(9, 3).c_str()) : 0;
}

// Whether the peer has closed `fd` (nothing more to read), waiting at most `ms`.
bool closedByPeer(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[256];
    return recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == 0;
}

TEST_F(WebTest, TheUsersFileMustBeTheOwnersAndItsHashesUsable) {
    char tmpl[] = "/tmp/web-users-dir-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    const std::string good = "op root " + hashOf("secret") + "\n";
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        const char* refusal;  // nullptr: accepted
        bool warned;
    } cases[] = {
        {"owner-only", good, 0600, nullptr, false},
        {"readable by others", good, 0644, nullptr, true},
        {"group-writable", good, 0664, "may be written by other users", false},
        {"world-writable", good, 0666, "may be written by other users", false},
        {"a hash without its digest", "op root $6$x\n", 0600, "no password matches it", false},
        {"a hash cut short", "op root " + hashOf("secret").substr(0, 40) + "\n", 0600, "no password matches it",
         false},
        {"an unknown method", "op root $99$salt$abcdef\n", 0600, "no password matches it", false},
    };
    for (auto& c : cases) {
        std::string f = dir + "/users";
        unlink(f.c_str());
        int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(write(fd, c.text.data(), c.text.size()), (ssize_t)c.text.size());
        close(fd);
        chmod(f.c_str(), c.mode);
        Mess->clear();
        try {
            daqweb::Credentials creds = daqweb::Credentials::load(f);
            EXPECT_EQ(c.refusal, nullptr) << c.name << ": accepted";
            EXPECT_TRUE(creds.check("op", "secret")) << c.name;
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.refusal, nullptr) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << c.name << ": " << e.what();
        }
        std::vector<TMess::SRec> recs;
        Mess->get(0, 0, recs, "daqhost/http", TMess::Warning);
        EXPECT_EQ(!recs.empty(), c.warned) << c.name;
        if (c.warned && !recs.empty()) {
            EXPECT_NE(recs[0].mess.find("chmod 600"), std::string::npos);
        }
    }
    try {
        daqweb::Credentials::load(dir);
        ADD_FAILURE() << "a folder was taken as the users file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("is a folder"), std::string::npos) << e.what();
    }
    std::system(("rm -rf " + dir).c_str());
}

TEST_F(WebTest, OneLoginsSessionsNeverEndAnothers) {
    daqweb::Sessions s;
    std::string root = s.open("op", "root");
    std::vector<std::string> guest;
    for (int i = 0; i < 1000; i++) guest.push_back(s.open("guest", "user"));
    EXPECT_TRUE(s.find(root)) << "a read-only login's sessions ended root's";
    EXPECT_FALSE(s.find(guest.front())) << "the login's own oldest goes";
    EXPECT_TRUE(s.find(guest.back()));
    size_t open = 0;
    for (auto& g : guest) open += (bool)s.find(g);
    EXPECT_EQ(open, daqweb::Sessions::kPerLogin);
}

TEST_F(WebTest, FailedLoginsBackOffPerLoginAndPerAddressWithAWarning) {
    TSYS::simClockStart(TSYS::curTime());
    auto basic = [&](const char* login, const char* pw, const char* from) {
        basicLogin = login;
        basicPassword = pw;
        peer = from;
        return call("GET", "/api/tree?node=DAQ").status;
    };
    // Guesses at one login: the first ones are answered, then each waits longer.
    for (int i = 0; i < daqweb::LoginThrottle::kFree + 1; i++) EXPECT_EQ(basic("op", "guess", "127.0.0.1"), 401);
    EXPECT_EQ(basic("op", "secret", "127.0.0.1"), 429) << "not checked while the login waits";
    HttpResponse form = call("POST", "/login", "login=op&password=secret");
    EXPECT_EQ(form.status, 429);
    EXPECT_NE(form.body.find("try again in 1 s"), std::string::npos) << form.body;
    std::vector<TMess::SRec> recs;
    Mess->get(0, 0, recs, "daqhost/http", TMess::Warning);
    ASSERT_FALSE(recs.empty());
    EXPECT_NE(recs.back().mess.find("Failed login of 'op' from 127.0.0.1 (6 in a row)"), std::string::npos)
        << recs.back().mess;
    TSYS::simClockAdvance(1000000);
    EXPECT_EQ(basic("op", "secret", "127.0.0.1"), 200) << "the wait is over";
    EXPECT_EQ(basic("op", "guess", "127.0.0.1"), 401) << "a success starts the count again";

    // Guesses from one address at many logins: that address waits, others do not.
    for (int i = 0; i < daqweb::LoginThrottle::kFree + 1; i++)
        EXPECT_EQ(basic(("n" + std::to_string(i)).c_str(), "x", "10.0.0.7"), 401);
    EXPECT_EQ(basic("guest", "guest-pw", "10.0.0.7"), 429);
    EXPECT_EQ(basic("guest", "guest-pw", "10.0.0.8"), 200);
    basicLogin.clear();

    // Guesses at the start token wait by address only: the operator's token works elsewhere.
    auto tokenApp = makeApp(true);
    auto bearer = [&](const char* tok, const char* from) {
        peer = from;
        return call("GET", "/api/tree", "", {{"authorization", std::string("Bearer ") + tok}}, tokenApp.get())
            .status;
    };
    for (int i = 0; i < daqweb::LoginThrottle::kFree + 1; i++) EXPECT_EQ(bearer("guess", "10.0.0.9"), 401);
    EXPECT_EQ(bearer("start-token-for-tests", "10.0.0.9"), 429);
    EXPECT_EQ(bearer("start-token-for-tests", "127.0.0.1"), 200);
    TSYS::simClockStop();
}

TEST_F(WebTest, OnlyTheStationsOwnHostNamesAreServed) {
    daqweb::WebApp::Options opt;
    opt.creds.add("op", "root", hashOf("secret"));
    opt.hosts = daqweb::allowedHosts("127.0.0.1", {"station.example"});
    daqweb::WebApp own(daqweb::StationLink(processRequest),
                       [](const std::string&, const std::string&, const std::string&, int) { return true; },
                       std::move(opt));
    struct Case {
        const char* host;
        int status;
    } cases[] = {{"127.0.0.1:8080", 200},       {"localhost:8080", 200},   {"LocalHost.:8080", 200},
                 {"station.example", 200},      {"evil.example:8080", 421}, {"", 421},
                 {"127.0.0.1.evil.example", 421}, {"[::1]:8080", 421}};
    basicLogin = "op";
    basicPassword = "secret";
    for (auto& c : cases) {
        EXPECT_EQ(call("GET", "/api/tree?node=DAQ", "", {{"host", c.host}}, &own).status, c.status) << c.host;
        HttpResponse w = call("POST", "/api/set", R"({"node":"DAQ.Tree.c1","path":"/cntr/cfg/NAME","value":"Rebound"})",
                              {{"host", c.host}, {"content-type", "application/json"}}, &own);
        EXPECT_EQ(w.status, c.status) << c.host << ": " << w.body;
    }
    basicLogin.clear();
    HttpResponse l = call("POST", "/login", "login=op&password=secret", {{"host", "evil.example:8080"}}, &own);
    EXPECT_EQ(l.status, 421);
    EXPECT_EQ(header(l, "Set-Cookie"), "") << "no session for a rebound name";

    // A station on every address answers to the machine's name too.
    char name[256] = "";
    gethostname(name, sizeof(name) - 1);
    auto all = daqweb::allowedHosts("0.0.0.0", {});
    for (std::string n : {std::string("localhost"), std::string("127.0.0.1"), std::string(name)}) {
        for (char& ch : n) ch = (char)tolower((unsigned char)ch);
        EXPECT_NE(std::find(all.begin(), all.end(), n), all.end()) << n;
    }
}

TEST_F(WebTest, TheSessionCookieAloneCannotWrite) {
    // Browsers send a host's cookies to every port of it: another program on this machine may
    // receive the session cookie. Without the page's secret, which no page holds, it writes nothing.
    std::string csrf;
    std::string cookie = login("op", "secret", csrf);
    ASSERT_FALSE(csrf.empty());
    for (const char* page : {"/", "/node/DAQ.Tree.c1", "/node/DAQ.Tree.c1.p1", "/messages", "/events"}) {
        HttpResponse r = call("GET", page, "", {{"cookie", cookie}});
        EXPECT_EQ(r.status, 200) << page;
        EXPECT_EQ(r.body.find(csrf), std::string::npos) << page << " shows the page's secret";
    }
    const std::string form = "node=DAQ.Tree.c1&path=%2Fcntr%2Fcfg%2FNAME&back=%2F&value=Stolen";
    HttpResponse f = call("POST", "/act/set", form, {{"cookie", cookie}});
    EXPECT_EQ(f.status, 403);
    EXPECT_NE(f.body.find("secret"), std::string::npos) << f.body;
    EXPECT_EQ(call("POST", "/api/set", R"({"node":"DAQ.Tree.c1","path":"/cntr/cfg/NAME","value":"Stolen"})",
                   {{"cookie", cookie}, {"content-type", "application/json"}})
                  .status,
              403);
    EXPECT_EQ(getXml("DAQ.Tree.c1", "/cntr/cfg/NAME"), "First");
    EXPECT_EQ(call("POST", "/act/set", form + "&csrf=" + csrf, {{"cookie", cookie}}).status, 303);
    EXPECT_EQ(getXml("DAQ.Tree.c1", "/cntr/cfg/NAME"), "Stolen");
}

TEST_F(WebTest, OverHttpsTheSessionCookieIsAHostCookie) {
    daqweb::WebApp::Options opt;
    opt.creds.add("op", "root", hashOf("secret"));
    opt.secureCookies = true;
    daqweb::WebApp tls(daqweb::StationLink(processRequest),
                       [](const std::string&, const std::string&, const std::string&, int) { return true; },
                       std::move(opt));
    HttpResponse l = call("POST", "/login", "login=op&password=secret", {}, &tls);
    ASSERT_EQ(l.status, 303);
    std::string c = header(l, "Set-Cookie");
    EXPECT_EQ(c.compare(0, 19, "__Host-daqsess8080="), 0) << c;
    EXPECT_NE(c.find("; Secure"), std::string::npos) << c;
    EXPECT_NE(c.find("; Path=/"), std::string::npos) << c;
    EXPECT_EQ(c.find("Domain"), std::string::npos) << c;
    std::string cookie = c.substr(0, c.find(';'));
    EXPECT_EQ(call("GET", "/", "", {{"cookie", cookie}}, &tls).status, 200);
    EXPECT_EQ(call("GET", "/", "", {{"cookie", cookie.substr(7)}}, &tls).status, 303)
        << "the same token under a name any page could set";
}

TEST_F(WebTest, ARequestThatDripsIsCutAtItsDeadline) {
    daqweb::HttpServer::Config cfg;
    cfg.port = 0;
    cfg.requestSec = 1;  // the idle timeout (10 s) alone never ends a client that keeps dripping
    daqweb::HttpServer srv(cfg, *app);
    srv.start();
    struct Case {
        const char* name;
        std::string start;
    } cases[] = {
        {"a head", "GET /static/style.css HTTP/1.1\r\nHost: x\r\nX-Pad: "},
        {"a body", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: 1000\r\n\r\nlogin="},
    };
    for (auto& c : cases) {
        int fd = connectFrom(srv.port());
        ASSERT_GE(fd, 0);
        send(fd, c.start.data(), c.start.size(), MSG_NOSIGNAL);
        bool closed = false;
        // One byte every 200 ms, each well within the idle timeout; 60 of them are 12 s.
        for (int i = 0; i < 60 && !closed; i++) {
            send(fd, "a", 1, MSG_NOSIGNAL);
            closed = closedByPeer(fd, 200);
        }
        EXPECT_TRUE(closed) << c.name << " dripping a byte at a time is still read";
        close(fd);
    }
    EXPECT_EQ(rawStatus(srv.port(), "GET /static/style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), 200);
    srv.stop();
}

TEST_F(WebTest, ClientsHoldingConnectionsDoNotShutOutTheOperator) {
    daqweb::HttpServer::Config cfg;
    cfg.port = 0;
    cfg.evictAfterMs = 200;
    daqweb::HttpServer srv(cfg, *app);
    srv.start();
    // Every slot of 127.0.0.1 and, with 127.0.0.2, every slot of the server held by clients that
    // send half a request and wait; the first of them a while before the others.
    std::vector<int> held;
    const std::string half = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (const char* src : {"127.0.0.1", "127.0.0.2"})
        for (unsigned i = 0; i < cfg.perIp; i++) {
            int fd = connectFrom(srv.port(), src);
            if (fd < 0) continue;
            send(fd, half.data(), half.size(), MSG_NOSIGNAL);
            held.push_back(fd);
            if (held.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all have waited past evictAfterMs
    const std::string tree =
        "GET /api/tree HTTP/1.1\r\nHost: x\r\nAuthorization: Basic b3A6c2VjcmV0\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(statusFrom(srv.port(), "127.0.0.1", tree), 200) << "the operator's browser on 127.0.0.1";
    EXPECT_EQ(statusFrom(srv.port(), "127.0.0.3", tree), 200) << "another loopback address, the server full";
    // The one that gave way first is the one that waited longest; only as many gave way as came.
    EXPECT_TRUE(closedByPeer(held.front(), 2000));
    int closed = 0;
    for (int fd : held) closed += closedByPeer(fd, 0);
    EXPECT_LE(closed, 2);
    for (int fd : held) close(fd);
    srv.stop();
}

TEST_F(WebTest, BadRequestsWithoutALoginCannotPushWarningsOutOfTheLog) {
    Mess->clear();
    Mess->setCapacity(200);
    Mess->put("station", TMess::Error, "the archive disk is full");
    daqweb::HttpServer::Config cfg;
    cfg.port = 0;
    daqweb::HttpServer srv(cfg, *app);
    srv.start();
    // Malformed heads, each of which the HTTP library reports.
    const std::string bad[] = {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
                               "G\x01T /\x7f HTTP/1.1\r\n\r\n",
                               "GET /?" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
                               "GET / HTTP/1.1\r\nHost: x\r\nBroken header line\r\n\r\n"};
    for (int i = 0; i < 300; i++) rawStatus(srv.port(), bad[i % 4]);
    srv.stop();
    std::vector<TMess::SRec> recs;
    Mess->get(0, 0, recs, "daqhost/http", TMess::Debug);
    std::string seen;
    for (auto& r : recs) seen += r.mess + "\n";
    EXPECT_GT(recs.size(), 0u);
    EXPECT_LE(recs.size(), 60u) << "one line per bad request:\n" << seen.substr(0, 3000);
    // Chatter of the lower levels, however much, leaves the warnings and errors.
    for (int i = 0; i < 1000; i++) Mess->put("chatter", TMess::Debug, "debug line %d", i);
    Mess->get(0, 0, recs, "", TMess::Warning);
    ASSERT_FALSE(recs.empty()) << "the error was pushed out";
    EXPECT_EQ(recs.front().mess, "the archive disk is full");
    Mess->setCapacity(10000);
}

}  // namespace

namespace {

// The state word from what the station reports, case by case.
TEST(WebGlance, TheStateWordFollowsFlagsStatusAndCodes) {
    using daqweb::CntrState;
    struct Case {
        bool en, run;
        std::string status;
        int code, err;
        bool awaits;
        CntrState want;
        std::string detail;  // a part of it
    } cases[] = {
        {false, false, "Disabled. ", -1, 0, false, CntrState::Disabled, ""},
        {true, false, "Enabled. ", -1, 0, false, CntrState::Stopped, ""},
        {true, true, "Started. ", -1, 0, false, CntrState::Running, ""},
        {true, true, "Started. ", -1, 0, true, CntrState::Connecting, ""},
        {true, true, "Started. ", 1, 0, false, CntrState::Connecting, ""},
        {true, true, "Started. ", 2, 0, true, CntrState::Running, ""},
        {true, true, "Started. No data message for 1m30s. ", -1, 0, false, CntrState::Stale, "1m30s"},
        {true, true, "Started. ", 3, 0, false, CntrState::Stale, ""},
        // An acquisition that ended by itself: still flagged started or not, it is an error
        // named by its code.
        {true, true, "Started. The acquisition ended with the error -3. ", -1, 0, false, CntrState::Error,
         "-3: connection error"},
        {true, false, "Enabled. The acquisition ended with the error -11. ", -1, 0, false, CntrState::Error,
         "address"},
        {true, true, "Started. ", 4, -9, false, CntrState::Error, "-9: the sensor disconnected"},
        // A disabled controller is disabled, whatever its last text said.
        {false, false, "Disabled. The acquisition ended with the error -3. ", -1, 0, false,
         CntrState::Disabled, ""},
    };
    for (auto& c : cases) {
        daqweb::CntrGlance g = daqweb::glanceOf(c.en, c.run, c.status, c.code, c.err, c.awaits);
        EXPECT_EQ(daqweb::stateWord(g.state), std::string(daqweb::stateWord(c.want)))
            << c.status << " " << c.code;
        EXPECT_NE(g.detail.find(c.detail), std::string::npos) << c.status << ": " << g.detail;
    }
    // A value keeps the station's own quality; else it is stale while nothing fresh comes.
    EXPECT_EQ(daqweb::valueQuality("bad", CntrState::Running, 5), "bad");
    EXPECT_EQ(daqweb::valueQuality("", CntrState::Running, 5), "good");
    EXPECT_EQ(daqweb::valueQuality("", CntrState::Error, 5), "stale");
    EXPECT_EQ(daqweb::valueQuality("", CntrState::Error, 0), "good") << "a value never set has no age";
    EXPECT_EQ(daqweb::ageText(0, 90 * 1000000LL), "90 s");
    EXPECT_EQ(daqweb::ageText(0, 3 * 86400 * 1000000LL), "3 d");
}

// A chart: axes with the range's times and the values' numbers, a path broken where nothing
// arrived, a dot for a lone value, hover titles, and a clear note when there is nothing.
TEST(WebCharts, AxesGapsLoneValuesAndHover) {
    daqweb::Chart c;
    c.title = "Volume";
    c.unit = "veh";
    c.from = 1700000000LL * 1000000;
    c.to = c.from + 3600LL * 1000000;
    auto at = [&](int s) { return c.from + s * 1000000LL; };
    c.series.push_back({"ZONE1", {{at(0), 1}, {at(600), 4}, {at(1200), NAN}, {at(1800), 7}, {at(2400), 9}}});
    c.series.push_back({"ZONE2", {{at(600), NAN}, {at(1200), 12}, {at(1800), NAN}}});
    std::string svg = daqweb::chartSvg(c);
    // Ticks of a one-hour range are whole 10 minutes; values from 0 to 12 in steps of 2.
    EXPECT_NE(svg.find(">veh</text>"), std::string::npos);
    EXPECT_NE(svg.find(">12</text>"), std::string::npos) << svg.substr(0, 2000);
    EXPECT_NE(svg.find(">0</text>"), std::string::npos);
    std::string xaxis =
        svg.substr(svg.find("class=\"xaxis\""),
                   svg.find("</g>", svg.find("class=\"xaxis\"")) - svg.find("class=\"xaxis\""));
    size_t ticks = 0;
    for (size_t p = xaxis.find("</text>"); p != std::string::npos; p = xaxis.find("</text>", p + 1)) ticks++;
    EXPECT_GE(ticks, 6u) << "five or six ticks of 10 minutes and the range's label: " << xaxis;
    size_t p1 = svg.find("data-name=\"ZONE1\" d=\"");
    ASSERT_NE(p1, std::string::npos);
    std::string d1 = svg.substr(p1 + 21, svg.find('"', p1 + 21) - p1 - 21);
    EXPECT_EQ(std::count(d1.begin(), d1.end(), 'M'), 2) << "the gap breaks the line: " << d1;
    EXPECT_EQ(std::count(d1.begin(), d1.end(), 'L'), 2) << d1;
    // ZONE2's one value between gaps is a dot; ZONE1 has none.
    ASSERT_NE(svg.find("<circle"), std::string::npos);
    EXPECT_EQ(svg.find("<circle"), svg.rfind("<circle")) << "one lone value, one dot";
    EXPECT_NE(svg.find("ZONE2: 12 veh"), std::string::npos) << "hover shows the value";
    EXPECT_NE(svg.find("data-points=\"5\""), std::string::npos);

    // A week at one-minute steps is drawn per pixel column: a one-minute spike and an hour's gap
    // still show, in far fewer points than the values.
    daqweb::Chart week = c;
    week.to = week.from + 10080LL * 60 * 1000000;
    week.series.resize(1);
    week.series[0].pts.clear();
    for (int i = 0; i < 10080; i++)
        week.series[0].pts.emplace_back(week.from + i * 60LL * 1000000, i == 5000                 ? 50
                                                                        : (i >= 7000 && i < 7060) ? NAN
                                                                                                  : 5);
    std::string wsvg = daqweb::chartSvg(week);
    size_t wp = wsvg.find("data-name=\"ZONE1\" d=\"");
    std::string wd = wsvg.substr(wp + 21, wsvg.find('"', wp + 21) - wp - 21);
    EXPECT_NE(wd.find(",28.0"), std::string::npos) << "the spike reaches the top of the plot";
    EXPECT_EQ(std::count(wd.begin(), wd.end(), 'M'), 2) << "the gap breaks the line";
    EXPECT_LT(std::count(wd.begin(), wd.end(), 'L'), 4000) << "drawn per column, not per value";

    daqweb::Chart empty = c;
    for (auto& s : empty.series) s.pts.clear();
    EXPECT_NE(daqweb::chartSvg(empty).find("no values in this range"), std::string::npos);
    // Tick steps grow with the range.
    EXPECT_EQ(daqweb::timeTickStep(3600), 600);
    EXPECT_EQ(daqweb::timeTickStep(7 * 86400), 86400);
    EXPECT_EQ(daqweb::niceStep(12), 2);
}

}  // namespace

TEST_F(WebTest, AViewerIsOfferedNoChangeAndAnOperatorIs) {
    std::string csrf, rootCsrf;
    std::string guest = login("guest", "guest-pw", csrf);
    std::string op = login("op", "secret", rootCsrf);
    for (const char* page : {"/", "/node/DAQ.Tree", "/node/DAQ.Tree.c1", "/node/DAQ.Tree.c1.p1"}) {
        HttpResponse g = call("GET", page, "", {{"cookie", guest}});
        ASSERT_EQ(g.status, 200) << page;
        EXPECT_EQ(g.body.find("action=\"/act/"), std::string::npos) << page << ": " << g.body;
        EXPECT_EQ(g.body.find("/confirm-delete"), std::string::npos) << page;
    }
    HttpResponse s = call("GET", "/", "", {{"cookie", op}});
    EXPECT_NE(s.body.find("action=\"/act/state\""), std::string::npos);
    EXPECT_NE(s.body.find("action=\"/act/add\""), std::string::npos);
    EXPECT_NE(s.body.find("data-state=\"DAQ.Tree.c1\"><span class=\"st st-stopped\">stopped"),
              std::string::npos)
        << s.body;
    EXPECT_NE(
        call("GET", "/node/DAQ.Tree.c1", "", {{"cookie", op}}).body.find("/confirm-delete?node=DAQ.Tree.c1"),
        std::string::npos);
}

TEST_F(WebTest, ARefusedFormIsDrawnAgainWithWhatWasTypedAndTheStationsMessage) {
    std::string csrf;
    std::string op = login("op", "secret", csrf);
    // The station refuses a station table as a parameters table.
    HttpResponse r = call(
        "POST", "/act/set",
        "node=DAQ.Tree.c1&path=%2Fcntr%2Fcfg%2FPRM_BD&value=Events&back=%2Fnode%2FDAQ.Tree.c1&csrf=" + csrf,
        {{"cookie", op}});
    EXPECT_EQ(r.status, 403) << r.body;
    size_t form = r.body.find("value=\"/cntr/cfg/PRM_BD\"");
    ASSERT_NE(form, std::string::npos) << "the controller's page again: " << r.body.substr(0, 500);
    std::string f = r.body.substr(form, r.body.find("</form>", form) - form);
    EXPECT_NE(f.find("name=\"value\" value=\"Events\""), std::string::npos) << f;
    EXPECT_NE(f.find("class=\"err refusal\""), std::string::npos) << f;
    EXPECT_NE(r.body.find("refused-banner"), std::string::npos);
    EXPECT_EQ(getXml("DAQ.Tree.c1", "/cntr/cfg/PRM_BD"), "prm");
    // A refused new controller keeps its ID and name in the form.
    HttpResponse a =
        call("POST", "/act/add", "node=DAQ.Tree&kind=controller&id=a%2Fb&name=Yard&back=%2F&csrf=" + csrf,
             {{"cookie", op}});
    EXPECT_GE(a.status, 400) << a.body;
    size_t add = a.body.find("action=\"/act/add\"");
    ASSERT_NE(add, std::string::npos) << a.body.substr(0, 500);
    std::string af = a.body.substr(add, a.body.find("</form>", add) - add);
    EXPECT_NE(af.find("value=\"a/b\""), std::string::npos) << af;
    EXPECT_NE(af.find("value=\"Yard\""), std::string::npos) << af;
    EXPECT_NE(af.find("refusal"), std::string::npos) << af;
}

TEST_F(WebTest, AControllerIsDeletedOnlyWithItsConfirmation) {
    std::string csrf;
    std::string op = login("op", "secret", csrf);
    TTypeDAQ& tp = sys->daq().at().at("Tree").at();
    HttpResponse a =
        call("POST", "/act/add", "node=DAQ.Tree&kind=controller&id=c2&name=Second&back=%2F&csrf=" + csrf,
             {{"cookie", op}});
    EXPECT_EQ(a.status, 303) << a.body;
    EXPECT_EQ(header(a, "Location"), "/node/DAQ.Tree.c2");
    ASSERT_TRUE(tp.present("c2"));
    EXPECT_EQ(tp.at("c2").at().name(), "Second");
    // Without the confirmation nothing goes; the confirmation page names what goes.
    HttpResponse no = call("POST", "/act/del", "node=DAQ.Tree.c2&back=%2F&csrf=" + csrf, {{"cookie", op}});
    EXPECT_EQ(no.status, 400);
    EXPECT_TRUE(tp.present("c2"));
    HttpResponse ask = call("GET", "/confirm-delete?node=DAQ.Tree.c2", "", {{"cookie", op}});
    EXPECT_EQ(ask.status, 200);
    EXPECT_NE(ask.body.find("Delete the controller <strong>DAQ.Tree.c2</strong>"), std::string::npos)
        << ask.body;
    EXPECT_EQ(call("GET", "/confirm-delete?node=DAQ.Tree.nope", "", {{"cookie", op}}).status, 404);
    HttpResponse yes =
        call("POST", "/act/del", "node=DAQ.Tree.c2&confirm=yes&back=%2F&csrf=" + csrf, {{"cookie", op}});
    EXPECT_EQ(yes.status, 303) << yes.body;
    EXPECT_EQ(header(yes, "Location"), "/node/DAQ.Tree");
    EXPECT_FALSE(tp.present("c2"));
}

TEST_F(WebTest, TheHistoryPageExpandsPatternsAndServesTheirCsv) {
    basicLogin = "op";
    basicPassword = "secret";
    TController& c1 = sys->daq().at().at("Tree").at().at("c1").at();
    c1.add("p2");
    c1.add("p10");
    c1.at("p2").at().enable();
    c1.at("p10").at().enable();
    for (const char* p : {"p1", "p2", "p10"}) {
        ASSERT_EQ(call("POST", "/api/set",
                       std::string(R"({"node":"DAQ.Tree.c1.)") + p + R"(","path":"/arch/on/RW","value":"1"})",
                       {{"content-type", "application/json"}})
                      .status,
                  200);
        c1.at(p).at().vlAt("RW").at().setI(7);
    }
    HttpResponse h = call("GET", "/history?node=DAQ.Tree.c1&attrs=p*.RW&range=1h&step=600");
    ASSERT_EQ(h.status, 200) << h.body;
    EXPECT_NE(h.body.find("data-series=\"3\""), std::string::npos);
    // Zones and parameters in their natural order: p2 before p10.
    size_t a = h.body.find("<th>p1.RW</th>"), b = h.body.find("<th>p2.RW</th>"),
           c = h.body.find("<th>p10.RW</th>");
    ASSERT_NE(a, std::string::npos) << h.body;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // The step holding the three writes shows their mean in each column.
    EXPECT_NE(h.body.find("<td>7</td><td>7</td><td>7</td></tr>"), std::string::npos) << h.body;
    // The CSV: each attribute's own aggregate by default, statistics on asking, as ctl history.
    struct {
        const char* query;
        const char* head;
    } files[] = {
        {"", "time,DAQ.Tree.c1.p1.RW mean,DAQ.Tree.c1.p1.RW count,DAQ.Tree.c1.p1.RW quality,"
             "DAQ.Tree.c1.p2.RW mean,DAQ.Tree.c1.p2.RW count,DAQ.Tree.c1.p2.RW quality"},
        {"&stats=1", "time,DAQ.Tree.c1.p1.RW count,DAQ.Tree.c1.p1.RW mean,DAQ.Tree.c1.p1.RW min,DAQ.Tree.c1.p1.RW max,"
                     "DAQ.Tree.c1.p2.RW count,DAQ.Tree.c1.p2.RW mean,DAQ.Tree.c1.p2.RW min,DAQ.Tree.c1.p2.RW max"},
    };
    for (auto& f : files) {
        HttpResponse csv = call(
            "GET", std::string("/history.csv?attrs=DAQ.Tree.c1.p1.RW,DAQ.Tree.c1.p2.RW&range=1h&step=600") + f.query);
        ASSERT_EQ(csv.status, 200) << csv.body;
        EXPECT_EQ(csv.type, "text/csv; charset=utf-8");
        EXPECT_EQ(csv.body.substr(0, csv.body.find('\n')), f.head);
    }
    // An hour in one-second steps: the table holds the newest 200 of its 3600 rows, the values
    // just written among them; the rest are a link away and in the CSV.
    HttpResponse many = call("GET", "/history?node=DAQ.Tree.c1&attrs=p1.RW&range=1h&step=1");
    ASSERT_EQ(many.status, 200) << many.body;
    size_t rows = 0;
    for (size_t p = many.body.find("<tr><td>"); p != std::string::npos; p = many.body.find("<tr><td>", p + 1)) rows++;
    EXPECT_EQ(rows, 200u);
    EXPECT_NE(many.body.find("<td>7</td></tr>"), std::string::npos);
    EXPECT_NE(many.body.find("The newest 200 rows"), std::string::npos);
    EXPECT_NE(many.body.find("rows=all"), std::string::npos);
    // What cannot be shown says why.
    EXPECT_EQ(call("GET", "/history?node=DAQ.Tree.c1&attrs=q*.RW").status, 404);
    EXPECT_EQ(call("GET", "/history?attrs=DAQ.Tree.c1.p1.NOPE").status, 404);
    EXPECT_EQ(call("GET", "/history?attrs=DAQ.Tree.c1.p1.RW&range=2w").status, 400);
    EXPECT_EQ(
        call("GET", "/history?attrs=DAQ.Tree.c1.p1.RW&range=custom&from=2024-01-02T00:00&to=2024-01-01T00:00")
            .status,
        400);
    EXPECT_EQ(call("GET", "/history.csv?attrs=..").status, 400);
}

namespace {

// The quality each value carries where the station reports it (good, stale, bad with the value's
// time): an RTMS controller's zones from a station that answers with it.
std::string qualityStation(const std::string& text) {
    XMLNode r;
    r.load(text);
    std::string path = r.attr("path"), node = r.attr("node");
    r.setAttr("rez", "0");
    int64_t now = (int64_t)time(nullptr) * 1000000;
    if (path == "/serv/nodes" && node == "DAQ.RTMS.c1")
        r.childAdd("el")->setAttr("grp", "prm_")->setAttr("id", "ZONE1");
    else if (path == "/serv/attr" && node == "DAQ.RTMS.c1.ZONE1") {
        r.childAdd("a")
            ->setAttr("id", "VOLUME")
            ->setAttr("tp", "int")
            ->setAttr("tm", std::to_string(now - 300000000LL))
            ->setAttr("quality", "stale")
            ->setAttr("unit", "veh")
            ->setText("12");
        r.childAdd("a")
            ->setAttr("id", "SPEED")
            ->setAttr("tp", "int")
            ->setAttr("tm", std::to_string(now))
            ->setAttr("quality", "bad")
            ->setAttr("unit", "km/h")
            ->setText("250");
        r.childAdd("a")
            ->setAttr("id", "OCCUPANCY")
            ->setAttr("tp", "int")
            ->setAttr("tm", std::to_string(now))
            ->setAttr("quality", "good")
            ->setText("40");
    } else if (path == "/cntr/st/status")
        r.setText("Started. ");
    else if (path == "/cntr/st/run_st" || path == "/cntr/st/en_st")
        r.setText("1");
    else if (path == "/cntr/st/alarm")
        r.setText("");
    else if (r.name() == "info")
        r.childAdd("oscada_cntr")->setAttr("dscr", "Controller");
    else
        r.setAttr("rez", "2")->setText("no such entry " + path);
    return r.save();
}

TEST(WebQuality, TheStationsQualityOfEachValueIsShown) {
    daqweb::WebApp::Options opt;
    opt.startToken = "tok";
    daqweb::WebApp app(
        daqweb::StationLink(qualityStation),
        [](const std::string&, const std::string&, const std::string&, int) { return false; }, opt);
    HttpRequest r;
    r.method = "GET";
    r.path = "/node/DAQ.RTMS.c1";
    r.headers["authorization"] = "Bearer tok";
    r.headers["host"] = "127.0.0.1";
    HttpResponse p = app.handle(r);
    ASSERT_EQ(p.status, 200) << p.body;
    // Running, yet a value the station calls stale is greyed with its age, a bad one marked.
    EXPECT_NE(p.body.find("<span class=\"st st-running\">running</span>"), std::string::npos);
    EXPECT_NE(p.body.find("data-attr=\"VOLUME\" class=\"q-stale\" title=\"stale, 5 min old\">12<"),
              std::string::npos)
        << p.body;
    EXPECT_NE(p.body.find("class=\"q-bad\" title=\"bad, 0 s old\">250 <span class=\"qmark\">bad</span>"),
              std::string::npos);
    EXPECT_NE(p.body.find("data-attr=\"OCCUPANCY\" class=\"q-good\">40<"), std::string::npos);
    EXPECT_NE(p.body.find("SPEED <span class=\"unit\">km/h</span>"), std::string::npos);
    EXPECT_NE(p.body.find("td class=\"age q-bad\""), std::string::npos) << "the worst of the zone's values";
    // And in the refresh.
    r.path = "/api/live";
    r.query = {{"attrs", "DAQ.RTMS.c1.ZONE1"}};
    json live = json::parse(app.handle(r).body);
    EXPECT_EQ(live["attrs"]["DAQ.RTMS.c1.ZONE1"]["SPEED"]["quality"], "bad") << live.dump();
}

}  // namespace
