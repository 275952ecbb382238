#include "history.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "request.h"

using OSCADA::XMLNode;

namespace ctlhist {

namespace {

bool digits(const std::string& s, size_t pos, size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    return true;
}

bool parseIso(const std::string& s, int64_t& us) {
    struct tm t {};
    int y, mo, d, h = 0, mi = 0, sec = 0;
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
            off = (oh * 60 + om) * 60 * (s[p] == '-' ? -1 : 1);
            zone = true;
        } else
            return false;
    }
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
        t.tm_isdst = -1;
        struct tm keep = t;
        r = mktime(&t);
        if (r == (time_t)-1 || t.tm_mday != keep.tm_mday || t.tm_mon != keep.tm_mon) return false;
    }
    us = int64_t(r) * 1000000 + frac;
    return true;
}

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
    double d = strtod(s.c_str(), &end);
    if (s.empty() || *end || !std::isfinite(d)) return "null";
    return s;
}

}  // namespace

bool parseTime(const std::string& in, int64_t nowUs, int64_t& us) {
    std::string s = in;
    if (s.empty()) return false;
    if (s == "now") {
        us = nowUs;
        return true;
    }
    if (s.compare(0, 3, "now") == 0) s = s.substr(3);
    if (s[0] == '@') {
        char* end = nullptr;
        errno = 0;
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
        std::string num = s.substr(1, s.size() - 2);
        char* end = nullptr;
        double v = strtod(num.c_str(), &end);
        if (!mul || num.empty() || *end || !(v >= 0) || v * mul > 1e11) return false;
        us = nowUs - int64_t(std::llround(v * mul * 1e6));
        return true;
    }
    if (in.compare(0, 3, "now") == 0) return false;
    return parseIso(s, us);
}

std::string isoTime(int64_t us, bool utc) {
    int64_t sec = us / 1000000, frac = us % 1000000;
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
    long off = b.tm_gmtoff;
    char z[48];
    snprintf(z, sizeof(z), "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
             (std::labs(off) % 3600) / 60);
    return o + z;
}

namespace {

// One row of a reply: a time and its fields (a value, or count, mean, min, max, last).
struct Row {
    int64_t t = 0;
    std::vector<std::string> f;
};

std::string unescape(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            o += s[i];
            continue;
        }
        char c = s[++i];
        o += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return o;
}

std::vector<Row> rowsOf(const XMLNode& rep) {
    std::vector<Row> rows;
    const std::string& t = rep.text();
    for (size_t b = 0; b < t.size();) {
        size_t e = t.find('\n', b);
        if (e == std::string::npos) e = t.size();
        Row r;
        size_t f = b;
        bool first = true;
        while (f <= e) {
            size_t tab = t.find('\t', f);
            if (tab == std::string::npos || tab > e) tab = e;
            std::string field = t.substr(f, tab - f);
            if (first)
                r.t = strtoll(field.c_str(), nullptr, 10);
            else
                r.f.push_back(unescape(field));
            first = false;
            f = tab + 1;
        }
        if (e > b) rows.push_back(std::move(r));
        b = e + 1;
    }
    return rows;
}

}  // namespace

