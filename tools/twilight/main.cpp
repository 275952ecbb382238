// twilight: sunrise, sunset and twilight times for a place and a run of days, for people who plan
// lighting schedules. The times are the ones the brightness module switches by, from the same
// calculator.
//
//   twilight LAT LON TZ YYYY-MM-DD [--days N] [--json]
//
// Exit codes: 0 done, 1 the output could not be written, 2 invalid arguments (message on stderr).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "twilight.h"

namespace {

constexpr int kExitOutput = 1;
constexpr int kExitUsage = 2;

// Far more than the 1900..3000 calendar the calculator accepts; the last date is checked separately.
constexpr long kMaxDays = 1000000;

// The synopsis in the first line is repeated in the error message of main(), so a change of the
// syntax has to be made in both places.
const char kUsage[] =
    "usage: twilight LAT LON TZ YYYY-MM-DD [--days N] [--json]\n"
    "\n"
    "Prints, for each day, the date, the day number and the local clock times (HH:MM:SS) of:\n"
    "morning astronomical, nautical and civil twilight, sunrise, sunset, evening civil, nautical\n"
    "and astronomical twilight; '-' (null in JSON) when the event does not occur that day.\n"
    "\n"
    "  LAT         latitude in degrees, north positive (-90..90)\n"
    "  LON         longitude in degrees, east positive (-180..180)\n"
    "  TZ          clock offset in hours east of UTC (-14..14, fractions allowed, no daylight saving)\n"
    "  YYYY-MM-DD  first date, 1900-01-01..3000-12-31\n"
    "  --days N    N consecutive days from the first date (default 1)\n"
    "  --json      one JSON object per line and day\n";

// Only days and json keep their defaults after a successful parse; parseArgs() fills in the other
// fields or throws.
struct Args {
    double lat = 0, lon = 0, tz = 0;
    int year = 0, month = 0, day = 0;
    long days = 1;
    bool json = false;
};

// Thrown for anything wrong on the command line; main() prints it and exits with 2.
struct UsageError {
    std::string text;
};

// A finite decimal number taking the whole text.
bool parseNumber(const char *text, double &value) {
    // On empty text strtod consumes nothing and leaves end at the terminator, so the test below
    // would accept it as 0.
    if (*text == '\0') return false;
    char *end = nullptr;
    // strtod sets errno on a range error but does not reset it on success, so an older ERANGE
    // would make a good number fail.
    errno = 0;
    value = std::strtod(text, &end);
    // "3.5x" stops at the x and fails the first test, "1e999" sets ERANGE, and "nan" or "inf",
    // which strtod accepts, fail isfinite.
    return *end == '\0' && errno != ERANGE && std::isfinite(value);
}

double parseInRange(const char *text, const char *what, double low, double high) {
    double value;
    if (!parseNumber(text, value)) throw UsageError{std::string(what) + " '" + text + "' is not a number"};
    // Both limits are allowed values. A NaN would pass here, since both comparisons are false for
    // it; parseNumber() has already refused it.
    if (value < low || value > high) {
        char range[64];
        std::snprintf(range, sizeof(range), " (%g..%g)", low, high);
        throw UsageError{std::string(what) + " '" + text + "' is out of range" + range};
    }
    return value;
}

void parseDate(const char *text, Args &args) {
    const std::string date = text;
    // The length is tested first, so the two index accesses stay inside the text.
    bool shape = date.size() == 10 && date[4] == '-' && date[7] == '-';
    for (size_t i = 0; shape && i < date.size(); ++i)
        if (i != 4 && i != 7 && (date[i] < '0' || date[i] > '9')) shape = false;
    if (!shape) throw UsageError{"date '" + date + "' is not of the form YYYY-MM-DD"};
    // The shape test leaves plain digits in these three places, so stoi cannot throw.
    args.year = std::stoi(date.substr(0, 4));
    args.month = std::stoi(date.substr(5, 2));
    args.day = std::stoi(date.substr(8, 2));
    if (dateTest(args.year, args.month, args.day) < 0)
        throw UsageError{"date '" + date + "' does not exist (dates run from 1900-01-01 to 3000-12-31)"};
}

long parseDays(const char *text) {
    const std::string days = text;
    // At most nine digits: 999999999 fits even a 32-bit long, so stol below cannot overflow and a
    // large count reaches the range check.
    bool digits = !days.empty() && days.size() <= 9;
    for (char c : days)
        if (c < '0' || c > '9') digits = false;
    if (!digits) throw UsageError{"--days '" + days + "' is not a whole number of days"};
    const long value = std::stol(days);
    if (value < 1 || value > kMaxDays)
        throw UsageError{"--days " + days + " is out of range (1.." + std::to_string(kMaxDays) + ")"};
    return value;
}

// The next calendar day (Gregorian).
void nextDay(int &year, int &month, int &day) {
    // Month lengths and leap years are left to dateTest(): 2024-02-28 goes to the 29th, and from
    // there the 30th is refused and the date becomes 2024-03-01. Past the calendar every day + 1
    // is refused, so 3001-01-01 goes to 3001-02-01 and onwards, and never back to a valid date.
    if (dateTest(year, month, day + 1) == 0) {
        ++day;
    } else if (month < 12) {
        ++month;
        day = 1;
    } else {
        ++year;
        month = 1;
        day = 1;
    }
}

Args parseArgs(int argc, char **argv) {
    Args args;
    // These point into argv, which outlives the parse. Options may stand before, between or after
    // them.
    const char *positional[4];
    int count = 0;
    bool daysGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            args.json = true;
        } else if (arg == "--days" || arg.rfind("--days=", 0) == 0) {
            if (daysGiven) throw UsageError{"--days given more than once"};
            daysGiven = true;
            if (arg == "--days") {
                if (i + 1 >= argc) throw UsageError{"--days needs a number of days"};
                // Advancing i consumes the value, which would otherwise be taken for a positional
                // argument on the next turn.
                args.days = parseDays(argv[++i]);
            } else {
                // For a bare "--days=" this points at the terminator, and parseDays() refuses the
                // empty text.
                args.days = parseDays(argv[i] + std::strlen("--days="));
            }
        } else if (arg.rfind("--", 0) == 0) {
            // Two dashes make an option. A single dash falls through to the positionals, so
            // "-34.6" can be a latitude.
            throw UsageError{"unknown option '" + arg + "'"};
        } else {
            // Tested before the store, which keeps count within the four elements of positional.
            if (count == 4) throw UsageError{"too many arguments ('" + arg + "')"};
            positional[count++] = argv[i];
        }
    }
    if (count < 4) throw UsageError{"expected LAT LON TZ YYYY-MM-DD"};
    // Values are read after the whole line has been scanned, so an unknown option is reported
    // before a bad latitude.
    args.lat = parseInRange(positional[0], "latitude", -90, 90);
    args.lon = parseInRange(positional[1], "longitude", -180, 180);
    args.tz = parseInRange(positional[2], "time zone", -14, 14);
    parseDate(positional[3], args);

    // The whole run must stay inside the calendar, so that nothing is printed for a run that fails.
    int y = args.year, m = args.month, d = args.day;
    // Takes days - 1 steps: 2 days from 3000-12-31 end on 3001-01-01, which the next test refuses.
    // Testing the last date is enough, because nextDay() does not return to a valid date once it
    // has left the calendar.
    for (long i = 1; i < args.days; ++i) nextDay(y, m, d);
    if (dateTest(y, m, d) < 0)
        throw UsageError{"--days " + std::to_string(args.days) + " from " + positional[3] +
                         " runs past 3000-12-31"};
    return args;
}

