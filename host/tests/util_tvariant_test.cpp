// Tests of TVariant conversions and comparison, and of TError's formatting.
#include "oscada/terror.h"
#include "oscada/tvariant.h"

#include <gtest/gtest.h>

#include <string>

using namespace OSCADA;

namespace {

// One row of the conversion table: the value, the type and null state it must report, and what its
// four getters must return.
struct ConvCase {
    const char* what;
    TVariant v;
    TVariant::Type type;
    bool eval;
    // A char instead of a bool, so that a row can expect the EVAL_BOOL marker as well as 0 and 1.
    char b;
    int64_t i;
    double r;
    const char* s;
};

TEST(TVariant, ConversionTable) {
    // clang-format off
    const ConvCase cases[] = {
        {"none", TVariant(), TVariant::Null, true, EVAL_BOOL, EVAL_INT, EVAL_REAL, "<EVAL>"},
        {"true", TVariant(true), TVariant::Boolean, false, 1, 1, 1, "1"},
        {"false", TVariant(false), TVariant::Boolean, false, 0, 0, 0, "0"},
        {"int", TVariant(42), TVariant::Integer, false, 1, 42, 42, "42"},
        {"int 0", TVariant(0), TVariant::Integer, false, 0, 0, 0, "0"},
        {"int64", TVariant((long long)9007199254740993LL), TVariant::Integer, false, 1, 9007199254740993LL,
            9007199254740992.0, "9007199254740993"},
        {"real", TVariant(2.5), TVariant::Real, false, 1, 2, 2.5, "2.5"},
        {"negative real", TVariant(-2.7), TVariant::Real, false, 1, -2, -2.7, "-2.7"},
        {"huge real", TVariant(1e30), TVariant::Real, false, 1, EVAL_INT, 1e30, "1e+30"},
        {"numeric text", TVariant("12abc"), TVariant::String, false, 1, 12, 12, "12abc"},
        {"fraction text", TVariant("0.5"), TVariant::String, false, 1, 0, 0.5, "0.5"},
        {"word", TVariant("abc"), TVariant::String, false, 0, 0, 0, "abc"},
        {"true word", TVariant("true"), TVariant::String, false, 1, 0, 0, "true"},
        {"eval bool", TVariant(EVAL_BOOL), TVariant::Boolean, true, EVAL_BOOL, EVAL_INT, EVAL_REAL, "<EVAL>"},
        {"eval int", TVariant((long long)EVAL_INT), TVariant::Integer, true, EVAL_BOOL, EVAL_INT, EVAL_REAL,
            "<EVAL>"},
        {"eval real", TVariant(EVAL_REAL), TVariant::Real, true, EVAL_BOOL, EVAL_INT, EVAL_REAL, "<EVAL>"},
        {"eval text", TVariant(EVAL_STR), TVariant::String, true, EVAL_BOOL, EVAL_INT, EVAL_REAL, "<EVAL>"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.v.type(), c.type);
        EXPECT_EQ(c.v.isEVal(), c.eval);
        // Cast to int so that a mismatch prints as numbers, not as raw characters.
        EXPECT_EQ((int)c.v.getB(), (int)c.b);
        // Reals are cut toward zero, so -2.7 gives -2. A real beyond the 64-bit range, such as
        // 1e30, gives EVAL_INT although the value itself is not null.
        EXPECT_EQ(c.v.getI(), c.i);
        // 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row expects
        // 9007199254740992 here while getI() and getS() keep the last digit.
        EXPECT_DOUBLE_EQ(c.v.getR(), c.r);
        EXPECT_EQ(c.v.getS(), c.s);
    }
}

// A variant has no fixed type: a setter replaces the type along with the value, even when the new
// text looks like the old number.
TEST(TVariant, SettersChangeTheOwnType) {
    TVariant v(5);
    v.setS("5");
    EXPECT_EQ(v.type(), TVariant::String);
    v.setR(1.5);
    EXPECT_EQ(v.type(), TVariant::Real);
    v.setI(7);
    EXPECT_EQ(v.type(), TVariant::Integer);
    EXPECT_EQ(v.getI(), 7);
    v.setB(true);
    EXPECT_EQ(v.type(), TVariant::Boolean);
    EXPECT_FALSE(v.isEVal());
    EXPECT_EQ(TVariant('a').type(), TVariant::Boolean);  // a char is a boolean in this model
}

TEST(TVariant, Equality) {
    EXPECT_EQ(TVariant(5), TVariant(5));
    EXPECT_NE(TVariant(5), TVariant(6));
    EXPECT_EQ(TVariant(5), TVariant(5.0));  // mixed numbers compare as reals
    EXPECT_NE(TVariant(5), TVariant(5.5));
    EXPECT_EQ(TVariant(true), TVariant(1));
    EXPECT_EQ(TVariant(5), TVariant("5"));  // with a text, as texts
    // The integer is turned into "5" and compared letter by letter, so "05" differs although it
    // converts to the same number.
    EXPECT_NE(TVariant(5), TVariant("05"));
    EXPECT_EQ(TVariant("a"), TVariant(std::string("a")));
    EXPECT_EQ(TVariant(), TVariant());
    EXPECT_NE(TVariant(), TVariant((long long)EVAL_INT));  // none equals only none
    EXPECT_EQ(TVariant(EVAL_BOOL), TVariant(EVAL_BOOL));
    EXPECT_NE(TVariant(EVAL_BOOL), TVariant(true));
    // This agrees with the conversion table, where getR() of a null integer gives EVAL_REAL.
    EXPECT_EQ(TVariant((long long)EVAL_INT), TVariant(EVAL_REAL));  // markers match across types
}

TEST(TError, Formatting) {
    // Without a leading number the code stays 0, and the first text is the category.
    TError e("/sub_DAQ/mod_RTMS", "Value %d of '%s' is wrong.", 5, "X");
    EXPECT_EQ(e.cod, 0);
    EXPECT_EQ(e.cat, "/sub_DAQ/mod_RTMS");
    EXPECT_EQ(e.mess, "Value 5 of 'X' is wrong.");
    EXPECT_STREQ(e.what(), e.mess.c_str());

    // Long enough to show that the formatted message is not cut to a small fixed buffer.
    std::string big(3000, 'z');
    TError c(7, "cat", "%s!", big.c_str());
    EXPECT_EQ(c.cod, 7);
    EXPECT_EQ(c.mess, big + "!");

    TError skip;  // the "skip" signal: no category, no text
    EXPECT_TRUE(skip.cat.empty() && skip.mess.empty());
    // The std::string arguments select the plain constructor. Read as a printf format, the lone %
    // at the end would be an incomplete conversion.
    TError s(std::string("a"), std::string("100%"));  // taken as is, not as a format
    EXPECT_EQ(s.mess, "100%");
}

}  // namespace
