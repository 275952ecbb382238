// History in the browser and the charts drawn from it: the history page (attributes by pattern,
// a range and a step; a chart, a table and a CSV download), an RTMS controller's zone trends and
// a lighting controller's day profile. Values come from the station's archives through the same
// history request as `daqhost ctl history`, in the station's steps; the CSV is the one
// `ctl history --csv` prints for the same attributes, range and step.
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "app.h"
#include "charts.h"
#include "ctl/history.h"
#include "lang.h"
#include "oscada/strfunc.h"
#include "twilight.h"

using OSCADA::XMLNode;

namespace daqweb {

namespace {

// Ceiling on the attributes one query may name: the page, the CSV and the zone charts send one
// history request per attribute, so this also bounds the requests. expandAttrs throws as soon as a
// 65th match is added.
constexpr size_t kMaxSeries = 64;

// Microseconds, the unit of the history request and of the charts. HistQuery keeps its from, to
// and step in seconds, so a value crossing between the two is multiplied or divided by 1000000.
int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string trim(const std::string& s) {
    // Both searches give npos when the text is empty or all blanks, so b alone decides and e is
    // used only when a non-blank character exists.
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Names in the order people count: ZONE2 before ZONE10, speed before text.
bool naturalLess(const std::string& a, const std::string& b) {
    // Walks both names together. Where both have a digit, the whole digit runs are compared as
    // numbers, otherwise single characters. For ZONE2 and ZONE10 the letters match, then "2" is
    // shorter than "10", so ZONE2 comes first. The runs stay text, so a long number cannot
    // overflow.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isdigit((unsigned char)a[i]) && isdigit((unsigned char)b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && isdigit((unsigned char)a[ie])) ie++;
            while (je < b.size() && isdigit((unsigned char)b[je])) je++;
            // Compared as numbers: without leading zeros, the longer is the larger.
            std::string x = a.substr(i, ie - i), y = b.substr(j, je - j);
            // Keeps at least one digit: "007" becomes "7", and in "000" the search gives npos, so
            // the minimum picks size - 1 and "0" is left.
            x.erase(0, std::min(x.find_first_not_of('0'), x.size() - 1));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size() - 1));
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            i++;
            j++;
        }
    }
    // Reached when one name has run out: the one with less left sorts first. With nothing left on
    // either side the answer is false, as std::sort requires of equal elements; "ZONE07" and
    // "ZONE7" count as equal.
    return a.size() - i < b.size() - j;
}

