// Frame validation, decoding into records and vectors, and the named-field
// reader. No TCP here: the object is built for a host that resolves and never
// connects, except where a socketpair shows what a request carries.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "rtms_os.h"
#include "rtms_test_util.h"

using namespace rtmstest;
using RTMS::rtmsOS;

namespace {

// Googletest builds a new Codec for each TEST_F, so a test starts with blank records, empty
// vectors and nothing pending. Within one test the frames build on each other: a head sizes the
// vectors, data frames fill them and a foot closes the message.
struct Codec : ::testing::Test {
    // Must stay declared before os: members are built in declaration order, and the rtmsOS
    // constructor already reads the clock to set its disconnect time.
    FakeClock clock;
    // A numeric address resolves without a name server. The constructor only resolves; a
    // connection would be tried by rtmsConnect or rtmsProcess.
    rtmsOS os{"127.0.0.1", 4000, &clock};

    // Goes straight to readFrame, past the receive buffer, so negative codes stay visible. On the
    // normal path receiveStep turns them into 0.
    int feed(const Bytes &f) { return os.readFrame(f.data(), unsigned(f.size())); }
    std::vector<uint16_t> vec(RTMS::rtmsVector v) { return os.dataVector(v); }
};

// Offsets count from the start of the frame: marks at 0-1, type at 2, length at 3, address at 4-5,
// payload from 6. The 15 payload bytes put zones at 8, the period at 9-10 and flags at 12, and
// make a frame of 23 bytes. Just the ID, zones and flags vary between tests.
Bytes setupAnswer(uint16_t id, uint8_t zones, uint8_t flags) {
    //            6-7 unread  zones  period      sens  flags  s1f   s1b   s2f   s2b   prop  kept
    return frameOf(0x41, id,
                   {0xAA, 0xBB, zones, 0x01, 0x2C, 0x07, flags, 0x11, 0x22, 0x33, 0x44, 0x55, 1, 2, 3});
}

// Works on a copy and leaves the checksum as it was, so changing a covered byte makes the sum
// wrong on purpose.
Bytes withByte(Bytes f, size_t at, uint8_t v) {
    f[at] = v;
    return f;
}

// Fixes the checksum after a test changed a covered byte, so the case reaches
// the check it is about.
Bytes fixSum(Bytes f) {
    // The length byte counts the two address bytes plus the payload, and the sum covers just those
    // bytes, from offset 4 to n + 3. The length is taken after the test changed it: with length 1
    // only byte 4 is summed, and the result goes to offsets 5 and 6. The frame must hold at least
    // n + 6 bytes.
    const unsigned n = f[3];
    unsigned sum = 0;
    for (unsigned i = 4; i < n + 4; ++i) sum += f[i];
    f[n + 4] = uint8_t(sum >> 8);
    f[n + 5] = uint8_t(sum);
    return f;
}

}  // namespace

TEST(CodecHelpers, ChecksumBcdAndDigits) {
    const uint8_t setupReq[] = {0xFF, 0xAA, 0xC1, 0x02, 0xFF, 0xFF, 0x01, 0xFE};
    // The sum starts at the address, leaving out marks, type and length: 0xFF + 0xFF = 0x01FE, the
    // same value that the request carries in its last two bytes, high byte first.
    EXPECT_EQ(rtmsOS::calcCRC(setupReq + 4, 2), 0x01FE);
    uint8_t many[255];
    std::memset(many, 0xFF, sizeof(many));
    // 255 bytes of 0xFF add up to 65025, still below 65536, so a sum over as many bytes as a
    // one-byte length can count does not wrap.
    EXPECT_EQ(rtmsOS::calcCRC(many, 255), uint16_t(255 * 255));  // no overflow trouble
    EXPECT_EQ(rtmsOS::calcCRC(many, 0), 0);

    // One byte holds two decimal digits, hence the limit of 100. For example 47 becomes 0x47 and
    // must come back as 47.
    for (unsigned v = 0; v < 100; ++v) {
        const uint8_t b = rtmsOS::uint8_bcd(uint8_t(v));
        EXPECT_EQ(b, ((v / 10) << 4) | (v % 10));
        EXPECT_EQ(rtmsOS::bcd_uint8(b), v);
    }

    // 0xFFFFFFFF is the error value, so 4294967294 is the largest number that can be told from a
    // failure. Signs and spaces are refused as well as letters. The twenty nines exceed even 64
    // bits, which catches an overflow check made only after the accumulator has wrapped.
    const struct {
        const char *text;
        uint32_t want;
    } digits[] = {{"", 0},
                  {"0", 0},
                  {"007", 7},
                  {"123", 123},
                  {"4294967294", 4294967294u},
                  {"1x", 0xFFFFFFFFu},
                  {"-1", 0xFFFFFFFFu},
                  {" 1", 0xFFFFFFFFu},
                  {"+1", 0xFFFFFFFFu},
                  {"4294967296", 0xFFFFFFFFu},
                  {"99999999999999999999", 0xFFFFFFFFu},
                  {nullptr, 0xFFFFFFFFu}};
    for (const auto &d : digits) EXPECT_EQ(rtmsOS::str2uint(d.text), d.want) << (d.text ? d.text : "null");
}

