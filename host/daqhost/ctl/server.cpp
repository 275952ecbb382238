/*
 * Serves control requests on a Unix socket, one request and one reply per connection. I/O threads,
 * each with its own epoll set, accept peers, check their credentials and read until the peer shuts
 * down its writing side; the request then goes through mQueue to a worker, which runs the handler
 * and tries to send the reply. What the socket does not take goes back to the connection's I/O
 * thread through `back` and an eventfd. A connection has one owner at a time, passed on by moving
 * its ConnPtr, so its fields need no lock. stop() ends the I/O threads first, then the workers,
 * then the remaining connections.
 */
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "io.h"
#include "oscada/terror.h"
#include "oscada/xml.h"

namespace {

std::string errReply(const std::string& text, const std::string& mcat = "ctl") {
    OSCADA::XMLNode n("err");
    n.setAttr("rez", "2")->setAttr("mcat", mcat)->setText(text);
    return n.save();
}

// Whole seconds are shown as such: 2000 ms gives "2 s", 1500 ms gives "1500 ms".
std::string durText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// Setting the descriptor to -1 makes a second call do nothing, so cleanup paths may overlap.
void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

CtlServer::CtlServer(std::string socketPath, Handler handle)
    : mPath(std::move(socketPath)), mHandle(std::move(handle)) {}

CtlServer::~CtlServer() { stop(); }

// mListenFd is set late, after the steps that can fail through `fail`, so such a failure leaves
// the object stopped and start() can be called again.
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
    // lstat does not follow a symbolic link, so a link at this path counts as "not a socket" and
    // is not removed.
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
        // A refused connection shows that the file has no listener; with another error the file
        // stays where it is.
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
    // The mask belongs to the whole process, so it is put back as soon as bind has created the
    // file.
    umask(oldMask);
    if (rc != 0) {
        close(fd);
        if (e == EADDRINUSE) throw std::runtime_error("another station is listening on " + mPath);
        throw std::runtime_error(what + ctlio::errText(e));
    }
    // For failures after bind: the socket file is ours by now and goes too. errno is read first,
    // since close and unlink may change it.
    auto fail = [&](const std::string& step) {
        int e2 = errno;
        close(fd);
        unlink(mPath.c_str());
        throw std::runtime_error(what + step + ctlio::errText(e2));
    };
    // A socket made by a process of that group has it already (no chown needed, which a service
    // may be denied).
    if (mHasGroup && lstat(mPath.c_str(), &st) == 0 && st.st_gid != mGroup &&
        chown(mPath.c_str(), static_cast<uid_t>(-1), mGroup) != 0)
        fail("chown: ");
    // Comes after chown, so that the group gets access once it is the right group.
    if (chmod(mPath.c_str(), mHasGroup ? 0660 : 0600) != 0) fail("chmod: ");
    if (lstat(mPath.c_str(), &st) != 0) fail("stat: ");
    if (listen(fd, SOMAXCONN) != 0) fail("listen: ");
    if (pipe2(mStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe: ");
    // The I/O threads all wait on the listening socket; each new connection wakes one of them.
    unsigned hw = std::thread::hardware_concurrency();
    // One thread per four processors: 16 give 4 if kMaxIoThreads allows it, while 2, or 0 for an
    // unknown number, give 1.
    int nLoops = std::clamp<int>(static_cast<int>(hw / 4), 1, kMaxIoThreads);
    for (int i = 0; i < nLoops; i++) {
        auto L = std::make_unique<Loop>();
        L->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        L->epollFd = epoll_create1(EPOLL_CLOEXEC);
        epoll_event evL{}, evS{}, evW{};
        evL.events = EPOLLIN | EPOLLEXCLUSIVE;
        evS.events = evW.events = EPOLLIN;
        evL.data.fd = fd;
        evS.data.fd = mStopPipe[0];
        evW.data.fd = L->wakeFd;
        bool ok = L->wakeFd >= 0 && L->epollFd >= 0 && epoll_ctl(L->epollFd, EPOLL_CTL_ADD, fd, &evL) == 0 &&
                  epoll_ctl(L->epollFd, EPOLL_CTL_ADD, mStopPipe[0], &evS) == 0 &&
                  epoll_ctl(L->epollFd, EPOLL_CTL_ADD, L->wakeFd, &evW) == 0;
        // Stored before the check, so closeLoops also closes the descriptors of a loop that was
        // set up halfway.
        mLoops.push_back(std::move(L));
        if (!ok) {
            int e2 = errno;
            closeLoops();
            closeFd(mStopPipe[0]);
            closeFd(mStopPipe[1]);
            // The closes may have changed errno, and `fail` builds its message from it.
            errno = e2;
            fail("epoll: ");
        }
    }
    // Every open connection holds a descriptor: take what the hard limit allows, and keep some
    // for the station's database, modules and peers.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < rl.rlim_max) {
            rlimit want = rl;
            want.rlim_cur = std::min<rlim_t>(rl.rlim_max, kMaxConnections + 1024);
            if (want.rlim_cur > rl.rlim_cur && setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
        }
        // 256 descriptors stay reserved. A limit of 1024 leaves 768 connections, if
        // kMaxConnections is not lower; a limit of 100 would give -156 and is raised to 16.
        if (rl.rlim_cur != RLIM_INFINITY)
            mConnLimit =
                static_cast<int>(std::clamp<long long>((long long)rl.rlim_cur - 256, 16, kMaxConnections));
    }
    // Device and inode identify the file made here; stop() compares them before it unlinks the
    // path.
    mSockDev = st.st_dev;
    mSockIno = st.st_ino;
    mOwnerUid = geteuid();
    // Set before the threads start, because they read mListenFd without a lock.
    mListenFd = fd;
    mStopping = false;
    try {
        for (int i = 0; i < kMaxWorkers; i++) mWorkers.emplace_back(&CtlServer::workerLoop, this);
        for (auto& L : mLoops) L->th = std::thread(&CtlServer::ioLoop, this, std::ref(*L));
    } catch (const std::system_error& ex) {
        // Some threads may already run. They are ended in the order stop() uses: the I/O threads
        // through the pipe, then the workers through mStopping.
        ssize_t n;
        do n = write(mStopPipe[1], "x", 1);
        while (n < 0 && errno == EINTR);
        for (auto& L : mLoops)
            if (L->th.joinable()) L->th.join();
        {
            std::lock_guard<std::mutex> lk(mQueueMtx);
            mStopping = true;
        }
        mQueueCv.notify_all();
        for (auto& t : mWorkers) t.join();
        mWorkers.clear();
        closeLoops();
        closeFd(mStopPipe[0]);
        closeFd(mStopPipe[1]);
        closeFd(mListenFd);
        unlink(mPath.c_str());
        throw std::runtime_error(what + "cannot start the server threads: " + ex.what());
    }
}

// Needs the loops' threads joined or not yet started, and the workers as well, since a worker
// writes to wakeFd.
void CtlServer::closeLoops() {
    for (auto& L : mLoops) {
        closeFd(L->epollFd);
        closeFd(L->wakeFd);
    }
    mLoops.clear();
}

// Does nothing when the server is not running, so the destructor may follow an explicit stop. It
// waits for handlers that are already running, because the workers are joined.
void CtlServer::stop() {
    if (mListenFd < 0) return;
    // The byte is never read: the pipe stays readable and wakes every wait at once.
    ssize_t n;
    do n = write(mStopPipe[1], "x", 1);
    while (n < 0 && errno == EINTR);
    for (auto& L : mLoops)
        if (L->th.joinable()) L->th.join();
    // The I/O threads have ended, so nothing can be queued after this swap.
    std::deque<ConnPtr> waiting;
    {
        std::lock_guard<std::mutex> lk(mQueueMtx);
        mStopping = true;
        waiting.swap(mQueue);
    }
    mQueueCv.notify_all();
    for (auto& t : mWorkers) t.join();
    mWorkers.clear();
    // Requests nobody started are abandoned; replies not yet taken get one more try.
    for (auto& c : waiting) drop(std::move(c));
    auto lastTry = [](Conn& c) {
        send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
    };
    // No thread is left, so `back` and `conns` are used without a lock. This must follow the join
    // of the workers, which may still have put replies into `back`.
    for (auto& L : mLoops) {
        for (auto& c : L->back) {
            lastTry(*c);
            drop(std::move(c));
        }
        L->back.clear();
        for (auto& kv : L->conns) {
            if (kv.second->phase == Phase::Writing) lastTry(*kv.second);
            drop(std::move(kv.second));
        }
        L->conns.clear();
        L->timers.clear();
    }
    closeLoops();
    closeFd(mListenFd);
    closeFd(mStopPipe[0]);
    closeFd(mStopPipe[1]);
    // Remove the socket only when it is still ours (not replaced by someone since).
    struct stat st;
    if (lstat(mPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == mSockDev &&
        st.st_ino == mSockIno)
        unlink(mPath.c_str());
}

// SO_PEERGROUPS lists supplementary groups, so the primary one is compared separately.
bool CtlServer::peerInGroup(int fd, gid_t primary) const {
    if (primary == mGroup) return true;
    // The peer's supplementary groups as they were when it connected.
    std::vector<gid_t> groups(64);
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) {
        if (errno != ERANGE) return false;
        // On ERANGE the kernel has put the needed size in bytes into len: 100 groups of 4 bytes
        // give 400, hence room for 101 entries in the second try.
        groups.resize(len / sizeof(gid_t) + 1);
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) return false;
    }
    // Cuts off the unused entries. They are zero and would otherwise match a group with id 0.
    groups.resize(len / sizeof(gid_t));
    return std::find(groups.begin(), groups.end(), mGroup) != groups.end();
}