// Tells a literal name from a pattern. expandAttrs relies on it twice: a literal level is appended
// without asking for children, and a failure on a wholly literal path is an error rather than a
// missing match.
bool hasGlob(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// "2024-03-20T12:30" (local time) or seconds since 1970; -1 when neither.
int64_t secondsOf(const std::string& v) {
    if (v.empty()) return -1;
    // Twelve digits at most, so stoll cannot overflow and the later conversion to microseconds
    // still fits in 64 bits.
    if (v.find_first_not_of("0123456789") == std::string::npos && v.size() < 13) return std::stoll(v);
    struct tm t {};
    // strptime returns where it stopped. Seconds are optional, and anything left after them makes
    // the text malformed.
    const char* end = strptime(v.c_str(), "%Y-%m-%dT%H:%M", &t);
    if (end && *end == ':') end = strptime(end, ":%S", &t);
    if (!end || *end) return -1;
    // Lets mktime work out whether daylight saving applies at that date; a 0 here would move
    // summer times by an hour.
    t.tm_isdst = -1;
    return (int64_t)mktime(&t);
}

// The reverse of secondsOf, for the form's datetime-local inputs. Seconds are dropped, so a custom
// range sent from the form is in whole minutes. Empty if the time cannot be converted.
std::string localInput(int64_t sec) {
    time_t t = (time_t)sec;
    struct tm lt {};
    char b[32] = "";
    if (localtime_r(&t, &lt)) strftime(b, sizeof(b), "%Y-%m-%dT%H:%M", &lt);
    return b;
}

// The step (seconds) for a range when none is asked: the smallest of the usual steps giving at
// most 720 of them, so a chart has about one step per pixel column.
int64_t autoStep(int64_t seconds) {
    // Ascending, since the first step that fits wins. For 1h, 3600 / 10 = 360 fits, so the step is
    // 10 s; 6h gives 30 s (720 steps), 24h gives 300 s (288) and 7d gives 900 s (672).
    static const int64_t steps[] = {10, 30, 60, 300, 600, 900, 1800, 3600, 10800, 21600, 86400};
    for (int64_t s : steps)
        if (seconds / s <= 720) return s;
    // Whole days for spans of 721 days or more. histQueryOf stops at 366 days, for which the
    // one-day step above already fits.
    return 86400 * (seconds / 86400 / 720 + 1);
}

// A reply parsed into numbers for a chart. The table takes its cells from textRowsOf instead,
// which keeps the values as text.
struct Rows {
    bool steps = false;
    // The attribute's type as the reply gives it; historyChart draws no series for "str".
    std::string type;
    std::vector<std::pair<int64_t, double>> pts;  // mean of a step (NaN: nothing arrived), or the value
};

// Parses one row per line, tab-separated, with the time first. A row whose time does not parse is
// dropped, while a row without a usable value keeps its time and gets NaN.
Rows rowsOf(const XMLNode& rep) {
    Rows r;
    r.steps = rep.attr("rows") == "steps";
    r.type = rep.attr("tp");
    // Read in place: a week of minutes is 10080 rows per attribute.
    const std::string& t = rep.text();
    const char* p = t.c_str();
    const char* end = p + t.size();
    // Only a guess of 24 bytes a row to avoid regrowth; the vector still grows if rows are
    // shorter.
    r.pts.reserve(t.size() / 24);
    while (p < end) {
        // The last row may end without a newline, in which case the end of the text closes it.
        const char* e = static_cast<const char*>(memchr(p, '\n', end - p));
        if (!e) e = end;
        char* q = nullptr;
        long long tm = strtoll(p, &q, 10);
        // strtoll skips white space, newlines included, so on an empty line it would take its
        // number from the next row. Requiring q <= e rejects that.
        if (q != p && q <= e) {
            double v = NAN;
            // Fields after the time: (count, mean, ...) in steps, else the value.
            if (r.steps) {
                if (q < e && *q == '\t') {
                    char* c = nullptr;
                    long long n = strtoll(q + 1, &c, 10);
                    // The mean counts only if something arrived in the step and the field is not
                    // empty. After the time, "3", tab, "4.5" gives 4.5, while a count of 0 leaves
                    // NaN. The bounds checks keep strtod from running over into the next row.
                    if (n > 0 && c < e && *c == '\t' && c + 1 < e && c[1] != '\t') v = strtod(c + 1, nullptr);
                }
            } else if (q < e && *q == '\t' && q + 1 < e)
                v = strtod(q + 1, nullptr);
            r.pts.emplace_back((int64_t)tm, v);
        }
        p = e + 1;
    }
    return r;
}

// A reply's newest `last` rows as (time, the value's text): a step's mean (a text's last value),
// "" for a step in which nothing arrived or a value written unset; `total` gets how many rows
// the reply has.
std::vector<std::pair<int64_t, std::string>> textRowsOf(const XMLNode& rep, size_t last, size_t& total) {
    // Finds the start of the newest rows by searching backwards from the end, then parses forwards
    // from there, so a long reply is not split in full. The result runs oldest first, which
    // historyPage relies on when it merges columns from their ends.
    std::vector<std::pair<int64_t, std::string>> out;
    // Steps hold count, mean, min, max, last (statistics) or count, value, quality, last (the
    // attribute's own aggregate, named by `agg`).
    bool steps = rep.attr("rows") == "steps", text = rep.attr("tp") == "str";
    // Chooses the layout by what the reply says it holds, not by what was asked. With the time as
    // field 0, a text's last value is field 5 in statistics and field 2 in the attribute's own
    // aggregate; a number is field 2 in both.
    bool natural = !rep.attr("agg").empty() && rep.attr("agg") != "stats";
    const std::string& t = rep.text();
    // A last line without a newline counts as a row too.
    total = std::count(t.begin(), t.end(), '\n') + (!t.empty() && t.back() != '\n');
    // Only the newest `last` rows are shown: read from the line that starts them.
    size_t from = t.size(), seen = 0;
    // Steps over the final newline, which would otherwise be taken for the start of an empty row.
    if (from && t[from - 1] == '\n') from--;
    // Each turn moves from back to the newline before one more row. With "a\nb\nc\n" and last = 2
    // it goes from 5 to 3 to 1, and the step after the loop puts it at 2, the "b". With fewer rows
    // than asked it ends at 0.
    while (from > 0 && seen < last) {
        size_t nl = t.rfind('\n', from - 1);
        from = nl == std::string::npos ? 0 : nl;
        seen++;
        if (nl == std::string::npos) break;
    }
    if (from && t[from] == '\n') from++;
    // Undoes the escapes that keep newlines and tabs in a text value from breaking the rows, so it
    // must run after the line has been split. A backslash before another character yields that
    // character, and one at the very end stays as it is.
    auto unescape = [](const std::string& v) {
        std::string o;
        for (size_t i = 0; i < v.size(); i++) {
            if (v[i] != '\\' || i + 1 == v.size()) {
                o += v[i];
                continue;
            }
            char c = v[++i];
            o += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        }
        return o;
    };
    for (size_t b = from; b < t.size();) {
        size_t e = t.find('\n', b);
        if (e == std::string::npos) e = t.size();
        std::vector<std::string> f = OSCADA::strSplit(t.substr(b, e - b), '\t');
        b = e + 1;
        if (f[0].empty()) continue;
        std::string v;
        if (steps) {
            // A step with a count of 0 or too few fields leaves v empty, but the row is still
            // added, so its time keeps its place in the table.
            if (natural ? f.size() > 2 && OSCADA::s2i(f[1]) > 0 : f.size() > 5 && OSCADA::s2i(f[1]) > 0)
                v = text ? unescape(natural ? f[2] : f[5]) : f[2];
        } else if (f.size() > 1)
            v = text ? unescape(f[1]) : f[1];
        out.emplace_back(OSCADA::s2i(f[0]), v);
    }
    return out;
}

// A range's name on the page: "last 6h", "custom".
std::string rangeName(const std::string& r) {
    // The array is built once, so it holds the untranslated names, and tr is applied at each call.
    // A range not listed comes back unchanged, which is why callers escape the result.
    static const char* const names[][2] = {{"1h", N_("last 1h")},
                                           {"6h", N_("last 6h")},
                                           {"24h", N_("last 24h")},
                                           {"7d", N_("last 7d")},
                                           {"custom", N_("custom")}};
    for (auto& n : names)
        if (r == n[0]) return tr(n[1]);
    return r;
}

// Rebuilds the query without "rows", so that the link to the longer table can append its own
// rows=all without repeating the parameter.
std::string queryText(const HttpRequest& req) {
    std::string q;
    for (auto& kv : req.query)
        if (kv.first != "rows")
            q += (q.empty() ? "" : "&") + urlEncode(kv.first) + "=" + urlEncode(kv.second);
    return q;
}

}  // namespace

