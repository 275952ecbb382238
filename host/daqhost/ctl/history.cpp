/*
 * Fetches recorded attribute values from the station a page at a time and prints them as a table,
 * CSV or JSON. The command line becomes a range in microseconds since 1970 and a list of
 * attributes, and each further page is asked for from the `next` time of the one before. Reply
 * text is cut into rows that point into it; then Sheet merges the rows of several attributes by
 * time, or Json writes one series after another. Both keep state between pages, so one object has
 * to serve a whole output, its pages in order.
 */
#include "history.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "request.h"

using OSCADA::XMLNode;

namespace ctlhist {

namespace {

// Takes exactly `n` decimal digits at `pos`, with no sign or space allowed. The length is tested
// first, so a caller may pass a position past the end and simply get false. After a failure `v`
// may hold part of a number.
bool digits(const std::string& s, size_t pos, size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    return true;
}

// Accepts YYYY-MM-DD, then optionally T or a space with hh:mm, seconds and a fraction, then
// optionally Z or an offset. Without a zone the fields are local time. `us` is written only on
// success.
bool parseIso(const std::string& s, int64_t& us) {
    struct tm t {};
    int y, mo, d, h = 0, mi = 0, sec = 0;
    // The size test stands before s[4] and s[7] are read, so a short input is refused and not
    // indexed past its end.
    if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return false;
    size_t p = 10;
    int64_t frac = 0;
    if (p < s.size() && (s[p] == 'T' || s[p] == ' ')) {
        if (!digits(s, p + 1, 2, h) || p + 3 >= s.size() || s[p + 3] != ':' || !digits(s, p + 4, 2, mi))
            return false;
        p += 6;
        if (p < s.size() && s[p] == ':') {
            if (!digits(s, p + 1, 2, sec)) return false;
            p += 3;
            if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
                size_t q = p + 1;
                // The first digit is worth 100000 us, the next 10000: ".25" gives 200000 + 50000 =
                // 250000. After six digits `scale` is 0, so further digits are consumed but
                // dropped, not rounded.
                int64_t scale = 100000;
                while (q < s.size() && s[q] >= '0' && s[q] <= '9') {
                    frac += (s[q] - '0') * scale;
                    scale /= 10;
                    q++;
                }
                if (q == p + 1) return false;
                p = q;
            }
        }
    }
    bool zone = false;
    int off = 0;
    if (p < s.size()) {
        if (s[p] == 'Z' && p + 1 == s.size()) {
            zone = true;
        } else if (s[p] == '+' || s[p] == '-') {
            int oh, om = 0;
            if (!digits(s, p + 1, 2, oh)) return false;
            size_t q = p + 3;
            if (q < s.size() && s[q] == ':') q++;
            if (q < s.size() && !digits(s, q, 2, om)) return false;
            if (q < s.size()) q += 2;
            if (q != s.size() || oh > 14 || om > 59) return false;
            // "+05:30" gives (5 * 60 + 30) * 60 = 19800 s. The fields are first converted as if
            // they were UTC and the offset is subtracted afterwards, so 12:00+05:30 becomes 06:30
            // UTC.
            off = (oh * 60 + om) * 60 * (s[p] == '-' ? -1 : 1);
            zone = true;
        } else
            return false;
    }
    // Must come before the conversion: timegm and mktime would carry an hour 25 into the next day
    // instead of refusing it. A day up to 31 passes in any month here; the month's real length is
    // checked after the conversion.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return false;
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = sec;
    time_t r;
    if (zone) {
        r = timegm(&t);
        // A day past its month's end (2026-02-30) does not come back the same.
        struct tm b {};
        gmtime_r(&r, &b);
        if (b.tm_mday != d || b.tm_mon != mo - 1) return false;
        r -= off;
    } else {
        // -1 leaves it to mktime to find out whether summer time applies on that date. mktime also
        // rewrites `t` in normal form, so `keep` holds the day and month as typed: 2026-02-30
        // comes back as 2 March and is refused.
        t.tm_isdst = -1;
        struct tm keep = t;
        r = mktime(&t);
        if (r == (time_t)-1 || t.tm_mday != keep.tm_mday || t.tm_mon != keep.tm_mon) return false;
    }
    us = int64_t(r) * 1000000 + frac;
    return true;
}

// Quotes only a field that holds a comma, a quote or a line break, and doubles the quotes inside:
// a"b becomes "a""b".
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string o = "\"";
    for (char c : s) {
        if (c == '"') o += '"';
        o += c;
    }
    return o + "\"";
}

