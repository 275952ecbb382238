/*
 * Builds the bytes and the matching log records for what the simulated sensor sends. The answer
 * functions each make one frame from the configuration and fixed constants, while Traffic makes
 * whole data messages from a seeded generator and a running serial number. The small byte helpers
 * are shared by the setup answer and the message head, so both describe the same configuration. In
 * each function the wire bytes and the record are filled from the same values but listed
 * separately, so a changed field has to be changed in both.
 */
#include "sensor.h"

#include <cmath>

namespace rtmssim {

namespace {

// Fixed identity of the simulated unit (info and self-test answers).
constexpr uint8_t kMcuRev = 3, kMcuBuild = 41, kMcuChk = 0xA7, kDspChk = 0x5C, kFpgaRel = 7;
constexpr uint8_t kModel = 0x2C, kModules = 2, kProcRev = 5, kCpldVer = 9, kMisc = 0x81;
constexpr uint16_t kHwConfig = 0x0305;
// Setup fields the simulator does not vary.
constexpr uint8_t kSens = 7, kS1Flag = 0x03, kS1Baud = 0x06, kS2Flag = 0x01, kS2Baud = 0x04, kProp = 0x20;

// The index is the bit number in the self-test result.
const char* const kSelfBits[10] = {"fpga",    "var gain", "digital",   "power",     "ram mem",
                                   "rt clock", "flash mem", "prog mem", "microwave", "amplifier"};

}  // namespace

// The code says which class frames follow, so it has to stay in step with classFrames. Each count
// without a case, 0 included, gives code 0.
uint8_t classCode(unsigned classes) {
  switch (classes) {
    case 2: return 0x08;
    case 4: return 0x38;
    case 6: return 0x3B;
    default: return 0;
  }
}

// The order of the list matters: Traffic::next draws the class values and sends the class frames
// in this order.
std::vector<unsigned> classFrames(unsigned classes) {
  switch (classes) {
    case 2:
      return {4};
    case 4:
      return {2, 3, 4};
    case 6:
      return {1, 2, 3, 4, 5};
    default:
      return {};
  }
}

// The class codes leave bits 7, 6 and 2 free for the three switches, so nothing overlaps. Gap with
// 6 classes gives 0x80 | 0x3B = 0xBB, and all three switches with 6 classes give 0xFF.
uint8_t flagsByte(const SensorConfig& c) {
  return static_cast<uint8_t>((c.gap ? 0x80 : 0) | (c.headway ? 0x40 : 0) | (c.speed85 ? 0x04 : 0) |
                              classCode(c.classes));
}

// Four zones with the mounting bit give 0x44.
uint8_t zonesByte(const SensorConfig& c) {
  return static_cast<uint8_t>((c.zones & 0x0F) | (c.mounting ? 0x40 : 0));
}

// A negative periodField means none was set, so the period itself is rounded, halves away from
// zero: 2.5 seconds gives 3, and 0.4 gives 0.
uint16_t periodField(const SensorConfig& c) {
  if (c.periodField >= 0) return static_cast<uint16_t>(c.periodField);
  return static_cast<uint16_t>(std::lround(c.period));
}

// The pushes are the layout: the first payload byte is at frame offset 6, which puts the zones
// byte at 8, the period at 9 and 10 and the flags at 12. A byte added or removed shifts everything
// after it.
Answer setupAnswer(const SensorConfig& c) {
  Bytes p;
  p.push_back(0x5A);  // offsets 6..7: not part of the decoded record
  p.push_back(0xA5);
  p.push_back(zonesByte(c));
  put16(p, periodField(c));
  p.push_back(kSens);
  p.push_back(flagsByte(c));
  p.push_back(kS1Flag);
  p.push_back(kS1Baud);
  p.push_back(kS2Flag);
  p.push_back(kS2Baud);
  p.push_back(kProp);
  p.insert(p.end(), {0x11, 0x22, 0x33});  // offsets 18..20: reserved
  Answer a{"setup", buildFrame(kSetupAnswer, c.id, p), {}};
  a.record = {{"id", c.id},         {"zones", c.zones},     {"period", periodField(c)},
              {"sens", kSens},      {"classes", c.classes}, {"gap", c.gap},
              {"headway", c.headway}, {"speed85", c.speed85}, {"s1flag", kS1Flag},
              {"s1baud", kS1Baud},  {"s2flag", kS2Flag},    {"s2baud", kS2Baud},
              {"prop", kProp}};
  return a;
}

Answer selfAnswer(const SensorConfig& c) {
  Bytes p;
  put16(p, c.selfTest);
  p.insert(p.end(), {kMcuRev, kMcuBuild, kMcuChk, kDspChk, kFpgaRel});
  Answer a{"self", buildFrame(kSelfAnswer, c.id, p), {}};
  a.record = {{"id", c.id}, {"result", c.selfTest}};
  // The bits are logged from 9 down to 0. A result of 0x0201 gives "amplifier" 1 and "fpga" 1 and
  // the other eight 0. Bits 10 to 15 are sent and show in "result" but have no name of their own.
  for (int bit = 9; bit >= 0; --bit) a.record.emplace_back(kSelfBits[bit], (c.selfTest >> bit) & 1);
  a.record.insert(a.record.end(), {{"MCU Rev", kMcuRev},
                                   {"MCU Build", kMcuBuild},
                                   {"MCU Chk", kMcuChk},
                                   {"DSP Chk", kDspChk},
                                   {"FPGA Rel", kFpgaRel}});
  return a;
}

Answer infoAnswer(const SensorConfig& c) {
  // The serial number follows from the ID, so simulators with different IDs below 0x8000 can be
  // told apart: ID 1 gives 0x8001.
  const uint16_t serial = static_cast<uint16_t>(0x8000 | c.id);
  Bytes p{kMcuRev, kMcuBuild, kMcuChk, kDspChk, kFpgaRel, kModel};
  put16(p, serial);
  put16(p, kHwConfig);
  p.insert(p.end(), {kModules, kProcRev, kCpldVer, kMisc});
  Answer a{"info", buildFrame(kInfoAnswer, c.id, p), {}};
  a.record = {{"id", c.id},         {"MCU Rev", kMcuRev},     {"MCU Build", kMcuBuild},
              {"MCU Chk", kMcuChk}, {"DSP Chk", kDspChk},     {"FPGA Rel", kFpgaRel},
              {"model", kModel},    {"S/N", serial},          {"HW Config", kHwConfig},
              {"modules", kModules}, {"Proc Rev", kProcRev},  {"CPLD Ver", kCpldVer},
              {"misc", kMisc}};
  return a;
}

Answer classAnswer(const SensorConfig& c) {
  // Six class boundaries (vehicle lengths); the connection object keeps them unread.
  Bytes p{12, 20, 30, 45, 60, 80};
  Answer a{"class", buildFrame(kClassAnswer, c.id, p), {}};
  // The record names the boundaries b0 to b5, from b0 = 12 to b5 = 80.
  for (size_t i = 0; i < p.size(); ++i) a.record.emplace_back("b" + std::to_string(i), p[i]);
  return a;
}

// The frame has no payload. The type goes out as passed, and each type but kTimeSet is recorded as
// "sync".
Answer confirmation(const SensorConfig& c, uint8_t type) {
  return {type == kTimeSet ? "time-set" : "sync", buildFrame(type, c.id, {}), {{"id", c.id}}};
}

uint32_t Traffic::random() {
  // splitmix64: small, fast and the same on every platform.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  // Of the mixed 64 bits, bits 16 to 47 are returned.
  return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
}

// The values depend on the order and number of random() calls, so a draw added, removed or moved
// changes all later values of a seed. Gap and headway are drawn even when they are not sent, so
// switching those frames on leaves the other values alone. A different class mode does change
// them, since it draws a different number of times.
Message Traffic::next(const SensorConfig& c, std::time_t clock) {
  Message m;
  m.serial = ++serial_;
  // The number is the low byte of the serial and wraps first: serial 300 gives number 44 and page
  // 300.
  const uint8_t number = static_cast<uint8_t>(m.serial & 0xFF);
  const uint16_t page = static_cast<uint16_t>(m.serial);
  const uint8_t volt = static_cast<uint8_t>(110 + random() % 30);
  const uint8_t health = static_cast<uint8_t>(random() % 4);
  std::tm t{};
  // Local time is used here because Server::handle turns a set time into an offset with mktime,
  // the reverse step; a time that was set therefore shows up again in the heads.
  localtime_r(&clock, &t);
  const unsigned year = static_cast<unsigned>(t.tm_year + 1900 - 2000) % 100;

  // Per-zone values. The classes the mode sends split part of the volume; class 0 is
  // the rest.
  const unsigned z = c.zones;
  const std::vector<unsigned> sent = classFrames(c.classes);
  std::vector<uint16_t> volume(z), occupancy(z), speed(z), gap(z), headway(z), speed85(z), class0(z);
  std::vector<std::vector<uint16_t>> cls(sent.size(), std::vector<uint16_t>(z));
  for (unsigned i = 0; i < z; ++i) {
    volume[i] = static_cast<uint16_t>(random() % 41);
    unsigned left = volume[i];
    for (size_t k = 0; k < sent.size(); ++k) {
      // Each class takes at most half of what is left, so the classes never add up to more than
      // the volume. From a volume of 40 the first class gets 0 to 20; if it gets 15, the next gets
      // 0 to 12 of the remaining 25. The + 1 keeps the divisor above zero when nothing is left.
      cls[k][i] = static_cast<uint16_t>(random() % (left / 2 + 1));
      left -= cls[k][i];
    }
    class0[i] = static_cast<uint16_t>(left);
    // A zone without vehicles reports zero occupancy and speeds.
    occupancy[i] = static_cast<uint16_t>(volume[i] ? random() % 1001 : 0);
    speed[i] = static_cast<uint16_t>(volume[i] ? 20 + random() % 140 : 0);
    speed85[i] = static_cast<uint16_t>(volume[i] ? speed[i] + random() % 30 : 0);
    gap[i] = static_cast<uint16_t>(random() % 5000);
    // Built on top of the gap, so headway is never the smaller of the two; speed85 relates to
    // speed in the same way.
    headway[i] = static_cast<uint16_t>(gap[i] + random() % 1000);
  }

  // The record holds plain numbers, while the time and date bytes below are BCD: 59 seconds are
  // logged as 59 and sent as 0x59.
  m.head = {{"id", c.id},
            {"number", number},
            {"page", page},
            {"status", c.status},
            {"seconds", t.tm_sec},
            {"minute", t.tm_min},
            {"hour", t.tm_hour},
            {"day week", t.tm_wday},
            {"day", t.tm_mday},
            {"month", t.tm_mon + 1},
            {"year", year},
            {"zones", z},
            {"mounting", c.mounting},
            {"classes", c.classes},
            {"gap", c.gap},
            {"headway", c.headway},
            {"speed85", c.speed85},
            {"period", periodField(c)},
            {"volt", volt},
            {"health", health}};

  Bytes h{number};
  put16(h, page);
  h.push_back(c.status);
  h.push_back(toBcd(static_cast<unsigned>(t.tm_sec)));
  h.push_back(toBcd(static_cast<unsigned>(t.tm_min)));
  h.push_back(toBcd(static_cast<unsigned>(t.tm_hour)));
  h.push_back(static_cast<uint8_t>(t.tm_wday));  // day of week: a plain number
  h.push_back(toBcd(static_cast<unsigned>(t.tm_mday)));
  h.push_back(toBcd(static_cast<unsigned>(t.tm_mon + 1)));
  h.push_back(toBcd(year));
  h.push_back(zonesByte(c));
  h.push_back(flagsByte(c));
  put16(h, periodField(c));
  h.push_back(volt);
  h.push_back(health);
  m.frames.push_back({kHead, "head", buildFrame(kHead, c.id, h)});

  // One array feeds both the frame and the logged vector, two bytes per zone in zone order.
  auto data = [&](uint8_t type, const std::string& name, const std::vector<uint16_t>& v) {
    Bytes p;
    for (uint16_t x : v) put16(p, x);
    m.frames.push_back({type, name, buildFrame(type, c.id, p)});
    m.vectors.emplace_back(name, v);
  };
  data(kVolume, "volume", volume);
  data(kOccupancy, "occupancy", occupancy);
  data(kSpeed, "speed", speed);
  if (c.gap) data(kGap, "gap", gap);
  for (size_t k = 0; k < sent.size(); ++k)
    data(static_cast<uint8_t>(kClass1 + sent[k] - 1), "class" + std::to_string(sent[k]), cls[k]);
  if (c.headway) data(kHeadway, "headway", headway);
  if (c.speed85) data(kSpeed85, "speed85", speed85);
  // Logged without a frame, as a receiver has to work it out itself. With 0 classes it equals the
  // volume.
  m.vectors.emplace_back("class0", class0);

  // The foot repeats the number of the head, which ties the two ends of a message together.
  m.frames.push_back({kFoot, "foot", buildFrame(kFoot, c.id, Bytes{number})});
  return m;
}

}  // namespace rtmssim