std::string render(const std::vector<XMLNode>& replies, const std::vector<std::string>& attrs, Format fmt,
                   bool utc) {
    bool steps = false;
    std::vector<std::vector<Row>> data;
    for (const XMLNode& r : replies) {
        steps = steps || r.attr("rows") == "steps";
        data.push_back(rowsOf(r));
    }
    // A step's fields: count, mean, min, max, last; a step without values has its count alone.
    auto stepHas = [](const Row& r) { return r.f.size() >= 5 && strtoll(r.f[0].c_str(), nullptr, 10) > 0; };
    static const char* kStat[] = {"count", "mean", "min", "max", "last"};

    // Columns: per attribute its value (raw), or its statistics (steps).
    struct Col {
        size_t attr;
        int field;
        std::string head;
    };
    std::vector<Col> cols;
    for (size_t a = 0; a < replies.size(); a++) {
        bool text = replies[a].attr("tp") == "str";
        if (!steps)
            cols.push_back({a, 0, attrs[a]});
        else
            for (int f : text ? std::vector<int>{0, 4} : std::vector<int>{0, 1, 2, 3})
                cols.push_back({a, f, attrs[a] + " " + kStat[f]});
    }

    std::string o;
    if (fmt == Format::Json) {
        o += "{\"utc\":" + std::string(utc ? "true" : "false") + ",\"series\":[";
        for (size_t a = 0; a < replies.size(); a++) {
            bool text = replies[a].attr("tp") == "str";
            o += std::string(a ? "," : "") + "{\"attr\":" + jsonStr(attrs[a]) +
                 ",\"type\":" + jsonStr(replies[a].attr("tp")) + ",\"" + (steps ? "steps" : "values") +
                 "\":[";
            auto val = [&](const std::string& s) { return text ? jsonStr(s) : jsonNum(s); };
            for (size_t i = 0; i < data[a].size(); i++) {
                const Row& r = data[a][i];
                o += std::string(i ? "," : "") + "{\"time\":" + jsonStr(isoTime(r.t, utc));
                if (!steps)
                    o += ",\"value\":" + (r.f.empty() ? std::string("null") : val(r.f[0]));
                else {
                    bool has = stepHas(r);
                    o += ",\"count\":" + std::string(has ? r.f[0] : "0");
                    if (text)
                        o += ",\"last\":" + (has ? val(r.f[4]) : std::string("null"));
                    else
                        for (int f = 1; f <= 3; f++)
                            o += std::string(",\"") + kStat[f] +
                                 "\":" + (has ? jsonNum(r.f[f]) : std::string("null"));
                }
                o += "}";
            }
            o += "]}";
        }
        return o + "]}\n";
    }

    // Rows: times in order; the attributes' rows are merged by time.
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> head{"time"};
    for (const Col& c : cols) head.push_back(c.head);
    lines.push_back(head);
    std::vector<size_t> pos(data.size(), 0);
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
        for (size_t a = 0; a < data.size(); a++)
            if (pos[a] < data[a].size() && data[a][pos[a]].t == t) at[a] = &data[a][pos[a]++];
        std::vector<std::string> l{isoTime(t, utc)};
        for (const Col& c : cols) {
            const Row* r = at[c.attr];
            // Nothing arrived: left empty, never 0 (a step's count too).
            bool has = r && (steps ? stepHas(*r) : !r->f.empty());
            l.push_back(has ? r->f[size_t(c.field)] : "");
        }
        lines.push_back(std::move(l));
    }
    if (fmt == Format::Csv) {
        for (auto& l : lines) {
            for (size_t i = 0; i < l.size(); i++) o += (i ? "," : "") + csvField(l[i]);
            o += "\n";
        }
        return o;
    }
    std::vector<size_t> w(head.size(), 0);
    for (auto& l : lines)
        for (size_t i = 0; i < l.size(); i++) w[i] = std::max(w[i], l[i].size());
    for (auto& l : lines) {
        std::string line;
        for (size_t i = 0; i < l.size(); i++)
            line += (i ? "  " : "") + l[i] + (i + 1 < l.size() ? std::string(w[i] - l[i].size(), ' ') : "");
        while (!line.empty() && line.back() == ' ') line.pop_back();
        o += line + "\n";
    }
    return o;
}

}  // namespace ctlhist

namespace {

const char* kForm =
    "history NODE.ATTR[,NODE.ATTR...] [--since T] [--until T] [--step SECONDS] [--utc] [--csv|--json]";

int usage(std::ostream& err, const std::string& what) {
    err << "daqhost ctl: " << what << "\nit is: " << kForm << "\n";
    return 2;
}

int bad(std::ostream& err, const std::string& what) {
    err << "error: " << what << "\n";
    return 1;
}

}  // namespace