std::string jsonStr(const std::string& s) {
    std::string o = "\"";
    // The bytes are taken as unsigned so that those of a UTF-8 sequence (0x80 and up) pass
    // unchanged; as negative chars they would fall under the test for control characters.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", c);
            o += b;
        } else
            o += char(c);
    }
    return o + "\"";
}

// A number as JSON: null for what JSON cannot hold.
std::string jsonNum(const std::string& s) {
    char* end = nullptr;
    // strtod only checks the text: "nan", "inf", an empty field or trailing letters give null. A
    // good number is returned as it came, not printed again from the double, so no digits are
    // lost.
    double d = strtod(s.c_str(), &end);
    if (s.empty() || *end || !std::isfinite(d)) return "null";
    return s;
}

}  // namespace

// Tries the word forms first, then @SECONDS, then an offset back from `nowUs`, and last a date.
// `nowUs` comes from the caller, so several times parsed with the same value agree on what "now"
// is.
bool parseTime(const std::string& in, int64_t nowUs, int64_t& us) {
    std::string s = in;
    if (s.empty()) return false;
    if (s == "now") {
        us = nowUs;
        return true;
    }
    if (s == "today" || s == "yesterday") {
        // Local midnight of this day or the one before (a day of a clock change is 23 or 25 h).
        time_t t = time_t(nowUs / 1000000);
        struct tm b {};
        localtime_r(&t, &b);
        // On the first of a month "yesterday" makes tm_mday 0, which mktime turns into the last
        // day of the month before. tm_isdst is reset because midnight may have another offset than
        // the present hour.
        b.tm_hour = b.tm_min = b.tm_sec = 0;
        if (s == "yesterday") b.tm_mday--;
        b.tm_isdst = -1;
        time_t m = mktime(&b);
        if (m == time_t(-1)) return false;
        us = int64_t(m) * 1000000;
        return true;
    }
    // "now-2h" goes on as "-2h", so the offset works with or without the word. `in` keeps the
    // original text for the test near the end.
    if (s.compare(0, 3, "now") == 0) s = s.substr(3);
    if (s[0] == '@') {
        char* end = nullptr;
        errno = 0;
        // Seconds since 1970, with a fraction if wanted: "@1.5" gives 1500000 us.
        double v = strtod(s.c_str() + 1, &end);
        if (s.size() < 2 || *end || errno || !std::isfinite(v) || std::fabs(v) > 1e13) return false;
        us = int64_t(std::llround(v * 1e6));
        return true;
    }
    if (s[0] == '-' && s.size() >= 3) {
        char unit = s.back();
        int64_t mul = unit == 's'   ? 1
                      : unit == 'm' ? 60
                      : unit == 'h' ? 3600
                      : unit == 'd' ? 86400
                      : unit == 'w' ? 604800
                                    : 0;
        // The text between the minus sign and the unit: "-1.5h" gives 1.5 * 3600 = 5400 s before
        // `nowUs`.
        std::string num = s.substr(1, s.size() - 2);
        char* end = nullptr;
        double v = strtod(num.c_str(), &end);
        // An unknown unit has left `mul` at 0. `!(v >= 0)` refuses NaN as well as a second minus
        // sign, and the limit of 1e11 s keeps the product at 1e17 us, within an int64_t.
        if (!mul || num.empty() || *end || !(v >= 0) || v * mul > 1e11) return false;
        us = nowUs - int64_t(std::llround(v * mul * 1e6));
        return true;
    }
    // Something other than an offset followed "now", such as "now2026-03-01"; without this test
    // the rest would be read as a plain date.
    if (in.compare(0, 3, "now") == 0) return false;
    return parseIso(s, us);
}

std::string isoTime(int64_t us, bool utc) {
    int64_t sec = us / 1000000, frac = us % 1000000;
    // Division rounds towards zero, so times before 1970 need a step down: -1 us splits into 0 s
    // and -1, which becomes second -1 with fraction 999999.
    if (frac < 0) {
        frac += 1000000;
        sec--;
    }
    time_t t = time_t(sec);
    struct tm b {};
    if (utc)
        gmtime_r(&t, &b);
    else
        localtime_r(&t, &b);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &b);
    std::string o = buf;
    if (frac) {
        char f[16];
        snprintf(f, sizeof(f), ".%06lld", (long long)frac);
        o += f;
    }
    if (utc) return o + "Z";
    // The sign is written apart and the parts come from the absolute value: -12600 s gives "-",
    // 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
    long off = b.tm_gmtoff;
    char z[48];
    snprintf(z, sizeof(z), "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
             (std::labs(off) % 3600) / 60);
    return o + z;
}

