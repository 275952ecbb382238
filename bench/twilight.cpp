// Twilight calculator speed and accuracy, beside libnova.
//
// One iteration is one day: our calculator computes the eight events of the day (setDate + calc), and
// libnova computes the same day with ln_get_solar_rst_horizon for the four horizons (-0.8333, -6, -12
// and -18 degrees, rise and set each). Both cycle through the days of 2024 at one place (Moscow).
//
// After the run the two are compared over that whole year: the largest difference in minutes between
// the clock times they give for the same event, and how many events one of them has and the other not
// (close to the polar limits of each twilight).
#include "twilight.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#ifdef HAVE_LIBNOVA
#include <libnova/julian_day.h>
#include <libnova/solar.h>
#endif

namespace {

constexpr double kLat = 55.753215;
constexpr double kLon = 37.622504;
constexpr double kTz = 3;
constexpr int kYear = 2024;

struct Date {
    int year, month, day;
};

// The calendar days of the year, stepped through the calendar.
std::vector<Date> daysOfYear(int year) {
    std::vector<Date> days;
    for (int month = 1; month <= 12; ++month)
        for (int day = 1; day <= 31; ++day)
            if (dateTest(year, month, day) == 0) days.push_back({year, month, day});
    return days;
}

const std::vector<Date> &days() {
    static const std::vector<Date> list = daysOfYear(kYear);
    return list;
}

void BM_TwilightDay(benchmark::State &state) {
    TWILIGHT::twilight calc(kLat, kLon, kTz);
    const std::vector<Date> &list = days();
    size_t i = 0;
    for (auto _ : state) {
        const Date &d = list[i];
        calc.setDate(d.year, d.month, d.day);
        benchmark::DoNotOptimize(calc.calc());
        benchmark::DoNotOptimize(calc.getTl()->setAstronomical);
        if (++i == list.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["events"] = 8;
}
BENCHMARK(BM_TwilightDay)->Name("twilight_calc/day");

#ifdef HAVE_LIBNOVA

constexpr double kHorizons[4] = {LN_SOLAR_STANDART_HORIZON, LN_SOLAR_CIVIL_HORIZON, LN_SOLAR_NAUTIC_HORIZON,
                                 LN_SOLAR_ASTRONOMICAL_HORIZON};
const char *const kHorizonNames[4] = {"official", "civil", "nautical", "astronomical"};

// Julian day of the local midnight that starts the date: libnova then gives that local day's events.
double localMidnight(const Date &d) {
    ln_date date{d.year, d.month, d.day, 0, 0, 0.0};
    return ln_get_julian_day(&date) - kTz / 24.0;
}

// Local clock time of a libnova event, in minutes after midnight.
double localMinutes(double jd) {
    const double days = jd + 0.5 + kTz / 24.0;
    return (days - std::floor(days)) * 1440.0;
}

double ourMinutes(const TWILIGHT::twilight::tlTime &t) { return t.hour * 60.0 + t.min + t.sec / 60.0; }

// Distance of two clock times, across midnight where that is shorter.
double clockDistance(double a, double b) {
    const double d = std::fabs(a - b);
    return d > 720 ? 1440 - d : d;
}

struct Accuracy {
    double maxDiff = 0;  // minutes
    Date maxDate{};
    const char *maxEventHorizon = "";
    const char *maxEvent = "";
    double maxByHorizon[4] = {};
    int compared = 0;
    int mismatches = 0;  // one side has the event, the other does not
};

Accuracy compareYear() {
    Accuracy acc;
    TWILIGHT::twilight calc(kLat, kLon, kTz);
    ln_lnlat_posn observer{kLon, kLat};  // libnova: east positive, like ours
    for (const Date &d : days()) {
        calc.setDate(d.year, d.month, d.day);
        calc.calc();
        const TWILIGHT::twilight::tlData *tl = calc.getTl();
        const TWILIGHT::twilight::tlTime *rise[4] = {&tl->riseOfficial, &tl->riseCivil, &tl->riseNautical,
                                                     &tl->riseAstronomical};
        const TWILIGHT::twilight::tlTime *set[4] = {&tl->setOfficial, &tl->setCivil, &tl->setNautical,
                                                    &tl->setAstronomical};
        for (int h = 0; h < 4; ++h) {
            ln_rst_time rst;
            const bool theirs =
                ln_get_solar_rst_horizon(localMidnight(d), &observer, kHorizons[h], &rst) == 0;
            const struct {
                const TWILIGHT::twilight::tlTime *ours;
                double theirs;
                const char *what;
            } events[2] = {{rise[h], rst.rise, "rise"}, {set[h], rst.set, "set"}};
            for (const auto &e : events) {
                const bool ours = e.ours->hour >= 0;
                if (ours != theirs) {
                    ++acc.mismatches;
                    continue;
                }
                if (!ours) continue;
                ++acc.compared;
                const double diff = clockDistance(ourMinutes(*e.ours), localMinutes(e.theirs));
                if (diff > acc.maxByHorizon[h]) acc.maxByHorizon[h] = diff;
                if (diff > acc.maxDiff) {
                    acc.maxDiff = diff;
                    acc.maxDate = d;
                    acc.maxEvent = e.what;
                    acc.maxEventHorizon = kHorizonNames[h];
                }
            }
        }
    }
    return acc;
}

const Accuracy &accuracy() {
    static const Accuracy acc = compareYear();
    return acc;
}

void BM_LibnovaDay(benchmark::State &state) {
    ln_lnlat_posn observer{kLon, kLat};
    std::vector<double> midnights;
    for (const Date &d : days()) midnights.push_back(localMidnight(d));
    size_t i = 0;
    for (auto _ : state) {
        for (double horizon : kHorizons) {
            ln_rst_time rst;
            benchmark::DoNotOptimize(ln_get_solar_rst_horizon(midnights[i], &observer, horizon, &rst));
            benchmark::DoNotOptimize(rst);
        }
        if (++i == midnights.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["events"] = 8;
    state.counters["maxDiffMin"] = accuracy().maxDiff;
    state.counters["mismatches"] = accuracy().mismatches;
}
BENCHMARK(BM_LibnovaDay)->Name("libnova_rst_4_horizons/day");

void printAccuracy() {
    const Accuracy &acc = accuracy();
    std::printf("\nAccuracy against libnova, every day of %d at %.6f N %.6f E, UTC%+g: %d events compared\n",
                kYear, kLat, kLon, kTz, acc.compared);
    std::printf("  largest difference: %.2f min (%s %s on %d-%02d-%02d)\n", acc.maxDiff, acc.maxEventHorizon,
                acc.maxEvent, acc.maxDate.year, acc.maxDate.month, acc.maxDate.day);
    for (int h = 0; h < 4; ++h)
        std::printf("  %-12s largest difference %.2f min\n", kHorizonNames[h], acc.maxByHorizon[h]);
    std::printf("  events only one of the two gives (near the polar limit of a twilight): %d\n",
                acc.mismatches);
}

#else

void printAccuracy() {
    std::printf("\nlibnova not found at build time: no peer figures, no accuracy comparison\n");
}

#endif

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printAccuracy();
    return 0;
}