int ctlHistory(int argc, char** argv, const std::string& socketPath, const std::string& user,
               std::ostream& out, std::ostream& err) {
    using namespace ctlhist;
    std::string list, since, until, step;
    bool hasSince = false, hasUntil = false, hasStep = false, utc = false;
    Format fmt = Format::Table;
    int fmts = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i], val;
        std::string name = a;
        bool inl = false;
        if (a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
            name = a.substr(0, a.find('='));
            val = a.substr(a.find('=') + 1);
            inl = true;
        }
        if (name == "--since" || name == "--until" || name == "--step") {
            if (!inl) {
                if (i + 1 >= argc) return usage(err, name + " needs a value");
                val = argv[++i];
            }
            (name == "--since" ? since : name == "--until" ? until : step) = val;
            (name == "--since" ? hasSince : name == "--until" ? hasUntil : hasStep) = true;
        } else if (a == "--csv" || a == "--json") {
            fmt = a == "--csv" ? Format::Csv : Format::Json;
            fmts++;
        } else if (a == "--utc") {
            utc = true;
        } else if (a.compare(0, 2, "--") == 0) {
            return usage(err, "unknown option \"" + a + "\" for history");
        } else if (list.empty()) {
            list = a;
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
    int64_t end = now, beg = 0, stepUs = 0;
    if (hasUntil && !parseTime(until, now, end))
        return bad(err, "--until \"" + until +
                            "\" is not a time (ISO 8601 such as 2026-03-01T06:00, now-2h or @SECONDS)");
    beg = end - 86400000000LL;
    if (hasSince && !parseTime(since, now, beg))
        return bad(err, "--since \"" + since +
                            "\" is not a time (ISO 8601 such as 2026-03-01T06:00, now-2h or @SECONDS)");
    if (end < beg)
        return bad(err,
                   "the range ends (" + isoTime(end, utc) + ") before it starts (" + isoTime(beg, utc) + ")");
    if (hasStep) {
        char* e = nullptr;
        double s = strtod(step.c_str(), &e);
        if (step.empty() || *e || !(s > 0) || s > 1e9)
            return bad(err, "--step \"" + step + "\" is not a positive number of seconds");
        stepUs = int64_t(std::llround(s * 1e6));
        if (stepUs <= 0) return bad(err, "--step \"" + step + "\" is shorter than a microsecond");
    }

    std::vector<std::string> attrs;
    for (size_t b = 0;;) {
        size_t c = list.find(',', b);
        attrs.push_back(list.substr(b, c == std::string::npos ? std::string::npos : c - b));
        if (c == std::string::npos) break;
        b = c + 1;
    }
    for (const std::string& at : attrs) {
        size_t dot = at.rfind('.');
        if (at.empty() || dot == std::string::npos || dot == 0 || dot + 1 == at.size())
            return bad(err, "\"" + at + "\" is not NODE.ATTR (such as DAQ.RTMS.c1.ZONE1.VOLUME)");
    }
    std::vector<XMLNode> replies;
    for (const std::string& at : attrs) {
        XMLNode req("get");
        req.setAttr("node", "DAQ")
            ->setAttr("path", "/serv/hist")
            ->setAttr("user", user)
            ->setAttr("arch", at)
            ->setAttr("beg", std::to_string(beg))
            ->setAttr("end", std::to_string(end));
        if (stepUs) req.setAttr("step", std::to_string(stepUs));
        std::string text;
        try {
            text = ctlRequest(socketPath, req.save(), 120);
        } catch (const std::exception& e) {
            err << "daqhost ctl: " << e.what() << '\n';
            return 3;
        }
        XMLNode rep;
        try {
            rep.load(text);
        } catch (const std::exception& e) {
            err << "daqhost ctl: the reply of the station at " << socketPath << " is not XML: " << e.what()
                << '\n';
            return 3;
        }
        if (rep.attr("rez") != "0" && rep.attr("rez") != "1")
            return bad(
                err,
                at + ": " + (rep.text().empty() ? std::string("the station reported an error") : rep.text()));
        replies.push_back(std::move(rep));
    }
    out << render(replies, attrs, fmt, utc);
    return 0;
}
