// Archives on disk: what archiving costs at the size of a large station, and how fast one
// attribute's day comes back from a year of data; beside plain SQLite doing the same with one
// row per value, as the ceiling of what SQLite itself allows.
//
// Ingest: 200 sensors x 16 zones x 12 attributes = 38400 archives, one value each per second.
// Simulated time runs faster than the clock: each simulated second puts 38400 values through
// TVArchive::setVal (the path an attribute write takes) and writes the journal, and every 300
// simulated seconds the blocks are written: what the store's writer thread does. The figure is
// the process CPU time per simulated second, in percent of one core. The ceiling inserts the same
// rows into a table keyed (archive, time), one transaction a second.
//
// Day read: a store holding a year at 1 s of two attributes (the one read and a neighbour
// written beside it); one iteration reads one day in the middle of the year (86400 values).
// The ceiling reads the same day from the plain table. BENCH_ARCHIVE_DAYS sets the length of
// the stored history (default 365).
//
// History as the operator gets it (`daqhost ctl history ... --csv`): the client's command with
// its request answered by the station's history request processing, the request and reply XML
// written and parsed as over the socket, the CSV written to memory. Beside it, the peer: a plain
// select of the same values from the table with a row per value, written as CSV the way the
// sqlite3 tool does (`sqlite3 -csv`), for one attribute's day at 1 s (raw and in 1 s steps) and
// for 200 attributes' day in 60 s steps (the peer: GROUP BY minute, sum and count). The figure
// is ratio = ours / peer (goal: 3 at most).
//
// Crash loss: a child process archives a value a millisecond with the store's own writer thread
// (default settings: the journal every second) and is killed with SIGKILL at a random moment;
// the newest value the reopened store holds is compared with the newest the child had put; also
// with four clients reading a history of 3 million values over and over meanwhile.
#include "archive/archive.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ctl/history.h"
#include "hostint.h"

using namespace OSCADA;

namespace {

constexpr int64_t kSec = 1000000;
constexpr int kArchives = 200 * 16 * 12;

double cpuNow() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string tmpDir() {
    static std::string d = [] {
        char t[] = "/tmp/bench-archive-XXXXXX";
        return std::string(mkdtemp(t));
    }();
    return d;
}

void rmFile(const std::string& f) {
    for (const char* s : {"", "-wal", "-shm", "-journal"}) unlink((f + s).c_str());
}

int64_t startOf(int64_t days) { return (TSYS::curTime() / 86400 / kSec - days) * 86400 * kSec; }

// A traffic-like value: whole numbers mostly, a real now and then.
double valueOf(int a, int64_t s) { return (a % 12 == 5) ? (a + s) % 97 / 4.0 : double((a * 7 + s) % 120); }

void BM_ArchiveIngest(benchmark::State& state) {
    const int64_t seconds = state.range(0);
    for (auto _ : state) {
        std::string f = tmpDir() + "/ingest.db";
        rmFile(f);
        ArchiveStore::Options o;
        o.writer = false;
        auto st = std::make_unique<ArchiveStore>(f, o);
        ArchiveStore::set(st.get());
        std::vector<std::unique_ptr<TVArchive>> archs;
        for (int a = 0; a < kArchives; a++) {
            archs.push_back(std::make_unique<TVArchive>("DAQ.RTMS.s" + std::to_string(a / 192) + ".ZONE" +
                                                        std::to_string(a / 12 % 16 + 1) + ".A" +
                                                        std::to_string(a % 12)));
            archs.back()->attachStore(TFld::Real);
        }
        int64_t t0 = startOf(1);
        double c0 = cpuNow();
        for (int64_t s = 0; s < seconds; s++) {
            for (int a = 0; a < kArchives; a++) archs[a]->setVal(TVariant(valueOf(a, s)), t0 + s * kSec);
            st->flush(s % 300 == 299);
        }
        st->flush(true);
        double cpu = cpuNow() - c0;
        state.SetIterationTime(cpu);
        state.counters["core_percent"] = cpu / seconds * 100;
        state.counters["values_per_s"] = kArchives;
        state.counters["file_MB"] = double(st->usedBytes()) / 1048576;
        archs.clear();
        ArchiveStore::set(nullptr);
        st.reset();
        rmFile(f);
    }
}

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        fprintf(stderr, "sqlite: %s\n", err ? err : "?");
        abort();
    }
}

sqlite3* plainDb(const std::string& f) {
    rmFile(f);
    sqlite3* db = nullptr;
    sqlite3_open(f.c_str(), &db);
    exec(db,
         "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
         "CREATE TABLE v(arch INTEGER NOT NULL, tm INTEGER NOT NULL, val REAL, PRIMARY KEY(arch, tm)) "
         "WITHOUT ROWID");
    return db;
}

