// Twilight calculator: the Almanac for Computers sunrise/sunset algorithm for four zenith angles.
//
// Every installation must switch at the same second for the same place and date, so the numbers below
// are fixed: pi is 3.14159265 in every degree/radian conversion, the cosine of the zenith and the
// quotient that gives cos(H) are taken in long double, and the clock time is truncated, never rounded.
// What does not depend on the date or the place (the zenith cosines and the conversion factors) is
// computed once here rather than on every call.
#include "twilight.h"

#include <climits>
#include <cmath>
#include <ctime>

namespace {

constexpr double kPi = 3.14159265;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;

constexpr long double kPiL = 3.14159265L;

// Zenith angles in radians, in the order the events are computed: official (sunrise and sunset,
// 90 degrees 50 minutes for refraction and the sun's radius), civil, nautical, astronomical.
constexpr int kZeniths = 4;
constexpr long double kZenith[kZeniths] = {
    90.833333L * kPiL / 180.0L,
    96.0L * kPiL / 180.0L,
    102.0L * kPiL / 180.0L,
    108.0L * kPiL / 180.0L,
};
const long double kCosZenith[kZeniths] = {
    std::cos(kZenith[0]),
    std::cos(kZenith[1]),
    std::cos(kZenith[2]),
    std::cos(kZenith[3]),
};

// Beyond this many periods away from the range a value can only come from a nonsense place or offset
// (longitude 1e300, say); the stepping loops in wrap() would then run for ages or for ever.
constexpr double kFoldPeriods = 1000.0;

// Brings x into [0, period) the way the algorithm does it: whole periods are added while x is below 0,
// then taken away while x is at or above period (so a value that lands on period after the first loop
// still ends at 0). A value far out of range is first reduced with fmod, which is exact; NaN stays NaN.
inline double wrap(double x, double period) {
    if (std::fabs(x) > kFoldPeriods * period) x = std::fmod(x, period);
    while (x < 0) x += period;
    while (x >= period) x -= period;
    return x;
}

}  // namespace

