// Charts the station draws as SVG: a time axis and a value axis with its unit, several series
// with a legend, gaps where nothing arrived, marked moments (sun events), and hover values
// (each column of the plot carries a <title> with the time and every series' value there), so
// a chart reads without any script and nothing is loaded from outside the station.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace daqweb {

struct ChartSeries {
    std::string name;
    // (time in microseconds, value); a NaN value is a gap (a step in which nothing arrived).
    std::vector<std::pair<int64_t, double>> pts;
};

struct ChartMark {
    int64_t tm;
    std::string label;
};

struct Chart {
    std::string title, unit;
    int64_t from = 0, to = 0;  // the time axis, microseconds
    std::vector<ChartSeries> series;
    std::vector<ChartMark> marks;
    bool steps = false;      // a value holds until the next one (a schedule), not a line between
    bool zeroBased = false;  // the value axis starts at 0 (counts, percentages)
    double fixedMax = 0;     // > 0: the value axis ends there
    int width = 960, height = 320;
    std::string cssClass = "trend";
};

std::string chartSvg(const Chart& c);

// Value-axis ticks: a "nice" step (1, 2 or 5 times a power of ten) giving 4 to 8 ticks over lo..hi.
double niceStep(double span, int ticks = 6);
// Time-axis tick step in seconds for a span of `seconds`: 1, 5, 10, 15, 30 min, 1, 2, 3, 6, 12 h,
// 1, 2, 7 d, the first that gives at most 10 ticks.
int64_t timeTickStep(int64_t seconds);

}  // namespace daqweb
