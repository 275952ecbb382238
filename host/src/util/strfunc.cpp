// Text and time helpers: field splitting, printf into strings, number <-> text, durations and
// moments for people. Number texts are always in the "C" form (decimal point), whatever locale
// the station runs in, so stored values and control requests read the same everywhere.
#include "oscada/strfunc.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <vector>

#include "vformat.h"

namespace OSCADA {

namespace util {

std::string vformat(const char* fmt, va_list ap) {
    if (!fmt) return "";
    char buf[512];
    va_list cp;
    va_copy(cp, ap);
    int n = vsnprintf(buf, sizeof(buf), fmt, cp);
    va_end(cp);
    if (n < 0) return "";
    if ((size_t)n < sizeof(buf)) return std::string(buf, n);
    std::string out(n + 1, '\0');
    va_copy(cp, ap);
    vsnprintf(&out[0], out.size(), fmt, cp);
    va_end(cp);
    out.resize(n);
    return out;
}

}  // namespace util

namespace {

// Shared body of strSepParse and strParse. `pos` is where parsing starts.
std::string parseField(const std::string& str, int level, const std::string& sep, int* off, bool merge) {
    size_t size = str.size();
    size_t pos = 0;
    if (off && *off > 0) pos = (size_t)*off;
    if (level < 0 || pos > size) {
        if (off) *off = (int)size;
        return "";
    }
    if (sep.empty()) {  // no separator: the rest is the only field
        if (off) *off = (int)size;
        return level == 0 ? str.substr(pos) : "";
    }
    auto skipSeps = [&](size_t p) {
        if (merge)
            while (p < size && str.compare(p, sep.size(), sep) == 0) p += sep.size();
        return p;
    };
    pos = skipSeps(pos);
    for (int lev = 0;; ++lev) {
        size_t end = str.find(sep, pos);
        if (lev == level) {
            std::string field = str.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (off) *off = (int)(end == std::string::npos ? size : skipSeps(end + sep.size()));
            return field;
        }
        if (end == std::string::npos) {
            if (off) *off = (int)size;
            return "";
        }
        pos = skipSeps(end + sep.size());
    }
}

// The "C" locale for strtod_l, created once and never freed.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return loc;
}

std::string intText(uint64_t mag, bool neg, IntView view, int len) {
    char buf[72];
    char* end = buf + sizeof(buf);
    char* p = end;
    unsigned base = view == Hex ? 16 : (view == Oct ? 8 : 10);
    do {
        *--p = "0123456789abcdef"[mag % base];
        mag /= base;
    } while (mag);
    std::string digits(p, end - p);
    // The sign counts in the padded width, as with printf's "%0*d".
    int width = len - (neg ? 1 : 0);
    if (width > (int)digits.size()) digits.insert(0, std::min(width, 4096) - digits.size(), '0');
    return neg ? "-" + digits : digits;
}

}  // namespace

std::vector<std::string> strSplit(const std::string& str, char sep) {
    std::vector<std::string> v;
    for (size_t b = 0;;) {
        size_t e = str.find(sep, b);
        v.push_back(str.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) return v;
        b = e + 1;
    }
}

std::string strSepParse(const std::string& str, int level, char sep, int* off) {
    return parseField(str, level, std::string(1, sep), off, false);
}

std::string strParse(const std::string& str, int level, const std::string& sep, int* off, bool mergeSepSymb) {
    return parseField(str, level, sep, off, mergeSepSymb);
}

std::string strMess(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string rez = util::vformat(fmt, ap);
    va_end(ap);
    return rez;
}

std::string i2s(int64_t val, IntView view, int len) {
    // Octal and hexadecimal show the two's complement bits, like printf's %llo and %llx.
    if (view != Dec) return intText((uint64_t)val, false, view, len);
    bool neg = val < 0;
    uint64_t mag = neg ? ~(uint64_t)val + 1 : (uint64_t)val;
    return intText(mag, neg, view, len);
}

std::string u2s(uint64_t val, IntView view, int len) { return intText(val, false, view, len); }

std::string r2s(double val, int prec, char tp) {
    std::chars_format fmt = std::chars_format::general;
    if (tp == 'f') fmt = std::chars_format::fixed;
    else if (tp == 'e') fmt = std::chars_format::scientific;
    if (prec < 0) prec = 0;
    if (prec > 100) prec = 100;
    // to_chars renders as printf does in the "C" locale; the fixed form of 1e308 needs ~410 chars.
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof(buf), val, fmt, prec);
    if (res.ec != std::errc()) return strMess("%.*g", prec, val);
    return std::string(buf, res.ptr - buf);
}

int64_t s2i(const std::string& s) {
    // strtoll clamps at the ends of the 64-bit range and gives 0 without digits.
    return strtoll(s.c_str(), nullptr, 10);
}

double s2r(const std::string& s) { return strtod_l(s.c_str(), nullptr, cLocale()); }

std::string tm2s(double sec) {
    if (std::isnan(sec)) return "nan";
    if (sec < 0) return "-" + tm2s(-sec);
    if (std::isinf(sec)) return "inf";
    if (sec == 0) return "0s";

    if (sec < 59.5) {
        // Below a minute: three significant digits in the largest unit that keeps the value >= 1.
        static const struct { double scale; const char* name; } units[] = {
            {1e-9, "ns"}, {1e-6, "us"}, {1e-3, "ms"}, {1, "s"}};
        int u = 0;
        while (u < 3 && sec >= units[u + 1].scale) ++u;
        double v = sec / units[u].scale;
        std::string txt = r2s(v, 3);
        if (u < 3 && s2r(txt) >= 1000) txt = r2s(sec / units[++u].scale, 3);  // 999.97us -> 1ms
        return txt + units[u].name;
    }

    // A minute and more: whole days, hours, minutes and (below a day) seconds; zero parts left out.
    bool days = sec >= 86400 - 30;
    double rounded = days ? std::round(sec / 60) * 60 : std::round(sec);
    if (rounded > 9.2e18) return r2s(sec, 3) + "s";
    uint64_t t = (uint64_t)rounded;
    uint64_t d = t / 86400, h = t % 86400 / 3600, m = t % 3600 / 60, s = t % 60;
    std::string out;
    auto part = [&out](uint64_t v, const char* unit) {
        if (!v) return;
        if (!out.empty()) out += ' ';
        out += u2s(v) + unit;
    };
    part(d, "d");
    part(h, "h");
    part(m, "m");
    if (!days) part(s, "s");
    return out;
}

std::string atm2s(time_t tm, const std::string& format) {
    if (format.empty()) return "";
    struct tm ttm;
    if (!localtime_r(&tm, &ttm)) return "";
    // strftime gives 0 both for "too small" and for an empty result; grow a few times, then stop.
    std::vector<char> buf(256);
    for (int i = 0; i < 6; ++i) {
        size_t n = strftime(buf.data(), buf.size(), format.c_str(), &ttm);
        if (n) return std::string(buf.data(), n);
        buf.resize(buf.size() * 4);
    }
    return "";
}

}  // namespace OSCADA
