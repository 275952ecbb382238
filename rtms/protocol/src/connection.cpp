// The transport side of the sensor connection: construction, name
// resolution, connect and disconnect with the reconnect window, reads and
// writes, error codes and their texts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rtms_os.h"

namespace RTMS {

namespace {

// Error codes kept in errCode.
constexpr int kErrNone = 0;
constexpr int kErrSocket = 1;
constexpr int kErrHost = 2;
constexpr int kErrConnect = 3;
constexpr int kErrOrder = 99;

class SystemClock : public rtmsClock {
public:
    time_t now() const override { return ::time(nullptr); }
};

void closeSocket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

void rtmsClock::localTime(time_t t, struct tm &out) const {
    if (!::localtime_r(&t, &out)) std::memset(&out, 0, sizeof(out));
}

const rtmsClock &rtmsClock::system() {
    static const SystemClock clock;
    return clock;
}

rtmsOS::rtmsOS(const char *host, int port, const rtmsClock *clk) : clock(clk ? clk : &rtmsClock::system()) {
    std::memset(rxBuf, 0, sizeof(rxBuf));
    // Zone counts are 4 bits: with room for 15 elements reserved up front,
    // decoding never allocates.
    for (auto &v : vectors) v.reserve(frame::kMaxZones);
    discTime = clock->now();  // construction counts as a disconnect
    rtmsInit(host, port);
}

rtmsOS::~rtmsOS() {
    if (sock >= 0) closeSocket(sock);
}

int rtmsOS::rtmsInit(const char *host, int port) {
    if (sock >= 0) rtmsDisconnect();
    hostText = host ? host : "";
    if (port >= 1 && port <= 65535) portNo = port;

    initialised = false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (hostText.empty() || ::getaddrinfo(hostText.c_str(), nullptr, &hints, &res) != 0 || !res) {
        if (res) ::freeaddrinfo(res);
        errCode = kErrHost;
        return -1;
    }
    std::memcpy(&sockAddr, res->ai_addr, sizeof(sockAddr));
    ::freeaddrinfo(res);
    sockAddr.sin_family = AF_INET;
    sockAddr.sin_port = htons(uint16_t(portNo));
    initialised = true;
    errCode = kErrNone;
    return 0;
}

void rtmsOS::startConnection(int fd) {
    sock = fd;
    connected = true;
    errCode = kErrNone;
    // Nothing of the last connection's messages is carried into this one: a sensor that comes
    // back in another class mode sends fewer class frames, and the old ones would still count
    // (class0 subtracts every class vector of the head's size).
    head = rtmsHeadRecord{};
    foot = rtmsFootRecord{};
    for (auto &v : vectors) v.clear();
    std::memset(rxBuf, 0, sizeof(rxBuf));
    rxFill = 0;
    rxWant = frame::kMinFrame;
}

int rtmsOS::rtmsConnect() {
    Dial d = connectDial();
    return rtmsConnect(d);
}

rtmsOS::Dial rtmsOS::connectDial() const {
    Dial d;
    if (connected) {
        d.result = 1;
        return d;
    }
    // A window, not a back-off: once it has passed, the object stays closed.
    if (discTime + reconnectWindow < clock->now()) {
        d.result = -8;
        return d;
    }
    // Without a resolved address there is nothing to connect to (the address would be 0.0.0.0).
    if (hostText.empty() || portNo == 0 || !initialised) {
        d.result = -1;
        return d;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        d.result = -2;
        return d;
    }
    d.fd = fd;

    // Connected without blocking, then waited for at most kConnectTimeoutMs: an address that
    // never answers would otherwise hold the caller for the system's time-out (minutes).
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = ::connect(fd, reinterpret_cast<const sockaddr *>(&sockAddr), sizeof(sockAddr));
    if (r < 0 && (errno == EINPROGRESS || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        while ((r = ::poll(&p, 1, kConnectTimeoutMs)) < 0 && errno == EINTR) {
        }
        int soErr = 0;
        socklen_t len = sizeof(soErr);
        r = (r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0) ? 0 : -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    d.result = r < 0 ? -3 : 0;
    return d;
}

int rtmsOS::rtmsConnect(Dial &d) {
    const int fd = d.fd;
    d.fd = -1;
    if (connected || d.result == 1 || d.result == -8) {
        if (fd >= 0) ::close(fd);
        return connected ? 1 : d.result;
    }

    // Every connection starts with the setup request.
    req.pendingRequest = 0;
    req.requestTime = 0;
    req.setupTime = 0;
    setup = rtmsSetupRecord{};
    if (d.result == -1) return -1;

    // The socket of an earlier failed attempt is still open: close it, or every retry would leak
    // a descriptor.
    if (sock >= 0) {
        ::close(sock);
        sock = -1;
    }
    if (d.result == -2) {
        errCode = kErrSocket;
        return -2;
    }
    sock = fd;
    if (d.result < 0) {
        errCode = kErrConnect;  // the socket stays in sock until closed
        return -3;
    }
    startConnection(fd);
    return 0;
}

int rtmsOS::TEST_adoptSocket(int fd) {
    if (fd < 0) return -1;
    if (sock >= 0) rtmsDisconnect();
    req.pendingRequest = 0;
    req.requestTime = 0;
    req.setupTime = 0;
    setup = rtmsSetupRecord{};
    startConnection(fd);
    return 0;
}

int rtmsOS::rtmsDisconnect() {
    // Descriptor 0 is a valid socket too.
    if (sock >= 0) closeSocket(sock);
    // Called from the failure path of a step: a failing clock must not turn
    // a clean disconnect into an escaping exception.
    try {
        discTime = clock->now();
    } catch (...) {
        discTime = ::time(nullptr);
    }
    sock = -1;
    connected = false;
    errCode = kErrNone;
    return 0;
}

int rtmsOS::rtmsRead(uint8_t *buf, unsigned size, unsigned want, int tries) {
    if (!connected) {
        errCode = kErrOrder;
        return -1;
    }
    if (size == 0 || !buf) return -1;
    if (want > size) want = size;

    unsigned got = 0;
    for (int attempt = 0; attempt <= tries;) {
        pollfd p{sock, POLLIN, 0};
        const int w = ::poll(&p, 1, readWaitMs);
        if (w < 0) {
            if (errno == EINTR) continue;
            return w;
        }
        ++attempt;
        if (w == 0) continue;  // not readable: this attempt ends
        ssize_t n;
        while ((n = ::read(sock, buf + got, size - got)) < 0 && errno == EINTR) {
        }
        if (n < 0) return -1;
        if (n == 0) break;  // the peer closed the connection
        got += unsigned(n);
        if ((want > 0 && got >= want) || got == size) break;
    }
    return int(got);
}

int rtmsOS::rtmsWrite(const uint8_t *buf, unsigned length) {
    if (!connected) {
        errCode = kErrOrder;
        return -1;
    }
    // MSG_NOSIGNAL: a peer that has gone must give an error, not a SIGPIPE
    // that ends the whole station.
    ssize_t n;
    while ((n = ::send(sock, buf, length, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n < 0 ? -1 : 0;
}

int rtmsOS::TimeoutConnect(int ms) {
    const int prev = readWaitMs;
    if (ms >= 0) readWaitMs = ms;
    return prev;
}

const char *rtmsOS::errorText() const {
    switch (errCode) {
        case kErrNone:
            return "No error";
        case kErrSocket:
            return "Error on opening socket";
        case kErrHost:
            return "No such host";
        case kErrConnect:
            return "Error on connect to host";
        case kErrOrder:
            return "Order error";
        default:
            return "Unknown error";
    }
}

const char *rtmsOS::exception() const { return excText.c_str(); }

}  // namespace RTMS