namespace {

// Undoes the backslash escapes of a field. It has to run after the text was split into rows,
// because an escaped tab or line break must not count as a separator.
std::string unescape(std::string_view s) {
    std::string o;
    if (s.find('\\') == std::string_view::npos) return std::string(s);
    for (size_t i = 0; i < s.size(); i++) {
        // A lone backslash at the very end has nothing to escape and is kept. After any other
        // backslash n, t and r are translated and every other character stands for itself.
        if (s[i] != '\\' || i + 1 == s.size()) {
            o += s[i];
            continue;
        }
        char c = s[++i];
        o += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return o;
}

// One row of a reply: a time and its fields, read in place from the reply's text.
struct Row {
    // Microseconds since 1970; `f` holds the fields after the time, still escaped.
    int64_t t = 0;
    std::vector<std::string_view> f;
};

// Splits at line breaks, then at tabs: "1700<tab>5<tab>6" gives t = 1700 and the fields "5" and
// "6". Blank lines are skipped. The fields are views into `t`, so that string must stay alive and
// unchanged as long as the rows are used.
std::vector<Row> rowsOf(const std::string& t) {
    std::vector<Row> rows;
    for (size_t b = 0; b < t.size();) {
        size_t e = t.find('\n', b);
        if (e == std::string::npos) e = t.size();
        if (e > b) {
            Row r;
            size_t tab = t.find('\t', b);
            if (tab == std::string::npos || tab > e) tab = e;
            std::from_chars(t.data() + b, t.data() + tab, r.t);
            // `f` stands on the tab before a field. A line ending in a tab therefore yields one
            // empty field, while a line without a tab yields none; Json prints the two differently
            // for text values.
            for (size_t f = tab; f < e;) {
                size_t n = t.find('\t', f + 1);
                if (n == std::string::npos || n > e) n = e;
                r.f.emplace_back(t.data() + f + 1, n - f - 1);
                f = n;
            }
            rows.push_back(std::move(r));
        }
        b = e + 1;
    }
    return rows;
}

// What a reply's fields are: a value (raw), count/mean/min/max/last (plain statistics), or
// count/value/quality/last (a natural aggregate, named by `agg`).
enum class Kind { Values, Stats, Natural };

// Steps with no `agg`, or with "stats", are plain statistics; any other name is a natural
// aggregate. The node must carry both `rows` and `agg`, which is why ctlHistory copies them onto
// each attribute's node.
Kind kindOf(const XMLNode& r) {
    if (r.attr("rows") != "steps") return Kind::Values;
    std::string a = r.attr("agg");
    return a.empty() || a == "stats" ? Kind::Stats : Kind::Natural;
}

// Tells whether a step has something to show. For plain statistics a count of "0" means it has
// not; a natural aggregate may have a value with a count of 0, so only its number of fields is
// tested.
bool stepHas(Kind k, const Row& r) {
    if (k == Kind::Stats) return r.f.size() >= 5 && r.f[0] != "0";
    return r.f.size() >= 4;
}

// The index is also the field's position in a Stats row, so the order here must stay that of the
// reply.
const char* kStat[] = {"count", "mean", "min", "max", "last"};

// Times of one zone quickly: the zone's offset is the same over each quarter of an hour, so one
// localtime_r a quarter serves every row in it.
class TimeFmt {
public:
    explicit TimeFmt(bool utc) : mUtc(utc) {}
    void put(std::string& o, int64_t us) {
        int64_t sec = us / 1000000, frac = us % 1000000;
        if (frac < 0) {
            frac += 1000000;
            sec--;
        }
        // Rounds down to a multiple of 900 s, also before 1970: for -1 the remainder becomes (-1 +
        // 900) % 900 = 899 and `q` is -900.
        int64_t q = sec - ((sec % 900) + 900) % 900;
        if (q != mQ || !mValid) {
            // A whole second is printed without a fraction, so the parts stand at fixed places:
            // the date with its T in 0 to 10, the clock in 11 to 18, the zone from 19 on.
            std::string full = isoTime(q * 1000000, mUtc);
            mValid = full.size() >= 19;
            mQ = q;
            mDate = full.substr(0, 11);
            mZone = full.substr(19);
            mBaseSec = mValid ? ((full[11] - '0') * 10 + (full[12] - '0')) * 3600 +
                                    ((full[14] - '0') * 10 + (full[15] - '0')) * 60 + (full[17] - '0') * 10 +
                                    (full[18] - '0')
                              : 0;
        }
        // Seconds since local midnight. If the quarter starts at 06:15:00, mBaseSec is 22500; a
        // row 61 s later has 22561, which prints as 06:16:01.
        int64_t daySec = mBaseSec + (sec - q);
        // A zone whose offset is not a whole number of quarters can pass midnight inside one
        // quarter. The stored date would then be a day behind, so the full conversion is done
        // instead.
        if (!mValid || daySec >= 86400) {
            o += isoTime(us, mUtc);
            return;
        }
        char b[40];
        int h = int(daySec / 3600), m = int(daySec / 60 % 60), s = int(daySec % 60);
        o += mDate;
        b[0] = char('0' + h / 10), b[1] = char('0' + h % 10), b[2] = ':', b[3] = char('0' + m / 10),
        b[4] = char('0' + m % 10), b[5] = ':', b[6] = char('0' + s / 10), b[7] = char('0' + s % 10);
        o.append(b, 8);
        if (frac) {
            snprintf(b, sizeof(b), ".%06lld", (long long)frac);
            o += b;
        }
        o += mZone;
    }

private:
    bool mUtc, mValid = false;
    int64_t mQ = 0, mBaseSec = 0;
    std::string mDate, mZone;
};

// Table and CSV, a page at a time: the header once, then rows merged by time.
class Sheet {
public:
    Sheet(Format fmt, bool utc) : mFmt(fmt), mTime(utc) {}

    // One page: the replies of the attributes (same order every page).
    void page(const std::vector<XMLNode>& replies, const std::vector<std::string>& attrs, std::string& o) {
        // The rows in `data` are views into the texts of `replies`, which must not change while
        // the page is built.
        std::vector<std::vector<Row>> data;
        std::vector<Kind> kinds;
        for (const XMLNode& r : replies) {
            data.push_back(rowsOf(r.text()));
            kinds.push_back(kindOf(r));
        }
        // The first page fixes the columns. Later pages are read through the same Col::attr
        // indexes, so they must bring the same attributes in the same order.
        if (mCols.empty()) {
            for (size_t a = 0; a < replies.size(); a++) {
                bool text = replies[a].attr("tp") == "str";
                // Columns of the attribute's own values carry its unit ("… [km/h]"); counts and
                // quality shares do not.
                std::string unit = replies[a].attr("unit").empty() ? "" : " [" + replies[a].attr("unit") + "]";
                switch (kinds[a]) {
                    case Kind::Values: mCols.push_back({a, 0, attrs[a] + unit}); break;
                    case Kind::Stats:
                        // Text has no mean, minimum or maximum, so it shows its count and last
                        // value; numbers show the first four fields and leave out the last value.
                        for (int f : text ? std::vector<int>{0, 4} : std::vector<int>{0, 1, 2, 3})
                            mCols.push_back({a, f, attrs[a] + " " + kStat[f] + (f ? unit : "")});
                        break;
                    case Kind::Natural:
                        // The value is put before its count, unlike the order of the fields. The
                        // fourth field, the last value, gets no column.
                        mCols.push_back({a, 1, attrs[a] + " " + replies[a].attr("agg") + unit});
                        mCols.push_back({a, 0, attrs[a] + " count"});
                        mCols.push_back({a, 2, attrs[a] + " quality"});
                        break;
                }
            }
        }
        std::vector<std::vector<std::string>> lines;
        if (!mHead) {
            std::vector<std::string> head{"time"};
            for (const Col& c : mCols) head.push_back(c.head);
            lines.push_back(std::move(head));
        }
        // One cursor per attribute for the merge, which relies on each reply being sorted by time.
        // With A at 10 and 20 and B at 10 and 15 the lines are 10 (both), 15 (B) and 20 (A).
        std::vector<size_t> pos(data.size(), 0);
        std::string ts;
        while (true) {
            bool any = false;
            int64_t t = 0;
            for (size_t a = 0; a < data.size(); a++)
                if (pos[a] < data[a].size() && (!any || data[a][pos[a]].t < t)) {
                    t = data[a][pos[a]].t;
                    any = true;
                }
            if (!any) break;
            std::vector<const Row*> at(data.size(), nullptr);
            // Each attribute gives at most one row to a line. If it has two rows with the same
            // time, the second is still at its cursor and makes a further line with that time, so
            // no row is lost.
            for (size_t a = 0; a < data.size(); a++)
                if (pos[a] < data[a].size() && data[a][pos[a]].t == t) at[a] = &data[a][pos[a]++];
            ts.clear();
            mTime.put(ts, t);
            if (mFmt == Format::Csv) {
                // Straight out: no per-row containers.
                o += ts;
                for (const Col& c : mCols) {
                    // Written before it is known whether there is a value, so an empty cell still
                    // holds its place.
                    o += ',';
                    const Row* r = at[c.attr];
                    Kind k = kinds[c.attr];
                    bool has = r && (k == Kind::Values ? !r->f.empty() : stepHas(k, *r)) &&
                               size_t(c.field) < r->f.size();
                    if (has) {
                        std::string_view v = r->f[size_t(c.field)];
                        // The backslash is in this set, though csvField does not need it, because
                        // an escaped field must be unescaped before it is printed.
                        if (v.find_first_of(",\"\n\r\\") == std::string_view::npos)
                            o.append(v.data(), v.size());
                        else
                            o += csvField(unescape(v));
                    }
                }
                o += '\n';
                continue;
            }
            std::vector<std::string> l{ts};
            for (const Col& c : mCols) {
                const Row* r = at[c.attr];
                Kind k = kinds[c.attr];
                // Nothing arrived: left empty, never 0 (a step's count too).
                bool has = r && (k == Kind::Values ? !r->f.empty() : stepHas(k, *r)) && size_t(c.field) < r->f.size();
                l.push_back(has ? unescape(r->f[size_t(c.field)]) : "");
            }
            lines.push_back(std::move(l));
        }
        if (mFmt == Format::Csv) {
            // The CSV rows are already in `o` and `lines` holds only the header, so the header is
            // inserted in front. `o` should therefore arrive empty with the first page.
            if (!mHead) {
                std::string h;
                for (size_t i = 0; i < lines[0].size(); i++) h += (i ? "," : "") + csvField(lines[0][i]);
                o.insert(0, h + "\n");
            }
            mHead = true;
            return;
        }
        // The widths of the first page (and the header) hold for the pages after it.
        if (mW.empty()) {
            // Entry 0 is the time column. A longer cell on a later page is not cut; it pushes the
            // rest of its line to the right.
            mW.assign(mCols.size() + 1, 0);
            for (auto& l : lines)
                for (size_t i = 0; i < l.size(); i++) mW[i] = std::max(mW[i], l[i].size());
        }
        for (auto& l : lines) {
            std::string line;
            for (size_t i = 0; i < l.size(); i++)
                line += (i ? "  " : "") + l[i] +
                        (i + 1 < l.size() && l[i].size() < mW[i] ? std::string(mW[i] - l[i].size(), ' ') : "");
            while (!line.empty() && line.back() == ' ') line.pop_back();
            o += line + "\n";
        }
        mHead = true;
    }

private:
    // Binds a column to its data: `attr` is the index of the reply in the page, `field` the index
    // in Row::f.
    struct Col {
        size_t attr;
        int field;
        std::string head;
    };
    Format mFmt;
    TimeFmt mTime;
    std::vector<Col> mCols;
    std::vector<size_t> mW;
    bool mHead = false;
};

// JSON, a series at a time and a page at a time: {"utc":..,"series":[{"attr","type","values"|"steps":[..]}]}.
class Json {
public:
    explicit Json(bool utc) : mUtc(utc), mTime(utc) {}
    // Opens the document. The calls must follow as series, rows for each page, endSeries, and at
    // last end; nothing here checks that order.
    void begin(std::string& o) { o += "{\"utc\":" + std::string(mUtc ? "true" : "false") + ",\"series\":["; }
    void series(const XMLNode& first, const std::string& attr, std::string& o) {
        // Counts the series begun so far, so a comma comes before each but the first. mRows does
        // the same for rows and is reset only here, which keeps the commas right across the pages
        // of a series.
        if (mSeries++) o += ",";
        mKind = kindOf(first);
        mText = first.attr("tp") == "str";
        mAgg = first.attr("agg");
        mRows = 0;
        o += "{\"attr\":" + jsonStr(attr) + ",\"type\":" + jsonStr(first.attr("tp")) +
             (first.attr("unit").empty() ? "" : ",\"unit\":" + jsonStr(first.attr("unit"))) +
             (mKind != Kind::Values ? ",\"aggregate\":" + jsonStr(mAgg.empty() ? "stats" : mAgg) : "") + ",\"" +
             (mKind != Kind::Values ? "steps" : "values") + "\":[";
    }
    void rows(const XMLNode& rep, std::string& o) {
        // The type taken in series() decides: text is unescaped and quoted, anything else must
        // pass as a number or becomes null.
        auto val = [&](std::string_view s) { return mText ? jsonStr(unescape(s)) : jsonNum(std::string(s)); };
        std::string ts;
        for (const Row& r : rowsOf(rep.text())) {
            ts.clear();
            mTime.put(ts, r.t);
            o += std::string(mRows++ ? "," : "") + "{\"time\":\"" + ts + "\"";
            // A row without fields is null, whereas a text row with one empty field is the empty
            // string "".
            if (mKind == Kind::Values)
                o += ",\"value\":" + (r.f.empty() ? std::string("null") : val(r.f[0]));
            else if (mKind == Kind::Stats) {
                // An empty step is still printed, with count 0 and null for the rest, while the
                // table and CSV leave its cells blank.
                bool has = stepHas(mKind, r);
                o += ",\"count\":" + std::string(has ? std::string(r.f[0]) : "0");
                if (mText)
                    o += ",\"last\":" + (has ? val(r.f[4]) : std::string("null"));
                else
                    for (int f = 1; f <= 3; f++)
                        o += std::string(",\"") + kStat[f] +
                             "\":" + (has ? jsonNum(std::string(r.f[size_t(f)])) : std::string("null"));
            } else {
                bool has = stepHas(mKind, r);
                o += ",\"count\":" + std::string(has ? std::string(r.f[0]) : "0");
                // The key is the aggregate's own name. The test for an empty field matters for
                // text, where val would give "" instead of null.
                o += ",\"" + mAgg + "\":" + (has && !r.f[1].empty() ? val(r.f[1]) : std::string("null"));
                o += ",\"quality\":" + (has ? jsonNum(std::string(r.f[2])) : std::string("null"));
            }
            o += "}";
        }
    }
    void endSeries(std::string& o) { o += "]}"; }
    void end(std::string& o) { o += "]}\n"; }

private:
    bool mUtc;
    TimeFmt mTime;
    Kind mKind = Kind::Values;
    bool mText = false;
    std::string mAgg;
    size_t mSeries = 0, mRows = 0;
};

}  // namespace

// Formats complete replies in one go, each as the single page of its attribute. `attrs` needs a
// name for each reply, in the same order.
std::string render(const std::vector<XMLNode>& replies, const std::vector<std::string>& attrs, Format fmt,
                   bool utc) {
    std::string o;
    if (fmt == Format::Json) {
        Json j(utc);
        j.begin(o);
        for (size_t a = 0; a < replies.size(); a++) {
            j.series(replies[a], attrs[a], o);
            j.rows(replies[a], o);
            j.endSeries(o);
        }
        j.end(o);
        return o;
    }
    Sheet sh(fmt, utc);
    sh.page(replies, attrs, o);
    return o;
}

}  // namespace ctlhist