// Turns request arguments into a checked query, throwing a 400 for what it cannot read. Both
// history pages and zoneTrends come through here, so the limits on range and step hold for each of
// them.
WebApp::HistQuery WebApp::histQueryOf(const HttpRequest& req) {
    HistQuery q;
    std::string base = trim(req.arg("node"));
    if (!base.empty() && !validNodeText(base)) throw HttpError(400, "Malformed node '" + base + "'.");
    q.base = base;
    q.patterns = trim(req.arg("attrs"));
    q.range = req.arg("range").empty() ? "1h" : req.arg("range");
    static const std::pair<const char*, int64_t> ranges[] = {
        {"1h", 3600}, {"6h", 21600}, {"24h", 86400}, {"7d", 604800}};
    // span stays 0 for "custom" and for an unknown name; the branches below tell the two apart.
    int64_t now = nowUs() / 1000000, span = 0;
    for (auto& r : ranges)
        if (q.range == r.first) span = r.second;
    if (q.range == "custom") {
        // An empty "to" means now, but "from" has no default: empty gives -1 and is refused.
        int64_t f = secondsOf(req.arg("from")), t = req.arg("to").empty() ? now : secondsOf(req.arg("to"));
        if (f < 0)
            throw HttpError(400,
                            trf("Malformed from '%s' (YYYY-MM-DDTHH:MM or seconds).", {req.arg("from")}));
        if (t < 0)
            throw HttpError(400, trf("Malformed to '%s' (YYYY-MM-DDTHH:MM or seconds).", {req.arg("to")}));
        if (t <= f) throw HttpError(400, tr("The range ends before it starts."));
        // 366 days, so a leap year fits.
        if (t - f > 366LL * 86400) throw HttpError(400, tr("A range is at most a year."));
        q.from = f;
        q.to = t;
    } else if (span) {
        q.to = now;
        q.from = now - span;
    } else
        throw HttpError(400, trf("Unknown range '%s' (1h, 6h, 24h, 7d or custom).", {q.range}));
    std::string st = trim(req.arg("step"));
    // A step of 0 stands for raw from here on: histReply then sends no step. A typed 0 is refused
    // below, so the two cannot be confused.
    if (st == "raw")
        q.step = 0;
    else if (st.empty() || st == "auto")
        q.step = autoStep(q.to - q.from);
    else {
        // The length is tested before stoll runs, so the conversion sees at most eight digits and
        // cannot overflow.
        if (st.size() > 8 || st.find_first_not_of("0123456789") != std::string::npos || std::stoll(st) < 1)
            throw HttpError(400, trf("Malformed step '%s' (seconds, auto or raw).", {st}));
        q.step = std::stoll(st);
    }
    // The wording is kept beside the number so that the form shows "auto" again instead of
    // freezing the step computed for this range.
    q.stepText = st.empty() ? "auto" : st;
    q.stats = req.arg("stats") == "1";
    return q;
}