void BM_SqliteIngest(benchmark::State& state) {
    const int64_t seconds = state.range(0);
    for (auto _ : state) {
        std::string f = tmpDir() + "/plain-ingest.db";
        sqlite3* db = plainDb(f);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO v VALUES(?,?,?)", -1, &ins, nullptr);
        int64_t t0 = startOf(1);
        double c0 = cpuNow();
        for (int64_t s = 0; s < seconds; s++) {
            exec(db, "BEGIN");
            for (int a = 0; a < kArchives; a++) {
                sqlite3_bind_int64(ins, 1, a);
                sqlite3_bind_int64(ins, 2, t0 + s * kSec);
                sqlite3_bind_double(ins, 3, valueOf(a, s));
                sqlite3_step(ins);
                sqlite3_reset(ins);
            }
            exec(db, "COMMIT");
        }
        double cpu = cpuNow() - c0;
        state.SetIterationTime(cpu);
        state.counters["core_percent"] = cpu / seconds * 100;
        state.counters["values_per_s"] = kArchives;
        sqlite3_finalize(ins);
        sqlite3_close(db);
        rmFile(f);
    }
}

int64_t historyDays() {
    const char* e = getenv("BENCH_ARCHIVE_DAYS");
    int64_t d = e ? atoll(e) : 365;
    return d >= 2 ? d : 2;
}

// Built once: a year (or BENCH_ARCHIVE_DAYS) of two attributes at 1 s, in both stores.
struct History {
    int64_t t0, days;
    std::string ours, plain;
    std::unique_ptr<ArchiveStore> st;
    sqlite3* db = nullptr;
    History() {
        days = historyDays();
        t0 = startOf(days + 1);
        ours = tmpDir() + "/year.db";
        plain = tmpDir() + "/plain-year.db";
        rmFile(ours);
        ArchiveStore::Options o;
        o.writer = false;
        o.defMaxAge = (days + 10) * 86400 * kSec;
        st = std::make_unique<ArchiveStore>(ours, o);
        int a = st->archOpen("DAQ.RTMS.s1.ZONE1.VOLUME", TFld::Real, kSec, true, false);
        int b = st->archOpen("DAQ.RTMS.s1.ZONE1.SPEED", TFld::Real, kSec, true, false);
        db = plainDb(plain);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO v VALUES(?,?,?)", -1, &ins, nullptr);
        fprintf(stderr, "building %lld days of two attributes at 1 s in both stores...\n", (long long)days);
        for (int64_t s = 0; s < days * 86400; s++) {
            int64_t tm = t0 + s * kSec;
            st->put(a, TVariant(valueOf(0, s)), tm);
            st->put(b, TVariant(valueOf(1, s)), tm);
            if (s % 300 == 299) st->flush(true);
        }
        st->flush(true);
        exec(db, "BEGIN");
        for (int arch = 0; arch < 2; arch++)
            for (int64_t s = 0; s < days * 86400; s++) {
                sqlite3_bind_int64(ins, 1, arch);
                sqlite3_bind_int64(ins, 2, t0 + s * kSec);
                sqlite3_bind_double(ins, 3, valueOf(arch, s));
                sqlite3_step(ins);
                sqlite3_reset(ins);
            }
        exec(db, "COMMIT");
        sqlite3_finalize(ins);
    }
    ~History() {
        st.reset();
        sqlite3_close(db);
        rmFile(ours);
        rmFile(plain);
    }
    int64_t mid() const { return t0 + days / 2 * 86400 * kSec; }
};

History& history() {
    static History h;
    return h;
}

void BM_ArchiveDayRead(benchmark::State& state) {
    History& h = history();
    std::vector<ArchVal> v;
    for (auto _ : state) {
        h.st->read("DAQ.RTMS.s1.ZONE1.VOLUME", h.mid(), h.mid() + 86400 * kSec - 1, v);
        benchmark::DoNotOptimize(v.data());
    }
    if (v.size() != 86400) state.SkipWithError("a day did not come back whole");
    state.counters["values"] = double(v.size());
    state.counters["days_stored"] = double(h.days);
}

// The same day as the station answers it: the history request through the control interface,
// its reply XML built and printed.
void BM_HistoryRequestDay(benchmark::State& state) {
    History& h = history();
    static TSYS* sys = new TSYS();
    (void)sys;
    ArchiveStore::set(h.st.get());
    std::string req =
        "<get node=\"DAQ\" path=\"/serv/hist\" user=\"root\" arch=\"DAQ.RTMS.s1.ZONE1.VOLUME\" beg=\"" +
        std::to_string(h.mid()) + "\" end=\"" + std::to_string(h.mid() + 86400 * kSec - 1) + "\"/>";
    size_t bytes = 0;
    for (auto _ : state) bytes = processRequest(req).size();
    ArchiveStore::set(nullptr);
    state.counters["reply_kB"] = bytes / 1024.0;
}

