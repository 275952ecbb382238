#include "ctl_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "ctl_io.h"
#include "oscada/terror.h"
#include "oscada/xml.h"

namespace {

std::string errReply(const std::string& text, const std::string& mcat = "ctl") {
    OSCADA::XMLNode n("err");
    n.setAttr("rez", "2")->setAttr("mcat", mcat)->setText(text);
    return n.save();
}

std::string durText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

CtlServer::CtlServer(std::string socketPath, Handler handle)
    : mPath(std::move(socketPath)), mHandle(std::move(handle)) {}

CtlServer::~CtlServer() { stop(); }

void CtlServer::start() {
    if (mListenFd >= 0) throw std::runtime_error("the control socket " + mPath + " is already served");
    const std::string what = "cannot serve control requests on " + mPath + ": ";
    sockaddr_un addr;
    socklen_t alen = 0;
    std::string err;
    if (!ctlio::fillAddr(mPath, addr, alen, err)) throw std::runtime_error(what + err);

    // A socket file may be left by a station that died; one that still answers belongs to a
    // running station. Anything that is not a socket is somebody's file and is left alone.
    struct stat st;
    if (lstat(mPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(what + "the file exists and is not a socket");
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (probe < 0) throw std::runtime_error(what + ctlio::errText(errno));
        int rc = connect(probe, reinterpret_cast<sockaddr*>(&addr), alen);
        int e = errno;
        close(probe);
        // EAGAIN: a listener whose queue is full, so still a listener.
        if (rc == 0 || e == EAGAIN || e == EINPROGRESS)
            throw std::runtime_error("another station is listening on " + mPath);
        if (e != ECONNREFUSED)
            throw std::runtime_error(what + "cannot check the existing socket: " + ctlio::errText(e));
        if (unlink(mPath.c_str()) != 0 && errno != ENOENT)
            throw std::runtime_error(what + "cannot remove the stale socket: " + ctlio::errText(errno));
    } else if (errno != ENOENT) {
        throw std::runtime_error(what + ctlio::errText(errno));
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error(what + ctlio::errText(errno));
    // The umask makes the socket owner-only from its first moment; chmod states it explicitly
    // whatever the umask did.
    mode_t oldMask = umask(0177);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), alen);
    int e = errno;
    umask(oldMask);
    if (rc != 0) {
        close(fd);
        if (e == EADDRINUSE) throw std::runtime_error("another station is listening on " + mPath);
        throw std::runtime_error(what + ctlio::errText(e));
    }
    auto fail = [&](const std::string& step) {
        int e2 = errno;
        close(fd);
        unlink(mPath.c_str());
        throw std::runtime_error(what + step + ctlio::errText(e2));
    };
    if (chmod(mPath.c_str(), 0600) != 0) fail("chmod: ");
    if (lstat(mPath.c_str(), &st) != 0) fail("stat: ");
    if (listen(fd, 64) != 0) fail("listen: ");
    if (pipe2(mStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe: ");
    mSockDev = st.st_dev;
    mSockIno = st.st_ino;
    mOwnerUid = geteuid();
    mListenFd = fd;
    try {
        mAcceptTh = std::thread(&CtlServer::acceptLoop, this);
    } catch (const std::system_error& ex) {
        closeFd(mStopPipe[0]);
        closeFd(mStopPipe[1]);
        closeFd(mListenFd);
        unlink(mPath.c_str());
        throw std::runtime_error(what + "cannot start the accept thread: " + ex.what());
    }
}

void CtlServer::stop() {
    if (mListenFd < 0) return;
    // The byte is never read: the pipe stays readable and wakes every wait at once.
    ssize_t n;
    do n = write(mStopPipe[1], "x", 1);
    while (n < 0 && errno == EINTR);
    if (mAcceptTh.joinable()) mAcceptTh.join();
    reap(true);
    closeFd(mListenFd);
    closeFd(mStopPipe[0]);
    closeFd(mStopPipe[1]);
    // Remove the socket only when it is still ours (not replaced by someone since).
    struct stat st;
    if (lstat(mPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == mSockDev &&
        st.st_ino == mSockIno)
        unlink(mPath.c_str());
}

void CtlServer::backOff() {
    // Out of descriptors or memory: wait a little (or for stop) instead of spinning.
    pollfd p{mStopPipe[0], POLLIN, 0};
    poll(&p, 1, 100);
}

void CtlServer::reap(bool all) {
    for (auto it = mWorkers.begin(); it != mWorkers.end();) {
        if (all || (*it)->done.load()) {
            if ((*it)->th.joinable()) (*it)->th.join();
            it = mWorkers.erase(it);
        } else {
            ++it;
        }
    }
}

void CtlServer::reject(int fd, const std::string& text) {
    // Whatever the peer still sends is not read; its writes fail and it reads this reply.
    shutdown(fd, SHUT_RD);
    std::string err;
    ctlio::writeAll(fd, errReply(text), ctlio::deadlineIn(200), mStopPipe[0], err);
    close(fd);
}

void CtlServer::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{mListenFd, POLLIN, 0}, {mStopPipe[0], POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0) {
            if (errno != EINTR) backOff();
            continue;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) {
            if (p[0].revents) backOff();
            continue;
        }
        int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            switch (errno) {
                case EINTR:
                case EAGAIN:
#if EAGAIN != EWOULDBLOCK
                case EWOULDBLOCK:
#endif
                case ECONNABORTED:
                case EPROTO:
                    break;
                default:  // EMFILE, ENFILE, ENOBUFS, ENOMEM, ...
                    backOff();
            }
            continue;
        }
        reap(false);

        ucred cr{};
        socklen_t crLen = sizeof(cr);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &crLen) != 0) {
            reject(fd, "permission denied: cannot identify the peer: " + ctlio::errText(errno));
            continue;
        }
        if (cr.uid != mOwnerUid && cr.uid != 0) {
            reject(fd, "permission denied: peer uid " + std::to_string(cr.uid) + " is not the station owner");
            continue;
        }
        if (mWorkers.size() >= static_cast<size_t>(kMaxWorkers)) {
            reject(fd, "station busy");
            continue;
        }
        auto w = std::make_unique<Worker>();
        Worker* wp = w.get();
        try {
            w->th = std::thread(&CtlServer::serve, this, fd, wp);
        } catch (const std::system_error&) {
            reject(fd, "station busy");
            continue;
        }
        mWorkers.push_back(std::move(w));
    }
}

