// `daqhost ctl history`: times as operators type them, the table/CSV/JSON forms with gaps left
// empty, and the exit codes of bad input.
#include "ctl/history.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using OSCADA::XMLNode;
using namespace ctlhist;

constexpr int64_t kSec = 1000000;

TEST(CtlHistoryTest, TimesAreReadInTheFormsOperatorsType) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const int64_t now = 1767225600LL * kSec;  // 2026-01-01T00:00:00Z
    struct {
        const char* in;
        int64_t want;
    } good[] = {
        {"2026-01-01T00:00:00Z", now},
        {"2026-01-01", now - 3600 * kSec},  // local midnight, one hour ahead of UTC in winter
        {"2026-01-01T02:30+02:00", now + 1800 * kSec},
        {"2026-01-01 00:00:01.25Z", now + 1250000},
        {"2026-07-01T12:00:00", 1782900000LL * kSec},  // summer: two hours ahead
        {"now", now},
        {"now-2h", now - 7200 * kSec},
        {"-1.5d", now - 129600 * kSec},
        {"@1767225600", now},
        {"today", now - 3600 * kSec},  // 01:00 local: its midnight is 23:00 UTC the day before
        {"yesterday", now - 3600 * kSec - 86400 * kSec},
    };
    for (auto& g : good) {
        int64_t got = 0;
        EXPECT_TRUE(parseTime(g.in, now, got)) << g.in;
        EXPECT_EQ(got, g.want) << g.in;
    }
    for (const char* bad : {"", "someday", "2026-02-30", "2026-13-01", "2026-01-01T24:00", "2026-01-01T10",
                            "2026-01-01Zx", "now+1h", "-5x", "-h", "@", "@12abc", "2026-01-01T00:00+15:00"}) {
        int64_t got = 0;
        EXPECT_FALSE(parseTime(bad, now, got)) << bad;
    }
    EXPECT_EQ(isoTime(now + 1250000, true), "2026-01-01T00:00:01.250000Z");
    EXPECT_EQ(isoTime(now, false), "2026-01-01T01:00:00+01:00");
}

XMLNode reply(const char* tp, const char* rows, const std::string& text) {
    XMLNode n("get");
    n.setAttr("tp", tp)->setAttr("rows", rows)->setAttr("rez", "0")->setText(text);
    return n;
}

TEST(CtlHistoryTest, StepsOfTwoAttributesSideBySideLeaveGapsEmpty) {
    std::vector<XMLNode> reps = {
        reply("real", "steps", "0\t2\t1.5\t1\t2\t2\n60000000\t0\n120000000\t1\t0\t0\t0\t0\n"),
        reply("str", "steps", "0\t0\n60000000\t1\t\t\t\ta, \"b\"\\n\n120000000\t0\n")};
    std::vector<std::string> attrs = {"DAQ.R.c.Z1.VOLUME", "DAQ.S.s.f.VALUE"};
    EXPECT_EQ(
        render(reps, attrs, Format::Csv, true),
        "time,DAQ.R.c.Z1.VOLUME count,DAQ.R.c.Z1.VOLUME mean,DAQ.R.c.Z1.VOLUME min,DAQ.R.c.Z1.VOLUME max,"
        "DAQ.S.s.f.VALUE count,DAQ.S.s.f.VALUE last\n"
        "1970-01-01T00:00:00Z,2,1.5,1,2,,\n"
        "1970-01-01T00:01:00Z,,,,,1,\"a, \"\"b\"\"\n\"\n"
        "1970-01-01T00:02:00Z,1,0,0,0,,\n");
    std::string json = render(reps, attrs, Format::Json, true);
    EXPECT_NE(
        json.find("{\"time\":\"1970-01-01T00:01:00Z\",\"count\":0,\"mean\":null,\"min\":null,\"max\":null}"),
        std::string::npos)
        << json;
    EXPECT_NE(json.find("\"last\":\"a, \\\"b\\\"\\u000a\""), std::string::npos) << json;
}

TEST(CtlHistoryTest, RawValuesOfTwoAttributesMergeByTime) {
    std::vector<XMLNode> reps = {reply("int", "values", "0\t1\n2000000\t3\n"),
                                 reply("int", "values", "1000000\t7\n2000000\n")};
    EXPECT_EQ(render(reps, {"A.x", "B.y"}, Format::Table, true),
              "time                  A.x  B.y\n"
              "1970-01-01T00:00:00Z  1\n"
              "1970-01-01T00:00:01Z       7\n"
              "1970-01-01T00:00:02Z  3\n");
}

