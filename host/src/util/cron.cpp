// Cron expressions: parsing into per-field sets and finding the next moment a schedule runs in
// local time.
//
// Clock changes follow classic cron. An expression whose minute or hour field starts with '*'
// follows the wall clock: it runs at every moment whose local time matches, so it does not catch
// up the times a jump forward skips, and it runs again in the hour that comes twice when the
// clock goes back. An expression of fixed times runs each matching local time once: a time the
// clock skips runs at the moment of the jump (once, however many of its times were skipped),
// and a time that comes twice runs at its first occurrence only.
//
// The search takes candidate moments in order, one stretch of constant offset from UTC at a
// time. Within a stretch wall time and moment go in step, so the calendar walk (month, day,
// hour, minute, skipping what cannot match) finds the next matching wall time, and the moment
// follows from the offset. The stretches and their offsets come from localtime_r, that is from
// the system's time-zone rules; no mktime guessing of which of two moments a wall time means.
#include <strings.h>

#include <bitset>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "oscada/strfunc.h"

namespace OSCADA {

namespace {

struct FieldDef {
    const char* name;
    int lo, hi;
    const char* const* names;  // three-letter names of the values from `lo`, or nullptr
};

const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDowNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

const FieldDef kFields[5] = {{"minute", 0, 59, nullptr},
                             {"hour", 0, 23, nullptr},
                             {"day of month", 1, 31, nullptr},
                             {"month", 1, 12, kMonthNames},
                             {"day of week", 0, 7, kDowNames}};

struct Cron {
    std::bitset<60> minute;
    std::bitset<24> hour;
    std::bitset<32> dom;    // 1..31
    std::bitset<13> month;  // 1..12
    std::bitset<7> dow;     // 0..6, Sunday 0
    // A field written starting with '*' does not restrict the day by itself: when either day
    // field does, the two must both match; when both restrict, a day matching either is taken.
    bool domStar = false, dowStar = false;
    bool minuteStar = false, hourStar = false;
};

// Reads a value of field `f`: digits or (where the field has them) a three-letter name.
bool parseValue(const std::string& s, const FieldDef& f, int& v, std::string& err) {
    if (s.empty()) {
        err = std::string(f.name) + ": missing value";
        return false;
    }
    if (f.names && isalpha((unsigned char)s[0])) {
        int count = f.hi - f.lo + 1 - (f.names == kDowNames ? 1 : 0);  // day of week: 7 is not a name
        for (int i = 0; i < count; ++i)
            if (strcasecmp(s.c_str(), f.names[i]) == 0) {
                v = f.lo + i;
                return true;
            }
        err = std::string(f.name) + ": bad name '" + s + "'";
        return false;
    }
    if (s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) {
        bool digits = s.find_first_not_of("0123456789") == std::string::npos;
        err = std::string(f.name) + (digits ? ": value " + s + " out of range " : ": bad number '" + s + "'");
        if (digits) err += std::to_string(f.lo) + "-" + std::to_string(f.hi);
        return false;
    }
    v = std::stoi(s);
    if (v < f.lo || v > f.hi) {
        err = std::string(f.name) + ": value " + s + " out of range " + std::to_string(f.lo) + "-" +
              std::to_string(f.hi);
        return false;
    }
    return true;
}

// Parses one field into the list of its values (in the field's own numbering).
bool parseField(const std::string& text, const FieldDef& f, std::vector<bool>& set, std::string& err) {
    set.assign(f.hi + 1, false);
    size_t pos = 0;
    while (true) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (item.empty()) {
            err = std::string(f.name) + ": empty list item in '" + text + "'";
            return false;
        }
        std::string range = item, stepTxt;
        bool hasStep = false;
        size_t slash = item.find('/');
        if (slash != std::string::npos) {
            hasStep = true;
            range = item.substr(0, slash);
            stepTxt = item.substr(slash + 1);
        }
        int step = 1;
        if (hasStep) {
            if (stepTxt.empty() || stepTxt.size() > 9 || stepTxt.find_first_not_of("0123456789") != std::string::npos ||
                (step = std::stoi(stepTxt)) <= 0) {
                err = std::string(f.name) + ": bad step '" + stepTxt + "' in '" + item + "'";
                return false;
            }
        }
        int a, b;
        if (range == "*") {
            a = f.lo;
            b = f.names == kDowNames ? 6 : f.hi;  // "*" of the day of week is Sunday to Saturday once
        } else {
            size_t dash = range.find('-');
            if (!parseValue(range.substr(0, dash), f, a, err)) return false;
            if (dash == std::string::npos) {
                b = hasStep ? f.hi : a;  // "5/15": from 5 to the end of the field in steps of 15
            } else {
                if (!parseValue(range.substr(dash + 1), f, b, err)) return false;
                if (b < a) {
                    err = std::string(f.name) + ": bad range '" + range + "' (start after end)";
                    return false;
                }
            }
        }
        for (int v = a; v <= b; v += step) set[v] = true;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return true;
}

bool parse(const std::string& expr, Cron& c, std::string& err) {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (true) {
        pos = expr.find_first_not_of(" \t", pos);
        if (pos == std::string::npos) break;
        size_t end = expr.find_first_of(" \t", pos);
        fields.push_back(expr.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end;
    }
    if (fields.size() != 5) {
        err = "expected 5 fields (minute hour day-of-month month day-of-week), got " + std::to_string(fields.size());
        return false;
    }
    std::vector<bool> set;
    for (int i = 0; i < 5; ++i) {
        if (!parseField(fields[i], kFields[i], set, err)) return false;
        for (int v = kFields[i].lo; v <= kFields[i].hi; ++v) {
            if (!set[v]) continue;
            switch (i) {
                case 0: c.minute.set(v); break;
                case 1: c.hour.set(v); break;
                case 2: c.dom.set(v); break;
                case 3: c.month.set(v); break;
                case 4: c.dow.set(v % 7); break;
            }
        }
    }
    c.minuteStar = fields[0][0] == '*';
    c.hourStar = fields[1][0] == '*';
    c.domStar = fields[2][0] == '*';
    c.dowStar = fields[4][0] == '*';
    return true;
}

// Day of the week (0 Sunday) of a date in the proleptic Gregorian calendar.
int weekday(int y, int m, int d) {
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (m < 3) y -= 1;
    return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

// Wall-clock times are handled as "wall seconds": the local date and time read as if it were
// UTC, that is a moment plus the zone's offset at that moment. Calendar steps on them need no
// time zone.

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
long daysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int y, mo, d, h, mi;  // month 1..12
};

Civil civilOf(time_t wall) {
    struct tm t;
    gmtime_r(&wall, &t);
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min};
}

time_t wallOf(const Civil& c) {
    return (time_t)daysFromCivil(c.y, c.mo, c.d) * 86400 + c.h * 3600 + c.mi * 60;
}

// The zone's offset from UTC at moment `m`, in seconds.
bool offsetAt(time_t m, long& off) {
    struct tm t;
    if (!localtime_r(&m, &t)) return false;
    off = t.tm_gmtoff;
    return true;
}

bool dayMatches(const Cron& c, int y, int m, int d) {
    bool domOk = c.dom.test(d), dowOk = c.dow.test(weekday(y, m, d));
    return (c.domStar || c.dowStar) ? (domOk && dowOk) : (domOk || dowOk);
}

// The first wall time at a whole minute in [from, to) that the expression matches. The walk
// skips whole months, days and hours that cannot match.
bool firstMatch(const Cron& c, time_t from, time_t to, time_t& out) {
    const time_t start = from % 60 == 0 ? from : from - ((from % 60) + 60) % 60 + 60;
    Civil cur = civilOf(start);
    for (time_t w = start; w < to; w = wallOf(cur)) {
        if (!c.month.test(cur.mo)) {
            cur.d = 1;
            cur.h = cur.mi = 0;
            if (++cur.mo > 12) {
                cur.mo = 1;
                ++cur.y;
            }
        } else if (!dayMatches(c, cur.y, cur.mo, cur.d)) {
            cur = civilOf(w - cur.h * 3600 - cur.mi * 60 + 86400);
        } else if (!c.hour.test(cur.h)) {
            cur = civilOf(w - cur.mi * 60 + 3600);
        } else if (!c.minute.test(cur.mi)) {
            cur = civilOf(w + 60);
        } else {
            out = w;
            return true;
        }
    }
    return false;
}

// The first moment after `t`, up to `limit`, at which the zone's offset is no longer `off`.
// Offsets are probed a day apart and the change is then narrowed down to the second (no zone
// changes its offset twice within a day).
bool nextChange(time_t t, long off, time_t limit, time_t& change) {
    time_t lo = t;
    long o;
    while (lo < limit) {
        time_t hi = lo + 86400 < limit ? lo + 86400 : limit;
        if (!offsetAt(hi, o)) return false;
        if (o != off) {
            while (hi - lo > 1) {
                const time_t mid = lo + (hi - lo) / 2;
                if (offsetAt(mid, o) && o == off)
                    lo = mid;
                else
                    hi = mid;
            }
            change = hi;
            return true;
        }
        lo = hi;
    }
    return false;
}

// Whether the wall time of moment `m` (offset `off`) came already once, before the clock was
// set back within the last hours.
bool isRepeat(time_t m, long off) {
    long before, other;
    if (!offsetAt(m - 3 * 3600, before) || before <= off) return false;
    return offsetAt(m - (before - off), other) && other == before;
}

// How far ahead the search goes: eight years.
constexpr time_t kHorizon = 8 * 366 * 86400L;

}  // namespace

bool cronValid(const std::string& expr, std::string* err) {
    Cron c;
    std::string e;
    bool ok = parse(expr, c, e);
    if (err) *err = ok ? "" : e;
    return ok;
}

time_t cronNext(const std::string& expr, time_t base) {
    Cron c;
    std::string err;
    if (!parse(expr, c, err)) return 0;
    // Classic cron: a job whose minute or hour field starts with '*' follows the wall clock;
    // one of fixed times runs a skipped time once after the jump and a repeated time once.
    const bool wild = c.minuteStar || c.hourStar;

    // Candidates are whole minutes after `base`, taken in the order of moments, one stretch of
    // constant offset at a time: within a stretch, moments and wall times go in step.
    time_t t = (base >= 0 ? base / 60 : (base - 59) / 60) * 60 + 60;
    const time_t horizon = t + kHorizon;
    long off, prevOff;
    if (!offsetAt(t, off) || !offsetAt(t - 1, prevOff)) return 0;
    while (t < horizon) {
        time_t w;
        // The clock jumps forward at t: fixed times it skips fall due at t, once.
        if (!wild && prevOff < off && firstMatch(c, t + prevOff, t + off, w)) return t;
        bool changed = false;
        for (time_t from = t + off; !changed;) {
            if (!firstMatch(c, from, horizon + off, w)) return 0;
            const time_t m = w - off;
            time_t change;
            if (nextChange(t, off, m, change)) {
                // The stretch ends before that wall time comes: go on from the change.
                prevOff = off;
                if (!offsetAt(change, off)) return 0;
                t = change;
                changed = true;
            } else if (!wild && isRepeat(m, off)) {
                // A fixed time ran at its first occurrence, before the clock went back.
                from = w + 60;
            } else {
                return m;
            }
        }
    }
    return 0;
}

}  // namespace OSCADA
