// Named-field reader of the decoded records and data vectors.
//
// Record names match whole, ignoring case. Keys and vector names match by
// prefix ignoring case: an argument matches a key when its first characters,
// as many as the key has, equal the key ("ID", "Id" and "idx" all match "id").
// Keys are tried in a fixed order and the first match wins, which is why
// "day week" comes before "day" and "speed85" before "speed".
//
// Record names are not matched by prefix: "headway" would otherwise be taken
// for the record "head" and its vector could never be read by index text.
#include <cstring>

#include "rtms_os.h"

namespace RTMS {

using namespace frame;

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// arg starts with key, ignoring case.
bool matchPrefix(const char *arg, const char *key) {
    for (; *key; ++arg, ++key)
        if (*arg == '\0' || lower(*arg) != lower(*key)) return false;
    return true;
}

// arg equals name, ignoring case.
bool matchWhole(const char *arg, const char *name) {
    return matchPrefix(arg, name) && arg[std::strlen(name)] == '\0';
}

int bit(unsigned value, unsigned n) { return int((value >> n) & 1u); }

template <class R>
struct Field {
    const char *key;
    int (*get)(const R &);
};

template <class R, size_t K>
int lookup(const Field<R> (&table)[K], const R &rec, const char *key) {
    for (const auto &f : table)
        if (matchPrefix(key, f.key)) return f.get(rec);
    return -1;
}

using S = rtmsSetupRecord;
const Field<S> setupFields[] = {
    {"id", [](const S &r) { return int(r.id); }},
    {"zones", [](const S &r) { return int(r.zones & kZoneCountMask); }},
    {"period", [](const S &r) { return int(r.period); }},
    {"sens", [](const S &r) { return int(r.sens); }},
    {"classes", [](const S &r) { return int(r.classes); }},
    {"gap", [](const S &r) { return bit(r.flags, kBitGap); }},
    {"headway", [](const S &r) { return bit(r.flags, kBitHeadway); }},
    {"speed85", [](const S &r) { return bit(r.flags, kBitSpeed85); }},
    {"s1flag", [](const S &r) { return int(r.s1flag); }},
    {"s1baud", [](const S &r) { return int(r.s1baud); }},
    {"s2flag", [](const S &r) { return int(r.s2flag); }},
    {"s2baud", [](const S &r) { return int(r.s2baud); }},
    {"prop", [](const S &r) { return int(r.prop); }},
};

using I = rtmsInfoRecord;
const Field<I> infoFields[] = {
    {"id", [](const I &r) { return int(r.id); }},
    {"MCU Rev", [](const I &r) { return int(r.mcuRev); }},
    {"MCU Build", [](const I &r) { return int(r.mcuBuild); }},
    {"MCU Chk", [](const I &r) { return int(r.mcuChk); }},
    {"DSP Chk", [](const I &r) { return int(r.dspChk); }},
    {"FPGA Rel", [](const I &r) { return int(r.fpgaRel); }},
    {"model", [](const I &r) { return int(r.model); }},
    {"S/N", [](const I &r) { return int(r.serial); }},
    {"HW Config", [](const I &r) { return int(r.hwConfig); }},
    {"modules", [](const I &r) { return int(r.modules); }},
    {"Proc Rev", [](const I &r) { return int(r.procRev); }},
    {"CPLD Ver", [](const I &r) { return int(r.cpldVer); }},
    {"misc", [](const I &r) { return int(r.misc); }},
};

using T = rtmsSelfRecord;
const Field<T> selfFields[] = {
    {"id", [](const T &r) { return int(r.id); }},
    {"result", [](const T &r) { return int(r.result); }},
    {"amplifier", [](const T &r) { return bit(r.result, kBitAmplifier); }},
    {"microwave", [](const T &r) { return bit(r.result, kBitMicrowave); }},
    {"prog mem", [](const T &r) { return bit(r.result, kBitProgMem); }},
    {"flash mem", [](const T &r) { return bit(r.result, kBitFlashMem); }},
    {"rt clock", [](const T &r) { return bit(r.result, kBitRtClock); }},
    {"ram mem", [](const T &r) { return bit(r.result, kBitRamMem); }},
    {"power", [](const T &r) { return bit(r.result, kBitPower); }},
    {"digital", [](const T &r) { return bit(r.result, kBitDigital); }},
    {"var gain", [](const T &r) { return bit(r.result, kBitVarGain); }},
    // "FPGA Rel" goes before "fpga": after it, "FPGA Rel" would match the
    // shorter key and give the fpga bit instead of the release.
    {"FPGA Rel", [](const T &r) { return int(r.fpgaRel); }},
    {"fpga", [](const T &r) { return bit(r.result, kBitFpga); }},
    {"MCU Rev", [](const T &r) { return int(r.mcuRev); }},
    {"MCU Build", [](const T &r) { return int(r.mcuBuild); }},
    {"MCU Chk", [](const T &r) { return int(r.mcuChk); }},
    {"DSP Chk", [](const T &r) { return int(r.dspChk); }},
};

using H = rtmsHeadRecord;
const Field<H> headFields[] = {
    {"id", [](const H &r) { return int(r.id); }},
    {"number", [](const H &r) { return int(r.number); }},
    {"page", [](const H &r) { return int(r.page); }},
    {"status", [](const H &r) { return int(r.status); }},
    {"fifo memory", [](const H &r) { return bit(r.status, kBitFifoMemory); }},
    {"dual loop", [](const H &r) { return bit(r.status, kBitDualLoop); }},
    {"6ft emul", [](const H &r) { return bit(r.status, kBit6ftEmul); }},
    {"high z", [](const H &r) { return bit(r.status, kBitHighZ); }},
    {"store memory", [](const H &r) { return bit(r.status, kBitStoreMemory); }},
    {"time stamp", [](const H &r) { return bit(r.status, kBitTimeStamp); }},
    {"contact closure", [](const H &r) { return bit(r.status, kBitContactClosure); }},
    {"measure type", [](const H &r) { return bit(r.status, kBitMeasureType); }},
    {"measure", [](const H &r) { return bit(r.status, kBitMeasureType); }},
    {"measurement", [](const H &r) { return bit(r.status, kBitMeasureType); }},
    {"seconds", [](const H &r) { return int(r.seconds); }},
    {"minute", [](const H &r) { return int(r.minute); }},
    {"hour", [](const H &r) { return int(r.hour); }},
    {"day week", [](const H &r) { return int(r.dayWeek); }},
    {"day", [](const H &r) { return int(r.day); }},
    {"month", [](const H &r) { return int(r.month); }},
    {"year", [](const H &r) { return int(r.year); }},
    {"zones", [](const H &r) { return int(r.zones & kZoneCountMask); }},
    {"mounting", [](const H &r) { return bit(r.zones, kBitMounting); }},
    {"classes", [](const H &r) { return int(r.classes); }},
    {"gap", [](const H &r) { return bit(r.flags, kBitGap); }},
    {"headway", [](const H &r) { return bit(r.flags, kBitHeadway); }},
    {"speed85", [](const H &r) { return bit(r.flags, kBitSpeed85); }},
    {"period", [](const H &r) { return int(r.period); }},
    {"volt", [](const H &r) { return int(r.volt); }},
    {"health", [](const H &r) { return int(r.health); }},
};

using F = rtmsFootRecord;
const Field<F> footFields[] = {
    {"id", [](const F &r) { return int(r.id); }},
    {"number", [](const F &r) { return int(r.number); }},
};

// Vector names in lookup order: "speed85" before "speed", since a name
// matches by prefix.
const struct {
    const char *name;
    rtmsVector vec;
} vectorNames[] = {
    {"volume", VEC_VOLUME},   {"class0", VEC_CLASS0}, {"class1", VEC_CLASS1}, {"class2", VEC_CLASS2},
    {"class3", VEC_CLASS3},   {"class4", VEC_CLASS4}, {"class5", VEC_CLASS5}, {"occupancy", VEC_OCCUPANCY},
    {"speed85", VEC_SPEED85}, {"speed", VEC_SPEED},   {"gap", VEC_GAP},       {"headway", VEC_HEADWAY},
};

// The vector a name stands for, or VEC_COUNT.
rtmsVector findVector(const char *name) {
    for (const auto &v : vectorNames)
        if (matchPrefix(name, v.name)) return v.vec;
    return VEC_COUNT;
}

}  // namespace

int rtmsOS::rtmsDataInt(const char *name, int index) const {
    if (!name || index < 0) return -1;
    const rtmsVector v = findVector(name);
    if (v == VEC_COUNT) return -1;
    return getDataVector(vectors[v], index);
}

int rtmsOS::rtmsDataInt(const char *record, const char *key) const {
    if (!record || !key) return -1;
    if (matchWhole(record, "setup")) return lookup(setupFields, setup, key);
    if (matchWhole(record, "info")) return lookup(infoFields, info, key);
    if (matchWhole(record, "self")) return lookup(selfFields, self, key);
    if (matchWhole(record, "head")) return lookup(headFields, head, key);
    if (matchWhole(record, "foot")) return lookup(footFields, foot, key);
    const rtmsVector v = findVector(record);
    if (v == VEC_COUNT) return -1;
    return getDataVector(vectors[v], key);
}

}  // namespace RTMS
