// Fuzz harnesses of the protocol, shared by the libFuzzer targets and by the
// gtest suite that replays the corpus and every input that once failed.
#ifndef RTMS_FUZZ_HARNESS_H
#define RTMS_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>

namespace rtmsfuzz {

// Walks the input as a byte stream through readFrame (a valid frame is
// skipped whole, anything else one byte), reading fields and vectors after
// each frame. nullptr when every invariant held, else what broke.
const char *readFrameStream(const uint8_t *data, size_t size);

// Feeds the input to the receive path of rtmsProcess through a socketpair:
// byte 0 sets the chunk size (bits 0-5, plus 1) and the seconds the clock
// moves per chunk (bits 6-7); the rest is the stream, written a chunk at a
// time, each followed by steps until the object has nothing more to decode.
// Every request the object sends is checked to be a well-formed frame.
// nullptr when every invariant held, else what broke.
const char *receiveStream(const uint8_t *data, size_t size);

}  // namespace rtmsfuzz

#endif  // RTMS_FUZZ_HARNESS_H
