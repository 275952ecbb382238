// libFuzzer target: readFrame over an arbitrary byte stream.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (const char *err = rtmsfuzz::readFrameStream(data, size)) {
        std::fprintf(stderr, "invariant broken: %s\n", err);
        std::abort();
    }
    return 0;
}
