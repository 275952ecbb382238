/*
 * Feeds arbitrary bytes to the RTMS protocol object and checks after its steps that the decoded
 * state still holds together. readFrameStream() hands the input straight to the frame decoder;
 * receiveStream() passes it in chunks through a local socket pair, which brings in buffering,
 * sending and the loss of the connection. Both return null when no check failed, or a text naming
 * the first broken rule. Each call builds its own object and clock, so no state passes from one
 * input to the next.
 */
#include "harness.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "rtms_os.h"

namespace rtmsfuzz {

using RTMS::rtmsOS;
using namespace RTMS::frame;

namespace {

// Time stands still unless the harness moves t, and it is broken down as UTC, so a failing input
// replays alike whatever the machine's clock and time zone.
class StepClock : public RTMS::rtmsClock {
public:
    time_t t = 1700000000;
    time_t now() const override { return t; }
    void localTime(time_t when, struct tm &out) const override { gmtime_r(&when, &out); }
};

// The message types a decoder may return, among them 0x80 for the head and 0x81 for the foot. A
// type newly taught to the decoder must be added here, or its frames are reported as unknown
// results.
bool knownType(int r) {
    switch (r) {
        case 0x10:
        case 0x11:
        case 0x12:
        case 0x13:
        case 0x14:
        case 0x15:
        case 0x16:
        case 0x17:
        case 0x18:
        case 0x1A:
        case 0x1C:
        case 0x1E:
        case 0x1F:
        case 0x40:
        case 0x41:
        case 0x49:
        case 0x57:
        case 0x5F:
        case 0x80:
        case 0x81:
        case 0xCC:
            return true;
        default:
            return false;
    }
}

// Invariants of the decoded state, whatever came in. afterFoot: the step
// just decoded a foot, so class0 was derived from this message's volume.
const char *checkState(const rtmsOS &os, bool headSeen, bool afterFoot) {
    // The conversion to unsigned lets one comparison catch both ends: a count of -1 becomes a huge
    // number and fails the limit.
    const unsigned z = unsigned(os.RequestHeadZones());
    if (z > kMaxZones) return "zone count above 15";
    for (int v = 0; v < RTMS::VEC_COUNT; ++v) {
        const size_t n = os.dataVector(RTMS::rtmsVector(v)).size();
        // Before any head the vectors must be empty; after a head of 4 zones each must hold
        // exactly 4 values, including those no message has filled yet.
        if (n != (headSeen ? z : 0)) return "a data vector does not match the head's zone count";
    }
    const auto &vol = os.dataVector(RTMS::VEC_VOLUME);
    const auto &c0 = os.dataVector(RTMS::VEC_CLASS0);
    if (afterFoot)
        for (size_t i = 0; i < z; ++i)
            if (c0[i] > vol[i]) return "class0 above the volume";
    // Runs from below the first index to past the largest zone count. With 4 volumes, -1 must come
    // back as -1, index 3 must give the fourth volume and index 4 must give -2. Index 0 goes
    // through the lookup by name, so both ways in are compared with the vector.
    for (int i = -1; i <= 16; ++i) {
        const int r = i == 0 ? os.rtmsDataInt("volume", i) : os.getDataVector(vol, i);
        if (i < 0 && r != i) return "a negative index did not come back";
        if (i >= 0 && size_t(i) >= vol.size() && r != -2) return "an index past the end did not give -2";
        if (i >= 0 && size_t(i) < vol.size() && r != vol[size_t(i)]) return "a lookup gave another value";
    }
    return nullptr;
}

// Reads fields by names, some of them taken from the input.
void lookups(const rtmsOS &os, const uint8_t *data, size_t size) {
    static const char *records[] = {"setup",   "info",  "self",    "head", "foot",      "volume", "class0",
                                    "speed85", "speed", "headway", "gap",  "occupancy", "class5", "x"};
    static const char *keys[] = {"id",  "zones",       "classes", "day week", "day", "result",
                                 "S/N", "0",           "1",       "14",       "15",  "",
                                 "1x",  "measurement", "number",  "fpga"};
    // Sixteen input bytes and the terminator; a zero byte in the input ends the text earlier.
    char text[17];
    const size_t n = size < 16 ? size : 16;
    std::memcpy(text, data, n);
    text[n] = '\0';
    for (const char *r : records) {
        // The results are dropped on purpose: known and unknown names alike only have to return
        // without a crash.
        for (const char *k : keys) (void)os.rtmsDataInt(r, k);
        (void)os.rtmsDataInt(r, text);
        (void)os.rtmsDataInt(text, r);
    }
}

// Every frame the object sent must be well formed.
const char *checkSent(int fd, std::string &pending) {
    uint8_t buf[4096];
    for (;;) {
        // Takes what is there without waiting; nothing to read, a closed end and an error all end
        // the loop.
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0) break;
        pending.append(reinterpret_cast<const char *>(buf), size_t(n));
    }
    while (pending.size() >= kMinFrame) {
        const auto *f = reinterpret_cast<const uint8_t *>(pending.data());
        if (f[0] != kStart0 || f[1] != kStart1) return "sent bytes do not start a frame";
        const unsigned len = f[kOffLength];
        if (len != kMinLength && len != kTimeLength) return "sent frame has an unexpected length";
        // An incomplete frame stays in pending, which the caller keeps between calls, and is
        // checked once the rest arrives. This must come before the checksum is read from the
        // frame's end.
        if (pending.size() < frameSize(len)) break;
        // Stored high byte first, so 0x12 followed by 0x34 is 0x1234. It covers len bytes counted
        // from kOffAddr.
        const uint16_t sum = uint16_t((f[len + 4] << 8) | f[len + 5]);
        if (sum != rtmsOS::calcCRC(f + kOffAddr, len)) return "sent frame has a bad checksum";
        switch (f[kOffType]) {
            case kReqSetup:
            case kReqSelf:
            case kReqTime:
            case kReqInfo:
            case kReqClass:
            case kReqSync:
                break;
            default:
                return "sent frame has an unknown type";
        }
        pending.erase(0, frameSize(len));
    }
    return nullptr;
}

}  // namespace