// "HH:MM:SS", or empty when the event does not occur.
std::string clockText(const TWILIGHT::twilight::tlTime &t) {
    // Only a negative hour means "no event"; 00:00:00 is an ordinary midnight time.
    if (t.hour < 0) return "";
    return i2s0(t.hour, 2) + ":" + i2s0(t.min, 2) + ":" + i2s0(t.sec, 2);
}

// Ties one time field of the record to its two output names. The field is a pointer to member, so
// the same table is applied to each day's record as tl.*e.time.
struct Event {
    const char *key;     // JSON key
    const char *header;  // column title of the text table
    TWILIGHT::twilight::tlTime TWILIGHT::twilight::tlData::*time;
};

using Data = TWILIGHT::twilight::tlData;
// The order here is the order of the columns and of the JSON keys, from morning to evening. The
// tests compare both literally, so moving or renaming an entry changes the output format.
const Event kEvents[8] = {
    {"riseAstronomical", "astr.beg", &Data::riseAstronomical},
    {"riseNautical", "naut.beg", &Data::riseNautical},
    {"riseCivil", "civ.beg", &Data::riseCivil},
    {"riseOfficial", "sunrise", &Data::riseOfficial},
    {"setOfficial", "sunset", &Data::setOfficial},
    {"setCivil", "civ.end", &Data::setCivil},
    {"setNautical", "naut.end", &Data::setNautical},
    {"setAstronomical", "astr.end", &Data::setAstronomical},
};