namespace {

const char* kForm =
    "history NODE.ATTR[,NODE.ATTR...] [--since T] [--until T] [--step SECONDS] [--stats] [--utc] [--csv|--json]";

// For a command line that is not well formed: shows the right form and gives exit code 2.
int usage(std::ostream& err, const std::string& what) {
    err << "daqhost ctl: " << what << "\nit is: " << kForm << "\n";
    return 2;
}

// For a value that cannot be used or an error the station replied: exit code 1, without the form.
int bad(std::ostream& err, const std::string& what) {
    err << "error: " << what << "\n";
    return 1;
}

// Rows a reply holds at most: what the client holds of the output at once.
constexpr int kPageRows = 50000;

}  // namespace

int ctlHistory(int argc, char** argv, const std::string& socketPath, const std::string& user,
               std::ostream& out, std::ostream& err) {
    // Wraps the socket exchange as a Send, so the other overload does all the work and can run
    // with any other exchange.
    ctlhist::Send send = [&](const XMLNode& req) {
        std::string text = ctlRequest(socketPath, req.save(), 120);
        XMLNode rep;
        try {
            rep.load(text);
        } catch (const std::exception& e) {
            // Turned into Unreachable so that a reply that cannot be parsed ends with exit code 3,
            // like a station that does not answer.
            throw ctlhist::Unreachable("the reply of the station at " + socketPath + " is not XML: " + e.what());
        }
        return rep;
    };
    return ctlHistory(argc, argv, send, user, out, err);
}

