// Reads of the archive: the values of one archive over a time range (blocks, then what is still
// in memory), the store's figures, and the aggregation of values into steps.
#include <algorithm>
#include <ctime>

#include "archive.h"
#include "db.h"
#include "hostint.h"

namespace OSCADA {

using namespace archdb;

bool ArchiveStore::read(const std::string& name, int64_t beg, int64_t end, std::vector<ArchVal>& out,
                        TFld::Type* type) {
    out.clear();
    std::shared_lock<std::shared_mutex> cl(mCommitMx);
    int id;
    TFld::Type tp;
    bool hgrid;
    int64_t span, ageCut;
    std::string mem;
    {
        std::lock_guard<std::mutex> lk(mMx);
        auto it = mByName.find(name);
        if (it == mByName.end()) return false;
        id = it->second;
        Arch& a = mArch[id];
        tp = a.type;
        hgrid = a.hgrid;
        span = a.span;
        ageCut = TSYS::curTime() - (a.maxAge > 0 ? a.maxAge : mOpt.defMaxAge);
        for (const Seg& s : a.flight)
            if (s.maxTm >= beg && s.minTm <= end) encodeSeg(s, mem);
        if (a.open.n && a.open.maxTm >= beg && a.open.minTm <= end) encodeSeg(a.open, mem);
    }
    if (type) *type = tp;
    beg = std::max(beg, ageCut);
    if (beg > end) return true;
    {
        std::lock_guard<std::mutex> rl(mReadMx);
        Stmt st(mRdb,
                "SELECT n, data FROM blk WHERE arch=?1 AND beg>=?2 AND beg<=?3 AND end>=?4 ORDER BY beg");
        st.i(1, id).i(2, beg > INT64_MIN + span ? beg - span : INT64_MIN).i(3, end).i(4, beg);
        while (st.step()) {
            if (out.capacity() < out.size() + size_t(st.col(0)))
                out.reserve(2 * (out.size() + size_t(st.col(0))));
            decodeBlob(st.text(1), tp, out, beg, end);
        }
    }
    decodeBlob(mem, tp, out, beg, end);
    // Values arrive in time order but for a module that writes an older time now and then.
    auto byTime = [](const ArchVal& a, const ArchVal& b) { return a.tm < b.tm; };
    if (!std::is_sorted(out.begin(), out.end(), byTime)) std::stable_sort(out.begin(), out.end(), byTime);
    if (hgrid) {
        // One value a cell: the later write of a cell wins.
        size_t w = 0;
        for (size_t i = 0; i < out.size(); i++) {
            if (w && out[w - 1].tm == out[i].tm)
                out[w - 1] = std::move(out[i]);
            else if (w++ != i)
                out[w - 1] = std::move(out[i]);
        }
        out.resize(w);
    }
    return true;
}

ArchiveStore::Stats ArchiveStore::stats() const {
    Stats s;
    {
        std::lock_guard<std::mutex> lk(mMx);
        s.archives = mByName.size();
        s.memBytes = mMemBytes;
        s.dropped = mDropped;
    }
    return s;
}

// ---- Steps ----

int64_t archStepAlign(int64_t tm, int64_t step) {
    const int64_t kSec = 1000000, kDay = 86400 * kSec;
    if (step <= 0) return tm;
    auto floorTo = [](int64_t v, int64_t base, int64_t st) {
        int64_t d = v - base, q = d / st;
        if (d % st < 0) q--;
        return base + q * st;
    };
    if (kDay % step) return floorTo(tm, 0, step);
    int64_t sec = tm / kSec;
    if (tm % kSec < 0) sec--;
    time_t t = time_t(sec);
    struct tm b {};
    localtime_r(&t, &b);
    b.tm_hour = b.tm_min = b.tm_sec = 0;
    b.tm_isdst = -1;
    time_t mid = mktime(&b);
    // A day that begins inside a clock change has no 00:00; its first step starts at the day's
    // first moment, which is never after tm.
    if (mid == time_t(-1) || int64_t(mid) > sec) return floorTo(tm, 0, step);
    return floorTo(tm, int64_t(mid) * kSec, step);
}

std::vector<ArchStep> archAggregate(const std::vector<ArchVal>& vals, int64_t beg, int64_t end, int64_t step,
                                    bool numeric) {
    std::vector<ArchStep> out;
    if (step <= 0 || end < beg) return out;
    size_t n = size_t((end - beg) / step) + 1;
    out.resize(n);
    for (size_t i = 0; i < n; i++) out[i].tm = beg + int64_t(i) * step;
    for (const ArchVal& v : vals) {
        if (v.tm < beg || v.tm > end || v.v.isEVal()) continue;
        ArchStep& s = out[size_t((v.tm - beg) / step)];
        if (numeric) {
            double d = v.v.getR();
            if (!s.n || d < s.min) s.min = d;
            if (!s.n || d > s.max) s.max = d;
            s.sum += d;
        }
        s.last = v.v;
        s.n++;
    }
    return out;
}

}  // namespace OSCADA
