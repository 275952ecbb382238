// Frame validation and decoding: bytes in, records and data vectors out.
// Nothing here touches a socket; frames are decoded where they lie.
#include <climits>

#include "rtms_os.h"

namespace RTMS {

using namespace frame;

namespace {

// Fixed-layout fields of one validated frame. Offsets at or past the end of
// the payload (the checksum and beyond) read as 0, so a short answer never
// makes a field out of its checksum or of bytes behind the frame.
struct Fields {
    const uint8_t *f;
    unsigned end;  // N + 4: first offset past the payload

    uint8_t u8(unsigned off) const { return off < end ? f[off] : 0; }
    uint16_t u16(unsigned off) const { return uint16_t((u8(off) << 8) | u8(off + 1)); }
};

}  // namespace

uint16_t rtmsOS::calcCRC(const uint8_t *data, unsigned len) {
    unsigned sum = 0;
    for (unsigned i = 0; i < len; ++i) sum += data[i];
    return uint16_t(sum);
}

uint8_t rtmsOS::bcd_uint8(uint8_t b) { return uint8_t((b >> 4) * 10 + (b & 0x0F)); }

uint8_t rtmsOS::uint8_bcd(uint8_t v) { return uint8_t(((v / 10) << 4) + (v % 10)); }

uint32_t rtmsOS::str2uint(const char *text) {
    if (!text) return 0xFFFFFFFFu;
    uint64_t v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return 0xFFFFFFFFu;
        v = v * 10 + unsigned(*p - '0');
        // A value that does not fit is not a valid index either.
        if (v > 0xFFFFFFFFu) return 0xFFFFFFFFu;
    }
    return uint32_t(v);
}

int rtmsOS::RequestSetupZones() const { return setup.zones & kZoneCountMask; }

int rtmsOS::RequestHeadZones() const { return head.zones & kZoneCountMask; }

int rtmsOS::setDataVector(std::vector<uint16_t> &vec, const uint8_t *data, unsigned length) {
    const unsigned z = unsigned(RequestHeadZones());
    if (z == 0) return -1;
    if (length != 2 * z || !data) return -2;
    // The head frame sized our own vectors already (and their capacity is
    // reserved for 15 zones, so this never allocates for them); a vector
    // of a caller's that has another size is sized here rather than
    // written past its end.
    if (vec.size() != z) vec.resize(z);
    for (unsigned i = 0; i < z; ++i) vec[i] = uint16_t((data[2 * i] << 8) | data[2 * i + 1]);
    return 0;
}

int rtmsOS::getDataVector(const std::vector<uint16_t> &vec, int index) const {
    if (index < 0) return index;
    if (unsigned(index) >= vec.size()) return -2;
    return vec[unsigned(index)];
}

int rtmsOS::getDataVector(const std::vector<uint16_t> &vec, const char *index) const {
    const uint32_t i = str2uint(index);
    if (i == 0xFFFFFFFFu) return -1;
    if (i > uint32_t(INT_MAX)) return -2;  // a real index, but past any vector's end
    return getDataVector(vec, int(i));
}

std::vector<uint16_t> *rtmsOS::dataVectorOf(uint8_t type) {
    switch (type) {
        case kVolume:
            return &vectors[VEC_VOLUME];
        case kOccupancy:
            return &vectors[VEC_OCCUPANCY];
        case kSpeed:
            return &vectors[VEC_SPEED];
        case kGap:
            return &vectors[VEC_GAP];
        case kClass1:
            return &vectors[VEC_CLASS1];
        case kClass2:
            return &vectors[VEC_CLASS2];
        case kClass3:
            return &vectors[VEC_CLASS3];
        case kClass4:
            return &vectors[VEC_CLASS4];
        case kClass5:
            return &vectors[VEC_CLASS5];
        case kHeadway:
            return &vectors[VEC_HEADWAY];
        case kSpeed85:
            return &vectors[VEC_SPEED85];
        default:
            return nullptr;
    }
}

