// The history request of the control interface ("/serv/hist" and an attribute's history): one
// archive's values over a range, raw or in steps, as rows of text in the reply.
#include <charconv>

#include "archive.h"
#include "hostint.h"

namespace OSCADA {

void archHistRequest(XMLNode* opt, const std::string& an) {
    const char* cat = "Archive";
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
    // Steps on whole multiples of the step (:00, :15 for 900 s), the first the one holding beg.
    if (step) beg = archStepAlign(beg, step);
    // The attribute, when the station has it now (an archive outlives its attribute).
    AutoHD<TVal> v;
    size_t dot = an.rfind('.');
    if (SYS && dot != std::string::npos && dot > 0) {
        AutoHD<TValue> obj = SYS->nodeAt(an.substr(0, dot), 0, '.', 0, true);
        if (!obj.freeStat() && obj.at().vlPresent(an.substr(dot + 1))) v = obj.at().vlAt(an.substr(dot + 1));
    }
    std::vector<ArchVal> vals;
    TFld::Type tp = v.freeStat() ? TFld::String : v.at().fld().type();
    ArchiveStore* st = ArchiveStore::get();
    if (!st || !st->read(an, beg, end, vals, &tp)) {
        if (v.freeStat())
            throw TError(cat, "'%s' is no attribute of the station and has no archive.", an.c_str());
        AutoHD<TVArchive> ar = v.at().arch();
        if (ar.freeStat())
            throw TError(cat, "Attribute '%s' is not archived: switch it on with /arch/on/%s.", an.c_str(),
                         v.at().name().c_str());
        std::vector<std::pair<int64_t, TVariant>> mv;
        ar.at().getVals(mv, beg, end);
        for (auto& p : mv) vals.push_back({p.first, p.second});
    }
    const size_t kMax = 2000000;
    if ((step ? size_t((end - beg) / step) + 1 : vals.size()) > kMax)
        throw TError(cat, "More than %zu rows: take a larger step or a shorter range.", kMax);
    bool numeric = tp != TFld::String;
    opt->setAttr("arch", an)
        ->setAttr("tp", tp == TFld::Real      ? "real"
                        : tp == TFld::Integer ? "int"
                        : tp == TFld::Boolean ? "bool"
                                              : "str")
        ->setAttr("beg", i2s(beg))
        ->setAttr("end", i2s(end));
    // Rows in the reply's text, one a line, fields separated by tabs: a value's time and text
    // (just the time for a value written unset), or a step's time, count, mean, min, max and
    // last. A text value is written with \\, \n, \t and \r escaped.
    auto real = [](std::string& o, double d) {
        char b[64];
        auto r = std::to_chars(b, b + sizeof(b), d);
        o.append(b, r.ptr);
    };
    auto put = [&](std::string& o, const TVariant& x) {
        if (tp == TFld::Boolean)
            o += x.getB() ? '1' : '0';
        else if (tp == TFld::Real)
            real(o, x.getR());
        else if (tp == TFld::Integer)
            o += std::to_string(x.getI());
        else
            for (char c : x.getS()) switch (c) {
                    case '\\': o += "\\\\"; break;
                    case '\n': o += "\\n"; break;
                    case '\t': o += "\\t"; break;
                    case '\r': o += "\\r"; break;
                    default: o += c;
                }
    };
    std::string rows;
    if (!step) {
        opt->setAttr("rows", "values");
        rows.reserve(vals.size() * 24);
        for (ArchVal& a : vals) {
            rows += std::to_string(a.tm);
            if (!a.v.isEVal()) {
                rows += '\t';
                put(rows, a.v);
            }
            rows += '\n';
        }
    } else {
        opt->setAttr("rows", "steps");
        for (ArchStep& st : archAggregate(vals, beg, end, step, numeric)) {
            rows += std::to_string(st.tm) + '\t' + std::to_string(st.n);
            if (st.n) {
                rows += '\t';
                if (numeric) {
                    real(rows, st.sum / st.n);
                    rows += '\t';
                    real(rows, st.min);
                    rows += '\t';
                    real(rows, st.max);
                } else
                    rows += "\t\t";
                rows += '\t';
                put(rows, st.last);
            }
            rows += '\n';
        }
    }
    opt->setText(rows);
}

}  // namespace OSCADA