void BM_SqliteDayRead(benchmark::State& state) {
    History& h = history();
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(h.db, "SELECT tm, val FROM v WHERE arch=0 AND tm BETWEEN ? AND ? ORDER BY tm", -1, &q,
                       nullptr);
    std::vector<std::pair<int64_t, double>> v;
    for (auto _ : state) {
        v.clear();
        sqlite3_bind_int64(q, 1, h.mid());
        sqlite3_bind_int64(q, 2, h.mid() + 86400 * kSec - 1);
        while (sqlite3_step(q) == SQLITE_ROW)
            v.emplace_back(sqlite3_column_int64(q, 0), sqlite3_column_double(q, 1));
        sqlite3_reset(q);
        benchmark::DoNotOptimize(v.data());
    }
    sqlite3_finalize(q);
    state.counters["values"] = double(v.size());
}

// The history command in-process: a request as the socket carries it, answered by the station's
// request processing.
ctlhist::Send inProcess() {
    return [](const XMLNode& req) {
        XMLNode r;
        r.load(req.save());
        try {
            archHistRequest(&r, r.attr("arch"));
            r.setAttr("rez", "0");
        } catch (TError& e) {
            r.childClear();
            r.setAttr("rez", "2")->setText(e.mess);
        }
        XMLNode back;
        back.load(r.save());
        return back;
    };
}

double wall() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// `ctl history ARGS` into memory; the bytes written.
size_t ctlHistoryCsv(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    std::ostringstream out, err;
    if (ctlHistory(int(argv.size()), argv.data(), inProcess(), "root", out, err) != 0) {
        fprintf(stderr, "history failed: %s\n", err.str().c_str());
        abort();
    }
    return out.str().size();
}

// The sqlite3 tool's CSV of a select: each column as text, comma-separated.
size_t sqliteCsv(sqlite3* db, const char* sql, const std::vector<int64_t>& binds) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
    for (size_t i = 0; i < binds.size(); i++) sqlite3_bind_int64(q, int(i + 1), binds[i]);
    std::string o;
    int cols = sqlite3_column_count(q);
    while (sqlite3_step(q) == SQLITE_ROW) {
        for (int c = 0; c < cols; c++) {
            if (c) o += ',';
            const unsigned char* t = sqlite3_column_text(q, c);
            if (t) o += reinterpret_cast<const char*>(t);
        }
        o += '\n';
    }
    sqlite3_finalize(q);
    return o.size();
}

std::string at(int64_t us) { return "@" + std::to_string(us / kSec); }

void BM_HistoryCsvDayRatio(benchmark::State& state) {
    History& h = history();
    ArchiveStore::set(h.st.get());
    const bool steps = state.range(0);
    int64_t b = h.mid(), e = h.mid() + 86400 * kSec - 1;
    double ours = 0, peer = 0;
    size_t bytes = 0, peerBytes = 0;
    for (auto _ : state) {
        double t0 = wall();
        std::vector<std::string> args{"history", "DAQ.RTMS.s1.ZONE1.VOLUME", "--since", at(b), "--until", at(e),
                                      "--csv", "--utc"};
        if (steps) args.insert(args.end(), {"--step", "1"});
        bytes = ctlHistoryCsv(args);
        double t1 = wall();
        peerBytes = sqliteCsv(h.db, "SELECT tm, val FROM v WHERE arch=0 AND tm BETWEEN ?1 AND ?2 ORDER BY tm", {b, e});
        double t2 = wall();
        ours += t1 - t0;
        peer += t2 - t1;
    }
    ArchiveStore::set(nullptr);
    state.counters["ours_ms"] = ours / state.iterations() * 1e3;
    state.counters["peer_ms"] = peer / state.iterations() * 1e3;
    state.counters["ratio"] = ours / peer;
    state.counters["csv_kB"] = bytes / 1024.0;
    state.counters["peer_csv_kB"] = peerBytes / 1024.0;
}

