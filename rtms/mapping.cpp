// The data mapping: a decoded setup answer, self-test answer or complete data message of the
// connection object is copied into the attributes of SETUP, SELF, COMMON and the zones. Values
// pass as rtmsDataInt gives them; an attribute the configuration did not create is skipped.
#include "rtms_module.h"

namespace RTMSMODULE {

namespace {

struct Row {
    const char* attr;
    const char* key;
};

// A system write of an integer at "now"; absent attributes are skipped silently.
void put(TParamContr& prm, const char* attr, int64_t val) {
    if (prm.vlPresent(attr)) prm.vlAt(attr).at().setI(val, 0, true);
}

const Row kSetupRows[] = {
    {"ID", "id"},           {"ZONES", "zones"},   {"PERIOD", "period"},   {"SENS", "sens"},
    {"CLASSES", "classes"}, {"GAP", "gap"},       {"HEADWAY", "headway"}, {"SPEED85", "speed85"},
    {"S1FLAG", "s1flag"},   {"S1BAUD", "s1baud"}, {"S2FLAG", "s2flag"},   {"S2BAUD", "s2baud"},
    {"PROP", "prop"},
};

const Row kSelfRows[] = {
    {"ID", "id"},
    {"RESULT", "result"},
    {"AMPLIFIER", "amplifier"},
    {"MICROWAVE", "microwave"},
    {"PROG_MEM", "prog mem"},
    {"FLASH_MEM", "flash mem"},
    {"RT_CLOCK", "rt clock"},
    {"RAM_MEM", "ram mem"},
    {"POWER", "power"},
    {"DIGITAL", "digital"},
    {"VAR_GAIN", "var gain"},
    {"FPGA", "fpga"},
    {"MCU_REV", "MCU Rev"},
    {"MCU_BUILD", "MCU Build"},
    {"MCU_CHK", "MCU Chk"},
    {"DSP_CHK", "DSP Chk"},
    {"FPGA_REL", "FPGA Rel"},
};

const Row kCommonRows[] = {
    {"ID", "id"},           {"NUMBER", "number"}, {"ZONES", "zones"},
    {"CLASSES", "classes"}, {"GAP", "gap"},       {"HEADWAY", "headway"},
    {"SPEED85", "speed85"}, {"PERIOD", "period"}, {"VOLT", "volt"},
};

// Zone attributes and the data vector each one reads.
const Row kZoneRows[] = {
    {"VOLUME", "volume"}, {"SMALL", "class0"}, {"REGULAR", "class1"},  {"MEDIUM", "class2"},
    {"LARGE", "class3"},  {"TRUCK", "class4"}, {"EXLARGE", "class5"},  {"OCCUPANCY", "occupancy"},
    {"SPEED", "speed"},   {"GAP", "gap"},      {"HEADWAY", "headway"}, {"SPEED85", "speed85"},
};

}  // namespace

int rtmsContr::doSetSetup() {
    MtxAlloc res(enabledPrmsLock, true);
    if (!present("SETUP") || !rtmsConn) {
        Mess->put(nodePath().c_str(), TMess::Error, "%s", mod->I18N("Work: error SETUP parameter"));
        return -1;
    }
    AutoHD<TParamContr> prm = at("SETUP");
    for (const Row& r : kSetupRows) put(prm.at(), r.attr, rtmsConn->rtmsDataInt("setup", r.key));
    return 0;
}

int rtmsContr::doSetSelf() {
    MtxAlloc res(enabledPrmsLock, true);
    if (!present("SELF") || !rtmsConn) {
        Mess->put(nodePath().c_str(), TMess::Error, "%s", mod->I18N("Work: error SELF TEST parameter"));
        return -1;
    }
    AutoHD<TParamContr> prm = at("SELF");
    for (const Row& r : kSelfRows) put(prm.at(), r.attr, rtmsConn->rtmsDataInt("self", r.key));
    return 0;
}

int rtmsContr::doSetData() {
    MtxAlloc res(enabledPrmsLock, true);
    if (!present("COMMON") || !rtmsConn) {
        Mess->put(nodePath().c_str(), TMess::Error, "%s", mod->I18N("Work: error COMMON parameter"));
        return -1;
    }
    AutoHD<TParamContr> common = at("COMMON");
    for (const Row& r : kCommonRows) put(common.at(), r.attr, rtmsConn->rtmsDataInt("head", r.key));
    put(common.at(), "TIME_LOAD", lastDataTime);

    // The zones of the message being completed, not the ZONES setting.
    int zones = rtmsConn->rtmsDataInt("head", "zones");
    for (int n = 1; n <= zones; n++) {
        std::string id = "ZONE" + i2s(n);
        if (!present(id)) continue;
        AutoHD<TParamContr> zone = at(id);
        std::string idx = i2s(n - 1);
        put(zone.at(), "NUMBER", n);
        for (const Row& r : kZoneRows) put(zone.at(), r.attr, rtmsConn->rtmsDataInt(r.key, idx.c_str()));
    }
    return 0;
}

}  // namespace RTMSMODULE
