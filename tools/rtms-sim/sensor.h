// What the simulated sensor says: its answers and its data messages.
//
// Every answer and message comes with the record it carries (key and value, the names
// the sensor's fields go by), so the log can show exactly what was put on the wire.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "frames.h"

namespace rtmssim {

// Frame types the simulator sends and receives.
enum : uint8_t {
  kVolume = 0x10,
  kOccupancy = 0x11,
  kSpeed = 0x12,
  kGap = 0x13,
  kClass1 = 0x14,  // class k data (k = 1..5): 0x13 + k
  kConfirm = 0x1C,
  kHeadway = 0x1E,
  kSpeed85 = 0x1F,
  kInfoAnswer = 0x40,
  kSetupAnswer = 0x41,
  kTimeSet = 0x49,
  kClassAnswer = 0x57,
  kHead = 0x80,
  kFoot = 0x81,
  kSelfAnswer = 0xCC,
  // requests
  kSetupRequest = 0xC1,
  kSelfRequest = 0x4C,
  kInfoRequest = 0xC0,
  kClassRequest = 0xD7,
  kSyncRequest = 0x4E,
};

struct SensorConfig {
  uint16_t id = 1;
  unsigned zones = 4;       // 1..15
  bool mounting = false;    // bit 6 of the zones byte
  unsigned classes = 6;     // 0, 2, 4 or 6 (class 0 included)
  bool gap = false;
  bool headway = false;
  bool speed85 = false;
  double period = 1.0;      // seconds between data messages
  long periodField = -1;    // period field of setup and head; -1: period in whole seconds
  uint16_t selfTest = 0;    // result bits of the self test
  uint8_t status = 0x04;    // status byte of the head
  uint64_t seed = 1;        // seed of the per-zone values
};

// Class code of the flags byte for a class count.
uint8_t classCode(unsigned classes);
// The class data frames (1..5) a sensor sends in a class mode, beside volume: class 4
// (trucks) for 2 classes; 2, 3 and 4 for 4 classes; 1 to 5 for 6 classes; none for 0.
// Class 0 is never sent: it is the part of the volume no class frame counts.
std::vector<unsigned> classFrames(unsigned classes);
uint8_t flagsByte(const SensorConfig& c);
uint8_t zonesByte(const SensorConfig& c);
uint16_t periodField(const SensorConfig& c);

using Fields = std::vector<std::pair<std::string, long long>>;
using Vectors = std::vector<std::pair<std::string, std::vector<uint16_t>>>;

struct Answer {
  std::string kind;  // "setup", "self", "info", "class", "time-set", "sync"
  Bytes frame;
  Fields record;
};

Answer setupAnswer(const SensorConfig& c);
Answer selfAnswer(const SensorConfig& c);
Answer infoAnswer(const SensorConfig& c);
Answer classAnswer(const SensorConfig& c);
// 0x49 for a time set, 0x1C for a sync.
Answer confirmation(const SensorConfig& c, uint8_t type);

// One frame of a data message.
struct MessageFrame {
  uint8_t type;
  std::string name;  // "head", "volume", ..., "foot"
  Bytes bytes;
};

struct Message {
  unsigned serial = 0;              // 1, 2, ... over the simulator's life
  Fields head;                      // decoded head fields
  Vectors vectors;                  // per-zone values, class 0 derived
  std::vector<MessageFrame> frames; // head, data frames, foot: the order they are sent
};

// Per-zone traffic values, the same for the same seed and the same sequence of calls.
class Traffic {
 public:
  explicit Traffic(uint64_t seed) : state_(seed) {}
  // The next data message; clock is the sensor's local time.
  Message next(const SensorConfig& c, std::time_t clock);
  uint32_t random();

 private:
  uint64_t state_;
  unsigned serial_ = 0;
};

}  // namespace rtmssim
