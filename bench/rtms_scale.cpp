// The station at field scale: RTMS controllers (8 zones, 6 classes, a message a second, archived
// as by default) on loopback against simulated sensors, the station pinned to two cores.
//
//   bench_rtms_scale [--quick] [--wait due|capped|polling] [--no-archive]
//                    [--part burst|scale|all | --burst N M | --hold N | --idle N | --latency N]
//                    [--sec S] [--trace T] [--heap-info]
//
// The station runs on the first two cores the program is started on (taskset -c A,B ...), the
// simulated sensors on the other cores of the machine.
//
// burst: N controllers run, then M more are added and started in one go through the control
//   socket (add, set ADDR, ZONES and MSPERIOD, start: what `daqhost ctl` sends, from 8 clients at
//   once). Reported: the largest gap between two messages seen by any running controller during
//   the burst, beside the simulator's own largest gap between two writes of one sensor (the
//   noise of the run) and beside the same burst with no running controllers.
// scale: how many controllers two cores hold at <= 50 % busy (2000, 3500, 5000 tried), the
//   memory (RSS) per controller, the CPU of idle connected controllers beside as many threads
//   blocked in poll(), and the time from the sensor's write of a message to the attributes
//   holding it (p50/p99) beside the loopback round trip of the same run, at 200 and 2000.
//
// --wait chooses the acquisition task's wait for data: "due" (waits for data or the next due
// moment; the station's), "capped" (at most 200 ms and just past each whole second; the earlier
// one), "polling" (never waits on the socket).
//
// --trace T prints the memory figures of --hold every T seconds of its window (--sec S), and
// --heap-info adds malloc_info(3) of the arenas (on stderr) beside each: where a long run's
// memory goes, free chunks by size.
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "ctl/client.h"
#include "ctl/server.h"
#include "hostint.h"
#include "rtms_farm.h"
#include "rtms_module.h"

namespace {

using namespace OSCADA;
using rtmsbench::Farm;
using rtmsbench::realUs;

constexpr int kZones = 8;

enum class Wait { Due, Capped, Polling };
Wait gWait = Wait::Due;
bool gArchive = true;  // --no-archive: the station without its archive, for comparison
double gTraceSec = 0;  // --trace T: the memory figures every T seconds of a --hold window
bool gHeapInfo = false;  // --heap-info: malloc_info(3) of the arenas on stderr with each figure

double cpuSec() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

double rssMb() {
    std::ifstream f("/proc/self/status");
    std::string k;
    while (f >> k)
        if (k == "VmRSS:") {
            double kb;
            f >> kb;
            return kb / 1024;
        } else
            f.ignore(1 << 12, '\n');
    return 0;
}

// The cores the program was started on (`taskset -c 13,14 bench_rtms_scale`): the station runs on
// the first two of them, the simulator elsewhere.
cpu_set_t gStartCores;

void pickStationCores() {
    sched_getaffinity(0, sizeof(gStartCores), &gStartCores);
    cpu_set_t& st = rtmsbench::stationCores();
    CPU_ZERO(&st);
    for (int i = 0, n = 0; i < CPU_SETSIZE && n < 2; i++)
        if (CPU_ISSET(i, &gStartCores)) {
            CPU_SET(i, &st);
            n++;
        }
}

// 2: the station's two cores; 0: back to the cores the program started on.
void pinTo(int cores) {
    cpu_set_t set = cores > 0 ? rtmsbench::stationCores() : gStartCores;
    sched_setaffinity(0, sizeof(set), &set);  // threads started from now on inherit it
}

// The benchmark's own watchers (what reads the attributes' times) run beside the sensors, not on
// the station's cores: a look at thousands of attributes is the benchmark's work, not the
// station's, and it would delay the messages it measures.
void offStationCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (int i = 0; i < cores && i < CPU_SETSIZE; i++)
        if (!CPU_ISSET(i, &rtmsbench::stationCores())) CPU_SET(i, &set);
    if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof(set), &set);
}

std::string coreNames(const cpu_set_t& set) {
    std::string s;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) s += (s.empty() ? "" : ",") + std::to_string(i);
    return s;
}

// CPU share of the process (of one core) over `sec` seconds of wall time.
double cpuShare(double sec) {
    double c0 = cpuSec();
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(sec));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    return (cpuSec() - c0) / wall;
}

