// Tests of the text and time helpers: field splitting, formatting, number conversions, durations.
#include "oscada/strfunc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace OSCADA;

namespace {

struct SplitCase {
    const char* str;
    int level;
    const char* sep;
    bool merge;
    const char* want;
};

TEST(StrFunc, SepParseAndParseTable) {
    // clang-format off
    const SplitCase cases[] = {
        {"a:b:c", 0, ":", false, "a"},
        {"a:b:c", 2, ":", false, "c"},
        {"a:b:c", 3, ":", false, ""},     // past the last field
        {"a::c", 1, ":", false, ""},      // an empty field in the middle
        {"a:b:", 2, ":", false, ""},
        {":a", 0, ":", false, ""},
        {"5", 1, ":", false, ""},         // "5" has no second field
        {"abc", 0, ":", false, "abc"},
        {"", 0, ":", false, ""},
        {"a:b", -1, ":", false, ""},
        {"a::b::c", 1, "::", false, "b"}, // a separator text
        {"a:b::c", 1, "::", false, "c"},
        {"  a   b ", 0, " ", false, ""},
        {"  a   b ", 0, " ", true, "a"},  // merged: leading runs skipped, runs count once
        {"  a   b ", 1, " ", true, "b"},
        {"  a   b ", 2, " ", true, ""},
        {"a b", 0, "", false, "a b"},     // no separator: the whole text
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(strParse(c.str, c.level, c.sep, nullptr, c.merge), c.want)
            << "'" << c.str << "' level " << c.level << " sep '" << c.sep << "' merge " << c.merge;
        if (std::string(c.sep).size() == 1 && !c.merge) {
            EXPECT_EQ(strSepParse(c.str, c.level, c.sep[0]), c.want) << "'" << c.str << "' level " << c.level;
        }
    }
}

TEST(StrFunc, OffsetWalksFieldByField) {
    std::string s = "a:b::c";
    int off = 0;
    std::vector<std::string> got;
    std::vector<int> offs;
    while (off < (int)s.size()) {
        got.push_back(strSepParse(s, 0, ':', &off));
        offs.push_back(off);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(offs, (std::vector<int>{2, 4, 5, 6}));
    // All fields at once: the same ones, and a field for a separator at the end or no text.
    EXPECT_EQ(strSplit(s, ':'), got);
    EXPECT_EQ(strSplit("a:", ':'), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(strSplit("", ':'), (std::vector<std::string>{""}));

    // A level counts from the offset, and the offset lands after that field's separator.
    off = 2;
    EXPECT_EQ(strSepParse(s, 2, ':', &off), "c");
    EXPECT_EQ(off, 6);
    // At the end every further field is "".
    EXPECT_EQ(strSepParse(s, 0, ':', &off), "");
    EXPECT_EQ(off, 6);

    // Two texts split in step, each with its own position.
    std::string names = "n1::n3", vals = "1:2:3";
    int on = 0, ov = 0;
    EXPECT_EQ(strParse(names, 0, ":", &on), "n1");
    EXPECT_EQ(strParse(vals, 0, ":", &ov), "1");
    EXPECT_EQ(strParse(names, 0, ":", &on), "");
    EXPECT_EQ(strParse(vals, 0, ":", &ov), "2");
    EXPECT_EQ(strParse(names, 0, ":", &on), "n3");

    // Merged separators: the offset skips the whole run after the field.
    std::string w = "  ab   cd  ";
    off = 0;
    EXPECT_EQ(strParse(w, 0, " ", &off, true), "ab");
    EXPECT_EQ(off, 7);
    EXPECT_EQ(strParse(w, 0, " ", &off, true), "cd");
    EXPECT_EQ(off, (int)w.size());
}

TEST(StrFunc, StrMessOfAnyLength) {
    EXPECT_EQ(strMess("%d-%s-%.2f", 7, "x", 1.5), "7-x-1.50");
    std::string big(5000, 'q');
    std::string out = strMess("<%s|%d>", big.c_str(), 42);
    EXPECT_EQ(out, "<" + big + "|42>");
    EXPECT_EQ(strMess("%s", ""), "");
}

TEST(StrFunc, IntegerViews) {
    EXPECT_EQ(i2s(0), "0");
    EXPECT_EQ(i2s(-42), "-42");
    EXPECT_EQ(i2s(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(i2s(INT64_MAX), "9223372036854775807");
    EXPECT_EQ(i2s(255, Hex), "ff");
    EXPECT_EQ(i2s(8, Oct), "10");
    EXPECT_EQ(i2s(-1, Hex), "ffffffffffffffff");
    EXPECT_EQ(i2s(5, Dec, 3), "005");
    EXPECT_EQ(i2s(-5, Dec, 3), "-05");   // the sign counts in the width, as with %03d
    EXPECT_EQ(i2s(123, Dec, 2), "123");  // longer texts are kept
    EXPECT_EQ(u2s(UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(u2s(255, Hex, 4), "00ff");
    EXPECT_EQ(u2s(9, Oct, 3), "011");
}

TEST(StrFunc, RealToText) {
    EXPECT_EQ(r2s(0.5), "0.5");
    EXPECT_EQ(r2s(10), "10");
    EXPECT_EQ(r2s(0.1), "0.1");
    EXPECT_EQ(r2s(1.0 / 3, 3), "0.333");
    EXPECT_EQ(r2s(1e20), "1e+20");
    EXPECT_EQ(r2s(-2.5, 2, 'f'), "-2.50");
    EXPECT_EQ(r2s(1234.5, 2, 'e'), "1.23e+03");
    EXPECT_EQ(r2s(1e308, 0, 'f').size(), 309u);
}

TEST(StrFunc, LeadingNumberConversions) {
    struct IntCase { const char* s; int64_t want; };
    // clang-format off
    const IntCase ints[] = {
        {"42", 42}, {"  -7x", -7}, {"+3", 3}, {"\t5", 5}, {"abc", 0}, {"", 0}, {"12.9", 12},
        {"0x1F", 0}, {"- 5", 0}, {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN},
    };
    // clang-format on
    for (const auto& c : ints) EXPECT_EQ(s2i(c.s), c.want) << "'" << c.s << "'";

    struct RealCase { const char* s; double want; };
    // clang-format off
    const RealCase reals[] = {
        {"0.5", 0.5}, {"  -2.5e3z", -2500}, {"10", 10}, {".5", 0.5}, {"1,5", 1}, {"abc", 0}, {"", 0},
        {"7s", 7},
    };
    // clang-format on
    for (const auto& c : reals) EXPECT_DOUBLE_EQ(s2r(c.s), c.want) << "'" << c.s << "'";
}

TEST(StrFunc, DurationsForPeople) {
    struct Case { double sec; const char* want; };
    // clang-format off
    const Case cases[] = {
        {0, "0s"},
        {1e-10, "0.1ns"},
        {1e-9, "1ns"},
        {2.5e-7, "250ns"},
        {1.5e-6, "1.5us"},
        {9.999e-4, "1ms"},      // rounding that reaches 1000 moves to the next unit
        {0.5, "500ms"},
        {0.9999996, "1s"},
        {1.234, "1.23s"},
        {10, "10s"},
        {59.4, "59.4s"},
        {59.99, "1m"},
        {60, "1m"},
        {125, "2m 5s"},
        {3600, "1h"},
        {3723, "1h 2m 3s"},
        {3603, "1h 3s"},        // zero parts are left out
        {86400, "1d"},
        {90061, "1d 1h 1m"},    // from a day on, to the minute
        {273900, "3d 4h 5m"},
        {-2, "-2s"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(tm2s(c.sec), c.want) << c.sec;
}

TEST(StrFunc, MomentInLocalTime) {
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(atm2s(0), "01-01-1970 00:00:00");
    EXPECT_EQ(atm2s(1718454600, "%d-%m-%Y %R"), "15-06-2024 12:30");
    EXPECT_EQ(atm2s(0, ""), "");
    std::string longFmt(600, 'x');
    EXPECT_EQ(atm2s(0, longFmt + "%Y"), longFmt + "1970");
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

}  // namespace
