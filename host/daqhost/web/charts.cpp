// Server-drawn SVG charts: see charts.h.
#include "charts.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>

#include "app.h"
#include "lang.h"

namespace daqweb {

namespace {

// A series takes colour i % 16 at each place that draws it, so this list and that number must
// change together. The seventeenth series gets the first colour again.
const char* const kColours[] = {"#1d5fa8", "#d1495b", "#2e933c", "#edae49", "#7a4fa3", "#00798c",
                                "#8c564b", "#e377c2", "#555555", "#9abd2d", "#17becf", "#ff7f0e",
                                "#003d5b", "#a4036f", "#5c8001", "#c06c00"};

std::string f1(double v) {
    char b[32];
    snprintf(b, sizeof(b), "%.1f", v);
    return b;
}

std::string valueText(double v) {
    char b[32];
    if (std::fabs(v) >= 1000 || v == std::floor(v))
        snprintf(b, sizeof(b), "%.0f", v);
    else
        snprintf(b, sizeof(b), "%.4g", v);
    return b;
}

// The moment is in microseconds but the span is in seconds. The span only picks the format, so
// callers pass 0 to get the time alone and three days to get the date with it. In the long format
// a local midnight shows just the date.
std::string timeLabel(int64_t us, int64_t span) {
    time_t t = (time_t)(us / 1000000);
    struct tm lt {};
    localtime_r(&t, &lt);
    char b[32];
    strftime(b, sizeof(b), span > 2 * 86400 ? "%d.%m %H:%M" : "%H:%M", &lt);
    if (span > 2 * 86400 && lt.tm_hour == 0 && lt.tm_min == 0) strftime(b, sizeof(b), "%d.%m", &lt);
    return b;
}

}  // namespace

double niceStep(double span, int ticks) {
    // Zero, negative, infinite and NaN spans give 1, so the caller can divide by the step and loop
    // with it.
    if (!(span > 0) || !std::isfinite(span)) return 1;
    // p is the power of ten at or below the raw step. A span of 100 with 6 ticks gives raw 16.7
    // and p 10, and the first multiple that reaches raw is 20.
    double raw = span / ticks, p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    return 10 * p;
}

int64_t timeTickStep(int64_t seconds) {
    static const int64_t steps[] = {60,    300,   600,   900,   1800,   3600,  7200,
                                    10800, 21600, 43200, 86400, 172800, 604800};
    // The division drops the remainder. A day has 12 steps of 7200 s, which is too many, but 8 of
    // 10800 s, so it gets a tick every 3 hours.
    for (int64_t s : steps)
        if (seconds / s <= 10) return s;
    // Past the table the step grows by whole weeks: 90 days hold 12 full weeks, and 12 / 10 + 1
    // makes it two weeks.
    return 604800 * ((seconds / 604800) / 10 + 1);
}

std::string chartSvg(const Chart& c) {
    const double W = c.width, H = c.height, L = 64, R = 16, T = 28, B = 44;
    const double pw = W - L - R, ph = H - T - B;
    // An empty or reversed range becomes one second long, since X divides by to - from.
    int64_t from = c.from, to = c.to > c.from ? c.to : c.from + 1000000;
    // The value range over what is shown.
    double lo = INFINITY, hi = -INFINITY;
    size_t points = 0;
    for (auto& s : c.series)
        for (auto& p : s.pts)
            if (std::isfinite(p.second) && p.first >= from && p.first <= to) {
                lo = std::min(lo, p.second);
                hi = std::max(hi, p.second);
                points++;
            }
    // Without a value lo and hi are still infinite, and the axis arithmetic below needs finite
    // ends.
    if (!points) lo = 0, hi = 1;
    if (c.zeroBased) lo = std::min(lo, 0.0);
    // This can only raise the top: values above fixedMax still extend the axis, so they stay
    // inside the plot.
    if (c.fixedMax > 0) hi = std::max(hi, c.fixedMax);
    // A flat series would otherwise make Y divide by zero.
    if (hi == lo) hi = lo + 1;
    double vstep = niceStep(hi - lo);
    // Both ends move outwards to whole steps, so that grid lines fall on the plot's edges. Values
    // from 3.2 to 9.7 give a step of 2 and an axis from 2 to 10.
    lo = std::floor(lo / vstep) * vstep;
    hi = std::ceil(hi / vstep) * vstep;
    auto X = [&](int64_t t) { return L + pw * double(t - from) / double(to - from); };
    // SVG's y grows downwards, hence the 1 - ...: lo lands on the bottom edge and hi on the top
    // one.
    auto Y = [&](double v) { return T + ph * (1 - (v - lo) / (hi - lo)); };

    std::string o = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart " + html(c.cssClass) +
                    "\" viewBox=\"0 0 " + f1(W) + " " + f1(H) + "\" width=\"" + f1(W) + "\" height=\"" +
                    f1(H) + "\" role=\"img\" aria-label=\"" + html(c.title) + "\" data-series=\"" +
                    std::to_string(c.series.size()) + "\" data-points=\"" + std::to_string(points) + "\">";
    o += "<title>" + html(c.title) + "</title>";
    o += "<rect class=\"plot\" x=\"" + f1(L) + "\" y=\"" + f1(T) + "\" width=\"" + f1(pw) + "\" height=\"" +
         f1(ph) + "\" fill=\"#fbfcfe\" stroke=\"#c9d0da\"/>";
    // Value axis: grid lines, numbers and the unit.
    o += "<g class=\"yaxis\" font-size=\"11\" fill=\"#4a5360\" text-anchor=\"end\">";
    // Repeated adding gathers rounding error, and the half step of tolerance keeps the top line
    // from being lost to it. For the same reason a sum that is tiny against the step is printed as
    // 0.
    for (double v = lo; v <= hi + vstep / 2; v += vstep) {
        double y = Y(v);
        o += "<line x1=\"" + f1(L) + "\" x2=\"" + f1(L + pw) + "\" y1=\"" + f1(y) + "\" y2=\"" + f1(y) +
             "\" stroke=\"#e3e7ee\"/><text x=\"" + f1(L - 6) + "\" y=\"" + f1(y + 4) + "\">" +
             html(valueText(std::fabs(v) < vstep / 1e6 ? 0 : v)) + "</text>";
    }
    o += "<text class=\"unit\" x=\"" + f1(L - 6) + "\" y=\"" + f1(T - 10) + "\">" + html(c.unit) +
         "</text></g>";
    // Time axis: ticks on whole multiples of the tick step in local time.
    int64_t span = (to - from) / 1000000, tstep = timeTickStep(span);
    time_t f0 = (time_t)(from / 1000000);
    struct tm lt {};
    localtime_r(&f0, &lt);
    int64_t off = lt.tm_gmtoff;
    // The start is shifted to local time, taken to the next multiple of the step and shifted back.
    // At UTC+3 with a 6 h step, a start at 10:00 UTC is 13:00 local, so the first tick is 18:00
    // local, or 15:00 UTC. A tick exactly on the start is skipped.
    int64_t first = ((from / 1000000 + off) / tstep + 1) * tstep - off;
    o += "<g class=\"xaxis\" font-size=\"11\" fill=\"#4a5360\" text-anchor=\"middle\">";
    for (int64_t t = first; t * 1000000 <= to; t += tstep) {
        double x = X(t * 1000000);
        o += "<line x1=\"" + f1(x) + "\" x2=\"" + f1(x) + "\" y1=\"" + f1(T) + "\" y2=\"" + f1(T + ph + 4) +
             "\" stroke=\"#e3e7ee\"/><text x=\"" + f1(x) + "\" y=\"" + f1(T + ph + 17) + "\">" +
             html(timeLabel(t * 1000000, span)) + "</text>";
    }
    o += "<text x=\"" + f1(L + pw / 2) + "\" y=\"" + f1(H - 6) + "\">" +
         html(trf("time (%s to %s)", {timeLabel(from, 3 * 86400), timeLabel(to, 3 * 86400)})) + "</text></g>";
    // Marks (sun events).
    int nmark = 0;
    for (auto& m : c.marks) {
        if (m.tm < from || m.tm > to) continue;
        // nmark advances only for marks in range, so the labels that are really drawn alternate
        // between the two heights.
        double x = X(m.tm), ly = T + 11 + 12 * (nmark++ % 2);  // neighbours' labels on two lines
        o += "<g class=\"mark\"><line x1=\"" + f1(x) + "\" x2=\"" + f1(x) + "\" y1=\"" + f1(T) + "\" y2=\"" +
             f1(T + ph) + "\" stroke=\"#c06c00\" stroke-dasharray=\"4 3\"/><text x=\"" + f1(x + 3) +
             "\" y=\"" + f1(ly) + "\" font-size=\"10\" fill=\"#8a4d00\">" + html(m.label) + "</text><title>" +
             html(m.label + " " + timeLabel(m.tm, 0)) + "</title></g>";
    }
    // Series: one path each, broken at gaps.
    for (size_t i = 0; i < c.series.size(); i++) {
        const ChartSeries& s = c.series[i];
        std::string d;
        // True while the path can be continued from its last point. Clearing it makes the next
        // value start a new subpath with M, which is how gaps are left open.
        bool pen = false;
        auto draw = [&](const std::pair<int64_t, double>& p) {
            double x = X(p.first), y = Y(p.second);
            // A step runs level to the new time first and then jumps to the new value, so the old
            // value holds until that moment.
            if (pen && c.steps)
                d += "H" + f1(x) + "V" + f1(y);
            else
                d += (pen ? "L" : "M") + f1(x) + "," + f1(y);
            pen = true;
        };
        // Only values in range decide whether to thin. At the default width pw is 880, so thinning
        // starts above 3520 values; with fewer, four per column would save nothing.
        size_t inRange = 0;
        for (auto& p : s.pts) inRange += p.first >= from && p.first <= to;
        if (!c.steps && inRange > 4 * (size_t)pw) {
            // More values than pixel columns: per column its first, lowest, highest and last value
            // in time order draw the same line as every value would, at a fraction of the size.
            // A gap in a column breaks the line there.
            int cols = (int)pw;
            // k runs on through all the columns and never goes back, which relies on the values
            // being in time order.
            size_t k = 0;
            while (k < s.pts.size() && s.pts[k].first < from) k++;
            for (int col = 0; col < cols; col++) {
                // The end is exclusive, so the last column reaches to + 1 to take in a value
                // exactly at the end of the range.
                int64_t b = col + 1 == cols ? to + 1 : from + (to - from) * (col + 1) / cols;
                // These are indices into s.pts, and lo and hi hide the axis ends of the same name.
                // SIZE_MAX means that the column has no finite value yet.
                size_t first = SIZE_MAX, lo = 0, hi = 0, last = 0;
                bool gap = false;  // after a value of the column
                for (; k < s.pts.size() && s.pts[k].first < b; k++) {
                    if (!std::isfinite(s.pts[k].second)) {
                        if (first == SIZE_MAX)
                            pen = false;  // before the column's first value
                        else
                            gap = true;
                        continue;
                    }
                    if (first == SIZE_MAX) first = lo = hi = k;
                    if (s.pts[k].second < s.pts[lo].second) lo = k;
                    if (s.pts[k].second > s.pts[hi].second) hi = k;
                    last = k;
                }
                if (first != SIZE_MAX) {
                    // One value can fill several roles. Indices 10, 14, 10, 17 sort to 10, 10, 14,
                    // 17, and the repeated one is drawn once.
                    size_t idx[4] = {first, lo, hi, last};
                    std::sort(idx, idx + 4);
                    for (int j = 0; j < 4; j++)
                        if (!j || idx[j] != idx[j - 1]) draw(s.pts[idx[j]]);
                }
                // The pen is lifted only after the column's own values are drawn, so the break
                // shows before the next column.
                if (gap) pen = false;
            }
        } else
            for (auto& p : s.pts) {
                // Values outside the range lift the pen as gaps do, so no line runs in from beyond
                // the plot's edge.
                if (!std::isfinite(p.second) || p.first < from || p.first > to) {
                    pen = false;
                    continue;
                }
                draw(p);
            }
        // A value between two gaps (or alone) is no line: it gets a dot.
        std::string dots;
        // This goes over the full list, also when the path was thinned. Neighbours outside the
        // range count as gaps. Step charts need no dots because their values extend sideways.
        for (size_t k = 0; !c.steps && k < s.pts.size(); k++) {
            auto fine = [&](size_t n) {
                return std::isfinite(s.pts[n].second) && s.pts[n].first >= from && s.pts[n].first <= to;
            };
            if (fine(k) && (k == 0 || !fine(k - 1)) && (k + 1 == s.pts.size() || !fine(k + 1)))
                dots += "<circle cx=\"" + f1(X(s.pts[k].first)) + "\" cy=\"" + f1(Y(s.pts[k].second)) +
                        "\" r=\"2.5\"/>";
        }
        // The last value still holds at the end of the range, so its line runs to the right edge
        // unless a gap has ended it.
        if (c.steps && pen) d += "H" + f1(L + pw);
        o += "<path class=\"series\" data-name=\"" + html(s.name) + "\" d=\"" + d +
             "\" fill=\"none\" stroke=\"" + kColours[i % 16] + "\" stroke-width=\"1.5\"/>";
        if (!dots.empty())
            o += std::string("<g class=\"dots\" fill=\"") + kColours[i % 16] + "\">" + dots + "</g>";
    }
    // Hover: at most one column per 3 pixels, each with the values nearest its middle.
    if (points) {
        int cols = std::max(1, std::min(320, (int)(pw / 3)));
        // One position per series, kept from column to column. The columns' times only rise, so no
        // series is searched from its start again.
        std::vector<size_t> at(c.series.size(), 0);
        // A transparent fill still receives the pointer, which fill "none" would not, and the
        // browser then shows the rectangle's title.
        o += "<g class=\"hover\" fill=\"transparent\">";
        for (int k = 0; k < cols; k++) {
            int64_t a = from + (to - from) * k / cols, b = from + (to - from) * (k + 1) / cols,
                    mid = (a + b) / 2;
            std::string tip = timeLabel(mid, 0), vals;
            for (size_t i = 0; i < c.series.size(); i++) {
                auto& pts = c.series[i].pts;
                size_t& j = at[i];
                const std::pair<int64_t, double>* pick = nullptr;
                if (c.steps) {
                    // A value holds until the next one: the last at or before the middle.
                    while (j + 1 < pts.size() && pts[j + 1].first <= mid) j++;
                    if (j < pts.size() && pts[j].first <= mid) pick = &pts[j];
                } else {
                    // The value in the column nearest its middle.
                    while (j < pts.size() && pts[j].first < a) j++;
                    // The scan uses an index of its own and leaves j at the column's start. The
                    // end is inclusive, so a value on a border can serve both columns.
                    for (size_t k = j; k < pts.size() && pts[k].first <= b; k++)
                        if (std::isfinite(pts[k].second) &&
                            (!pick || std::llabs(pts[k].first - mid) < std::llabs(pick->first - mid)))
                            pick = &pts[k];
                }
                // A step chart may have picked a NaN, meaning a gap holds at this moment; the
                // series is then left out of the tip.
                if (pick && std::isfinite(pick->second))
                    vals += "\n" + c.series[i].name + ": " + valueText(pick->second) +
                            (c.unit.empty() ? "" : " " + c.unit);
            }
            if (vals.empty()) continue;
            o += "<rect x=\"" + f1(X(a)) + "\" y=\"" + f1(T) + "\" width=\"" + f1(X(b) - X(a)) +
                 "\" height=\"" + f1(ph) + "\"><title>" + html(tip + vals) + "</title></rect>";
        }
        o += "</g>";
    } else {
        o += "<text x=\"" + f1(L + pw / 2) + "\" y=\"" + f1(T + ph / 2) +
             "\" text-anchor=\"middle\" fill=\"#6b7480\">" + tr("no values in this range") + "</text>";
    }
    // Legend.
    o += "<g class=\"legend\" font-size=\"11\">";
    double lx = L;
    for (size_t i = 0; i < c.series.size(); i++) {
        o += "<rect x=\"" + f1(lx) + "\" y=\"8\" width=\"12\" height=\"4\" fill=\"" + kColours[i % 16] +
             "\"/><text x=\"" + f1(lx + 16) + "\" y=\"14\" fill=\"#1c2330\">" + html(c.series[i].name) +
             "</text>";
        // The text's width is unknown here and is estimated at 7 units per byte of the name, plus
        // 22 for the swatch and spacing. Once the next entry would start within 80 units of the
        // right edge the legend ends, though the remaining series are still drawn.
        lx += 22 + 7 * c.series[i].name.size();
        if (lx > W - 80) break;
    }
    o += "</g></svg>";
    return o;
}

}  // namespace daqweb
