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

// Zone attributes, the data vector each one reads and the frame type that fills it (class 0 is
// derived from volume and the class frames).
struct ZoneRow {
    const char* attr;
    const char* key;
    int frame;
};
const int kClass0 = 0;
const ZoneRow kZoneRows[] = {
    {"VOLUME", "volume", 0x10},  {"SMALL", "class0", kClass0},     {"REGULAR", "class1", 0x14},
    {"MEDIUM", "class2", 0x15},  {"LARGE", "class3", 0x16},        {"TRUCK", "class4", 0x17},
    {"EXLARGE", "class5", 0x18}, {"OCCUPANCY", "occupancy", 0x11}, {"SPEED", "speed", 0x12},
    {"GAP", "gap", 0x13},        {"HEADWAY", "headway", 0x1E},     {"SPEED85", "speed85", 0x1F},
};

uint16_t bitOf(int frame) { return uint16_t(1u << (frame - 0x10)); }

// The class frames a sensor sends in its class mode: class 4 for 2 classes, classes 2..4 for
// 4, classes 1..5 for 6.
uint16_t classFrames(int classes) {
    switch (classes) {
        case 2:
            return bitOf(0x17);
        case 4:
            return bitOf(0x15) | bitOf(0x16) | bitOf(0x17);
        case 6:
            return bitOf(0x14) | bitOf(0x15) | bitOf(0x16) | bitOf(0x17) | bitOf(0x18);
        default:
            return 0;
    }
}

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

void rtmsContr::PrmTargets::find(rtmsContr& c, const std::string& id, const char* const* names, int n) {
    prm.free();
    for (TVal*& v : val) v = nullptr;
    if (!c.present(id)) return;
    prm = c.at(id);
    // The parameter owns its attributes, and the handle keeps it: the pointers stay valid.
    for (int i = 0; i < n && i < kMax; i++)
        if (names[i] && prm.at().vlPresent(names[i])) val[i] = &prm.at().vlAt(names[i]).at();
}

void rtmsContr::findDataTargets() {
    // The attribute positions (CommonAttr, ZoneAttr) name the rows of the two tables.
    static_assert(sizeof(kCommonRows) / sizeof(kCommonRows[0]) == CmTimeLoad, "COMMON rows and positions");
    static_assert(sizeof(kZoneRows) / sizeof(kZoneRows[0]) == ZnNumber, "zone rows and positions");
    MtxAlloc res(enabledPrmsLock, true);
    auto t = std::make_unique<DataTargets>();
    const char* common[CmCount] = {};
    for (int i = 0; i < CmTimeLoad; i++) common[i] = kCommonRows[i].attr;
    common[CmTimeLoad] = "TIME_LOAD";
    common[CmSkipped] = "SKIPPED";
    common[CmRepeated] = "REPEATED";
    common[CmClockDrift] = "CLOCK_DRIFT";
    common[CmStampFar] = "STAMP_FAR";
    t->common.find(*this, "COMMON", common, CmCount);
    const char* zone[ZnCount] = {};
    for (int i = 0; i < ZnNumber; i++) zone[i] = kZoneRows[i].attr;
    zone[ZnNumber] = "NUMBER";
    zone[ZnHealth] = "HEALTH";
    // A live sensor reports at most 15 zones; every ZONEn that exists is found.
    t->zone.resize(kMaxZones);
    for (int n = 1; n <= kMaxZones; n++) t->zone[n - 1].find(*this, "ZONE" + i2s(n), zone, ZnCount);
    while (!t->zone.empty() && t->zone.back().prm.freeStat()) t->zone.pop_back();
    t->zone.shrink_to_fit();
    dataTargets = std::move(t);
}

int rtmsContr::doSetData() {
    MtxAlloc res(enabledPrmsLock, true);
    if (!dataTargets) findDataTargets();
    PrmTargets& common = dataTargets->common;
    if (common.prm.freeStat() || !rtmsConn) {
        Mess->put(nodePath().c_str(), TMess::Error, "%s", mod->I18N("Work: error COMMON parameter"));
        return -1;
    }
    // A vector whose frame did not come in this message still holds an earlier message's
    // values, and without its own head the message's number and zones are another message's:
    // only what this message carried is written.
    int number = rtmsConn->rtmsDataInt("foot", "number");
    if (!msgHead || msgMixed || number != msgNumber) {
        Mess->put(nodePath().c_str(), TMess::Info, mod->I18N("Data message %d without its head: not used"),
                  number);
        return 0;
    }
    uint16_t classes = classFrames(rtmsConn->rtmsDataInt("head", "classes"));
    uint16_t expected = bitOf(0x10) | bitOf(0x11) | bitOf(0x12) | classes;
    if (rtmsConn->rtmsDataInt("head", "gap") == 1) expected |= bitOf(0x13);
    if (rtmsConn->rtmsDataInt("head", "headway") == 1) expected |= bitOf(0x1E);
    if (rtmsConn->rtmsDataInt("head", "speed85") == 1) expected |= bitOf(0x1F);
    uint16_t missing = expected & ~msgFrames;
    bool class0 = (msgFrames & bitOf(0x10)) && !(missing & classes);
    if (missing) {
        std::string names;
        for (const ZoneRow& r : kZoneRows)
            if (r.frame != kClass0 && (missing & bitOf(r.frame)))
                names += (names.empty() ? "" : ", ") + std::string(r.key);
        Mess->put(nodePath().c_str(), TMess::Info, mod->I18N("Data message %d incomplete, missing: %s"),
                  number, names.c_str());
    }

    // The message's values reach the archives together.
    TVal::WriteBatch batch;
    for (int i = 0; i < CmTimeLoad; i++) common.put(i, rtmsConn->rtmsDataInt("head", kCommonRows[i].key));
    common.put(CmTimeLoad, lastDataTime);
    messageChecks(common, lastDataTime);

    // The zones of the message being completed, not the ZONES setting.
    int zones = rtmsConn->rtmsDataInt("head", "zones");
    for (int n = 1; n <= zones && n <= (int)dataTargets->zone.size(); n++) {
        PrmTargets& zone = dataTargets->zone[n - 1];
        if (zone.prm.freeStat()) continue;
        zone.put(ZnNumber, n);
        for (int i = 0; i < ZnNumber; i++) {
            const ZoneRow& r = kZoneRows[i];
            if (r.frame == kClass0 ? class0 : (msgFrames & bitOf(r.frame)) != 0)
                zone.put(i, rtmsConn->rtmsDataInt(r.key, n - 1));
        }
        // The health rules judge a zone on a message that carried both its volume and occupancy.
        if ((msgFrames & bitOf(0x10)) && (msgFrames & bitOf(0x11)))
            healthMessage(n, zone.prm.at(), zone.val[ZnHealth], lastDataTime, rtmsConn->rtmsDataInt("volume", n - 1),
                          rtmsConn->rtmsDataInt("occupancy", n - 1));
    }
    return 0;
}

}  // namespace RTMSMODULE
