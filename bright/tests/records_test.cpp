// Schedule records in DATA: field reads and width-checked writes, short and partial DATA, adding
// and deleting records, and the editor's lists.
#include "bright_fixture.h"

namespace brighttest {
namespace {

using Rd = std::string (TMdPrm::*)(int) const;
using Wr = int (TMdPrm::*)(int, const std::string&);

// A record is 20 characters: start date at 0, stop date at 6, type at 12, time at 14 and
// brightness at 18. Hour and minute are the two halves of the same four characters as the shift,
// so for an event with shift "   0" they read as "  " and " 0". Reads return the characters
// untrimmed, and an index below 0 or past the last record gives an empty text.
TEST_F(BrightTest, RecordFieldsReadAsStoredAndEmptyOutsideTheRecords) {
    ASSERT_EQ(p().getData(), kDefData);
    EXPECT_EQ(p().getQuantity(), 2);
    struct {
        Rd rd;
        int n;
        const char* want;
    } cases[] = {
        {&TMdPrm::getStart, 1, "190101"},    {&TMdPrm::getStop, 0, "371231"},
        {&TMdPrm::getStartYear, 0, "19"},    {&TMdPrm::getStartMonth, 0, "01"},
        {&TMdPrm::getStartDay, 1, "01"},     {&TMdPrm::getStopYear, 1, "37"},
        {&TMdPrm::getStopMonth, 0, "12"},    {&TMdPrm::getStopDay, 1, "31"},
        {&TMdPrm::getClockType, 0, "RO"},    {&TMdPrm::getClockType, 1, "SO"},
        {&TMdPrm::getClockShift, 0, "   0"}, {&TMdPrm::getClockHour, 0, "  "},
        {&TMdPrm::getClockMin, 0, " 0"},     {&TMdPrm::getBrighness, 0, "60"},
        {&TMdPrm::getBrighness, 1, "20"},    {&TMdPrm::getStart, 2, ""},
        {&TMdPrm::getBrighness, -1, ""},     {&TMdPrm::getClockType, 1000000, ""},
    };
    // The getters share one signature, so a pointer to member lets one loop call them all on the
    // same object.
    for (auto& cs : cases) EXPECT_EQ((p().*cs.rd)(cs.n), cs.want) << "record " << cs.n << " want " << cs.want;
}

// A setter returns 0 when it has stored the value, and -1 when the length does not match the field
// or the record does not exist; DATA then stays as it was. Unlike the page rows, setters neither
// pad nor convert: " -30" has to come with its space and "FF" as two characters, and setting the
// type to HM leaves the shift "   0" in place.
TEST_F(BrightTest, WritesTakeOnlyTheFieldsWidthAndLeaveDataOtherwise) {
    struct {
        Wr wr;
        int n;
        const char* val;
        int rc;
        const char* data;  // DATA afterwards
    } cases[] = {
        {&TMdPrm::setClockHour, 0, "7", -1, kDefData},
        {&TMdPrm::setClockHour, 0, "007", -1, kDefData},
        {&TMdPrm::setStartYear, 2, "20", -1, kDefData},
        {&TMdPrm::setStartYear, -1, "20", -1, kDefData},
        {&TMdPrm::setClockShift, 1, " -30", 0, "190101371231RO   060190101371231SO -3020"},
        {&TMdPrm::setClockHour, 0, "07", 0, "190101371231RO07 060190101371231SO   020"},
        {&TMdPrm::setStartYear, 1, "24", 0, "190101371231RO   060240101371231SO   020"},
        {&TMdPrm::setStopDay, 0, "15", 0, "190101371215RO   060190101371231SO   020"},
        {&TMdPrm::setBrighness, 1, "FF", 0, "190101371231RO   060190101371231SO   0FF"},
        {&TMdPrm::setClockType, 0, "HM", 0, "190101371231HM   060190101371231SO   020"},
    };
    for (auto& cs : cases) {
        // Restoring the defaults keeps one case's write out of the next comparison.
        p().setData(kDefData);
        EXPECT_EQ((p().*cs.wr)(cs.n, cs.val), cs.rc) << "'" << cs.val << "' at " << cs.n;
        EXPECT_EQ(p().getData(), cs.data) << "'" << cs.val << "' at " << cs.n;
    }
    // The hour written over an event record's shift makes it read as that many minutes.
    p().setData(kDefData);
    p().setClockHour(0, "07");
    // The hour covers the first two of the four characters, "   0", and leaves the last two, so
    // the field now holds "07 0".
    EXPECT_EQ(p().getClockShift(0), "07 0");
    p().calcTw(kMar20);
    // The number ends at the space, so "07 0" counts as 7 minutes and sunrise moves from 06:30 to
    // 06:37.
    EXPECT_EQ(p().printTwilightResult(), "20190101;20371231;06:37:00;153\n20190101;20371231;18:44:00;51");
}

TEST_F(BrightTest, ShortAndPartialDataAreNeverReadPastTheirEnd) {
    // A trailing partial record is not a record: it is never read, and adding a record drops it
    // rather than gluing the new record to it.
    p().setData(std::string(kDefData) + "X");
    // 41 characters hold two whole records, and the odd one is left out of the count.
    EXPECT_EQ(p().getQuantity(), 2);
    EXPECT_EQ(p().getStart(2), "");
    EXPECT_EQ(p().printTwilightResult().find('X'), std::string::npos);
    p().recordAdd();
    // The new record starts at offset 40, where the "X" was. Appended behind it, each of its
    // fields would be read one character off.
    EXPECT_EQ(p().getData(), std::string(kDefData) + "190101371231HM000050");
    EXPECT_EQ(p().getClockType(2), "HM");

    p().setData("19010137123");  // shorter than one record
    EXPECT_EQ(p().getQuantity(), 0);
    EXPECT_EQ(p().getStartYear(0), "");
    // The value has the right width, but 11 characters do not hold a whole record, so there is no
    // record 0 to write to. The rejected write and the deletion below both leave the fragment as
    // it is.
    EXPECT_EQ(p().setStopDay(0, "01"), -1);
    EXPECT_EQ(p().getData(), "19010137123");
    EXPECT_EQ(p().printTwilightResult(), "");
    p().recordDel(0);
    EXPECT_EQ(p().getData(), "19010137123");

    p().setData("");
    EXPECT_EQ(p().getQuantity(), 0);
    // A write into empty DATA is refused as well and does not make it grow.
    EXPECT_EQ(p().setAny(0, 0, "1"), -1);
    EXPECT_EQ(p().getData(), "");
}

TEST_F(BrightTest, AddThenDeleteRestoresAndDeletingOutsideChangesNothing) {
    p().recordAdd();
    EXPECT_EQ(p().getQuantity(), 3);
    // Offset 40 is the end of the two default records. An added record spans the same dates, has
    // the exact time 00:00 and a brightness of 50.
    EXPECT_EQ(p().getData().substr(40), "190101371231HM000050");
    p().recordDel(2);
    EXPECT_EQ(p().getData(), kDefData);
    // With two records left, 2 is the first index past the end, 5 lies further out and -1 lies
    // before the start.
    for (int n : {5, 2, -1}) {
        p().recordDel(n);
        EXPECT_EQ(p().getData(), kDefData) << n;
    }
    p().recordDel(0);
    // The 20 characters of record 0 are cut out, and the rest closes up without a gap.
    EXPECT_EQ(p().getData(), "190101371231SO   020");
}

TEST(BrightLists, DaysMonthsYearsTypesAndPadding) {
    struct {
        int y, m, days;
    } dm[] = {{2100, 2, 28},  {2000, 2, 29}, {2024, 2, 29}, {2023, 2, 28}, {2023, 4, 30}, {2023, 12, 31},
              {2024, 13, -1}, {2024, 0, -1}, {1899, 1, -1}, {3001, 1, -1}, {3000, 1, 31}};
    // February follows the Gregorian rule: 2100 is divisible by 100 but not by 400 and has 28
    // days, 2000 has 29. A month outside 1 to 12 gives -1, and so do the years 1899 and 3001,
    // while 3000 is still accepted.
    for (auto& cs : dm) EXPECT_EQ(TMdPrm::daysMonth(cs.y, cs.m), cs.days) << cs.y << "-" << cs.m;

    std::string feb = TMdPrm::listDays(2023, 2);
    EXPECT_EQ(feb.substr(0, 6), "01;02;");
    EXPECT_EQ(feb.substr(feb.size() - 3), ";28");
    // Each day takes two digits and a separator, with none after the last: 28 * 3 - 1 = 83.
    EXPECT_EQ(feb.size(), 28u * 3 - 1);
    // A month without a day count gives an empty list.
    EXPECT_EQ(TMdPrm::listDays(2024, 13), "");

    EXPECT_EQ(TMdPrm::listYears(true), "19;20;21;22;23;24;25;26;27;28;29;30;31;32;33;34;35;36;37");
    std::string years = TMdPrm::listYears(false);
    EXPECT_EQ(years.substr(0, 10), "2019;2020;");
    EXPECT_EQ(years.substr(years.size() - 5), ";2037");
    EXPECT_EQ(TMdPrm::listMonths(true), "01;02;03;04;05;06;07;08;09;10;11;12");
    // These are the codes stored in a record. Their order has to match the list of names, because
    // a selection pairs the two by position.
    EXPECT_EQ(TMdPrm::listClockType(true), "HM;RO;SO;RC;SC;RN;SN;RA;SA");
}

TEST_F(BrightTest, ListNamesAreTheRussianLabels) {
    // The translated names need the module object (its text domain).
    EXPECT_EQ(TMdPrm::listMonths(false), "янв;фев;мар;апр;май;июн;июл;авг;сен;окт;ноя;дек");
    // Nine names in the order of the codes: HM first, then sunrise and sunset, then morning before
    // evening for civil, nautical and astronomical twilight.
    EXPECT_EQ(
        TMdPrm::listClockType(false),
        "Точное время;Восход солнца;Заход солнца;Утренние сумерки гражданские;Вечерние сумерки гражданские;"
        "Утренние сумерки навигационные;Вечерние сумерки навигационные;Утренние сумерки астрономические;"
        "Вечерние сумерки астрономические");
}

// The width is a minimum: 123 at width 2 stays whole instead of losing a digit. The sign counts as
// a character, so -30 needs one space to reach 4. With an empty pad there is nothing to add, and 5
// comes back as it is.
TEST(BrightLists, Int2str0PadsToTheWidth) {
    struct {
        int v, w;
        const char* pad;
        const char* want;
    } cases[] = {{5, 2, " ", " 5"},    {-30, 4, " ", " -30"},  {7, 2, "0", "07"},
                 {123, 2, "0", "123"}, {-120, 4, " ", "-120"}, {5, 3, "", "5"}};
    for (auto& cs : cases) EXPECT_EQ(TMdPrm::int2str0(cs.v, cs.w, cs.pad), cs.want) << cs.v;
}

}  // namespace
}  // namespace brighttest
