/*
 * The client's side of one exchange: connect, write the request, close the writing direction, then
 * read until the station closes. Connecting happens on a blocking socket, the rest on a
 * non-blocking one through ctlio. Failures leave as exceptions that name the station.
 */
#include "request.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "io.h"

// Replies can carry long lists (the message log); this only guards against a runaway peer.
static constexpr size_t kReplyLimit = 64u * 1024 * 1024;

std::string ctlRequest(const std::string& socketPath, const std::string& requestXml, int timeoutSec) {
    const std::string where = "station at " + socketPath;
    sockaddr_un addr;
    socklen_t alen = 0;
    std::string err;
    if (!ctlio::fillAddr(socketPath, addr, alen, err))
        throw std::runtime_error("cannot connect to " + where + ": " + err);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot connect to " + where + ": " + ctlio::errText(errno));
    struct FdCloser {
        // Closes the socket on each way out from here on, the throws included.
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};

    // A station whose accept queue is full makes connect wait; the send timeout bounds that wait.
    if (timeoutSec > 0) {
        timeval tv{timeoutSec, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), alen) != 0) {
        // Saved at once, because building the message may change errno.
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS)
            throw std::runtime_error("cannot connect to " + where + ": the station accepts no connection");
        throw std::runtime_error("cannot connect to " + where + ": " + ctlio::errText(e));
    }
    if (!ctlio::setNonBlocking(fd))
        throw std::runtime_error("cannot talk to " + where + ": " + ctlio::errText(errno));

    // One deadline covers writing and reading together. It starts after connect, which has its own
    // limit: with 30 s a call can take about 30 s to connect and another 30 s for the exchange.
    const auto deadline = ctlio::deadlineIn(timeoutSec > 0 ? timeoutSec * 1000LL : 0);
    auto timedOut = [&]() {
        return std::runtime_error("no reply from " + where + " within " + std::to_string(timeoutSec) + " s");
    };
    switch (ctlio::writeAll(fd, requestXml, deadline, -1, err)) {
        case ctlio::IoResult::Done:
            // The end of the stream marks the end of the request; without it the station would
            // keep waiting for more.
            shutdown(fd, SHUT_WR);
            break;
        case ctlio::IoResult::PeerGone:  // the station refused early; its reply says why
            break;
        case ctlio::IoResult::Timeout:
            throw timedOut();
        default:
            throw std::runtime_error("cannot send the request to " + where + ": " + err);
    }
    std::string reply;
    switch (ctlio::readAll(fd, reply, kReplyLimit, deadline, -1, err)) {
        case ctlio::IoResult::Done:
            break;
        case ctlio::IoResult::Timeout:
            throw timedOut();
        case ctlio::IoResult::Limit:
            throw ReplyTooLarge("the reply of " + where + " is larger than " + std::to_string(kReplyLimit >> 20) +
                                " MiB");
        default:
            throw std::runtime_error("cannot read the reply of " + where + ": " + err);
    }
    // readAll reports Done for a stream that ends without a byte, so that case is told apart here.
    if (reply.empty()) throw std::runtime_error(where + " closed the connection without a reply");
    return reply;
}
