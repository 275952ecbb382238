/*
 * Moves whole messages over a non-blocking stream socket, with a deadline and an optional
 * descriptor that aborts the wait. readAll and writeAll try recv or send first and turn to waitFor
 * when the kernel has nothing to give or no room. waitFor's Done means "try again", so socket
 * errors surface in the next recv or send. The descriptor must already be non-blocking
 * (setNonBlocking), or a call would block past the deadline.
 */
#include "io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace ctlio {

bool fillAddr(const std::string& path, sockaddr_un& addr, socklen_t& len, std::string& err) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.empty()) {
        err = "the socket path is empty";
        return false;
    }
    // The terminating zero needs a byte too: with Linux's 108-byte sun_path a path of 107 bytes
    // fits and one of 108 is refused.
    if (path.size() >= sizeof(addr.sun_path)) {
        err = "the socket path is too long (" + std::to_string(path.size()) + " bytes, at most " +
              std::to_string(sizeof(addr.sun_path) - 1) + ")";
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Counts the path and its terminating zero, which the memset above supplied.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

Clock::time_point deadlineIn(long long ms) {
    // max() is a marker that waitFor compares with, so no time is calculated from it.
    if (ms <= 0) return Clock::time_point::max();
    return Clock::now() + std::chrono::milliseconds(ms);
}

bool setNonBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

std::string errText(int e) { return std::strerror(e); }

namespace {

// Waits until `fd` is ready for `events`, the deadline passes or `stopFd` becomes readable.
IoResult waitFor(int fd, short events, Clock::time_point deadline, int stopFd, std::string& err) {
    for (;;) {
        int tmo = -1;
        if (deadline != Clock::time_point::max()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return IoResult::Timeout;
            // Round up so that a wait never ends just before its deadline and spins.
            tmo = static_cast<int>(std::min<long long>(left.count() + 1, 60000));
        }
        pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        int r = poll(p, stopFd >= 0 ? 2 : 1, tmo);
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errText(errno);
            return IoResult::Error;
        }
        if (r == 0) continue;  // the deadline check above decides
        // Looked at before the socket, so a stop wins when both are ready.
        if (stopFd >= 0 && p[1].revents) return IoResult::Stopped;
        // Errors and hang-ups are reported by the following read or write.
        if (p[0].revents) return IoResult::Done;
    }
}

}  // namespace

IoResult readAll(int fd, std::string& out, size_t limit, Clock::time_point deadline, int stopFd,
                 std::string& err) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            // `out` is appended to, not cleared, so bytes it held before the call count towards
            // the limit.
            if (out.size() > limit) return IoResult::Limit;
            continue;
        }
        if (n == 0) return IoResult::Done;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET && !out.empty()) return IoResult::Done;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            err = errText(errno);
            return IoResult::Error;
        }
        IoResult w = waitFor(fd, POLLIN, deadline, stopFd, err);
        if (w != IoResult::Done) return w;
    }
}

IoResult writeAll(int fd, const std::string& data, Clock::time_point deadline, int stopFd, std::string& err) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        // A short send is normal on a full buffer; `off` makes the next round continue behind the
        // accepted bytes.
        if (n >= 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET) return IoResult::PeerGone;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            err = errText(errno);
            return IoResult::Error;
        }
        IoResult w = waitFor(fd, POLLOUT, deadline, stopFd, err);
        if (w != IoResult::Done) return w;
    }
    return IoResult::Done;
}

}  // namespace ctlio
