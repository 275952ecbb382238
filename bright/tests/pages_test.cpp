// The schedule parameter's page: the record rows, commands and test area of a disabled and an
// enabled parameter, the writes through the rows, the record count, and the test date.
#include "bright_fixture.h"

namespace brighttest {
namespace {

// Adds shorthands for looking at the page as a client receives it: info() asks for the whole
// description, and has() tells whether a path is in it. An entry that is not offered is missing
// from the tree, not merely marked, so absence is what the tests check.
class BrightPageTest : public BrightTest {
protected:
    XMLNode info() { return page("info", "/"); }
    bool has(const XMLNode& inf, const std::string& path) { return entry(inf, path) != nullptr; }
};

TEST_F(BrightPageTest, DisabledParameterOffersEditableRowsAndTheAddCommand) {
    XMLNode inf = info();
    // Paths number the records from 0 by a suffix, while the titles count from 1, so srtyr0 is
    // titled as record 1.
    for (int n : {0, 1}) {
        std::string N = std::to_string(n);
        for (const char* f : {"srtyr", "srtmn", "srtdy", "stpyr", "stpmn", "stpdy", "tp", "clcsh", "brght"}) {
            XMLNode* e = entry(inf, "/prm/cfg/" + std::string(f) + N);
            ASSERT_TRUE(e) << f << n;
            EXPECT_EQ(e->attr("acs"), "0664") << f << n;
            EXPECT_EQ(e->attr("own") + ":" + e->attr("grp"), "root:DAQ") << f << n;
        }
        // Both default records are events, which have a shift row. The hour and minute rows take
        // its place for a record of type HM.
        EXPECT_FALSE(has(inf, "/prm/cfg/clchr" + N));
        EXPECT_FALSE(has(inf, "/prm/cfg/clcmn" + N));
        EXPECT_FALSE(has(inf, "/prm/cfg/del" + N)) << "only two records";
    }
    EXPECT_FALSE(has(inf, "/prm/cfg/srtyr2"));
    EXPECT_EQ(entry(inf, "/prm/cfg/srtyr0")->attr("dscr"), "Запись 1");
    EXPECT_EQ(entry(inf, "/prm/cfg/srtyr1")->attr("dscr"), "Запись 2");

    XMLNode* yr = entry(inf, "/prm/cfg/srtyr0");
    EXPECT_EQ(yr->attr("dest"), "select");
    // sel_id holds the two-digit values that go into DATA and sel_list the texts shown for them,
    // so both lists must keep the same order.
    EXPECT_EQ(yr->attr("sel_id"), TMdPrm::listYears(true));
    EXPECT_EQ(yr->attr("sel_list"), TMdPrm::listYears(false));
    // The days offered follow the year and month of the record itself: its stop date 371231 gives
    // the 31 days of December 2037.
    EXPECT_EQ(entry(inf, "/prm/cfg/stpdy0")->attr("sel_id"), TMdPrm::listDays(2037, 12));
    EXPECT_EQ(entry(inf, "/prm/cfg/tp1")->attr("sel_list"), TMdPrm::listClockType(false));
    XMLNode* sh = entry(inf, "/prm/cfg/clcsh0");
    // The attributes are joined to compare them at once: type "dec", length 4, minimum -120,
    // maximum 120. The length leaves room for the sign of -120.
    EXPECT_EQ(sh->attr("tp") + sh->attr("len") + sh->attr("min") + sh->attr("max"), "dec4-120120");
    // Here the joined parts are "dec", 3, 0 and 100: the page takes a percentage, not the two
    // characters stored in DATA.
    XMLNode* br = entry(inf, "/prm/cfg/brght0");
    EXPECT_EQ(br->attr("tp") + br->attr("len") + br->attr("min") + br->attr("max"), "dec30100");

    XMLNode* add = entry(inf, "/prm/cfg/add");
    ASSERT_TRUE(add);
    EXPECT_EQ(add->name(), "comm");
    EXPECT_EQ(add->attr("dscr"), "Добавить");
    EXPECT_FALSE(has(inf, "/test"));
    // DATA is edited through the rows only; the other stored fields stay.
    for (const char* f : {"DATA", "TWILIGHT", "RESULT"})
        EXPECT_FALSE(has(inf, std::string("/prm/cfg/") + f)) << f;
    EXPECT_TRUE(has(inf, "/prm/cfg/NAME"));
}

TEST_F(BrightPageTest, EnabledParameterShowsReadOnlyRowsAndTheTestArea) {
    p().enable();
    XMLNode inf = info();
    for (const char* f : {"/prm/cfg/srtyr0", "/prm/cfg/tp0", "/prm/cfg/clcsh1", "/prm/cfg/brght1"}) {
        ASSERT_TRUE(has(inf, f)) << f;
        EXPECT_EQ(entry(inf, f)->attr("acs"), "0444") << f;
    }
    EXPECT_FALSE(has(inf, "/prm/cfg/add"));
    XMLNode* test = entry(inf, "/test");
    ASSERT_TRUE(test);
    EXPECT_EQ(test->attr("dscr"), "Проверка");
    EXPECT_EQ(test->attr("own") + ":" + test->attr("grp"), "root:root");
    EXPECT_EQ(entry(inf, "/test/date")->attr("tp"), "time");
    EXPECT_EQ(entry(inf, "/test/date")->attr("dscr"), "Дата для проверки");
    for (const char* f : {"/test/twilight", "/test/result"}) {
        XMLNode* e = entry(inf, f);
        ASSERT_TRUE(e) << f;
        // Joined again: 8 rows, and access 0444, which is read-only.
        EXPECT_EQ(e->attr("rows") + e->attr("acs"), "80444") << f;
    }

    // With more records an enabled parameter still offers no delete command.
    p().disable();
    // The third record reaches the count at which a disabled parameter offers deletion, so the
    // missing command below is due to the enabled state and not to the count.
    p().recordAdd();
    p().enable();
    EXPECT_FALSE(has(info(), "/prm/cfg/del0"));
}

TEST_F(BrightPageTest, DeleteAppearsFromThreeRecordsAndAddStopsAtTwenty) {
    // Three additions to the two default records make five, so the rows 2 to 4 belong to added
    // records.
    for (int i = 0; i < 3; i++) page("set", "/prm/cfg/add");
    ASSERT_EQ(p().getQuantity(), 5);
    XMLNode inf = info();
    for (int n = 0; n < 5; n++) EXPECT_TRUE(has(inf, "/prm/cfg/del" + std::to_string(n))) << n;
    EXPECT_EQ(entry(inf, "/prm/cfg/del4")->attr("dscr"), "Удалить");
    // An added record is an exact time: hour and minute instead of the shift.
    EXPECT_TRUE(has(inf, "/prm/cfg/clchr2"));
    EXPECT_TRUE(has(inf, "/prm/cfg/clcmn2"));
    EXPECT_FALSE(has(inf, "/prm/cfg/clcsh2"));
    EXPECT_TRUE(has(inf, "/prm/cfg/add"));

    while (p().getQuantity() < 19) p().recordAdd();
    // The command is still there at 19 records, so the twentieth can be added; with 20 it
    // disappears.
    EXPECT_TRUE(has(info(), "/prm/cfg/add"));
    p().recordAdd();
    EXPECT_FALSE(has(info(), "/prm/cfg/add"));

    page("set", "/prm/cfg/del0");
    EXPECT_EQ(p().getQuantity(), 19);
    // Deleting record 0 moves the ones behind it down by one, so the former record 1, the sunset,
    // now answers as record 0.
    EXPECT_EQ(p().getClockType(0), "SO");
    // An index behind the last record is ignored rather than applied to the nearest one.
    page("set", "/prm/cfg/del99");
    EXPECT_EQ(p().getQuantity(), 19);
}

TEST_F(BrightPageTest, RowWritesStoreTheRecordsCharacters) {
    // The page turns numbers into the fixed width of the field: brightness 5 becomes " 5", 100
    // becomes "FF" since three digits do not fit, and shift -30 becomes " -30". Values outside the
    // range, such as 150 or -5, change nothing. Types and date parts are taken as characters, so
    // "R" and "7" are refused while "07" is stored. Choosing HM also turns the shift "   0" into
    // the time "0000".
    struct {
        const char* path;
        const char* val;
        const char* data;  // DATA afterwards, from the default records
    } cases[] = {
        {"/prm/cfg/brght0", "100", "190101371231RO   0FF190101371231SO   020"},
        {"/prm/cfg/brght0", "5", "190101371231RO   0 5190101371231SO   020"},
        {"/prm/cfg/brght1", "0", "190101371231RO   060190101371231SO   0 0"},
        {"/prm/cfg/brght0", "150", kDefData},
        {"/prm/cfg/brght0", "-5", kDefData},
        {"/prm/cfg/clcsh1", "-30", "190101371231RO   060190101371231SO -3020"},
        {"/prm/cfg/clcsh0", "-1000", kDefData},
        {"/prm/cfg/tp0", "HM", "190101371231HM000060190101371231SO   020"},
        {"/prm/cfg/tp1", "RA", "190101371231RO   060190101371231RA   020"},
        {"/prm/cfg/tp0", "R", kDefData},
        {"/prm/cfg/srtyr1", "24", "190101371231RO   060240101371231SO   020"},
        {"/prm/cfg/srtmn0", "03", "190301371231RO   060190101371231SO   020"},
        {"/prm/cfg/srtdy0", "7", kDefData},
        {"/prm/cfg/srtdy0", "07", "190107371231RO   060190101371231SO   020"},
        {"/prm/cfg/stpyr0", "30", "190101301231RO   060190101371231SO   020"},
        {"/prm/cfg/stpmn1", "06", "190101371231RO   060190101370631SO   020"},
        {"/prm/cfg/stpdy1", "30", "190101371231RO   060190101371230SO   020"},
        {"/prm/cfg/brght2", "50", kDefData},
        {"/prm/cfg/brght-1", "50", kDefData},
        {"/prm/cfg/brght99999999999999999999", "50", kDefData},
    };
    for (auto& cs : cases) {
        // Each case starts from the default records, so the expected DATA shows the effect of one
        // write alone.
        p().setData(kDefData);
        page("set", cs.path, cs.val);
        EXPECT_EQ(p().getData(), cs.data) << cs.path << " = " << cs.val;
    }

    p().setData(kDefData);
    page("set", "/prm/cfg/clcsh1", "-30");
    // Reading undoes the padding: the stored " -30" comes back as "-30".
    EXPECT_EQ(page("get", "/prm/cfg/clcsh1").text(), "-30");
    EXPECT_EQ(page("get", "/prm/cfg/brght1").text(), "20");
    EXPECT_EQ(page("get", "/prm/cfg/tp1").text(), "SO");
    EXPECT_EQ(page("get", "/prm/cfg/srtyr0").text(), "19");
    // Reading a row of a record that does not exist gives an empty text.
    EXPECT_EQ(page("get", "/prm/cfg/stpdy9").text(), "");
}

TEST_F(BrightPageTest, ExactTimeRowsAndTheWayBackToAnEvent) {
    // The change of type comes first: it makes the four time characters "0000", and the next two
    // writes fill them to "0700" and then "0730".
    page("set", "/prm/cfg/tp0", "HM");
    page("set", "/prm/cfg/clchr0", "07");
    page("set", "/prm/cfg/clcmn0", "30");
    page("set", "/prm/cfg/clchr0", "7");  // refused: one character
    EXPECT_EQ(page("get", "/prm/cfg/clchr0").text(), "07");
    EXPECT_EQ(page("get", "/prm/cfg/clcmn0").text(), "30");
    // Setting "HM" on an "HM" record keeps its time.
    page("set", "/prm/cfg/tp0", "HM");
    // Offset 12 skips the two dates; the six characters are the type and the time.
    EXPECT_EQ(p().getData().substr(12, 6), "HM0730");
    // Back to an event, the former hour and minute read as a shift of 730 minutes.
    page("set", "/prm/cfg/tp0", "RO");
    // The four characters stay as they are and are read in base ten, leading zero included. The
    // result lies beyond the 120 that the shift row gives as its maximum.
    EXPECT_EQ(page("get", "/prm/cfg/clcsh0").text(), "730");
}

TEST_F(BrightPageTest, RecordCountAndWritesDoNotRecompute) {
    // The text gives the number of records, the length of one record and the length of DATA: 40 /
    // 20 = 2. Four extra characters make 44, and the count stays 2 because a partial record is not
    // counted.
    EXPECT_EQ(page("get", "/prm/cfg/qnt").text(), "2 Rec:20 Dat:40");
    p().setData(std::string(kDefData) + "1901");
    EXPECT_EQ(page("get", "/prm/cfg/qnt").text(), "2 Rec:20 Dat:44");

    p().setData(kDefData);
    p().enable();
    std::string result = p().cfg("RESULT").getS();
    p().disable();
    page("set", "/prm/cfg/tp0", "HM");
    // The type write has changed DATA, yet RESULT is still the text from before it. A new one is
    // the work of a calculation, not of a row write.
    EXPECT_EQ(p().cfg("RESULT").getS(), result);
}

TEST_F(BrightPageTest, TestDateComputesTheTestTextsOnly) {
    p().enable();
    // Both stored texts are kept aside, because the test date must fill the test area without
    // touching them.
    std::string result = p().cfg("RESULT").getS(), twilight = p().cfg("TWILIGHT").getS();
    page("set", "/test/date", std::to_string(kMar20));
    EXPECT_EQ(page("get", "/test/date").text(), std::to_string(kMar20));
    EXPECT_EQ(page("get", "/test/result").text(),
              "20190101;20371231;06:30:00;153\n20190101;20371231;18:44:00;51");
    std::string tw = page("get", "/test/twilight").text();
    EXPECT_EQ(tw.substr(0, tw.find('\n')), "2024.3.20 (80)");
    EXPECT_EQ(p().cfg("RESULT").getS(), result);
    EXPECT_EQ(p().cfg("TWILIGHT").getS(), twilight);

    // Dates after January 2038 travel whole.
    const int64_t mar2040 = 2215857600;  // 2040-03-20 12:00 UTC
    // 2215857600 is above 2147483647, the largest signed 32-bit value, so the date has to pass
    // through the page and the calculation in 64 bits.
    page("set", "/test/date", std::to_string(mar2040));
    EXPECT_EQ(page("get", "/test/date").text(), std::to_string(mar2040));
    tw = page("get", "/test/twilight").text();
    EXPECT_EQ(tw.substr(0, tw.find('\n')), "2040.3.20 (80)");
}

TEST_F(BrightPageTest, EnableComputesTheTestTextsForTheTestDate) {
    // The date is set before enabling and never written through the page, so the texts read below
    // can come from enable alone.
    p().setTestTime(kMar20);
    p().enable();
    EXPECT_EQ(page("get", "/test/result").text(),
              "20190101;20371231;06:30:00;153\n20190101;20371231;18:44:00;51");
}

}  // namespace
}  // namespace brighttest
