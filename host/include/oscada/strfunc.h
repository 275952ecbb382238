// Text and time helpers of the host. TSYS offers the same operations as its static members;
// modules normally call them there (TSYS::strSepParse, TSYS::strMess, ...).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace OSCADA {

enum IntView { Dec, Oct, Hex };

// Field `level` (from 0) of `str` split at the single character `sep`; "" past the last field.
// With `off`, parsing starts at *off and *off is left just after the field's separator.
std::string strSepParse(const std::string& str, int level, char sep, int* off = nullptr);
// Every field of `str` split at `sep`, empty ones too: "a;;b" gives "a", "", "b", "" gives "".
std::vector<std::string> strSplit(const std::string& str, char sep);
// Like strSepParse with a separator text; with `mergeSepSymb` consecutive separators count as
// one and separators at the start are skipped, so no field is empty ("  a  b" gives "a", "b"),
// and *off is left after the whole run of separators that follows the field.
std::string strParse(const std::string& str, int level, const std::string& sep, int* off = nullptr,
                     bool mergeSepSymb = false);
// printf into a string, of any length.
std::string strMess(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string i2s(int64_t val, IntView view = Dec, int len = 0);  // len pads with '0'
std::string u2s(uint64_t val, IntView view = Dec, int len = 0);
std::string r2s(double val, int prec = 15, char tp = 'g');
// Leading-number conversions in the manner of atoll/strtod: leading spaces and a sign allowed,
// reading stops at the first other character, no digits give 0; s2i clamps at the 64-bit range.
// r2s and s2r always use the decimal point, whatever the process locale.
int64_t s2i(const std::string& s);
double s2r(const std::string& s);

// A duration in seconds for people. Below a minute: three significant digits in ns, us, ms or s
// ("250ns", "1.5us", "500ms", "1.23s", "10s"); from a minute on: whole days, hours, minutes and,
// below a day, seconds, with zero parts left out ("2m 5s", "1h 3s", "1h 2m 3s", "3d 4h 5m").
// 0 gives "0s"; a negative duration gets a leading "-".
std::string tm2s(double sec);
// A moment (seconds since the epoch) in local time with a strftime() format.
std::string atm2s(time_t tm, const std::string& format = "%d-%m-%Y %H:%M:%S");

// Cron: five fields (minute, hour, day of month, month, day of week 0..7 with 0 and 7 Sunday),
// each "*", a number, a range a-b, a list a,b,c of those, and any of them with a step "/n".
// Months and days of the week may also be given by their English three-letter names
// ("jan", "mon", any case). When both day fields are restricted a day matching either is taken
// (the usual cron rule); a day field written starting with '*' does not count as restricted.
// Checks an expression; on failure `err` (when given) says what is wrong.
bool cronValid(const std::string& expr, std::string* err = nullptr);
// The first moment strictly after `base` (seconds since the epoch, local time) matching the
// expression; 0 when the expression is invalid or matches nothing within eight years.
// Clock changes as in classic cron: an expression whose minute or hour field starts with '*'
// follows the wall clock (a skipped time does not run, a repeated one runs again, so
// "30 * * * *" keeps running hourly); one of fixed times runs a time the clock jumps over once,
// at the moment of the jump, and a time that comes twice once, at its first occurrence.
// Thread-safe.
time_t cronNext(const std::string& expr, time_t base);

}  // namespace OSCADA
