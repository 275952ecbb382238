// The history request over the archive store: requests counted before anything is read and
// refused over the limit, pages that together give every value once, several archives and
// patterns in one request, and the natural traffic aggregates of steps.
#include <atomic>
#include <map>
#include <thread>

#include "archive/archive.h"
#include "host_fixture.h"

namespace hosttest {

namespace {

constexpr int64_t kSec = 1000000;
// Ten days ago, on a whole hour (inside the default age of a year).
int64_t base() { return (TSYS::curTime() / (3600 * kSec) - 240) * 3600 * kSec; }

ArchiveStore::Options manual() {
    ArchiveStore::Options o;
    o.writer = false;
    return o;
}

// Answers a history request as the control interface does: the reply, or the error's text.
XMLNode ask(XMLNode req) {
    try {
        archHistRequest(&req, req.attr("arch"));
        req.setAttr("rez", "0");
    } catch (TError& e) {
        req.childClear();
        req.setAttr("rez", "2")->setText(e.mess);
    }
    return req;
}

XMLNode hist(const std::vector<std::string>& ids, int64_t beg, int64_t end, int64_t step = 0,
             const std::string& agg = "", int64_t limit = 0) {
    XMLNode r("get");
    r.setAttr("beg", std::to_string(beg))->setAttr("end", std::to_string(end));
    if (step) r.setAttr("step", std::to_string(step));
    if (!agg.empty()) r.setAttr("agg", agg);
    if (limit) r.setAttr("limit", std::to_string(limit));
    for (const std::string& id : ids) r.childAdd("a")->setAttr("id", id);
    return ask(r);
}

// Rows of one archive's child: fields split by tabs.
std::vector<std::vector<std::string>> rows(const XMLNode& rep, const std::string& id) {
    std::vector<std::vector<std::string>> out;
    XMLNode* c = rep.childGet("id", id, true);
    if (!c) return out;
    const std::string& t = c->text();
    for (size_t b = 0; b < t.size();) {
        size_t e = t.find('\n', b);
        std::vector<std::string> f;
        for (size_t p = b;;) {
            size_t tab = t.find('\t', p);
            if (tab == std::string::npos || tab > e) tab = e;
            f.push_back(t.substr(p, tab - p));
            if (tab == e) break;
            p = tab + 1;
        }
        out.push_back(f);
        b = e + 1;
    }
    return out;
}

class HistoryRequest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Mess) Mess = new TMess();
        st = std::make_unique<ArchiveStore>(dir.file("a.db"), manual());
        ArchiveStore::set(st.get());
    }
    void TearDown() override {
        ArchiveStore::set(nullptr);
        st.reset();
    }
    TempDir dir;
    std::unique_ptr<ArchiveStore> st;
};

}  // namespace

// A request whose rows are over the limit is refused before anything is read, with the limit
// named (a year of steps of a millisecond, the raw values of 250000 seconds); with `limit` it
// is answered in pages that together hold every value once, in order, for two archives of
// different density side by side.
TEST_F(HistoryRequest, CountedBeforeReadingRefusedOverTheLimitOrAnsweredInPages) {
    const int64_t t0 = base();
    int a = st->archOpen("DAQ.X.c.p.A", TFld::Integer, kSec, true, false);
    int b = st->archOpen("DAQ.X.c.p.B", TFld::Integer, kSec, true, false);
    for (int64_t i = 0; i < 250000; i++) {
        st->put(a, TVariant((long long)i), t0 + i * kSec);
        if (i % 7 == 0) st->put(b, TVariant((long long)i), t0 + i * kSec);
        if (i % 50000 == 49999) {
            ASSERT_TRUE(st->flush(true));
        }
    }
    const int64_t t1 = t0 + 250000 * kSec;
    struct {
        std::vector<std::string> ids;
        int64_t beg, end, step;
        const char* text;
    } over[] = {
        {{"DAQ.X.c.p.A"}, t0, t1, 0, "limit of 200000 rows"},
        {{"DAQ.X.c.p.A"}, t1 - 365 * 86400 * kSec, t1, 1000, "limit of 200000 rows"},
        {{"DAQ.X.c.p.A", "DAQ.X.c.p.B"}, t0, t1, kSec, "limit of 200000 rows"},
    };
    for (auto& o : over) {
        XMLNode r = hist(o.ids, o.beg, o.end, o.step);
        EXPECT_EQ(r.attr("rez"), "2") << o.step;
        EXPECT_NE(r.text().find(o.text), std::string::npos) << r.text();
    }
    std::map<std::string, int64_t> want{{"DAQ.X.c.p.A", 0}, {"DAQ.X.c.p.B", 0}};
    int pages = 0;
    for (int64_t from = t0;; pages++) {
        XMLNode r = hist({"DAQ.X.c.p.A", "DAQ.X.c.p.B"}, from, t1, 0, "", 30000);
        ASSERT_EQ(r.attr("rez"), "0") << r.text();
        for (auto& w : want)
            for (auto& f : rows(r, w.first)) {
                ASSERT_EQ(f.size(), 2u);
                ASSERT_EQ(f[1], std::to_string(w.second)) << w.first << " on page " << pages;
                w.second += w.first == "DAQ.X.c.p.A" ? 1 : 7;
            }
        if (!r.attrPresent("next")) break;
        int64_t next = std::stoll(r.attr("next"));
        ASSERT_GT(next, from);
        from = next;
    }
    EXPECT_EQ(want["DAQ.X.c.p.A"], 250000);
    EXPECT_EQ(want["DAQ.X.c.p.B"], 250000 + 6 - (250000 - 1) % 7);
    EXPECT_GE(pages, 8);
}