std::string isoDate(const Data &tl) {
    return i2s0(tl.year, 4) + "-" + i2s0(tl.month, 2) + "-" + i2s0(tl.day, 2);
}

void printHeader() {
    // The widths 10, 4 and 8 must match those in printText(), or the titles no longer stand above
    // their columns.
    std::printf("%-10s %4s", "date", "day");
    for (const Event &e : kEvents) std::printf(" %-8s", e.header);
    std::printf("\n");
}

void printText(const Data &tl) {
    std::printf("%-10s %4d", isoDate(tl).c_str(), tl.yearDay);
    for (const Event &e : kEvents) {
        const std::string time = clockText(tl.*e.time);
        std::printf(" %-8s", time.empty() ? "-" : time.c_str());
    }
    std::printf("\n");
}

void printJson(const Data &tl) {
    // No escaping is needed: the values consist of digits, '-' and ':', and the keys are the fixed
    // ones of kEvents.
    std::printf("{\"date\":\"%s\",\"yearDay\":%d", isoDate(tl).c_str(), tl.yearDay);
    for (const Event &e : kEvents) {
        const std::string time = clockText(tl.*e.time);
        if (time.empty())
            std::printf(",\"%s\":null", e.key);
        else
            std::printf(",\"%s\":\"%s\"", e.key, time.c_str());
    }
    std::printf("}\n");
}

}  // namespace

int main(int argc, char **argv) {
    // Looked for before parsing, so a request for help succeeds even when the other arguments are
    // wrong or absent.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    Args args;
    try {
        args = parseArgs(argc, argv);
    } catch (const UsageError &e) {
        std::fprintf(stderr,
                     "twilight: %s\nusage: twilight LAT LON TZ YYYY-MM-DD [--days N] [--json]"
                     " (twilight --help for details)\n",
                     e.text.c_str());
        return kExitUsage;
    }

    TWILIGHT::twilight calc(args.lat, args.lon, args.tz);
    int year = args.year, month = args.month, day = args.day;
    if (!args.json) printHeader();
    for (long i = 0; i < args.days; ++i) {
        // Checked above: every date of the run is valid.
        calc.setDate(year, month, day);
        // calc() must come after setDate() and before printing, as it writes yearDay and the
        // times. getTl() returns the same record each time, so a day has to be printed before the
        // next one is computed.
        calc.calc();
        if (args.json)
            printJson(*calc.getTl());
        else
            printText(*calc.getTl());
        nextDay(year, month, day);
    }
    // The flush brings out errors for text still in the buffer; ferror reports a write that failed
    // earlier, during the loop.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "twilight: cannot write the output: %s\n", std::strerror(errno));
        return kExitOutput;
    }
    return 0;
}
