// What the controller checks on every data message beside the values themselves: the sensor's
// clock against the station's (CLOCK_DRIFT, a message past CLKWARN, the optional time set past
// CLKSET at most once an hour, STAMP_FAR for a message stamped more than two periods away), the
// message numbers (SKIPPED, REPEATED, one message per burst), and the values' quality and units
// (stale after two message periods without a message, or when the task ends).
#include <cstdlib>

#include "rtms_module.h"

namespace RTMSMODULE {

namespace {

// Units of the attributes; "" for counts and codes.
struct UnitRow {
    const char* attr;
    const char* unit;
};
const UnitRow kCommonUnits[] = {{"PERIOD", "s"},      {"VOLT", "V"},           {"TIME_LOAD", "s"},
                                {"CLOCK_DRIFT", "s"}, {"SKIPPED", "messages"}, {"REPEATED", "messages"}};
const UnitRow kZoneUnits[] = {{"VOLUME", "vehicles"},  {"SMALL", "vehicles"},  {"REGULAR", "vehicles"},
                              {"MEDIUM", "vehicles"},  {"LARGE", "vehicles"},  {"TRUCK", "vehicles"},
                              {"EXLARGE", "vehicles"}, {"OCCUPANCY", "0.1 %"}, {"GAP", "m"},
                              {"HEADWAY", "s"}};
const UnitRow kSetupUnits[] = {{"PERIOD", "s"}};

template <size_t N>
void setUnits(TParamContr& prm, const UnitRow (&rows)[N]) {
    for (const UnitRow& r : rows)
        if (prm.vlPresent(r.attr)) prm.vlAt(r.attr).at().setUnit(r.unit);
}

}  // namespace

void rtmsContr::applyUnits(bool mph) {
    MtxAlloc res(enabledPrmsLock, true);
    const char* speed = mph ? "mph" : "km/h";
    std::vector<std::string> ls;
    list(ls);
    for (const std::string& id : ls) {
        AutoHD<TParamContr> prm = at(id);
        if (id == "COMMON")
            setUnits(prm.at(), kCommonUnits);
        else if (id == "SETUP")
            setUnits(prm.at(), kSetupUnits);
        else if (id.compare(0, 4, "ZONE") == 0) {
            setUnits(prm.at(), kZoneUnits);
            for (const char* a : {"SPEED", "SPEED85"})
                if (prm.at().vlPresent(a)) prm.at().vlAt(a).at().setUnit(speed);
        }
    }
    mphUnits = mph;
}

void rtmsContr::markStale(int64_t tm) {
    MtxAlloc res(enabledPrmsLock, true);
    std::vector<std::string> ls;
    list(ls);
    for (const std::string& id : ls)
        if (id == "COMMON" || id.compare(0, 4, "ZONE") == 0) at(id).at().vlStaleAll(true, tm, {"HEALTH"});
}

void rtmsContr::qualityPass(time_t now) {
    if (!qualityChecks) return;
    time_t last = lastDataTime;
    // Marked once per silence: a message since the marking (live or emulated) ends it.
    if (!last || msPeriod <= 0 || staleMarkedFor == last) return;
    time_t from = last + 2 * (time_t)msPeriod;
    if (now <= from) return;
    staleMarkedFor = last;
    markStale((int64_t)from * 1000000);
}

void rtmsContr::messageChecks(PrmTargets& common, time_t now) {
    if (!qualityChecks) return;
    int64_t tm = (int64_t)now * 1000000;

    // Message numbers: the sensor counts 0..255 and wraps.
    int number = rtmsConn->rtmsDataInt("head", "number");
    if (lastNumber >= 0) {
        int step = (number - lastNumber + 256) % 256;
        bool odd = step != 1;
        if (step == 0)
            repeatedCount++;
        else if (step > 1)
            skippedCount += step - 1;
        if (odd && !numberBurst)
            Mess->put(nodePath().c_str(), TMess::Notice,
                      mod->I18N("Data message %d after %d: %s (skipped %lld, repeated %lld since the start)"),
                      number, lastNumber, step == 0 ? mod->I18N("repeated") : mod->I18N("messages skipped"),
                      (long long)skippedCount, (long long)repeatedCount);
        numberBurst = odd;
    }
    lastNumber = number;
    common.put(CmSkipped, skippedCount, tm);
    common.put(CmRepeated, repeatedCount, tm);

    // Units follow the message's measurement type (1: English units).
    bool mph = rtmsConn->rtmsDataInt("head", "measure type") == 1;
    if (mph != mphUnits) applyUnits(mph);

    // The sensor's clock (its local time, to the second) against the station's.
    struct tm st {};
    st.tm_sec = rtmsConn->rtmsDataInt("head", "seconds");
    st.tm_min = rtmsConn->rtmsDataInt("head", "minute");
    st.tm_hour = rtmsConn->rtmsDataInt("head", "hour");
    st.tm_mday = rtmsConn->rtmsDataInt("head", "day");
    st.tm_mon = rtmsConn->rtmsDataInt("head", "month") - 1;
    st.tm_year = 100 + rtmsConn->rtmsDataInt("head", "year");
    st.tm_isdst = -1;
    if (st.tm_mon < 0 || st.tm_mon > 11 || st.tm_mday < 1 || st.tm_mday > 31 || st.tm_hour > 23 ||
        st.tm_min > 59 || st.tm_sec > 60)
        return;  // no clock in this message
    time_t sensorT = mktime(&st);
    if (sensorT == (time_t)-1) return;
    int64_t drift = (int64_t)sensorT - now, adrift = drift < 0 ? -drift : drift;
    common.put(CmClockDrift, drift, tm);
    if (clkWarn > 0 && adrift > clkWarn && !driftWarned) {
        driftWarned = true;
        Mess->put(nodePath().c_str(), TMess::Warning,
                  mod->I18N("The sensor's clock is %lld s off the station's (more than %d s)"),
                  (long long)drift, clkWarn);
    } else if (driftWarned && adrift <= clkWarn) {
        driftWarned = false;
        Mess->put(nodePath().c_str(), TMess::Info,
                  mod->I18N("The sensor's clock is %lld s off the station's again"), (long long)drift);
    }
    if (clkSet > 0 && adrift > clkSet && (!lastClockSet || now - lastClockSet >= 3600)) {
        lastClockSet = now;
        rtmsConn->getRequestTime();
        Mess->put(nodePath().c_str(), TMess::Notice,
                  mod->I18N("Setting the sensor's clock: it was %lld s off (more than %d s)"),
                  (long long)drift, clkSet);
    }
    bool far = msPeriod > 0 && adrift > 2 * (int64_t)msPeriod;
    if (TVal* v = common.val[CmStampFar]) v->setB(far, tm, true);
    if (far && !stampWarned)
        Mess->put(
            nodePath().c_str(), TMess::Warning,
            mod->I18N(
                "Data message %d is stamped %lld s away from the station's clock (more than two periods)"),
            number, (long long)drift);
    stampWarned = far;
}

}  // namespace RTMSMODULE
