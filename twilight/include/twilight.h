// Twilight calculator: local clock times of sunrise, sunset and the civil, nautical and astronomical
// twilights for one calendar date and one place, by the sunrise/sunset algorithm of the Almanac for
// Computers (U.S. Naval Observatory, 1990), plus the small date helpers the brightness schedule uses.
//
// The algorithm is computed separately for the rising and the setting half of the day and for four
// zenith angles (90.833333, 96, 102 and 108 degrees). Its constants (pi taken as 3.14159265), the
// extended-precision steps and the truncation to whole seconds are kept exactly, so every installation
// switches its lights at the same second for the same place and date.
//
// Thread safety: a calculator has no locks. One calculator is used by one caller at a time; separate
// calculators may be used from separate threads at once (the date conversion of setDate(time) is
// reentrant). The free functions are pure.
#ifndef TWILIGHT_TWILIGHT_H
#define TWILIGHT_TWILIGHT_H

#include <cstdint>
#include <string>

// 0 for a valid calendar date, -1 otherwise. Valid years are 1900..3000; February has 29 days in
// Gregorian leap years (divisible by 400, or by 4 and not by 100).
int dateTest(int year, int month, int day);

// Day number within the year (1 January is 1). Every year divisible by 4 counts as a leap year here,
// centuries included: 1 March is day 61 in 2024 and in 1900, day 60 in 2023. A malformed date (month 0
// or less) can give a negative number.
int dayOfYear(int year, int month, int day);

// Decimal text of value with "0" prepended until it is at least width characters long; a longer text
// is returned unchanged. i2s0(5, 2) is "05", i2s0(123, 2) is "123".
std::string i2s0(int value, unsigned width);

namespace TWILIGHT {

class twilight {
public:
    // The time of one event. hour -1 means the event does not occur on that date at that place
    // (polar day and polar night alike).
    struct tlTime {
        int hour = -1;  // 0..23, or -1
        int min = 0;    // 0..59
        int sec = 0;    // 0..59

        // The state of a new record: hour -1, min 0, sec 0.
        void init();
        // All three 0 (reads 00:00:00).
        void clear();
    };

    // Inputs and results for one date and place.
    struct tlData {
        int year = 0;
        int month = 0;            // 1..12
        int day = 0;              // day of month
        int yearDay = -1;         // day number as last computed by calc(); -1 after init() or clear()
        double lat = 0;           // degrees, north positive
        double lon = 0;           // degrees, east positive
        double tz = 0;            // hours east of UTC, fractions allowed, no daylight-saving rule
        tlTime riseAstronomical;  // morning astronomical twilight begins (zenith 108)
        tlTime riseNautical;      // morning nautical twilight begins (zenith 102)
        tlTime riseCivil;         // morning civil twilight begins (zenith 96)
        tlTime riseOfficial;      // sunrise (zenith 90.833333)
        tlTime setAstronomical;   // evening astronomical twilight ends
        tlTime setNautical;       // evening nautical twilight ends
        tlTime setCivil;          // evening civil twilight ends
        tlTime setOfficial;       // sunset

        tlData() { init(); }
        // yearDay -1, the eight times in their initial state (hour -1).
        void init();
        // yearDay -1, the eight times 00:00:00.
        void clear();
    };

    // A calculator for the place, holding today's date (in the process's local time zone) and the eight
    // times in their initial state; nothing is computed until calc().
    twilight(double lat, double lon, double tz);

    // Store a new latitude, longitude or time-zone offset and return the previous one. Nothing is
    // recomputed until the next calc().
    double latitude(double lat);
    double longitude(double lon);
    double timezone(double tz);

    // Store the date and return its day number; an invalid date (dateTest) returns -1 and keeps the
    // stored date. yearDay is written only by calc().
    int setDate(int year, int month, int day);
    // Store the calendar date of time (seconds since 1970) in the process's local time zone, not in the
    // record's tz, and return its day number. A time the system cannot convert returns -1 and keeps the
    // stored date.
    int setDate(int64_t time);

    // Compute all eight event times for the stored date and place; returns 0. A stored date with a
    // negative day number clears the record (all times 00:00:00, yearDay -1) and returns -1.
    int calc();
    // setDate(time) followed by calc(). A time that cannot be converted clears the record and returns -1.
    int calc(int64_t time);

    // The record, valid for the calculator's lifetime.
    tlData *getTl() { return &tl; }
    const tlData *getTl() const { return &tl; }

    // "HH:MM" of t, or "" when the event does not occur. When both hour and min are non-null, t's hour
    // and minute are written through them, and its second through sec when that is non-null too.
    static std::string getTimeStr(const tlTime &t, int *hour = nullptr, int *min = nullptr,
                                  int *sec = nullptr);

    // getTimeStr of the matching event.
    std::string getSunRiseOfficial(int *hour = nullptr, int *min = nullptr, int *sec = nullptr) const;
    std::string getSunRiseCivil(int *hour = nullptr, int *min = nullptr, int *sec = nullptr) const;
    std::string getSunRiseNautical(int *hour = nullptr, int *min = nullptr, int *sec = nullptr) const;
    std::string getSunRiseAstronomical(int *hour = nullptr, int *min = nullptr, int *sec = nullptr) const;
    std::string getSunSetOfficial(int *hour = nullptr, int *min = nullptr, int *sec = nullptr) const;
    std::string getSunSetCivil(int *hour = nullptr, int *min = nullptr, int *sec = nullptr) const;
    std::string getSunSetNautical(int *hour = nullptr, int *min = nullptr, int *sec = nullptr) const;
    std::string getSunSetAstronomical(int *hour = nullptr, int *min = nullptr, int *sec = nullptr) const;

    // The record's clear() and init().
    void clear() { tl.clear(); }
    void init() { tl.init(); }

private:
    // One half of the day: rising (setting false) or setting, for the four zeniths.
    void calcHalf(int dayNumber, bool setting, double sinLat, double cosLat);

    tlData tl;
};

}  // namespace TWILIGHT

#endif  // TWILIGHT_TWILIGHT_H