// Resolves the comma-separated patterns to full attribute names with unit and type, reading the
// station as the given user. The result keeps the order of the patterns, and an attribute matched
// by two of them is listed twice. An empty result is left to the caller to judge.
std::vector<WebApp::HistAttr> WebApp::expandAttrs(const Principal& who, const HistQuery& q) {
    std::vector<HistAttr> out;
    for (std::string pat : OSCADA::strSplit(q.patterns, ',')) {
        pat = trim(pat);
        if (pat.empty()) continue;
        // A pattern beginning with "DAQ." is absolute even when a node is given. Otherwise, with
        // the node DAQ.RTMS.c1, "ZONE*.SPEED" becomes "DAQ.RTMS.c1.ZONE*.SPEED".
        if (!q.base.empty() && pat.compare(0, 4, "DAQ.") != 0) pat = q.base + "." + pat;
        std::vector<std::string> it = OSCADA::strSplit(pat, '.');
        if (it.size() < 2 ||
            std::any_of(it.begin(), it.end(), [](const std::string& s) { return s.empty(); }))
            throw HttpError(400,
                            trf("'%s' is not NODE.ATTR (such as DAQ.RTMS.emulated.ZONE*.VOLUME).", {pat}));
        // The nodes the pattern's items name, one level at a time; the last item names attributes.
        std::vector<std::string> nodes{it[0]};
        // For DAQ.RTMS.emulated.ZONE*.VOLUME the list stays one node long up to DAQ.RTMS.emulated,
        // then becomes its children that match ZONE*. The first item is taken literally, and
        // VOLUME is left for the attribute match below.
        for (size_t i = 1; i + 1 < it.size(); i++) {
            std::vector<std::string> next;
            for (auto& n : nodes) {
                // Appended unchecked: whether the node exists shows only when its children or
                // attributes are read.
                if (!hasGlob(it[i])) {
                    next.push_back(n + "." + it[i]);
                    continue;
                }
                std::vector<std::pair<std::string, std::string>> kids;
                try {
                    kids = mLink.children(n, who.user);
                } catch (const HttpError&) {
                    // A node whose children cannot be read just contributes none, so the rest of
                    // the pattern still resolves.
                    continue;
                }
                std::vector<std::string> ids;
                for (auto& k : kids)
                    if (k.first != "a_" && fnmatch(it[i].c_str(), k.second.c_str(), 0) == 0)
                        ids.push_back(k.second);
                // This order carries through to the chart's series, the table's columns and the
                // CSV.
                std::sort(ids.begin(), ids.end(), naturalLess);
                for (auto& id : ids) next.push_back(n + "." + id);
            }
            nodes.swap(next);
        }
        const std::string& ap = it.back();
        for (auto& n : nodes) {
            XMLNode rep;
            try {
                rep = mLink.attrs(n, who.user);
            } catch (const HttpError& e) {
                // A path without wildcards names one node, so its failure is the answer to the
                // request; under a wildcard the node is skipped.
                if (!hasGlob(pat)) throw;
                continue;
            }
            bool any = false;
            for (size_t i = 0; i < rep.childSize(); i++) {
                XMLNode* a = rep.childGet(i);
                if (a->name() != "a" || fnmatch(ap.c_str(), a->attr("id").c_str(), 0) != 0) continue;
                out.push_back({n + "." + a->attr("id"), a->attr("unit"), a->attr("tp")});
                any = true;
                // Tested after adding, so 64 attributes pass and the 65th ends the request.
                if (out.size() > kMaxSeries)
                    throw HttpError(400, trf("The patterns name more than %s attributes: narrow them.",
                                             {std::to_string(kMaxSeries)}));
            }
            // A literal attribute name must exist on each node that answered, also when the nodes
            // came from a wildcard.
            if (!any && !hasGlob(ap)) throw HttpError(404, trf("No attribute '%s'.", {n + "." + ap}));
        }
    }
    return out;
}

// One request per attribute, with seconds turned into the microseconds the station expects.
XMLNode WebApp::histReply(const Principal& who, const std::string& attr, const HistQuery& q) {
    XMLNode r = StationLink::make("get", "DAQ", "/serv/hist");
    r.setAttr("arch", attr)
        ->setAttr("beg", std::to_string(q.from * 1000000))
        ->setAttr("end", std::to_string(q.to * 1000000));
    // Without a step the reply holds plain values; with one, agg chooses between the statistics
    // and the attribute's own aggregate.
    if (q.step) r.setAttr("step", std::to_string(q.step * 1000000))->setAttr("agg", q.stats ? "stats" : "natural");
    return mLink.send(r, who.user, false);
}

