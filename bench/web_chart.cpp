// The chart of 7 days x 16 zones at 60 s steps (10080 steps a zone), as the history page and an
// RTMS controller's zone trends draw it.
// - BM_ChartSvg: the station drawing the chart (SVG text) from the series, beside
//   BM_PrintPointsFloor: printing the same points' coordinates alone, the least any drawing of
//   every point costs.
// - Then, in headless Chromium (where installed): time from opening the page to its first drawn
//   frame, for the 7-day chart, a 1-hour chart (16 x 60 steps) and the same page with no chart
//   (the browser's floor), the median of 5 loads each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "browser_cdp.h"
#include "web/charts.h"

namespace {

daqweb::ChartSpec spec(int steps) {
    daqweb::ChartSpec c;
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

const daqweb::ChartSpec& week() {
    static daqweb::ChartSpec c = spec(10080);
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
    const daqweb::ChartSpec& c = week();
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

// Milliseconds from opening `file` to its first frame drawn: the median of 5 loads.
double firstDraw(browsertest::Browser& b, const std::string& file) {
    std::vector<double> t;
    for (int i = 0; i < 5; i++) {
        browsertest::Tab tab(b);
        tab.open("file://" + file);
        nlohmann::json v = tab.eval(
            "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now()))))");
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
        std::ofstream(f) << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>svg{max-width:100%;height:auto}"
                            "</style></head><body><h1>History</h1>"
                         << body << "</body></html>\n";
        return f;
    };
    std::string weekPage = page("week", daqweb::chartSvg(week()));
    std::string hourPage = page("hour", daqweb::chartSvg(spec(60)));
    std::string nonePage = page("none", "<p>no chart</p>");
    try {
        browsertest::Browser b(dir + "/profile");
        double w = firstDraw(b, weekPage), h = firstDraw(b, hourPage), n = firstDraw(b, nonePage);
        printf("Chromium, time to first draw (median of 5): 7 d x 16 zones at 60 s %.0f ms; 1 h x 16 zones "
               "%.0f ms; the page with no chart (floor) %.0f ms; page size %.2f MB\n",
               w, h, n, std::filesystem::file_size(weekPage) / 1e6);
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
