// Events of a sign: the record sent to the events object, the start and stop events, and a sign
// whose events object is missing or fails.
#include "dianming_fixture.h"

namespace dmtest {
namespace {

using Rec = std::vector<std::string>;

Rec texts(const std::vector<std::string>& ev) { return Rec(ev.begin() + 2, ev.end()); }

TEST_F(DianmingTest, StartAndStopWriteTheirEventsWithEmptyTexts) {
    f1().enable();
    c().start();
    c().stop();
    auto ev = events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(texts(ev.front()), (Rec{"Dianming/s1", "I", "mod_start", "", "", "", ""}));
    EXPECT_EQ(texts(ev.back()), (Rec{"Dianming/s1", "I", "mod_stop", "", "", "", ""}));
}

TEST_F(DianmingTest, WriteEventAnswersTheJournalsNumberOrMinusOneWithoutAnEventsObject) {
    int n1 = c().writeEvent("I", "x1", "o", "4", "5", "6");
    int n2 = c().writeEvent("I", "x2", "", "", "", "");
    EXPECT_GT(n1, 0);
    EXPECT_EQ(n2, n1 + 1);
    EXPECT_EQ(texts(events()[0]), (Rec{"Dianming/s1", "I", "x1", "o", "4", "5", "6"}));

    for (const char* path : {"nosuch", "", "RAZIDArozov.deeper"}) {
        c().cfg("EVENTPATH").setS(path);
        EXPECT_EQ(c().writeEvent("I", "x3", "", "", "", ""), -1) << path;
    }
    EXPECT_EQ(events().size(), 2u);
}

// A missing or failing events object costs only the events: start, outputs and stop go on.
TEST_F(DianmingTest, MissingOrFailingEventsObjectCostsOnlyTheEvents) {
    sys->special().at().modAdd(new BrokenEvents("broken"));
    for (const char* path : {"nosuch", "broken"}) {
        SCOPED_TRACE(path);
        tp().add(path);
        sfContr& s = c(path);
        s.cfg("EVENTPATH").setS(path);
        s.add("p", 0);
        sfPrm& p = prm("p", path);
        p.enable();
        p.setValueNew("W");
        EXPECT_EQ(s.writeEvent("I", "x", "", "", "", ""), std::string(path) == "broken" ? -2 : -1);
        EXPECT_NO_THROW(s.start());
        EXPECT_TRUE(s.startStat());
        p.setValueCur("W");
        EXPECT_EQ(p.getValueCur(), "W");
        EXPECT_EQ(p.vlAt("VALUE").at().getS(), "W");
        EXPECT_NO_THROW(s.stop());
        EXPECT_FALSE(s.startStat());
    }
    EXPECT_TRUE(events().empty());
    // Each lost event of the failing journal is in the message log under the sign.
    auto ms = messages(c("broken").nodePath());
    ASSERT_GE(ms.size(), 4u);
    for (const char* code : {"x", "mod_start", "setval", "mod_stop"}) {
        bool found = false;
        for (auto& m : ms)
            found |= m == std::string("The event '") + code + "' is not written: The journal is full.";
        EXPECT_TRUE(found) << code;
    }
    EXPECT_TRUE(messages(c("nosuch").nodePath()).empty());
}

}  // namespace
}  // namespace dmtest
