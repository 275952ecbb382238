// The twilight report and the day schedule: the default records at the default place, events
// that do not occur, shifts that leave the day, exact times passed through, brightness scaling,
// malformed records, the sort order, and the place taken at enable.
#include "bright_fixture.h"

namespace brighttest {
namespace {

// The line of a record from 2019-01-01 to 2037-12-31.
std::string line(const std::string& time, const std::string& br) {
    // The time comes in as hh:mm:ss and the brightness as a decimal on the 0 to 255 scale of the
    // result text, so a record that stores "60" is expected here as "153".
    return "20190101;20371231;" + time + ";" + br;
}
// Such a record with type, hour-and-minute or shift, and brightness.
std::string rec(const std::string& tp, const std::string& at, const std::string& br) {
    // The widths must add up to 20: 12 characters of dates, 2 of type, 4 of time and 2 of
    // brightness. Records are joined without a separator, so a shorter argument would shift the
    // fields of the records behind it.
    return "190101371231" + tp + at + br;
}

TEST_F(BrightTest, DefaultRecordsOnTheEquinoxAtTheDefaultPlace) {
    p().calcTw(kMar20);
    // The stored brightness is a percentage, scaled to 255: 60 * 255 / 100 = 153 and 20 * 255 /
    // 100 = 51.
    EXPECT_EQ(p().printTwilightResult(), line("06:30:00", "153") + "\n" + line("18:44:00", "51"));
    EXPECT_EQ(p().printTwilightFull(),
              "2024.3.20 (80)\n"
              "Астрономические сумерки 04:23\n"
              "Навигационыне сумерки 05:09\n"
              "Гражданские сумерки 05:53\n"
              "Восход 06:30\n"
              "Закат 18:44\n"
              "Гражданские сумерки 19:21\n"
              "Навигационыне сумерки 20:05\n"
              "Астрономические сумерки 20:51");
}

TEST_F(BrightTest, DaySchedulesOfRecordKinds) {
    struct {
        const char* what;
        int64_t tm;
        std::string data;
        // A record whose moment falls outside 00:00 to 23:59 gives no line at all. Sunrise at
        // 06:30 is minute 390, and a shift of -400 leads to -10, so it is dropped. Dusk at 20:51
        // is minute 1251: plus 200 is 1451 and dropped, plus 188 is 1439 and kept as 23:59.
        // Brightness fractions are cut, not rounded: 5 gives 12 (12.75), 50 gives 127 (127.5), and
        // "FF" stands for the full 255.
        std::string result;
    } cases[] = {
        {"event that does not occur", kJun21, rec("RN", "   0", "60") + rec("RO", "   0", "60"),
         line("03:44:00", "153")},
        {"sunset minus two hours", kMar20, rec("SO", "-120", "60"), line("16:44:00", "153")},
        {"shift before midnight", kMar20, rec("RO", "-400", "60") + rec("SO", "   0", "20"),
         line("18:44:00", "51")},
        {"shift past midnight", kMar20, rec("SA", " 200", "60") + rec("SA", " 188", "60"),
         line("23:59:00", "153")},
        {"exact time unchecked", kMar20, rec("HM", "2399", "60"), line("23:99:00", "153")},
        {"exact time ignores the events", kJun21, rec("HM", "0705", "FF"), line("07:05:00", "255")},
        {"brightness scale", kMar20,
         rec("HM", "0100", "FF") + rec("HM", "0200", "00") + rec("HM", "0300", " 5") +
             rec("HM", "0400", "99") + rec("HM", "0500", "50"),
         line("01:00:00", "255") + "\n" + line("02:00:00", "0") + "\n" + line("03:00:00", "12") + "\n" +
             line("04:00:00", "252") + "\n" + line("05:00:00", "127")},
        {"non-numeric shift and brightness count as 0", kMar20, rec("RO", "abcd", "x9"),
         line("06:30:00", "0")},
        {"unknown type acts as 00:00", kMar20, rec("XX", "  30", "60") + rec("  ", "   0", "60"),
         line("00:00:00", "153") + "\n" + line("00:30:00", "153")},
        {"sorted by dates, then time", kMar20,
         rec("SO", "   0", "20") + rec("RO", "   0", "60") + "180101181231HM120050",
         "20180101;20181231;12:00:00;127\n" + line("06:30:00", "153") + "\n" + line("18:44:00", "51")},
        {"no usable record", kMar20, rec("RN", "9999", "60"), ""},
    };
    for (auto& cs : cases) {
        p().setData(cs.data);
        p().calcTw(cs.tm);
        EXPECT_EQ(p().printTwilightResult(), cs.result) << cs.what;
    }
}

TEST_F(BrightTest, ReportLeavesAnEventThatDoesNotOccurEmpty) {
    p().calcTw(kJun21);
    std::string full = p().printTwilightFull();
    // The number in brackets is the day of the year: 31 + 29 + 31 + 30 + 31 + 21 = 173 in the leap
    // year 2024.
    EXPECT_EQ(full.substr(0, full.find('\n')), "2024.6.21 (173)");
    EXPECT_NE(full.find("\nНавигационыне сумерки \nГражданские сумерки 02:43\nВосход 03:44\n"),
              std::string::npos)
        << full;
    // An event without a time keeps its label and the space after it, so the report has the same
    // lines on any of the tested days.
    EXPECT_EQ(full.substr(full.rfind('\n')), "\nАстрономические сумерки ");
}

TEST_F(BrightTest, CalcResultStoresTheTextsOfNow) {
    p().setData(rec("HM", "1230", "50"));
    p().calcResult();
    // An exact time record makes the expected text independent of the day on which the test runs.
    EXPECT_EQ(p().cfg("RESULT").getS(), line("12:30:00", "127"));
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    // tm_year counts from 1900 and tm_mon from 0, and the report pads neither month nor day. The "
    // (" closes the day number, so that a 2 cannot match a 20.
    std::string today = std::to_string(lt.tm_year + 1900) + "." + std::to_string(lt.tm_mon + 1) + "." +
                        std::to_string(lt.tm_mday) + " (";
    EXPECT_EQ(p().cfg("TWILIGHT").getS().compare(0, today.size(), today), 0) << p().cfg("TWILIGHT").getS();
}

TEST_F(BrightTest, EnableTakesTheControllersPlaceAndKeepsItUntilTheNextEnable) {
    // North of the polar circle in December the sun does not rise; civil twilight still comes.
    c().cfg("LATITUDE").setR(70);
    c().cfg("LONGITUDE").setR(30);
    c().cfg("TIMEZONE").setR(3);
    p().enable();
    p().calcTw(kDec21);
    std::string full = p().printTwilightFull();
    EXPECT_NE(full.find("\nГражданские сумерки 10:54\nВосход \nЗакат \nГражданские сумерки 15:02\n"),
              std::string::npos)
        << full;

    c().cfg("LATITUDE").setR(55.753215);
    c().cfg("LONGITUDE").setR(37.622504);
    // The parameter is still enabled, so the new coordinates on the controller must not reach this
    // calculation: the report equals the one for latitude 70.
    p().calcTw(kDec21);
    EXPECT_EQ(p().printTwilightFull(), full);
    p().disable();
    p().enable();
    p().calcTw(kDec21);
    // The same day now gives another report, which shows that the second enable has read the
    // coordinates again.
    EXPECT_NE(p().printTwilightFull(), full);
}

}  // namespace
}  // namespace brighttest
