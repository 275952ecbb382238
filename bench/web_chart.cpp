// The chart of 7 days x 16 zones at 60 s steps (10080 steps a zone), as the history page and an
// RTMS controller's zone trends draw it.
// - BM_ChartSvg: the station drawing the chart (SVG text) from the series, beside
//   BM_PrintPointsFloor: printing the same points' coordinates alone, the least any drawing of
//   every point costs.
// - BM_HistoryPage: the whole history page (/history?node=DAQ.RTMS.c1&attrs=ZONE*.VOLUME&range=7d
//   &step=60: the chart and the table) from a station that answers the pattern's lists and the 16
//   history requests with 10080 steps each, beside BM_HistoryRequestsFloor: those requests alone,
//   answered and parsed.
// - Then, in headless Chromium (where installed): time from opening a page to its first drawn
//   frame, for that history page, the 7-day chart alone, a 1-hour chart (16 x 60 steps) and a page
//   with no chart (the browser's floor), the median of 5 loads each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "browser_cdp.h"
#include "oscada/xml.h"
#include "web/app.h"
#include "web/assets.h"
#include "web/charts.h"

namespace {

daqweb::Chart zonesChart(int steps) {
    daqweb::Chart c;
    c.title = "Volume per interval by zone";
    c.unit = "veh";
    c.zeroBased = true;
    c.to = 1767225600LL * 1000000;
    c.from = c.to - steps * 60LL * 1000000;
    for (int z = 0; z < 16; z++) {
        daqweb::ChartSeries s{"ZONE" + std::to_string(z + 1), {}};
        s.pts.reserve(steps);
        for (int i = 0; i < steps; i++) {
            double day = std::sin(i * 2 * M_PI / 1440.0);
            // A gap of an hour each day in zone 3 (a sensor down).
            double v = (z == 2 && i % 1440 < 60) ? NAN : 20 + 15 * day + (i * 7 + z * 13) % 5;
            s.pts.emplace_back(c.from + i * 60LL * 1000000, v);
        }
        c.series.push_back(std::move(s));
    }
    return c;
}

const daqweb::Chart& week() {
    static daqweb::Chart c = zonesChart(10080);
    return c;
}

void BM_ChartSvg(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        std::string svg = daqweb::chartSvg(week());
        bytes = svg.size();
        benchmark::DoNotOptimize(svg.data());
    }
    state.counters["svg_bytes"] = (double)bytes;
}
BENCHMARK(BM_ChartSvg)->Unit(benchmark::kMillisecond);

void BM_PrintPointsFloor(benchmark::State& state) {
    const daqweb::Chart& c = week();
    for (auto _ : state) {
        std::string o;
        char b[48];
        for (auto& s : c.series)
            for (auto& p : s.pts) {
                int n = snprintf(b, sizeof(b), "L%.1f,%.1f", (p.first - c.from) / 1e6 / 630.0, p.second);
                o.append(b, n);
            }
        benchmark::DoNotOptimize(o.data());
    }
}
BENCHMARK(BM_PrintPointsFloor)->Unit(benchmark::kMillisecond);

// A station of one RTMS controller with 16 zones whose VOLUME has 10080 steps of history: the
// answers to the requests the history page makes.
std::string fakeStation(const std::string& text) {
    OSCADA::XMLNode r;
    r.load(text);
    std::string path = r.attr("path"), node = r.attr("node");
    r.setAttr("rez", "0");
    if (path == "/serv/nodes" && node == "DAQ.RTMS.c1")
        for (int z = 1; z <= 16; z++)
            r.childAdd("el")->setAttr("grp", "prm_")->setAttr("id", "ZONE" + std::to_string(z));
    else if (path == "/serv/attr")
        r.childAdd("a")->setAttr("id", "VOLUME")->setAttr("tp", "int")->setAttr("tm", "1")->setText("5");
    else if (path == "/serv/hist") {
        int64_t beg = std::stoll(r.attr("beg")), step = std::stoll(r.attr("step"));
        beg -= beg % step;
        std::string rows;
        rows.reserve(10081 * 40);
        for (int i = 0; i <= 10080; i++) {
            int v = 20 + (i * 7) % 15;
            rows += std::to_string(beg + i * step) + "\t1\t" + std::to_string(v) + "\t" + std::to_string(v) +
                    "\t" + std::to_string(v) + "\t" + std::to_string(v) + "\n";
        }
        r.setAttr("rows", "steps")->setAttr("tp", "int")->setText(rows);
    } else {
        r.setAttr("rez", "2")->setText("no such entry");
    }
    return r.save();
}

