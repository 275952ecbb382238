// Helpers shared by the protocol tests: frames built independently of the
// codec, a clock the test moves, and a loopback TCP peer.
#ifndef RTMS_TEST_UTIL_H
#define RTMS_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "rtms_os.h"

namespace rtmstest {

using Bytes = std::vector<uint8_t>;

// A whole frame: FF AA type N id payload checksum, the checksum summed here.
inline Bytes frameOf(uint8_t type, uint16_t id, const Bytes &payload = {}) {
    Bytes f = {0xFF, 0xAA, type, uint8_t(payload.size() + 2), uint8_t(id >> 8), uint8_t(id)};
    f.insert(f.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (size_t i = 4; i < f.size(); ++i) sum += f[i];
    f.push_back(uint8_t(sum >> 8));
    f.push_back(uint8_t(sum));
    return f;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A head frame with the given zones and flags bytes; the other fields are
// fixed test values (clock 12:34:56, day of week 3, 25.12.23 in BCD).
inline Bytes headFrame(uint8_t zones, uint8_t flags = 0, uint8_t number = 7) {
    return frameOf(0x80, 0x0012,
                   {number, 0x01, 0x02, 0x85, 0x56, 0x34, 0x12, 0x03, 0x25, 0x12, 0x23, zones, flags, 0x00,
                    0x3C, 0x7B, 0x05});
}

inline Bytes footFrame(uint8_t number = 7) { return frameOf(0x81, 0x0012, {number}); }

// Wall clock under the test's control. localTime is UTC, so expected
// time-set bytes do not depend on the machine's zone.
class FakeClock : public RTMS::rtmsClock {
public:
    time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC, a Tuesday
    // When >= 0: the call after this many more calls throws.
    mutable int throwAfter = -1;
    bool throwStd = true;

    time_t now() const override {
        if (throwAfter >= 0 && throwAfter-- == 0) {
            if (throwStd) throw std::runtime_error("clock failure");
            throw 42;
        }
        return t;
    }
    void localTime(time_t when, struct tm &out) const override { gmtime_r(&when, &out); }
};

// A TCP listener on 127.0.0.1 with an ephemeral port, and the one
// connection it accepts. Waits are bounded only so a broken test fails
// instead of hanging.
class LoopbackPeer {
public:
    LoopbackPeer() {
        lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(lfd, 4) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t len = sizeof(a);
        ::getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
        portNo = ntohs(a.sin_port);
    }
    ~LoopbackPeer() {
        closeClient();
        ::close(lfd);
    }
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    int port() const { return portNo; }

    // Accepts the connection the object under test has made.
    bool accept() {
        closeClient();
        pollfd p{lfd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return false;
        cfd = ::accept(lfd, nullptr, nullptr);
        return cfd >= 0;
    }
    void send(const Bytes &b) {
        if (::send(cfd, b.data(), b.size(), MSG_NOSIGNAL) != ssize_t(b.size()))
            throw std::runtime_error("peer send failed");
    }
    // Exactly n bytes (fewer when the connection ends or nothing comes).
    Bytes read(size_t n) {
        Bytes out(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{cfd, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1) break;
            const ssize_t r = ::read(cfd, out.data() + got, n - got);
            if (r <= 0) break;
            got += size_t(r);
        }
        out.resize(got);
        return out;
    }
    void closeClient() {
        if (cfd >= 0) ::close(cfd);
        cfd = -1;
    }

private:
    int lfd = -1;
    int cfd = -1;
    int portNo = 0;
};

// Steps until a step returns something other than 0 (bounded).
inline int stepUntilResult(RTMS::rtmsOS &os, int maxSteps = 2000) {
    int r = 0;
    for (int i = 0; i < maxSteps && r == 0; ++i) r = os.rtmsProcess();
    return r;
}

}  // namespace rtmstest

#endif  // RTMS_TEST_UTIL_H
