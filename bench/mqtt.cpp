// bench_mqtt: the station as a Sparkplug B edge node under load. 200 emulated RTMS controllers
// (8 zones, one message a second each) publish through Debian's mosquitto on loopback to a
// subscriber (the primary host); measured: values/s delivered live, attribute->subscriber latency
// p50/p99, the station's CPU, then a broker outage (10 min; 30 s with --quick) and the catch-up
// from the archives, with every archived value counted against what the subscriber got (missing,
// duplicated). Beside it the ceiling: the same library publishing the same number of bare
// messages of the same size to the same broker and subscriber.
//
//   bench_mqtt [--quick] [--controllers N] [--outage SEC] [--hist-rate N] [--prior N] [--split S,C]
//   (--split: the station on CPU S, the broker and this program, the centre's side, on CPU C, as
//   when the broker runs on a machine of its own)
//   (BENCH_DAQHOST=PROGRAM runs another station program; BENCH_KEEP=1 keeps the folder)
#include <fcntl.h>
#include <sched.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "archive/archive.h"
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "sparkplug.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void sleepSec(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

int freePort() {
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

bool portOpen(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

// CPUs of the station and of the centre's side (broker, subscriber, ceiling): -1 = as inherited.
int gStationCpu = -1, gCentreCpu = -1;

void pinTo(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        pinTo(args[0].find("mosquitto") != std::string::npos ? gCentreCpu : gStationCpu);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void stopPid(pid_t pid, int sig) {
    kill(pid, sig);
    int st;
    waitpid(pid, &st, 0);
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// CPU seconds of a process (user + system).
double cpuOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    std::istringstream rest(s.substr(p + 2));
    std::string f;
    unsigned long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> f; i++) {
        if (i == 14) ut = std::stoull(f);
        if (i == 15) st = std::stoull(f);
    }
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// The subscriber's per-value bookkeeping is a 64-bit key of "device/metric" and the value's
// time stamp in one flat list, sorted only for the check: no string is built and no payload
// object allocated per value, so the subscriber (sharing a CPU with the broker) keeps up with
// what the broker delivers. FNV-1a, fed the device, '/' and the metric name.
constexpr uint64_t kFnvBasis = 1469598103934665603ull;
inline uint64_t fnv(uint64_t h, const char* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ uint8_t(p[i])) * 1099511628211ull;
    return h;
}
uint64_t metricKey(const std::string& device, const std::string& metric) {
    return fnv(fnv(fnv(kFnvBasis, device.data(), device.size()), "/", 1), metric.data(), metric.size());
}

// A light read of a DDATA payload with the protobuf library's wire reader: the payload's time
// stamp and, per metric, its name, time stamp and historical flag; every other field skipped.
struct Scanned {
    uint64_t ts = 0;  // the payload's
    struct M {
        const char* name;
        size_t len;
        uint64_t ts;
        bool hist;
    };
    std::vector<M> metrics;
};
bool scanPayload(const void* data, int len, Scanned& out) {
    using google::protobuf::internal::WireFormatLite;
    google::protobuf::io::CodedInputStream in(static_cast<const uint8_t*>(data), len);
    out.ts = 0;
    out.metrics.clear();
    while (uint32_t tag = in.ReadTag()) {
        if (tag == WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_VARINT)) {
            if (!in.ReadVarint64(&out.ts)) return false;
        } else if (tag == WireFormatLite::MakeTag(2, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
            uint32_t n;
            if (!in.ReadVarint32(&n)) return false;
            auto lim = in.PushLimit(int(n));
            Scanned::M m{nullptr, 0, 0, false};
            while (uint32_t t = in.ReadTag()) {
                uint32_t f = WireFormatLite::GetTagFieldNumber(t);
                if (f == 1 && WireFormatLite::GetTagWireType(t) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                    uint32_t l;
                    const void* p;
                    int avail;
                    if (!in.ReadVarint32(&l) || !in.GetDirectBufferPointer(&p, &avail) || avail < int(l)) return false;
                    m.name = static_cast<const char*>(p);
                    m.len = l;
                    in.Skip(int(l));
                } else if (f == 3 && WireFormatLite::GetTagWireType(t) == WireFormatLite::WIRETYPE_VARINT) {
                    if (!in.ReadVarint64(&m.ts)) return false;
                } else if (f == 5 && WireFormatLite::GetTagWireType(t) == WireFormatLite::WIRETYPE_VARINT) {
                    uint64_t b;
                    if (!in.ReadVarint64(&b)) return false;
                    m.hist = b != 0;
                } else if (!WireFormatLite::SkipField(&in, t))
                    return false;
            }
            in.PopLimit(lim);
            if (!m.name) return false;
            out.metrics.push_back(m);
        } else if (!WireFormatLite::SkipField(&in, tag))
            return false;
    }
    return in.ConsumedEntireMessage();
}

// The centre: the primary host, counting every DDATA metric. The ceiling's bare messages (copies
// of the station's own DDATA payloads) take the same path, into a list of their own.
struct Subscriber {
    mosquitto* m = nullptr;
    std::mutex mx;
    std::vector<std::pair<uint64_t, int64_t>> seen;  // (metricKey, time stamp ms) of every value
    std::vector<std::pair<uint64_t, int64_t>> bareSeen;  // the same for the ceiling's messages
    std::string liveSample, histSample;  // one payload of each kind, for the ceiling (under mx)
    std::vector<int32_t> latency;                                 // live values, ms
    std::vector<int32_t> latencyPub;                              // live DDATA: publish -> here, ms
    std::vector<int32_t> latencyCatch, latencyPubCatch;           // the same during a catch-up
    std::atomic<int64_t> live{0}, hist{0}, bare{0};
    std::atomic<int64_t> lastHistAt{0}, newestLive{0};  // ms: arrival of the last historical value, newest live time stamp
    std::atomic<bool> measure{false}, measureCatch{false};
    // DDATA messages of live values and of historical ones: count, metrics, bytes (under mx).
    struct Sizes {
        int64_t msgs = 0, metrics = 0, bytes = 0;
        double perMsg() const { return msgs ? double(metrics) / double(msgs) : 0; }
        double avgBytes() const { return msgs ? double(bytes) / double(msgs) : 0; }
    } liveMsgs, histMsgs;
    Scanned scan;  // the message being read (the network thread's)

    explicit Subscriber(int port) {
        m = mosquitto_new("bench-centre", true, this);
        std::string off = "{\"online\": false, \"timestamp\": " + std::to_string(nowMs()) + "}";
        mosquitto_will_set(m, "spBv1.0/STATE/bench", int(off.size()), off.data(), 1, true);
        mosquitto_reconnect_delay_set(m, 1, 1, false);
        mosquitto_connect_callback_set(m, [](mosquitto* mq, void*, int rc) {
            if (!rc) {
                mosquitto_subscribe(mq, nullptr, "spBv1.0/DAQ/#", 0);
                mosquitto_subscribe(mq, nullptr, "bare/#", 0);
            }
        });
        mosquitto_subscribe_callback_set(m, [](mosquitto* mq, void*, int, int, const int*) {
            std::string on = "{\"online\": true, \"timestamp\": " + std::to_string(nowMs()) + "}";
            mosquitto_publish(mq, nullptr, "spBv1.0/STATE/bench", int(on.size()), on.data(), 1, true);
        });
        mosquitto_message_callback_set(m, [](mosquitto*, void* o, const mosquitto_message* msg) {
            static_cast<Subscriber*>(o)->onMessage(msg);
        });
        mosquitto_connect_async(m, "127.0.0.1", port, 10);
        mosquitto_loop_start(m);
    }
    ~Subscriber() {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
    }
    void onMessage(const mosquitto_message* msg) {
        int64_t now = nowMs();
        const char* t = msg->topic;
        bool bareMsg = strncmp(t, "bare/", 5) == 0;
        const char* dev;
        if (bareMsg)
            dev = t + 4;  // "bare/DEVICE": the device of the payload it copies
        else {
            const char* dd = strstr(t, "/DDATA/");
            if (!dd) return;
            dev = strchr(dd + 7, '/');
            if (!dev) return;
        }
        if (!scanPayload(msg->payload, msg->payloadlen, scan)) return;
        uint64_t devKey = fnv(fnv(kFnvBasis, dev + 1, strlen(dev + 1)), "/", 1);
        std::lock_guard<std::mutex> lk(mx);
        if (bareMsg) {
            for (const auto& x : scan.metrics) bareSeen.emplace_back(fnv(devKey, x.name, x.len), int64_t(x.ts));
            bare++;
            return;
        }
        bool histMsg = !scan.metrics.empty() && scan.metrics[0].hist;
        Sizes& sz = histMsg ? histMsgs : liveMsgs;
        sz.msgs++;
        sz.metrics += int64_t(scan.metrics.size());
        sz.bytes += msg->payloadlen;
        std::string& sample = histMsg ? histSample : liveSample;
        // The ceiling's copy: the biggest message of its kind (live ones of the live phase).
        if (int(sample.size()) < msg->payloadlen && (histMsg || measure)) {
            sample.assign(static_cast<const char*>(msg->payload), size_t(msg->payloadlen));
            (histMsg ? histSampleDev : liveSampleDev) = dev + 1;
        }
        if (!histMsg && !scan.metrics.empty()) {
            if (measure) latencyPub.push_back(int32_t(now - int64_t(scan.ts)));
            if (measureCatch) latencyPubCatch.push_back(int32_t(now - int64_t(scan.ts)));
        }
        int64_t h = 0, l = 0, newest = newestLive;
        for (const auto& x : scan.metrics) {
            seen.emplace_back(fnv(devKey, x.name, x.len), int64_t(x.ts));
            if (x.hist) {
                h++;
            } else {
                newest = std::max<int64_t>(newest, int64_t(x.ts));
                l++;
                if (measure) latency.push_back(int32_t(now - int64_t(x.ts)));
                if (measureCatch) latencyCatch.push_back(int32_t(now - int64_t(x.ts)));
            }
        }
        if (h) {
            hist += h;
            lastHistAt = now;
        }
        if (l) {
            newestLive = newest;
            live += l;
        }
    }
    std::string liveSampleDev, histSampleDev;  // the devices of the samples (under mx)
};

std::map<std::string, std::string> linkStatus(const std::string& daqhost, const std::string& sock) {
    std::map<std::string, std::string> st;
    std::istringstream in(run("'" + daqhost + "' ctl --socket '" + sock + "' mqtt 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        size_t c = line.find(':');
        if (c == std::string::npos) continue;
        std::string v = line.substr(c + 1);
        v.erase(0, v.find_first_not_of(' '));
        st[line.substr(0, c)] = v;
    }
    return st;
}

double pct(std::vector<int32_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    int controllers = 200;
    double outage = -1;
    // The station's cap on values sent from the archives: so high by default that it does not
    // bind, so that the catch-up shows what the link can do.
    int histRate = 10000000;
    int prior = 0;  // --mqtt-prior of the station: real-time priority of its live work
    // BENCH_DAQHOST: another station program (an older build, for figures before and after).
    const char* envHost = getenv("BENCH_DAQHOST");
    const std::string daqhost = envHost && *envHost ? envHost : DAQHOST;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a == "--controllers" && i + 1 < argc)
            controllers = atoi(argv[++i]);
        else if (a == "--outage" && i + 1 < argc)
            outage = atof(argv[++i]);
        else if (a == "--hist-rate" && i + 1 < argc)
            histRate = atoi(argv[++i]);
        else if (a == "--prior" && i + 1 < argc)
            prior = atoi(argv[++i]);
        else if (a == "--split" && i + 1 < argc && sscanf(argv[i + 1], "%d,%d", &gStationCpu, &gCentreCpu) == 2)
            i++;
        else {
            fprintf(stderr, "usage: bench_mqtt [--quick] [--controllers N] [--outage SEC] [--hist-rate N] [--prior N] [--split S,C]\n");
            return 2;
        }
    }
    if (outage < 0) outage = quick ? 30 : 600;
    const double liveSec = quick ? 20 : 30;
    signal(SIGPIPE, SIG_IGN);
    pinTo(gCentreCpu);
    mosquitto_lib_init();

    std::string tmpl = "/tmp/bench-mqtt-XXXXXX";
    std::string dir = mkdtemp(tmpl.data());
    std::string db = dir + "/st.db", sock = dir + "/st.sock", log = dir + "/log.txt";
    int port = freePort();
    std::ofstream(dir + "/mosquitto.conf") << "listener " << port << " 127.0.0.1\npersistence false\n"
                                           << "allow_anonymous true\nmax_queued_messages 100000\n"
                                           << (getenv("BENCH_NAGLE") ? "" : "set_tcp_nodelay true\n");
    auto startBroker = [&] {
        pid_t p = spawn({"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/broker.txt");
        while (!portOpen(port)) sleepSec(0.01);
        return p;
    };
    auto waitSock = [&] {
        struct stat st;
        while (stat(sock.c_str(), &st) != 0) sleepSec(0.01);
    };

    // The station: the default one, then N emulated RTMS controllers with 8 zones and a message
    // a second each in place of the default controllers.
    pid_t st = spawn({daqhost, "--station", db, "--modules", MODULE_DIR, "--socket", sock}, log);
    waitSock();
    stopPid(st, SIGTERM);
    // The copies take every column of the emulated controller (whatever columns the station file
    // has), then their own ID, tables, zone count and message period.
    std::string sql =
        "UPDATE DAQ_RTMS SET ENABLE=0, START=0; UPDATE DAQ_Bright SET ENABLE=0, START=0; "
        "UPDATE DAQ_Dianming SET ENABLE=0, START=0; "
        "CREATE TEMP TABLE c AS SELECT * FROM DAQ_RTMS, (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 "
        "FROM c WHERE n < " +
        std::to_string(controllers) +
        ") SELECT n AS bench_n FROM c) WHERE ID = 'emulated'; "
        "UPDATE c SET ID = printf('b%03d', bench_n), NAME = 'bench', ENABLE = 1, START = 1, "
        "PRM_BD = printf('RTMSPrm_b%03d', bench_n), ZONES = 8, MSPERIOD = 1; "
        "ALTER TABLE c DROP COLUMN bench_n; INSERT INTO DAQ_RTMS SELECT * FROM c;";
    run("sqlite3 '" + db + "' \"" + sql + "\"");
    std::string made = run("sqlite3 '" + db + "' \"SELECT count(*) FROM DAQ_RTMS WHERE NAME = 'bench'\"");
    if (atoi(made.c_str()) != controllers) {
        fprintf(stderr, "bench_mqtt: the station file did not take the %d controllers (%s)\n", controllers,
                made.c_str());
        return 1;
    }

    // Peer: the same station without the link, for its CPU.
    double cpuBase;
    {
        st = spawn({daqhost, "--station", db, "--modules", MODULE_DIR, "--socket", sock, "--log-level", "3"}, log);
        waitSock();
        sleepSec(5);
        double c0 = cpuOf(st);
        auto b0 = Clock::now();
        sleepSec(liveSec);
        cpuBase = (cpuOf(st) - c0) / std::chrono::duration<double>(Clock::now() - b0).count();
        stopPid(st, SIGTERM);
    }

    pid_t broker = startBroker();
    auto sub = std::make_unique<Subscriber>(port);
    sleepSec(1.5);
    // Counted from the first whole second of the linked station: what the station without the
    // link archived before is not the link's to send.
    int64_t t0 = nowMs();
    int64_t checkFrom = (t0 / 1000 + 1) * 1000;
    std::vector<std::string> linked = {daqhost, "--station", db, "--modules", MODULE_DIR, "--socket", sock,
                                       "--log-level", "3", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(port),
                                       "--mqtt-node", "bench", "--mqtt-primary", "bench", "--mqtt-hist-rate",
                                       std::to_string(histRate)};
    if (prior > 0) linked.insert(linked.end(), {"--mqtt-prior", std::to_string(prior)});
    st = spawn(linked, log);
    waitSock();
    printf("bench_mqtt: %d emulated RTMS controllers, 8 zones, a message a second each%s%s%s\n", controllers,
           quick ? " (--quick)" : "", prior > 0 ? (" (--mqtt-prior " + std::to_string(prior) + ")").c_str() : "",
           gStationCpu >= 0 ? (" (station on CPU " + std::to_string(gStationCpu) + ", broker and subscriber on " +
                               std::to_string(gCentreCpu) + ")").c_str()
                            : "");
    // Settle: births, the first messages, the values from before the first birth.
    sleepSec(5);

    // Live.
    sub->measure = true;
    int64_t live0 = sub->live;
    double cpu0 = cpuOf(st);
    auto w0 = Clock::now();
    // The station's own part of the delay (write -> hand-over to the broker connection), each
    // figure over a window of 10 s: the worst window that lies in the phase.
    double stP50 = -1, stP99 = -1, stMax = -1;
    int64_t liveFrom = nowMs() / 1000 + 1;  // whole seconds: the windows' start is shown so
    std::string lastWindow;
    while (std::chrono::duration<double>(Clock::now() - w0).count() < liveSec) {
        sleepSec(1);
        auto s = linkStatus(daqhost, sock);
        std::string since = s["delay_since"];
        struct tm tmv {};
        if (since.empty() || since == lastWindow || !strptime(since.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tmv) ||
            int64_t(timegm(&tmv)) < liveFrom || s["delay_p99_ms"].empty())
            continue;
        lastWindow = since;
        stP50 = std::max(stP50, atof(s["delay_p50_ms"].c_str()));
        stP99 = std::max(stP99, atof(s["delay_p99_ms"].c_str()));
        stMax = std::max(stMax, atof(s["delay_max_ms"].c_str()));
    }
    double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    double cpuLive = (cpuOf(st) - cpu0) / wall;
    int64_t liveN = sub->live - live0;
    sub->measure = false;
    std::vector<int32_t> lat, latPub;
    double perMsg, avgBytes;
    {
        std::lock_guard<std::mutex> lk(sub->mx);
        lat = sub->latency;
        latPub = sub->latencyPub;
        perMsg = sub->liveMsgs.perMsg();
        avgBytes = sub->liveMsgs.avgBytes();
    }
    double liveRate = double(liveN) / wall;
    printf("live:     %.0f values/s delivered (%.0f metrics per DDATA, %.0f bytes), station CPU %.1f %% of a core "
           "(without the link: %.1f %%)\n",
           liveRate, perMsg, avgBytes, cpuLive * 100, cpuBase * 100);
    printf("latency:  attribute -> subscriber p50 %.0f ms, p99 %.0f ms (%zu values; from the acquisition time stamp)\n",
           pct(lat, 0.5), pct(lat, 0.99), lat.size());
    printf("          of which publish -> subscriber p50 %.0f ms, p99 %.0f ms, p99.5 %.0f ms (%zu messages)\n",
           pct(latPub, 0.5), pct(latPub, 0.99), pct(latPub, 0.995), latPub.size());
    if (stP99 >= 0)
        printf("          station write -> publish (worst 10 s window) p50 %.1f ms, p99 %.1f ms, max %.1f ms\n"
               "          write -> subscriber p99 <= %.1f ms (station max + publish -> subscriber p99)\n",
               stP50, stP99, stMax, stMax + pct(latPub, 0.99));
    else
        printf("          station write -> publish: not reported by this station\n");

    // Outage: the broker dies, the station goes on archiving; then it comes back.
    int64_t outageAt = nowMs();
    stopPid(broker, SIGKILL);
    printf("outage:   broker killed for %.0f s\n", outage);
    fflush(stdout);
    sleepSec(outage);
    int64_t hist0 = sub->hist;
    double cpuC0 = cpuOf(st);
    broker = startBroker();
    auto back = Clock::now();
    int64_t backMs = nowMs();
    sub->measureCatch = true;
    // Catch-up: until the link has no backlog left.
    double connected = -1;
    for (;;) {
        sleepSec(0.2);
        auto s = linkStatus(daqhost, sock);
        if (connected < 0 && s["state"] == "online")
            connected = std::chrono::duration<double>(Clock::now() - back).count();
        if (s["state"] == "online" && s["backlog"] == "0" && s["backlog_since"].empty() && sub->hist > hist0) break;
    }
    // The station has had everything confirmed by the broker; the catch-up ends when the centre
    // has it too: no historical value for 2 s and the live values no more than 3 s behind.
    double stationDone = std::chrono::duration<double>(Clock::now() - back).count();
    for (auto end = Clock::now() + std::chrono::seconds(300); Clock::now() < end;) {
        int64_t now = nowMs();
        if (now - sub->lastHistAt >= 2000 && now - sub->newestLive < 3000) break;
        sleepSec(0.1);
    }
    double catchup = std::max(stationDone, double(sub->lastHistAt - backMs) / 1000.0);
    sub->measureCatch = false;
    double cpuCatch = (cpuOf(st) - cpuC0) / std::chrono::duration<double>(Clock::now() - back).count();
    int64_t histN = sub->hist - hist0;
    double histRateGot = histN / std::max(0.001, catchup - connected);
    double histPerMsg, histBytes;
    std::vector<int32_t> latC, latPubC;
    {
        std::lock_guard<std::mutex> lk(sub->mx);
        histPerMsg = sub->histMsgs.perMsg();
        histBytes = sub->histMsgs.avgBytes();
        latC = sub->latencyCatch;
        latPubC = sub->latencyPubCatch;
    }
    printf("catch-up: %.1f s after the broker came back until the last historical value reached the subscriber (link "
           "up after %.1f s; the station's backlog 0 after %.1f s), %lld historical values, %.0f values/s, station CPU "
           "%.1f %% (%.0f metrics per DDATA, %.0f bytes)\n",
           catchup, connected, stationDone, (long long)histN, histRateGot, cpuCatch * 100, histPerMsg, histBytes);
    printf("          live meanwhile: time stamp -> subscriber p50 %.0f ms, p99 %.0f ms (%zu values); publish -> "
           "subscriber p99 %.0f ms\n",
           pct(latC, 0.5), pct(latC, 0.99), latC.size(), pct(latPubC, 0.99));
    sleepSec(3);
    int64_t tCheck = nowMs() - 3000;
    stopPid(st, SIGTERM);

    // Against the archive: every value up to tCheck, once.
    sqlite3* adb = nullptr;
    std::vector<std::string> names;
    sqlite3_open_v2((dir + "/st.archive.db").c_str(), &adb, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(adb, "SELECT name FROM arch", -1, &q, nullptr);
    while (sqlite3_step(q) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    sqlite3_finalize(q);
    sqlite3_close(adb);
    int64_t archived = 0, missing = 0, dup = 0, extra = 0, dupShown = 0;
    {
        OSCADA::ArchiveStore::Options o;
        o.writer = false;
        OSCADA::ArchiveStore store(dir + "/st.archive.db", o);
        std::lock_guard<std::mutex> lk(sub->mx);
        std::sort(sub->seen.begin(), sub->seen.end());
        for (const std::string& n : names) {
            if (n.compare(0, 9, "DAQ.RTMS.") != 0) continue;
            std::vector<OSCADA::ArchVal> vals;
            store.read(n, checkFrom * 1000, tCheck * 1000, vals);
            std::string key = n.substr(4);
            size_t d = key.find('.', key.find('.') + 1);
            for (size_t i = d + 1; i < key.size(); i++)
                if (key[i] == '.') key[i] = '/';
            key[d] = '/';
            uint64_t k = metricKey(key.substr(0, d), key.substr(d + 1));
            std::vector<int64_t> got;
            auto r = std::equal_range(sub->seen.begin(), sub->seen.end(), std::make_pair(k, INT64_MIN),
                                      [](const auto& x, const auto& y) { return x.first < y.first; });
            for (auto it = r.first; it != r.second; ++it)
                if (it->second >= checkFrom && it->second <= tCheck) got.push_back(it->second);
            std::sort(got.begin(), got.end());
            size_t all = got.size();
            for (size_t i = 1; i < got.size() && dupShown < 5; i++)
                if (got[i] == got[i - 1]) {
                    printf("          duplicated: %s at %lld ms (%+lld ms from the outage)\n", key.c_str(),
                           (long long)got[i], (long long)(got[i] - outageAt));
                    dupShown++;
                }
            got.erase(std::unique(got.begin(), got.end()), got.end());
            dup += int64_t(all - got.size());
            std::vector<int64_t> want;
            for (auto& v : vals) want.push_back(v.tm / 1000);
            std::sort(want.begin(), want.end());
            archived += int64_t(want.size());
            std::vector<int64_t> diff;
            std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(diff));
            for (size_t i = 0; i < diff.size() && missing + int64_t(i) < 5; i++)
                printf("          missing: %s at %lld ms (%+lld ms from the start)\n", key.c_str(), (long long)diff[i],
                       (long long)(diff[i] - t0));
            missing += int64_t(diff.size());
            diff.clear();
            std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(diff));
            extra += int64_t(diff.size());
        }
    }
    printf("check:    %lld values archived up to the end, %lld missing, %lld duplicated, %lld not archived\n",
           (long long)archived, (long long)missing, (long long)dup, (long long)extra);

    // Ceiling: the same library publishing bare messages of the station's size to the same broker
    // and subscriber, as many as the station sent, measured as the station's messages are: the
    // publisher on the station's CPU, each message a copy of one the station sent (so the
    // subscriber reads and counts it exactly as it read the station's), received in full.
    std::string liveSample, histSample, liveDev, histDev;
    {
        std::lock_guard<std::mutex> lk(sub->mx);
        liveSample = sub->liveSample;
        histSample = sub->histSample;
        liveDev = sub->liveSampleDev;
        histDev = sub->histSampleDev;
    }
    auto ceiling = [&](int64_t n, const std::string& body, const std::string& dev) {
        pinTo(gStationCpu);  // this thread and the library's network thread it starts
        mosquitto* pub = mosquitto_new("bench-bare", true, nullptr);
        mosquitto_connect(pub, "127.0.0.1", port, 10);
        mosquitto_int_option(pub, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_loop_start(pub);
        int64_t bare0 = sub->bare;
        std::string topic = "bare/" + dev;
        auto c0 = Clock::now();
        for (int64_t i = 0; i < n; i++) {
            while (mosquitto_publish(pub, nullptr, topic.c_str(), int(body.size()), body.data(), 0, false) ==
                   MOSQ_ERR_NOMEM)
                sleepSec(0.001);
        }
        auto cEnd = Clock::now() + std::chrono::seconds(60);
        while (sub->bare - bare0 < n && Clock::now() < cEnd) sleepSec(0.001);
        double cSec = std::chrono::duration<double>(Clock::now() - c0).count();
        int64_t got = sub->bare - bare0;
        mosquitto_disconnect(pub);
        mosquitto_loop_stop(pub, true);
        mosquitto_destroy(pub);
        pinTo(gCentreCpu);
        {
            std::lock_guard<std::mutex> lk(sub->mx);
            std::vector<std::pair<uint64_t, int64_t>>().swap(sub->bareSeen);
        }
        return std::make_pair(got / cSec, got);
    };
    auto valuesIn = [](const std::string& body) {
        Scanned sc;
        return scanPayload(body.data(), int(body.size()), sc) ? double(sc.metrics.size()) : 0.0;
    };
    double livePer = valuesIn(liveSample), histPer = valuesIn(histSample);
    int64_t n = std::max<int64_t>(1000, int64_t(liveN / std::max(1.0, livePer)));
    auto [ceilMsgs, got] = ceiling(n, liveSample, liveDev);
    printf("ceiling:  bare publish of %lld copies of a live DDATA (%zu bytes, %.0f values): %.0f messages/s "
           "received (%lld of them), = %.0f values/s\n",
           (long long)n, liveSample.size(), livePer, ceilMsgs, (long long)got, ceilMsgs * livePer);
    // The same for messages of the catch-up's size, as many as it sent.
    int64_t nh = std::max<int64_t>(100, int64_t(double(histN) / std::max(1.0, histPer)));
    double ceilHist = 0;
    int64_t gotH = 0;
    if (!histSample.empty()) std::tie(ceilHist, gotH) = ceiling(nh, histSample, histDev);
    printf("ceiling:  bare publish of %lld copies of a historical DDATA (%zu bytes, %.0f values): %.0f messages/s "
           "received (%lld of them), = %.0f values/s\n",
           (long long)nh, histSample.size(), histPer, ceilHist, (long long)gotH, ceilHist * histPer);
    perMsg = livePer;
    histPerMsg = histPer;
    printf("ratio:    catch-up %.2f x the ceiling of live-sized messages, %.2f x that of its own size; live load %.2f x\n",
           histRateGot / (ceilMsgs * perMsg), histRateGot / std::max(1.0, ceilHist * histPerMsg),
           liveRate / (ceilMsgs * perMsg));

    sub.reset();
    stopPid(broker, SIGKILL);
    std::error_code ec;
    if (getenv("BENCH_KEEP"))
        printf("kept:     %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir, ec);
    return missing || dup ? 1 : 0;
}