int dateTest(int year, int month, int day) {
    if (year < 1900 || year > 3000) return -1;
    if (month < 1 || month > 12) return -1;
    if (day < 1 || day > 31) return -1;
    const int leap = (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 1 : 0;
    if (month == 2 && day - leap > 28) return -1;
    if ((month == 4 || month == 6 || month == 9 || month == 11) && day == 31) return -1;
    return 0;
}

int dayOfYear(int year, int month, int day) {
    const int n1 = (275 * month) / 9;
    const int n2 = (month + 9) / 12;
    const double n3 = 1 + std::floor((year - 4 * (year / 4) + 2) / 3.0);
    return day + static_cast<int>(n1 - n2 * n3) - 30;
}

std::string i2s0(int value, unsigned width) {
    std::string text = std::to_string(value);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
}

namespace TWILIGHT {

void twilight::tlTime::init() {
    hour = -1;
    min = 0;
    sec = 0;
}

void twilight::tlTime::clear() {
    hour = 0;
    min = 0;
    sec = 0;
}

void twilight::tlData::init() {
    yearDay = -1;
    for (tlTime *t : {&riseAstronomical, &riseNautical, &riseCivil, &riseOfficial, &setAstronomical,
                      &setNautical, &setCivil, &setOfficial})
        t->init();
}

void twilight::tlData::clear() {
    yearDay = -1;
    for (tlTime *t : {&riseAstronomical, &riseNautical, &riseCivil, &riseOfficial, &setAstronomical,
                      &setNautical, &setCivil, &setOfficial})
        t->clear();
}

twilight::twilight(double lat, double lon, double tz) {
    tl.init();
    tl.lat = lat;
    tl.lon = lon;
    tl.tz = tz;
    setDate(static_cast<int64_t>(std::time(nullptr)));
}

double twilight::latitude(double lat) {
    const double previous = tl.lat;
    tl.lat = lat;
    return previous;
}

double twilight::longitude(double lon) {
    const double previous = tl.lon;
    tl.lon = lon;
    return previous;
}

double twilight::timezone(double tz) {
    const double previous = tl.tz;
    tl.tz = tz;
    return previous;
}

int twilight::setDate(int year, int month, int day) {
    if (dateTest(year, month, day) < 0) return -1;
    tl.year = year;
    tl.month = month;
    tl.day = day;
    return dayOfYear(year, month, day);
}

int twilight::setDate(int64_t time) {
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm local{};
    // localtime_r keeps the result in our own buffer, so controllers computing at the same moment do not
    // overwrite each other's date. Unlike localtime it need not reread the zone, hence tzset() first:
    // a changed system zone is seen just as localtime would see it.
    tzset();
    if (localtime_r(&seconds, &local) == nullptr || local.tm_year > INT_MAX - 1900) return -1;
    tl.year = local.tm_year + 1900;
    tl.month = local.tm_mon + 1;
    tl.day = local.tm_mday;
    return dayOfYear(tl.year, tl.month, tl.day);
}

int twilight::calc() {
    const int n = dayOfYear(tl.year, tl.month, tl.day);
    tl.yearDay = n;
    if (n < 0) {
        clear();
        return -1;
    }
    // The place's latitude terms are the same for both halves and all four zeniths.
    const double sinLat = std::sin(tl.lat * kDegToRad);
    const double cosLat = std::cos(tl.lat * kDegToRad);
    calcHalf(n, false, sinLat, cosLat);
    calcHalf(n, true, sinLat, cosLat);
    return 0;
}

int twilight::calc(int64_t time) {
    if (setDate(time) < 0) {
        clear();
        return -1;
    }
    return calc();
}

void twilight::calcHalf(int dayNumber, bool setting, double sinLat, double cosLat) {
    // Targets in zenith order.
    tlTime *const risingTargets[kZeniths] = {&tl.riseOfficial, &tl.riseCivil, &tl.riseNautical,
                                             &tl.riseAstronomical};
    tlTime *const settingTargets[kZeniths] = {&tl.setOfficial, &tl.setCivil, &tl.setNautical,
                                              &tl.setAstronomical};
    tlTime *const *targets = setting ? settingTargets : risingTargets;

    const double lngHour = tl.lon / 15;
    const double t = dayNumber + ((setting ? 18 : 6) - lngHour) / 24;

    // The sun's mean anomaly and true longitude, in degrees.
    const double m = 0.9856 * t - 3.289;
    const double l =
        wrap(282.634 + ((m + 1.916 * std::sin(m * kDegToRad)) + 0.020 * std::sin(2 * m * kDegToRad)), 360);

    // Right ascension, put into the same quadrant as the longitude, in hours.
    double ra = std::atan(0.91764 * std::tan(l * kDegToRad)) * kRadToDeg;
    ra = (std::floor(l / 90) * 90 - std::floor(ra / 90) * 90 + ra) / 15;

    // Declination.
    const double sinDec = 0.39782 * std::sin(l * kDegToRad);
    const double cosDec = std::cos(std::asin(sinDec));

    const double latSinDec = sinLat * sinDec;
    const double latCosDec = cosLat * cosDec;
    for (int z = 0; z < kZeniths; ++z) {
        tlTime &target = *targets[z];
        const double cosH = static_cast<double>((kCosZenith[z] - static_cast<long double>(latSinDec)) /
                                                static_cast<long double>(latCosDec));
        // Outside [-1, 1] the sun never reaches this zenith that day (NaN from a nonsense place too).
        if (!(cosH >= -1 && cosH <= 1)) {
            target.init();
            continue;
        }
        const double hourAngle = std::acos(cosH) * kRadToDeg;
        const double h = setting ? hourAngle / 15 : (360 - hourAngle) / 15;

        const double local = wrap(tl.tz + (((h + ra - 0.06571 * t - 6.622) - lngHour)), 24);
        if (!std::isfinite(local)) {
            target.init();
            continue;
        }
        double whole;
        const double fraction = std::modf(local, &whole);
        double minutes;
        target.hour = static_cast<int>(whole);
        target.min = static_cast<int>(60 * fraction);
        target.sec = static_cast<int>(std::modf(60 * fraction, &minutes) * 60);
    }
}

std::string twilight::getTimeStr(const tlTime &t, int *hour, int *min, int *sec) {
    if (hour != nullptr && min != nullptr) {
        *hour = t.hour;
        *min = t.min;
        if (sec != nullptr) *sec = t.sec;
    }
    if (t.hour < 0) return "";
    return i2s0(t.hour, 2) + ":" + i2s0(t.min, 2);
}

std::string twilight::getSunRiseOfficial(int *hour, int *min, int *sec) const {
    return getTimeStr(tl.riseOfficial, hour, min, sec);
}

std::string twilight::getSunRiseCivil(int *hour, int *min, int *sec) const {
    return getTimeStr(tl.riseCivil, hour, min, sec);
}

std::string twilight::getSunRiseNautical(int *hour, int *min, int *sec) const {
    return getTimeStr(tl.riseNautical, hour, min, sec);
}

std::string twilight::getSunRiseAstronomical(int *hour, int *min, int *sec) const {
    return getTimeStr(tl.riseAstronomical, hour, min, sec);
}

std::string twilight::getSunSetOfficial(int *hour, int *min, int *sec) const {
    return getTimeStr(tl.setOfficial, hour, min, sec);
}

std::string twilight::getSunSetCivil(int *hour, int *min, int *sec) const {
    return getTimeStr(tl.setCivil, hour, min, sec);
}

std::string twilight::getSunSetNautical(int *hour, int *min, int *sec) const {
    return getTimeStr(tl.setNautical, hour, min, sec);
}

std::string twilight::getSunSetAstronomical(int *hour, int *min, int *sec) const {
    return getTimeStr(tl.setAstronomical, hour, min, sec);
}

}  // namespace TWILIGHT