// Validation: what readFrame answers for well-formed and broken input, and
// that a refused frame changes nothing.
TEST_F(Codec, ValidationTable) {
    const Bytes setupReq = {0xFF, 0xAA, 0xC1, 0x02, 0xFF, 0xFF, 0x01, 0xFE};
    const Bytes good = setupAnswer(0x0012, 0x03, 0x3B);
    Bytes longLen = good;
    // The largest accepted length is 249, the 247 payload bytes of the last case plus the address,
    // so 250 is just out of range. The 300 bytes exceed the 256 such a frame would need, so
    // missing bytes are not the reason for refusal. Cut to 8 bytes it must still give -2, not -1:
    // the range is checked before completeness.
    longLen[3] = 250;
    longLen.resize(300, 0);

    const struct {
        const char *name;
        Bytes bytes;
        unsigned length;  // 0: all of bytes
        // A decoded frame gives its type code, and a valid frame that calls for no action gives 0.
        // Too few bytes give -1; wrong marks, length or checksum give -2.
        int want;
    } cases[] = {
        {"setup request validates (not a received type)", setupReq, 0, 0},
        {"last byte changed", withByte(setupReq, 7, 0xFF), 0, -2},
        {"checksum high byte changed", withByte(setupReq, 6, 0x00), 0, -2},
        {"7 bytes of a good frame", setupReq, 7, -1},
        {"7 bytes of garbage", {0, 1, 2, 3, 4, 5, 6}, 0, -1},
        {"FF AB before the length is looked at", {0xFF, 0xAB, 0x41, 0xFF, 0, 0, 0, 0}, 0, -2},
        {"first mark wrong", withByte(setupReq, 0, 0xFE), 0, -2},
        {"length 250 with plenty of bytes", longLen, 0, -2},
        {"length 250 with only 8 bytes", longLen, 8, -2},
        {"length 1", fixSum(withByte(setupReq, 3, 1)), 0, -2},
        {"length 0 with a zero sum", {0xFF, 0xAA, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, -2},
        {"truncated: one byte short", good, unsigned(good.size() - 1), -1},
        {"complete with trailing bytes", cat({good, {0xFF, 0xAA}}), 0, 0x41},
        {"payload byte changed", withByte(good, 9, 0x00), 0, -2},
        {"unknown type", frameOf(0x33, 1), 0, 0},
        {"request type echoed back", frameOf(0xC0, 1), 0, 0},
        {"no-effect type", frameOf(0x5F, 1, {1, 2, 3}), 0, 0x5F},
        {"time-set confirmation with nothing pending", frameOf(0x49, 1), 0, 0},
        {"largest length", frameOf(0x5F, 1, Bytes(247, 0xEE)), 0, 0x5F},
    };
    for (const auto &c : cases) {
        // Has to be a copy, taken anew for each case: requestState() refers to the live object,
        // and os is shared by the whole table, so the accepted setup answer changes what later
        // cases start from.
        const auto before = os.requestState();
        const auto setupBefore = os.setupRecord();
        const unsigned len = c.length ? c.length : unsigned(c.bytes.size());
        EXPECT_EQ(os.readFrame(c.bytes.data(), len), c.want) << c.name;
        // Cases with a positive result are left out because a decoded answer may change the
        // records.
        if (c.want <= 0) {
            EXPECT_EQ(std::memcmp(&before, &os.requestState(), sizeof(before)), 0) << c.name;
            EXPECT_EQ(std::memcmp(&setupBefore, &os.setupRecord(), sizeof(setupBefore)), 0) << c.name;
        }
    }
    // Null gives the same code as a short frame, even with a length that claims enough bytes.
    EXPECT_EQ(os.readFrame(nullptr, 100), -1);
}

TEST_F(Codec, SetupAnswerFillsRecordAndRetargetsRequests) {
    // The low four bits of zones byte 0x43 give 3 zones; bit 0x40 must not leak into the count.
    // The flags come to 0xFC: 0x80 is gap, 0x40 headway, 0x04 speed85, and the remaining 0x38
    // stands for 4 classes.
    ASSERT_EQ(feed(setupAnswer(0x0012, 0x43, 0xC4 | 0x38)), 0x41);
    const auto &s = os.setupRecord();
    EXPECT_EQ(s.id, 0x0012);
    EXPECT_EQ(s.period, 0x012C);
    EXPECT_EQ(s.sens, 0x07);
    EXPECT_EQ(s.prop, 0x55);
    EXPECT_EQ(s.kept[0], 1);
    EXPECT_EQ(s.kept[2], 3);
    EXPECT_EQ(os.RequestSetupZones(), 3);
    EXPECT_EQ(os.rtmsDataInt("setup", "zones"), 3);
    EXPECT_EQ(os.rtmsDataInt("setup", "classes"), 4);
    EXPECT_EQ(os.rtmsDataInt("setup", "gap"), 1);
    EXPECT_EQ(os.rtmsDataInt("setup", "headway"), 1);
    EXPECT_EQ(os.rtmsDataInt("setup", "speed85"), 1);
    EXPECT_EQ(os.rtmsDataInt("setup", "s1flag"), 0x11);
    EXPECT_EQ(os.rtmsDataInt("setup", "s2baud"), 0x44);
    // requestStep takes 0 as "not answered yet", so this stamp is what stops the setup request
    // from being sent again.
    EXPECT_EQ(os.requestState().setupTime, clock.t);
    EXPECT_EQ(os.requestState().sensorAddr, 0x0012);

    // The next request goes to the reported ID.
    int sv[2];
    // A pair of connected local sockets lets the test read at one end exactly what os writes at
    // the other.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // From here os owns sv[0] and closes it in its destructor; the test closes only sv[1].
    // Adopting clears the setup record and setupTime but leaves sensorAddr alone, which is why the
    // ID learned above still addresses the next request.
    ASSERT_EQ(os.TEST_adoptSocket(sv[0]), 0);
    ASSERT_EQ(os.doRequestInfo(), 0);
    uint8_t got[8];
    ASSERT_EQ(::read(sv[1], got, sizeof(got)), 8);
    // The address bytes are 0x00 and 0x12, so the checksum is 0x0012 too.
    EXPECT_EQ(Bytes(got, got + 8), (Bytes{0xFF, 0xAA, 0xC0, 0x02, 0x00, 0x12, 0x00, 0x12}));
    ::close(sv[1]);
}

// The class count is looked up from a bit pattern, not counted from the bits: 0x08 gives 2, 0x38
// gives 4 and 0x3B gives 6, while 0x18 matches none and gives 0. The bits 0x04, 0x40 and 0x80 are
// masked out first, so 0x3F still gives 6 and 0x88 still gives 2.
TEST_F(Codec, ClassCountFromFlags) {
    const struct {
        uint8_t flags;
        int classes, gap, headway, speed85;
    } cases[] = {{0x08, 2, 0, 0, 0}, {0x38, 4, 0, 0, 0}, {0x3B, 6, 0, 0, 0}, {0x3F, 6, 0, 0, 1},
                 {0x00, 0, 0, 0, 0}, {0x18, 0, 0, 0, 0}, {0xC4, 0, 1, 1, 1}, {0x88, 2, 1, 0, 0}};
    for (const auto &c : cases) {
        ASSERT_EQ(feed(setupAnswer(1, 2, c.flags)), 0x41);
        // Setup answer and head carry the same flags byte, and both must decode it alike.
        ASSERT_EQ(feed(headFrame(2, c.flags)), 0x80);
        for (const char *rec : {"setup", "head"}) {
            EXPECT_EQ(os.rtmsDataInt(rec, "classes"), c.classes) << rec << " " << int(c.flags);
            EXPECT_EQ(os.rtmsDataInt(rec, "gap"), c.gap) << rec << " " << int(c.flags);
            EXPECT_EQ(os.rtmsDataInt(rec, "headway"), c.headway) << rec << " " << int(c.flags);
            EXPECT_EQ(os.rtmsDataInt(rec, "speed85"), c.speed85) << rec << " " << int(c.flags);
        }
    }
}

TEST_F(Codec, HeadSizesVectorsAndDecodesFields) {
    ASSERT_EQ(feed(headFrame(0x43, 0x3B, 9)), 0x80);
    // Flags 0x3B announce no gap, headway or speed85, yet those vectors get three elements as
    // well: the size follows the zone count alone.
    for (int v = 0; v < RTMS::VEC_COUNT; ++v) EXPECT_EQ(os.dataVector(RTMS::rtmsVector(v)).size(), 3u) << v;
    const struct {
        const char *key;
        int want;
    } fields[] = {
        {"zones", 3},     {"mounting", 1},    {"id", 0x12},     {"number", 9},     {"page", 0x0102},
        {"status", 0x85}, {"fifo memory", 1}, {"dual loop", 0}, {"time stamp", 1}, {"measure type", 1},
        {"measure", 1},   {"Measurement", 1}, {"seconds", 56},  {"minute", 34},    {"hour", 12},
        {"Day Week", 3},  {"DAY WEEK", 3},    {"day", 25},      {"month", 12},     {"year", 23},
        {"classes", 6},   {"period", 60},     {"volt", 0x7B},   {"health", 5},     {"nonsense", -1}};
    // "Day Week" must give 3 and not the day 25, which it would if "day" came first in the key
    // table, since a key matches by prefix.
    for (const auto &f : fields) EXPECT_EQ(os.rtmsDataInt("head", f.key), f.want) << f.key;

    // Same zone count: values stay. Another count: resized, new elements 0.
    ASSERT_EQ(feed(frameOf(0x10, 1, {0, 1, 0, 2, 0, 3})), 0x10);
    // The zones byte goes from 0x43 to 0x03. Only the mounting bit differs, so the count is
    // unchanged and the volumes must survive.
    ASSERT_EQ(feed(headFrame(0x03)), 0x80);
    EXPECT_EQ(vec(RTMS::VEC_VOLUME), (std::vector<uint16_t>{1, 2, 3}));
    ASSERT_EQ(feed(headFrame(0x05)), 0x80);
    EXPECT_EQ(vec(RTMS::VEC_VOLUME), (std::vector<uint16_t>{1, 2, 3, 0, 0}));
    ASSERT_EQ(feed(headFrame(0x01)), 0x80);
    EXPECT_EQ(vec(RTMS::VEC_VOLUME), (std::vector<uint16_t>{1}));
}

TEST_F(Codec, DataFramesFillTheirVectors) {
    ASSERT_EQ(feed(headFrame(2)), 0x80);
    const struct {
        uint8_t type;
        RTMS::rtmsVector vec;
    } map[] = {{0x10, RTMS::VEC_VOLUME},  {0x11, RTMS::VEC_OCCUPANCY}, {0x12, RTMS::VEC_SPEED},
               {0x13, RTMS::VEC_GAP},     {0x14, RTMS::VEC_CLASS1},    {0x15, RTMS::VEC_CLASS2},
               {0x16, RTMS::VEC_CLASS3},  {0x17, RTMS::VEC_CLASS4},    {0x18, RTMS::VEC_CLASS5},
               {0x1E, RTMS::VEC_HEADWAY}, {0x1F, RTMS::VEC_SPEED85}};
    for (const auto &m : map) {
        // The type code is part of the payload, so values landing in the wrong vector would show.
        // For 0x12 the bytes 12 01 FF 12 become 0x1201 and 0xFF12, high byte first and unsigned.
        ASSERT_EQ(feed(frameOf(m.type, 1, {m.type, 0x01, 0xFF, m.type})), m.type);
        EXPECT_EQ(vec(m.vec), (std::vector<uint16_t>{uint16_t((m.type << 8) | 1), uint16_t(0xFF00 | m.type)}))
            << int(m.type);
    }
    // Wrong length for 2 zones: ignored, still the type code.
    EXPECT_EQ(feed(frameOf(0x12, 1, {9, 9, 9, 9, 9, 9})), 0x12);
    EXPECT_EQ(feed(frameOf(0x12, 1, {9, 9})), 0x12);
    EXPECT_EQ(feed(frameOf(0x12, 1)), 0x12);
    // Two zones need four bytes. Six, two and none are refused as a whole, so the vector still
    // holds what the loop above stored.
    EXPECT_EQ(vec(RTMS::VEC_SPEED), (std::vector<uint16_t>{0x1201, 0xFF12}));
}

TEST_F(Codec, DataBeforeAnyHeadIsIgnored) {
    EXPECT_EQ(feed(frameOf(0x10, 1, {0, 1})), 0x10);
    EXPECT_TRUE(vec(RTMS::VEC_VOLUME).empty());
    std::vector<uint16_t> v;
    const uint8_t d[] = {0, 1};
    EXPECT_EQ(os.setDataVector(v, d, 2), -1);
    ASSERT_EQ(feed(headFrame(1)), 0x80);
    // One zone takes two bytes, so a length of 4 has to be refused before anything is read: d
    // holds only two bytes. The length counts bytes, not elements.
    EXPECT_EQ(os.setDataVector(v, d, 4), -2);
    EXPECT_EQ(os.setDataVector(v, d, 2), 0);  // a caller's vector is sized, not overrun
    EXPECT_EQ(v, std::vector<uint16_t>{1});
}

TEST_F(Codec, FootDerivesClass0) {
    ASSERT_EQ(feed(headFrame(2)), 0x80);
    ASSERT_EQ(feed(frameOf(0x10, 1, {0x00, 0x0A, 0x00, 0x05})), 0x10);
    ASSERT_EQ(feed(frameOf(0x14, 1, {0x00, 0x03, 0x00, 0x07})), 0x14);
    ASSERT_EQ(feed(footFrame(7)), 0x81);
    // Class0 is the volume less the other classes. Zone one gives 10 - 3 = 7. In zone two a
    // subtraction would wrap the unsigned value, so 5 stays.
    EXPECT_EQ(vec(RTMS::VEC_CLASS0), (std::vector<uint16_t>{7, 5}));  // 7 > 5 is not subtracted
    EXPECT_EQ(os.rtmsDataInt("foot", "number"), 7);
    EXPECT_EQ(os.rtmsDataInt("foot", "id"), 0x12);

    // All five classes subtract in turn while they fit.
    ASSERT_EQ(feed(frameOf(0x10, 1, {0x00, 100, 0x00, 10})), 0x10);
    ASSERT_EQ(feed(frameOf(0x14, 1, {0, 10, 0, 4})), 0x14);
    ASSERT_EQ(feed(frameOf(0x15, 1, {0, 20, 0, 4})), 0x15);
    ASSERT_EQ(feed(frameOf(0x16, 1, {0, 30, 0, 4})), 0x16);
    ASSERT_EQ(feed(frameOf(0x17, 1, {0, 40, 0, 1})), 0x17);
    ASSERT_EQ(feed(frameOf(0x18, 1, {0, 1, 0, 0})), 0x18);
    ASSERT_EQ(feed(footFrame()), 0x81);
    // The second zone shows that a class that does not fit is skipped without ending the chain: 10
    // - 4 - 4 = 2, the third 4 is passed over, then 2 - 1 - 0 = 1. The result starts from the new
    // volume, not from the earlier class0.
    EXPECT_EQ(vec(RTMS::VEC_CLASS0), (std::vector<uint16_t>{0, 1}));  // 100-10-20-30-40, then 1 > 0 kept
}

TEST_F(Codec, FootThatDoesNotFitTheHead) {
    EXPECT_EQ(feed(footFrame(3)), -4);  // no head yet
    // The foot is stored before it is checked against the head, so its number can be read even
    // after -4.
    EXPECT_EQ(os.rtmsDataInt("foot", "number"), 3);
    ASSERT_EQ(feed(headFrame(0x40)), 0x80);  // mounting bit, zero zones
    EXPECT_EQ(feed(footFrame(4)), -4);
    EXPECT_EQ(os.rtmsDataInt("foot", "number"), 4);
    EXPECT_TRUE(vec(RTMS::VEC_CLASS0).empty());
}

TEST_F(Codec, InfoSelfAndClassAnswers) {
    // The ID comes from the address bytes. S/N and HW Config take two bytes each, high byte first,
    // and the other fields one; a missed byte would shift all later values.
    ASSERT_EQ(feed(frameOf(0x40, 0x0102, {1, 2, 3, 4, 5, 6, 0x12, 0x34, 0xAB, 0xCD, 7, 8, 9, 10})), 0x40);
    const struct {
        const char *key;
        int want;
    } info[] = {{"id", 0x0102},  {"MCU Rev", 1},  {"mcu build", 2}, {"MCU Chk", 3},        {"DSP Chk", 4},
                {"FPGA Rel", 5}, {"model", 6},    {"S/N", 0x1234},  {"HW Config", 0xABCD}, {"modules", 7},
                {"Proc Rev", 8}, {"CPLD Ver", 9}, {"misc", 10},     {"zones", -1}};
    for (const auto &f : info) EXPECT_EQ(os.rtmsDataInt("info", f.key), f.want) << f.key;
    EXPECT_EQ(os.requestState().infoTime, clock.t);

    // Every key reads its own field: none is hidden behind a shorter key
    // that prefixes it ("fpga" and "FPGA Rel").
    ASSERT_EQ(feed(frameOf(0xCC, 0x0012, {0x02, 0x01, 11, 12, 13, 14, 15})), 0xCC);
    // The result bytes 0x02 0x01 make 0x0201, or 513, with just two bits set. The amplifier and
    // fpga keys read those two and the other bit keys must read 0.
    const struct {
        const char *key;
        int want;
    } self[] = {{"result", 513},  {"amplifier", 1}, {"fpga", 1},       {"microwave", 0}, {"prog mem", 0},
                {"flash mem", 0}, {"rt clock", 0},  {"ram mem", 0},    {"power", 0},     {"digital", 0},
                {"var gain", 0},  {"MCU Rev", 11},  {"MCU Build", 12}, {"MCU Chk", 13},  {"DSP Chk", 14},
                {"FPGA Rel", 15}, {"fpga rel", 15}, {"FPGA", 1},       {"id", 0x12}};
    for (const auto &f : self) EXPECT_EQ(os.rtmsDataInt("self", f.key), f.want) << f.key;
    EXPECT_EQ(os.requestState().selfTime, clock.t);

    ASSERT_EQ(feed(frameOf(0x57, 5, {1, 2, 3, 4, 5, 6, 7, 8})), 0x57);
    // Eight bytes arrive and the record keeps the first six; its length reports what was kept, not
    // what was sent.
    EXPECT_EQ(os.classRecord().length, 6);
    EXPECT_EQ(os.classRecord().data[5], 6);
    ASSERT_EQ(feed(frameOf(0x57, 5, {9})), 0x57);
    EXPECT_EQ(os.classRecord().length, 1);
    EXPECT_EQ(os.classRecord().data[0], 9);
    // The second answer has one byte, and the 2 left here by the first must have been cleared.
    EXPECT_EQ(os.classRecord().data[1], 0);
    EXPECT_EQ(os.requestState().classTime, clock.t);
}

// Fields beyond the end of a short answer read as 0: never the checksum,
// never bytes behind the frame, never what an earlier answer left.
TEST_F(Codec, ShortAnswersReadZeroBeyondTheirEnd) {
    // All three records are first filled with non-zero values, so anything kept from an earlier
    // answer would show up below.
    ASSERT_EQ(feed(setupAnswer(0x0012, 0x43, 0x3B)), 0x41);
    ASSERT_EQ(feed(frameOf(0xCC, 0x0012, {0x02, 0x01, 11, 12, 13, 14, 15})), 0xCC);
    ASSERT_EQ(feed(headFrame(3, 0x3B)), 0x80);

    // Setup answer that ends after the zones byte, followed in the buffer by
    // bytes that must not be read as its fields.
    Bytes shortSetup = cat({frameOf(0x41, 0x0034, {0xAA, 0xBB, 0x02}), Bytes(20, 0x77)});
    // This frame is 11 bytes long and its checksum, 0x019B, sits at offsets 9-10, where a full
    // answer has the period. Reading without regard to the length would give a period of 411, and
    // 0x77 for the fields after it.
    ASSERT_EQ(feed(shortSetup), 0x41);
    EXPECT_EQ(os.rtmsDataInt("setup", "id"), 0x34);
    EXPECT_EQ(os.rtmsDataInt("setup", "zones"), 2);
    for (const char *k : {"period", "sens", "classes", "gap", "s1flag", "prop"})
        EXPECT_EQ(os.rtmsDataInt("setup", k), 0) << k;

    // Self test with only the high byte of its result: its checksum is
    // right behind it.
    ASSERT_EQ(feed(cat({frameOf(0xCC, 0x0012, {0x03}), Bytes(10, 0x77)})), 0xCC);
    EXPECT_EQ(os.rtmsDataInt("self", "result"), 0x0300);
    // The checksum 0x0015 lies at offsets 7 and 8, and offset 8 is where MCU Rev would be, so a
    // read past the payload would give 0x15 here.
    EXPECT_EQ(os.rtmsDataInt("self", "MCU Rev"), 0);

    // A head with no payload: zero zones, so the vectors are emptied.
    ASSERT_EQ(feed(frameOf(0x80, 0x0012)), 0x80);
    EXPECT_EQ(os.rtmsDataInt("head", "zones"), 0);
    EXPECT_EQ(os.rtmsDataInt("head", "volt"), 0);
    EXPECT_TRUE(vec(RTMS::VEC_VOLUME).empty());

    ASSERT_EQ(feed(frameOf(0x81, 0x0012)), -4);
    EXPECT_EQ(os.rtmsDataInt("foot", "number"), 0);
}

TEST_F(Codec, NamedLookups) {
    ASSERT_EQ(feed(headFrame(3, 0x3B)), 0x80);
    ASSERT_EQ(feed(frameOf(0x12, 1, {0, 50, 0, 51, 0, 52})), 0x12);  // speed
    ASSERT_EQ(feed(frameOf(0x1F, 1, {0, 85, 0, 86, 0, 87})), 0x1F);  // speed85
    ASSERT_EQ(feed(frameOf(0x1E, 1, {0, 20, 0, 21, 0, 22})), 0x1E);  // headway
    ASSERT_EQ(feed(frameOf(0x10, 1, {0, 10, 0, 11, 0, 12})), 0x10);  // volume
    ASSERT_EQ(feed(setupAnswer(0x0012, 3, 0)), 0x41);

    const struct {
        const char *record, *key;
        // -1 stands for an unknown name or key, bad index text or null, and -2 for an index past
        // the end. "2147483648" is a valid number and must not turn negative as an int, hence -2,
        // while "4294967295" equals the parser's error value, hence -1. "class" is shorter than
        // "class0" and so matches nothing.
        int want;
    } byText[] = {
        {"speed", "1", 51},           {"speed85", "1", 86},
        {"SPEED85", "2", 87},         {"Speed", "0", 50},
        {"volume", "1x", -1},         {"volume", "", 10},
        {"volume", "3", -2},          {"volume", "-1", -1},
        {"volume", "4294967295", -1}, {"volume", "2147483648", -2},
        {"volume", "0002", 12},       {"headway", "1", 21},
        {"class0", "0", 0},           {"class", "0", -1},
        {"nonsense", "0", -1},        {"setup", "ID", 0x12},
        {"Setup", "Id", 0x12},        {"SETUP", "idx", 0x12},
        {"setupx", "id", -1},         {"setup", "", -1},
        {"setup", "nokey", -1},       {"head", "0", -1},
        {"foot", "zones", -1},        {nullptr, "1", -1},
        {"volume", nullptr, -1},      {"setup", nullptr, -1},
    };
    for (const auto &c : byText)
        EXPECT_EQ(os.rtmsDataInt(c.record, c.key), c.want)
            << (c.record ? c.record : "null") << "/" << (c.key ? c.key : "null");

    // The overload with a number knows only vectors. "head" gives -1 because it is shorter than
    // "headway" and the key must match in full.
    const struct {
        const char *name;
        int index, want;
    } byIndex[] = {{"speed", 1, 51},   {"speed85", 1, 86}, {"volume", 2, 12}, {"volume", 3, -2},
                   {"volume", -1, -1}, {"head", 0, -1},    {"setup", 0, -1},  {nullptr, 0, -1}};
    for (const auto &c : byIndex)
        EXPECT_EQ(os.rtmsDataInt(c.name, c.index), c.want) << (c.name ? c.name : "null") << c.index;

    const auto &v = os.dataVector(RTMS::VEC_VOLUME);
    // Called directly, getDataVector hands -5 back; rtmsDataInt refuses a negative index with -1
    // before it gets this far. Stored values are 16-bit unsigned, so a negative result cannot be
    // mistaken for data.
    EXPECT_EQ(os.getDataVector(v, -5), -5);
    EXPECT_EQ(os.getDataVector(v, 3), -2);
    EXPECT_EQ(os.getDataVector(v, "2"), 12);
    EXPECT_EQ(os.getDataVector(v, nullptr), -1);
}

// Answers clear only the pending mark they are for; the reset frame asks for
// the info again.
TEST_F(Codec, AnswersAndThePendingMark) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(os.TEST_adoptSocket(sv[0]), 0);
    // The adopted socket counts as connected, so the step dials nothing. It sends the setup
    // request, finds no answer within its time budget and returns 0.
    ASSERT_EQ(os.rtmsProcess(), 0);  // sends the setup request
    ASSERT_EQ(os.requestState().pendingRequest, 0x41);

    EXPECT_EQ(feed(frameOf(0x40, 1)), 0x40);  // info answer: not the pending one
    EXPECT_EQ(os.requestState().pendingRequest, 0x41);
    // The send time must stay as well, so that an unrelated answer does not extend the wait before
    // the request is given up.
    EXPECT_EQ(os.requestState().requestTime, clock.t);

    EXPECT_EQ(feed(frameOf(0x1A, 1)), 0x1A);
    EXPECT_EQ(os.requestState().pendingRequest, 0);
    // Mark and time have to be cleared together: requestStep would spend a whole step on clearing
    // a half-set pair before sending anything.
    EXPECT_EQ(os.requestState().requestTime, 0);
    // The info answer above had set this time, so 0 here is the work of the reset frame and makes
    // requestStep ask for the info again.
    EXPECT_EQ(os.requestState().infoTime, 0);
    EXPECT_EQ(os.requestState().setupTime, 0);  // still wanted

    // A confirmation with nothing pending changes nothing.
    const auto before = os.requestState();
    EXPECT_EQ(feed(frameOf(0x1C, 1)), 0x1C);
    EXPECT_EQ(std::memcmp(&before, &os.requestState(), sizeof(before)), 0);
    ::close(sv[1]);
}

// Vectors are sized once and for all: decoding never allocates.
TEST_F(Codec, DecodingDoesNotReallocateVectors) {
    ASSERT_EQ(feed(headFrame(1)), 0x80);
    // Fifteen is the most that a 4-bit zone count can hold, and the constructor reserves that
    // much. Growing from 1 to 15 elements therefore stays within capacity and must leave the
    // storage where it is; without the reserve the address could change.
    const uint16_t *before = os.dataVector(RTMS::VEC_SPEED).data();
    ASSERT_EQ(feed(headFrame(15)), 0x80);
    EXPECT_EQ(os.dataVector(RTMS::VEC_SPEED).data(), before);
    EXPECT_EQ(os.dataVector(RTMS::VEC_SPEED).size(), 15u);
}