// Many attributes over a long range come a page at a time: the client asks with a limit, goes on
// from each reply's `next` with the names the first page resolved, and writes each page out as
// it comes (the header once), so it never holds more than a page.
TEST(CtlHistoryTest, ManyAttributesArePagedAndWrittenOutAPageAtATime) {
    std::vector<XMLNode> asked;
    std::ostringstream out, err;
    size_t writtenBeforeLast = 0;
    Send station = [&](const XMLNode& req) {
        asked.push_back(req);
        writtenBeforeLast = out.str().size();
        int64_t from = std::stoll(req.attr("beg"));
        XMLNode rep("get");
        rep.setAttr("rez", "0")->setAttr("rows", "values");
        for (const char* id : {"DAQ.R.c.ZONE1.VOLUME", "DAQ.R.c.ZONE2.VOLUME"}) {
            XMLNode* c = rep.childAdd("a");
            c->setAttr("id", id)->setAttr("tp", "int");
            c->setText(std::to_string(from) + "\t" + std::to_string(from / kSec) + "\n");
        }
        if (from < 2 * kSec) rep.setAttr("next", std::to_string(from + kSec));
        return rep;
    };
    std::vector<std::string> args = {"history", "DAQ.R.c.ZONE*.VOLUME", "--since", "@0", "--until", "@10", "--csv",
                                     "--utc"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    ASSERT_EQ(ctlHistory(int(argv.size()), argv.data(), station, "root", out, err), 0) << err.str();
    EXPECT_EQ(out.str(),
              "time,DAQ.R.c.ZONE1.VOLUME,DAQ.R.c.ZONE2.VOLUME\n"
              "1970-01-01T00:00:00Z,0,0\n1970-01-01T00:00:01Z,1,1\n1970-01-01T00:00:02Z,2,2\n");
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_GT(writtenBeforeLast, 0u) << "the pages before the last were written before it was asked";
    for (const XMLNode& q : asked) {
        int64_t limit = std::stoll(q.attr("limit"));
        EXPECT_GT(limit, 0);
        EXPECT_LE(limit, 200000);
    }
    EXPECT_EQ(asked[0].childGet(0)->attr("id"), "DAQ.R.c.ZONE*.VOLUME");
    EXPECT_EQ(asked[1].childSize(), 2u);
    EXPECT_EQ(asked[1].childGet(1)->attr("id"), "DAQ.R.c.ZONE2.VOLUME");
}

int run(std::vector<std::string> args, std::string& errOut) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    std::ostringstream out, err;
    int rc = ctlHistory(int(argv.size()), argv.data(), "/nonexistent/station.sock", "root", out, err);
    errOut = err.str();
    return rc;
}

TEST(CtlHistoryTest, BadInputIsRefusedWithAClearMessageBeforeTheStationIsAsked) {
    struct {
        std::vector<std::string> args;
        int rc;
        const char* text;
    } cases[] = {
        {{"history"}, 2, "needs at least one attribute"},
        {{"history", "A.b", "--bogus"}, 2, "unknown option"},
        {{"history", "A.b", "--csv", "--json"}, 2, "exclude"},
        {{"history", "A.b", "--since"}, 2, "needs a value"},
        {{"history", "A.b", "C.d"}, 2, "one list"},
        {{"history", "A.b", "--since", "someday"}, 1, "is not a time"},
        {{"history", "A.b", "--since", "now", "--until", "now-1h"}, 1, "ends"},
        {{"history", "A.b", "--step", "0"}, 1, "positive number of seconds"},
        {{"history", "A.b", "--step=-5"}, 1, "positive number of seconds"},
        {{"history", "NOATTR"}, 1, "is not NODE.ATTR"},
        {{"history", "A.b,"}, 1, "is not NODE.ATTR"},
        {{"history", "A.b", "--step", "60"}, 3, "cannot connect"},
    };
    for (auto& c : cases) {
        std::string err;
        EXPECT_EQ(run(c.args, err), c.rc) << c.args.back();
        EXPECT_NE(err.find(c.text), std::string::npos) << c.args.back() << ": " << err;
    }
}

}  // namespace
