// The stored fields of an RTMS controller and the accessors of its packed settings.
#include "rtms_fixture.h"

namespace rtmsmodtest {
namespace {

using Getter = std::function<std::string(rtmsContr&)>;
using Setter = std::function<void(rtmsContr&, const std::string&)>;

// Each default is compared as text, also for numeric fields, so 30 is expected as "30". The table
// gives a default for 15 of the 22 fields listed further down; the last seven, CLKWARN to HSPIKE,
// are checked only by name and position.
TEST_F(RtmsTest, NewControllerHoldsTheDefaults) {
    struct {
        const char* id;
        const char* val;
    } defs[] = {{"SCHEDULE", "1"},         {"PRIOR", "0"},       {"EMULATION", "0:90:60:20:30"},
                {"ADDR", "localhost:300"}, {"IDRTMS", "0"},      {"ZONES", "1"},
                {"CLASSES", "6"},          {"CONTDATA", "0000"}, {"MSPERIOD", "30"},
                {"MSLOST", "2:5"},         {"SETTIME", "111"},   {"SELFTEST", "2"},
                {"TIMERECON", "5"},        {"TIMERESP", "1"},    {"PRM_BD", "RTMSPrm_c1"}};
    for (auto& d : defs) EXPECT_EQ(c().cfg(d.id).getS(), d.val) << d.id;
    TFld& classes = c().cfg("CLASSES").fld();
    // The values and their names are parallel lists split by semicolons: the second value, 4, goes
    // with the second name, "4 classes". A class count added to one list needs its name at the
    // same place in the other.
    EXPECT_EQ(classes.values(), "2;4;6");
    EXPECT_EQ(classes.selNames(), "2 classes;4 classes;6 classes");
    EXPECT_TRUE(classes.flg() & TFld::Selectable);
    EXPECT_TRUE(c().cfg("EMULATION").fld().flg() & TFld::Selectable);
    std::vector<std::string> order;
    for (unsigned i = 0; i < tp().fldSize(); i++) order.push_back(tp().fldAt(i).name());
    // Whole vectors are compared, so a field that is added, dropped or moved fails here until this
    // list follows it.
    EXPECT_EQ(order, (std::vector<std::string>{"PRM_BD",    "SCHEDULE", "PRIOR",    "EMULATION", "ADDR",
                                               "IDRTMS",    "ZONES",    "CLASSES",  "CONTDATA",  "MSPERIOD",
                                               "MSLOST",    "SETTIME",  "SELFTEST", "TIMERECON", "TIMERESP",
                                               "CLKWARN",   "CLKSET",   "HNOHITS",  "HCHATTER",  "HLOCKED",
                                               "HNOCHANGE", "HSPIKE"}));
    // An assertion rather than an expectation, because the next line reads entry 0 and needs it to
    // exist.
    ASSERT_EQ(tp().tpPrmSize(), 1u);
    EXPECT_EQ(tp().tpPrmAt(0).name, "std");
}

// Each row: the stored text, a setter with its value (or none), the text stored afterwards and
// a getter with what it then reads.
TEST_F(RtmsTest, PackedSettersKeepTheOtherSettingsAndGettersReadPastTheEnd) {
    // A row without a setter only reads: its set and value are null, and the text expected
    // afterwards equals the stored one. A row with a setter needs a value that is not null, since
    // it is turned into a std::string for the call.
    struct Case {
        const char* field;
        const char* stored;
        Setter set;
        const char* value;
        const char* after;
        Getter get;
        const char* read;
    };
    auto S = [](void (rtmsContr::*f)(const std::string&)) {
        return Setter([f](rtmsContr& c, const std::string& v) { (c.*f)(v); });
    };
    auto G = [](std::string (rtmsContr::*f)() const) {
        return Getter([f](rtmsContr& c) { return (c.*f)(); });
    };
    // Integer getters are turned into text to share the expected column with the text getters. The
    // two kinds can differ on a missing part: for MSLOST "4" the error count reads "" as text but
    // 0 as a number.
    auto I = [](int (rtmsContr::*f)() const) {
        return Getter([f](rtmsContr& c) { return std::to_string((c.*f)()); });
    };
    // CONTDATA holds one character a setting, in the order GAP, headway, speed85, normal mode;
    // SETTIME likewise holds sync times, start and clear. A setter fills missing positions with
    // "0" and takes only the first character of its value: "01" with GAP set to "1" becomes
    // "1100", and headway "10" stored into "0000" gives "0100". MSLOST is split at the colon
    // instead, so its parts may have any length.
    const Case cases[] = {
        {"CONTDATA", "0000", S(&rtmsContr::setGAP), "1", "1000", I(&rtmsContr::getGAPI), "1"},
        {"CONTDATA", "1000", S(&rtmsContr::setSpeed85), "1", "1010", I(&rtmsContr::getHeadwayI), "0"},
        {"CONTDATA", "01", nullptr, nullptr, "01", G(&rtmsContr::getSpeed85), "0"},
        {"CONTDATA", "01", nullptr, nullptr, "01", G(&rtmsContr::getNormalMode), "0"},
        {"CONTDATA", "01", S(&rtmsContr::setGAP), "1", "1100", G(&rtmsContr::getHeadway), "1"},
        {"CONTDATA", "0000", S(&rtmsContr::setHeadway), "10", "0100", G(&rtmsContr::getHeadway), "1"},
        {"CONTDATA", "1111", S(&rtmsContr::setNormalMode), "0", "1110", G(&rtmsContr::getNormalMode), "0"},
        // An empty value keeps every position; that setting reads "0".
        {"CONTDATA", "1111", S(&rtmsContr::setHeadway), "", "1011", G(&rtmsContr::getSpeed85), "1"},
        {"CONTDATA", "", nullptr, nullptr, "", I(&rtmsContr::getGAPI), "0"},
        {"MSLOST", "2:5", nullptr, nullptr, "2:5", I(&rtmsContr::getMessLostWarningI), "2"},
        {"MSLOST", "2:5", S(&rtmsContr::setMessLostWarning), "3", "3:5", I(&rtmsContr::getMessLostErrorI),
         "5"},
        {"MSLOST", "3:5", S(&rtmsContr::setMessLostError), "7", "3:7", G(&rtmsContr::getMessLostError), "7"},
        // Two-digit counts are kept whole.
        {"MSLOST", "2:5", S(&rtmsContr::setMessLostError), "15", "2:15", I(&rtmsContr::getMessLostErrorI),
         "15"},
        {"MSLOST", "4", nullptr, nullptr, "4", G(&rtmsContr::getMessLostError), ""},
        {"MSLOST", "4", nullptr, nullptr, "4", I(&rtmsContr::getMessLostErrorI), "0"},
        {"MSLOST", "abc:", nullptr, nullptr, "abc:", I(&rtmsContr::getMessLostWarningI), "0"},
        {"MSLOST", "2:5", S(&rtmsContr::setMessLostWarning), "", ":5", I(&rtmsContr::getMessLostErrorI), "5"},
        {"SELFTEST", "2", nullptr, nullptr, "2", I(&rtmsContr::getSelfTimesI), "2"},
        {"SELFTEST", "2", nullptr, nullptr, "2", G(&rtmsContr::getSelfStart), "0"},
        {"SELFTEST", "2", S(&rtmsContr::setSelfTimes), "4", "40", I(&rtmsContr::getSelfTimesI), "4"},
        {"SELFTEST", "1", nullptr, nullptr, "1", G(&rtmsContr::getSelfStart), "0"},
        {"SETTIME", "111", S(&rtmsContr::setSyncTimes), "0", "011", I(&rtmsContr::getSyncStartI), "1"},
        {"SETTIME", "111", S(&rtmsContr::setSyncClear), "0", "110", I(&rtmsContr::getSyncClearI), "0"},
        {"SETTIME", "", S(&rtmsContr::setSyncStart), "1", "010", I(&rtmsContr::getSyncTimesI), "0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.field) + " '" + k.stored + "' <- '" + (k.value ? k.value : "-") + "'");
        // The rows share one controller, so each puts its own text in first and depends on no
        // earlier row. The modified flag is cleared after that, which leaves the setter as the
        // only call that can have raised it when it is checked.
        c().cfg(k.field).setS(k.stored);
        c().modifClr();
        if (k.set) {
            k.set(c(), k.value);
            EXPECT_TRUE(c().isModify(TCntrNode::Self));
        }
        EXPECT_EQ(c().cfg(k.field).getS(), k.after);
        EXPECT_EQ(k.get(c()), k.read);
    }
    c().cfg("SETTIME").setS("111");
    // Position 7 lies past the three stored characters, and reads as "0" like the short texts in
    // the table.
    EXPECT_EQ(c().getCFGCHAR("SETTIME", 7), "0");
    EXPECT_EQ(c().getAddr(), "localhost:300");
}

}  // namespace
}  // namespace rtmsmodtest
