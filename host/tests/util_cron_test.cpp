// Tests of cron expressions: validation messages and the next matching moment, in UTC and across
// the summer-time changes of Berlin, New York and Lord Howe Island (a 30-minute change).
#include "oscada/strfunc.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// Runs a test in one time zone and restores the previous one. setenv and tzset are not safe
// while other threads read the environment or convert times; these tests start no threads.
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

// --- Clock changes, as classic cron handles them ------------------------------------------
//
// An expression whose minute or hour field starts with '*' follows the wall clock: a skipped
// time does not run, a repeated one runs again. An expression of fixed times runs a time the
// clock skips once, at the moment of the jump, and a repeated time once, at its first
// occurrence.

// Local time with its offset, "2024-10-27 02:11+02:00" or "2024-03-31 01:59:59+01:00", as a
// moment.
time_t at(const std::string& text) {
    int y, mo, d, h, mi, s = 0, oh, om;
    char sign;
    const bool withSeconds = text.size() > 16 && text[16] == ':';
    int n = withSeconds
                ? sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh, &om)
                : sscanf(text.c_str(), "%d-%d-%d %d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &sign, &oh, &om);
    EXPECT_EQ(n, withSeconds ? 9 : 8) << "bad time text " << text;
    const long off = (sign == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    return utc(y, mo, d, h, mi, s) - off;
}

// A moment as local time with its offset, in the zone in effect.
std::string local(time_t t) {
    if (t == 0) return "none";
    struct tm b;
    localtime_r(&t, &b);
    char txt[40];
    strftime(txt, sizeof(txt), b.tm_sec ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M", &b);
    const long off = b.tm_gmtoff;
    char offTxt[32];
    snprintf(offTxt, sizeof(offTxt), "%c%02d:%02d", off < 0 ? '-' : '+', int(labs(off) / 3600),
             int(labs(off) % 3600 / 60));
    return std::string(txt) + offTxt;
}

class CronClockChange : public CronZone {
protected:
    // Switches to a zone and checks that its rules are the system's real ones (the package
    // tzdata): an unknown zone would silently be UTC.
    void zone(const std::string& tz) {
        ASSERT_EQ(stat(("/usr/share/zoneinfo/" + tz).c_str(), &st_), 0) << "no time-zone data for " << tz;
        useZone(tz.c_str());
        const time_t jan = utc(2024, 1, 15, 12, 0), jul = utc(2024, 7, 15, 12, 0);
        struct tm a, b;
        localtime_r(&jan, &a);
        localtime_r(&jul, &b);
        ASSERT_NE(a.tm_gmtoff, b.tm_gmtoff) << tz << " has no summer time: zone data missing?";
    }
    struct stat st_;
};

struct ChangeCase {
    const char* expr;
    const char* zone;
    const char* start;
    const char* next;
};

// Berlin: 2024-03-31 02:00+01:00 jumps to 03:00+02:00; 2024-10-27 03:00+02:00 goes back to
// 02:00+01:00. New York: 2024-03-10 02:00-05:00 jumps to 03:00-04:00; 2024-11-03 and
// 2027-11-07 02:00-04:00 go back to 01:00-05:00. Lord Howe moves by 30 minutes:
// 2024-10-06 02:00+10:30 jumps to 02:30+11:00; 2024-04-07 02:00+11:00 goes back to
// 01:30+10:30.
TEST_F(CronClockChange, NextMomentAtClockChanges) {
    const char* const berlin = "Europe/Berlin";
    const char* const newYork = "America/New_York";
    const char* const lordHowe = "Australia/Lord_Howe";
    // clang-format off
    const ChangeCase cases[] = {
        // Clock goes back, a wildcard field: the rest of the first pass runs, then the second.
        {"* * * * *",     berlin,   "2024-10-27 02:11+02:00", "2024-10-27 02:12+02:00"},
        {"* * * * *",     berlin,   "2024-10-27 02:59+02:00", "2024-10-27 02:00+01:00"},
        {"*/15 * * * *",  newYork,  "2027-11-07 01:22-04:00", "2027-11-07 01:30-04:00"},
        {"*/15 * * * *",  newYork,  "2027-11-07 01:45-04:00", "2027-11-07 01:00-05:00"},
        {"0,30 * * * *",  berlin,   "2024-10-27 02:00+02:00", "2024-10-27 02:30+02:00"},
        {"30 * * * *",    berlin,   "2024-10-27 02:30+02:00", "2024-10-27 02:30+01:00"},
        {"*/10 2 * * *",  berlin,   "2024-10-27 02:30+01:00", "2024-10-27 02:40+01:00"},
        {"*/10 2 * * *",  berlin,   "2024-10-27 02:50+02:00", "2024-10-27 02:00+01:00"},
        {"*/20 1 * * *",  newYork,  "2024-11-03 01:50-04:00", "2024-11-03 01:00-05:00"},
        {"*/15 * * * *",  lordHowe, "2024-04-07 01:50+11:00", "2024-04-07 01:30+10:30"},
        {"*/15 * * * *",  lordHowe, "2024-04-07 01:30+10:30", "2024-04-07 01:45+10:30"},
        // Clock goes back, fixed times: once, at the first occurrence.
        {"30 2 * * *",    berlin,   "2024-10-27 02:10+02:00", "2024-10-27 02:30+02:00"},
        {"30 2 * * *",    berlin,   "2024-10-27 02:30+02:00", "2024-10-28 02:30+01:00"},
        {"30 2 * * *",    berlin,   "2024-10-27 02:10+01:00", "2024-10-28 02:30+01:00"},
        {"30 1 * * *",    newYork,  "2024-11-03 00:50-04:00", "2024-11-03 01:30-04:00"},
        {"30 1 * * *",    newYork,  "2024-11-03 01:30-04:00", "2024-11-04 01:30-05:00"},
        {"45 1 * * *",    lordHowe, "2024-04-07 01:40+11:00", "2024-04-07 01:45+11:00"},
        {"45 1 * * *",    lordHowe, "2024-04-07 01:45+11:00", "2024-04-08 01:45+10:30"},
        {"0 3 * * *",     berlin,   "2024-10-27 02:10+02:00", "2024-10-27 03:00+01:00"},
        // Clock jumps forward, fixed times in the gap: once, at the moment of the jump, also
        // from the last minute (and second) before it.
        {"47 2 * * *",    berlin,   "2024-03-31 01:58+01:00", "2024-03-31 03:00+02:00"},
        {"47 2 * * *",    berlin,   "2024-03-31 01:59+01:00", "2024-03-31 03:00+02:00"},
        {"47 2 * * *",    berlin,   "2024-03-31 01:59:59+01:00", "2024-03-31 03:00+02:00"},
        {"47 2 * * *",    berlin,   "2024-03-31 03:00+02:00", "2024-04-01 02:47+02:00"},
        {"3 2 * * *",     newYork,  "2024-03-10 01:59-05:00", "2024-03-10 03:00-04:00"},
        {"3 2 * * *",     newYork,  "2024-03-09 12:00-05:00", "2024-03-10 03:00-04:00"},
        {"3 2 * * *",     lordHowe, "2024-10-06 01:59+10:30", "2024-10-06 02:30+11:00"},
        {"15 2 * * *",    lordHowe, "2024-10-05 12:00+10:30", "2024-10-06 02:30+11:00"},
        {"40 2 * * *",    lordHowe, "2024-10-06 01:00+10:30", "2024-10-06 02:40+11:00"},
        {"0,30 2 * * *",  berlin,   "2024-03-31 01:30+01:00", "2024-03-31 03:00+02:00"},
        {"0,30 2 * * *",  berlin,   "2024-03-31 03:00+02:00", "2024-04-01 02:00+02:00"},
        {"0 2,3 * * *",   berlin,   "2024-03-31 03:00+02:00", "2024-04-01 02:00+02:00"},
        {"30 2 * * 0",    berlin,   "2024-03-30 12:00+01:00", "2024-03-31 03:00+02:00"},
        {"30 2 31 3 *",   berlin,   "2024-03-30 12:00+01:00", "2024-03-31 03:00+02:00"},
        // Clock jumps forward, a wildcard field: the skipped times do not run.
        {"* 2 * * *",     berlin,   "2024-03-31 01:30+01:00", "2024-04-01 02:00+02:00"},
        {"15 * * * *",    berlin,   "2024-03-31 01:30+01:00", "2024-03-31 03:15+02:00"},
        {"* * * * *",     newYork,  "2024-03-10 01:59-05:00", "2024-03-10 03:00-04:00"},
        {"*/15 * * * *",  lordHowe, "2024-10-06 01:50+10:30", "2024-10-06 02:30+11:00"},
        {"10,20 * * * *", lordHowe, "2024-10-06 01:50+10:30", "2024-10-06 03:10+11:00"},
        {"*/10 2 * * *",  newYork,  "2024-03-10 01:00-05:00", "2024-03-11 02:00-04:00"},
    };
    // clang-format on
    for (const auto& c : cases) {
        zone(c.zone);
        EXPECT_EQ(local(cronNext(c.expr, at(c.start))), c.next)
            << "'" << c.expr << "' in " << c.zone << " after " << c.start;
    }
}

// The runs classic cron makes from `from` to `to`, worked out minute by minute from the
// moments' local times: a wildcard expression at every moment whose wall time matches; one of
// fixed times at the first moment with a matching wall time, and at the moment of a jump
// forward when a skipped wall time matches. Whether a wall time matches is taken from the
// expression's runs in UTC, where every wall time comes once.
std::vector<time_t> classicRuns(const std::string& expr, time_t from, time_t to) {
    std::istringstream fields(expr);
    std::string minute, hour;
    fields >> minute >> hour;
    const bool wild = minute[0] == '*' || hour[0] == '*';
    struct tm b;
    auto wall = [&](time_t m) {
        localtime_r(&m, &b);
        return m + b.tm_gmtoff;
    };
    // Wall times (as seconds) that match, from the expression walked in UTC.
    std::set<time_t> matching;
    {
        const char* old = getenv("TZ");
        const std::string saved = old ? old : "";
        setenv("TZ", "UTC", 1);
        tzset();
        for (time_t w = cronNext(expr, from - 86400); w && w < to + 86400; w = cronNext(expr, w))
            matching.insert(w);
        setenv("TZ", saved.c_str(), 1);
        tzset();
    }
    std::vector<time_t> runs;
    std::set<time_t> seen;
    time_t prevWall = wall(from - from % 60);
    for (time_t m = from - from % 60 + 60; m <= to; m += 60) {
        const time_t w = wall(m);
        bool run = matching.count(w) && (wild || !seen.count(w));
        if (!wild)
            for (time_t skipped = prevWall + 60; skipped < w && !run; skipped += 60)
                run = matching.count(skipped) > 0;
        if (run) runs.push_back(m);
        seen.insert(w);
        prevWall = w;
    }
    return runs;
}

// Walking each change day run by run gives exactly the runs classic cron makes: none lost,
// none twice.
TEST_F(CronClockChange, ChainedRunsOverChangeDays) {
    struct Day {
        const char* zone;
        const char* from;
        const char* to;
    };
    const Day days[] = {
        {"Europe/Berlin", "2024-03-30 22:00+01:00", "2024-04-01 04:00+02:00"},
        {"Europe/Berlin", "2024-10-26 22:00+02:00", "2024-10-28 04:00+01:00"},
        {"America/New_York", "2024-03-09 22:00-05:00", "2024-03-11 04:00-04:00"},
        {"America/New_York", "2027-11-06 22:00-04:00", "2027-11-08 04:00-05:00"},
        {"Australia/Lord_Howe", "2024-04-06 22:00+11:00", "2024-04-08 04:00+10:30"},
        {"Australia/Lord_Howe", "2024-10-05 22:00+10:30", "2024-10-07 04:00+11:00"},
    };
    const char* const exprs[] = {
        "* * * * *",       "*/15 * * * *", "0,30 * * * *", "15 * * * *",        "30 2 * * *",  "47 2 * * *",
        "3 2 * * *",       "*/10 2 * * *", "* 2 * * *",    "0 2,3 * * *",       "45 1 * * *",  "0,30 2 * * *",
        "15,45 1-3 * * *", "0 */2 * * *",  "30 1 * * 0",   "0-59/20 1,2 * * *", "10 1-2 * * *"};
    for (const Day& d : days) {
        zone(d.zone);
        const time_t from = at(d.from), to = at(d.to);
        for (const char* e : exprs) {
            std::vector<time_t> want = classicRuns(e, from, to), got;
            for (time_t t = cronNext(e, from); t && t <= to; t = cronNext(e, t)) got.push_back(t);
            std::string gotTxt, wantTxt;
            for (time_t t : got) gotTxt += local(t) + " ";
            for (time_t t : want) wantTxt += local(t) + " ";
            EXPECT_EQ(gotTxt, wantTxt) << "'" << e << "' in " << d.zone << " from " << d.from;
        }
    }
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