// Steps give each attribute its natural aggregate: vehicles summed, occupancy averaged, the speed
// weighted by the zone's volume of the same message, a text's last value, with the count and the
// share of set values (a value written unset is a gap); the plain statistics on request. A
// pattern selects archives by name; one that matches nothing says so.
TEST_F(HistoryRequest, StepsGiveTrafficAggregatesAndPatternsSelectArchives) {
    const int64_t t0 = base();
    auto open = [&](const std::string& n, TFld::Type tp) { return st->archOpen(n, tp, 60 * kSec, true, false); };
    int v1 = open("DAQ.R.c.ZONE1.VOLUME", TFld::Integer), s1 = open("DAQ.R.c.ZONE1.SPEED", TFld::Integer),
        o1 = open("DAQ.R.c.ZONE1.OCCUPANCY", TFld::Integer), v2 = open("DAQ.R.c.ZONE2.VOLUME", TFld::Integer),
        tx = open("DAQ.S.s.f.VALUE", TFld::String);
    // Minute: volume, speed, occupancy; minute 3 unset (the sensor was away).
    struct {
        long long vol, spd, occ;
    } m[] = {{10, 50, 20}, {0, 90, 0}, {30, 70, 40}};
    for (int i = 0; i < 3; i++) {
        int64_t t = t0 + i * 60 * kSec;
        st->put(v1, TVariant(m[i].vol), t);
        st->put(s1, TVariant(m[i].spd), t);
        st->put(o1, TVariant(m[i].occ), t);
        st->put(v2, TVariant(m[i].vol * 2), t);
        st->put(tx, TVariant("text " + std::to_string(i)), t);
    }
    int64_t t3 = t0 + 3 * 60 * kSec;
    for (int id : {v1, s1, o1}) st->put(id, TVariant((long long)EVAL_INT), t3);
    ASSERT_TRUE(st->flush(true));

    XMLNode r = hist({"DAQ.R.c.ZONE1.*", "DAQ.S.s.f.VALUE"}, t0, t0 + 15 * 60 * kSec - 1, 900 * kSec, "natural");
    ASSERT_EQ(r.attr("rez"), "0") << r.text();
    struct {
        const char* id;
        const char* agg;
        const char* value;
        const char* count;
        const char* quality;
    } want[] = {
        {"DAQ.R.c.ZONE1.VOLUME", "sum", "40", "3", "0.75"},
        {"DAQ.R.c.ZONE1.SPEED", "wmean", "65", "3", "0.75"},  // (10 x 50 + 30 x 70) / 40
        {"DAQ.R.c.ZONE1.OCCUPANCY", "mean", "20", "3", "0.75"},
        {"DAQ.S.s.f.VALUE", "last", "text 2", "3", "1"},
    };
    for (auto& w : want) {
        XMLNode* c = r.childGet("id", w.id, true);
        ASSERT_TRUE(c) << w.id << ": " << r.save();
        EXPECT_EQ(c->attr("agg"), w.agg) << w.id;
        auto rs = rows(r, w.id);
        ASSERT_EQ(rs.size(), 1u) << w.id;
        ASSERT_EQ(rs[0].size(), 5u) << w.id;
        EXPECT_EQ(rs[0][1], w.count) << w.id;
        EXPECT_EQ(rs[0][2], w.value) << w.id;
        EXPECT_EQ(rs[0][3], w.quality) << w.id;
    }
    EXPECT_FALSE(r.childGet("id", "DAQ.R.c.ZONE2.VOLUME", true)) << "the pattern is ZONE1's";

    XMLNode all = hist({"DAQ.R.c.ZONE?.VOLUME"}, t0, t0 + 15 * 60 * kSec - 1, 900 * kSec, "natural");
    EXPECT_EQ(rows(all, "DAQ.R.c.ZONE2.VOLUME").at(0).at(2), "80");
    EXPECT_EQ(rows(all, "DAQ.R.c.ZONE1.VOLUME").at(0).at(2), "40");

    XMLNode plain = hist({"DAQ.R.c.ZONE1.SPEED"}, t0, t0 + 15 * 60 * kSec - 1, 900 * kSec, "stats");
    auto p = rows(plain, "DAQ.R.c.ZONE1.SPEED").at(0);
    EXPECT_EQ(p, (std::vector<std::string>{std::to_string(t0), "3", "70", "50", "90", "70"}));

    XMLNode none = hist({"DAQ.R.c.ZONE9*"}, t0, t0 + kSec);
    EXPECT_EQ(none.attr("rez"), "2");
    EXPECT_NE(none.text().find("matches no archived attribute"), std::string::npos) << none.text();
}

// Large reads run at most two at a time; a small one never waits for them: with both slots held
// (two year-long requests in progress), an hour's request is answered, and a large one is
// answered once a slot is free.
TEST_F(HistoryRequest, SmallRequestsAreNotHeldBehindLargeOnes) {
    const int64_t t0 = base();
    int a = st->archOpen("DAQ.X.c.p.A", TFld::Integer, kSec, true, false);
    for (int64_t i = 0; i < 20000; i++) st->put(a, TVariant((long long)i), t0 + i * kSec);
    ASSERT_TRUE(st->flush(true));
    archHistTEST_largeSlots(5000, 2);
    XMLNode small = hist({"DAQ.X.c.p.A"}, t0, t0 + 3599 * kSec);
    EXPECT_EQ(rows(small, "DAQ.X.c.p.A").size(), 3600u);
    std::atomic<bool> answered{false};
    std::thread large([&] {
        XMLNode r = hist({"DAQ.X.c.p.A"}, t0, t0 + 20000 * kSec, 60 * kSec);
        answered = r.attr("rez") == "0";
    });
    archHistTEST_largeSlots(5000, -1);
    large.join();
    EXPECT_TRUE(answered);
    archHistTEST_largeSlots(0, -1);
}

}  // namespace hosttest
