// Socket plumbing shared by the control server and the `daqhost ctl` client: the Unix socket
// address, and reading/writing a whole message on a non-blocking socket within a deadline.
// Internal to the control socket code; the other rooms go through ctl.h.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <string>

namespace ctlio {

using Clock = std::chrono::steady_clock;

// A request is one element of at most this many bytes.
constexpr size_t kRequestLimit = 1048576;

// Fills `addr` for `path`. False with `err` set when the path is empty or does not fit sun_path.
bool fillAddr(const std::string& path, sockaddr_un& addr, socklen_t& len, std::string& err);

enum class IoResult {
    Done,      // the whole message went out, or the peer closed its side after sending
    Limit,     // readAll: more than `limit` bytes arrived (`out` holds limit + 1 bytes or more)
    Timeout,   // the deadline passed
    Stopped,   // `stopFd` became readable
    PeerGone,  // writeAll: the peer no longer reads (EPIPE/ECONNRESET)
    Error      // another socket error; `err` says which
};

// Reads from the non-blocking socket `fd` until end of stream. `stopFd` (or -1) aborts the wait
// when it becomes readable. A reset after some data counts as the end of the stream.
IoResult readAll(int fd, std::string& out, size_t limit, Clock::time_point deadline, int stopFd,
                 std::string& err);
// Writes all of `data` to the non-blocking socket `fd` (no SIGPIPE).
IoResult writeAll(int fd, const std::string& data, Clock::time_point deadline, int stopFd, std::string& err);

// A deadline `ms` milliseconds from now; ms <= 0 gives a deadline that never comes.
Clock::time_point deadlineIn(long long ms);

// Puts `fd` into non-blocking mode; false on failure.
bool setNonBlocking(int fd);

// errno as text.
std::string errText(int e);

}  // namespace ctlio
