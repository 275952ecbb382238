// Tests of cron expressions: validation messages and the next matching moment, in UTC and across
// the daylight-saving changes of a European zone.
#include "oscada/strfunc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace OSCADA;

namespace {

time_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

std::string showUtc(time_t t) {
    if (t == 0) return "none";
    struct tm b;
    gmtime_r(&t, &b);
    char txt[40];
    strftime(txt, sizeof(txt), "%Y-%m-%d %H:%M:%S UTC", &b);
    return txt;
}

// Runs a test in one time zone and restores the previous one.
class CronZone : public ::testing::Test {
protected:
    void useZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    void SetUp() override {
        const char* old = getenv("TZ");
        hadTz = old != nullptr;
        if (old) savedTz = old;
    }
    void TearDown() override {
        if (hadTz) setenv("TZ", savedTz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    bool hadTz = false;
    std::string savedTz;
};

struct NextCase {
    const char* expr;
    time_t base;
    time_t want;  // 0: nothing within eight years
};

TEST_F(CronZone, NextMomentsInUtc) {
    useZone("UTC");
    const time_t mon = utc(2024, 1, 15, 10, 30);  // Monday 15 January 2024, 10:30
    // clang-format off
    const NextCase cases[] = {
        {"* * * * *", mon, utc(2024, 1, 15, 10, 31)},
        {"* * * * *", mon + 30, utc(2024, 1, 15, 10, 31)},
        {"30 10 * * *", mon, utc(2024, 1, 16, 10, 30)},          // strictly after the base
        {"30 10 * * *", mon - 1, mon},
        {"*/15 * * * *", mon, utc(2024, 1, 15, 10, 45)},
        {"5/15 * * * *", mon, utc(2024, 1, 15, 10, 35)},         // a step from a single start
        {"0,30 * * * *", mon, utc(2024, 1, 15, 11, 0)},
        {"0 9-17/4 * * *", mon, utc(2024, 1, 15, 13, 0)},        // 9, 13, 17
        {"1 0 * * *", mon, utc(2024, 1, 16, 0, 1)},
        {"0 0 1 * *", mon, utc(2024, 2, 1, 0, 0)},
        {"0 12 * * mon-fri", mon, utc(2024, 1, 15, 12, 0)},
        {"0 0 * * 0", mon, utc(2024, 1, 21, 0, 0)},
        {"0 0 * * 7", mon, utc(2024, 1, 21, 0, 0)},              // 7 is Sunday as well
        {"0 0 * * SAT,sun", mon, utc(2024, 1, 20, 0, 0)},
        {"0 0 1 jan *", mon, utc(2025, 1, 1, 0, 0)},
        {"0 0 13 * 5", mon, utc(2024, 1, 19, 0, 0)},             // both days restricted: either
        {"0 0 */10 * 1", mon, utc(2024, 3, 11, 0, 0)},           // '*' day of month: both must match
        {"0 0 29 2 *", mon, utc(2024, 2, 29, 0, 0)},
        {"0 0 29 2 *", utc(2024, 3, 1, 0, 0), utc(2028, 2, 29, 0, 0)},
        {"59 23 31 12 *", mon, utc(2024, 12, 31, 23, 59)},
        {"* * * * *", utc(2024, 12, 31, 23, 59, 30), utc(2025, 1, 1, 0, 0)},
        {"0 0 31 2 *", mon, 0},                                  // never
        {"0 0 30 2 *", mon, 0},
        {"0 0 31 4,6,9,11 *", mon, 0},
        {"0 0 29 2 1", utc(2024, 3, 1, 0, 0), utc(2025, 2, 3, 0, 0)},  // 29 Feb or a Monday of Feb
        {"bad", mon, 0},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(showUtc(cronNext(c.expr, c.base)), showUtc(c.want)) << "'" << c.expr << "' after "
                                                                      << showUtc(c.base);
}

TEST_F(CronZone, ChainedMomentsAdvance) {
    useZone("UTC");
    // Walking an every-minute expression moves one minute at a time, never repeating a moment.
    time_t t = utc(2024, 2, 28, 23, 58);
    for (int i = 1; i <= 5; ++i) {
        time_t n = cronNext("* * * * *", t);
        ASSERT_EQ(n, t + 60);
        t = n;
    }
    // A daily expression walked over a leap day.
    t = utc(2024, 2, 27, 12, 0);
    const time_t want[] = {utc(2024, 2, 28, 0, 1), utc(2024, 2, 29, 0, 1), utc(2024, 3, 1, 0, 1)};
    for (time_t w : want) EXPECT_EQ(showUtc(t = cronNext("1 0 * * *", t)), showUtc(w));
}

TEST_F(CronZone, DaylightSavingChanges) {
    struct stat st;
    if (stat("/usr/share/zoneinfo/Europe/Berlin", &st) != 0) GTEST_SKIP() << "no time-zone data";
    useZone("Europe/Berlin");
    struct tm probe;
    time_t july = utc(2024, 7, 1, 0, 0);
    localtime_r(&july, &probe);
    if (probe.tm_gmtoff != 7200) GTEST_SKIP() << "Europe/Berlin is not in effect";

    // 31 March 2024: 02:00 CET jumps to 03:00 CEST (01:00 UTC).
    // 27 October 2024: 03:00 CEST goes back to 02:00 CET (01:00 UTC); 02:00-02:59 happens twice.
    // clang-format off
    const NextCase cases[] = {
        // A time the clock jumps over falls due right after the jump, and once.
        {"30 2 * * *", utc(2024, 3, 30, 11, 0), utc(2024, 3, 31, 1, 0)},
        {"30 2 * * *", utc(2024, 3, 31, 1, 0), utc(2024, 4, 1, 0, 30)},
        {"0 * * * *", utc(2024, 3, 31, 0, 30), utc(2024, 3, 31, 1, 0)},
        {"*/10 * * * *", utc(2024, 3, 31, 0, 55), utc(2024, 3, 31, 1, 0)},
        {"*/10 * * * *", utc(2024, 3, 31, 1, 0), utc(2024, 3, 31, 1, 10)},
        // The same wall-clock time on both sides of the change: 23 h apart.
        {"0 12 * * *", utc(2024, 3, 30, 11, 0), utc(2024, 3, 31, 10, 0)},
        // A fixed hour in the repeated hour runs once, at its first occurrence.
        {"30 2 * * *", utc(2024, 10, 26, 10, 0), utc(2024, 10, 27, 0, 30)},
        {"30 2 * * *", utc(2024, 10, 27, 0, 30), utc(2024, 10, 28, 1, 30)},
        // Without a fixed hour the repeated hour runs again.
        {"30 * * * *", utc(2024, 10, 27, 0, 30), utc(2024, 10, 27, 1, 30)},
        {"* * * * *", utc(2024, 10, 27, 0, 59), utc(2024, 10, 27, 1, 0)},
        {"0 * * * *", utc(2024, 10, 27, 0, 10), utc(2024, 10, 27, 1, 0)},
        {"0 3 * * *", utc(2024, 10, 27, 0, 10), utc(2024, 10, 27, 2, 0)},
        {"1 0 * * *", utc(2024, 10, 26, 12, 0), utc(2024, 10, 26, 22, 1)},
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ(showUtc(cronNext(c.expr, c.base)), showUtc(c.want)) << "'" << c.expr << "' after "
                                                                      << showUtc(c.base);
}

TEST(Cron, InvalidExpressionsAreExplained) {
    struct Case { const char* expr; const char* err; };
    // clang-format off
    const Case cases[] = {
        {"", "expected 5 fields"},
        {"* * * *", "got 4"},
        {"* * * * * *", "got 6"},
        {"60 * * * *", "minute: value 60 out of range 0-59"},
        {"* 24 * * *", "hour: value 24 out of range 0-23"},
        {"* * 0 * *", "day of month: value 0 out of range 1-31"},
        {"* * 32 * *", "day of month: value 32 out of range 1-31"},
        {"* * * 13 *", "month: value 13 out of range 1-12"},
        {"* * * 0 *", "month: value 0 out of range 1-12"},
        {"* * * * 8", "day of week: value 8 out of range 0-7"},
        {"99999999999 * * * *", "minute: value 99999999999 out of range"},
        {"x * * * *", "minute: bad number 'x'"},
        {"5a * * * *", "minute: bad number '5a'"},
        {"-5 * * * *", "minute: missing value"},
        {"1- * * * *", "minute: missing value"},
        {"*/0 * * * *", "minute: bad step '0'"},
        {"*/ * * * *", "minute: bad step ''"},
        {"* */x * * *", "hour: bad step 'x'"},
        {"1,,2 * * * *", "minute: empty list item"},
        {"1, * * * *", "minute: empty list item"},
        {"10-5 * * * *", "minute: bad range '10-5'"},
        {"* * * foo *", "month: bad name 'foo'"},
        {"* * * * mon-funday", "day of week: bad name 'funday'"},
    };
    // clang-format on
    for (const auto& c : cases) {
        std::string err;
        EXPECT_FALSE(cronValid(c.expr, &err)) << "'" << c.expr << "'";
        EXPECT_NE(err.find(c.err), std::string::npos) << "'" << c.expr << "' gave: " << err;
        EXPECT_EQ(cronNext(c.expr, 1700000000), 0) << "'" << c.expr << "'";
    }

    for (const char* ok : {"* * * * *", "  1 0 * * *  ", "0\t0 * * *", "0-59/7 0-23 1-31 1-12 0-7",
                           "0 0 * jan-MAR mon", "5/15 */2 1,15 * 1-5"}) {
        std::string err = "stale";
        EXPECT_TRUE(cronValid(ok, &err)) << "'" << ok << "': " << err;
        EXPECT_EQ(err, "");
    }
    EXPECT_FALSE(cronValid("* *"));  // no place for the message is fine
}

}  // namespace
