// Cron expressions: parsing into per-field sets and finding the next matching moment in local
// time. The search walks the calendar (month, day, hour, minute), skipping whole months, days
// and hours that cannot match, and turns each matching wall-clock time into a moment with
// mktime, so daylight-saving changes are handled by the system's time-zone rules.
#include <strings.h>

#include <bitset>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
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
    bool hourStar = false;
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
    c.hourStar = fields[1][0] == '*';
    c.domStar = fields[2][0] == '*';
    c.dowStar = fields[4][0] == '*';
    return true;
}

// Civil calendar arithmetic, independent of the time zone.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysInMonth(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : d[m - 1];
}
// Day of the week (0 Sunday) of a date in the proleptic Gregorian calendar.
int weekday(int y, int m, int d) {
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (m < 3) y -= 1;
    return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

struct Civil {
    int y, mo, d, h, mi;  // month 1..12
    bool operator==(const Civil& o) const { return y == o.y && mo == o.mo && d == o.d && h == o.h && mi == o.mi; }
};

Civil civilOf(const struct tm& t) { return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min}; }

// Moves a civil time by `mins` minutes (any sign).
Civil civilAdd(Civil c, long mins) {
    long total = (long)c.h * 60 + c.mi + mins;
    long dayShift = total >= 0 ? total / 1440 : -((-total + 1439) / 1440);
    total -= dayShift * 1440;
    c.h = (int)(total / 60);
    c.mi = (int)(total % 60);
    for (; dayShift > 0; --dayShift)
        if (++c.d > daysInMonth(c.y, c.mo)) {
            c.d = 1;
            if (++c.mo > 12) { c.mo = 1; ++c.y; }
        }
    for (; dayShift < 0; ++dayShift)
        if (--c.d < 1) {
            if (--c.mo < 1) { c.mo = 12; --c.y; }
            c.d = daysInMonth(c.y, c.mo);
        }
    return c;
}

// The moment of `c` (at second 0) when read with the given daylight-saving flag; false when
// that moment's local time is not `c`.
bool momentWith(const Civil& c, int isdst, time_t& m, long& off) {
    struct tm t;
    memset(&t, 0, sizeof(t));
    t.tm_year = c.y - 1900;
    t.tm_mon = c.mo - 1;
    t.tm_mday = c.d;
    t.tm_hour = c.h;
    t.tm_min = c.mi;
    t.tm_isdst = isdst;
    m = mktime(&t);
    // (time_t)-1 is also the error result; as a real moment it is never at second 0.
    struct tm back;
    if (m == (time_t)-1 || !localtime_r(&m, &back) || back.tm_sec != 0 || !(civilOf(back) == c)) return false;
    off = back.tm_gmtoff;
    return true;
}

// The moments whose local time is exactly `c` (at second 0), sorted: none in the gap of a clock
// change forward, two in the repeated hour of a change back.
int momentsOf(const Civil& c, time_t out[2]) {
    time_t m;
    long off;
    // The usual case: mktime picks the flag. Only when that fails (a gap, or an unusual zone)
    // both flags are tried.
    if (!momentWith(c, -1, m, off) && !momentWith(c, 0, m, off) && !momentWith(c, 1, m, off)) return 0;
    int n = 0;
    out[n++] = m;
    // The same wall-clock time a second time: the offset some hours away differs, and the moment
    // shifted by the difference reads as the same local time.
    for (time_t probe : {m - 3 * 3600, m + 3 * 3600}) {
        struct tm p, q;
        if (!localtime_r(&probe, &p) || p.tm_gmtoff == off) continue;
        time_t other = m + (off - p.tm_gmtoff);
        if (other == m || !localtime_r(&other, &q) || q.tm_sec != 0 || !(civilOf(q) == c)) continue;
        out[n++] = other;
        break;
    }
    if (n == 2 && out[1] < out[0]) std::swap(out[0], out[1]);
    return n;
}

bool dayMatches(const Cron& c, int y, int m, int d) {
    bool domOk = c.dom.test(d), dowOk = c.dow.test(weekday(y, m, d));
    return (c.domStar || c.dowStar) ? (domOk && dowOk) : (domOk || dowOk);
}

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

    // Start at the next whole minute after `base`.
    time_t t1 = (base >= 0 ? base / 60 : (base - 59) / 60) * 60 + 60;
    struct tm lt;
    if (!localtime_r(&t1, &lt)) return 0;
    long offNow = lt.tm_gmtoff;
    Civil cur = civilOf(lt);
    // When the clock is set back within the next hours, the wall-clock times just before `cur`
    // come again after `base`: start the search that much earlier (moments not after `base`
    // are skipped below).
    time_t ahead = t1 + 3 * 3600;
    struct tm la;
    if (localtime_r(&ahead, &la) && la.tm_gmtoff < offNow) cur = civilAdd(cur, -(offNow - la.tm_gmtoff) / 60);

    const int lastYear = cur.y + 8;
    // Each step below skips at least a minute and normally a whole hour, day or month; the cap
    // is a guard that is never reached by a valid expression.
    for (int guard = 0; guard < 200000 && cur.y <= lastYear; ++guard) {
        if (!c.month.test(cur.mo)) {
            cur.d = 1; cur.h = 0; cur.mi = 0;
            if (++cur.mo > 12) { cur.mo = 1; ++cur.y; }
            continue;
        }
        if (!dayMatches(c, cur.y, cur.mo, cur.d)) {
            cur.h = 0; cur.mi = 0;
            cur = civilAdd(cur, 1440);
            continue;
        }
        if (!c.hour.test(cur.h)) {
            cur.mi = 0;
            cur = civilAdd(cur, 60);
            continue;
        }
        if (!c.minute.test(cur.mi)) {
            cur = civilAdd(cur, 1);
            continue;
        }

        time_t m[2];
        int n = momentsOf(cur, m);
        if (n == 0) {
            // The time does not exist (the clock jumped over it): it falls due at the first
            // moment after the jump.
            Civil g = cur;
            for (int i = 0; i < 2 * 1440 && n == 0; ++i) {
                g = civilAdd(g, 1);
                n = momentsOf(g, m);
            }
            if (n && m[0] > base) return m[0];
        } else if (c.hourStar) {
            // A repeated wall-clock hour runs again when the hour is not restricted.
            for (int i = 0; i < n; ++i)
                if (m[i] > base) return m[i];
        } else if (m[0] > base) {
            // A fixed hour runs once, at the first of its two occurrences.
            return m[0];
        }
        cur = civilAdd(cur, 1);
    }
    return 0;
}

}  // namespace OSCADA