// A station as the station program makes it: its file, its archive, the RTMS module and the
// control socket, in a directory of its own.
class Station {
public:
    Station() {
        char tmpl[] = "/tmp/bench_rtms_scale.XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("TZ", "UTC", 1);
        if (!Mess) Mess = new TMess();
        Mess->setPrintLevel(5);
        sys = std::make_unique<TSYS>("station", "Station");
        store = std::make_unique<StationStore>(dir + "/station.db");
        StationStore::set(store.get());
        if (gArchive) {
            arch = std::make_unique<ArchiveStore>(dir + "/station.archive.db", ArchiveStore::Options());
            ArchiveStore::set(arch.get());
        }
        sys->daq().at().modAdd(new RTMSMODULE::rtmsTpContr("bench"));
        server = std::make_unique<CtlServer>(dir + "/ctl.sock", processRequest);
        server->start();
    }
    ~Station() {
        std::vector<std::thread> th;
        std::atomic<size_t> next{0};
        for (int t = 0; t < 32; t++)
            th.emplace_back([&] {
                for (size_t i; (i = next++) < ids.size();) tp().at(ids[i]).at().stop();
            });
        for (auto& t : th) t.join();
        server->stop();
        sys.reset();
        ArchiveStore::set(nullptr);
        arch.reset();
        StationStore::set(nullptr);
        store.reset();
        (void)!system(("rm -rf " + dir).c_str());
    }
    TTypeDAQ& tp() { return sys->daq().at().at("RTMS").at(); }
    RTMSMODULE::rtmsContr& c(const std::string& id) {
        return dynamic_cast<RTMSMODULE::rtmsContr&>(tp().at(id).at());
    }

    // One `daqhost ctl` command; false (with the reason printed) when it failed.
    bool ctl(std::vector<std::string> args) {
        std::string sock = sockPath();
        std::vector<char*> argv{(char*)"ctl", (char*)"--socket", &sock[0]};
        for (auto& a : args) argv.push_back(&a[0]);
        std::ostringstream out, err;
        int rc = ctlMain((int)argv.size(), argv.data(), out, err);
        if (rc != 0) fprintf(stderr, "ctl %s: %s", args[0].c_str(), err.str().c_str());
        return rc == 0;
    }
    std::string sockPath() const { return dir + "/ctl.sock"; }

