// Frame building and request parsing of the sensor simulator.
//
// The simulator writes its own frames on purpose: it must not share code with the
// protocol library it is used to check, so one misreading of the byte layout cannot
// hide in both. Every frame, in both directions, is laid out as
//
//   offset 0      0xFF            start mark
//   offset 1      0xAA            start mark
//   offset 2      type
//   offset 3      N               bytes from offset 4 up to the checksum (ID + payload)
//   offset 4..5   ID / address    big-endian
//   offset 6..    payload         N - 2 bytes
//   offset N+4    checksum        16-bit sum of the N bytes at 4..N+3, high byte first
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtmssim {

using Bytes = std::vector<uint8_t>;

// Largest length byte a well-formed frame may carry.
constexpr unsigned kMaxLength = 249;

// 16-bit additive checksum of n bytes.
uint16_t sum16(const uint8_t* data, size_t n);

// Packs v (0..99) into two BCD digits; unpacks a BCD byte.
uint8_t toBcd(unsigned v);
unsigned fromBcd(uint8_t b);

// Whole frame for a type, ID and payload (payload at most kMaxLength - 2 bytes).
Bytes buildFrame(uint8_t type, uint16_t id, const Bytes& payload);

// Appends a big-endian 16-bit value.
void put16(Bytes& out, uint16_t v);

// One frame received from the client.
struct Request {
  uint8_t type = 0;
  uint16_t addr = 0;
  Bytes payload;
  Bytes raw;          // the whole frame as it came
  bool checksumOk = false;
};

// Collects bytes from the client and cuts them into frames. Bytes that do not
// start a frame are skipped (and counted), a length byte outside 2..249 drops the
// start mark, and the search goes on at the next 0xFF.
class RequestReader {
 public:
  void feed(const uint8_t* data, size_t n);
  // Takes the next complete frame; false when none is complete yet.
  bool next(Request& out);
  // Bytes thrown away while searching for a start mark since the last call.
  size_t takeSkipped();
  void clear();

 private:
  Bytes buf_;
  size_t skipped_ = 0;
};

}  // namespace rtmssim