// 200 attributes of one day at 1 s, in both stores.
struct Many {
    static constexpr int kAttrs = 200;
    int64_t t0;
    std::string ours, plain;
    std::unique_ptr<ArchiveStore> st;
    sqlite3* db = nullptr;
    Many() {
        t0 = startOf(3);
        ours = tmpDir() + "/many.db";
        plain = tmpDir() + "/plain-many.db";
        rmFile(ours);
        ArchiveStore::Options o;
        o.writer = false;
        st = std::make_unique<ArchiveStore>(ours, o);
        std::vector<int> ids;
        for (int a = 0; a < kAttrs; a++)
            ids.push_back(st->archOpen("DAQ.RTMS.s" + std::to_string(a) + ".ZONE1.VOLUME", TFld::Integer, kSec,
                                       true, false));
        db = plainDb(plain);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO v VALUES(?,?,?)", -1, &ins, nullptr);
        fprintf(stderr, "building a day of %d attributes at 1 s in both stores...\n", kAttrs);
        exec(db, "BEGIN");
        for (int64_t s = 0; s < 86400; s++) {
            for (int a = 0; a < kAttrs; a++) {
                long long v = (a * 7 + s) % 13;
                st->put(ids[a], TVariant(v), t0 + s * kSec);
                sqlite3_bind_int64(ins, 1, a);
                sqlite3_bind_int64(ins, 2, t0 + s * kSec);
                sqlite3_bind_int64(ins, 3, v);
                sqlite3_step(ins);
                sqlite3_reset(ins);
            }
            if (s % 300 == 299) st->flush(true);
        }
        st->flush(true);
        exec(db, "COMMIT");
        sqlite3_finalize(ins);
    }
    ~Many() {
        st.reset();
        sqlite3_close(db);
        rmFile(ours);
        rmFile(plain);
    }
};

void BM_History200At60Ratio(benchmark::State& state) {
    static Many m;
    ArchiveStore::set(m.st.get());
    int64_t b = m.t0, e = m.t0 + 86400 * kSec - 1;
    double ours = 0, peer = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        double t0 = wall();
        bytes = ctlHistoryCsv({"history", "DAQ.RTMS.s*.ZONE1.VOLUME", "--since", at(b), "--until", at(e), "--step",
                               "60", "--csv", "--utc"});
        double t1 = wall();
        sqliteCsv(m.db,
                  "SELECT arch, tm / 60000000, sum(val), count(*) FROM v WHERE arch BETWEEN 0 AND 199 AND tm "
                  "BETWEEN ?1 AND ?2 GROUP BY arch, tm / 60000000",
                  {b, e});
        double t2 = wall();
        ours += t1 - t0;
        peer += t2 - t1;
    }
    ArchiveStore::set(nullptr);
    state.counters["ours_ms"] = ours / state.iterations() * 1e3;
    state.counters["peer_ms"] = peer / state.iterations() * 1e3;
    state.counters["ratio"] = ours / peer;
    state.counters["csv_kB"] = bytes / 1024.0;
}

void BM_CrashLoss(benchmark::State& state) {
    std::mt19937 rng(std::random_device{}());
    double maxLoss = 0, sumLoss = 0;
    int runs = 0;
    for (auto _ : state) {
        std::string f = tmpDir() + "/crash.db";
        rmFile(f);
        auto* lastPut = static_cast<std::atomic<int64_t>*>(mmap(nullptr, sizeof(std::atomic<int64_t>),
                                                                PROT_READ | PROT_WRITE,
                                                                MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        new (lastPut) std::atomic<int64_t>(0);
        const int readers = int(state.range(0));
        pid_t pid = fork();
        if (pid == 0) {
            ArchiveStore st(f);
            int a = st.archOpen("A", TFld::Integer, kSec, false, true);
            if (readers) {
                // A long history beside it, read whole over and over by `readers` clients.
                int b = st.archOpen("B", TFld::Integer, kSec, true, false);
                int64_t t0 = startOf(40);
                for (int64_t i = 0; i < 3000000; i++) {
                    st.put(b, TVariant((long long)(i % 100)), t0 + i * kSec);
                    if (i % 300000 == 299999) st.flush(true);
                }
                st.flush(true);
                for (int r = 0; r < readers; r++)
                    std::thread([&st] {
                        std::vector<ArchVal> v;
                        while (true) st.read("B", INT64_MIN, INT64_MAX, v);
                    }).detach();
            }
            for (long long i = 0;; i++) {
                int64_t tm = TSYS::curTime();
                st.put(a, TVariant(i), tm);
                lastPut->store(tm);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        while (lastPut->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500 + rng() % 1000));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ArchiveStore::Options o;
        o.writer = false;
        int64_t lastStored = 0;
        {
            ArchiveStore st(f, o);
            std::vector<ArchVal> v;
            st.read("A", INT64_MIN, INT64_MAX, v);
            if (!v.empty()) lastStored = v.back().tm;
        }
        double loss = (lastPut->load() - lastStored) / 1000.0;
        maxLoss = std::max(maxLoss, loss);
        sumLoss += loss;
        runs++;
        munmap(lastPut, sizeof(std::atomic<int64_t>));
        rmFile(f);
    }
    state.counters["max_loss_ms"] = maxLoss;
    state.counters["mean_loss_ms"] = runs ? sumLoss / runs : 0;
}

}  // namespace

// Arg: clients reading a long history over and over meanwhile.
BENCHMARK(BM_CrashLoss)->Arg(0)->Arg(4)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveIngest)->Arg(600)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteIngest)->Arg(120)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveDayRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryRequestDay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteDayRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryCsvDayRatio)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_History200At60Ratio)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
