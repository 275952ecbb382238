// The station as a Sparkplug B edge node, end to end: the station program, Debian's mosquitto
// broker and a centre-side client (libmosquitto), all real processes on 127.0.0.1.
#include <nlohmann/json.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "../tools/tests/process.h"
#include "centre_fixture.h"

using namespace centretest;

namespace {

const std::string kSign = "Dianming.sign1";

std::string url(const Broker& b) { return "mqtt://127.0.0.1:" + std::to_string(b.port()); }

std::string device(const Msg& m) {
    size_t n = 0, p = 0;
    for (; n < 4 && p != std::string::npos; n++) p = m.topic.find('/', p + 1);
    return p == std::string::npos ? "" : m.topic.substr(p + 1);
}

size_t count(const std::vector<Msg>& v, const std::string& type, const std::string& dev = "") {
    size_t n = 0;
    for (const Msg& m : v)
        if (hasType(m, type) && (dev.empty() || device(m) == dev)) n++;
    return n;
}

const Msg* last(const std::vector<Msg>& v, const std::string& type, const std::string& dev = "") {
    for (auto it = v.rbegin(); it != v.rend(); ++it)
        if (hasType(*it, type) && (dev.empty() || device(*it) == dev)) return &*it;
    return nullptr;
}

// Each of `devs` has a DBIRTH after the last message of type `after`.
bool bornSince(const std::vector<Msg>& v, const std::string& after, const std::vector<std::string>& devs) {
    size_t from = v.size();
    for (size_t i = v.size(); i-- > 0;)
        if (hasType(v[i], after)) {
            from = i;
            break;
        }
    if (from == v.size()) return false;
    for (const std::string& d : devs) {
        bool born = false;
        for (size_t i = from + 1; i < v.size() && !born; i++) born = hasType(v[i], "DBIRTH") && device(v[i]) == d;
        if (!born) return false;
    }
    return true;
}

bool hasValue(const std::vector<Msg>& v, const std::string& dev, const std::string& name, const std::string& val) {
    for (const Point& p : points(v, dev, name))
        if (p.value == val) return true;
    return false;
}

std::string payload(const std::vector<std::function<void(spb::Payload::Metric&)>>& metrics) {
    spb::Payload p;
    p.set_timestamp(uint64_t(time(nullptr)) * 1000);
    for (auto& f : metrics) f(*p.add_metrics());
    return p.SerializeAsString();
}
auto strMetric(const std::string& name, const std::string& v) {
    return [=](spb::Payload::Metric& m) {
        m.set_name(name);
        m.set_datatype(12);
        m.set_string_value(v);
    };
}
auto boolMetric(const std::string& name, bool v) {
    return [=](spb::Payload::Metric& m) {
        m.set_name(name);
        m.set_datatype(11);
        m.set_boolean_value(v);
    };
}
auto longMetric(const std::string& name, int64_t v) {
    return [=](spb::Payload::Metric& m) {
        m.set_name(name);
        m.set_datatype(4);
        m.set_long_value(uint64_t(v));
    };
}

// The archive's values of the sign's speed symbol: (second, value).
std::multiset<std::pair<int64_t, std::string>> archived(const nlohmann::json& j) {
    std::multiset<std::pair<int64_t, std::string>> out;
    for (auto& v : j["series"][0]["values"]) {
        struct tm t = {};
        strptime(v["time"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
        out.insert({int64_t(timegm(&t)), v["value"].get<std::string>()});
    }
    return out;
}

}  // namespace

class CentreSession : public CentreStation {};

// Births, data by exception, deaths and seq as the convention has them, on the default station.
TEST_F(CentreSession, BirthsDataDeathsAndSeq) {
    Broker b(dir);
    b.start();
    Centre c(b.port());
    ASSERT_TRUE(c.waitConnects(1));
    ASSERT_TRUE(startStation({"--mqtt", url(b), "--mqtt-node", "st1", "--mqtt-group", "G1"}));
    // A device may be born again when an archive of it starts after its birth: each is looked
    // up by name, never counted.
    ASSERT_TRUE(c.waitFor([](auto& v) { return bornSince(v, "NBIRTH", {kSign, "RTMS.emulated", "Bright.lighting"}); }));
    auto v = c.msgs();
    ASSERT_TRUE(hasType(v[0], "NBIRTH")) << v[0].topic;
    EXPECT_EQ(v[0].topic, "spBv1.0/G1/NBIRTH/st1");
    EXPECT_EQ(v[0].p.seq(), 0u);
    ASSERT_TRUE(metric(v[0].p, "bdSeq"));
    EXPECT_EQ(metric(v[0].p, "bdSeq")->datatype(), 4u);
    const uint64_t bd = metric(v[0].p, "bdSeq")->long_value();
    const auto* rb = metric(v[0].p, "Node Control/Rebirth");
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->datatype(), 11u);
    EXPECT_FALSE(rb->boolean_value());

    // One device per started controller, each with every archived attribute under its path.
    const Msg* sign = last(v, "DBIRTH", kSign);
    const Msg* rtms = last(v, "DBIRTH", "RTMS.emulated");
    ASSERT_TRUE(sign && rtms);
    ASSERT_TRUE(metric(sign->p, "speed/VALUE"));
    EXPECT_EQ(metric(sign->p, "speed/VALUE")->datatype(), 12u);
    ASSERT_TRUE(metric(sign->p, "State/Running"));
    EXPECT_TRUE(metric(sign->p, "State/Running")->boolean_value());
    ASSERT_TRUE(metric(rtms->p, "ZONE1/VOLUME"));
    EXPECT_EQ(metric(rtms->p, "ZONE1/VOLUME")->datatype(), 4u);
    EXPECT_FALSE(metric(rtms->p, "SETUP/ID")) << "not archived, so not published";

    // A change goes out as DDATA with its own time stamp and quality.
    int64_t before = int64_t(time(nullptr));
    ASSERT_EQ(ctl({"call", "DAQ.Dianming.sign1", "setValue", "speed", "60"}), 0);
    ASSERT_TRUE(c.waitFor([](auto& v) { return hasValue(v, kSign, "speed/VALUE", "60"); }));
    v = c.msgs();
    for (const Msg& m : v)
        if (hasType(m, "DDATA") && device(m) == kSign)
            for (const auto& x : m.p.metrics())
                if (x.name() == "speed/VALUE" && x.string_value() == "60") {
                    EXPECT_FALSE(x.is_historical());
                    EXPECT_GE(int64_t(x.timestamp() / 1000), before - 1);
                    ASSERT_EQ(x.properties().keys_size(), 1);
                    EXPECT_EQ(x.properties().keys(0), "Quality");
                    EXPECT_EQ(x.properties().values(0).int_value(), 192u);
                }

    // Stop and start: DDEATH, then DBIRTH.
    ASSERT_EQ(ctl({"stop", "DAQ.Dianming.sign1"}), 0);
    ASSERT_TRUE(c.waitFor([](auto& v) { return count(v, "DDEATH", kSign) == 1; }));
    ASSERT_EQ(ctl({"start", "DAQ.Dianming.sign1"}), 0);
    ASSERT_TRUE(c.waitFor([](auto& v) { return bornSince(v, "DDEATH", {kSign}); }));

    // Rebirth: NBIRTH (seq 0, the same bdSeq) and every DBIRTH again.
    c.publish("spBv1.0/G1/NCMD/st1", payload({boolMetric("Node Control/Rebirth", true)}));
    ASSERT_TRUE(c.waitFor([](auto& v) {
        return count(v, "NBIRTH") == 2 && bornSince(v, "NBIRTH", {kSign, "RTMS.emulated", "Bright.lighting"});
    }));
    v = c.msgs();
    EXPECT_EQ(last(v, "NBIRTH")->p.seq(), 0u);
    EXPECT_EQ(metric(last(v, "NBIRTH")->p, "bdSeq")->long_value(), bd);

    // A clean stop: NDEATH with the session's bdSeq.
    EXPECT_EQ(stopStation(), 0);
    ASSERT_TRUE(c.waitFor([](auto& v) { return count(v, "NDEATH") == 1; }));
    v = c.msgs();
    EXPECT_EQ(metric(last(v, "NDEATH")->p, "bdSeq")->long_value(), bd);
    EXPECT_FALSE(last(v, "NDEATH")->p.has_seq());

    // seq: 0 at each NBIRTH, one more in every other message, NDEATH without.
    int prev = -1;
    for (const Msg& m : v) {
        if (hasType(m, "NDEATH") || hasType(m, "NCMD") || hasType(m, "DCMD")) continue;
        if (hasType(m, "NBIRTH"))
            EXPECT_EQ(m.p.seq(), 0u);
        else
            EXPECT_EQ(int(m.p.seq()), (prev + 1) % 256) << m.topic;
        prev = int(m.p.seq());
    }
}

// The Will carries the bdSeq of its connection; a new connection has the next one.
TEST_F(CentreSession, WillAndBdSeqAcrossReconnects) {
    Broker b(dir);
    b.start();
    // The centre is the primary host, so that the station waits for it after the broker's restart.
    Centre c(b.port(), "h1");
    ASSERT_TRUE(c.waitConnects(1));
    ASSERT_TRUE(startStation({"--mqtt", url(b), "--mqtt-node", "st1", "--mqtt-primary", "h1"}));
    ASSERT_TRUE(c.waitFor([](auto& v) { return count(v, "NBIRTH") == 1; }));
    uint64_t bd0 = metric(last(c.msgs(), "NBIRTH")->p, "bdSeq")->long_value();

    b.kill();
    b.start();
    ASSERT_TRUE(c.waitFor([&](auto& v) {
        const Msg* n = last(v, "NBIRTH");
        return n && metric(n->p, "bdSeq")->long_value() > bd0;
    }));
    uint64_t bd1 = metric(last(c.msgs(), "NBIRTH")->p, "bdSeq")->long_value();
    EXPECT_EQ(bd1, bd0 + 1);
    EXPECT_TRUE(waitStatus("bdSeq", [&](const std::string& s) { return s == std::to_string(bd1); }));

    // The station dies: the broker sends its Will, the NDEATH of that connection.
    killStation();
    ASSERT_TRUE(c.waitFor([](auto& v) { return count(v, "NDEATH") >= 1; }));
    EXPECT_EQ(metric(last(c.msgs(), "NDEATH")->p, "bdSeq")->long_value(), bd1);
}

class CentreQuality : public CentreStation {};

// A sensor falls silent while its controller runs: the centre has its values, live, with Quality
// GOOD, then at once a null with Quality STALE where the archive keeps its gap.
TEST_F(CentreQuality, ASilentSensorsValuesGoOutStale) {
    toolstest::SimProcess sim;
    std::string err;
    ASSERT_TRUE(sim.start(RTMS_SIM_EXE, {"--zones", "1", "--period", "1", "--fault", "silence:3"}, err)) << err;
    Broker b(dir);
    b.start();
    Centre c(b.port(), "h1");
    ASSERT_TRUE(c.waitConnects(1));
    ASSERT_TRUE(startStation({"--mqtt", url(b), "--mqtt-node", "st1"}));
    ASSERT_EQ(ctl({"set", "DAQ.RTMS.sensor1", "/cntr/cfg/ADDR", "127.0.0.1:" + std::to_string(sim.port())}), 0);
    ASSERT_EQ(ctl({"set", "DAQ.RTMS.sensor1", "/cntr/devcfg/AUTOLOAD", "1"}), 0);
    ASSERT_EQ(ctl({"start", "DAQ.RTMS.sensor1"}), 0);

    struct Seen {
        bool null, hist;
        int64_t quality;
    };
    auto volume = [](const std::vector<Msg>& v) {
        std::vector<Seen> out;
        for (const Msg& m : v)
            if (hasType(m, "DDATA") && device(m) == "RTMS.sensor1")
                for (const auto& x : m.p.metrics())
                    if (x.name() == "ZONE1/VOLUME" && x.properties().keys_size() == 1 &&
                        x.properties().keys(0) == "Quality")
                        out.push_back({x.is_null(), x.is_historical(), int64_t(x.properties().values(0).int_value())});
        return out;
    };
    // A good value first, then the stale null, both live.
    auto goneStale = [&](const std::vector<Msg>& v) {
        bool good = false;
        for (const Seen& s : volume(v)) {
            if (!s.null && s.quality == 192 && !s.hist) good = true;
            if (good && s.null && s.quality == 500 && !s.hist) return true;
        }
        return false;
    };
    EXPECT_TRUE(c.waitFor(goneStale)) << [&] {
        std::string o;
        for (const Seen& s : volume(c.msgs()))
            o += std::string(s.null ? "null" : "value") + (s.hist ? " historical" : "") + " " +
                 std::to_string(s.quality) + "\n";
        return o;
    }();
    std::string attrs;
    ctl({"attrs", "DAQ.RTMS.sensor1.ZONE1"}, &attrs);
    EXPECT_NE(attrs.find("stale"), std::string::npos) << attrs;
}

class CentreCommands : public CentreStation {};

// Commands from the centre: carried out as the station user, or refused with the reason in the
// message log while the station goes on.
TEST_F(CentreCommands, CarriedOutOrRefused) {
    Broker b(dir);
    b.start();
    Centre c(b.port());
    ASSERT_TRUE(c.waitConnects(1));
    ASSERT_TRUE(startStation({"--mqtt", url(b), "--mqtt-node", "st1", "--mqtt-user", "root"}));
    ASSERT_TRUE(c.waitFor([](auto& v) { return count(v, "DBIRTH", kSign) >= 1; }));
    const std::string ncmd = "spBv1.0/DAQ/NCMD/st1", dcmd = "spBv1.0/DAQ/DCMD/st1/" + kSign;

    // A sign request is the field's setValue: the output shows in DDATA and the events journal.
    c.publish(dcmd, payload({strMetric("speed/request", "80")}));
    ASSERT_TRUE(c.waitFor([](auto& v) { return hasValue(v, kSign, "speed/VALUE", "80"); }));
    EXPECT_TRUE(waitMessage("carried out as 'root': " + kSign + " requests '80' on speed"));
    std::string ev;
    ctl({"events", "--source", "Dianming/sign1"}, &ev);
    EXPECT_NE(ev.find("80"), std::string::npos) << ev;

    struct Case {
        const char* what;
        std::string topic, payload;
        std::string logged;
    };
    const Case cases[] = {
        {"not protobuf", dcmd, "\xff\xff\xff garbage", "DCMD " + std::string(kSign) + ": the payload is no Sparkplug B"},
        {"no metric", ncmd, payload({}), "NCMD: the payload holds no metric"},
        {"unknown node metric", ncmd, payload({boolMetric("Node Control/Explode", true)}), "no such metric of the node"},
        {"data metric is no command", dcmd, payload({strMetric("speed/VALUE", "10")}), "no such metric takes commands"},
        {"unknown field", dcmd, payload({strMetric("nofield/request", "10")}), "nofield/request:"},
        {"wrong datatype, start", dcmd, payload({strMetric("Device Control/Stop", "yes")}), "takes a Boolean"},
        {"wrong datatype, node start", ncmd, payload({longMetric("Node Control/Start", 5)}), "takes a String"},
        {"unknown device", ncmd, payload({strMetric("Node Control/Stop", "RTMS.nosuch")}), "RTMS.nosuch"},
    };
    for (const Case& k : cases) {
        c.publish(k.topic, k.payload);
        EXPECT_TRUE(waitMessage(k.logged)) << k.what << "\n" << messages();
    }

    // Stop by DCMD; then a request for the stopped sign is refused; start by NCMD.
    c.publish(dcmd, payload({boolMetric("Device Control/Stop", true)}));
    ASSERT_TRUE(c.waitFor([](auto& v) { return count(v, "DDEATH", kSign) == 1; }));
    c.publish(dcmd, payload({strMetric("speed/request", "90")}));
    EXPECT_TRUE(waitMessage("speed/request: the controller is not running"));
    c.publish(ncmd, payload({strMetric("Node Control/Start", kSign)}));
    ASSERT_TRUE(c.waitFor([](auto& v) { return bornSince(v, "DDEATH", {kSign}); }));

    // The station went on through all of it.
    EXPECT_EQ(ctl({"list", "DAQ"}), 0);
    EXPECT_EQ(linkStatus("state"), "online");
    EXPECT_EQ(linkStatus("commands_refused"), std::to_string(std::size(cases) + 1));
}

// A station user is needed, and its access decides, as on the control socket.
TEST_F(CentreCommands, OnlyAsAnAllowedUser) {
    Broker b(dir);
    b.start();
    Centre c(b.port());
    ASSERT_TRUE(c.waitConnects(1));
    const std::string dcmd = "spBv1.0/DAQ/DCMD/st1/" + kSign;
    struct Case {
        std::vector<std::string> opts;
        std::string logged;
    };
    const Case cases[] = {
        {{}, "no station user is set for the centre's commands"},
        {{"--mqtt-user", "user"}, "DCMD " + std::string(kSign) + ":"},
    };
    for (const Case& k : cases) {
        std::vector<std::string> opts = {"--mqtt", url(b), "--mqtt-node", "st1"};
        opts.insert(opts.end(), k.opts.begin(), k.opts.end());
        c.clear();
        ASSERT_TRUE(startStation(opts));
        ASSERT_TRUE(c.waitFor([](auto& v) { return count(v, "DBIRTH", kSign) >= 1; }));
        c.publish(dcmd, payload({boolMetric("Device Control/Stop", true)}));
        EXPECT_TRUE(waitMessage(k.logged)) << messages();
        EXPECT_TRUE(waitMessage("refused")) << messages();
        std::string st;
        ctl({"get", "DAQ.Dianming.sign1", "/cntr/st/status"}, &st);
        EXPECT_EQ(count(c.msgs(), "DDEATH", kSign), 0u) << st;
        EXPECT_EQ(stopStation(), 0);
    }
}

class CentreBrokerLogin : public CentreStation {};

// The broker's login: from an owner-only file; a refused login or certificate is a clear error,
// retried, and the station's own work goes on.
TEST_F(CentreBrokerLogin, PasswordFile) {
    ASSERT_EQ(run("mosquitto_passwd -b -c " + dir + "/passwd station 's3cret-pw'").code, 0);
    Broker b(dir, "allow_anonymous false\npassword_file " + dir + "/passwd\n");
    b.start();
    struct Case {
        const char* pass;
        bool online;
    };
    for (const Case& k : {Case{"wrong-pw", false}, Case{"s3cret-pw", true}}) {
        std::string auth = dir + "/auth";
        std::ofstream(auth) << "username station\npassword " << k.pass << "\n";
        chmod(auth.c_str(), 0600);
        ASSERT_TRUE(startStation({"--mqtt", url(b), "--mqtt-auth", auth}));
        if (k.online)
            EXPECT_TRUE(waitStatus("state", [](const std::string& s) { return s == "online"; }));
        else {
            EXPECT_TRUE(waitStatus("last_error", [](const std::string& s) {
                return s.find("refused the session") != std::string::npos && s.find("authori") != std::string::npos;
            })) << messages();
            EXPECT_EQ(linkStatus("state"), "connecting");
            EXPECT_EQ(ctl({"call", "DAQ.Dianming.sign1", "setValue", "speed", "40"}), 0);
        }
        EXPECT_EQ(stopStation(), 0);
        std::string all = readFile(dir + "/station.out") + readFile(dir + "/station.err");
        EXPECT_EQ(all.find(k.pass), std::string::npos) << "the password shows in the output";
    }

    // A login file others may read is refused before anything starts.
    chmod((dir + "/auth").c_str(), 0644);
    EXPECT_FALSE(startStation({"--mqtt", url(b), "--mqtt-auth", dir + "/auth"}));
    EXPECT_NE(readFile(dir + "/station.err").find("owner-only"), std::string::npos) << readFile(dir + "/station.err");
}

TEST_F(CentreBrokerLogin, TlsCertificate) {
    // A throwaway CA, a server certificate for 127.0.0.1 signed by it, and a CA that signed nothing.
    std::string d = dir;
    std::string ssl =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other-ca"
        " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile ext.cnf";
    ASSERT_EQ(run(ssl).code, 0) << run(ssl).out;
    Broker b(dir, "allow_anonymous true\ncafile " + d + "/ca.pem\ncertfile " + d + "/srv.pem\nkeyfile " + d +
                      "/srv.key\n");
    b.start();
    std::string u = "mqtts://127.0.0.1:" + std::to_string(b.port());
    ASSERT_TRUE(startStation({"--mqtt", u, "--mqtt-ca", d + "/other.pem"}));
    EXPECT_TRUE(waitStatus("last_error", [](const std::string& s) { return s.find("certificate") != std::string::npos; }))
        << messages();
    EXPECT_NE(linkStatus("state"), "online");
    EXPECT_EQ(ctl({"list", "DAQ"}), 0);
    EXPECT_EQ(stopStation(), 0);

    ASSERT_TRUE(startStation({"--mqtt", u, "--mqtt-ca", d + "/ca.pem"}));
    EXPECT_TRUE(waitStatus("state", [](const std::string& s) { return s == "online"; })) << messages();
    EXPECT_EQ(stopStation(), 0);

    // Without --mqtt-ca an mqtts:// link is refused at once.
    EXPECT_FALSE(startStation({"--mqtt", u}));
    EXPECT_NE(readFile(dir + "/station.err").find("--mqtt-ca"), std::string::npos);
}

class CentreStoreForward : public CentreStation {
protected:
    // The sign's speed symbol as archived, (second, value).
    std::multiset<std::pair<int64_t, std::string>> archive() {
        std::string out;
        // Right after a start the attribute may not have taken its first value yet: no archive.
        if (ctl({"history", "DAQ.Dianming.sign1.speed.VALUE", "--since", "@0", "--json", "--utc"}, &out) != 0)
            return {};
        return archived(nlohmann::json::parse(out.substr(0, out.rfind('}') + 1)));
    }
    // What the centre got of it, (second, value), and how many of them came historical.
    std::multiset<std::pair<int64_t, std::string>> received() { return received(c->msgs()); }
    static std::multiset<std::pair<int64_t, std::string>> received(const std::vector<Msg>& v, size_t* hist = nullptr) {
        std::multiset<std::pair<int64_t, std::string>> out;
        for (const Point& p : points(v, kSign, "speed/VALUE")) {
            out.insert({int64_t(p.ms / 1000), p.value});
            if (hist && p.hist) ++*hist;
        }
        return out;
    }
    // Waits until the mark of the sign's archive, as stored in the archive file, has the live
    // value `value` the centre got behind it: the broker has confirmed it, so no restart or
    // reconnection sends it again.
    bool markPast(const std::string& value) {
        int64_t us = -1;
        for (const Point& p : points(c->msgs(), kSign, "speed/VALUE"))
            if (p.value == value) us = int64_t(p.ms) * 1000;
        if (us < 0) return false;
        auto end = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < end) {
            Result r = run("sqlite3 " + dir +
                           "/station.archive.db \"SELECT tm FROM centre_sent WHERE name = "
                           "'DAQ.Dianming.sign1.speed.VALUE'\"");
            if (r.code == 0 && !r.out.empty() && std::stoll(r.out) >= us) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Waits until the archive holds `value` of the sign's speed symbol.
    bool waitArchived(const std::string& value) {
        auto end = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < end) {
            for (auto& w : archive())
                if (w.second == value) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Waits until the sign has shown `lastValue` (the last one asked for; the sign may skip
    // requests that follow each other faster than it shows them) and the centre has every value
    // the archive holds by then.
    bool waitAllReceived(const std::string& lastValue) {
        waitArchived(lastValue);
        auto want = archive();
        return c->waitFor([&](auto& v) {
            auto got = received(v);
            for (auto& w : want)
                if (!got.count(w)) return false;
            return true;
        });
    }
    // Every archived value reached the centre once: none missing, none twice.
    void expectAsArchived() {
        auto want = archive(), got = received();
        ASSERT_FALSE(want.empty());
        for (auto& w : want) EXPECT_EQ(got.count(w), want.count(w)) << "at " << w.first << ": '" << w.second << "'";
        for (auto& g : got) EXPECT_EQ(want.count(g), got.count(g)) << "not archived: " << g.first << " " << g.second;
    }
    void setSpeeds(int from, int to) {
        for (int i = from; i < to; i++) ASSERT_EQ(ctl({"call", "DAQ.Dianming.sign1", "setValue", "speed", std::to_string(i)}), 0);
    }
    // What the centre got, for a failure's message.
    std::string dump() {
        std::string o;
        for (const Msg& m : c->msgs()) {
            o += m.topic + " seq " + std::to_string(m.p.seq());
            for (const auto& x : m.p.metrics())
                if (x.name() == "speed/VALUE")
                    o += " " + x.string_value() + "@" + std::to_string(x.timestamp()) + (x.is_historical() ? "h" : "");
            o += "\n";
        }
        std::string st;
        ctl({"mqtt"}, &st);
        return o + st + archiveText();
    }
    std::string archiveText() {
        std::string out;
        ctl({"history", "DAQ.Dianming.sign1.speed.VALUE", "--since", "@0", "--utc"}, &out);
        return out;
    }
    std::unique_ptr<Centre> c;
};

// The broker dies mid-stream and comes back: what the archive took meanwhile goes out, marked
// historical, once; live values go on.
TEST_F(CentreStoreForward, BrokerKilledAndBack) {
    Broker b(dir);
    b.start();
    c = std::make_unique<Centre>(b.port(), "centre1");
    ASSERT_TRUE(c->waitConnects(1));
    ASSERT_TRUE(startStation({"--mqtt", url(b), "--mqtt-primary", "centre1", "--mqtt-node", "st1"}));
    ASSERT_TRUE(c->waitFor([](auto& v) { return count(v, "DBIRTH", kSign) >= 1; }));
    setSpeeds(100, 110);
    ASSERT_TRUE(c->waitFor([](auto& v) { return hasValue(v, kSign, "speed/VALUE", "109"); }));
    ASSERT_TRUE(markPast("109"));

    b.kill();
    ASSERT_TRUE(waitStatus("state", [](const std::string& s) { return s != "online"; }));
    setSpeeds(110, 125);
    // The sign shows a request in its own output cycle: the broker comes back only once it has
    // shown the last one, so that every value of 110-124 was taken during the outage.
    ASSERT_TRUE(waitArchived("124")) << archiveText();
    EXPECT_TRUE(waitStatus("backlog", [](const std::string& s) { return !s.empty() && s != "0"; }));
    b.start();
    ASSERT_TRUE(c->waitConnects(2));
    ASSERT_TRUE(waitStatus("state", [](const std::string& s) { return s == "online"; }));
    setSpeeds(125, 130);
    ASSERT_TRUE(waitAllReceived("129")) << dump();
    ASSERT_TRUE(waitStatus("backlog", [](const std::string& s) { return s == "0"; }));
    expectAsArchived();
    // What the sign showed during the outage came from the archive; before it, live.
    size_t during = 0;
    for (const Point& p : points(c->msgs(), kSign, "speed/VALUE")) {
        int v = p.value.empty() ? 0 : std::stoi(p.value);
        if (v >= 100 && v < 110) {
            EXPECT_FALSE(p.hist) << v;
        }
        if (v >= 110 && v < 125) {
            EXPECT_TRUE(p.hist) << v;
            during++;
        }
    }
    EXPECT_GE(during, 1u);
    // The historical values in order.
    uint64_t prev = 0;
    for (const Point& p : points(c->msgs(), kSign, "speed/VALUE"))
        if (p.hist) {
            EXPECT_GE(p.ms, prev);
            prev = p.ms;
        }
}

// Killed while the broker is away: the restarted station still sends what it had not.
TEST_F(CentreStoreForward, StationKilledDuringOutage) {
    Broker b(dir);
    b.start();
    c = std::make_unique<Centre>(b.port(), "centre1");
    ASSERT_TRUE(c->waitConnects(1));
    std::vector<std::string> opts = {"--mqtt", url(b), "--mqtt-primary", "centre1", "--mqtt-node", "st1"};
    ASSERT_TRUE(startStation(opts));
    ASSERT_TRUE(c->waitFor([](auto& v) { return count(v, "DBIRTH", kSign) >= 1; }));
    setSpeeds(200, 205);
    ASSERT_TRUE(c->waitFor([](auto& v) { return hasValue(v, kSign, "speed/VALUE", "204"); }));
    ASSERT_TRUE(markPast("204"));

    b.kill();
    ASSERT_TRUE(waitStatus("state", [](const std::string& s) { return s != "online"; }));
    setSpeeds(205, 215);
    // The archive writes its journal about once a second: past that, kill -9 loses nothing of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    killStation();

    b.start();
    ASSERT_TRUE(c->waitConnects(2));
    ASSERT_TRUE(startStation(opts));
    ASSERT_TRUE(waitAllReceived("214")) << dump();
    ASSERT_TRUE(waitStatus("backlog", [](const std::string& s) { return s == "0"; }));
    expectAsArchived();
}

// Catch-up that waits for the broker: with a window of one message, each historical message goes
// out only once the broker has answered a sync after the one before.
class CentreCatchUpWindow : public CentreStoreForward {
protected:
    static constexpr const char* kRtms = "RTMS.emulated";
    // Seconds of the archived values of an RTMS attribute (its path below the controller).
    std::multiset<int64_t> archivedSeconds(const std::string& attr) {
        std::string out;
        std::multiset<int64_t> secs;
        if (ctl({"history", "DAQ.RTMS.emulated." + attr, "--since", "@0", "--json", "--utc"}, &out) != 0) return secs;
        auto j = nlohmann::json::parse(out.substr(0, out.rfind('}') + 1));
        for (auto& v : j["series"][0]["values"]) {
            struct tm t = {};
            strptime(v["time"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
            secs.insert(int64_t(timegm(&t)));
        }
        return secs;
    }
    static std::multiset<int64_t> receivedSeconds(const std::vector<Msg>& v, const std::string& metric,
                                                  size_t* hist = nullptr) {
        std::multiset<int64_t> out;
        for (const Point& p : points(v, kRtms, metric)) {
            out.insert(int64_t(p.ms / 1000));
            if (hist && p.hist) ++*hist;
        }
        return out;
    }
};

TEST_F(CentreCatchUpWindow, OneMessageAtATimeStillSendsEverythingOnce) {
    Broker b(dir);
    b.start();
    c = std::make_unique<Centre>(b.port(), "centre1");
    ASSERT_TRUE(c->waitConnects(1));
    ASSERT_TRUE(startStation(
        {"--mqtt", url(b), "--mqtt-primary", "centre1", "--mqtt-node", "st1", "--mqtt-hist-window", "1"}));
    // The emulated sensor's messages every 5 s (its shortest period), so that it too has values
    // from the outage: two devices, two historical messages at least.
    ASSERT_EQ(ctl({"stop", "DAQ.RTMS.emulated"}), 0);
    ASSERT_EQ(ctl({"set", "DAQ.RTMS.emulated", "/cntr/devcfg/MSPERIOD", "5"}), 0);
    // The restarted sensor's first message falls in a later second than its last one: two
    // messages in one second are both sent live but the archive keeps only the later, and the
    // check below counts against the archive.
    for (time_t stopped = time(nullptr); time(nullptr) <= stopped;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(ctl({"start", "DAQ.RTMS.emulated"}), 0);
    ASSERT_TRUE(c->waitFor([](auto& v) { return count(v, "DBIRTH", kSign) >= 1; }));
    setSpeeds(400, 405);
    ASSERT_TRUE(c->waitFor([](auto& v) { return hasValue(v, kSign, "speed/VALUE", "404"); }));
    ASSERT_TRUE(markPast("404"));

    b.kill();
    ASSERT_TRUE(waitStatus("state", [](const std::string& s) { return s != "online"; }));
    int64_t down = int64_t(time(nullptr));
    setSpeeds(405, 420);
    ASSERT_TRUE(waitArchived("419")) << archiveText();
    // A sensor message taken while the broker is away.
    auto end = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < end) {
        auto a = archivedSeconds("ZONE1.VOLUME");
        if (!a.empty() && *a.rbegin() > down) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    b.start();
    ASSERT_TRUE(c->waitConnects(2));
    setSpeeds(420, 425);
    ASSERT_TRUE(waitAllReceived("424")) << dump();
    ASSERT_TRUE(waitStatus("backlog", [](const std::string& s) { return s == "0"; })) << dump();
    expectAsArchived();
    // The sensor's values: every one archived up to now reached the centre once, those of the
    // outage historical.
    auto want = archivedSeconds("ZONE1.VOLUME");
    ASSERT_FALSE(want.empty());
    ASSERT_GT(*want.rbegin(), down);
    ASSERT_TRUE(c->waitFor([&](auto& v) {
        auto got = receivedSeconds(v, "ZONE1/VOLUME");
        for (int64_t w : want)
            if (!got.count(w)) return false;
        return true;
    })) << dump();
    size_t hist = 0;
    auto got = receivedSeconds(c->msgs(), "ZONE1/VOLUME", &hist);
    for (int64_t w : want) EXPECT_EQ(got.count(w), want.count(w)) << "at " << w;
    EXPECT_GE(hist, 1u);
    size_t histMsgs = 0;
    for (const Msg& m : c->msgs())
        if (hasType(m, "DDATA") && m.p.metrics_size() && m.p.metrics(0).is_historical()) histMsgs++;
    EXPECT_GE(histMsgs, 2u);
}

class CentreReadme : public CentreStation {};

// The README's walk through a centre link runs as written (on a free port, in a folder of its own
// where build/bin is this build's): births, a rebirth, a sign command and an outage.
TEST_F(CentreReadme, SectionRunsAsWritten) {
    std::ifstream readme(README);
    std::string line, script;
    bool section = false, in = false;
    while (std::getline(readme, line)) {
        if (line.rfind("## ", 0) == 0) section = line == "## Connecting to a centre";
        if (!section) continue;
        if (line.rfind("```", 0) == 0) {
            if (in) break;
            in = line == "```bash";
            continue;
        }
        if (in) script += line + "\n";
    }
    ASSERT_FALSE(script.empty());
    std::string port = std::to_string(freePort());
    for (size_t p; (p = script.find("18830")) != std::string::npos;) script.replace(p, 5, port);
    std::filesystem::create_directories(dir + "/build");
    std::filesystem::create_directory_symlink(std::filesystem::path(DAQHOST).parent_path(), dir + "/build/bin");
    std::ofstream(dir + "/demo.sh") << script;
    Result r = run("cd " + dir + " && bash demo.sh");
    EXPECT_EQ(r.code, 0) << r.out;
    for (const char* want : {"\"topic\":\"spBv1.0/DAQ/NBIRTH/demo\"", "carried out as 'root': Dianming.sign1 requests '80'",
                             "\"value\":\"80\"", "\"is_historical\":true,\"name\":\"speed/VALUE\""})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

// Without --mqtt the station has no link, and `ctl mqtt` says so.
TEST_F(CentreSession, NoLinkWithoutTheOption) {
    ASSERT_TRUE(startStation({}));
    std::string out;
    EXPECT_EQ(ctl({"mqtt"}, &out), 1);
    EXPECT_NE(out.find("without a link to a centre"), std::string::npos) << out;
}

// The nice values of a process's threads.
std::vector<int> threadNices(pid_t pid) {
    std::vector<int> out;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(e.path() / "stat");
        std::string st((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t p = st.rfind(')');
        if (p == std::string::npos) continue;
        std::istringstream rest(st.substr(p + 2));
        std::string f;
        for (int i = 3; i <= 19 && rest >> f; i++)
            if (i == 19) out.push_back(std::stoi(f));
    }
    return out;
}

// Where the station may, the link's live threads run at nice -10 (and nothing lower); with
// --mqtt-nice 0 every thread keeps the station's value.
TEST_F(CentreSession, LiveWorkRunsAtTheLowerNiceValue) {
    if (geteuid() != 0) GTEST_SKIP() << "lowering a nice value needs root here";
    Broker b(dir);
    b.start();
    Centre c(b.port(), "");
    for (const char* nice : {"-10", "0"}) {
        SCOPED_TRACE(nice);
        ASSERT_TRUE(startStation({"--mqtt", url(b), "--mqtt-node", "st1", "--mqtt-nice", nice}));
        ASSERT_TRUE(waitStatus("state", [](const std::string& s) { return s == "online"; }));
        auto lowest = [&] {
            std::vector<int> n = threadNices(pid);
            return n.empty() ? 0 : *std::min_element(n.begin(), n.end());
        };
        if (std::string(nice) == "-10") {
            for (int i = 0; i < 1000 && lowest() != -10; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(lowest(), -10);
        } else
            EXPECT_EQ(lowest(), 0);
        EXPECT_EQ(stopStation(), 0);
    }
}

class CentreWeb : public CentreStation {};

// The station page shows the link with the rows of `ctl mqtt`, and its live refresh follows the
// link's state: online with the broker, not online once it is gone.
TEST_F(CentreWeb, StationPageShowsTheLinkAndItsLiveState) {
    Broker b(dir);
    b.start();
    Result made = run("cd '" + dir + "' && (umask 077; echo \"op root $(openssl passwd -6 'pw 1')\" > web-users)");
    ASSERT_EQ(made.code, 0) << made.out;
    ASSERT_TRUE(startStation({"--mqtt", url(b), "--mqtt-node", "st1", "--http", "127.0.0.1:0", "--http-users",
                              dir + "/web-users"}));
    std::string port;
    for (int i = 0; i < 2000 && port.empty(); i++) {
        std::string out = readFile(dir + "/station.out");
        size_t p = out.find("Web page: http://127.0.0.1:");
        size_t e = p == std::string::npos ? p : out.find('/', p + 27);
        if (e != std::string::npos)
            port = out.substr(p + 27, e - p - 27);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(port.empty()) << readFile(dir + "/station.out");
    const std::string web = "curl -sS -f -u 'op:pw 1' 'http://127.0.0.1:" + port;
    auto live = [&] {
        return run(web + "/api/live?get=Special.Centre/centre/state&get=Special.Centre/centre/node'").out;
    };
    ASSERT_TRUE(waitStatus("state", [](const std::string& s) { return s == "online"; }));

    Result page = run(web + "/'");
    ASSERT_EQ(page.code, 0) << page.out;
    EXPECT_NE(page.out.find("Traffic centre link"), std::string::npos);
    for (const char* row : {"state", "bdSeq", "seq", "backlog", "last_error"})
        EXPECT_NE(page.out.find(std::string("<tr><th>") + row + "</th>"), std::string::npos) << row;
    EXPECT_NE(page.out.find("data-get=\"Special.Centre/centre/state\""), std::string::npos);
    std::string l = live();
    EXPECT_NE(l.find("\"online\""), std::string::npos) << l;
    EXPECT_NE(l.find("\"st1\""), std::string::npos) << l;

    b.kill();
    auto end = std::chrono::steady_clock::now() + kBound;
    while (live().find("\"online\"") != std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    l = live();
    EXPECT_EQ(l.find("\"online\""), std::string::npos) << l;
    EXPECT_NE(l.find("Special.Centre/centre/state"), std::string::npos) << l;
}
