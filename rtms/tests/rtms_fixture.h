// Shared by the RTMS module's tests: a station holding the RTMS type with one controller "c1"
// (disabled), helpers for its page and its script functions, and a fake sensor on 127.0.0.1
// that answers requests and sends data messages when told to. Frames are built here, apart
// from the codec under test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtms_module.h"

namespace rtmsmodtest {

using namespace OSCADA;
using RTMSMODULE::rtmsContr;
using Bytes = std::vector<uint8_t>;

// A whole frame: FF AA type N id payload checksum.
inline Bytes frameOf(uint8_t type, uint16_t id, const Bytes& payload = {}) {
    Bytes f;
    f.reserve(payload.size() + 8);
    for (uint8_t b :
         {uint8_t(0xFF), uint8_t(0xAA), type, uint8_t(payload.size() + 2), uint8_t(id >> 8), uint8_t(id)})
        f.push_back(b);
    for (uint8_t b : payload) f.push_back(b);
    unsigned sum = 0;
    for (size_t i = 4; i < f.size(); ++i) sum += f[i];
    f.push_back(uint8_t(sum >> 8));
    f.push_back(uint8_t(sum));
    return f;
}

inline Bytes u16s(const std::vector<unsigned>& v) {
    Bytes b;
    for (unsigned x : v) {
        b.push_back(uint8_t(x >> 8));
        b.push_back(uint8_t(x));
    }
    return b;
}

// Waits (bounded, so a broken test fails instead of hanging) until `cond` holds.
inline bool waitFor(const std::function<bool()>& cond, double guardSec = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(guardSec);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One data message as the fake sensor sends it.
struct Message {
    uint8_t number = 1;
    uint8_t zones = 2;
    uint8_t flags = 0x3B;  // 6 classes, no gap/headway/speed85
    uint16_t period = 30;
    uint8_t volt = 0x7B;
    // Data frames by type (0x10 volume, 0x11 occupancy, ...), one value per zone.
    std::map<uint8_t, std::vector<unsigned>> frames;

    Bytes bytes(uint16_t id) const {
        Bytes out = frameOf(0x80, id,
                            {number, 0x00, number, 0x00, 0x56, 0x34, 0x12, 0x03, 0x25, 0x12, 0x23, zones,
                             flags, uint8_t(period >> 8), uint8_t(period), volt, 0x05});
        for (auto& f : frames) {
            Bytes p = frameOf(f.first, id, u16s(f.second));
            out.insert(out.end(), p.begin(), p.end());
        }
        Bytes foot = frameOf(0x81, id, {number});
        out.insert(out.end(), foot.begin(), foot.end());
        return out;
    }
};

// A sensor on 127.0.0.1: one client at a time; counts the requests it gets by type and answers
// them (unless muted). Thread-safe.
class FakeSensor {
public:
    explicit FakeSensor(uint16_t id = 0x0012) : id(id) {
        lfd = listenOn(0);
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(lfd, (sockaddr*)&a, &len);
        mPort = ntohs(a.sin_port);
        th = std::thread([this] { run(); });
    }

    // Away: the sensor is gone from the network (connections refused, the client cut); back:
    // it listens on its port again. While away the port stays bound (not listening), so no
    // other test's listener takes it meanwhile.
    void setAway(bool away) {
        std::lock_guard<std::mutex> g(mtx);
        if (away && lfd >= 0) {
            ::close(lfd);
            lfd = -1;
            holdFd = bindTo(mPort);
            if (cfd >= 0) ::shutdown(cfd, SHUT_RDWR);
        } else if (!away && lfd < 0) {
            ::close(holdFd);
            holdFd = -1;
            lfd = listenOn(mPort);
        }
    }
    ~FakeSensor() {
        stop = true;
        th.join();
        if (cfd >= 0) ::close(cfd);
        if (lfd >= 0) ::close(lfd);
        if (holdFd >= 0) ::close(holdFd);
    }

    int port() const { return mPort; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(mPort); }

    // Requests of `type` received so far (0xC1 setup, 0x4C self test, 0x49 time set, ...).
    int count(uint8_t type) {
        std::lock_guard<std::mutex> g(mtx);
        return counts[type];
    }
    std::vector<uint8_t> order() {
        std::lock_guard<std::mutex> g(mtx);
        return seen;
    }
    int accepted() const { return nAccepted; }
    bool connected() {
        std::lock_guard<std::mutex> g(mtx);
        return cfd >= 0;
    }

    void send(const Bytes& b) {
        std::lock_guard<std::mutex> g(mtx);
        if (cfd >= 0) ::send(cfd, b.data(), b.size(), MSG_NOSIGNAL);
    }
    void sendMessage(const Message& m) { send(m.bytes(id)); }
    // Cuts the connection; the sensor's thread then closes its end (closing it here could
    // hand the descriptor's number to another file while that thread still reads it).
    void dropClient() {
        std::lock_guard<std::mutex> g(mtx);
        if (cfd >= 0) ::shutdown(cfd, SHUT_RDWR);
    }

    // Answers (setup, self test, ...) are sent unless muted.
    std::atomic<bool> mute{false};
    // The setup answer's zones byte, flags byte and period.
    std::atomic<uint8_t> setupZones{4}, setupFlags{0xB8};
    std::atomic<uint16_t> setupPeriod{30};
    std::atomic<uint16_t> selfResult{0};
    const uint16_t id;

private:
    static int bindTo(int port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // A connection of ours on the port may still be closing: try again for a while.
        for (int i = 0; ::bind(fd, (sockaddr*)&a, sizeof(a)) != 0; i++) {
            if (i == 200) {
                ADD_FAILURE() << "cannot bind port " << port << ": " << strerror(errno);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fd;
    }
    static int listenOn(int port) {
        int fd = bindTo(port);
        if (::listen(fd, 4) != 0) ADD_FAILURE() << "cannot listen";
        return fd;
    }

    void run() {
        Bytes buf;
        while (!stop) {
            int c, l;
            {
                std::lock_guard<std::mutex> g(mtx);
                c = cfd;
                l = lfd;
            }
            // A listening socket closed while we poll is seen on the next round (setAway).
            pollfd p[2] = {{l, POLLIN, 0}, {c, POLLIN, 0}};
            int n = ::poll(p, 2, 20);
            if (n <= 0) continue;
            if (l >= 0 && (p[0].revents & POLLIN)) {
                std::lock_guard<std::mutex> g(mtx);
                if (lfd != l) continue;
                int nc = ::accept(lfd, nullptr, nullptr);
                if (nc >= 0) {
                    if (cfd >= 0) ::close(cfd);
                    cfd = nc;
                    buf.clear();
                    nAccepted++;
                }
                continue;
            }
            if (c >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                uint8_t tmp[512];
                ssize_t r = ::recv(c, tmp, sizeof(tmp), 0);
                if (r <= 0) {
                    std::lock_guard<std::mutex> g(mtx);
                    if (cfd == c) {
                        ::close(cfd);
                        cfd = -1;
                    }
                    continue;
                }
                buf.insert(buf.end(), tmp, tmp + r);
                while (buf.size() >= 8) {
                    if (buf[0] != 0xFF || buf[1] != 0xAA) {
                        buf.erase(buf.begin());
                        continue;
                    }
                    size_t total = buf[3] + 6u;
                    if (buf.size() < total) break;
                    uint8_t type = buf[2];
                    buf.erase(buf.begin(), buf.begin() + total);
                    {
                        std::lock_guard<std::mutex> g(mtx);
                        counts[type]++;
                        seen.push_back(type);
                    }
                    if (!mute) answer(type);
                }
            }
        }
    }
    void answer(uint8_t type) {
        switch (type) {
            case 0xC1: {
                uint16_t per = setupPeriod;
                send(frameOf(0x41, id,
                             {0, 0, setupZones, uint8_t(per >> 8), uint8_t(per), 7, setupFlags, 3, 6, 1, 4,
                              0x20, 0, 0, 0}));
                break;
            }
            case 0x4C: {
                uint16_t r = selfResult;
                send(frameOf(0xCC, id, {uint8_t(r >> 8), uint8_t(r), 3, 41, 0xA7, 0x5C, 7}));
                break;
            }
            case 0xC0:
                send(frameOf(0x40, id, {3, 41, 0xA7, 0x5C, 7, 0x2C, 0x80, 0x12, 0x03, 0x05, 2, 5, 9, 0x81}));
                break;
            case 0xD7:
                send(frameOf(0x57, id, {10, 20, 30, 40, 50, 60}));
                break;
            case 0x49:
                send(frameOf(0x49, id));
                break;
            case 0x4E:
                send(frameOf(0x1C, id));
                break;
            default:
                break;
        }
    }

    int lfd = -1, cfd = -1, mPort = 0, holdFd = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> nAccepted{0};
    std::mutex mtx;
    std::map<uint8_t, int> counts;
    std::vector<uint8_t> seen;
    std::thread th;
};

inline void useUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

class RtmsTest : public ::testing::Test {
public:
    static XMLNode* entry(const XMLNode& info, const std::string& path) {
        return info.childSize() ? TCntrNode::ctrId(info.childGet(0), path, true) : nullptr;
    }

protected:
    void SetUp() override {
        useUtc();
        sys = std::make_unique<TSYS>();
        // The log outlives the station: keep it from dropping records under the marks below
        // when many tests run in one process.
        Mess->setCapacity(size_t(1) << 24);
        sys->daq().at().modAdd(new RTMSMODULE::rtmsTpContr("test"));
        tp().add("c1");
        msgMark = rawMessages().size();
    }
    void TearDown() override {
        if (TSYS::simClockActive()) TSYS::simClockStop();
        sys.reset();
    }

    TTypeDAQ& tp() { return sys->daq().at().at("RTMS").at(); }
    rtmsContr& c() { return dynamic_cast<rtmsContr&>(tp().at("c1").at()); }
    TParamContr& prm(const std::string& id) { return c().at(id).at(); }
    int64_t attr(const std::string& p, const std::string& a) { return prm(p).vlAt(a).at().getI(); }

    // A control request on the controller's page; errors come back as TError.
    XMLNode page(const std::string& cmd, const std::string& path, const std::string& text = "",
                 const std::string& user = "root") {
        XMLNode r(cmd);
        r.setAttr("path", path)->setAttr("user", user)->setText(text);
        c().cntrCmd(&r);
        return r;
    }
    XMLNode info() { return page("info", "/"); }

    TVariant call(const std::string& fn, std::vector<TVariant> args = {}) {
        return c().objFuncCall(fn, args, "root");
    }

    // The controller's messages of this test (the log outlives the station), with levels.
    std::vector<TMess::SRec> rawMessages() {
        std::vector<TMess::SRec> recs;
        Mess->get(0, 0, recs, "/sub_DAQ/mod_RTMS/cntr_c1", 0);
        return recs;
    }
    std::vector<std::string> messages(int level = 0) {
        std::vector<TMess::SRec> recs = rawMessages();
        std::vector<std::string> out;
        for (size_t i = msgMark; i < recs.size(); i++)
            if (recs[i].level >= level) out.push_back(recs[i].mess);
        return out;
    }
    int levelOf(const std::string& text) {
        std::vector<TMess::SRec> recs = rawMessages();
        for (size_t i = msgMark; i < recs.size(); i++)
            if (recs[i].mess == text) return recs[i].level;
        return -1;
    }
    int countMessage(const std::string& text) {
        int n = 0;
        for (auto& m : messages()) n += m == text;
        return n;
    }

    // Waits until the task has run `n` more passes.
    bool morePasses(uint64_t n = 3) {
        uint64_t from = c().passes();
        return waitFor([&] { return c().passes() >= from + n || !c().taskRunning; });
    }

    std::unique_ptr<TSYS> sys;
    size_t msgMark = 0;
};

}  // namespace rtmsmodtest
