// Tests of the twilight calculator and its date helpers.
#include "twilight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace {

using TWILIGHT::twilight;

// "HH:MM" or "HH:MM:SS" (as precise as the expectation) or "-" for an event that does not occur.
std::string show(const twilight::tlTime &t, bool withSeconds) {
    if (t.hour < 0) return "-";
    char text[40];
    if (withSeconds)
        std::snprintf(text, sizeof(text), "%02d:%02d:%02d", t.hour, t.min, t.sec);
    else
        std::snprintf(text, sizeof(text), "%02d:%02d", t.hour, t.min);
    return text;
}

struct DayCase {
    const char *what;
    double lat, lon, tz;
    int year, month, day;
    int yearDay;
    // Morning astronomical, nautical, civil, sunrise, sunset, evening civil, nautical, astronomical.
    const char *events[8];
};

// clang-format off
const DayCase kDays[] = {
    {"Moscow equinox", 55.753215, 37.622504, 3, 2024, 3, 20, 80,
     {"04:23:09", "05:09:42", "05:53:39", "06:30:33", "18:44:21", "19:21:17", "20:05:17", "20:51:59"}},
    {"Moscow solstice, white night", 55.753215, 37.622504, 3, 2024, 6, 21, 173,
     {"-", "-", "02:43", "03:44", "21:18", "22:19", "-", "-"}},
    {"latitude 70, midnight sun", 70, 30, 3, 2024, 6, 21, 173,
     {"-", "-", "-", "-", "-", "-", "-", "-"}},
    {"latitude 70, polar night", 70, 30, 3, 2024, 12, 21, 356,
     {"07:45", "09:06", "10:54", "-", "-", "15:02", "16:50", "18:10"}},
    // The same Moscow day with the clock three hours ahead: the evening events pass midnight and are
    // wrapped into the same record, the date is not changed.
    {"evening wrapped past midnight", 55.753215, 37.622504, 6, 2024, 6, 21, 173,
     {"-", "-", "05:43", "06:44", "00:18", "01:19", "-", "-"}},
    // Three hours behind: morning civil twilight comes out before 00:00 and is wrapped to the evening.
    {"morning wrapped before midnight", 55.753215, 37.622504, 0, 2024, 6, 21, 173,
     {"-", "-", "23:43", "00:44", "18:18", "19:19", "-", "-"}},
    // Evening civil twilight here ends a hair before 18:24:44: the second comes out as 43 only with pi
    // taken as 3.14159265 both in the zenith angle and in the degree conversions (a more precise pi in
    // either gives 44).
    {"pi of the almanac", 40, 105, 7, 2024, 3, 6, 66,
     {"04:55:34", "05:27:03", "05:58:23", "06:25:27", "17:57:40", "18:24:43", "18:56:04", "19:27:34"}},
};
// clang-format on

TEST(TwilightCalc, EventsForKnownDaysAndPlaces) {
    for (const DayCase &c : kDays) {
        SCOPED_TRACE(c.what);
        twilight calc(c.lat, c.lon, c.tz);
        ASSERT_EQ(calc.setDate(c.year, c.month, c.day), c.yearDay);
        ASSERT_EQ(calc.calc(), 0);
        const twilight::tlData *tl = calc.getTl();
        EXPECT_EQ(tl->yearDay, c.yearDay);
        const twilight::tlTime *got[8] = {&tl->riseAstronomical, &tl->riseNautical,   &tl->riseCivil,
                                          &tl->riseOfficial,     &tl->setOfficial,    &tl->setCivil,
                                          &tl->setNautical,      &tl->setAstronomical};
        for (int i = 0; i < 8; ++i) {
            const std::string want = c.events[i];
            EXPECT_EQ(show(*got[i], want.size() == 8), want) << "event " << i;
            if (want == "-") {
                EXPECT_EQ(got[i]->min + got[i]->sec, 0) << "event " << i;
            }
        }
        // The string getters agree with the record, "" for an event that does not occur.
        EXPECT_EQ(calc.getSunRiseAstronomical(), twilight::getTimeStr(tl->riseAstronomical));
        EXPECT_EQ(calc.getSunRiseNautical(), twilight::getTimeStr(tl->riseNautical));
        EXPECT_EQ(calc.getSunRiseCivil(), twilight::getTimeStr(tl->riseCivil));
        EXPECT_EQ(calc.getSunRiseOfficial(), twilight::getTimeStr(tl->riseOfficial));
        EXPECT_EQ(calc.getSunSetOfficial(), twilight::getTimeStr(tl->setOfficial));
        EXPECT_EQ(calc.getSunSetCivil(), twilight::getTimeStr(tl->setCivil));
        EXPECT_EQ(calc.getSunSetNautical(), twilight::getTimeStr(tl->setNautical));
        EXPECT_EQ(calc.getSunSetAstronomical(), twilight::getTimeStr(tl->setAstronomical));
    }
}

