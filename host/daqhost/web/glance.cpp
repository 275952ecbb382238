// State at a glance: see glance.h.
#include "glance.h"

#include <cstdlib>
#include <cstring>

#include "app.h"
#include "lang.h"

namespace daqweb {

namespace {

// The number after `mark` in `text`, when the text holds the mark.
bool numberAfter(const std::string& text, const char* mark, int& out) {
    size_t p = text.find(mark);
    if (p == std::string::npos) return false;
    const char* s = text.c_str() + p + strlen(mark);
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    // No digits followed the mark, so out keeps the caller's value. strtol accepts a sign, which
    // the negative error codes need.
    if (end == s) return false;
    out = (int)v;
    return true;
}

}  // namespace

// The words are returned in English and only marked for the catalogue. stateBadge builds a CSS
// class from them, so the translation happens where they are shown.
const char* stateWord(CntrState s) {
    switch (s) {
        case CntrState::Running:
            return N_("running");
        case CntrState::Connecting:
            return N_("connecting");
        case CntrState::Stale:
            return N_("stale");
        case CntrState::Error:
            return N_("error");
        case CntrState::Stopped:
            return N_("stopped");
        case CntrState::Disabled:
            return N_("disabled");
    }
    return "";
}

// The texts are also catalogue keys: shownDetail looks them up unchanged, and scriptTexts collects
// those for codes -20 to -1. A code outside that range needs the loop there widened. Unlisted
// codes, positive ones included, give "failure".
std::string rtmsErrorText(int code) {
    switch (code) {
        case 0:
            return "";
        case -1:
            return N_("socket not initialised: the sensor's host name did not resolve");
        case -2:
            return N_("the socket could not be made");
        case -3:
            return N_("connection error: the sensor does not answer at its address");
        case -5:
            return N_("unknown error");
        case -6:
            return N_("a step of the acquisition failed");
        case -8:
            return N_("reconnection refused: the reconnect window has passed");
        case -9:
            return N_("the sensor disconnected");
        case -10:
            return N_("device configuration: no setup answer within 15 s");
        case -11:
            return N_("the address lacks a host or a port");
        case -12:
            return N_("data messages lost past the error count");
        case -13:
            return N_("a COMMON, SETUP or SELF parameter is missing");
        case -14:
            return N_("a host error ended the acquisition");
    }
    return N_("failure");
}

CntrGlance glanceOf(bool enabled, bool running, const std::string& status, int statusCode, int errorCode,
                    bool awaitsData) {
    // The order of the tests below is the precedence: disabled, ended, stopped, stale, connecting,
    // running. A failed acquisition that no longer runs therefore shows as an error and not as
    // merely stopped.
    CntrGlance g;
    int code = 0;
    // The text of an acquisition that ended by itself names the failure's code.
    bool ended = statusCode == 4 || numberAfter(status, "ended with the error ", code);
    // Status code 4 ends the test above before the text is searched, so the number has to come
    // from errorCode.
    if (statusCode == 4 && errorCode) code = errorCode;
    if (!enabled) {
        g.state = CntrState::Disabled;
    } else if (ended) {
        g.state = CntrState::Error;
        g.errorCode = code;
        g.detail = "error " + std::to_string(code) + (code ? ": " + rtmsErrorText(code) : std::string());
    } else if (!running) {
        g.state = CntrState::Stopped;
    } else if (statusCode == 3 || status.find("No data message for") != std::string::npos) {
        g.state = CntrState::Stale;
        size_t p = status.find("No data message for");
        if (p != std::string::npos) {
            size_t e = status.find(". ", p);
            // The 20 skips the phrase and the space after it, and the detail ends before the next
            // ". ". "No data message for 12 s. Waiting" gives "no data message for 12 s"; without
            // a ". " the rest of the text is taken.
            g.detail = "no data message for " +
                       status.substr(p + 20, e == std::string::npos ? std::string::npos : e - p - 20);
        } else
            g.detail = N_("no data message in time");
    } else if (statusCode == 1 || (statusCode < 0 && awaitsData)) {
        // awaitsData counts only while the status code is unknown; a reported 2 means running even
        // if no value has a time yet.
        g.state = CntrState::Connecting;
    } else
        g.state = CntrState::Running;
    return g;
}

std::string shownDetail(const std::string& d) {
    // The forms glanceOf writes: "error N: text", "no data message for ...", or a message as it is.
    int code = 0;
    if (d.compare(0, 6, "error ") == 0 && numberAfter(d, "error ", code)) {
        // The first ": " ends the number, and the failure text may hold another one. "error -3:
        // connection error: ..." is split after -3, so the whole failure text is looked up as one
        // key.
        size_t colon = d.find(": ");
        return trf("error %s", {std::to_string(code)}) +
               (colon == std::string::npos ? std::string()
                                           : std::string(": ") + tr(d.substr(colon + 2).c_str()));
    }
    // The 20 is the length of the prefix with its trailing space. The fixed "no data message in
    // time" does not match and is translated whole below.
    if (d.compare(0, 20, "no data message for ") == 0) return trf("no data message for %s", {d.substr(20)});
    return tr(d.c_str());
}

std::string stateBadge(const CntrGlance& g, const std::string& node) {
    // The English word goes into the class, so styling does not depend on the page's language;
    // only the visible text is translated.
    std::string w = stateWord(g.state);
    return "<span class=\"glance\" data-state=\"" + html(node) + "\"><span class=\"st st-" + w + "\">" +
           html(tr(w.c_str())) + "</span>" +
           (g.detail.empty() ? std::string()
                             : " <span class=\"st-detail\">" + html(shownDetail(g.detail)) + "</span>") +
           "</span>";
}

std::string valueQuality(const std::string& reported, CntrState cntr, int64_t timeUs) {
    if (reported == "good" || reported == "stale" || reported == "bad") return reported;
    // A value without a time counts as good whatever its controller's state, so this test has to
    // come before the switch.
    if (!timeUs) return "good";
    // Without a default branch, compilers can warn when a new state is not handled here.
    switch (cntr) {
        case CntrState::Running:
            return "good";
        case CntrState::Disabled:
        case CntrState::Connecting:
        case CntrState::Stale:
        case CntrState::Error:
        case CntrState::Stopped:
            return "stale";
    }
    return "good";
}

std::string ageText(int64_t timeUs, int64_t nowUs) {
    int64_t s = (nowUs - timeUs) / 1000000;
    // A value stamped ahead of nowUs shows as 0 s old.
    if (s < 0) s = 0;
    // Each unit starts at two of its own, so small counts stay precise: 119 gives "119 s", 150
    // gives "2 min", 7500 gives "2 h 5 min" and 172800 gives "2 d". Remainders are dropped.
    if (s < 120) return trf("%s s", {std::to_string(s)});
    if (s < 7200) return trf("%s min", {std::to_string(s / 60)});
    if (s < 172800) return trf("%s h %s min", {std::to_string(s / 3600), std::to_string(s % 3600 / 60)});
    return trf("%s d", {std::to_string(s / 86400)});
}

}  // namespace daqweb
