// Detector health rules of one zone, judged on each data message from its volume and occupancy
// (the sensor gives occupancy in tenths of a percent: 1000 is 100 %). Every threshold is in
// seconds of message time, so the rules mean the same at any message period; a message covers
// the period before it, so a run of n messages covers n periods.
//
// - no hits:   volume 0 for longer than T;
// - chatter:   more than N vehicles per 30 s (the message's volume scaled to 30 s) for longer than T;
// - locked on: occupancy 100 % (1000) or more for longer than T;
// - no change: occupancy above 0 and the same value for longer than T;
// - spike:     N or more jumps of occupancy by 25 % (250) or more between messages within T s.
//
// Each rule sets when its condition has held longer than its set time and clears when the
// condition has been absent longer than its clear time (for the spike rule: no jump for longer
// than the clear time). Plain C++: the controller keeps one per zone on its task thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>
#include <string>

namespace RTMSMODULE {

enum HealthRule { RuleNoHits = 0, RuleChatter, RuleLockedOn, RuleNoChange, RuleSpike, kHealthRules };

// The rule's name in HEALTH, in events and messages.
const char* healthRuleName(int rule);

struct HealthCfg {
    // Per rule: the count (vehicles per 30 s for chatter, jumps for spike; unused otherwise), the
    // set time and the clear time, in seconds.
    struct Rule {
        int count = 0, setT = 0, clearT = 0;
    } rule[kHealthRules];
    HealthCfg();
};

// The stored settings of the rules: field, its description, default, whether it carries a count.
struct HealthField {
    const char* id;
    const char* descr;
    const char* def;
    bool counted;
    int countMin, countMax;
};
extern const HealthField kHealthFields[kHealthRules];
// Reads "count:set:clear" (or "set:clear") of a rule; TError naming the field and the ranges
// when a part is missing, not a whole number, or outside its range.
HealthCfg::Rule parseHealthField(int rule, const std::string& text);

class ZoneHealth {
public:
    // One data message at `t` (station time, seconds) covering `period` seconds. Returns the
    // rules whose state changed, as bits (1 << rule); active() tells which way.
    unsigned step(const HealthCfg& cfg, time_t t, int period, int64_t volume, int64_t occupancy);
    bool active(int rule) const { return mRule[rule].active; }
    unsigned activeMask() const;
    // Forgets every rule's state (an operator forced the zone, the task started anew).
    void reset();

private:
    struct State {
        bool active = false;
        time_t condFrom = 0;   // the condition holds since (0: it does not)
        time_t clearFrom = 0;  // the condition is absent since, while active (0: not yet)
    } mRule[kHealthRules];
    int64_t mPrevOcc = -1;
    // Times of occupancy jumps within the spike window: a few at most. A vector, not a deque: an
    // empty deque still takes over half a kilobyte, and a controller has a ZoneHealth per zone.
    std::vector<time_t> mJumps;
    time_t mLastJump = 0;
    // Moves one rule on: `cond` is whether its condition holds in this message, which covers
    // `from` to `t`; a condition that begins now counts from `condFrom`.
    bool advance(State& s, bool cond, time_t condFrom, time_t from, time_t t, int setT, int clearT);
};

}  // namespace RTMSMODULE