TEST(TwilightCalc, GetTimeStrFormatsAndFillsPointers) {
    twilight::tlTime t;
    t.hour = 6;
    t.min = 5;
    t.sec = 9;
    int h = -7, m = -7, s = -7;
    EXPECT_EQ(twilight::getTimeStr(t, &h, &m, &s), "06:05");
    EXPECT_EQ(h, 6);
    EXPECT_EQ(m, 5);
    EXPECT_EQ(s, 9);

    // Both the hour and the minute pointer are needed before anything is written.
    h = m = s = -7;
    twilight::getTimeStr(t, &h, nullptr, &s);
    EXPECT_EQ(h, -7);
    EXPECT_EQ(s, -7);
    twilight::getTimeStr(t, &h, &m);
    EXPECT_EQ(h, 6);
    EXPECT_EQ(m, 5);

    t.init();
    EXPECT_EQ(twilight::getTimeStr(t, &h, &m, &s), "");
    EXPECT_EQ(h, -1);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(s, 0);
}

TEST(TwilightCalc, NewCalculatorHoldsTodayAndNoTimes) {
    // Today in the process's zone, taken before and after construction in case midnight passes.
    auto today = [] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    };
    const int before = today();
    twilight calc(55.753215, 37.622504, 3);
    const int after = today();
    const twilight::tlData *tl = calc.getTl();
    const int held = tl->year * 10000 + tl->month * 100 + tl->day;
    EXPECT_TRUE(held == before || held == after) << held;
    EXPECT_EQ(tl->yearDay, -1);
    EXPECT_EQ(tl->riseOfficial.hour, -1);
    EXPECT_EQ(tl->setAstronomical.hour, -1);
    EXPECT_EQ(calc.getSunRiseOfficial(), "");
}

TEST(TwilightCalc, SettersReturnPreviousValueAndRecomputeNothing) {
    twilight calc(55.753215, 37.622504, 3);
    ASSERT_EQ(calc.setDate(2024, 3, 20), 80);
    ASSERT_EQ(calc.calc(), 0);
    EXPECT_DOUBLE_EQ(calc.latitude(50), 55.753215);
    EXPECT_DOUBLE_EQ(calc.longitude(30), 37.622504);
    EXPECT_DOUBLE_EQ(calc.timezone(2), 3);
    EXPECT_DOUBLE_EQ(calc.latitude(51), 50);
    EXPECT_DOUBLE_EQ(calc.longitude(31), 30);
    EXPECT_DOUBLE_EQ(calc.timezone(1.5), 2);
    // Times stay those of the last calc() until the next one.
    EXPECT_EQ(calc.getSunRiseOfficial(), "06:30");
    ASSERT_EQ(calc.setDate(2024, 6, 21), 173);
    EXPECT_EQ(calc.getTl()->yearDay, 80);
    EXPECT_EQ(calc.getSunRiseOfficial(), "06:30");
    ASSERT_EQ(calc.calc(), 0);
    EXPECT_EQ(calc.getTl()->yearDay, 173);
    EXPECT_NE(calc.getSunRiseOfficial(), "06:30");
}

TEST(TwilightCalc, InvalidDateIsRejectedAndKeepsTheStoredOne) {
    twilight calc(55.753215, 37.622504, 3);
    ASSERT_EQ(calc.setDate(2024, 3, 20), 80);
    const int invalid[][3] = {{2023, 2, 29}, {2024, 4, 31}, {1899, 1, 1}};
    for (const auto &d : invalid)
        EXPECT_EQ(calc.setDate(d[0], d[1], d[2]), -1) << d[0] << "-" << d[1] << "-" << d[2];
    const twilight::tlData *tl = calc.getTl();
    EXPECT_EQ(tl->year, 2024);
    EXPECT_EQ(tl->month, 3);
    EXPECT_EQ(tl->day, 20);
}

TEST(TwilightCalc, MalformedStoredDateClearsTheRecord) {
    twilight calc(55.753215, 37.622504, 3);
    ASSERT_EQ(calc.setDate(2024, 3, 20), 80);
    ASSERT_EQ(calc.calc(), 0);
    // A record written directly, bypassing setDate: month 0 gives a negative day number.
    calc.getTl()->month = 0;
    EXPECT_EQ(calc.calc(), -1);
    const twilight::tlData *tl = calc.getTl();
    EXPECT_EQ(tl->yearDay, -1);
    for (const twilight::tlTime *t :
         {&tl->riseAstronomical, &tl->riseNautical, &tl->riseCivil, &tl->riseOfficial, &tl->setOfficial,
          &tl->setCivil, &tl->setNautical, &tl->setAstronomical}) {
        EXPECT_EQ(show(*t, true), "00:00:00");
    }
}