// Checks the whole command line before the first request, then writes each page as soon as it is
// formatted.
int ctlHistory(int argc, char** argv, const ctlhist::Send& send, const std::string& user, std::ostream& out,
               std::ostream& err) {
    using namespace ctlhist;
    std::string list, since, until, step;
    bool hasSince = false, hasUntil = false, hasStep = false, utc = false, stats = false;
    Format fmt = Format::Table;
    int fmts = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i], val;
        std::string name = a;
        bool inl = false;
        // Splits "--since=now-2h" at the first "=". The options without a value are compared as
        // whole words below, so "--csv=1" is reported as unknown.
        if (a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
            name = a.substr(0, a.find('='));
            val = a.substr(a.find('=') + 1);
            inl = true;
        }
        if (name == "--since" || name == "--until" || name == "--step") {
            if (!inl) {
                if (i + 1 >= argc) return usage(err, name + " needs a value");
                // The next word is taken whatever it looks like, so "--since -2h" works although
                // the value starts with a minus.
                val = argv[++i];
            }
            (name == "--since" ? since : name == "--until" ? until : step) = val;
            (name == "--since" ? hasSince : name == "--until" ? hasUntil : hasStep) = true;
        } else if (a == "--csv" || a == "--json") {
            fmt = a == "--csv" ? Format::Csv : Format::Json;
            fmts++;
        } else if (a == "--utc") {
            utc = true;
        } else if (a == "--stats") {
            stats = true;
        } else if (a.compare(0, 2, "--") == 0) {
            return usage(err, "unknown option \"" + a + "\" for history");
        } else if (list.empty()) {
            list = a;
            // Reached only by an empty argument (""), which would otherwise be passed over
            // silently.
            if (list.empty()) return usage(err, "history needs an attribute");
        } else
            return usage(err,
                         "history takes one list of attributes, separated by commas, not also \"" + a + "\"");
    }
    if (list.empty())
        return usage(err, "history needs at least one attribute, such as DAQ.RTMS.c1.ZONE1.VOLUME");
    if (fmts > 1) return usage(err, "--csv and --json exclude each other");

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    int64_t now = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
    // `now` is read once, so both ends of the range are reckoned from the same moment and the end
    // stays put while pages are fetched.
    int64_t end = now, beg = 0, stepUs = 0;
    const char* forms = "\" is not a time (ISO 8601 such as 2026-03-01T06:00, now-2h, today, yesterday or @SECONDS)";
    if (hasUntil && !parseTime(until, now, end)) return bad(err, "--until \"" + until + forms);
    // Follows the parsing of --until, so that without --since the range is the 24 hours before the
    // chosen end and not before now.
    beg = end - 86400000000LL;
    if (hasSince && !parseTime(since, now, beg)) return bad(err, "--since \"" + since + forms);
    if (end < beg)
        return bad(err,
                   "the range ends (" + isoTime(end, utc) + ") before it starts (" + isoTime(beg, utc) + ")");
    if (hasStep) {
        char* e = nullptr;
        double s = strtod(step.c_str(), &e);
        // `!(s > 0)` refuses NaN along with zero and negative numbers. The limit of 1e9 s gives at
        // most 1e15 us, which fits an int64_t.
        if (step.empty() || *e || !(s > 0) || s > 1e9)
            return bad(err, "--step \"" + step + "\" is not a positive number of seconds");
        stepUs = int64_t(std::llround(s * 1e6));
        // 1e-7 s rounds to 0 us, and a step of 0 means "no steps" to the request below, so raw
        // values would come back instead.
        if (stepUs <= 0) return bad(err, "--step \"" + step + "\" is shorter than a microsecond");
    }

    std::vector<std::string> attrs;
    for (size_t b = 0;;) {
        size_t c = list.find(',', b);
        // Empty parts are kept, so a doubled or trailing comma is refused by the check that
        // follows.
        attrs.push_back(list.substr(b, c == std::string::npos ? std::string::npos : c - b));
        if (c == std::string::npos) break;
        b = c + 1;
    }
    for (const std::string& at : attrs) {
        // The last dot parts the node from the attribute: in DAQ.RTMS.c1.ZONE1.VOLUME the
        // attribute is VOLUME. A dot at either end would leave one of them empty.
        size_t dot = at.rfind('.');
        if (at.empty() || dot == std::string::npos || dot == 0 || dot + 1 == at.size())
            return bad(err, "\"" + at + "\" is not NODE.ATTR (such as DAQ.RTMS.c1.ZONE1.VOLUME)");
    }

    // Pages of the whole list, each from where the one before ended: neither the station nor
    // this client holds more than a page of the output.
    auto ask = [&](const std::vector<std::string>& ids, int64_t from, int limit, std::vector<XMLNode>& reps,
                   std::vector<std::string>& names, int64_t& next) -> int {
        // One request for all of `ids`. It returns 0 with `reps`, `names` and `next` filled in, or
        // an exit code with the message already printed.
        XMLNode req("get");
        req.setAttr("node", "DAQ")
            ->setAttr("path", "/serv/hist")
            ->setAttr("user", user)
            ->setAttr("beg", std::to_string(from))
            ->setAttr("end", std::to_string(end))
            ->setAttr("limit", std::to_string(limit));
        // `agg` goes only with a step, so --stats has no effect without --step.
        if (stepUs) req.setAttr("step", std::to_string(stepUs))->setAttr("agg", stats ? "stats" : "natural");
        for (const std::string& id : ids) req.childAdd("a")->setAttr("id", id);
        XMLNode rep;
        try {
            rep = send(req);
        } catch (const Unreachable& e) {
            err << "daqhost ctl: " << e.what() << '\n';
            return 3;
        } catch (const std::exception& e) {
            err << "daqhost ctl: " << e.what() << '\n';
            return 3;
        }
        // A warning (1) is read like a success. For an error the attribute's name is put before
        // the message if just one was asked for and the text does not mention it.
        if (rep.attr("rez") != "0" && rep.attr("rez") != "1")
            return bad(err, (ids.size() == 1 && rep.text().find(ids[0]) == std::string::npos ? ids[0] + ": "
                                                                                              : std::string()) +
                                (rep.text().empty() ? std::string("the station reported an error") : rep.text()));
        reps.clear();
        names.clear();
        for (size_t i = 0; i < rep.childSize(); i++) {
            XMLNode* c = rep.childGet(i);
            if (c->name() != "a") continue;
            // Makes each child a node of its own in the shape kindOf, Sheet and Json read. `rows`
            // stands once on the reply for all attributes, while `agg` belongs to the child.
            XMLNode r("get");
            r.setAttr("tp", c->attr("tp"))->setAttr("rows", rep.attr("rows"))->setAttr("agg", c->attr("agg"));
            if (c->attrPresent("unit")) r.setAttr("unit", c->attr("unit"));
            r.setText(c->text());
            reps.push_back(std::move(r));
            names.push_back(c->attr("id"));
        }
        // 0 means this was the last page.
        next = rep.attrPresent("next") ? strtoll(rep.attr("next").c_str(), nullptr, 10) : 0;
        if (next && next <= from) next = 0;  // never asks for the same page twice
        return 0;
    };
    std::vector<XMLNode> reps;
    std::vector<std::string> names;
    std::string o;
    int64_t next = 0;
    if (fmt != Format::Json) {
        Sheet sheet(fmt, utc);
        std::vector<std::string> ids = attrs;
        for (int64_t from = beg;;) {
            // A failure on a later page returns after the earlier ones were written, so the exit
            // code is what tells that the output is not whole.
            if (int rc = ask(ids, from, kPageRows, reps, names, next)) return rc;
            ids = names;  // the patterns as the first page resolved them: the same columns throughout
            o.clear();
            sheet.page(reps, names, o);
            out.write(o.data(), std::streamsize(o.size()));
            if (!next) break;
            from = next;
        }
        out.flush();
        return 0;
    }
    // JSON holds each series whole, one after the other: the names first, then each series a
    // page at a time.
    if (int rc = ask(attrs, beg, 1, reps, names, next)) return rc;
    // Copied because each request below overwrites `names`. The rows of that first request,
    // limited to 1, are not used; each series starts again at `beg`.
    std::vector<std::string> all = names;
    Json js(utc);
    o.clear();
    js.begin(o);
    for (const std::string& name : all) {
        bool first = true;
        for (int64_t from = beg;;) {
            if (int rc = ask({name}, from, kPageRows, reps, names, next)) return rc;
            if (reps.empty()) break;
            // A series is opened only once a reply is there, since its type, unit and kind come
            // from it. If none came, `first` stays true and endSeries is skipped, which keeps the
            // brackets paired.
            if (first) js.series(reps[0], name, o);
            first = false;
            js.rows(reps[0], o);
            out.write(o.data(), std::streamsize(o.size()));
            o.clear();
            if (!next) break;
            from = next;
        }
        // Stays in `o` and goes out with the next series' first page or with the final write.
        if (!first) js.endSeries(o);
    }
    js.end(o);
    out.write(o.data(), std::streamsize(o.size()));
    out.flush();
    return 0;
}
