// The web page's cost on the station, beside its floor.
//
// A station of 200 controllers (one module, each controller with two parameters of two attributes).
// - BM_StationPage: the station page ("/") rendered by the web application, as the server does for
//   a browser: one list request per module and three reads per controller (status, running,
//   enabled: its state word), then the HTML.
// - BM_LiveUpdate: the request the station page's script makes every second (/api/live with each
//   controller's status and state). Its CPU time per call is the station's share of a core for
//   one open page: CPU / 1 s (the counter core_share).
// - BM_RequestFloor, BM_LiveFloor: the same control requests the page and the refresh make, sent
//   straight to the request processing and parsed, with no HTML or JSON: the floor any page over
//   this interface sits on.
#include <benchmark/benchmark.h>

#include "hostint.h"
#include "web/app.h"

using namespace OSCADA;

namespace {

class BenchType : public TTypeDAQ {
public:
    BenchType() : TTypeDAQ("Bench") {
        fldAdd(new TFld("PRM_BD", "Parameters table", TFld::String, TFld::NoFlag, "30", "prm"));
        tpParmAdd("std", "PRM_BD", "Standard");
    }

protected:
    TController* ContrAttach(const std::string& id, const std::string& db) override {
        return new TController(id, db, this);
    }
};

struct Station {
    Station() {
        if (!Mess) Mess = new TMess();
        Mess->setPrintLevel(8);
        sys = new TSYS();
        sys->daq().at().modAdd(new BenchType());
        TTypeDAQ& tp = sys->daq().at().at("Bench").at();
        for (int i = 0; i < 200; i++) {
            std::string id = "c" + std::to_string(i);
            tp.add(id);
            tp.at(id).at().setName("Controller " + std::to_string(i));
            if (i % 2) tp.at(id).at().start();
        }
        daqweb::WebApp::Options opt;
        opt.startToken = "bench";
        app = new daqweb::WebApp(
            daqweb::StationLink(processRequest),
            [](const std::string&, const std::string&, const std::string&, int) { return true; }, opt);
    }
    TSYS* sys;
    daqweb::WebApp* app;
};

Station& station() {
    static Station st;
    return st;
}

daqweb::HttpRequest request(const std::string& path) {
    daqweb::HttpRequest r;
    r.method = "GET";
    r.path = path;
    r.headers["authorization"] = "Bearer bench";
    r.headers["host"] = "127.0.0.1";
    return r;
}

void BM_StationPage(benchmark::State& state) {
    Station& st = station();
    daqweb::HttpRequest r = request("/");
    size_t bytes = 0;
    for (auto _ : state) {
        daqweb::HttpResponse resp = st.app->handle(r);
        if (resp.status != 200) state.SkipWithError("the page failed");
        bytes = resp.body.size();
        benchmark::DoNotOptimize(resp.body.data());
    }
    state.counters["page_bytes"] = (double)bytes;
}
BENCHMARK(BM_StationPage)->Unit(benchmark::kMillisecond);

void BM_LiveUpdate(benchmark::State& state) {
    Station& st = station();
    daqweb::HttpRequest r = request("/api/live");
    for (int i = 0; i < 200; i++) {
        r.query.emplace_back("get", "DAQ.Bench.c" + std::to_string(i) + "/cntr/st/status");
        r.query.emplace_back("state", "DAQ.Bench.c" + std::to_string(i));
    }
    for (auto _ : state) {
        daqweb::HttpResponse resp = st.app->handle(r);
        if (resp.status != 200) state.SkipWithError("the update failed");
        benchmark::DoNotOptimize(resp.body.data());
    }
    state.counters["core_share"] = benchmark::Counter(
        (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LiveUpdate)->Unit(benchmark::kMillisecond);

// The control requests of one refresh: per controller its status for the status cell, and
// status, running and enabled for its state word.
void BM_LiveFloor(benchmark::State& state) {
    station();
    for (auto _ : state) {
        for (int i = 0; i < 200; i++) {
            std::string n = "DAQ.Bench.c" + std::to_string(i);
            for (const char* p :
                 {"/cntr/st/status", "/cntr/st/status", "/cntr/st/run_st", "/cntr/st/en_st"}) {
                XMLNode a;
                a.load(processRequest("<get node='" + n + "' path='" + p + "' user='root'/>"));
                benchmark::DoNotOptimize(a.text().data());
            }
        }
    }
    state.counters["core_share"] = benchmark::Counter(
        (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LiveFloor)->Unit(benchmark::kMillisecond);

void BM_RequestFloor(benchmark::State& state) {
    station();
    for (auto _ : state) {
        XMLNode rep;
        rep.load(processRequest("<get node='DAQ.Bench' path='/cntr/cntr' user='root'/>"));
        for (int i = 0; i < 200; i++) {
            std::string n = "DAQ.Bench.c" + std::to_string(i);
            XMLNode a, b, c;
            a.load(processRequest("<get node='" + n + "' path='/cntr/st/status' user='root'/>"));
            b.load(processRequest("<get node='" + n + "' path='/cntr/st/run_st' user='root'/>"));
            c.load(processRequest("<get node='" + n + "' path='/cntr/st/en_st' user='root'/>"));
            benchmark::DoNotOptimize(a.text().data());
        }
    }
}
BENCHMARK(BM_RequestFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
