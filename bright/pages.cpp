// The schedule parameter's page: one row of fields per record with commands to add and delete
// records (while the parameter is disabled), and a test area that computes the twilight report
// and the day schedule for a chosen date (while it is enabled).
#include <climits>
#include <cstring>

#include "bright_module.h"

namespace Brightness {

namespace {

// A record field's page entry: its path prefix, followed by the record index.
const char* const kSrtYr = "/prm/cfg/srtyr";
const char* const kSrtMn = "/prm/cfg/srtmn";
const char* const kSrtDy = "/prm/cfg/srtdy";
const char* const kStpYr = "/prm/cfg/stpyr";
const char* const kStpMn = "/prm/cfg/stpmn";
const char* const kStpDy = "/prm/cfg/stpdy";
const char* const kTp = "/prm/cfg/tp";
const char* const kClcHr = "/prm/cfg/clchr";
const char* const kClcMn = "/prm/cfg/clcmn";
const char* const kClcSh = "/prm/cfg/clcsh";
const char* const kBrght = "/prm/cfg/brght";
const char* const kDel = "/prm/cfg/del";

// compare() clips the range to the end of a shorter path, so a short path simply fails to match.
// None of the prefixes above begins another one, so the order in which cntrCmdProc() tries them
// does not affect the match.
bool startsWith(const std::string& s, const char* pref) { return s.compare(0, strlen(pref), pref) == 0; }

// Info replies number the entries from 0, and pathIndex() reads the same number back from a
// request's path: record 3 of the page is "/prm/cfg/tp2".
std::string entry(const char* pref, int n) { return pref + i2s(n); }

}  // namespace

// Turns the text after the prefix into a record index. Negative numbers and numbers past the int
// range become -1, so the cast cannot wrap round to the index of an existing record; recordDel()
// and setAny() both refuse -1.
int TMdPrm::pathIndex(const std::string& path, size_t prefix) {
    int64_t n = s2i(path.substr(prefix));
    return (n < 0 || n > INT_MAX) ? -1 : (int)n;
}

// Serves two kinds of request. "info" describes the page: the base class builds its entries first,
// then the record rows and the test area are added and the raw text fields are taken out. Any
// other command addresses one entry by its path, and what is not handled here goes on to the base
// class.
void TMdPrm::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        TParamContr::cntrCmdProc(opt);
        bool en = enableStat();
        // While the parameter is enabled the record fields are read-only; once it is disabled, the
        // owner and the group may write them.
        int perm = en ? 0444 : 0664;
        int qnt = getQuantity();
        // The choices for years, months and types are the same in each row, so they are built once
        // before the loop. The first list of a pair holds the codes stored in DATA, the second the
        // names shown for them.
        std::string years = listYears(true), yearNames = listYears(false);
        std::string months = listMonths(true), monthNames = listMonths(false);
        std::string types = listClockType(true), typeNames = listClockType(false);
        for (int n = 0; n < qnt; n++) {
            // The day list depends on the record's own month: year "24" and month "02" give 2024
            // and a list up to 29, year "23" a list up to 28. A month outside 1..12 gives an empty
            // list.
            std::string srtDays = listDays(2000 + (int)s2i(getStartYear(n)), (int)s2i(getStartMonth(n)));
            std::string stpDays = listDays(2000 + (int)s2i(getStopYear(n)), (int)s2i(getStopMonth(n)));
            auto sel = [&](const char* pref, const std::string& label, const std::string& ids,
                           const std::string& names) {
                ctrMkNode("fld", opt, -1, entry(pref, n).c_str(), label, perm, "root", "DAQ", 4, "tp", "str",
                          "dest", "select", "sel_id", ids.c_str(), "sel_list", names.c_str());
            };
            auto num = [&](const char* pref, const char* len, const char* min, const char* max) {
                ctrMkNode("fld", opt, -1, entry(pref, n).c_str(), EVAL_STR, perm, "root", "DAQ", 4, "tp",
                          "dec", "len", len, "min", min, "max", max);
            };
            // The first field of a row carries the caption, counted from 1, and the fields after
            // it pass EVAL_STR as their label.
            sel(kSrtYr, mod->I18N("Запись ") + i2s(n + 1), years, yearNames);
            sel(kSrtMn, EVAL_STR, months, monthNames);
            // Days are shown just as they are stored, so one list serves as both codes and names.
            sel(kSrtDy, EVAL_STR, srtDays, srtDays);
            sel(kStpYr, EVAL_STR, years, yearNames);
            sel(kStpMn, EVAL_STR, months, monthNames);
            sel(kStpDy, EVAL_STR, stpDays, stpDays);
            sel(kTp, EVAL_STR, types, typeNames);
            // The four characters after the type hold either hour and minute or one signed shift
            // in minutes, so a row offers one of the two forms and never both.
            if (getClockType(n) == "HM") {
                num(kClcHr, "2", "0", "23");
                num(kClcMn, "2", "0", "59");
            } else
                num(kClcSh, "4", "-120", "120");
            num(kBrght, "3", "0", "100");
            // Deleting is offered while more than kMinRecords remain, and adding below while there
            // are fewer than kMaxRecords; both need the parameter disabled.
            if (!en && qnt > kMinRecords)
                ctrMkNode("comm", opt, -1, entry(kDel, n).c_str(), mod->I18N("Удалить"), 0664, "root", "DAQ");
        }
        if (!en && qnt < kMaxRecords)
            ctrMkNode("comm", opt, -1, "/prm/cfg/add", mod->I18N("Добавить"), 0664, "root", "DAQ");
        // The test area appears once the parameter is enabled, because enable() is what gives the
        // calculator the controller's place and fills both test texts.
        if (en && ctrMkNode("area", opt, -1, "/test", mod->I18N("Проверка"), 0777, "root", "root")) {
            ctrMkNode("fld", opt, -1, "/test/date", mod->I18N("Дата для проверки"), 0660, "root", "root", 1,
                      "tp", "time");
            ctrMkNode("fld", opt, -1, "/test/twilight", mod->I18N("Информация о сумерках"), 0444, "root",
                      "root", 2, "tp", "str", "rows", "8");
            ctrMkNode("fld", opt, -1, "/test/result", mod->I18N("Расписание"), 0444, "root", "root", 2, "tp",
                      "str", "rows", "8");
        }
        // DATA is edited through the record rows only.
        ctrRemoveNode(opt, "/prm/cfg/DATA");
        // The base class has put the calculated texts among the configuration fields too, which is
        // why the removal has to come after its call.
        ctrRemoveNode(opt, "/prm/cfg/TWILIGHT");
        ctrRemoveNode(opt, "/prm/cfg/RESULT");
        return;
    }

    std::string a_path = opt->attr("path");
    // Both helpers check the request's command together with the access rights, so a branch tries
    // get() first, then set(), and hands what is left to the base class.
    auto get = [opt]() { return ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD); };
    auto set = [opt]() { return ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR); };
    // A record field: get reads it, set writes it (a value of the wrong width is refused).
    struct Field {
        // A row pairs a path prefix with the reader and writer of the same field; the member
        // pointers let one loop serve all the date parts.
        const char* pref;
        std::string (TMdPrm::*rd)(int) const;
        int (TMdPrm::*wr)(int, const std::string&);
    };
    static const Field plain[] = {
        {kSrtYr, &TMdPrm::getStartYear, &TMdPrm::setStartYear},
        {kSrtMn, &TMdPrm::getStartMonth, &TMdPrm::setStartMonth},
        {kSrtDy, &TMdPrm::getStartDay, &TMdPrm::setStartDay},
        {kStpYr, &TMdPrm::getStopYear, &TMdPrm::setStopYear},
        {kStpMn, &TMdPrm::getStopMonth, &TMdPrm::setStopMonth},
        {kStpDy, &TMdPrm::getStopDay, &TMdPrm::setStopDay},
    };
    // These fields need no conversion: their text on the page is the text in DATA. Types, times,
    // shifts and brightness have rules of their own and follow after the loop.
    for (const Field& f : plain) {
        if (!startsWith(a_path, f.pref)) continue;
        int n = pathIndex(a_path, strlen(f.pref));
        if (get())
            opt->setText((this->*f.rd)(n));
        else if (set())
            (this->*f.wr)(n, opt->text());
        else
            TParamContr::cntrCmdProc(opt);
        return;
    }

    if (startsWith(a_path, kTp)) {
        int n = pathIndex(a_path, strlen(kTp));
        if (get())
            opt->setText(getClockType(n));
        else if (set()) {
            // An exact-time record starts at 00:00 rather than reading the former shift as a time.
            if (opt->text() == "HM" && getClockType(n) != "HM") {
                // Both parts are reset before the type changes. With the shift " -30" left in
                // place, the hour would read " -" and the minute "30".
                setClockHour(n, "00");
                setClockMin(n, "00");
            }
            setClockType(n, opt->text());
        } else
            TParamContr::cntrCmdProc(opt);
    } else if (startsWith(a_path, kClcHr)) {
        int n = pathIndex(a_path, strlen(kClcHr));
        if (get())
            opt->setText(getClockHour(n));
        else if (set())
            setClockHour(n, opt->text());
        else
            TParamContr::cntrCmdProc(opt);
    } else if (startsWith(a_path, kClcMn)) {
        int n = pathIndex(a_path, strlen(kClcMn));
        if (get())
            opt->setText(getClockMin(n));
        else if (set())
            setClockMin(n, opt->text());
        else
            TParamContr::cntrCmdProc(opt);
    } else if (startsWith(a_path, kClcSh)) {
        int n = pathIndex(a_path, strlen(kClcSh));
        // The stored shift is padded to four characters, so it passes through a number to lose the
        // spaces: " -30" is shown as "-30".
        if (get())
            opt->setText(i2s(s2i(getClockShift(n))));
        else if (set()) {
            // The number is padded back to the field's width: -30 becomes " -30" and 5 becomes "
            // 5".
            int64_t v = s2i(opt->text());
            // Past the int range the text cannot be 4 characters wide anyway.
            if (v >= INT_MIN && v <= INT_MAX) setClockShift(n, int2str0((int)v, 4, " "));
        } else
            TParamContr::cntrCmdProc(opt);
    } else if (startsWith(a_path, kBrght)) {
        int n = pathIndex(a_path, strlen(kBrght));
        if (get())
            opt->setText(getBrighness(n));
        else if (set()) {
            // The field has two characters and "100" needs three, so full brightness is stored as
            // "FF", which printTwilightResult() turns into 255.
            if (opt->text() == "100")
                setBrighness(n, "FF");
            else {
                // A percentage below 0 would give a negative brightness; above 100 it does not fit.
                int64_t v = s2i(opt->text());
                // Padding keeps the two-character width, so 5 is stored as " 5". A value outside
                // the range leaves the record as it was.
                if (v >= 0 && v < 100) setBrighness(n, int2str0((int)v, 2, " "));
            }
        } else
            TParamContr::cntrCmdProc(opt);
    } else if (a_path == "/prm/cfg/qnt" && get())
        opt->setText(i2s(getQuantity()) + " Rec:" + i2s(kMaxRecords) + " Dat:" + i2s(getData().size()));
    else if (startsWith(a_path, kDel) && set())
        recordDel(pathIndex(a_path, strlen(kDel)));
    else if (a_path == "/prm/cfg/add" && set())
        recordAdd();
    else if (a_path == "/test/date") {
        // The lock covers the calculation and both prints, because calcResult() uses the same
        // calculator and would otherwise put today's data in between. calcTw() takes the lock
        // again on the same thread, so it has to be recursive.
        MtxAlloc res(owner().enabledPrmsLock, true);
        if (get())
            opt->setText(i2s(testTime));
        else if (set()) {
            // 64-bit seconds, so dates after January 2038 can be tried too.
            testTime = s2i(opt->text());
            calcTw(testTime);
            // The texts are kept rather than printed on request: the next calcResult() moves the
            // calculator back to the current day, while these two go on showing the chosen date.
            testTwilightText = printTwilightFull();
            testResultText = printTwilightResult();
        } else
            TParamContr::cntrCmdProc(opt);
    } else if (a_path == "/test/twilight" && get()) {
        // A set of the test date replaces this string under the same lock, so the copy is never
        // taken halfway through the change.
        MtxAlloc res(owner().enabledPrmsLock, true);
        opt->setText(testTwilightText);
    } else if (a_path == "/test/result" && get()) {
        MtxAlloc res(owner().enabledPrmsLock, true);
        opt->setText(testResultText);
    } else
        TParamContr::cntrCmdProc(opt);
}

}  // namespace Brightness
