// The parameters an RTMS controller builds at every enable, from ZONES and CLASSES: COMMON,
// ZONE1..ZONEn, SETUP and SELF, each with its fixed attributes. The numeric attributes of COMMON
// and the zones are archived by default (the operator's switch per attribute decides).
#include "rtms_module.h"

namespace RTMSMODULE {

namespace {

struct AttrDef {
    const char* id;
    const char* descr;
    TFld::Type type;
};

const AttrDef kCommon[] = {
    {"ID", "ID RTMS sensor", TFld::Integer},
    {"NUMBER", "Message number", TFld::Integer},
    {"ZONES", "Number zones", TFld::Integer},
    {"CLASSES", "Number classes", TFld::Integer},
    {"GAP", "GAP", TFld::Boolean},
    {"HEADWAY", "Headway", TFld::Boolean},
    {"SPEED85", "Speed 85", TFld::Boolean},
    {"PERIOD", "Messages period", TFld::Integer},
    {"VOLT", "Volt on sensor", TFld::Integer},
    {"TIME_LOAD", "Last time of load data", TFld::Integer},
    {"CLOCK_DRIFT", "Sensor clock minus the station's", TFld::Integer},
    {"SKIPPED", "Message numbers skipped", TFld::Integer},
    {"REPEATED", "Message numbers repeated", TFld::Integer},
    {"STAMP_FAR", "Message stamped more than two periods away", TFld::Boolean},
};

// A zone attribute and the class counts it exists for (bit 0: 2 classes, 1: 4, 2: 6).
struct ZoneAttrDef {
    AttrDef a;
    unsigned classes;
};
constexpr unsigned kAny = 7, k46 = 6, k6 = 4;

const ZoneAttrDef kZone[] = {
    {{"NUMBER", "Number of zone", TFld::Integer}, kAny},
    {{"VOLUME", "Volume of vehicle", TFld::Integer}, kAny},
    {{"SMALL", "Volume of vehicle Small class", TFld::Integer}, kAny},
    {{"REGULAR", "Volume of vehicle Regular class", TFld::Integer}, k6},
    {{"MEDIUM", "Volume of vehicle Medium class", TFld::Integer}, k46},
    {{"LARGE", "Volume of vehicle Large class", TFld::Integer}, k46},
    {{"TRUCK", "Volume of vehicle Truck class", TFld::Integer}, kAny},
    {{"EXLARGE", "Volume of vehicle Extra Large class", TFld::Integer}, k6},
    {{"OCCUPANCY", "Occupancy", TFld::Integer}, kAny},
    {{"SPEED", "Speed", TFld::Integer}, kAny},
    {{"GAP", "Gap", TFld::Integer}, kAny},
    {{"HEADWAY", "Headway", TFld::Integer}, kAny},
    {{"SPEED85", "Speed 85", TFld::Integer}, kAny},
    {{"HEALTH", "Detector health: the active rules, ok or forced", TFld::String}, kAny},
};

const AttrDef kSetup[] = {
    {"ID", "ID RTMS sensor", TFld::Integer},      {"ZONES", "Number zones", TFld::Integer},
    {"PERIOD", "Messages period", TFld::Integer}, {"SENS", "Sensitivity", TFld::Integer},
    {"CLASSES", "Number classes", TFld::Integer}, {"GAP", "GAP", TFld::Boolean},
    {"HEADWAY", "Headway", TFld::Boolean},        {"SPEED85", "Speed 85", TFld::Boolean},
    {"S1FLAG", "Serial 1 flags", TFld::Integer},  {"S1BAUD", "Serial 1 baud", TFld::Integer},
    {"S2FLAG", "Serial 2 flags", TFld::Integer},  {"S2BAUD", "Serial 2 baud", TFld::Integer},
    {"PROP", "Properties", TFld::Integer},
};

const AttrDef kSelf[] = {
    {"ID", "ID RTMS sensor", TFld::Integer},
    {"RESULT", "Result", TFld::Integer},
    {"AMPLIFIER", "Amplifier", TFld::Boolean},
    {"MICROWAVE", "Microwave Module", TFld::Boolean},
    {"PROG_MEM", "Program Memory", TFld::Boolean},
    {"FLASH_MEM", "Flash Memory", TFld::Boolean},
    {"RT_CLOCK", "Real Time Clock", TFld::Boolean},
    {"RAM_MEM", "RAM Memory", TFld::Boolean},
    {"POWER", "Power Supply", TFld::Boolean},
    {"DIGITAL", "Digital Signal Processor", TFld::Boolean},
    {"VAR_GAIN", "Variable Gain Amplifier", TFld::Boolean},
    {"FPGA", "FPGA", TFld::Boolean},
    {"MCU_REV", "MCU firmware version", TFld::Integer},
    {"MCU_BUILD", "MCU firmware build.", TFld::Integer},
    {"MCU_CHK", "MCU firmware checksum", TFld::Integer},
    {"DSP_CHK", "DSP firmware checksum", TFld::Integer},
    {"FPGA_REL", "FPGA release", TFld::Integer},
};

// With `archived`, a numeric attribute keeps its history: each write (one a data message) is
// one archived value. The switches among them (Boolean) and SETUP and SELF are not archived.
void addAttr(TElem& el, const AttrDef& a, bool archived = false) {
    unsigned flg = TFld::NoWrite;
    if (archived && (a.type == TFld::Integer || a.type == TFld::Real)) flg |= TFld::Archive;
    el.fldAdd(new TFld(a.id, mod->I18N(a.descr), a.type, flg));
}

template <size_t N>
void addAttrs(TElem& el, const AttrDef (&defs)[N], bool archived = false) {
    for (const AttrDef& a : defs) addAttr(el, a, archived);
}

}  // namespace

rtmsPrm::rtmsPrm(const std::string& id, TTypeParam* tp) : DAQSkel::PrmSkel<rtmsContr>(id, tp), pEl("") {}

rtmsPrm::~rtmsPrm() { nodeDelAll(); }

void rtmsPrm::postEnable(int flag) {
    TParamContr::postEnable(flag);
    if (!vlElemPresent(&pEl)) vlElemAtt(&pEl);
}

void rtmsPrm::postDisable(int flag) { TParamContr::postDisable(flag); }

void rtmsContr::enable_() {
    delAllPrm();
    // Adds the parameter `id` and fills its element; a parameter the host does not hand back is
    // skipped and the others are still built.
    auto build = [this](const std::string& id, const std::string& name, auto fill) {
        add(id, 0);
        AutoHD<rtmsPrm> prm = at(id);
        if (prm.freeStat()) return;
        prm.at().setName(name);
        fill(prm.at().elem());
        prm.at().setToEnable(true);
    };
    build("COMMON", mod->I18N("Common data"), [](TElem& el) { addAttrs(el, kCommon, true); });
    int zones = zonesSetting();
    int64_t classes = cfg("CLASSES").getI();
    unsigned bit = classes == 6 ? 4 : (classes == 4 ? 2 : 1);  // any other count builds those of 2
    for (int n = 1; n <= zones; n++)
        build("ZONE" + i2s(n), mod->I18N("Zone number ") + i2s(n), [bit](TElem& el) {
            for (const ZoneAttrDef& z : kZone)
                if (z.classes & bit) addAttr(el, z.a, true);
        });
    build("SETUP", mod->I18N("Setup data"), [](TElem& el) { addAttrs(el, kSetup); });
    build("SELF", mod->I18N("Self test"), [](TElem& el) { addAttrs(el, kSelf); });
    applyUnits(false);
}

void rtmsContr::disable_() { delAllPrm(); }

int rtmsContr::zonesSetting() const {
    int64_t z = cfg("ZONES").getI();
    return z < 0 ? 0 : (z > kMaxZones ? kMaxZones : (int)z);
}

}  // namespace RTMSMODULE
