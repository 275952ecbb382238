// Decoding cost of one full RTMS data message: a head, the eleven data
// frames of a sensor reporting 15 zones, 6 classes, gap, headway and speed85,
// and the foot (13 frames, 450 bytes).
//
//   BM_ReadFrame    the codec alone: readFrame over the message in memory.
//   BM_ReceivePath  rtmsProcess over a socketpair: the peer writes the
//                   message (that write is counted), then 13 steps read,
//                   assemble and decode it.
//   BM_Memcpy       copying the same bytes: the ceiling.
//
// Items are frames, bytes are message bytes, so the three lines compare
// directly.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtms_os.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr unsigned kZones = 15;

void appendFrame(Bytes &out, uint8_t type, const Bytes &payload) {
    const size_t at = out.size();
    out.insert(out.end(), {0xFF, 0xAA, type, uint8_t(payload.size() + 2), 0x00, 0x12});
    out.insert(out.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (size_t i = at + 4; i < out.size(); ++i) sum += out[i];
    out.push_back(uint8_t(sum >> 8));
    out.push_back(uint8_t(sum));
}

struct Message {
    Bytes bytes;
    std::vector<unsigned> starts;  // offset of every frame
};

const Message &message() {
    static const Message m = [] {
        Message msg;
        auto add = [&msg](uint8_t type, const Bytes &payload) {
            msg.starts.push_back(unsigned(msg.bytes.size()));
            appendFrame(msg.bytes, type, payload);
        };
        // Flags 0xFF: gap, headway, speed85 and class code 0x3B (6 classes).
        add(0x80, {1, 0x00, 0x01, 0x00, 0x56, 0x34, 0x12, 0x03, 0x25, 0x12, 0x23, kZones, 0xFF, 0x00, 0x3C,
                   0x7B, 0x05});
        for (uint8_t type : {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x1E, 0x1F}) {
            Bytes p;
            for (unsigned z = 0; z < kZones; ++z) {
                const unsigned v = type == 0x10 ? 40 + z : z + (type & 0x0F);
                p.push_back(uint8_t(v >> 8));
                p.push_back(uint8_t(v));
            }
            add(type, p);
        }
        add(0x81, {1});
        return msg;
    }();
    return m;
}

class FixedClock : public RTMS::rtmsClock {
public:
    time_t now() const override { return 1700000000; }
};

void setCounters(benchmark::State &state) {
    const Message &m = message();
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(m.starts.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.bytes.size()));
}

void BM_ReadFrame(benchmark::State &state) {
    const Message &m = message();
    FixedClock clock;
    RTMS::rtmsOS os(nullptr, 0, &clock);
    const uint8_t *base = m.bytes.data();
    const unsigned size = unsigned(m.bytes.size());
    for (auto _ : state) {
        int last = 0;
        for (unsigned at : m.starts) last = os.readFrame(base + at, size - at);
        benchmark::DoNotOptimize(last);
        if (last != 0x81) state.SkipWithError("the foot did not decode");
    }
    setCounters(state);
}

void BM_ReceivePath(benchmark::State &state) {
    const Message &m = message();
    FixedClock clock;
    RTMS::rtmsOS os(nullptr, 0, &clock);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    os.TEST_adoptSocket(sv[0]);
    // The one setup request the new connection sends stays pending (the
    // clock does not move), so the steps below only receive.
    os.rtmsProcess();
    uint8_t drain[64];
    if (::recv(sv[1], drain, sizeof(drain), MSG_DONTWAIT) != 8) state.SkipWithError("no setup request");

    const size_t frames = m.starts.size();
    for (auto _ : state) {
        if (::send(sv[1], m.bytes.data(), m.bytes.size(), 0) != ssize_t(m.bytes.size())) {
            state.SkipWithError("peer write failed");
            break;
        }
        int last = 0;
        for (size_t i = 0; i < frames; ++i) last = os.rtmsProcess();
        benchmark::DoNotOptimize(last);
        if (last != 0x81) {
            state.SkipWithError("the foot did not decode");
            break;
        }
    }
    ::close(sv[1]);
    setCounters(state);
}

void BM_Memcpy(benchmark::State &state) {
    const Message &m = message();
    Bytes dst(m.bytes.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), m.bytes.data(), m.bytes.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    setCounters(state);
}

}  // namespace

BENCHMARK(BM_ReadFrame);
BENCHMARK(BM_ReceivePath);
BENCHMARK(BM_Memcpy);

BENCHMARK_MAIN();
