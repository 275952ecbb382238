// The RTMS acquisition task on loopback against simulated sensors: what a connected controller
// costs while it waits for data, how many a station holds on two cores, and how long a data
// message takes from the sensor's write of it to the attributes holding it.
//
// Each figure is measured twice in the same run: with the plain polling loop (every step waits
// at most 500 microseconds for data and a connected task never sleeps) and with the idle wait
// (a connected task that found nothing waits on the socket, outside its lock, until data come,
// at most to the next whole second). Beside them stands the ceiling: a thread blocked in poll()
// on an idle socket for the CPU figure.
//
// The sensors run in a child process (not pinned), one listening port, one connection per
// controller; each answers the requests and sends a message (head, volume, occupancy, speed,
// classes, foot) every period, and reports the moment of each write on a pipe.
//
//   bench_rtms_acq [--quick]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtms_module.h"

namespace {

using namespace OSCADA;
using Bytes = std::vector<uint8_t>;

constexpr int kZones = 4;

int64_t realUs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double cpuSec() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

void frameOf(Bytes& out, uint8_t type, uint16_t id, const Bytes& payload) {
    size_t at = out.size();
    out.insert(out.end(), {0xFF, 0xAA, type, uint8_t(payload.size() + 2), uint8_t(id >> 8), uint8_t(id)});
    out.insert(out.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (size_t i = at + 4; i < out.size(); i++) sum += out[i];
    out.push_back(uint8_t(sum >> 8));
    out.push_back(uint8_t(sum));
}

// ---- The sensor farm (child process) -------------------------------------------------------

struct SensorConn {
    int fd;
    uint16_t id;
    Bytes in;
    uint8_t number = 0;
    int64_t next = 0;
};

void sensorFarm(int lfd, int reportFd, double periodSec) {
    std::vector<SensorConn> conns;
    uint16_t nextId = 1;
    const int64_t period = int64_t(periodSec * 1e6);
    char line[64];
    for (;;) {
        std::vector<pollfd> p{{lfd, POLLIN, 0}};
        for (auto& c : conns) p.push_back({c.fd, POLLIN, 0});
        int64_t now = realUs(), wake = now + 100000;
        for (auto& c : conns) wake = std::min(wake, c.next);
        int n = poll(p.data(), p.size(), int(std::max<int64_t>(0, (wake - now) / 1000)));
        if (n < 0 && errno != EINTR) return;
        if (p[0].revents & POLLIN) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd >= 0) {
                // The first message comes a random part of a period later, so the sensors do not
                // all write in the same millisecond.
                conns.push_back({fd, nextId++, {}, 0, realUs() + (int64_t)(rand() % (period + 1))});
            }
        }
        for (size_t i = 0; i < conns.size(); i++) {
            SensorConn& c = conns[i];
            if (!(p[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            uint8_t buf[512];
            ssize_t r = read(c.fd, buf, sizeof(buf));
            if (r <= 0) {
                close(c.fd);
                c.fd = -1;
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
                    frameOf(ans, 0x41, c.id, {0, 0, kZones, 0, 1, 7, 0x3B, 3, 6, 1, 4, 0x20, 0, 0, 0});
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
                if (!ans.empty()) (void)!write(c.fd, ans.data(), ans.size());
            }
        }
        conns.erase(std::remove_if(conns.begin(), conns.end(), [](const SensorConn& c) { return c.fd < 0; }),
                    conns.end());
        now = realUs();
        for (auto& c : conns) {
            if (now < c.next) continue;
            c.next += period;
            c.number++;
            Bytes m;
            frameOf(m, 0x80, c.id,
                    {c.number, 0, c.number, 0, 0x56, 0x34, 0x12, 3, 0x25, 0x12, 0x23, kZones, 0x3B, 0, 1,
                     0x7B, 5});
            for (uint8_t t : {0x10, 0x11, 0x12, 0x14, 0x15, 0x16, 0x17, 0x18}) {
                Bytes pl;
                for (int z = 0; z < kZones; z++) pl.insert(pl.end(), {0, uint8_t(1 + z + c.number % 7)});
                frameOf(m, t, c.id, pl);
            }
            frameOf(m, 0x81, c.id, {c.number});
            int64_t t0 = realUs();
            (void)!write(c.fd, m.data(), m.size());
            int len = snprintf(line, sizeof(line), "%u %u %lld\n", c.id, c.number, (long long)t0);
            (void)!write(reportFd, line, len);
        }
    }
}

struct Farm {
    pid_t pid = -1;
    int port = 0;
    int reportFd = -1;

    explicit Farm(double periodSec) {
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd, (sockaddr*)&a, sizeof(a)) != 0 || listen(lfd, 1024) != 0) {
            perror("listen");
            exit(1);
        }
        socklen_t len = sizeof(a);
        getsockname(lfd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        int pfd[2];
        if (pipe(pfd) != 0) exit(1);
        pid = fork();
        if (pid == 0) {
            close(pfd[0]);
            sensorFarm(lfd, pfd[1], periodSec);
            _exit(0);
        }
        close(lfd);
        close(pfd[1]);
        reportFd = pfd[0];
    }
    ~Farm() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(reportFd);
    }
};

// ---- The station side ------------------------------------------------------------------------

class Station {
public:
    Station() {
        setenv("TZ", "UTC", 1);
        sys = std::make_unique<TSYS>();
        Mess->setPrintLevel(5);
        sys->daq().at().modAdd(new RTMSMODULE::rtmsTpContr("bench"));
    }
    ~Station() {
        // Stopped side by side: each stop waits for its task's last pass.
        std::vector<std::thread> th;
        std::atomic<size_t> next{0};
        for (int t = 0; t < 32; t++)
            th.emplace_back([&] {
                for (size_t i; (i = next++) < ids.size();) tp().at(ids[i]).at().stop();
            });
        for (auto& t : th) t.join();
        sys.reset();
    }
    TTypeDAQ& tp() { return sys->daq().at().at("RTMS").at(); }
    RTMSMODULE::rtmsContr& c(const std::string& id) {
        return dynamic_cast<RTMSMODULE::rtmsContr&>(tp().at(id).at());
    }