// Fetches and draws in one pass. Either output may be null; when replies is given it receives
// exactly one entry per attribute, which lets historyPage build its table without asking the
// station again.
std::string WebApp::historyChart(const Principal& who, const HistQuery& q, const std::vector<HistAttr>& attrs,
                                 const std::string& title, std::vector<XMLNode>* replies,
                                 std::vector<std::string>* errors) {
    Chart c;
    c.title = title;
    c.from = q.from * 1000000;
    c.to = q.to * 1000000;
    c.zeroBased = true;
    std::string unit;
    bool oneUnit = true;
    // Series named by what differs between them: "ZONE3" for DAQ.RTMS.c1.ZONE3.VOLUME among zones.
    std::string common = attrs.empty() ? "" : attrs[0].name;
    for (auto& a : attrs) {
        size_t k = 0;
        while (k < common.size() && k < a.name.size() && common[k] == a.name[k]) k++;
        // Shortens the prefix with each name until only what they all share is left.
        common.resize(k);
    }
    // Cut back to just after a dot, or part of a name would be lost: ZONE1.VOLUME and
    // ZONE12.VOLUME share "ZONE1", but must appear with their full zone names.
    common = common.substr(0, common.rfind('.') == std::string::npos ? 0 : common.rfind('.') + 1);
    for (size_t i = 0; i < attrs.size(); i++) {
        const HistAttr& a = attrs[i];
        XMLNode rep;
        try {
            rep = histReply(who, a.name, q);
        } catch (const HttpError& e) {
            if (errors) errors->push_back(a.name + ": " + e.what());
            // An empty node holds the place of the failed attribute, so replies[i] still belongs
            // to attrs[i].
            if (replies) replies->push_back(XMLNode());
            continue;
        }
        Rows rows = rowsOf(rep);
        // Text cannot be plotted, but its reply is still passed on below for the table.
        if (rows.type != "str") {
            std::string nm = a.name.size() > common.size() ? a.name.substr(common.size()) : a.name;
            // When the attribute has the same last item as the first one, that item says nothing
            // new and is dropped: "ZONE3.VOLUME" becomes "ZONE3". A name that would end up empty,
            // or has no dot, is left whole. Names from expandAttrs contain a dot, so rfind finds
            // one here.
            if (attrs.size() > 1 &&
                attrs[0].name.substr(attrs[0].name.rfind('.')) == a.name.substr(a.name.rfind('.')))
                nm = nm.substr(
                    0, nm.rfind('.') == std::string::npos || nm.rfind('.') == 0 ? nm.size() : nm.rfind('.'));
            c.series.push_back({nm, std::move(rows.pts)});
            if (i && a.unit != attrs[0].unit) oneUnit = false;
        }
        if (replies) replies->push_back(std::move(rep));
    }
    std::string id = attrs.empty() ? "" : attrs[0].name.substr(attrs[0].name.rfind('.') + 1);
    c.unit = oneUnit && !attrs.empty() ? attrs[0].unit : "";
    // Series that agree in having no unit are labelled with the first attribute's name; mixed
    // units leave the axis without a label.
    if (c.unit.empty() && oneUnit) c.unit = id;
    return chartSvg(c);
}

// The field names are those histQueryOf reads. From and To are filled in for a relative range as
// well, so switching to custom starts from the span on screen; they are ignored until the range is
// custom.
std::string WebApp::rangeForm(const std::string& action, const HistQuery& q, bool withAttrs) {
    std::string o = "<form method=\"get\" action=\"" + html(action) + "\" class=\"filter range\">";
    if (withAttrs)
        o += "<label>" + std::string(tr("Node")) + " <input name=\"node\" value=\"" + html(q.base) +
             "\" placeholder=\"DAQ.RTMS.emulated\"></label><label>" + tr("Attributes") +
             " <input name=\"attrs\" size=\"30\" value=\"" + html(q.patterns) +
             "\" placeholder=\"ZONE*.VOLUME\" required></label>";
    o += "<label>" + std::string(tr("Range")) + " <select name=\"range\">";
    for (const char* r : {"1h", "6h", "24h", "7d", "custom"})
        o += std::string("<option value=\"") + r + "\"" + (q.range == r ? " selected" : "") + ">" +
             html(rangeName(r)) + "</option>";
    o +=
        "</select></label><label>" + std::string(tr("From")) +
        " <input type=\"datetime-local\" name=\"from\" value=\"" + html(localInput(q.from)) +
        "\"></label><label>" + tr("To") + " <input type=\"datetime-local\" name=\"to\" value=\"" +
        html(localInput(q.to)) + "\"></label><label>" + tr("Step, s") +
        " <input name=\"step\" size=\"6\" value=\"" + html(q.stepText) + "\" title=\"" +
        html(tr("seconds, auto or raw")) + "\"></label>" +
        (withAttrs ? "<label title=\"" + html(tr("each step's count, mean, lowest, highest and last value")) +
                         "\">" + tr("Statistics") + " <input type=\"checkbox\" name=\"stats\" value=\"1\"" +
                         (q.stats ? " checked" : "") + "></label>"
                   : std::string()) +
        "<button type=\"submit\">" + tr("Show") + "</button></form>";
    return o;
}