const char *readFrameStream(const uint8_t *data, size_t size) {
    StepClock clock;
    rtmsOS os(nullptr, 0, &clock);
    bool headSeen = false;
    size_t p = 0;
    while (p < size) {
        const size_t left = size - p;
        // The decoder takes an unsigned length, so a larger remainder is capped instead of being
        // cut to its low bits.
        const int r = os.readFrame(data + p, unsigned(left > 0xFFFFFFFFu ? 0xFFFFFFFFu : left));
        if (!(r == 0 || r == -1 || r == -2 || r == -4 || knownType(r)))
            return "readFrame gave an unknown result";
        if (left < kMinFrame && r != -1) return "a short input was not incomplete";
        if (r == 0x80) headSeen = true;
        // A result of -4 counts as a consumed frame here: the state is checked and the position
        // moves past it, as for a decoded type.
        if (r >= 0 || r == -4) {
            // Refused input (-1, -2) changes nothing, so only a decoded
            // frame needs the state checked.
            if (const char *e = checkState(os, headSeen, r == 0x81)) return e;
            // The length byte can be read here because an input shorter than kMinFrame has already
            // been held to -1.
            const unsigned total = frameSize(data[p + kOffLength]);
            if (total > left) return "a frame was accepted beyond the input";
            p += total;
        } else {
            // Refused bytes are skipped one at a time, so a frame that starts in the middle of
            // garbage is still found.
            p += 1;
        }
    }
    lookups(os, data, size);
    return nullptr;
}

const char *receiveStream(const uint8_t *data, size_t size) {
    if (size == 0) return nullptr;
    // The first byte steers the run and is then dropped from the stream. Its low six bits give
    // chunks of 1 to 64 bytes, its top two a clock step of 0 to 3 seconds: 0xC5 means chunks of 6
    // and steps of 3.
    const unsigned chunk = 1u + (data[0] & 0x3Fu);
    const time_t tick = data[0] >> 6;
    ++data;
    --size;

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;  // out of descriptors
    StepClock clock;
    rtmsOS os(nullptr, 0, &clock);
    os.TEST_setStepBudgetUs(0);  // bytes written to a socketpair are there at once
    // The object works on sv[0] from here on; this function closes only sv[1].
    os.TEST_adoptSocket(sv[0]);
    // Requests are placed before any input arrives, so the steps have something to send for
    // checkSent() to examine.
    os.getRequestSelf();
    os.getRequestTime();
    os.getRequestInfo();
    os.getRequestClass();
    os.getRequestSync();

    std::string sent;
    const char *err = nullptr;
    bool headSeen = false;
    for (size_t p = 0; p < size && !err; p += chunk) {
        const size_t n = size - p < chunk ? size - p : chunk;
        // A failed or partial send ends the feeding without counting as an error; MSG_NOSIGNAL
        // keeps a closed peer from raising SIGPIPE.
        if (::send(sv[1], data + p, n, MSG_NOSIGNAL) != ssize_t(n)) break;
        clock.t += tick;
        // Step until nothing more comes out: a step that reads nothing and
        // decodes nothing gives 0 with the buffer unchanged.
        for (int i = 0; i < 1000 && !err; ++i) {
            const unsigned before = os.bufferedBytes();
            const int r = os.rtmsProcess();
            if (r < 0)
                err = "a step failed on an open connection";
            else if (r != 0 && !knownType(r))
                err = "a step gave an unknown result";
            else if (os.bufferedBytes() > rtmsOS::kRxBufSize)
                err = "buffer overflow";
            else if (r == 0x80)
                headSeen = true;
            if (!err) err = checkState(os, headSeen, r == 0x81);
            if (!err) err = checkSent(sv[1], sent);
            // A result of 0 alone is not the end, since the step may have read bytes without
            // completing a frame. Only an unchanged buffer as well shows that this chunk is used
            // up.
            if (r == 0 && os.bufferedBytes() == before) break;
        }
    }
    if (!err) {
        // The peer goes: what is buffered may still decode, then -9.
        ::close(sv[1]);
        // Marks the end as closed, so the cleanup below does not close the same number twice.
        sv[1] = -1;
        int r = 0;
        // Stops at the first negative result, which must then be -9; the limit of 1000 keeps a
        // step that never fails from hanging the run.
        for (int i = 0; i < 1000 && r >= 0; ++i) r = os.rtmsProcess();
        if (r != -9)
            err = "a closed peer did not end the connection";
        else if (os.isConnected())
            err = "still connected after -9";
    }
    if (sv[1] >= 0) ::close(sv[1]);
    // Also run after the connection has gone: stored values must stay readable without one.
    lookups(os, data, size);
    return err;
}

}  // namespace rtmsfuzz
