// Display fields: requested and output values, the attribute VALUE, the events of an output, the
// DBMIME parts, and enabling and disabling around a started sign.
#include "dianming_fixture.h"

namespace dmtest {
namespace {

// The counter is read before the first request, so only differences matter. Trace: "60" against an
// empty output counts once, "61" against the output "60" counts again, and "60" equals the output
// and leaves the count at base + 2.
TEST_F(DianmingTest, RequestedValueTellsTheSignOnlyWhenItDiffersFromTheOutput) {
    uint32_t base = c().getNeedOutputCount();
    f1().setValueNew("60");
    EXPECT_EQ(f1().getValueNew(), "60");
    EXPECT_EQ(c().getNeedOutputCount(), base + 1);
    f1().setValueCur("60");
    // The same text as the output: replaced, but no request.
    f1().setValueNew("61");
    f1().setValueNew("60");
    EXPECT_EQ(f1().getValueNew(), "60");
    EXPECT_EQ(c().getNeedOutputCount(), base + 2);
    // An empty request is a value like any other: it differs from the output "60", so it counts.
    f1().setValueNew("");
    EXPECT_EQ(c().getNeedOutputCount(), base + 3);
}

TEST_F(DianmingTest, OutputValueWritesOneEventPerChangeAndAlwaysRewritesTheAttribute) {
    f1().setValueCur("A");
    EXPECT_EQ(f1().getValueCur(), "A");
    EXPECT_EQ(f1().vlAt("VALUE").at().getS(), "A");
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    // The first two elements, number and time, are skipped because they change from run to run.
    EXPECT_EQ(std::vector<std::string>(ev[0].begin() + 2, ev[0].end()),
              (std::vector<std::string>{"Dianming/s1", "I", "setval", "f1", "", "value=A", "Значение A"}));

    int64_t tm1 = f1().vlAt("VALUE").at().time();
    // Waits until the clock has left tm1; otherwise the rewrite below could carry the same time
    // and the greater-than check would fail.
    while (TSYS::curTime() == tm1) {
    }
    f1().setValueCur("A");
    EXPECT_EQ(events().size(), 1u);
    EXPECT_GT(f1().vlAt("VALUE").at().time(), tm1);

    f1().setValueCur("");
    // codes() cuts the six characters of "value=" from the last text, so a cleared output appears
    // with nothing after the equals sign.
    EXPECT_EQ(codes(), (std::vector<std::string>{"setval:f1=A", "setval:f1="}));
    EXPECT_EQ(f1().vlAt("VALUE").at().getS(), "");
}

// The text is split at colons and only the first two parts are kept: writing the database of
// "SQLite.a:b:c" gives "SQLite.z:b" and drops "c". A write puts the colon in even when the other
// part is empty.
TEST_F(DianmingTest, DatabaseAndTableAreTheTwoPartsOfDbmime) {
    struct {
        const char* mime;
        const char* db;
        const char* tbl;
        const char* setDb;   // nullptr: no write
        const char* setTbl;  // nullptr: no write
        const char* after;
    } cases[] = {
        {"SQLite.signs:images", "SQLite.signs", "images", nullptr, "logos", "SQLite.signs:logos"},
        {"", "", "", "SQLite.x", nullptr, "SQLite.x:"},
        {"", "", "", nullptr, "t", ":t"},
        {"SQLite.a:b:c", "SQLite.a", "b", "SQLite.z", nullptr, "SQLite.z:b"},
        {"SQLite.a", "SQLite.a", "", nullptr, "t", "SQLite.a:t"},
    };
    for (auto& k : cases) {
        f1().cfg("DBMIME").setS(k.mime);
        EXPECT_EQ(f1().getDB(), k.db) << k.mime;
        EXPECT_EQ(f1().getTbl(), k.tbl) << k.mime;
        if (k.setDb) f1().setDB(k.setDb);
        if (k.setTbl) f1().setTbl(k.setTbl);
        EXPECT_EQ(f1().cfg("DBMIME").getS(), k.after) << k.mime;
    }
}

TEST_F(DianmingTest, FieldsAreEnabledAndDisabledOnlyWhileTheSignIsStopped) {
    f1().enable();
    c().start();
    try {
        f2().enable();
        ADD_FAILURE() << "enabled while started";
    } catch (TError& err) {
        EXPECT_EQ(err.mess, "Controller is started.");
        // The category is the path of the field, not of the sign, so the error tells which field
        // refused.
        EXPECT_EQ(err.cat, f2().nodePath());
    }
    EXPECT_THROW(f1().disable(), TError);
    EXPECT_TRUE(f1().enableStat());
    EXPECT_FALSE(f2().enableStat());
    c().stop();
    f2().enable();
    EXPECT_TRUE(f2().enableStat());
}

TEST_F(DianmingTest, DisabledFieldKeepsItsTextsAndARecreatedFieldStartsEmpty) {
    f1().enable();
    f1().setValueNew("N");
    f1().setValueCur("C");
    f1().disable();
    f1().enable();
    EXPECT_EQ(f1().getValueNew(), "N");
    EXPECT_EQ(f1().getValueCur(), "C");
    EXPECT_EQ(f1().vlAt("VALUE").at().getS(), "C");

    f1().disable();
    c().del("f1");
    // f1() looks the field up by its id on each call, so the checks below reach the new node; a
    // reference kept across del() would not.
    c().add("f1", 0);
    EXPECT_EQ(f1().getValueNew(), "");
    EXPECT_EQ(f1().getValueCur(), "");
    EXPECT_TRUE(f1().vlPresent("VALUE"));
}

}  // namespace
}  // namespace dmtest