HttpResponse WebApp::historyPage(const HttpRequest& req, const Principal& who) {
    HistQuery q = histQueryOf(req);
    std::string b = rangeForm("/history", q, true);
    // With nothing asked yet, the form and a hint are the whole page and the station is not
    // queried.
    if (q.patterns.empty()) {
        b += "<p class=\"muted\">" +
             trf("Name attributes by their dot path or a pattern with * and ?: %s, or a node above and %s; "
                 "several separated by commas.",
                 {"<code>DAQ.RTMS.emulated.ZONE*.VOLUME</code>", "<code>ZONE*.SPEED</code>"}) +
             "</p>";
        HttpResponse r;
        r.body = layout(who, tr("History"), b);
        return r;
    }
    std::vector<HistAttr> attrs = expandAttrs(who, q);
    if (attrs.empty()) throw HttpError(404, trf("No attribute matches '%s'.", {q.patterns}));
    std::vector<XMLNode> replies;
    std::vector<std::string> errors, names;
    // This call also fills replies, which the table below is built from, so it has to come first.
    b += "<div class=\"chartbox\">" + historyChart(who, q, attrs, q.patterns, &replies, &errors) + "</div>";
    for (auto& e : errors) b += "<p class=\"err\">" + html(e) + "</p>";
    // A fixed range for the file: what the table shows, not a later "last hour".
    std::string csv = "/history.csv?node=" + urlEncode(q.base) + "&attrs=" + urlEncode(q.patterns) +
                      "&range=custom&from=" + std::to_string(q.from) + "&to=" + std::to_string(q.to) +
                      "&step=" + urlEncode(q.step ? std::to_string(q.step) : "raw") + (q.stats ? "&stats=1" : "");
    b +=
        "<p><a class=\"csv\" download href=\"" + html(csv) + "\">" + tr("Download CSV") +
        "</a> <span class=\"muted\">" +
        html(trf(
            "%s attribute(s), %s",
            {std::to_string(attrs.size()),
             q.step ? trf("steps of %s s (%s)", {std::to_string(q.step),
                                                 q.stats ? tr("mean") : tr("each attribute's own aggregate")})
                    : std::string(tr("every value"))})) +
        "</span></p>";
    // The table: per time (per step) each attribute's value (a step's mean, or its last text),
    // the newest rows; every column and row is in the CSV.
    size_t limit = req.arg("rows") == "all" ? 5000 : 200;
    std::vector<std::vector<std::pair<int64_t, std::string>>> cols;
    size_t total = 0;  // rows of the longest column
    for (size_t i = 0; i < attrs.size(); i++) {
        // The empty node left by a failed request is not named "get", so that attribute gets no
        // column. names and cols grow together and stay aligned.
        if (i >= replies.size() || replies[i].name() != "get") continue;
        names.push_back(attrs[i].name);
        size_t n = 0;
        cols.push_back(textRowsOf(replies[i], limit, n));
        total = std::max(total, n);
    }
    // Headers without the part every attribute shares (it is the table's caption).
    std::string common = names.empty() ? "" : names[0];
    for (auto& n : names) {
        size_t k = 0;
        while (k < common.size() && k < n.size() && common[k] == n[k]) k++;
        common.resize(k);
    }
    // As in historyChart, cut at a dot. With a single attribute the node becomes the caption and
    // the attribute's own name the header.
    common.resize(common.rfind('.') == std::string::npos ? 0 : common.rfind('.') + 1);
    // The times of all columns, newest first, at most `limit` of them.
    std::vector<int64_t> times;
    {
        // pos[k] is how many rows of column k are still to be taken, counted from its newest end.
        // Each turn takes the latest remaining time and drops it from the columns that have it:
        // 10, 20, 30 and 20, 40 give 40, 30, 20, 10. This needs each column in ascending time.
        std::vector<size_t> pos;
        for (auto& c : cols) pos.push_back(c.size());
        while (times.size() < limit) {
            int64_t t = INT64_MIN;
            for (size_t k = 0; k < cols.size(); k++)
                if (pos[k] && cols[k][pos[k] - 1].first > t) t = cols[k][pos[k] - 1].first;
            // No column has rows left.
            if (t == INT64_MIN) break;
            times.push_back(t);
            for (size_t k = 0; k < cols.size(); k++)
                while (pos[k] && cols[k][pos[k] - 1].first >= t) pos[k]--;
        }
    }
    b += "<table class=\"data history\">" +
         (common.empty() ? std::string()
                         : "<caption>" + html(common.substr(0, common.size() - 1)) + "</caption>") +
         "<thead><tr><th>" + tr("time") + "</th>";
    for (auto& n : names) b += "<th>" + html(n.substr(common.size())) + "</th>";
    b += "</tr></thead><tbody>";
    // One cursor per column, moving only forwards as the times are printed oldest first, so each
    // column is read through once. A column without a row at some time gets an empty cell.
    std::vector<size_t> at(cols.size(), 0);
    for (auto it = times.rbegin(); it != times.rend(); ++it) {
        b += "<tr><td>" + html(ctlhist::isoTime(*it, false)) + "</td>";
        for (size_t k = 0; k < cols.size(); k++) {
            while (at[k] < cols[k].size() && cols[k][at[k]].first < *it) at[k]++;
            bool has = at[k] < cols[k].size() && cols[k][at[k]].first == *it;
            b += "<td>" + (has ? html(cols[k][at[k]].second) : std::string()) + "</td>";
        }
        b += "</tr>";
    }
    b += "</tbody></table>";
    // The link is offered only from the short table. Path and query are escaped here, while the
    // appended "&amp;rows=all" is already written as HTML.
    if (total > times.size())
        b += "<p class=\"muted\">" +
             html(q.stats
                      ? trf("The newest %s rows; all of them, with each step's count, lowest and highest "
                            "value, in the CSV",
                            {std::to_string(times.size())})
                      : trf("The newest %s rows; all of them, with each step's count and quality, in the CSV",
                            {std::to_string(times.size())})) +
             (limit < 5000
                  ? ", " + std::string(tr("or")) + " <a href=\"" + html(req.path + "?" + queryText(req)) +
                        "&amp;rows=all\">" + tr("show up to 5000 rows") + "</a>"
                  : std::string()) +
             ".</p>";
    HttpResponse r;
    r.body = layout(who, tr("History"), b);
    return r;
}

