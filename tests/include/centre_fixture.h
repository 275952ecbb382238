// The link to a traffic centre in the tests: Debian's mosquitto broker on a free loopback port
// with its configuration in the test's folder, a centre-side client (libmosquitto) that collects
// what the station publishes and can act as the primary host, and the station program run with
// --mqtt options.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>

#include "sparkplug.pb.h"
#include "station_process.h"

namespace centretest {

using namespace stationtest;

// Waits for something that the station, the broker or the network makes happen; the bound only
// keeps a broken build from hanging the suite, it is no timing requirement.
constexpr auto kBound = std::chrono::seconds(60);

inline int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
}

inline bool portOpen(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

// Debian's mosquitto on 127.0.0.1 with a config file in `dir`; stopped by its pid.
class Broker {
public:
    Broker(std::string dir, std::string extraConf = "allow_anonymous true\n")
        : mDir(std::move(dir)), mConf(std::move(extraConf)), mPort(freePort()) {}
    ~Broker() { kill(); }
    int port() const { return mPort; }
    // Starts the broker and waits until it is running on its port. A port that another process
    // took since it was found free (tests run side by side, and the stations' web pages take
    // free ports too) makes the broker end at once: a first start then moves to another free
    // port, a restart tries its own port again (the station knows only that one).
    void start() {
        // Run as root, mosquitto would drop to its own user, who cannot read the test's folder.
        const passwd* pw = getpwuid(getuid());
        auto end = std::chrono::steady_clock::now() + kBound;
        for (;;) {
            std::ofstream(mDir + "/mosquitto.conf") << "listener " << mPort << " 127.0.0.1\n"
                                                    << "persistence false\n"
                                                    << "user " << (pw ? pw->pw_name : "root") << "\n"
                                                    << mConf;
            mPid = spawn({"/usr/sbin/mosquitto", "-c", mDir + "/mosquitto.conf"}, mDir + "/broker.out",
                         mDir + "/broker.err");
            bool ended = false;
            // mosquitto says "mosquitto version … running" once its listener is bound.
            while (std::chrono::steady_clock::now() < end) {
                if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
                    ended = true;
                    mPid = -1;
                    break;
                }
                if (readFile(mDir + "/broker.err").find(" running") != std::string::npos && portOpen(mPort)) {
                    mStarted = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!ended || std::chrono::steady_clock::now() >= end) return;
            if (!mStarted) mPort = freePort();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // As a crash would: SIGKILL.
    void kill() {
        if (mPid <= 0) return;
        ::kill(mPid, SIGKILL);
        waitExit(mPid);
        mPid = -1;
    }

private:
    std::string mDir, mConf;
    int mPort;
    pid_t mPid = -1;
    bool mStarted = false;  // it ran once on mPort: a restart keeps that port
};

struct Msg {
    std::string topic;
    spb::Payload p;
    std::string raw;
};

// A centre: subscribes to spBv1.0/#, keeps every message; reconnects when the broker comes back.
// As the primary host it publishes its STATE online at every connect (retained, QoS 1), with a Will
// saying offline.
class Centre {
public:
    explicit Centre(int port, std::string hostId = "", std::string user = "", std::string pass = "")
        : mHostId(std::move(hostId)) {
        mosquitto_lib_init();
        m = mosquitto_new(nullptr, true, this);
        if (!user.empty()) mosquitto_username_pw_set(m, user.c_str(), pass.c_str());
        if (!mHostId.empty()) {
            std::string off = state(false);
            mosquitto_will_set(m, ("spBv1.0/STATE/" + mHostId).c_str(), int(off.size()), off.data(), 1, true);
        }
        mosquitto_reconnect_delay_set(m, 1, 1, false);
        mosquitto_connect_callback_set(m, [](mosquitto* mq, void*, int rc) {
            if (rc) return;
            mosquitto_subscribe(mq, nullptr, "spBv1.0/#", 0);
            // Subscribed before it says it is online, so that it misses nothing of the births.
        });
        mosquitto_subscribe_callback_set(m, [](mosquitto* mq, void* o, int, int, const int*) {
            auto* self = static_cast<Centre*>(o);
            if (!self->mHostId.empty()) {
                std::string on = state(true);
                mosquitto_publish(mq, nullptr, ("spBv1.0/STATE/" + self->mHostId).c_str(), int(on.size()), on.data(),
                                  1, true);
            }
            std::lock_guard<std::mutex> lk(self->mMx);
            self->mConnects++;
            self->mCv.notify_all();
        });
        mosquitto_message_callback_set(m, [](mosquitto*, void* o, const mosquitto_message* msg) {
            auto* self = static_cast<Centre*>(o);
            Msg x;
            x.topic = msg->topic;
            x.raw.assign(static_cast<const char*>(msg->payload), size_t(msg->payloadlen));
            if (x.topic.compare(0, 14, "spBv1.0/STATE/") != 0) x.p.ParseFromString(x.raw);
            std::lock_guard<std::mutex> lk(self->mMx);
            self->mMsgs.push_back(std::move(x));
            self->mCv.notify_all();
        });
        mosquitto_connect_async(m, "127.0.0.1", port, 10);
        mosquitto_loop_start(m);
    }
    ~Centre() {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
    }
    static std::string state(bool online) {
        return std::string("{\"online\": ") + (online ? "true" : "false") +
               ", \"timestamp\": " + std::to_string(int64_t(time(nullptr)) * 1000 + tick()) + "}";
    }
    static int64_t tick() {
        static std::atomic<int64_t> t{0};
        return ++t % 1000;
    }
    // Waits until `pred` holds for the messages so far; true when it did.
    bool waitFor(const std::function<bool(const std::vector<Msg>&)>& pred) {
        std::unique_lock<std::mutex> lk(mMx);
        return mCv.wait_for(lk, kBound, [&] { return pred(mMsgs); });
    }
    bool waitConnects(int n) {
        std::unique_lock<std::mutex> lk(mMx);
        return mCv.wait_for(lk, kBound, [&] { return mConnects >= n; });
    }
    std::vector<Msg> msgs() {
        std::lock_guard<std::mutex> lk(mMx);
        return mMsgs;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(mMx);
        mMsgs.clear();
    }
    void publish(const std::string& topic, const std::string& payload, bool retain = false) {
        mosquitto_publish(m, nullptr, topic.c_str(), int(payload.size()), payload.data(), 1, retain);
    }

private:
    mosquitto* m;
    std::string mHostId;
    std::mutex mMx;
    std::condition_variable mCv;
    std::vector<Msg> mMsgs;
    int mConnects = 0;
};

inline bool hasType(const Msg& m, const std::string& type) {
    return m.topic.find("/" + type + "/") != std::string::npos;
}

inline const spb::Payload::Metric* metric(const spb::Payload& p, const std::string& name) {
    for (const auto& m : p.metrics())
        if (m.name() == name) return &m;
    return nullptr;
}

// Every (timestamp ms, value) of a metric of a device in DDATA, in the order received.
struct Point {
    uint64_t ms;
    std::string value;
    bool hist;
};
inline std::vector<Point> points(const std::vector<Msg>& msgs, const std::string& device, const std::string& name) {
    std::vector<Point> out;
    for (const Msg& m : msgs) {
        if (!hasType(m, "DDATA") || m.topic.substr(m.topic.rfind('/') + 1) != device) continue;
        for (const auto& x : m.p.metrics())
            if (x.name() == name)
                out.push_back({x.timestamp(),
                               x.has_string_value() ? x.string_value()
                               : x.has_long_value() ? std::to_string(int64_t(x.long_value()))
                                                    : std::to_string(x.double_value()),
                               x.is_historical()});
    }
    return out;
}

// The station on a fresh station file in a temporary folder, run with --mqtt options.
class CentreStation : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/centre-test-XXXXXX";
        dir = mkdtemp(tmpl.data());
        sock = dir + "/station.sock";
    }
    void TearDown() override {
        killStation();
        if (HasFailure()) std::cerr << "station's standard error:\n" << readFile(dir + "/station.err");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    bool startStation(std::vector<std::string> extra) {
        std::vector<std::string> args = {DAQHOST, "--station", dir + "/station.db", "--modules", MODULE_DIR,
                                         "--socket", sock, "--log-level", "3"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = spawn(args, dir + "/station.out", dir + "/station.err");
        struct stat st;
        while (stat(sock.c_str(), &st) != 0) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    int stopStation() {
        kill(pid, SIGTERM);
        int rc = waitExit(pid);
        pid = -1;
        return rc;
    }
    void killStation() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitExit(pid);
        pid = -1;
    }
    int ctl(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), {DAQHOST, "ctl", "--socket", sock});
        std::string o = dir + "/ctl.out";
        int rc = waitExit(spawn(args, o, dir + "/ctl.err"));
        if (out) *out = readFile(o) + readFile(dir + "/ctl.err");
        return rc;
    }
    // The value of one row of `ctl mqtt`.
    std::string linkStatus(const std::string& row) {
        std::string out;
        ctl({"mqtt"}, &out);
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, row.size() + 1, row + ":") == 0) {
                std::string v = line.substr(row.size() + 1);
                v.erase(0, v.find_first_not_of(' '));
                return v;
            }
        return "";
    }
    // Waits until `ctl mqtt` shows `row` satisfying `pred`.
    bool waitStatus(const std::string& row, const std::function<bool(const std::string&)>& pred) {
        auto end = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < end) {
            if (pred(linkStatus(row))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string messages() {
        std::string out;
        ctl({"messages", "--category", "Centre"}, &out);
        return out;
    }
    // Waits until the message log of the link holds `text`.
    bool waitMessage(const std::string& text) {
        auto end = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < end) {
            if (messages().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string dir, sock;
    pid_t pid = -1;
};

}  // namespace centretest
