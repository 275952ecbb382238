// The history request of the control interface ("/serv/hist" and an attribute's history): the
// values of one or more archives over a range, raw or in steps, as rows of text in the reply.
//
// A request names its archives by the attribute `arch` (one dot path or a pattern with * and ?)
// or by children <a id="PATH or PATTERN"/>; with a pattern or children the reply holds a child
// <a id tp agg rows> per archive, else its rows are the reply's own text (the first form of the
// request). What a request costs is known before anything is read: rows are range / step for
// steps and, for raw values, at least the values of the blocks wholly inside the range. A reply
// holds at most kMaxRows rows and kMaxBytes bytes: a request over that is refused at once with
// the limit named, unless it gives `limit` (rows it takes in one reply), when the reply holds
// the first rows and `next` the time to ask from for the rest. Steps are summed while the
// blocks are decoded, a block at a time, so memory follows the reply, not the range.
#include <fnmatch.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "archive.h"
#include "hostint.h"

namespace OSCADA {

namespace {

const char* cat = "Archive";
constexpr size_t kMaxRows = 200000;
constexpr size_t kMaxBytes = 16u << 20;
// A read that decodes more values than this is large: at most kLargeSlots of them run at once,
// while smaller ones never wait for them.
constexpr int kLargeSlots = 2;
std::atomic<int64_t> gLargeCost{2000000};  // kept in an atomic so that tests can lower it

std::mutex gGateMx;  // guards gLarge
std::condition_variable gGateCv;
int gLarge = 0;

class LargeSlot {
public:
    explicit LargeSlot(bool large) : mHeld(large) {
        if (!mHeld) return;
        std::unique_lock<std::mutex> lk(gGateMx);
        gGateCv.wait(lk, [] { return gLarge < kLargeSlots; });
        gLarge++;
    }
    ~LargeSlot() {
        if (!mHeld) return;
        // What a large read used goes back to the system, not kept by the allocator.
        malloc_trim(0);
        {
            std::lock_guard<std::mutex> lk(gGateMx);
            gLarge--;
        }
        gGateCv.notify_one();
    }

private:
    bool mHeld;
};

// The aggregate a step of an attribute has by its nature: vehicle counts add up, a speed is the
// mean over the vehicles (weighted by the zone's VOLUME of the same message), the rest (an
// occupancy, a voltage) is a mean, a text its last value.
enum class Agg { Stats, Sum, Mean, WMean, Last };

const char* aggName(Agg a) {
    switch (a) {
        case Agg::Sum: return "sum";
        case Agg::WMean: return "wmean";
        case Agg::Last: return "last";
        case Agg::Mean: return "mean";
        default: return "stats";
    }
}

Agg naturalOf(const std::string& name, TFld::Type tp) {
    if (tp == TFld::String) return Agg::Last;
    std::string id = name.substr(name.rfind('.') + 1);
    static const char* kCounts[] = {"VOLUME", "SMALL", "REGULAR", "MEDIUM", "LARGE", "TRUCK", "EXLARGE"};
    for (const char* c : kCounts)
        if (id == c) return Agg::Sum;
    if (id == "SPEED") return Agg::WMean;
    return Agg::Mean;
}

std::string weightOf(const std::string& name) { return name.substr(0, name.rfind('.') + 1) + "VOLUME"; }

bool isPattern(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

void real(std::string& o, double d) {
    char b[64];
    auto r = std::to_chars(b, b + sizeof(b), d);
    o.append(b, r.ptr);
}

void integer(std::string& o, int64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof(b), v);
    o.append(b, r.ptr);
}

// A value as a row's field: a text with \\, \n, \t and \r escaped.
void field(std::string& o, const TVariant& x, TFld::Type tp) {
    if (tp == TFld::Boolean)
        o += x.getB() ? '1' : '0';
    else if (tp == TFld::Real)
        real(o, x.getR());
    else if (tp == TFld::Integer)
        integer(o, x.getI());
    else
        for (char c : x.getS()) switch (c) {
                case '\\': o += "\\\\"; break;
                case '\n': o += "\\n"; break;
                case '\t': o += "\\t"; break;
                case '\r': o += "\\r"; break;
                default: o += c;
            }
}

const char* typeName(TFld::Type tp) {
    return tp == TFld::Real ? "real" : tp == TFld::Integer ? "int" : tp == TFld::Boolean ? "bool" : "str";
}

// One archive of the request: in the store, or (a station without a store) the attribute's
// values in memory.
struct Series {
    std::string name;
    TFld::Type tp = TFld::Real;
    bool inStore = false;
    std::vector<ArchVal> mem;
    Agg agg = Agg::Stats;
    bool weighted = false;  // WMean with a VOLUME archive beside it
    std::string unit;       // the attribute's unit, when the station has the attribute now
};

// The unit of the attribute `dotPath` ("DAQ.RTMS.c1.ZONE1.VOLUME"), "" when it has none or the
// station no longer has it.
std::string unitOf(const std::string& dotPath) {
    size_t dot = dotPath.rfind('.');
    if (!SYS || dot == std::string::npos || dot == 0) return "";
    AutoHD<TValue> obj = SYS->nodeAt(dotPath.substr(0, dot), 0, '.', 0, true);
    if (obj.freeStat() || !obj.at().vlPresent(dotPath.substr(dot + 1))) return "";
    return obj.at().vlAt(dotPath.substr(dot + 1)).at().unit();
}

// Feeds every value of `s` in [beg, end] to `fn(ArchVal&)`.
template <class Fn>
void scan(ArchiveStore* st, Series& s, int64_t beg, int64_t end, Fn fn) {
    if (!s.inStore) {
        for (ArchVal& v : s.mem)
            if (v.tm >= beg && v.tm <= end) fn(v);
        return;
    }
    std::unique_ptr<ArchiveStore::Cursor> c = st->cursor(s.name, beg, end);
    if (!c) return;
    ArchVal v;
    while (c->next(v)) fn(v);
}

// Steps of one archive from `beg`, `n` of them, summed while its blocks are decoded.
std::vector<ArchStep> steps(ArchiveStore* st, Series& s, int64_t beg, int64_t step, size_t n) {
    std::vector<ArchStep> out(n);
    for (size_t i = 0; i < n; i++) out[i].tm = beg + int64_t(i) * step;
    const int64_t end = beg + int64_t(n) * step - 1;
    bool numeric = s.tp != TFld::String;
    auto add = [&](ArchVal& v, double weight) {
        ArchStep& x = out[size_t((v.tm - beg) / step)];
        if (v.v.isEVal()) {
            x.unset++;
            return;
        }
        if (numeric) {
            double d = v.v.getR();
            if (!x.n || d < x.min) x.min = d;
            if (!x.n || d > x.max) x.max = d;
            x.sum += d;
            if (weight > 0) {
                x.wsum += d * weight;
                x.weight += weight;
            }
        }
        x.last = v.v;
        x.n++;
    };
    if (!s.weighted) {
        scan(st, s, beg, end, [&](ArchVal& v) { add(v, 0); });
        return out;
    }
    // A speed weighted by the volume of the same message: both archives in time order, side by side.
    std::unique_ptr<ArchiveStore::Cursor> w = st->cursor(weightOf(s.name), beg, end);
    ArchVal wv;
    bool hw = w && w->next(wv);
    scan(st, s, beg, end, [&](ArchVal& v) {
        while (hw && wv.tm < v.tm) hw = w->next(wv);
        add(v, hw && wv.tm == v.tm && !wv.v.isEVal() ? wv.v.getR() : 0);
    });
    return out;
}

void stepRows(std::string& o, const std::vector<ArchStep>& ss, const Series& s) {
    bool numeric = s.tp != TFld::String;
    for (const ArchStep& x : ss) {
        integer(o, x.tm);
        o += '\t';
        integer(o, x.n);
        if (s.agg == Agg::Stats) {
            // count, mean, min, max, last
            if (x.n) {
                o += '\t';
                if (numeric) {
                    real(o, x.sum / double(x.n));
                    o += '\t';
                    real(o, x.min);
                    o += '\t';
                    real(o, x.max);
                } else
                    o += "\t\t";
                o += '\t';
                field(o, x.last, s.tp);
            }
        } else if (x.n || x.unset) {
            // count, value, quality (the share of set values), last
            o += '\t';
            if (x.n) switch (s.agg) {
                    case Agg::Sum: real(o, x.sum); break;
                    case Agg::Mean: real(o, x.sum / double(x.n)); break;
                    case Agg::WMean:
                        if (!s.weighted)
                            real(o, x.sum / double(x.n));
                        else if (x.weight > 0)
                            real(o, x.wsum / x.weight);
                        break;
                    default: field(o, x.last, s.tp);
                }
            o += '\t';
            char b[32];
            auto r = std::to_chars(b, b + sizeof(b), double(x.n) / double(x.n + x.unset), std::chars_format::general,
                                   3);
            o.append(b, r.ptr);
            o += '\t';
            if (x.n) field(o, x.last, s.tp);
        }
        o += '\n';
    }
}

// Size of a value in a reply's row, roughly.
size_t rowBytes(const ArchVal& v) { return 24 + (v.v.type() == TVariant::String ? v.v.getS().size() : 0); }

}  // namespace

void archHistTEST_largeSlots(int64_t cost, int hold) {
    gLargeCost = cost > 0 ? cost : 2000000;
    std::unique_lock<std::mutex> lk(gGateMx);
    if (hold > 0) {
        gGateCv.wait(lk, [&] { return gLarge + hold <= kLargeSlots; });
        gLarge += hold;
    } else if (hold < 0) {
        gLarge = std::max(0, gLarge + hold);
        gGateCv.notify_all();
    }
}

void archHistRequest(XMLNode* opt, const std::string& an) {
    auto num = [&](const char* a, int64_t def) {
        std::string t = opt->attr(a);
        if (t.empty()) return def;
        char* end = nullptr;
        long long r = strtoll(t.c_str(), &end, 10);
        if (*end) throw TError(cat, "'%s' is not a time in microseconds.", t.c_str());
        return int64_t(r);
    };
    int64_t end = num("end", TSYS::curTime()), beg = num("beg", end - 86400000000LL), step = num("step", 0);
    if (end < beg) throw TError(cat, "The range ends before it starts.");
    if (step < 0 || (opt->attrPresent("step") && !step))
        throw TError(cat, "A step is a positive number of seconds.");
    bool paged = opt->attrPresent("limit");
    int64_t limit = paged ? num("limit", 0) : int64_t(kMaxRows);
    if (limit <= 0 || limit > int64_t(kMaxRows))
        throw TError(cat, "A limit is 1 to %zu rows a reply.", kMaxRows);
    std::string aggWanted = opt->attr("agg");
    if (!aggWanted.empty() && aggWanted != "stats" && aggWanted != "natural")
        throw TError(cat, "An aggregate is 'stats' or 'natural', not '%s'.", aggWanted.c_str());
    // Steps on whole multiples of the step (:00, :15 for 900 s), the first the one holding beg.
    if (step) beg = archStepAlign(beg, step);
    ArchiveStore* st = ArchiveStore::get();

    // The archives asked for.
    std::vector<std::string> asked;
    for (size_t i = 0; i < opt->childSize(); i++)
        if (opt->childGet(i)->name() == "a") asked.push_back(opt->childGet(i)->attr("id"));
    bool multi = !asked.empty() || isPattern(an);
    if (asked.empty()) asked.push_back(an);
    std::vector<Series> series;
    std::vector<std::string> names = st ? st->names() : std::vector<std::string>();
    for (const std::string& a : asked) {
        if (isPattern(a)) {
            size_t found = 0;
            for (const std::string& n : names)
                if (fnmatch(a.c_str(), n.c_str(), 0) == 0) {
                    series.push_back(Series());
                    series.back().name = n;
                    series.back().inStore = true;
                    series.back().unit = unitOf(n);
                    found++;
                }
            if (!found) throw TError(cat, "'%s' matches no archived attribute.", a.c_str());
            continue;
        }
        Series s;
        s.name = a;
        // The attribute, when the station has it now (an archive outlives its attribute).
        AutoHD<TVal> v;
        size_t dot = a.rfind('.');
        if (SYS && dot != std::string::npos && dot > 0) {
            AutoHD<TValue> obj = SYS->nodeAt(a.substr(0, dot), 0, '.', 0, true);
            if (!obj.freeStat() && obj.at().vlPresent(a.substr(dot + 1))) v = obj.at().vlAt(a.substr(dot + 1));
        }
        s.tp = v.freeStat() ? TFld::String : v.at().fld().type();
        if (!v.freeStat()) s.unit = v.at().unit();
        s.inStore = st && st->present(a);
        if (!s.inStore) {
            if (v.freeStat())
                throw TError(cat, "'%s' is no attribute of the station and has no archive.", a.c_str());
            AutoHD<TVArchive> ar = v.at().arch();
            if (ar.freeStat())
                throw TError(cat, "Attribute '%s' is not archived: switch it on with /arch/on/%s.", a.c_str(),
                             v.at().name().c_str());
            std::vector<std::pair<int64_t, TVariant>> mv;
            ar.at().getVals(mv, beg, end);
            for (auto& p : mv) s.mem.push_back({p.first, p.second});
        }
        series.push_back(std::move(s));
    }
    for (Series& s : series) {
        if (s.inStore) st->typeOf(s.name, s.tp);
        if (step) s.agg = aggWanted == "natural" ? naturalOf(s.name, s.tp) : Agg::Stats;
        s.weighted = s.agg == Agg::WMean && st && st->present(weightOf(s.name));
    }

    // What the request costs, before anything is read.
    const size_t nA = series.size();
    int64_t decode = 0;
    for (Series& s : series)
        decode += s.inStore ? std::max<int64_t>(0, st->countAtLeast(s.name, beg, end)) * (s.weighted ? 2 : 1)
                            : int64_t(s.mem.size());
    int64_t nextBeg = 0;
    int64_t pageEnd = end;
    size_t nSteps = 0;
    if (step) {
        int64_t total = (end - beg) / step + 1;
        if (total > INT64_MAX / int64_t(nA) || total * int64_t(nA) > limit) {
            if (!paged)
                throw TError(cat,
                             "The request asks for %lld step(s) of %zu archive(s), more than the limit of %zu rows a "
                             "request: take a larger step or a shorter range.",
                             (long long)total, nA, kMaxRows);
            int64_t k = std::max<int64_t>(1, limit / int64_t(nA));
            if (k < total) {
                pageEnd = beg + k * step - 1;
                nextBeg = beg + k * step;
                total = k;
            }
        }
        nSteps = size_t(total);
    } else if (!paged && decode > limit)
        throw TError(cat,
                     "The range holds at least %lld value(s), more than the limit of %zu rows a request: take a step "
                     "or a shorter range.",
                     (long long)decode, kMaxRows);
    LargeSlot slot(decode > gLargeCost.load());

    opt->setAttr("beg", i2s(beg))->setAttr("end", i2s(end));
    std::vector<std::string> texts(nA);
    if (step) {
        opt->setAttr("rows", "steps");
        for (size_t i = 0; i < nA; i++) stepRows(texts[i], steps(st, series[i], beg, step, nSteps), series[i]);
    } else {
        opt->setAttr("rows", "values");
        // Raw values: each archive's first values from beg, up to its share of the reply; the
        // reply ends before the earliest time at which one of them was cut.
        const size_t per = std::max<size_t>(1, size_t(limit) / nA), budget = std::max<size_t>(4096, kMaxBytes / nA);
        std::vector<std::vector<ArchVal>> vals(nA);
        int64_t cut = INT64_MAX;
        for (size_t i = 0; i < nA; i++) {
            std::vector<ArchVal>& out = vals[i];
            size_t bytes = 0;
            bool over = false;
            if (series[i].inStore) {
                std::unique_ptr<ArchiveStore::Cursor> c = st->cursor(series[i].name, beg, end);
                ArchVal v;
                int64_t maxTm = INT64_MIN;
                while (c && c->next(v)) {
                    // Enough once every value still to come (this one too) is later than all
                    // taken: the reply's end is then among those taken.
                    if ((out.size() > per || bytes > budget) && std::min(v.tm, c->floor()) > maxTm) {
                        over = true;
                        break;
                    }
                    maxTm = std::max(maxTm, v.tm);
                    bytes += rowBytes(v);
                    out.push_back(std::move(v));
                }
            } else
                for (ArchVal& v : series[i].mem)
                    if (v.tm >= beg && v.tm <= end) out.push_back(v);
            auto byTime = [](const ArchVal& a, const ArchVal& b) { return a.tm < b.tm; };
            if (!std::is_sorted(out.begin(), out.end(), byTime)) std::stable_sort(out.begin(), out.end(), byTime);
            if (!over && out.size() > per) over = true;
            if (over) {
                // The first value left out, by count or by bytes.
                size_t k = 0, b = 0;
                while (k < out.size() && k < per && b + rowBytes(out[k]) <= budget) b += rowBytes(out[k++]);
                if (k == 0) k = 1;
                int64_t at = k < out.size() ? out[k].tm : out.back().tm + 1;
                // Values of one time stay together.
                if (at == out[0].tm) at++;
                cut = std::min(cut, at);
            }
        }
        if (cut != INT64_MAX) {
            if (!paged)
                throw TError(cat,
                             "The range holds more than %zu values or %zu MiB: take a step or a shorter range.",
                             kMaxRows, kMaxBytes >> 20);
            nextBeg = cut;
            pageEnd = cut - 1;
        }
        for (size_t i = 0; i < nA; i++) {
            std::string& o = texts[i];
            for (ArchVal& a : vals[i]) {
                if (a.tm > pageEnd) continue;
                integer(o, a.tm);
                if (!a.v.isEVal()) {
                    o += '\t';
                    field(o, a.v, series[i].tp);
                }
                o += '\n';
            }
            std::vector<ArchVal>().swap(vals[i]);
        }
    }
    if (nextBeg) opt->setAttr("next", i2s(nextBeg));
    if (!multi) {
        opt->setAttr("arch", series[0].name)->setAttr("tp", typeName(series[0].tp));
        if (step && series[0].agg != Agg::Stats) opt->setAttr("agg", aggName(series[0].agg));
        if (!series[0].unit.empty()) opt->setAttr("unit", series[0].unit);
        opt->setText(texts[0]);
        return;
    }
    opt->childClear();
    for (size_t i = 0; i < nA; i++) {
        XMLNode* c = opt->childAdd("a");
        c->setAttr("id", series[i].name)->setAttr("tp", typeName(series[i].tp));
        if (step) c->setAttr("agg", aggName(series[i].agg));
        if (!series[i].unit.empty()) c->setAttr("unit", series[i].unit);
        c->setText(texts[i]);
        std::string().swap(texts[i]);
    }
}

}  // namespace OSCADA