    void add(int n, int port, int msPeriod, bool idleWait) {
        for (int i = 0; i < n; i++) {
            std::string id = "s" + std::to_string(ids.size());
            tp().add(id);
            auto& k = c(id);
            k.cfg("ADDR").setS("127.0.0.1:" + std::to_string(port));
            k.cfg("ZONES").setI(kZones);
            k.cfg("MSPERIOD").setI(msPeriod);
            k.idleWait = idleWait;
            k.start();
            ids.push_back(id);
        }
    }
    // Waits until every controller has written a data message into its attributes.
    bool allReceiving(double guardSec) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(guardSec);
        while (std::chrono::steady_clock::now() < end) {
            bool all = true;
            // A data message written: the start-up exchange of the connection is over.
            for (auto& id : ids)
                all = all && c(id).taskRunning && c(id).enabledPrms.size() &&
                      c(id).at("COMMON").at().vlAt("NUMBER").at().time() != 0;
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<TSYS> sys;
    std::vector<std::string> ids;
};

// CPU share of the process (of one core) over `sec` seconds of wall time.
double cpuShare(double sec) {
    double c0 = cpuSec();
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(sec));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    return (cpuSec() - c0) / wall;
}

const char* modeName(bool idle) { return idle ? "idle wait" : "polling"; }

// Figure 1: one connected controller, a message every 30 s.
double oneController(bool idle, double sec) {
    Farm farm(30);
    Station st;
    st.add(1, farm.port, 30, idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // connected, start-up requests answered
    return cpuShare(sec);
}

double ceilingIdlePoll(double sec) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::atomic<bool> stop{false};
    std::thread t([&] {
        pollfd p{sv[0], POLLIN, 0};
        while (!stop) poll(&p, 1, 200);
    });
    double share = cpuShare(sec);
    stop = true;
    t.join();
    close(sv[0]);
    close(sv[1]);
    return share;
}

// Figure 2: controllers at 1 message/s each on two cores, busy share of those two cores.
struct Scale {
    int held = 0;
    std::vector<std::pair<int, double>> steps;
};

Scale scale(bool idle, const std::vector<int>& counts, double sec) {
    Scale s;
    for (int n : counts) {
        Farm farm(1);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        CPU_SET(1, &set);
        sched_setaffinity(0, sizeof(set), &set);  // the station's threads inherit it
        double busy;
        {
            Station st;
            st.add(n, farm.port, 1, idle);
            bool ok = st.allReceiving(20);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            busy = cpuShare(sec) / 2;
            if (!ok) busy = 1;  // not every controller got its data: the station cannot hold them
        }
        CPU_ZERO(&set);
        for (int i = 0; i < (int)std::thread::hardware_concurrency(); i++) CPU_SET(i, &set);
        sched_setaffinity(0, sizeof(set), &set);
        s.steps.push_back({n, busy});
        if (busy > 0.5) break;
        s.held = n;
    }
    return s;
}

// Figure 3: from the sensor's write of a message to the last zone attribute holding it.
std::pair<double, double> latency(bool idle, int controllers, double sec) {
    Farm farm(0.25);
    Station st;
    st.add(controllers, farm.port, 1, idle);
    st.allReceiving(20);
    // Sensor ID (from the setup answer) to controller.
    std::map<int64_t, std::string> byId;
    for (auto& id : st.ids) byId[st.c(id).at("SETUP").at().vlAt("ID").at().getI()] = id;

    std::mutex mtx;
    std::map<std::pair<int64_t, int64_t>, int64_t> sent;  // (sensor id, number) -> write time
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        FILE* f = fdopen(dup(farm.reportFd), "r");
        unsigned id, num;
        long long t;
        int fd = fileno(f);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        char line[128];
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            while (fgets(line, sizeof(line), f))
                if (sscanf(line, "%u %u %lld", &id, &num, &t) == 3) {
                    std::lock_guard<std::mutex> g(mtx);
                    sent[{id, num}] = t;
                }
            clearerr(f);
        }
        fclose(f);
    });
    std::vector<double> lat;
    std::map<std::string, int64_t> lastSeen;  // messages written before the measurement are skipped
    for (auto& kv : byId)
        st.c(kv.second)
            .at("ZONE" + std::to_string(kZones))
            .at()
            .vlAt("VOLUME")
            .at()
            .get(&lastSeen[kv.second]);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(sec);
    std::vector<std::pair<std::pair<int64_t, int64_t>, int64_t>> got;  // (id, number) -> attribute time
    while (std::chrono::steady_clock::now() < end) {
        for (auto& kv : byId) {
            auto& k = st.c(kv.second);
            int64_t tm = 0;
            AutoHD<TVal> last = k.at("ZONE" + std::to_string(kZones)).at().vlAt("VOLUME");
            last.at().get(&tm);
            if (tm == lastSeen[kv.second]) continue;
            lastSeen[kv.second] = tm;
            got.push_back({{kv.first, k.at("COMMON").at().vlAt("NUMBER").at().getI()}, tm});
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    reader.join();
    for (auto& g : got) {
        std::lock_guard<std::mutex> gl(mtx);
        auto it = sent.find(g.first);
        if (it != sent.end() && g.second >= it->second) lat.push_back((g.second - it->second) / 1000.0);
    }
    if (lat.empty()) return {-1, -1};
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) { return lat[std::min(lat.size() - 1, (size_t)(q * lat.size()))]; };
    printf("    %zu messages, p90 %.3f ms, max %.3f ms\n", lat.size(), pct(0.9), lat.back());
    return {pct(0.5), pct(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int part = 0;  // 0: all three
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a == "--part" && i + 1 < argc)
            part = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: bench_rtms_acq [--quick] [--part 1|2|3]\n");
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    const double cpuSecs = quick ? 3 : 10, scaleSecs = quick ? 2 : 4, latSecs = quick ? 5 : 15;

    printf("RTMS acquisition on loopback (%s run)\n\n", quick ? "quick" : "full");
    if (!part || part == 1) {
        printf("1. CPU of one connected controller, a message every 30 s (goal <= 0.5 %% of a core)\n");
        for (bool idle : {false, true})
            printf("   %-10s %7.3f %%\n", modeName(idle), 100 * oneController(idle, cpuSecs));
        printf("   %-10s %7.3f %%  (ceiling: a thread blocked in poll on an idle socket)\n", "ceiling",
               100 * ceilingIdlePoll(cpuSecs));
    }
    if (!part || part == 2) {
        printf("\n2. Controllers held on 2 cores at 1 message/s each, at most 50 %% busy (goal >= 200)\n");
        for (bool idle : {false, true}) {
            std::vector<int> counts =
                idle ? std::vector<int>{50, 100, 200, 400, 800} : std::vector<int>{5, 10, 20, 40, 80, 160};
            Scale s = scale(idle, counts, scaleSecs);
            bool all = s.steps.size() == counts.size() && s.steps.back().second <= 0.5;
            printf("   %-10s %s%4d controllers   (", modeName(idle), all ? ">=" : "  ", s.held);
            for (auto& st : s.steps) printf(" %d: %.0f %%", st.first, 100 * st.second);
            printf(" )\n");
        }
    }
    if (!part || part == 3) {
        printf(
            "\n3. Sensor write of a message to the attributes holding it, 20 controllers at 4 messages/s "
            "(goal p99 <= 1 ms)\n");
        for (bool idle : {false, true}) {
            auto l = latency(idle, 20, latSecs);
            printf("   %-10s p50 %.3f ms   p99 %.3f ms\n", modeName(idle), l.first, l.second);
        }
    }
    return 0;
}