// Unlike the page, nothing is caught here: if one attribute's request fails, the download fails
// with it instead of giving a file that lacks a column.
HttpResponse WebApp::historyCsv(const HttpRequest& req, const Principal& who) {
    HistQuery q = histQueryOf(req);
    if (q.patterns.empty()) throw HttpError(400, tr("The query needs attrs."));
    std::vector<HistAttr> attrs = expandAttrs(who, q);
    if (attrs.empty()) throw HttpError(404, trf("No attribute matches '%s'.", {q.patterns}));
    std::vector<XMLNode> replies;
    std::vector<std::string> names;
    for (auto& a : attrs) {
        replies.push_back(histReply(who, a.name, q));
        names.push_back(a.name);
    }
    HttpResponse r;
    r.type = "text/csv; charset=utf-8";
    r.body = ctlhist::render(replies, names, ctlhist::Format::Csv, false);
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"history.csv\"");
    // A relative range such as "1h" yields other rows at each request, so a stored copy would be
    // stale.
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// Builds a request of its own so that node and range pass the same checks as on the history page.
// An error from those checks leaves this method; only a failing expansion is shown in the section.
std::string WebApp::zoneTrends(const Principal& who, const std::string& node, const std::string& range) {
    HttpRequest fake;
    fake.query = {{"node", node}, {"range", range}};
    HistQuery q = histQueryOf(fake);
    std::string o =
        "<section class=\"view trends\"><h2>" + std::string(tr("Zone trends")) + "</h2><p class=\"ranges\">";
    for (const char* r : {"1h", "6h", "24h", "7d"})
        o += std::string(range == r ? "<strong>"
                                    : "<a href=\"/node/" + html(urlEncode(node)) + "?range=" + r + "\">") +
             html(rangeName(r)) + (range == r ? "</strong> " : "</a> ");
    o += "<a href=\"/history?node=" + html(urlEncode(node)) +
         "&amp;attrs=ZONE*.VOLUME&amp;range=" + html(range) + "\">" + tr("history, custom range, CSV") +
         "</a></p>";
    for (const char* what : {"VOLUME", "SPEED"}) {
        // The query is reused with its base node, which expandAttrs puts before the pattern; range
        // and step stay equal, so both charts cover the same span.
        q.patterns = std::string("ZONE*.") + what;
        std::vector<HistAttr> attrs;
        try {
            attrs = expandAttrs(who, q);
        } catch (const HttpError& e) {
            o += "<p class=\"err\">" + html(e.what()) + "</p>";
            continue;
        }
        // A controller without zones gets no heading and no empty chart.
        if (attrs.empty()) continue;
        std::string title = std::string(what) == "VOLUME" ? tr("Volume per interval") : tr("Speed");
        o += "<h3>" + html(title) + "</h3><div class=\"chartbox\" data-trend=\"" + what + "\">" +
             historyChart(who, q, attrs, trf("%s by zone", {title}), nullptr, nullptr) + "</div>";
    }
    return o + "</section>";
}

