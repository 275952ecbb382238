// Detector health rules (health.h) and the controller's part: the stored thresholds, the rules
// run on each data message per zone, the zone attribute HEALTH, the zones' bad quality, events
// and messages on set and clear, and the operator's forcing of a zone.
#include "health.h"

#include <cerrno>
#include <cstdlib>

#include "rtms_module.h"

namespace RTMSMODULE {

namespace {
// Indexed by HealthRule, so the order here must follow the enum: a swapped pair would report one
// rule under another's name in HEALTH, in the messages and in the events.
const char* const kRuleNames[kHealthRules] = {"no_hits", "chatter", "locked_on", "no_change",
                                              "occupancy_spike"};
constexpr int kSetMax = 604800, kClearMax = 86400;  // a week, a day
constexpr int kJump = 250;                          // 25 %, in tenths of a percent
constexpr int kFull = 1000;                         // 100 %
const char* kEventSource = "RTMS/";
}  // namespace

// Also in HealthRule order. Each default goes through parseHealthField in the HealthCfg
// constructor, so it must satisfy its own ranges, or building any HealthCfg would throw.
const HealthField kHealthFields[kHealthRules] = {
    {"HNOHITS", "Health: no hits, volume 0 longer than (s) : clear after (s)", "14400:300", false, 0, 0},
    {"HCHATTER", "Health: chatter, vehicles per 30 s above : longer than (s) : clear after (s)", "40:300:300",
     true, 1, 10000},
    {"HLOCKED", "Health: locked on, occupancy 100 % longer than (s) : clear after (s)", "120:60", false, 0,
     0},
    {"HNOCHANGE", "Health: no change, occupancy unchanged longer than (s) : clear after (s)", "86400:300",
     false, 0, 0},
    {"HSPIKE", "Health: occupancy spikes, jumps of 25 % : within (s) : clear after (s)", "3:300:600", true, 2,
     1000},
};

const char* healthRuleName(int rule) { return rule >= 0 && rule < kHealthRules ? kRuleNames[rule] : ""; }

HealthCfg::HealthCfg() {
    for (int r = 0; r < kHealthRules; r++) rule[r] = parseHealthField(r, kHealthFields[r].def);
}

// Splits the text at the colons into whole numbers, then checks their number and finally their
// ranges. Nothing is stored before the checks pass, so a refused text leaves the caller's rule as
// it was.
HealthCfg::Rule parseHealthField(int r, const std::string& text) {
    const HealthField& f = kHealthFields[r];
    auto refuse = [&]() -> TError {
        if (f.counted)
            return TError(f.id,
                          "Field '%s' wants count:set:clear, the count %d to %d, the set time 1 to %d s, the "
                          "clear time 0 to %d s, not '%s'.",
                          f.id, f.countMin, f.countMax, kSetMax, kClearMax, text.c_str());
        return TError(
            f.id, "Field '%s' wants set:clear, the set time 1 to %d s, the clear time 0 to %d s, not '%s'.",
            f.id, kSetMax, kClearMax, text.c_str());
    };
    std::vector<long> parts;
    size_t pos = 0;
    while (true) {
        size_t e = text.find(':', pos);
        std::string p = text.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        char* end = nullptr;
        errno = 0;
        // The digit test comes first because strtol itself would accept a sign or leading blanks.
        // An empty part, as after the colon in "120:", also becomes -1 and is refused.
        long v = p.empty() || !isdigit((unsigned char)p[0]) ? -1 : strtol(p.c_str(), &end, 10);
        if (v < 0 || (end && *end) || errno == ERANGE) throw refuse();
        parts.push_back(v);
        if (e == std::string::npos) break;
        pos = e + 1;
    }
    // Must precede the range checks, which index the parts without looking at the size again.
    if (parts.size() != (f.counted ? 3u : 2u)) throw refuse();
    HealthCfg::Rule out;
    size_t i = 0;
    if (f.counted) out.count = (int)parts[i++];
    if (f.counted && (out.count < f.countMin || out.count > f.countMax)) throw refuse();
    // With a count, i is now 1: "40:300:300" gives count 40, then set and clear 300. A clear time
    // of 0 is allowed, a set time of 0 is not.
    if (parts[i] < 1 || parts[i] > kSetMax || parts[i + 1] > kClearMax) throw refuse();
    out.setT = (int)parts[i];
    out.clearT = (int)parts[i + 1];
    return out;
}

// ---- ZoneHealth ----

bool ZoneHealth::advance(State& s, bool cond, time_t condFrom, time_t from, time_t t, int setT, int clearT) {
    // Both comparisons are strict. With a set time of 14400 s and messages every 60 s, the first
    // message already counts 60 s, the 240th reaches exactly 14400 and does not set, the 241st
    // does.
    if (cond) {
        // One message with the condition back ends the quiet run, so the clear time has to pass
        // without a break.
        s.clearFrom = 0;
        if (!s.condFrom) s.condFrom = condFrom;
        if (!s.active && t - s.condFrom > setT) return s.active = true;
        return false;
    }
    s.condFrom = 0;
    if (!s.active) return false;
    // The quiet run starts where this message's period starts: with a clear time of 300 s and 60 s
    // messages, the sixth quiet message (360 s) clears.
    if (!s.clearFrom) s.clearFrom = from;
    if (t - s.clearFrom > clearT) {
        s.active = false;
        s.clearFrom = 0;
        return true;
    }
    return false;
}

unsigned ZoneHealth::step(const HealthCfg& cfg, time_t t, int period, int64_t volume, int64_t occupancy) {
    // Keeps the covered span at least one second, so a message's run starts before its own time.
    if (period < 1) period = 1;
    time_t from = t - period;
    unsigned changed = 0;
    auto rule = [&](int r, bool cond, time_t start) {
        if (advance(mRule[r], cond, start, from, t, cfg.rule[r].setT, cfg.rule[r].clearT)) changed |= 1u << r;
    };
    rule(RuleNoHits, volume == 0, from);
    // Both sides are multiplied out to avoid a rounding division. At count 40 and a 60 s period,
    // 80 vehicles give 2400 against 2400 and do not count as chatter; 81 give 2430 and do.
    rule(RuleChatter, volume * 30 > (int64_t)cfg.rule[RuleChatter].count * period, from);
    rule(RuleLockedOn, occupancy >= kFull, from);
    // The same value since the previous message: the run began with that message's period.
    rule(RuleNoChange, occupancy > 0 && occupancy == mPrevOcc, from - period);

    // Spikes: jumps within the window; set at the count, clear after a quiet clear time.
    const HealthCfg::Rule& sp = cfg.rule[RuleSpike];
    // The previous occupancy is -1 until a first message was seen, so that message can never count
    // as a jump.
    if (mPrevOcc >= 0 && (occupancy - mPrevOcc >= kJump || mPrevOcc - occupancy >= kJump)) {
        mJumps.push_back(t);
        mLastJump = t;
    }
    size_t old = 0;
    while (old < mJumps.size() && mJumps[old] <= t - sp.setT) old++;
    // The times are appended in message order, so the expired ones stand at the front. With a
    // window of 300 s at t = 1000, a jump at 700 is dropped and one at 701 stays.
    mJumps.erase(mJumps.begin(), mJumps.begin() + old);
    State& s = mRule[RuleSpike];
    // The last jump is kept apart from the list because the clear time may be longer than the
    // window, when the list is already empty.
    if (!s.active && (int)mJumps.size() >= sp.count) {
        s.active = true;
        changed |= 1u << RuleSpike;
    } else if (s.active && t - mLastJump > sp.clearT) {
        s.active = false;
        changed |= 1u << RuleSpike;
    }
    // Stays last: the no-change and spike rules above both compare with the previous message's
    // value.
    mPrevOcc = occupancy;
    return changed;
}

unsigned ZoneHealth::activeMask() const {
    unsigned m = 0;
    for (int r = 0; r < kHealthRules; r++)
        if (mRule[r].active) m |= 1u << r;
    return m;
}

void ZoneHealth::reset() { *this = ZoneHealth(); }

// ---- The controller's part ----

void rtmsContr::addHealthFields(TElem& el) {
    for (const HealthField& f : kHealthFields)
        el.fldAdd(new TFld(f.id, mod->I18N(f.descr), TFld::String, TFld::NoFlag, "20", f.def));
}

void rtmsContr::healthCfgChange(TCfg& co) {
    for (int r = 0; r < kHealthRules; r++)
        if (co.name() == kHealthFields[r].id) {
            parseHealthField(r, co.getS());  // a refusal puts the old value back
            // Reached only when the text was accepted, as a refusal leaves by exception.
            healthCfgGen++;
        }
    // These two are read by loadHealthCfg along with the rules, so they share the generation
    // counter.
    if (co.name() == "CLKWARN" || co.name() == "CLKSET") healthCfgGen++;
}

void rtmsContr::loadHealthCfg() {
    // Starts from the defaults; a field that fails to parse keeps its own default without
    // affecting the other rules.
    HealthCfg c;
    for (int r = 0; r < kHealthRules; r++) {
        try {
            c.rule[r] = parseHealthField(r, cfg(kHealthFields[r].id).getS());
        } catch (TError& e) {
            // A stored value written by hand: the default holds, and the operator is told.
            Mess->put(nodePath().c_str(), TMess::Warning, "%s; the default '%s' holds.", e.mess.c_str(),
                      kHealthFields[r].def);
        }
    }
    healthCfg = c;
    clkWarn = (int)cfg("CLKWARN").getI();
    clkSet = (int)cfg("CLKSET").getI();
}

// A forced state hides the rules; otherwise active rules are joined in enum order, such as
// "no_hits,locked_on". The zone is used as an index unchecked, so the caller must have checked it.
std::string rtmsContr::healthText(int zone) const {
    int f = zoneForce[zone];
    if (f == ForceGood) return "forced_good";
    if (f == ForceFailed) return "forced_failed";
    std::string out;
    unsigned m = zoneHealth[zone].activeMask();
    for (int r = 0; r < kHealthRules; r++)
        if (m & (1u << r)) out += (out.empty() ? "" : ",") + std::string(kRuleNames[r]);
    return out.empty() ? "ok" : out;
}

void rtmsContr::healthEvent(const std::string& zone, const char* code, const std::string& rule,
                            const std::string& text) {
    AutoHD<TSpecial> ev = SYS->special().at().nodeAt("RAZIDArozov", 0, '.', 0, true);
    if (ev.freeStat()) return;
    std::vector<TVariant> rec{kEventSource + id(), std::string("health"), std::string(code), zone, rule, text,
                              std::string("")};
    // An exception stops here, so a failed event does not keep the remaining rules and zones from
    // being judged.
    try {
        // Posted, not written in this task: the health rules of every controller may change in
        // the same second, and no task should wait for the station file's commit.
        ev.at().objFuncCall("eventPost", rec, "root");
    } catch (TError& err) {
        Mess->put(nodePath().c_str(), TMess::Error, "The health event of %s is not written: %s", zone.c_str(),
                  err.mess.c_str());
    }
}

void rtmsContr::zoneHealthWrite(int zone, TParamContr& prm, TVal* health, int64_t tm) {
    // A zone forced good keeps good quality whatever the rules hold.
    prm.setQualityBad(zoneForce[zone] == ForceFailed ||
                      (zoneForce[zone] == ForceAuto && zoneHealth[zone].activeMask() != 0));
    if (health) health->setS(healthText(zone), tm, true);
}

void rtmsContr::healthMessage(int zone, TParamContr& prm, TVal* health, time_t t, int64_t volume,
                              int64_t occupancy) {
    // The number indexes the per-zone arrays, hence the bounds before any access.
    if (zone < 1 || zone > kMaxZones || !qualityChecks) return;
    if (zoneForce[zone] != ForceAuto) return;
    unsigned changed = zoneHealth[zone].step(healthCfg, t, msPeriod, volume, occupancy);
    std::string zid = prm.id();
    for (int r = 0; r < kHealthRules; r++) {
        if (!(changed & (1u << r))) continue;
        bool on = zoneHealth[zone].active(r);
        std::string text =
            TSYS::strMess("%s: %s %s (volume %lld, occupancy %.1f %%)", zid.c_str(), kRuleNames[r],
                          on ? "set" : "cleared", (long long)volume, occupancy / 10.0);
        // A notice: the events journal carries it to whoever watches the detectors.
        Mess->put(nodePath().c_str(), TMess::Notice, "Detector health %s", text.c_str());
        healthEvent(zid, on ? "health_set" : "health_clear", kRuleNames[r], text);
    }
    // The second condition writes "ok" on the first message, before any rule has changed. The time
    // is widened before it is scaled from seconds to microseconds.
    if (changed || (health && !health->time())) zoneHealthWrite(zone, prm, health, (int64_t)t * 1000000);
}

int rtmsContr::forceHealth(const std::string& zone, const std::string& mode) {
    int n = zone.compare(0, 4, "ZONE") == 0 ? (int)s2i(zone.substr(4)) : 0;
    // Rebuilding the name rejects other spellings of a number: "ZONE07" parses as 7, but "ZONE7"
    // differs from it.
    if (n < 1 || n > kMaxZones || zone != "ZONE" + i2s(n)) return -1;
    int f = mode == "good" ? ForceGood : mode == "failed" ? ForceFailed : mode == "auto" ? ForceAuto : -1;
    if (f < 0) return -2;
    // The data message paths hold this lock while they judge zones, so the reset below cannot fall
    // into the middle of a step.
    MtxAlloc res(enabledPrmsLock, true);
    if (!present(zone)) return -1;
    int was = zoneForce[n].exchange(f);
    // The rule state is forgotten: back to automatic, the rules start from a clean state.
    zoneHealth[n].reset();
    if (f != ForceAuto || was != ForceAuto) {
        AutoHD<TParamContr> prm = at(zone);
        // Giving the zone back to the rules also lifts the bad quality, matching the "ok" written
        // below: after the reset no rule is active.
        prm.at().setQualityBad(f == ForceFailed);
        if (prm.at().vlPresent("HEALTH"))
            prm.at().vlAt("HEALTH").at().setS(f == ForceGood     ? "forced_good"
                                              : f == ForceFailed ? "forced_failed"
                                                                 : "ok",
                                              0, true);
        std::string text = TSYS::strMess("%s: forced %s by the operator", zone.c_str(), mode.c_str());
        Mess->put(nodePath().c_str(), TMess::Notice, "Detector health %s", text.c_str());
        healthEvent(zone,
                    f == ForceAuto   ? "health_auto"
                    : f == ForceGood ? "health_forced_good"
                                     : "health_forced_failed",
                    "operator", text);
    }
    return 0;
}

}  // namespace RTMSMODULE
