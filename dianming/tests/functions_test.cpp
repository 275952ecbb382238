// The sign's script functions: setting and reading field values by name, alone and as lists, the
// answers to missing arguments and to the autonomous mode, and the state queries.
#include "dianming_fixture.h"

namespace dmtest {
namespace {

// Three enabled fields with the one-letter names a, b and c, so that a case can state all requests
// in one short text.
class DianmingFuncTest : public DianmingTest {
protected:
    void SetUp() override {
        DianmingTest::SetUp();
        c().add("f3", 0);
        f1().cfg("FLDNAME").setS("a");
        f2().cfg("FLDNAME").setS("b");
        prm("f3").cfg("FLDNAME").setS("c");
        // Functions find fields by name among the enabled ones only, so without this step each
        // name would be unknown.
        for (const char* f : {"f1", "f2", "f3"}) prm(f).enable();
    }
    std::string requested() {
        return f1().getValueNew() + "|" + f2().getValueNew() + "|" + prm("f3").getValueNew();
    }
    void requestAll(const std::string& v) {
        for (const char* f : {"f1", "f2", "f3"}) prm(f).setValueNew(v);
    }
};

// Names and values are two colon-separated lists paired by position. The third argument tells
// whether fields that got no value are cleared; it defaults to true. With "a:b" and "1", a gets
// "1" and the missing second value ends the list, so b and c are cleared, or stay "old" when the
// argument is false.
TEST_F(DianmingFuncTest, SetValueAllPairsNamesWithValuesAndClearsTheOthers) {
    struct {
        std::vector<TVariant> args;
        const char* want;  // requests of a|b|c, each "old" before the call
    } cases[] = {
        {{"a:b", "1:2"}, "1|2|"},
        {{"a:b", "1:2", false}, "1|2|old"},
        {{"a:b", "1:2", true}, "1|2|"},
        {{"a:b", "1"}, "1||"},  // the missing value ends the list; b is cleared
        {{"a:b", "1", false}, "1|old|old"},
        {{"a::b", "1:2"}, "1||"},    // the empty name ends the list
        {{"b:a", "x:y:z"}, "y|x|"},  // a value beyond the names is ignored
        {{"a:b", "x:1:2"}, "x|1|"},  // "x:1" cannot be carried: it splits in two values
        {{"a:a", "1:2"}, "2||"},     // a later pair replaces the earlier one
        {{"a:nosuch", "1:2"}, "1||"},
        {{"a:b", "1:2", "false"}, "1|2|old"},
        {{"a:b", "1:2", 0}, "1|2|old"},
        {{"a:b", "1:2", TVariant()}, "1|2|"},  // no boolean at all: the default
    };
    for (auto& k : cases) {
        // Each case starts from "old" in every field, so a field left alone can be told from one
        // that was cleared.
        requestAll("old");
        // The answer is 0 even when a name is unknown or the lists differ in length; only missing
        // arguments and the autonomous mode are refused.
        EXPECT_EQ(call("setValueAll", k.args).getI(), 0);
        EXPECT_EQ(requested(), k.want) << k.args[0].getS() << " / " << k.args[1].getS();
    }
}

// An answer of -1 means too few arguments or an unknown name, and -2 the autonomous mode. A
// refused call must leave the requests as they were.
TEST_F(DianmingFuncTest, SetFunctionsRefuseMissingArgumentsAndTheAutonomousMode) {
    requestAll("old");
    struct {
        const char* fn;
        std::vector<TVariant> args;
        int want;
    } cases[] = {{"setValue", {}, -1},
                 {"setValue", {"a"}, -1},
                 {"setValue", {"nosuch", "1"}, -1},
                 {"setValueAll", {}, -1},
                 {"setValueAll", {"a"}, -1}};
    for (auto& k : cases) EXPECT_EQ(call(k.fn, k.args).getI(), k.want) << k.fn << " " << k.args.size();
    EXPECT_EQ(requested(), "old|old|old");

    f1().setValueCur("shown");
    c().cfg("WORKMODE").setS("A");
    EXPECT_EQ(call("setValue", {"a", "1"}).getI(), -2);
    EXPECT_EQ(call("setValueAll", {"a:b", "1:2"}).getI(), -2);
    EXPECT_EQ(requested(), "old|old|old");
    // Reading still works in the autonomous mode; b has no output, so its place after the colon is
    // empty.
    EXPECT_EQ(call("getValue", {"a"}).getS(), "shown");
    EXPECT_EQ(call("getValueAll", {"a:b"}).getS(), "shown:");
}

// Unlike setValueNew(), which leaves the counter alone when the text equals the output, the
// function asks for an output each time it succeeds. The integer 5 is stored as the text "5".
TEST_F(DianmingFuncTest, SetValueRequestsOutputEvenForTheSameValue) {
    EXPECT_EQ(call("setValue", {"b", 5}).getI(), 0);
    EXPECT_EQ(f2().getValueNew(), "5");
    f2().setValueCur("5");
    uint32_t n = c().getNeedOutputCount();
    EXPECT_EQ(call("setValue", {"b", "5"}).getI(), 0);
    EXPECT_EQ(c().getNeedOutputCount(), n + 1);
}

TEST_F(DianmingFuncTest, ReadsGiveTheOutputValuesByName) {
    f1().setValueCur("A");
    prm("f3").setValueCur("C");
    // A request without an output must not show in a read, so b reads as empty below.
    f2().setValueNew("requested only");
    struct {
        const char* fn;
        std::vector<TVariant> args;
        const char* want;
    } cases[] = {
        {"getValue", {"a"}, "A"},
        {"getValue", {"b"}, ""},
        {"getValue", {"nosuch"}, ""},
        {"getValue", {}, ""},
        {"getValue", {TVariant()}, ""},
        {"getValueAll", {TVariant()}, ""},
        {"getValueAll", {"a:x:c"}, "A:-:C"},
        {"getValueAll", {"a:b:c"}, "A::C"},  // an empty output keeps its place
        {"getValueAll", {"b:a"}, ":A"},
        {"getValueAll", {"a::c"}, "A"},
        {"getValueAll", {""}, ""},
        {"getValueAll", {}, ""},
        {"test", {}, "test OK"},
        {"getWorkMode", {}, "E"},
        {"getError", {}, "65535"},
        {"getStatus", {}, "0"},
    };
    for (auto& k : cases)
        EXPECT_EQ(call(k.fn, k.args).getS(), k.want)
            << k.fn << " " << (k.args.size() ? k.args[0].getS() : "");
    // The table compares texts, which would hide a code returned as a string, so the type is
    // checked apart.
    EXPECT_EQ(call("getError", {}).type(), TVariant::Integer);
    EXPECT_THROW(call("noSuchFunction", {}), TError);
}

TEST_F(DianmingFuncTest, OnlyEnabledFieldsAreSeenAndTheFirstOfTwoNamesakesWins) {
    prm("f3").disable();
    prm("f3").cfg("FLDNAME").setS("a");
    prm("f3").setValueCur("third");
    EXPECT_EQ(call("setValue", {"c", "1"}).getI(), -1);
    // The disabled f3 also bears the name "a" and holds "third"; the empty answer shows that f1
    // was read.
    EXPECT_EQ(call("getValue", {"a"}).getS(), "");
    prm("f3").enable();

    EXPECT_EQ(call("setValue", {"a", "1"}).getI(), 0);
    EXPECT_EQ(f1().getValueNew() + "|" + prm("f3").getValueNew(), "1|");
    f1().setValueCur("first");
    EXPECT_EQ(call("getValue", {"a"}).getS(), "first");
    EXPECT_EQ(call("setValueAll", {"a", "9"}).getI(), 0);
    // setValue and getValue stop at the first field named "a", but setValueAll gives "9" to both
    // namesakes and clears b.
    EXPECT_EQ(requested(), "9||9");
}

}  // namespace
}  // namespace dmtest
