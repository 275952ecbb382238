// The emulation: without a sensor, the task fills SETUP and SELF once and every MSPERIOD seconds
// writes one synthetic data message into COMMON and the zones. The traffic model: a density d
// drawn around the set density gives the speed S x (1 - sqrt(d / 140)) (140 is the jam density)
// and the flow d x v vehicles per hour, of which a drawn share are trucks.
#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "rtms_module.h"

namespace RTMSMODULE {

namespace {

void put(TParamContr& prm, const char* attr, int64_t val) {
    if (prm.vlPresent(attr)) prm.vlAt(attr).at().setI(val, 0, true);
}

int clampTo(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

std::string rtmsContr::emulField(int idx) const {
    return TSYS::strSepParse(cfg("EMULATION").getS(), idx, ':');
}

void rtmsContr::setEmulField(int idx, const std::string& v) {
    MtxAlloc res(enabledPrmsLock, true);
    std::string f[5] = {getEmulationMode(), getEmulationSpeed(), getEmulationDensity(),
                        getEmulationDensityD(), getEmulationTrucks()};
    f[idx] = v;
    cfg("EMULATION").setS(f[0] + ":" + f[1] + ":" + f[2] + ":" + f[3] + ":" + f[4]);
    modif();
}

void rtmsContr::setEmulationMode(const std::string& v) { setEmulField(0, v.substr(0, 1)); }

int rtmsContr::doEmulationSetup() {
    MtxAlloc res(enabledPrmsLock, true);
    if (!present("SETUP")) {
        Mess->put(nodePath().c_str(), TMess::Error, "%s", mod->I18N("Emulation: error SETUP parameter"));
        return -1;
    }
    AutoHD<TParamContr> prm = at("SETUP");
    TParamContr& p = prm.at();
    put(p, "ID", cfg("IDRTMS").getI());
    put(p, "ZONES", cfg("ZONES").getI());
    put(p, "PERIOD", cfg("MSPERIOD").getI());
    put(p, "SENS", -1);
    put(p, "CLASSES", cfg("CLASSES").getI());
    put(p, "GAP", getGAPI());
    put(p, "HEADWAY", getHeadwayI());
    put(p, "SPEED85", getSpeed85I());
    for (const char* a : {"S1FLAG", "S1BAUD", "S2FLAG", "S2BAUD", "PROP"}) put(p, a, -1);
    return 0;
}

int rtmsContr::doEmulationSelf() {
    MtxAlloc res(enabledPrmsLock, true);
    if (!present("SELF")) {
        Mess->put(nodePath().c_str(), TMess::Error, "%s", mod->I18N("Emulation: error SELF TEST parameter"));
        return -1;
    }
    AutoHD<TParamContr> prm = at("SELF");
    TParamContr& p = prm.at();
    put(p, "ID", cfg("IDRTMS").getI());
    for (const char* a : {"RESULT", "AMPLIFIER", "MICROWAVE", "PROG_MEM", "FLASH_MEM", "RT_CLOCK", "RAM_MEM",
                          "POWER", "DIGITAL", "VAR_GAIN", "FPGA"})
        put(p, a, 0);
    for (const char* a : {"MCU_REV", "MCU_BUILD", "MCU_CHK", "DSP_CHK", "FPGA_REL"}) put(p, a, -1);
    return 0;
}

int rtmsContr::doEmulation() {
    Mess->put(nodePath().c_str(), TMess::Info, "%s", mod->I18N("Emulation data update"));
    lastDataTime = TSYS::sysTm();

    MtxAlloc res(enabledPrmsLock, true);
    // The message's values reach the archive store (and a link to a centre) together, in one
    // hand-over, as a sensor's do; the batch ends before the health rules' events.
    std::optional<TVal::WriteBatch> batch;
    batch.emplace();
    if (!present("COMMON")) {
        Mess->put(nodePath().c_str(), TMess::Error, "%s", mod->I18N("Emulation: error COMMON parameter"));
        return -1;
    }
    int64_t period = cfg("MSPERIOD").getI();
    // The attributes are found by name once per task, as a sensor's messages find them
    // (findDataTargets), and found again when a parameter is no longer the one they were found
    // in (deleted, made anew): a parameter is still looked up each message, so a missing one is
    // skipped as before.
    auto stale = [](const PrmTargets& t, TParamContr& now) {
        return t.prm.freeStat() || &t.prm.at() != &now;
    };
    AutoHD<TParamContr> common = at("COMMON");
    if (!dataTargets || stale(dataTargets->common, common.at())) findDataTargets();
    {
        PrmTargets& c = dataTargets->common;
        c.put(CmId, cfg("IDRTMS").getI());
        if (TVal* num = c.val[CmNumber]) {
            TVariant cur = num->get();
            int64_t number = (cur.isEVal() ? 0 : cur.getI()) + 1;
            c.put(CmNumber, number == 256 ? 0 : number);
        }
        c.put(CmZones, cfg("ZONES").getI());
        c.put(CmClasses, cfg("CLASSES").getI());
        c.put(CmGap, getGAPI());
        c.put(CmHeadway, getHeadwayI());
        c.put(CmSpeed85, getSpeed85I());
        c.put(CmPeriod, period);
        c.put(CmVolt, 240);
        c.put(CmTimeLoad, lastDataTime);
    }

    // The figures come from a stored text or a set request that the page's ranges do not
    // bound, so they are brought into the model's ranges first: a range whose low end is above
    // its high end is never handed to a distribution.
    int speed = getEmulationSpeedI();
    int density = clampTo(getEmulationDensityI(), 0, 140);
    int deviation = std::max(0, getEmulationDensityDI());
    int trucks = clampTo(getEmulationTrucksI(), 0, 100);
    // One generator per task thread, seeded once: opening the system's random source for every
    // message costs more than drawing all of the message's figures.
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> dDist(std::max(0, density - deviation),
                                             std::min(140, density + deviation));
    std::uniform_int_distribution<int> tDist(std::max(0, trucks - 20), std::min(100, trucks + 20));

    int zones = zonesSetting();
    // The health rules judge the zones once all of the message's values are written: a rule that
    // changes writes an event to the station file, and the zones after it must not wait for that.
    struct Judged {
        int n;
        AutoHD<TParamContr> prm;  // keeps the parameter, and so its HEALTH attribute
        TVal* health;
        int64_t volume;
        int occupancy;
    };
    std::vector<Judged> judge;
    judge.reserve(size_t(std::max(zones, 0)));
    for (int n = 1; n <= zones; n++) {
        int d = dDist(gen);
        int v = (int)(speed * (1 - std::sqrt(d / 140.0)));
        int64_t q = (int64_t)(int32_t)(d * v) * period / 3600;
        int o = d * 8;
        int p = tDist(gen);
        int64_t t = p * q / 100;
        int64_t s = q - t;
        std::string id = "ZONE" + i2s(n);
        if (!present(id)) continue;
        AutoHD<TParamContr> prm = at(id);
        if (size_t(n) > dataTargets->zone.size() || stale(dataTargets->zone[size_t(n) - 1], prm.at()))
            findDataTargets();
        if (size_t(n) > dataTargets->zone.size() || stale(dataTargets->zone[size_t(n) - 1], prm.at()))
            continue;
        PrmTargets& z = dataTargets->zone[size_t(n) - 1];
        z.put(ZnNumber, n);
        z.put(ZnVolume, q);
        z.put(ZnSmall, s);
        for (int i : {ZnRegular, ZnMedium, ZnLarge}) z.put(i, 0);
        z.put(ZnTruck, t);
        z.put(ZnExlarge, 0);
        z.put(ZnOccupancy, o);
        z.put(ZnSpeed, v);
        for (int i : {ZnGap, ZnHeadway, ZnSpeed85}) z.put(i, -1);
        judge.push_back({n, prm, z.val[ZnHealth], q, o});
    }
    batch.reset();
    for (Judged& j : judge) healthMessage(j.n, j.prm.at(), j.health, lastDataTime, j.volume, j.occupancy);
    return 1;
}

}  // namespace RTMSMODULE
