// Simulated RTMS sensors for the benchmarks: a child process with one listening port on loopback
// and one sensor per accepted connection. Each sensor answers the station's requests and sends a
// data message (head, volume, occupancy, speed, five classes, foot) every period; the first one
// a random part of a period after the connection, so that the sensors do not all write in the
// same millisecond (or, with `firstAtOnce`, as soon as the connection is accepted: a farm of idle
// sensors whose first message, the one that makes a controller register its archives, comes
// before the quiet part that is measured).
//
// reportFd carries "ID NUMBER WRITE_US" for each message written (non-blocking: lines nobody
// reads are dropped). Writing a byte to cmdFd asks for the largest gap between two messages of
// one sensor since the last ask (microseconds, one line on gapFd): the simulator's own noise.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace rtmsbench {

using Bytes = std::vector<uint8_t>;

inline int64_t realUs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline void frameOf(Bytes& out, uint8_t type, uint16_t id, const Bytes& payload) {
    size_t at = out.size();
    out.insert(out.end(), {0xFF, 0xAA, type, uint8_t(payload.size() + 2), uint8_t(id >> 8), uint8_t(id)});
    out.insert(out.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (size_t i = at + 4; i < out.size(); i++) sum += out[i];
    out.push_back(uint8_t(sum >> 8));
    out.push_back(uint8_t(sum));
}

struct SensorConn {
    int fd = -1;
    uint16_t id = 0;
    Bytes in;
    uint8_t number = 0;
    int64_t next = 0, lastWrite = 0;
};

inline void sensorFarm(int lfd, int reportFd, int cmdFd, int gapFd, double periodSec, int zones,
                       bool firstAtOnce) {
    const int64_t period = int64_t(periodSec * 1e6);
    int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    ev.data.fd = cmdFd;
    epoll_ctl(ep, EPOLL_CTL_ADD, cmdFd, &ev);
    std::unordered_map<int, SensorConn> conns;
    using Due = std::pair<int64_t, int>;  // next write, descriptor
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    uint16_t nextId = 1;
    int64_t maxGap = 0;
    char line[64];
    std::vector<epoll_event> evs(256);
    for (;;) {
        int64_t now = realUs();
        int ms = 100;
        if (!due.empty()) ms = int(std::max<int64_t>(0, (due.top().first - now + 999) / 1000));
        int n = epoll_wait(ep, evs.data(), int(evs.size()), std::min(ms, 100));
        if (n < 0 && errno != EINTR) return;
        for (int k = 0; k < n; k++) {
            int fd = evs[k].data.fd;
            if (fd == lfd) {
                for (int c; (c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    SensorConn& s = conns[c];
                    s.fd = c;
                    s.id = nextId++;
                    s.next = realUs() + (firstAtOnce ? 0 : (int64_t)(rand() % (period + 1)));
                    due.push({s.next, c});
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                }
                continue;
            }
            if (fd == cmdFd) {
                char b[16];
                if (read(cmdFd, b, sizeof(b)) <= 0) return;  // the station side has gone
                int len = snprintf(line, sizeof(line), "%lld\n", (long long)maxGap);
                (void)!write(gapFd, line, len);
                maxGap = 0;
                continue;
            }
            auto it = conns.find(fd);
            if (it == conns.end()) continue;
            SensorConn& c = it->second;
            uint8_t buf[512];
            ssize_t r = read(fd, buf, sizeof(buf));
            if (r <= 0) {
                if (r < 0 && errno == EAGAIN) continue;
                close(fd);
                conns.erase(it);
                continue;
            }
            c.in.insert(c.in.end(), buf, buf + r);
            while (c.in.size() >= 8) {
                if (c.in[0] != 0xFF || c.in[1] != 0xAA) {
                    c.in.erase(c.in.begin());
                    continue;
                }
                size_t total = c.in[3] + 6u;
                if (c.in.size() < total) break;
                uint8_t type = c.in[2];
                c.in.erase(c.in.begin(), c.in.begin() + total);
                Bytes ans;
                if (type == 0xC1)
                    frameOf(ans, 0x41, c.id,
                            {0, 0, uint8_t(zones), 0, 1, 7, 0x3B, 3, 6, 1, 4, 0x20, 0, 0, 0});
                else if (type == 0x4C)
                    frameOf(ans, 0xCC, c.id, {0, 0, 3, 41, 0xA7, 0x5C, 7});
                else if (type == 0xC0)
                    frameOf(ans, 0x40, c.id, {3, 41, 0xA7, 0x5C, 7, 0x2C, 0x80, 0x12, 3, 5, 2, 5, 9, 0x81});
                else if (type == 0xD7)
                    frameOf(ans, 0x57, c.id, {10, 20, 30, 40, 50, 60});
                else if (type == 0x49)
                    frameOf(ans, 0x49, c.id, {});
                else if (type == 0x4E)
                    frameOf(ans, 0x1C, c.id, {});
                if (!ans.empty()) (void)!write(fd, ans.data(), ans.size());
            }
        }
        now = realUs();
        while (!due.empty() && due.top().first <= now) {
            Due d = due.top();
            due.pop();
            auto it = conns.find(d.second);
            if (it == conns.end() || it->second.next != d.first) continue;  // gone, or a reused descriptor
            SensorConn& c = it->second;
            c.next += period;
            if (c.next <= now) c.next = now + period;
            due.push({c.next, c.fd});
            c.number++;
            Bytes m;
            frameOf(m, 0x80, c.id,
                    {c.number, 0, c.number, 0, 0x56, 0x34, 0x12, 3, 0x25, 0x12, 0x23, uint8_t(zones), 0x3B, 0, 1,
                     0x7B, 5});
            for (uint8_t t : {0x10, 0x11, 0x12, 0x14, 0x15, 0x16, 0x17, 0x18}) {
                Bytes pl;
                for (int z = 0; z < zones; z++) pl.insert(pl.end(), {0, uint8_t(1 + z + c.number % 7)});
                frameOf(m, t, c.id, pl);
            }
            frameOf(m, 0x81, c.id, {c.number});
            int64_t t0 = realUs();
            (void)!write(c.fd, m.data(), m.size());
            if (c.lastWrite) maxGap = std::max(maxGap, t0 - c.lastWrite);
            c.lastWrite = t0;
            int len = snprintf(line, sizeof(line), "%u %u %lld\n", c.id, c.number, (long long)t0);
            (void)!write(reportFd, line, len);
        }
    }
}

// The cores the station under test runs on: the simulator keeps off them, so that the figures of
// the station are not its own. Empty: the simulator runs on any core.
inline cpu_set_t& stationCores() {
    static cpu_set_t set = [] {
        cpu_set_t s;
        CPU_ZERO(&s);
        return s;
    }();
    return set;
}

struct Farm {
    pid_t pid = -1;
    int port = 0;
    int reportFd = -1, cmdFd = -1, gapFd = -1;

    explicit Farm(double periodSec, int zones = 4, bool firstAtOnce = false) {
        int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd, (sockaddr*)&a, sizeof(a)) != 0 || listen(lfd, 4096) != 0) {
            perror("listen");
            exit(1);
        }
        socklen_t len = sizeof(a);
        getsockname(lfd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        int rep[2], cmd[2], gap[2];
        if (pipe(rep) != 0 || pipe(cmd) != 0 || pipe(gap) != 0) exit(1);
        pid = fork();
        if (pid == 0) {
            close(rep[0]);
            close(cmd[1]);
            close(gap[0]);
            fcntl(rep[1], F_SETFL, O_NONBLOCK);
            // The sensors are not the station: they run on any core but the station's.
            cpu_set_t set;
            CPU_ZERO(&set);
            long cores = sysconf(_SC_NPROCESSORS_ONLN);
            for (int i = 0; i < cores && i < CPU_SETSIZE; i++)
                if (!CPU_ISSET(i, &stationCores())) CPU_SET(i, &set);
            if (CPU_COUNT(&set) == 0)
                for (int i = 0; i < cores && i < CPU_SETSIZE; i++) CPU_SET(i, &set);
            sched_setaffinity(0, sizeof(set), &set);
            sensorFarm(lfd, rep[1], cmd[0], gap[1], periodSec, zones, firstAtOnce);
            _exit(0);
        }
        close(lfd);
        close(rep[1]);
        close(cmd[0]);
        close(gap[1]);
        reportFd = rep[0];
        cmdFd = cmd[1];
        gapFd = gap[0];
    }
    ~Farm() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(reportFd);
        close(cmdFd);
        close(gapFd);
    }
    // The largest gap between two messages of one sensor since the last call, microseconds.
    int64_t takeMaxGapUs() {
        (void)!write(cmdFd, "g", 1);
        char b[32] = {};
        ssize_t n = read(gapFd, b, sizeof(b) - 1);
        return n > 0 ? atoll(b) : -1;
    }
};

}  // namespace rtmsbench