    // Adds and starts `n` controllers through the control socket from `clients` threads at once.
    std::vector<std::string> addByCtl(int n, int port, int msPeriod = 1, int clients = 8) {
        std::vector<std::string> made(n);
        for (int i = 0; i < n; i++) made[i] = "s" + std::to_string(ids.size() + i);
        std::atomic<int> next{0};
        std::vector<std::thread> th;
        for (int t = 0; t < clients; t++)
            th.emplace_back([&] {
                for (int i; (i = next++) < n;) {
                    const std::string node = "DAQ.RTMS." + made[i];
                    ctl({"add", "DAQ.RTMS", made[i]});
                    if (gWait != Wait::Due) {
                        c(made[i]).cappedWait = gWait == Wait::Capped;
                        c(made[i]).idleWait = gWait != Wait::Polling;
                    }
                    ctl({"set", node, "/cntr/cfg/ADDR", "127.0.0.1:" + std::to_string(port)});
                    ctl({"set", node, "/cntr/devcfg/ZONES", std::to_string(kZones)});
                    ctl({"set", node, "/cntr/devcfg/MSPERIOD", std::to_string(msPeriod)});
                    ctl({"start", node});
                }
            });
        for (auto& t : th) t.join();
        ids.insert(ids.end(), made.begin(), made.end());
        return made;
    }
    // Waits until each of `which` has written a data message into its attributes.
    bool receiving(const std::vector<std::string>& which, double guardSec) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(guardSec);
        size_t from = 0;
        while (std::chrono::steady_clock::now() < end) {
            while (from < which.size() && c(which[from]).taskRunning &&
                   c(which[from]).at("COMMON").at().vlAt("NUMBER").at().time() != 0)
                from++;
            if (from == which.size()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        int stopped = 0;
        for (auto& id : which) stopped += !c(id).taskRunning;
        fprintf(stderr, "   %zu of %zu not receiving (%d without a task); %s: %s\n", which.size() - from,
                which.size(), stopped, which[from].c_str(), c(which[from]).getStatus().c_str());
        return false;
    }

    std::string dir;
    std::unique_ptr<TSYS> sys;
    std::unique_ptr<StationStore> store;
    std::unique_ptr<ArchiveStore> arch;
    std::unique_ptr<CtlServer> server;
    std::vector<std::string> ids;
};

// Watches the time of COMMON.NUMBER of some controllers: the largest gap between two messages.
class GapWatch {
public:
    GapWatch(Station& st, const std::vector<std::string>& ids) {
        for (auto& id : ids) vals.push_back(st.c(id).at("COMMON").at().vlAt("NUMBER"));
        last.assign(vals.size(), 0);
        gap.assign(vals.size(), 0);
        th = std::thread([this] {
            offStationCores();
            while (!stop) {
                for (size_t i = 0; i < vals.size(); i++) {
                    int64_t t = vals[i].at().time();
                    if (t == last[i]) continue;
                    if (last[i] && armed) gap[i] = std::max(gap[i], t - last[i]);
                    last[i] = t;
                }
                // The gaps come from the attributes' times: a look every 50 ms is enough.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~GapWatch() {
        stop = true;
        if (th.joinable()) th.join();
    }
    void arm() { armed = true; }
    // The largest gap (microseconds) and how many saw one above `overUs`.
    std::pair<int64_t, int> result(int64_t overUs) {
        stop = true;
        if (th.joinable()) th.join();
        int64_t mx = 0;
        int over = 0;
        for (int64_t g : gap) {
            mx = std::max(mx, g);
            over += g > overUs;
        }
        return {mx, over};
    }

private:
    std::vector<AutoHD<TVal>> vals;
    std::vector<int64_t> last, gap;
    std::atomic<bool> stop{false}, armed{false};
    std::thread th;
};

// Runs this program again with `args` and prints what it prints: each figure in a fresh
// process, so that memory freed by an earlier figure does not hide what the next one takes.
std::string gSelf;
std::string gCommon;  // the options every run shares (--wait, --no-archive)
void inFreshProcess(const std::string& args) {
    std::string cmd = gSelf + gCommon + " " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return;
    char line[512];
    while (fgets(line, sizeof(line), p))
        if (strncmp(line, "RTMS station", 12) != 0 && line[0] != '\n') fputs(line, stdout);
    pclose(p);
}

// ---- burst -----------------------------------------------------------------------------------

void burst(int n, int m) {
    Farm farm(1, kZones);
    pinTo(2);
    double gapS = -1, noiseS = -1, took = 0;
    int over = 0;
    bool ok;
    {
        Station st;
        std::vector<std::string> running = st.addByCtl(n, farm.port);
        ok = st.receiving(running, 60);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Without running controllers the new ones are watched from their first message on.
        std::unique_ptr<GapWatch> watch;
        if (n) {
            watch = std::make_unique<GapWatch>(st, running);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            watch->arm();
        }
        farm.takeMaxGapUs();
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> added = st.addByCtl(m, farm.port);
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!n) {
            watch = std::make_unique<GapWatch>(st, added);
            watch->arm();
        }
        ok = st.receiving(added, 60) && ok;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        auto r = watch->result(1500000);
        gapS = r.first / 1e6;
        over = r.second;
        noiseS = farm.takeMaxGapUs() / 1e6;
    }
    pinTo(0);
    printf("   N %4d + M %4d: burst %.1f s, largest gap %.3f s (%d controllers over 1.5 s), simulator %.3f s%s\n",
           n, m, took, gapS, over, noiseS, ok ? "" : "   NOT ALL RECEIVING");
}

// ---- scale -----------------------------------------------------------------------------------

struct Held {
    double busy = 0, rssPerKb = 0;
    // Where the memory goes, per controller: heap in use (malloc), heap held by malloc but free
    // (arenas), and the rest of the RSS (thread stacks, libraries, SQLite's page cache maps).
    double heapKb = 0, freeKb = 0;
    double poolKb = 0;  // the archives' values in memory: their pool's slabs (outside malloc's heap)
    bool ok = false;
};

Held hold(int n, double sec) {
    Farm farm(1, kZones);
    pinTo(2);
    Held h;
    {
        double rss0 = rssMb();
        struct mallinfo2 m0 = mallinfo2();
        Station st;
        std::vector<std::string> ids = st.addByCtl(n, farm.port);
        h.ok = st.receiving(ids, 90);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // With --trace T the figures are also printed every T seconds of the window: how the
        // memory grows over a long run, in one run.
        auto figures = [&](Held& f) {
            f.rssPerKb = (rssMb() - rss0) * 1024 / n;
            struct mallinfo2 m1 = mallinfo2();
            f.heapKb = (double(m1.uordblks + m1.hblkhd) - double(m0.uordblks + m0.hblkhd)) / 1024 / n;
            f.freeKb = (double(m1.fordblks) - double(m0.fordblks)) / 1024 / n;
            f.poolKb = double(archpool::stats().slabs) * 64 / n;
        };
        double busy = 0, done = 0;
        while (done < sec) {
            double step = gTraceSec > 0 ? std::min(gTraceSec, sec - done) : sec - done;
            busy += cpuShare(step) * step;
            done += step;
            if (gTraceSec > 0 && done < sec) {
                Held f;
                figures(f);
                printf("   at %4.0f s: RSS %.0f kB per controller (heap in use %.0f kB, free in arenas %.0f kB, "
                       "values' pool %.0f kB)\n",
                       done, f.rssPerKb, f.heapKb, f.freeKb, f.poolKb);
                if (gHeapInfo) malloc_info(0, stderr);
            }
        }
        h.busy = busy / sec / 2;
        figures(h);
        if (gHeapInfo) malloc_info(0, stderr);
    }
    pinTo(0);
    return h;
}

// Connected controllers with no data coming (a message an hour): CPU of one core per 1000.
// Measured once every controller is settled: connected, its start-up requests answered and its
// first message taken (which builds its attributes' archives). The sensors send that first
// message at the connection, so the window holds none of it: with the first messages spread
// over the hour, a window of seconds measured controllers taking theirs, not idle ones.
double idleCost(int n, double sec, bool* settled = nullptr) {
    Farm farm(3600, kZones, true);
    pinTo(2);
    double share;
    {
        Station st;
        std::vector<std::string> ids = st.addByCtl(n, farm.port, 3600);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        bool all = true;
        for (auto& id : ids) {
            auto& c = st.c(id);
            while (!(c.at("SETUP").at().vlAt("ID").at().time() && c.at("COMMON").at().vlAt("NUMBER").at().time())) {
                if (std::chrono::steady_clock::now() >= end) {
                    all = false;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (settled) *settled = all;
        // The start-up requests' expiry passed, and the archive's writer has taken the first
        // messages' values and the new archives' rows.
        std::this_thread::sleep_for(std::chrono::seconds(7));
        share = cpuShare(sec);
    }
    pinTo(0);
    return share * 1000 / n;
}

double pollCeiling(int n, double sec) {
    pinTo(2);
    std::vector<int> fds;
    std::vector<std::thread> th;
    int stopPair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, stopPair);
    for (int i = 0; i < n; i++) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        th.emplace_back([fd = sv[0], s = stopPair[0]] {
            pollfd p[2] = {{fd, POLLIN, 0}, {s, POLLIN, 0}};
            poll(p, 2, -1);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double share = cpuShare(sec);
    (void)!write(stopPair[1], "x", 1);
    for (auto& t : th) t.join();
    for (int fd : fds) close(fd);
    close(stopPair[0]);
    close(stopPair[1]);
    pinTo(0);
    return share * 1000 / n;
}

// Loopback TCP round trips (a small write answered by an echo in another process), in ms.
class RttProbe {
public:
    RttProbe() {
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd, (sockaddr*)&a, sizeof(a));
        listen(lfd, 1);
        socklen_t len = sizeof(a);
        getsockname(lfd, (sockaddr*)&a, &len);
        pid = fork();
        if (pid == 0) {
            int c = accept(lfd, nullptr, nullptr);
            char b[64];
            for (ssize_t r; (r = read(c, b, sizeof(b))) > 0;) (void)!write(c, b, r);
            _exit(0);
        }
        close(lfd);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        connect(fd, (sockaddr*)&a, sizeof(a));
        th = std::thread([this] {
            char b[16] = "ping";
            while (!stop) {
                int64_t t0 = realUs();
                if (write(fd, b, sizeof(b)) != sizeof(b) || read(fd, b, sizeof(b)) <= 0) break;
                std::lock_guard<std::mutex> g(m);
                rtt.push_back((realUs() - t0) / 1000.0);
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    ~RttProbe() {
        stop = true;
        th.join();
        close(fd);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::vector<double> take() {
        std::lock_guard<std::mutex> g(m);
        return rtt;
    }
    // Forgets the round trips so far: the figure is of the window that starts now.
    void restart() {
        std::lock_guard<std::mutex> g(m);
        rtt.clear();
    }

private:
    pid_t pid = -1;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<double> rtt;  // guarded by m
    std::thread th;
};

double pct(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(q * v.size()))];
}

// From the sensor's write of a message to the last zone attribute holding it.
void latency(int n, double sec) {
    Farm farm(1, kZones);
    pinTo(2);
    std::vector<double> lat, rtt;
    {
        // The echo peer is forked before the station exists: a fork of a process with thousands
        // of threads and a large heap stops every thread of it while the page tables are copied,
        // and every page it then writes faults once (a stall of a second at 2000 controllers
        // that would be the benchmark's own).
        RttProbe probe;
        Station st;
        std::vector<std::string> ids = st.addByCtl(n, farm.port);
        st.receiving(ids, 60);
        std::map<int64_t, std::string> byId;  // sensor ID (from the setup answer) to controller
        for (auto& id : ids) byId[st.c(id).at("SETUP").at().vlAt("ID").at().getI()] = id;
        std::vector<std::pair<int64_t, AutoHD<TVal>>> last;  // sensor ID, ZONE8.VOLUME
        std::vector<AutoHD<TVal>> number;
        for (auto& kv : byId) {
            last.push_back({kv.first, st.c(kv.second).at("ZONE" + std::to_string(kZones)).at().vlAt("VOLUME")});
            number.push_back(st.c(kv.second).at("COMMON").at().vlAt("NUMBER"));
        }
        // Reports of the writes; old ones drained first.
        int fd = farm.reportFd;
        fcntl(fd, F_SETFL, O_NONBLOCK);
        char buf[1 << 16];
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
        probe.restart();
        std::map<std::pair<int64_t, int64_t>, int64_t> sent, got;
        std::string pending;
        std::vector<int64_t> seen(last.size(), 0);
        for (size_t i = 0; i < last.size(); i++) seen[i] = last[i].second.at().time();
        offStationCores();
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(sec);
        while (std::chrono::steady_clock::now() < end) {
            for (ssize_t r; (r = read(fd, buf, sizeof(buf))) > 0;) pending.append(buf, r);
            size_t at = 0;
            for (size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
                unsigned id, num;
                long long t;
                if (sscanf(pending.c_str() + at, "%u %u %lld", &id, &num, &t) == 3) sent[{id, num}] = t;
            }
            pending.erase(0, at);
            for (size_t i = 0; i < last.size(); i++) {
                int64_t tm = last[i].second.at().time();
                if (tm == seen[i]) continue;
                seen[i] = tm;
                got[{last[i].first, number[i].at().getI() & 0xFF}] = tm;
            }
            // The times come from the attributes themselves: a look every 100 ms sees each
            // message (one a second).
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        rtt = probe.take();
        for (auto& g : got) {
            auto it = sent.find(g.first);
            if (it != sent.end() && g.second >= it->second) lat.push_back((g.second - it->second) / 1000.0);
        }
    }
    pinTo(0);
    printf("   %4d controllers: foot -> attribute p50 %.3f ms, p99 %.3f ms (%zu messages);"
           "  loopback RTT p50 %.3f ms, p99 %.3f ms;  p99 ratio %.2f\n",
           n, pct(lat, 0.5), pct(lat, 0.99), lat.size(), pct(rtt, 0.5), pct(rtt, 0.99),
           pct(lat, 0.99) / pct(rtt, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string part = "all";
    int holdOnly = 0, burstN = -1, burstM = 0;  // --hold N, --burst N M: that one figure only
    double holdSec = 5;                         // --sec S: how long --hold measures
    int idleOnly = 0;                           // --idle N: the idle figure only
    int latOnly = 0;                            // --latency N: the latency figure only
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a == "--wait" && i + 1 < argc) {
            std::string w = argv[++i];
            gWait = w == "capped" ? Wait::Capped : w == "polling" ? Wait::Polling : Wait::Due;
        } else if (a == "--no-archive")
            gArchive = false;
        else if (a == "--hold" && i + 1 < argc)
            holdOnly = atoi(argv[++i]);
        else if (a == "--idle" && i + 1 < argc)
            idleOnly = atoi(argv[++i]);
        else if (a == "--latency" && i + 1 < argc)
            latOnly = atoi(argv[++i]);
        else if (a == "--trace" && i + 1 < argc)
            gTraceSec = atof(argv[++i]);
        else if (a == "--heap-info")
            gHeapInfo = true;
        else if (a == "--sec" && i + 1 < argc)
            holdSec = atof(argv[++i]);
        else if (a == "--burst" && i + 2 < argc) {
            burstN = atoi(argv[++i]);
            burstM = atoi(argv[++i]);
        } else if (a == "--part" && i + 1 < argc)
            part = argv[++i];
        else {
            fprintf(stderr,
                    "usage: bench_rtms_scale [--quick] [--wait due|capped|polling] [--no-archive]\n"
                    "                        [--part burst|scale|all | --burst N M | --hold N | --idle N | --latency N]\n"
                    "                        [--sec S] [--trace T] [--heap-info]\n");
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    gSelf = argv[0];
    if (gWait != Wait::Due) gCommon += gWait == Wait::Capped ? " --wait capped" : " --wait polling";
    if (!gArchive) gCommon += " --no-archive";
    // Each controller holds a connection and a wake-up descriptor, and the sensors as many: the
    // descriptor limit is raised to what the system allows.
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    pickStationCores();
    const char* waitName = gWait == Wait::Due ? "due" : gWait == Wait::Capped ? "capped" : "polling";
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    printf("RTMS station at scale, %d zones, pinned to cores %s, wait '%s' (%s run, descriptor limit %llu, "
           "load average %.1f)\n\n",
           kZones, coreNames(rtmsbench::stationCores()).c_str(), waitName, quick ? "quick" : "full",
           (unsigned long long)rl.rlim_cur, load[0]);

    if (holdOnly) {
        Held h = hold(holdOnly, holdSec);
        printf("   %4d controllers: %5.1f %% of 2 cores, RSS %.0f kB per controller (heap in use %.0f kB, free in "
               "arenas %.0f kB, values' pool %.0f kB)%s\n",
               holdOnly, 100 * h.busy, h.rssPerKb, h.heapKb, h.freeKb, h.poolKb, h.ok ? "" : "   NOT ALL RECEIVING");
        return 0;
    }
    if (latOnly) {
        latency(latOnly, holdSec);
        return 0;
    }
    if (idleOnly) {
        bool settled = true;
        double cost = idleCost(idleOnly, holdSec, &settled);
        printf("   controllers                      %8.4f %%%s\n", 100 * cost, settled ? "" : "   NOT ALL SETTLED");
        printf("   ceiling: threads blocked in poll %8.4f %%\n", 100 * pollCeiling(idleOnly, holdSec));
        return 0;
    }
    if (burstN >= 0) {
        burst(burstN, burstM);
        return 0;
    }
    if (part == "all" || part == "burst") {
        printf("1. A burst of starts beside running controllers (goal: largest gap <= 1 s + the noise)\n");
        std::vector<std::pair<int, int>> runs = quick ? std::vector<std::pair<int, int>>{{400, 200}, {0, 200}}
                                                      : std::vector<std::pair<int, int>>{
                                                            {1600, 800}, {0, 800}, {4000, 1000}, {0, 1000}};
        for (auto& r : runs) inFreshProcess("--burst " + std::to_string(r.first) + " " + std::to_string(r.second));
    }
    if (part == "all" || part == "scale") {
        printf("\n2. Controllers held on 2 cores at <= 50 %% busy, memory per controller (goal 5000, <= 150 kB)\n");
        std::vector<int> counts = quick ? std::vector<int>{500} : std::vector<int>{2000, 3500, 5000};
        for (int n : counts) inFreshProcess("--hold " + std::to_string(n) + (quick ? " --sec 3" : ""));
        int idleN = quick ? 200 : 1000;
        printf("\n3. Idle connected controllers, %% of one core per 1000 (goal <= 10x the ceiling)\n");
        printf("   controllers                      %8.4f %%\n", 100 * idleCost(idleN, quick ? 3 : 10));
        printf("   ceiling: threads blocked in poll %8.4f %%\n", 100 * pollCeiling(idleN, quick ? 3 : 10));
        printf("\n4. Sensor write -> attributes beside the loopback round trip (goal p99 <= 1.5x RTT p99)\n");
        for (int n : {200, 2000}) latency(quick ? n / 4 : n, quick ? 5 : 15);
    }
    return 0;
}