std::string WebApp::dayProfile(const Principal& who, const std::string& cntr, const std::string& result) {
    // The day schedule, "from;to;HH:MM:SS;brightness(0..255)" a line, as a step line over today,
    // with the sun events of the controller's place marked.
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    // Start of the day in the server's local time. The -1 below lets mktime decide on daylight
    // saving for midnight itself, which may differ from now on the day of a change.
    lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
    lt.tm_isdst = -1;
    int64_t midnight = (int64_t)mktime(&lt);
    Chart c;
    c.title = tr("Brightness today");
    c.unit = "%";
    c.from = midnight * 1000000;
    c.to = (midnight + 86400) * 1000000;
    c.steps = true;
    c.zeroBased = true;
    c.fixedMax = 100;
    c.height = 240;
    c.cssClass = "dayprofile";
    // The schedule and the sun events are in the place's time (its TIMEZONE), as the twilight
    // report and the day schedule show them: the axis is the place's day.
    const int64_t shift = 0;
    // The place is needed only for the marks and the fuller title. If one of the three settings
    // cannot be read, the profile is still drawn with the plain title.
    try {
        double lat = OSCADA::s2r(mLink.get(cntr, "/cntr/cfg/LATITUDE", who.user));
        double lon = OSCADA::s2r(mLink.get(cntr, "/cntr/cfg/LONGITUDE", who.user));
        double tz = OSCADA::s2r(mLink.get(cntr, "/cntr/cfg/TIMEZONE", who.user));
        localtime_r(&now, &lt);
        TWILIGHT::twilight calc(lat, lon, tz);
        calc.setDate(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
        calc.calc();
        const auto* tl = calc.getTl();
        char z[24];
        // The sign is printed for positive offsets too, so 3 reads "UTC+3" and 5.5 reads
        // "UTC+5.5".
        snprintf(z, sizeof(z), "%+g", tz);
        c.title = trf("Brightness today (the place's time, UTC%s)", {z});
        auto mark = [&](const TWILIGHT::twilight::tlTime& t, const char* name) {
            // An event with a negative hour gets no mark.
            if (t.hour < 0) return;
            c.marks.push_back({(midnight + t.hour * 3600 + t.min * 60 + t.sec + shift) * 1000000, name});
        };
        mark(tl->riseCivil, tr("civil dawn"));
        mark(tl->riseOfficial, tr("sunrise"));
        mark(tl->setOfficial, tr("sunset"));
        mark(tl->setCivil, tr("civil dusk"));
    } catch (const HttpError&) {
    }
    ChartSeries s{tr("brightness"), {}};
    for (auto& line : OSCADA::strSplit(result, '\n')) {
        auto f = OSCADA::strSplit(line, ';');
        if (f.size() < 4) continue;
        int h = 0, m = 0, sec = 0;
        // Hours and minutes are required; seconds stay 0 when absent, so "06:30" is accepted.
        // Other lines are skipped.
        if (sscanf(f[2].c_str(), "%d:%d:%d", &h, &m, &sec) < 2) continue;
        s.pts.emplace_back((midnight + h * 3600 + m * 60 + sec + shift) * 1000000,
                           OSCADA::s2i(f[3]) * 100.0 / 255);
    }
    // The start point added below takes its value from the last element, so the points must be in
    // time order first. With 0% at 06:00 and 100% at 18:00, the line begins at midnight with 100%.
    // An empty schedule leaves a chart with no line.
    std::sort(s.pts.begin(), s.pts.end());
    // Before the first change of the day the last one of the day before holds.
    if (!s.pts.empty()) s.pts.insert(s.pts.begin(), {c.from, s.pts.back().second});
    c.series.push_back(s);
    return "<div class=\"chartbox\">" + chartSvg(c) + "</div>";
}

}  // namespace daqweb
