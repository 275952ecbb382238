// A year of sun events for a lighting controller's place, drawn by the station as SVG with the
// same twilight calculator the lighting module uses: one column per day, the night, the three
// twilights and the day as bands, sunrise and sunset as lines.
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>

#include "app.h"
#include "lang.h"
#include "oscada/strfunc.h"
#include "twilight.h"

using OSCADA::s2i;
using OSCADA::s2r;

namespace daqweb {

namespace {

// The margins hold the hour labels on the left and the month labels and legend below. They leave a
// plot of 680 by 246.
constexpr double kW = 740, kH = 300, kLeft = 44, kTop = 14, kRight = 16, kBottom = 40;

// `from` and `to` have a meaning only in the Interval state; the other two are drawn without them.
struct Band {
    // Minutes after midnight of the beginning and end of the band, or a day all in or all out.
    enum State { Interval, Full, Empty } st = Empty;
    double from = 0, to = 0;
};

// `day` is zero-based and may be a fraction: `days` itself gives the right edge and +0.5 the
// middle of a column. In a year of 366 days, day 183 lies at 44 + 680 / 2 = 384.
double xOf(double day, int days) { return kLeft + (kW - kLeft - kRight) * day / days; }
// Midnight is at the top and time runs downwards: noon, 720 minutes, lies at 14 + 123 = 137.
double yOf(double min) { return kTop + (kH - kTop - kBottom) * min / 1440.0; }

std::string num(double v) {
    char b[32];
    snprintf(b, sizeof(b), "%.1f", v);
    return b;
}

// Whether the sun gets higher than `elev` degrees at noon (an approximation that is enough to
// tell polar day from polar night where an event does not occur).
bool noonAbove(double lat, int yday, double elev) {
    // The sun's declination as a cosine over the year, lowest near day 355. At latitude 70 the
    // noon sun then stands at about 90 - 93.4 = -3.4 degrees, below the -0.833 of the day band, so
    // a missing sunrise means polar night. Around day 172 it stands near 43 degrees, and a missing
    // sunrise means polar day.
    double decl = -23.44 * cos(2 * M_PI / 365.0 * (yday + 10));
    return 90.0 - fabs(lat - decl) > elev;
}

// Characters (not bytes) of a UTF-8 text: a legend's width.
size_t glyphs(const std::string& s) {
    size_t n = 0;
    // The bytes that continue a character have the form 10xxxxxx and are not counted, so a
    // two-byte letter counts once.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string WebApp::sunSvgText(const Principal& who, const std::string& node, int year) {
    // The first of January exists in every year, so this tests the year alone, before the station
    // is asked for anything.
    if (dateTest(year, 1, 1) != 0)
        throw HttpError(400, "Year " + std::to_string(year) + " is out of range (1900..3000).");
    double lat = s2r(mLink.get(node, "/cntr/cfg/LATITUDE", who.user));
    double lon = s2r(mLink.get(node, "/cntr/cfg/LONGITUDE", who.user));
    double tz = s2r(mLink.get(node, "/cntr/cfg/TIMEZONE", who.user));

    TWILIGHT::twilight calc(lat, lon, tz);
    // Bands from the outermost (astronomical twilight) to the day; elevation thresholds in degrees.
    static const double elev[4] = {-18, -12, -6, -0.833};
    static const char* fill[4] = {"#27406e", "#3f6198", "#7d9dcc", "#f4dc95"};
    static const char* names[4] = {N_("astronomical twilight"), N_("nautical twilight"), N_("civil twilight"),
                                   N_("day")};
    std::vector<std::array<Band, 4>> days;
    std::vector<std::pair<double, double>> riseSet;  // official, -1 when it does not occur
    int monthStart[13] = {0};
    for (int m = 1; m <= 12; m++)
        for (int d = 1; d <= 31; d++) {
            // Each month is tried with 31 days and dates that do not exist are skipped. The size
            // of `days` is therefore the zero-based day of the year, which monthStart relies on.
            if (dateTest(year, m, d) != 0) continue;
            if (d == 1) monthStart[m] = (int)days.size();
            calc.setDate(year, m, d);
            calc.calc();
            const auto* tl = calc.getTl();
            const TWILIGHT::twilight::tlTime* r[4] = {&tl->riseAstronomical, &tl->riseNautical,
                                                      &tl->riseCivil, &tl->riseOfficial};
            const TWILIGHT::twilight::tlTime* s[4] = {&tl->setAstronomical, &tl->setNautical, &tl->setCivil,
                                                      &tl->setOfficial};
            std::array<Band, 4> bands;
            int yday = (int)days.size() + 1;
            for (int b = 0; b < 4; b++) {
                // A negative hour means that the event does not occur on that day. If either end
                // is missing, the height of the noon sun decides between a full and an empty band.
                if (r[b]->hour >= 0 && s[b]->hour >= 0) {
                    bands[b].st = Band::Interval;
                    // Seconds become a fraction of a minute: 5:30:30 is 330.5.
                    bands[b].from = r[b]->hour * 60 + r[b]->min + r[b]->sec / 60.0;
                    bands[b].to = s[b]->hour * 60 + s[b]->min + s[b]->sec / 60.0;
                    // An end earlier than the beginning falls after midnight, so the band is cut
                    // at the bottom edge of the chart.
                    if (bands[b].to < bands[b].from) bands[b].to = 1440;
                } else
                    bands[b].st = noonAbove(lat, yday, elev[b]) ? Band::Full : Band::Empty;
            }
            days.push_back(bands);
            riseSet.emplace_back(tl->riseOfficial.hour >= 0 ? bands[3].from : -1,
                                 tl->setOfficial.hour >= 0 ? bands[3].to : -1);
        }
    int n = (int)days.size();
    std::string o = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"sunchart\" viewBox=\"0 0 " + num(kW) +
                    " " + num(kH) + "\" width=\"" + num(kW) + "\" height=\"" + num(kH) +
                    "\" role=\"img\" aria-label=\"" + html(trf("Sun events of %s", {std::to_string(year)})) +
                    "\"><title>" +
                    html(trf("Sun events of %s at %s, %s (UTC%s)",
                             {std::to_string(year), num(lat), num(lon), (tz >= 0 ? "+" : "") + num(tz)})) +
                    "</title>";
    o += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(kTop) + "\" width=\"" + num(kW - kLeft - kRight) +
         "\" height=\"" + num(kH - kTop - kBottom) + "\" fill=\"#0d1834\"/>";
    for (int b = 0; b < 4; b++) {
        // Runs of days with the same kind of band become one polygon or one rectangle.
        int d = 0;
        // The run goes from d to e, both included. Empty runs draw nothing and let the night
        // background show through.
        while (d < n) {
            Band::State st = days[d][b].st;
            int e = d;
            while (e + 1 < n && days[e + 1][b].st == st) e++;
            if (st == Band::Full)
                o += "<rect x=\"" + num(xOf(d, n)) + "\" y=\"" + num(yOf(0)) + "\" width=\"" +
                     num(xOf(e + 1, n) - xOf(d, n)) + "\" height=\"" + num(yOf(1440) - yOf(0)) +
                     "\" fill=\"" + fill[b] + "\"/>";
            else if (st == Band::Interval) {
                std::string pts;
                // The upper edge goes from left to right and the loop below returns along the
                // lower edge, which closes the outline. Inner points sit in the middle of a day,
                // but the ends reach the outer edges of the first and last day, so neighbouring
                // runs meet without a gap and a run of one day still has a width.
                for (int i = d; i <= e; i++) {
                    double x0 = i == d ? xOf(i, n) : xOf(i + 0.5, n),
                           x1 = i == e ? xOf(i + 1, n) : xOf(i + 0.5, n);
                    pts += num(x0) + "," + num(yOf(days[i][b].from)) + " ";
                    if (i == e) pts += num(x1) + "," + num(yOf(days[i][b].from)) + " ";
                }
                for (int i = e; i >= d; i--) {
                    double x1 = i == e ? xOf(i + 1, n) : xOf(i + 0.5, n);
                    pts += num(x1) + "," + num(yOf(days[i][b].to)) + " ";
                    if (i == d) pts += num(xOf(i, n)) + "," + num(yOf(days[i][b].to)) + " ";
                }
                o += "<polygon fill=\"" + std::string(fill[b]) + "\" points=\"" + pts + "\"/>";
            }
            d = e + 1;
        }
    }
    // Sunrise and sunset lines, broken where they do not occur.
    for (int w = 0; w < 2; w++) {
        std::string pts;
        // Writes the points gathered so far as one line and starts a new one. It is called at
        // every gap and once after the last day; without that last call the final stretch would be
        // lost.
        auto flush = [&] {
            if (!pts.empty())
                o += "<polyline class=\"" + std::string(w ? "sunset" : "sunrise") +
                     "\" fill=\"none\" stroke=\"" + (w ? "#d2552d" : "#e08a00") +
                     "\" stroke-width=\"1.5\" points=\"" + pts + "\"/>";
            pts.clear();
        };
        for (int i = 0; i < n; i++) {
            double v = w ? riseSet[i].second : riseSet[i].first;
            if (v < 0) {
                flush();
                continue;
            }
            pts += num(xOf(i + 0.5, n)) + "," + num(yOf(v)) + " ";
        }
        flush();
    }
    // Hours and months.
    for (int h = 0; h <= 24; h += 3) {
        o += "<line x1=\"" + num(kLeft) + "\" x2=\"" + num(kW - kRight) + "\" y1=\"" + num(yOf(h * 60)) +
             "\" y2=\"" + num(yOf(h * 60)) + "\" stroke=\"#ffffff\" stroke-opacity=\"0.18\"/><text x=\"" +
             num(kLeft - 6) + "\" y=\"" + num(yOf(h * 60) + 4) +
             "\" font-size=\"11\" text-anchor=\"end\" fill=\"#333\">" + (h < 10 ? "0" : "") +
             std::to_string(h) + ":00</text>";
    }
    static const char* mon[12] = {N_("Jan"), N_("Feb"), N_("Mar"), N_("Apr"), N_("May"), N_("Jun"),
                                  N_("Jul"), N_("Aug"), N_("Sep"), N_("Oct"), N_("Nov"), N_("Dec")};
    for (int m = 1; m <= 12; m++) {
        // The zero-based day on which the month begins; the label stands 15 days further on, about
        // the middle of the month.
        int yd = monthStart[m];
        o += "<line x1=\"" + num(xOf(yd, n)) + "\" x2=\"" + num(xOf(yd, n)) + "\" y1=\"" + num(yOf(0)) +
             "\" y2=\"" + num(yOf(1440)) + "\" stroke=\"#ffffff\" stroke-opacity=\"0.18\"/><text x=\"" +
             num(xOf(yd + 15, n)) + "\" y=\"" + num(yOf(1440) + 14) +
             "\" font-size=\"11\" text-anchor=\"middle\" fill=\"#333\">" + html(tr(mon[m - 1])) + "</text>";
    }
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    // Drawn only when the chart shows the current year by the server's local time. tm_yday is
    // zero-based like the chart's days.
    if (lt.tm_year + 1900 == year)
        o += "<line class=\"today\" x1=\"" + num(xOf(lt.tm_yday + 0.5, n)) + "\" x2=\"" +
             num(xOf(lt.tm_yday + 0.5, n)) + "\" y1=\"" + num(yOf(0)) + "\" y2=\"" + num(yOf(1440)) +
             "\" stroke=\"#e33\" stroke-width=\"1\"/>";
    double lx = kLeft;
    for (int b = 0; b < 4; b++) {
        std::string name = tr(names[b]);
        o += "<rect x=\"" + num(lx) + "\" y=\"" + num(kH - 16) + "\" width=\"10\" height=\"10\" fill=\"" +
             fill[b] + "\" stroke=\"#333\" stroke-width=\"0.5\"/><text x=\"" + num(lx + 14) + "\" y=\"" +
             num(kH - 7) + "\" font-size=\"11\" fill=\"#333\">" + html(name) + "</text>";
        // The server cannot measure text, so the width is estimated at 6.2 per character plus 30
        // for the colour box and gaps: "day" takes 48.6.
        lx += 30 + 6.2 * glyphs(name);
    }
    o += "<text x=\"" + num(lx) + "\" y=\"" + num(kH - 7) + "\" font-size=\"11\" fill=\"#e08a00\">— " +
         html(tr("sunrise")) + "</text>";
    // At least 70 away from the sunrise entry, and further for a long translation, so that the two
    // do not overlap.
    o += "<text x=\"" + num(lx + std::max(70.0, 18 + 6.2 * glyphs(tr("sunrise")))) + "\" y=\"" + num(kH - 7) +
         "\" font-size=\"11\" fill=\"#d2552d\">— " + html(tr("sunset")) + "</text>";
    return o + "</svg>";
}

HttpResponse WebApp::sunSvg(const HttpRequest& req, const Principal& who) {
    std::string node = req.arg("node"), y = req.arg("year");
    if (!validNodeText(node)) throw HttpError(400, "Malformed node '" + node + "'.");
    int year = 0;
    if (y.empty()) {
        time_t now = time(nullptr);
        struct tm lt {};
        localtime_r(&now, &lt);
        year = lt.tm_year + 1900;
    } else {
        // Digits only and at most four, so the conversion cannot overflow. A short year such as
        // "24" passes here and is refused by the range check in sunSvgText.
        if (y.size() > 4 || y.find_first_not_of("0123456789") != std::string::npos)
            throw HttpError(400, "Malformed year '" + y + "'.");
        year = (int)s2i(y);
    }
    HttpResponse r;
    r.type = "image/svg+xml";
    // The XML declaration is added for the image served on its own; sunSvgText returns the bare
    // svg element.
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + sunSvgText(who, node, year) + "\n";
    return r;
}

}  // namespace daqweb
