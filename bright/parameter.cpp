// The schedule parameter: its records in DATA, the editor's lists, the calculation of the twilight
// report and the day schedule, enabling and disabling, and the archives of its values.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "bright_module.h"

namespace Brightness {

namespace {

// The place a new parameter calculates for until it is first enabled.
constexpr double kLatitude = 55.753215, kLongitude = 37.622504, kTimezone = 3;

// The order must match kClockNames, since listClockType() takes code and name by one index.
// printTwilightResult() compares these codes literally, so a new one needs a branch there as well.
const char* const kClockCodes[] = {"HM", "RO", "SO", "RC", "SC", "RN", "SN", "RA", "SA"};
// Shown translated (N_ only marks them for the catalogue).
const char* const kClockNames[] = {N_("Точное время"),
                                   N_("Восход солнца"),
                                   N_("Заход солнца"),
                                   N_("Утренние сумерки гражданские"),
                                   N_("Вечерние сумерки гражданские"),
                                   N_("Утренние сумерки навигационные"),
                                   N_("Вечерние сумерки навигационные"),
                                   N_("Утренние сумерки астрономические"),
                                   N_("Вечерние сумерки астрономические")};
const char* const kMonthNames[] = {N_("янв"), N_("фев"), N_("мар"), N_("апр"), N_("май"), N_("июн"),
                                   N_("июл"), N_("авг"), N_("сен"), N_("окт"), N_("ноя"), N_("дек")};

// A number read in the manner of atoi from a field of at most a few characters.
int fieldNum(const std::string& s) { return (int)std::strtol(s.c_str(), nullptr, 10); }

// The characters of record `n` from `off`, or "" for an index outside the records of `data`.
std::string recField(const std::string& data, int n, int off, int len) {
    // The division drops an incomplete tail: 44 characters at 20 per record hold records 0 and 1,
    // and index 2 gives "".
    if (n < 0 || n >= (int)(data.size() / kRecLen)) return "";
    return data.substr((size_t)n * kRecLen + off, len);
}

}  // namespace

// The calculator needs a place at once, because calcResult() can run before the parameter has ever
// been enabled; enable() later replaces it with the controller's.
TMdPrm::TMdPrm(const std::string& id, TTypeParam* tp)
    : TParamContr(id, tp),
      calculator(kLatitude, kLongitude, kTimezone),
      testTime(TSYS::sysTm()),
      pEl("w_attr") {}

TMdPrm::~TMdPrm() { nodeDelAll(); }

TMdContr& TMdPrm::owner() const { return static_cast<TMdContr&>(TParamContr::owner()); }

void TMdPrm::postEnable(int flag) {
    TParamContr::postEnable(flag);
    // The element is attached once, however often the parameter is enabled.
    if (!vlElemPresent(&pEl)) vlElemAtt(&pEl);
}

// Brings the parameter into the controller's work and computes its first results. The place is
// copied from the controller here, so a changed latitude, longitude or time zone reaches the
// calculator at the next enabling.
void TMdPrm::enable() {
    if (enableStat()) return;
    TParamContr::enable();
    TMdContr& c = owner();
    c.prmEn(this, true);
    // Held to the end, so that no other calculation under this lock runs between setting the place
    // and storing the results.
    MtxAlloc res(c.enabledPrmsLock, true);
    calculator.latitude(c.getLatitude());
    calculator.longitude(c.getLongitude());
    calculator.timezone(c.getTimezone());
    // The test texts come first and calcResult() last: both use the one calculator, which is thus
    // left on the current day.
    calcTw(testTime);
    testTwilightText = printTwilightFull();
    testResultText = printTwilightResult();
    calcResult();
}

void TMdPrm::disable() {
    if (!enableStat()) return;
    // The reverse of enable(): the controller lets go of the parameter before the base class
    // disables it.
    owner().prmEn(this, false);
    TParamContr::disable();
}

void TMdPrm::vlArchMake(TVal& val) {
    TParamContr::vlArchMake(val);
    // With no archive attached to the value there is nothing to set up, and arch().at() below
    // would have no archive to work on.
    if (val.arch().freeStat()) return;
    int64_t per = owner().period();
    val.arch().at().setSrcMode(TVArchive::DAQAttr, "<*>");
    // The controller's period is in nanoseconds and the archive's in microseconds: 0.25 s is
    // 250000000 and becomes 250000. A period of 0, as with a cron schedule, gives one second.
    val.arch().at().setPeriod(per ? per / 1000 : 1000000);
    val.arch().at().setHardGrid(true);
    val.arch().at().setHighResTm(true);
}

// ---- Records ----

std::string TMdPrm::getAny(int n, int off, int len) const { return recField(getData(), n, off, len); }

// Fields lie side by side without separators, so the width must match exactly: three characters
// written to the brightness at offset 18 would run into the next record. Returns -1 on refusal,
// otherwise what setAny() returns.
int TMdPrm::setField(int n, int off, int len, const std::string& v) {
    if ((int)v.size() != len) return -1;
    return setAny(n, off, v);
}

int TMdPrm::setAny(int n, int off, const std::string& val) {
    if (n < 0 || off < 0) return -1;
    MtxAlloc res(cfgRes(), true);  // read, change and store DATA as one step
    std::string data = getData();
    // The whole value must lie inside the present text, so a write never lengthens DATA. With 40
    // characters, record 2 at offset 0 would need 42 and is refused. The 64-bit sum keeps a large
    // index from overflowing.
    if ((uint64_t)data.size() < (uint64_t)n * kRecLen + off + val.size()) return -1;
    data.replace((size_t)n * kRecLen + off, val.size(), val);
    setData(data);
    return 0;
}

void TMdPrm::recordAdd() {
    MtxAlloc res(cfgRes(), true);
    std::string data = getData();
    // An incomplete tail is cut off first, 44 characters becoming 40; otherwise the new record
    // would not start at a multiple of kRecLen and would be read shifted.
    data.resize(data.size() / kRecLen * kRecLen);
    setData(data + kNewRecord);
}

void TMdPrm::recordDel(int n) {
    MtxAlloc res(cfgRes(), true);
    std::string data = getData();
    // An index outside the whole records, including the -1 of pathIndex(), changes nothing.
    if (n < 0 || n >= (int)(data.size() / kRecLen)) return;
    data.erase((size_t)n * kRecLen, kRecLen);
    setData(data);
}

// ---- Lists for the editor ----

std::string TMdPrm::listYears(bool codes) {
    std::string out;
    // The codes are the two digits a record stores, "19" to "37", and the names the full years;
    // both lists run in the same order, so they pair up by position.
    for (int y = 19; y <= 37; y++) out += (out.empty() ? "" : ";") + i2s(codes ? y : 2000 + y);
    return out;
}

std::string TMdPrm::listMonths(bool codes) {
    std::string out;
    for (int m = 1; m <= 12; m++)
        out += (m > 1 ? ";" : "") + (codes ? i2s0(m, 2) : std::string(mod->I18N(kMonthNames[m - 1])));
    return out;
}

// Gives -1 for a year or month out of range, which listDays() turns into an empty list because its
// loop never starts.
int TMdPrm::daysMonth(int year, int month) {
    if (year < 1900 || year > 3000 || month < 1 || month > 12) return -1;
    switch (month) {
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2:
            // The Gregorian rule: 2024 and 2000 have 29 days, 2023 and 2100 have 28.
            return ((year % 400) == 0 || ((year % 4) == 0 && (year % 100) != 0)) ? 29 : 28;
        default:
            return 31;
    }
}

std::string TMdPrm::listDays(int year, int month) {
    int days = daysMonth(year, month);
    std::string out;
    for (int d = 1; d <= days; d++) out += (d > 1 ? ";" : "") + i2s0(d, 2);
    return out;
}

std::string TMdPrm::listClockType(bool codes) {
    std::string out;
    for (size_t i = 0; i < sizeof(kClockCodes) / sizeof(kClockCodes[0]); i++)
        out += (i ? ";" : "") + std::string(codes ? kClockCodes[i] : mod->I18N(kClockNames[i]));
    return out;
}

// Pads on the left until the width is reached: 5 with width 2 and a space gives " 5". A longer
// number is returned uncut, so the width check in setField() can refuse it.
std::string TMdPrm::int2str0(int value, int width, const std::string& pad) {
    std::string out = i2s(value);
    // An empty pad would never lengthen the text, and the loop below would not end.
    if (pad.empty()) return out;
    while ((int)out.size() < width) out = pad + out;
    return out;
}

// ---- Calculation ----

void TMdPrm::calcTw(int64_t tm) {
    MtxAlloc res(owner().enabledPrmsLock, true);
    // A time of 0 stands for the current moment, which is how calcResult() asks for today.
    calculator.calc(tm ? tm : (int64_t)TSYS::sysTm());
}

void TMdPrm::calcResult() {
    // One lock spans the calculation and both prints, so the two stored texts describe the same
    // day. calcTw() takes it again inside.
    MtxAlloc res(owner().enabledPrmsLock, true);
    calcTw(0);
    setTwilight(printTwilightFull());
    setResult(printTwilightResult());
}

std::string TMdPrm::printTwilightFull() const {
    // This points at the calculator's own data and no lock is taken here: enable(), calcResult()
    // and the page's test date hold enabledPrmsLock around the call. The moments are printed in
    // the order of the day, from the first morning twilight to the last evening one.
    const TWILIGHT::twilight::tlData& tl = *calculator.getTl();
    // The report is stored in TWILIGHT as written, in every language of the page.
    return TSYS::strMess(
        "%d.%d.%d (%d)\nАстрономические сумерки %s\nНавигационыне сумерки %s\nГражданские сумерки "  // untranslated
        "%s\nВосход %s\nЗакат %s\nГражданские сумерки %s\nНавигационыне сумерки %s\n"  // untranslated
        "Астрономические сумерки %s",                                                  // untranslated
        tl.year, tl.month, tl.day, tl.yearDay, TWILIGHT::twilight::getTimeStr(tl.riseAstronomical).c_str(),
        TWILIGHT::twilight::getTimeStr(tl.riseNautical).c_str(),
        TWILIGHT::twilight::getTimeStr(tl.riseCivil).c_str(),
        TWILIGHT::twilight::getTimeStr(tl.riseOfficial).c_str(),
        TWILIGHT::twilight::getTimeStr(tl.setOfficial).c_str(),
        TWILIGHT::twilight::getTimeStr(tl.setCivil).c_str(),
        TWILIGHT::twilight::getTimeStr(tl.setNautical).c_str(),
        TWILIGHT::twilight::getTimeStr(tl.setAstronomical).c_str());
}

// Builds one line per record that has a moment on the calculated day, in the form
// "start;stop;time;brightness". The record's dates are copied into the line and not compared with
// that day. With no usable record the result is empty.
std::string TMdPrm::printTwilightResult() const {
    const TWILIGHT::twilight::tlData& tl = *calculator.getTl();
    // One copy of DATA, so that a record written meanwhile is seen whole or not at all.
    const std::string data = getData();
    auto field = [&data](int n, int off, int len) { return recField(data, n, off, len); };
    std::vector<std::string> lines;
    int qnt = (int)(data.size() / kRecLen);
    for (int n = 0; n < qnt; n++) {
        std::string line = "20" + field(n, 0, 6) + ";20" + field(n, 6, 6) + ";";
        std::string type = field(n, 12, 2);
        if (type == "HM")
            line += field(n, 14, 2) + ":" + field(n, 16, 2) + ":00;";
        else {
            const TWILIGHT::twilight::tlTime* ev = nullptr;
            if (type == "RO")
                ev = &tl.riseOfficial;
            else if (type == "RC")
                ev = &tl.riseCivil;
            else if (type == "RN")
                ev = &tl.riseNautical;
            else if (type == "RA")
                ev = &tl.riseAstronomical;
            else if (type == "SO")
                ev = &tl.setOfficial;
            else if (type == "SC")
                ev = &tl.setCivil;
            else if (type == "SN")
                ev = &tl.setNautical;
            else if (type == "SA")
                ev = &tl.setAstronomical;
            // Any other type acts as an event at 00:00.
            int h = ev ? ev->hour : 0, m = ev ? ev->min : 0;
            if (h < 0) continue;  // the event does not occur that day
            // The shift is added in minutes of the day: an event at 18:10 with " -30" is 1090 - 30
            // = 1060, which is 17:40. fieldNum() skips the leading spaces and reads a text without
            // digits as 0.
            int minutes = h * 60 + m + fieldNum(field(n, 14, 4));
            // 1439 is 23:59. An event at 00:10 shifted by -30 gives -20, and the record is left
            // out rather than moved to the neighbouring day.
            if (minutes < 0 || minutes > 1439) continue;  // the shifted moment leaves the day
            line += i2s0(minutes / 60, 2) + ":" + i2s0(minutes % 60, 2) + ":00;";
        }
        std::string br = field(n, 18, 2);
        // Scales percent to 0..255 and cuts the fraction: 99 gives 252.45 and so 252. "FF" is
        // handled apart because fieldNum() would read it as 0.
        line += br == "FF" ? std::string("255") : i2s((int)(2.55 * fieldNum(br)));
        lines.push_back(line);
    }
    // Dates and times have a fixed width with leading zeros, so sorting as text orders the lines
    // by start date, stop date and then time, whatever the order of the records.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
    return out;
}

}  // namespace Brightness