void rtmsOS::decodeSetup(const uint8_t *f, unsigned end) {
    const Fields in{f, end};
    setup.id = in.u16(kSetupId);
    setup.zones = in.u8(kSetupZones);
    setup.period = in.u16(kSetupPeriod);
    setup.sens = in.u8(kSetupSens);
    setup.flags = in.u8(kSetupFlags);
    setup.s1flag = in.u8(kSetupS1Flag);
    setup.s1baud = in.u8(kSetupS1Baud);
    setup.s2flag = in.u8(kSetupS2Flag);
    setup.s2baud = in.u8(kSetupS2Baud);
    setup.prop = in.u8(kSetupProp);
    for (unsigned i = 0; i < 3; ++i) setup.kept[i] = in.u8(kSetupKept + i);
    setup.classes = uint8_t(classCount(setup.flags));
}

void rtmsOS::decodeInfo(const uint8_t *f, unsigned end) {
    const Fields in{f, end};
    info.id = in.u16(kInfoId);
    info.mcuRev = in.u8(kInfoMcuRev);
    info.mcuBuild = in.u8(kInfoMcuBuild);
    info.mcuChk = in.u8(kInfoMcuChk);
    info.dspChk = in.u8(kInfoDspChk);
    info.fpgaRel = in.u8(kInfoFpgaRel);
    info.model = in.u8(kInfoModel);
    info.serial = in.u16(kInfoSerial);
    info.hwConfig = in.u16(kInfoHwConfig);
    info.modules = in.u8(kInfoModules);
    info.procRev = in.u8(kInfoProcRev);
    info.cpldVer = in.u8(kInfoCpldVer);
    info.misc = in.u8(kInfoMisc);
}

void rtmsOS::decodeSelf(const uint8_t *f, unsigned end) {
    const Fields in{f, end};
    self.id = in.u16(kSelfId);
    self.result = in.u16(kSelfResult);
    self.mcuRev = in.u8(kSelfMcuRev);
    self.mcuBuild = in.u8(kSelfMcuBuild);
    self.mcuChk = in.u8(kSelfMcuChk);
    self.dspChk = in.u8(kSelfDspChk);
    self.fpgaRel = in.u8(kSelfFpgaRel);
}

void rtmsOS::decodeHead(const uint8_t *f, unsigned end) {
    const Fields in{f, end};
    head.id = in.u16(kHeadId);
    head.number = in.u8(kHeadNumber);
    head.page = in.u16(kHeadPage);
    head.status = in.u8(kHeadStatus);
    head.seconds = bcd_uint8(in.u8(kHeadSeconds));
    head.minute = bcd_uint8(in.u8(kHeadMinute));
    head.hour = bcd_uint8(in.u8(kHeadHour));
    head.dayWeek = in.u8(kHeadWeekDay);
    head.day = bcd_uint8(in.u8(kHeadDay));
    head.month = bcd_uint8(in.u8(kHeadMonth));
    head.year = bcd_uint8(in.u8(kHeadYear));
    head.zones = in.u8(kHeadZones);
    head.flags = in.u8(kHeadFlags);
    head.period = in.u16(kHeadPeriod);
    head.volt = in.u8(kHeadVolt);
    head.health = in.u8(kHeadHealth);
    head.classes = uint8_t(classCount(head.flags));

    // Size every vector to the zone count; one that has it keeps its values.
    const unsigned z = unsigned(RequestHeadZones());
    for (auto &v : vectors)
        if (v.size() != z) v.resize(z, 0);
}

int rtmsOS::decodeFoot(const uint8_t *f, unsigned end) {
    const Fields in{f, end};
    foot.id = in.u16(kFootId);
    foot.number = in.u8(kFootNumber);

    // class0 = volume minus classes 1-5, never below zero; it needs a head
    // that sized the vectors.
    const unsigned z = unsigned(RequestHeadZones());
    const auto &volume = vectors[VEC_VOLUME];
    auto &class0 = vectors[VEC_CLASS0];
    if (z == 0 || volume.size() != z || class0.size() != z) return -4;
    for (unsigned i = 0; i < z; ++i) {
        class0[i] = volume[i];
        for (int c = VEC_CLASS1; c <= VEC_CLASS5; ++c) {
            const auto &cv = vectors[c];
            if (cv.size() == z && cv[i] <= class0[i]) class0[i] = uint16_t(class0[i] - cv[i]);
        }
    }
    return kFoot;
}