// Nonsense places (from a damaged stored field, say) must not hang or crash the calculation. A value that
// is not a number gives no events; a huge one gives some time of day, never one out of range.
TEST(TwilightCalc, NonsensePlaceEndsWithTimesInRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double lat, lon, tz;
        bool noEvents;
    } places[] = {{nan, 37, 3, true},  {55, nan, 3, true},    {55, 37, nan, true},    {55, -inf, 3, true},
                  {55, 37, inf, true}, {55, 1e300, 3, false}, {55, 37, -1e300, false}};
    for (const auto &p : places) {
        SCOPED_TRACE(testing::Message() << p.lat << " " << p.lon << " " << p.tz);
        twilight calc(p.lat, p.lon, p.tz);
        ASSERT_EQ(calc.setDate(2024, 3, 20), 80);
        EXPECT_EQ(calc.calc(), 0);
        const twilight::tlData *tl = calc.getTl();
        for (const twilight::tlTime *t :
             {&tl->riseAstronomical, &tl->riseNautical, &tl->riseCivil, &tl->riseOfficial, &tl->setOfficial,
              &tl->setCivil, &tl->setNautical, &tl->setAstronomical}) {
            if (p.noEvents) {
                EXPECT_EQ(t->hour, -1);
            }
            EXPECT_TRUE(t->hour == -1 ||
                        (t->hour <= 23 && t->min >= 0 && t->min <= 59 && t->sec >= 0 && t->sec <= 59))
                << show(*t, true);
        }
    }
}

// Sets the process time zone for one test and puts the previous one back.
class ProcessTimeZone : public testing::Test {
protected:
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        if (tz != nullptr) saved = tz;
    }
    void TearDown() override {
        if (saved)
            setenv("TZ", saved->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void use(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::optional<std::string> saved;
};

TEST_F(ProcessTimeZone, SetDateFromTimeUsesTheProcessZoneNotTheRecord) {
    const int64_t evening = 1710878400;  // 2024-03-19 20:00:00 UTC
    twilight calc(55.753215, 37.622504, -12);

    use("UTC0");
    EXPECT_EQ(calc.setDate(evening), 79);
    EXPECT_EQ(calc.getTl()->day, 19);

    use("ZZZ-10");  // ten hours east: already 20 March
    EXPECT_EQ(calc.setDate(evening), 80);
    const twilight::tlData *tl = calc.getTl();
    EXPECT_EQ(tl->year, 2024);
    EXPECT_EQ(tl->month, 3);
    EXPECT_EQ(tl->day, 20);
    EXPECT_EQ(tl->yearDay, -1);

    use("UTC0");
    calc.timezone(3);
    EXPECT_EQ(calc.calc(evening + 4 * 3600), 0);  // 2024-03-20 00:00 UTC
    EXPECT_EQ(calc.getTl()->yearDay, 80);
    EXPECT_EQ(calc.getSunSetOfficial(), "18:44");
}

TEST(DateTest, ValidAndInvalidDates) {
    const struct {
        int year, month, day, result;
    } cases[] = {
        {2000, 2, 29, 0},  {2024, 2, 29, 0},  {1900, 2, 29, -1}, {2023, 2, 29, -1}, {2024, 2, 30, -1},
        {2024, 4, 30, 0},  {2024, 4, 31, -1}, {2024, 6, 31, -1}, {2024, 9, 31, -1}, {2024, 11, 31, -1},
        {2024, 12, 31, 0}, {2024, 1, 31, 0},  {1900, 1, 1, 0},   {3000, 12, 31, 0}, {1899, 12, 31, -1},
        {3001, 1, 1, -1},  {2024, 0, 1, -1},  {2024, 13, 1, -1}, {2024, 1, 0, -1},  {2024, 1, 32, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dateTest(c.year, c.month, c.day), c.result) << c.year << "-" << c.month << "-" << c.day;
}

TEST(DayOfYear, DayNumbers) {
    const struct {
        int year, month, day, result;
    } cases[] = {
        {2024, 1, 1, 1},     {2023, 1, 1, 1},     {2024, 1, 31, 31},   {2024, 2, 1, 32},
        {2024, 3, 1, 61},    {2023, 3, 1, 60},    {1900, 3, 1, 61},    {2024, 3, 20, 80},
        {2024, 12, 31, 366}, {2023, 12, 31, 365}, {2100, 12, 31, 366}, {2024, 6, 21, 173},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dayOfYear(c.year, c.month, c.day), c.result) << c.year << "-" << c.month << "-" << c.day;
}

TEST(I2s0, PadsToWidthAndKeepsLongerTexts) {
    EXPECT_EQ(i2s0(5, 2), "05");
    EXPECT_EQ(i2s0(123, 2), "123");
    EXPECT_EQ(i2s0(0, 2), "00");
    EXPECT_EQ(i2s0(42, 4), "0042");
    EXPECT_EQ(i2s0(7, 0), "7");
}

}  // namespace
