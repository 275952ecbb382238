// State at a glance: the word, colour and detail of a controller's state and the quality of a
// value, derived from what the station reports (the enabled and running flags, the status text,
// the RTMS module's status and error codes, a value's own quality and time).
#pragma once

#include <cstdint>
#include <string>

namespace daqweb {

enum class CntrState { Running, Connecting, Stale, Error, Stopped, Disabled };

struct CntrGlance {
    CntrState state = CntrState::Disabled;
    std::string detail;  // why, when the word alone does not say it ("error -3: connection error")
    int errorCode = 0;   // the code of the failure that ended the acquisition, 0 when none
};

// What the controller's state word is:
//   enabled, running  its stored flags as /cntr/st/en_st and /cntr/st/run_st read them;
//   status            its status text (/cntr/st/status);
//   statusCode        an RTMS controller's getStatus() (0 stopped, 1 connecting, 2 receiving,
//                     3 late, 4 ended), -1 where it is not known (another module, or a user who
//                     may not call functions);
//   errorCode         its getError() where known, else 0;
//   awaitsData        a running acquisition controller whose values have no time yet (nothing
//                     received since it started): connecting rather than running.
CntrGlance glanceOf(bool enabled, bool running, const std::string& status, int statusCode = -1,
                    int errorCode = 0, bool awaitsData = false);

const char* stateWord(CntrState s);
// The RTMS module's failure codes (getError) as text; "" for 0.
std::string rtmsErrorText(int code);
// The badge the pages show: <span class="st st-WORD" data-state="NODE">word</span> and the detail.
std::string stateBadge(const CntrGlance& g, const std::string& node);

// A detail of glanceOf (English, as the API gives it) in the page's language.
std::string shownDetail(const std::string& detail);

// A value's quality as the pages show it: the station's own ("good", "stale", "bad") when the
// attribute carries one, else stale when its controller does not acquire fresh values
// (connecting, stale, error, stopped), else good.
std::string valueQuality(const std::string& reported, CntrState cntr, int64_t timeUs);
// "5 s", "3 min", "2 h 5 min", "4 d" (in the page's language): how old a value of time `timeUs` is at
// `nowUs`.
std::string ageText(int64_t timeUs, int64_t nowUs);

}  // namespace daqweb