void rtmsOS::decodeClass(const uint8_t *f, unsigned end) {
    const unsigned n = end - kOffPayload;  // payload length, N - 2
    klass.id = uint16_t((f[kOffAddr] << 8) | f[kOffAddr + 1]);
    klass.length = uint8_t(n < kClassKept ? n : kClassKept);
    for (unsigned i = 0; i < kClassKept; ++i) klass.data[i] = i < klass.length ? f[kOffPayload + i] : 0;
}

void rtmsOS::decodeConfirm(time_t now) {
    if (req.pendingRequest == 0 && req.requestTime == 0) return;
    // Only the time set and the sync are confirmed this way; any other
    // pending request is dropped unanswered (and stays wanted).
    if (req.pendingRequest == kMarkTime)
        req.timeSetTime = now;
    else if (req.pendingRequest == kMarkSync)
        req.syncTime = now;
    req.pendingRequest = 0;
    req.requestTime = 0;
}

int rtmsOS::readFrame(const uint8_t *buf, unsigned length) {
    if (!buf || length < kMinFrame) return -1;
    if (buf[0] != kStart0 || buf[1] != kStart1) return -2;
    const unsigned n = buf[kOffLength];
    // A length outside 2..249 cannot be a frame: waiting for N + 6 bytes
    // would stall the stream behind it.
    if (n > kMaxLength || n < kMinLength) return -2;
    if (length < frameSize(n)) return -1;
    const unsigned sumAt = checksumOffset(n);
    const uint16_t sum = uint16_t((buf[sumAt] << 8) | buf[sumAt + 1]);
    if (sum != calcCRC(buf + kOffAddr, n)) return -2;

    const uint8_t type = buf[kOffType];
    const unsigned end = sumAt;  // first offset past the payload

    // Clears the pending request when it is the one this answer is for.
    auto answered = [this](uint8_t mark) {
        if (req.pendingRequest != mark) return;
        req.pendingRequest = 0;
        req.requestTime = 0;
    };

    switch (type) {
        case kVolume:
        case kOccupancy:
        case kSpeed:
        case kGap:
        case kClass1:
        case kClass2:
        case kClass3:
        case kClass4:
        case kClass5:
        case kHeadway:
        case kSpeed85:
            // A payload that does not fit the head's zone count is ignored.
            setDataVector(*dataVectorOf(type), buf + kOffPayload, n - 2);
            return type;
        case kRequestReset:
            req.pendingRequest = 0;
            req.requestTime = 0;
            req.infoTime = 0;  // the sensor wants to be asked for its info again
            return type;
        case kConfirm:
            decodeConfirm(clock->now());
            return type;
        case kInfoAnswer: {
            const time_t now = clock->now();
            answered(kMarkInfo);
            req.infoTime = now;
            decodeInfo(buf, end);
            return type;
        }
        case kSetupAnswer: {
            const time_t now = clock->now();
            answered(kMarkSetup);
            req.setupTime = now;
            decodeSetup(buf, end);
            req.sensorAddr = setup.id;  // later requests go to the reported ID
            return type;
        }
        case kTimeConfirm:
            if (req.pendingRequest != kMarkTime) return 0;
            req.timeSetTime = clock->now();
            answered(kMarkTime);
            return type;
        case kClassAnswer: {
            const time_t now = clock->now();
            answered(kMarkClass);
            req.classTime = now;
            decodeClass(buf, end);
            return type;
        }
        case kNoEffect:
            return type;
        case kHead:
            decodeHead(buf, end);
            return type;
        case kFoot:
            return decodeFoot(buf, end);
        case kSelfAnswer: {
            const time_t now = clock->now();
            answered(kMarkSelf);
            req.selfTime = now;
            decodeSelf(buf, end);
            return type;
        }
        default:
            return 0;
    }
}

}  // namespace RTMS