daqweb::WebApp& app() {
    static daqweb::WebApp a = [] {
        daqweb::WebApp::Options opt;
        opt.startToken = "bench";
        return daqweb::WebApp(
            daqweb::StationLink(fakeStation),
            [](const std::string&, const std::string&, const std::string&, int) { return true; }, opt);
    }();
    return a;
}

daqweb::HttpRequest historyRequest() {
    daqweb::HttpRequest r;
    r.method = "GET";
    r.path = "/history";
    r.query = {{"node", "DAQ.RTMS.c1"}, {"attrs", "ZONE*.VOLUME"}, {"range", "7d"}, {"step", "60"}};
    r.headers["authorization"] = "Bearer bench";
    r.headers["host"] = "127.0.0.1";
    return r;
}

void BM_HistoryPage(benchmark::State& state) {
    daqweb::HttpRequest r = historyRequest();
    size_t bytes = 0;
    for (auto _ : state) {
        daqweb::HttpResponse resp = app().handle(r);
        if (resp.status != 200) state.SkipWithError(resp.body.substr(0, 200).c_str());
        bytes = resp.body.size();
        benchmark::DoNotOptimize(resp.body.data());
    }
    state.counters["page_bytes"] = (double)bytes;
}
BENCHMARK(BM_HistoryPage)->Unit(benchmark::kMillisecond);

void BM_HistoryRequestsFloor(benchmark::State& state) {
    for (auto _ : state) {
        OSCADA::XMLNode l;
        l.load(fakeStation("<get node='DAQ.RTMS.c1' path='/serv/nodes' user='root'/>"));
        for (int z = 1; z <= 16; z++) {
            std::string a = "DAQ.RTMS.c1.ZONE" + std::to_string(z);
            OSCADA::XMLNode at, h;
            at.load(fakeStation("<get node='" + a + "' path='/serv/attr' user='root'/>"));
            h.load(fakeStation(
                "<get node='DAQ' path='/serv/hist' arch='" + a +
                ".VOLUME' beg='1766620800000000' end='1767225600000000' step='60000000' user='root'/>"));
            benchmark::DoNotOptimize(h.text().data());
        }
    }
}
BENCHMARK(BM_HistoryRequestsFloor)->Unit(benchmark::kMillisecond);

// Milliseconds from opening `file` to its first frame drawn: the median of 5 loads.
double firstDraw(browsertest::Browser& b, const std::string& file) {
    std::vector<double> t;
    for (int i = 0; i < 5; i++) {
        browsertest::Tab tab(b);
        tab.open("file://" + file);
        nlohmann::json v = tab.eval(
            "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
            "r(performance.now()))))");
        t.push_back(v.get<double>());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void browserRun() {
    if (browsertest::findChromium().empty()) {
        printf("chromium is not installed: no time to first draw\n");
        return;
    }
    char tmpl[] = "/tmp/bench-web-chart-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    auto page = [&](const std::string& name, const std::string& body) {
        std::string f = dir + "/" + name + ".html";
        std::ofstream(f)
            << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>svg{max-width:100%;height:auto}"
               "</style></head><body><h1>History</h1>"
            << body << "</body></html>\n";
        return f;
    };
    // The history page as served, with its style sheet inline (a file page cannot fetch it).
    std::string hist = app().handle(historyRequest()).body, type, css;
    daqweb::staticAsset("/static/style.css", type, css);
    const std::string link = "<link rel=\"stylesheet\" href=\"/static/style.css\">";
    size_t l = hist.find(link);
    if (l != std::string::npos) hist.replace(l, link.size(), "<style>" + css + "</style>");
    std::string histPage = dir + "/history.html";
    std::ofstream(histPage) << hist;
    std::string weekPage = page("week", daqweb::chartSvg(week()));
    std::string hourPage = page("hour", daqweb::chartSvg(zonesChart(60)));
    std::string nonePage = page("none", "<p>no chart</p>");
    try {
        browsertest::Browser b(dir + "/profile");
        double p = firstDraw(b, histPage), w = firstDraw(b, weekPage), h = firstDraw(b, hourPage),
               n = firstDraw(b, nonePage);
        printf(
            "Chromium, time to first draw (median of 5): the history page of 7 d x 16 zones at 60 s %.0f ms "
            "(%.2f MB); its chart alone %.0f ms (%.2f MB); 1 h x 16 zones %.0f ms; a page with no chart "
            "(floor) %.0f ms\n",
            p, std::filesystem::file_size(histPage) / 1e6, w, std::filesystem::file_size(weekPage) / 1e6, h,
            n);
    } catch (const std::exception& e) {
        printf("headless Chromium failed: %s\n", e.what());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    browserRun();
    return 0;
}