// Turns whatever the handler throws into an error reply; an exception that left the worker thread
// would terminate the process. No lock is held, so with several workers the handler can run
// concurrently.
std::string CtlServer::process(const std::string& req) {
    try {
        return mHandle(req);
    } catch (const OSCADA::TError& e) {
        return errReply(e.mess.empty() ? std::string("request failed") : e.mess,
                        e.cat.empty() ? std::string("ctl") : e.cat);
    } catch (const std::exception& e) {
        return errReply(e.what());
    } catch (...) {
        return errReply("request failed with an unknown error");
    }
}

// Ends a connection: closing the descriptor also takes it out of epoll, and the count balances the
// increment in acceptAll. A null pointer is accepted.
void CtlServer::drop(ConnPtr c) {
    if (!c) return;
    closeFd(c->fd);
    mOpen.fetch_sub(1);
}

// Hands a connection to the loop until its next event or deadline. The epoll call is skipped when
// the descriptor is already registered for the same events.
void CtlServer::keep(Loop& L, ConnPtr c, unsigned events) {
    int fd = c->fd;
    if (!c->armed || c->events != events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        if (epoll_ctl(L.epollFd, c->armed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
            drop(std::move(c));
            return;
        }
        c->armed = true;
        c->events = events;
    }
    // take() finds this entry by the exact deadline, so c->deadline must not change while the
    // connection is kept; take it out first.
    L.timers.emplace(c->deadline, fd);
    L.conns[fd] = std::move(c);
}

// The reverse of keep(), but the descriptor stays registered in epoll, so keeping it again for the
// same events costs no system call.
CtlServer::ConnPtr CtlServer::take(Loop& L, int fd) {
    auto it = L.conns.find(fd);
    if (it == L.conns.end()) return nullptr;
    ConnPtr c = std::move(it->second);
    L.conns.erase(it);
    L.timers.erase({c->deadline, fd});
    return c;
}

// The connection must not be in L.conns when this is called. A short reply usually leaves at once;
// only a remainder is kept, with `tmo` as its deadline.
void CtlServer::startWrite(Loop& L, ConnPtr c, const std::string& reply, std::chrono::milliseconds tmo) {
    c->phase = Phase::Writing;
    c->out = reply;
    c->outOff = 0;
    c->deadline = Clock::now() + tmo;
    onWritable(c);
    if (c) keep(L, std::move(c), EPOLLOUT);
}

// The caller learns the outcome from `c`: null when the reply is out or the peer is gone, still
// set when the socket is full. Closing after the last byte is what tells the client that the reply
// is complete.
void CtlServer::onWritable(ConnPtr& c) {
    while (c->outOff < c->out.size()) {
        ssize_t n = send(c->fd, c->out.data() + c->outOff, c->out.size() - c->outOff, MSG_NOSIGNAL);
        if (n >= 0) {
            c->outOff += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // the rest when the peer reads
        break;                                                // the peer is gone
    }
    drop(std::move(c));
}

// Leaves `c` set when more input is awaited. Otherwise it is null: queued for a worker, answered
// with an error, or dropped.
void CtlServer::onReadable(Loop& L, ConnPtr& c) {
    char buf[65536];
    for (;;) {
        ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
        if (n > 0) {
            // The request's time runs from its first byte.
            if (c->in.empty()) c->deadline = Clock::now() + mIoTimeout;
            c->in.append(buf, static_cast<size_t>(n));
            if (c->in.size() > ctlio::kRequestLimit) {
                // The peer's further writes fail from here on, which sends it on to reading the
                // reply.
                shutdown(c->fd, SHUT_RD);
                // Swapping frees the buffer, where clear() would keep its capacity.
                std::string().swap(c->in);
                startWrite(
                    L, std::move(c),
                    errReply("request too large (limit " + std::to_string(ctlio::kRequestLimit) + " bytes)"),
                    mIoTimeout);
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more to come
        if (n < 0 && !(errno == ECONNRESET && !c->in.empty())) break;    // an error: nobody to answer
        // The end of the request (a reset after some data counts as the end too).
        if (c->in.empty()) break;  // a probe: nothing asked, nothing answered
        c->phase = Phase::Processing;
        // Must come before queueing, as a worker may own or close the descriptor right after. Left
        // registered, a hang-up would also keep waking this loop for a connection it no longer
        // holds. The connection has no timer now, so the handler's time is not limited here.
        if (c->armed) {
            epoll_ctl(L.epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
            c->armed = false;
        }
        {
            std::lock_guard<std::mutex> lk(mQueueMtx);
            mQueue.push_back(std::move(c));
        }
        mQueueCv.notify_one();
        return;
    }
    drop(std::move(c));
}

// Timers are sorted by deadline, so the loop ends at the first one still ahead. A connection put
// back by startWrite gets a later deadline than `now` and is not met again in this pass.
void CtlServer::expire(Loop& L) {
    const auto now = Clock::now();
    while (!L.timers.empty() && L.timers.begin()->first <= now) {
        int fd = L.timers.begin()->second;
        ConnPtr c = take(L, fd);
        if (!c) {
            // An entry without a connection has to go, or the loop would find it at the front
            // again for ever.
            L.timers.erase(L.timers.begin());
            continue;
        }
        if (c->phase == Phase::Reading) {
            shutdown(fd, SHUT_RD);
            std::string().swap(c->in);
            // A short while to take the explanation; a peer that reads nothing is dropped then.
            startWrite(L, std::move(c),
                       errReply("request not complete within " + durText(mIoTimeout) +
                                ": write the request and shut down the writing side"),
                       std::min(mIoTimeout, std::chrono::milliseconds(1000)));
        } else {
            drop(std::move(c));  // the peer did not take its reply in time
        }
    }
}

void CtlServer::acceptAll(Loop& L) {
    // The bound lets other connections have their turn; epoll reports the listening socket again
    // while peers are waiting.
    for (int i = 0; i < 64; i++) {
        int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            switch (errno) {
                case EINTR:
                case ECONNABORTED:
                case EPROTO:
                    continue;
                // Also the normal result when another I/O thread took the connection first.
                case EAGAIN:
#if EAGAIN != EWOULDBLOCK
                case EWOULDBLOCK:
#endif
                    return;
                default: {
                    // EMFILE, ENFILE, ENOBUFS, ENOMEM: wait a little (or for stop) instead of spinning.
                    pollfd p{mStopPipe[0], POLLIN, 0};
                    poll(&p, 1, 100);
                    return;
                }
            }
        }
        // Counted before the checks, so refused peers count too until drop() runs, and whichever
        // way the connection ends the count is balanced.
        mOpen.fetch_add(1);
        auto c = std::make_unique<Conn>();
        // A worker uses this to return an unfinished reply to the loop that accepted the
        // connection.
        c->loop = &L;
        c->fd = fd;
        c->deadline = Clock::now() + mIoTimeout;
        const auto quick = std::chrono::milliseconds(200);

        ucred cr{};
        socklen_t crLen = sizeof(cr);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &crLen) != 0) {
            shutdown(fd, SHUT_RD);
            startWrite(L, std::move(c),
                       errReply("permission denied: cannot identify the peer: " + ctlio::errText(errno)),
                       quick);
            continue;
        }
        // Admitted are the station's own user, root and, when a group is set, its members.
        if (cr.uid != mOwnerUid && cr.uid != 0 && !(mHasGroup && peerInGroup(fd, cr.gid))) {
            // Whatever the peer still sends is not read; its writes fail and it reads this reply.
            shutdown(fd, SHUT_RD);
            startWrite(L, std::move(c),
                       errReply("permission denied: peer uid " + std::to_string(cr.uid) +
                                (mHasGroup ? " is neither the station owner nor a member of its group"
                                           : " is not the station owner")),
                       quick);
            continue;
        }
        // The count includes this connection: with a limit of 768 the 769th is told that the
        // station is busy.
        if (mOpen.load() > mConnLimit) {
            shutdown(fd, SHUT_RD);
            startWrite(L, std::move(c), errReply("station busy"), quick);
            continue;
        }
        // Most clients have sent their whole request by now.
        onReadable(L, c);
        if (c) keep(L, std::move(c), EPOLLIN | EPOLLRDHUP);
    }
}

// Body of one I/O thread. `conns` and `timers` belong to it alone while it runs; `back` is shared
// with the workers and has a lock.
void CtlServer::ioLoop(Loop& L) {
    std::vector<epoll_event> evs(256);
    for (;;) {
        int tmo = -1;
        if (!L.timers.empty()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(L.timers.begin()->first - Clock::now());
            // Rounded up, so a wait never ends just before its deadline and spins.
            tmo = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 60000));
        }
        int n = epoll_wait(L.epollFd, evs.data(), static_cast<int>(evs.size()), tmo);
        if (n < 0) {
            if (errno == EINTR) continue;
            pollfd p{mStopPipe[0], POLLIN, 0};
            poll(&p, 1, 100);
            continue;
        }
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            // Open connections stay in `conns`; stop() finishes them after the join.
            if (fd == mStopPipe[0]) return;
            if (fd == mListenFd) {
                acceptAll(L);
            } else if (fd == L.wakeFd) {
                uint64_t v;
                // Empties the counter before `back` is taken. In the reverse order, the wake-up
                // for a connection added in between would be lost.
                while (read(L.wakeFd, &v, sizeof(v)) > 0) {
                }
                std::vector<ConnPtr> back;
                {
                    std::lock_guard<std::mutex> lk(L.backMtx);
                    back.swap(L.back);
                }
                for (auto& c : back) {
                    // The peer gets the full time to take its reply, however long the handler ran.
                    c->deadline = Clock::now() + mIoTimeout;
                    keep(L, std::move(c), EPOLLOUT);
                }
            } else {
                ConnPtr c = take(L, fd);
                if (!c) continue;
                if (c->phase == Phase::Reading)
                    onReadable(L, c);
                else
                    onWritable(c);
                if (!c) continue;
                unsigned events = c->phase == Phase::Reading ? (EPOLLIN | EPOLLRDHUP) : EPOLLOUT;
                keep(L, std::move(c), events);
            }
        }
        // Runs after the events, so input that arrived together with the deadline is still handled
        // first.
        expire(L);
    }
}

void CtlServer::workerLoop() {
    for (;;) {
        ConnPtr c;
        {
            std::unique_lock<std::mutex> lk(mQueueMtx);
            // mStopping is tested before the queue is touched, so requests still waiting are left
            // for stop() to drop.
            mQueueCv.wait(lk, [&] { return mStopping || !mQueue.empty(); });
            if (mStopping) return;
            c = std::move(mQueue.front());
            mQueue.pop_front();
        }
        std::string reply = process(c->in);
        std::string().swap(c->in);
        c->phase = Phase::Writing;
        c->out = std::move(reply);
        c->outOff = 0;
        // Small replies go out at once; the rest is for the connection's I/O thread.
        onWritable(c);
        if (!c) continue;
        // Fetched before the move below empties `c`. The loop outlives this use, because stop()
        // joins the workers before it closes the loops.
        Loop& L = *c->loop;
        {
            std::lock_guard<std::mutex> lk(L.backMtx);
            L.back.push_back(std::move(c));
        }
        // Written after the push, so the woken thread finds the connection in `back`.
        uint64_t one = 1;
        ssize_t w = write(L.wakeFd, &one, sizeof(one));
        (void)w;
    }
}
