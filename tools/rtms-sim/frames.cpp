/*
 * Builds checksummed frames to send and cuts the received byte stream back into requests. feed()
 * only appends to buf_; next() does the parsing, so call it until it returns false, and an
 * unfinished frame stays in buf_ until later bytes complete it. Both directions take sum16() over
 * the ID and payload.
 */
#include "frames.h"

#include <algorithm>

namespace rtmssim {

uint16_t sum16(const uint8_t* data, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += data[i];
  return static_cast<uint16_t>(s & 0xFFFF);
}

// 59 becomes 0x59; hundreds are dropped, so 123 gives 0x23.
uint8_t toBcd(unsigned v) { return static_cast<uint8_t>(((v / 10 % 10) << 4) | (v % 10)); }

unsigned fromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

Bytes buildFrame(uint8_t type, uint16_t id, const Bytes& payload) {
  Bytes f;
  f.reserve(payload.size() + 8);
  f.push_back(0xFF);
  f.push_back(0xAA);
  f.push_back(type);
  f.push_back(static_cast<uint8_t>(payload.size() + 2));
  put16(f, id);
  f.insert(f.end(), payload.begin(), payload.end());
  put16(f, sum16(f.data() + 4, f.size() - 4));
  return f;
}

void RequestReader::feed(const uint8_t* data, size_t n) { buf_.insert(buf_.end(), data, data + n); }

bool RequestReader::next(Request& out) {
  for (;;) {
    // Skip to a start mark.
    size_t i = 0;
    while (i < buf_.size() && !(buf_[i] == 0xFF && (i + 1 == buf_.size() || buf_[i + 1] == 0xAA))) ++i;
    // A lone 0xFF at the end of the buffer is kept, since its 0xAA may come with the next feed.
    skipped_ += i;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(i));
    if (buf_.size() < 4) return false;
    unsigned n = buf_[3];
    if (n < 2 || n > kMaxLength) {
      // Not a frame: drop the start mark and search again.
      skipped_ += 2;
      buf_.erase(buf_.begin(), buf_.begin() + 2);
      continue;
    }
    // Four bytes precede the N counted ones and two of checksum follow: N = 5 makes 11 bytes, 3 of
    // them payload.
    size_t total = n + 6;
    if (buf_.size() < total) return false;
    out.type = buf_[2];
    out.addr = static_cast<uint16_t>((buf_[4] << 8) | buf_[5]);
    out.payload.assign(buf_.begin() + 6, buf_.begin() + static_cast<std::ptrdiff_t>(n + 4));
    out.raw.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
    uint16_t got = static_cast<uint16_t>((buf_[n + 4] << 8) | buf_[n + 5]);
    // A wrong sum does not stop the frame: it is consumed and returned with checksumOk false.
    out.checksumOk = got == sum16(buf_.data() + 4, n);
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
    return true;
  }
}

size_t RequestReader::takeSkipped() {
  size_t s = skipped_;
  skipped_ = 0;
  return s;
}

void RequestReader::clear() {
  buf_.clear();
  skipped_ = 0;
}

}  // namespace rtmssim