void CtlServer::serve(int fd, Worker* w) {
    const auto deadline = ctlio::Clock::now() + mIoTimeout;
    std::string req, err, reply;
    switch (ctlio::readAll(fd, req, ctlio::kRequestLimit, deadline, mStopPipe[0], err)) {
        case ctlio::IoResult::Done:
            if (req.empty()) break;  // a probe: nothing asked, nothing answered
            try {
                reply = mHandle(req);
            } catch (const OSCADA::TError& e) {
                reply = errReply(e.mess.empty() ? std::string("request failed") : e.mess,
                                 e.cat.empty() ? std::string("ctl") : e.cat);
            } catch (const std::exception& e) {
                reply = errReply(e.what());
            } catch (...) {
                reply = errReply("request failed with an unknown error");
            }
            break;
        case ctlio::IoResult::Limit:
            shutdown(fd, SHUT_RD);
            reply = errReply("request too large (limit " + std::to_string(ctlio::kRequestLimit) + " bytes)");
            break;
        case ctlio::IoResult::Timeout:
            reply = errReply("request not complete within " + durText(mIoTimeout) +
                             ": write the request and shut down the writing side");
            break;
        default:  // stopped, or the peer is gone: nobody to answer
            break;
    }
    if (!reply.empty()) ctlio::writeAll(fd, reply, ctlio::Clock::now() + mIoTimeout, mStopPipe[0], err);
    // Marked before the close: a client that saw the reply end may connect again at once and must
    // find this slot free.
    w->done.store(true);
    close(fd);
}
