// CtlServer: the station's control socket. A Unix stream socket, readable and writable by the
// station's owner only, on which each connection carries one control request:
//
//   client: connect, write the request XML, shut down its write side, read the reply to EOF
//   server: check the peer, read the request to EOF, call the handler, write the reply, close
//
// Requests above 1048576 bytes are refused without calling the handler. A request must arrive
// completely within the I/O timeout (10 s) counted from its first byte (a connection that sends
// nothing is given up the same time after it was accepted), and the reply must be taken by the
// peer within the I/O timeout from the moment it is ready. Peers whose uid is neither the
// station's own nor root's are refused, unless the socket has a group (setGroup): then it is
// mode 0660 of that group, and peers in the group (primary or supplementary) are served too. Every refusal the server itself makes is the reply
//   <err rez="2" mcat="ctl">text</err>
// A connection that closes without sending anything (a liveness probe) gets no reply.
//
// Threads: start() and stop() belong to the owner's thread. A few I/O threads (up to
// kMaxIoThreads, by the number of processors) accept connections and do all reading and writing
// without blocking, each for the connections it accepted, so a slow or idle peer costs only its
// own connection (a descriptor and its buffers). Complete requests go to a fixed pool of worker
// threads (kMaxWorkers) that call the handler, so the handler must be safe to call from several
// threads at once. Requests wait in order while every worker is busy; beyond kMaxConnections
// open connections (or what the descriptor limit allows) a new one is answered "station busy".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CtlServer {
public:
    // Gets the request text, returns the reply text. May throw: the reply is then an error with
    // the exception's text (a TError's category becomes the reply's mcat).
    using Handler = std::function<std::string(const std::string& requestXml)>;

    // Threads calling the handler.
    static constexpr int kMaxWorkers = 16;
    // Threads doing the sockets' input and output.
    static constexpr int kMaxIoThreads = 4;
    // Connections open at once (reading, waiting, being processed or writing).
    static constexpr int kMaxConnections = 4096;

    CtlServer(std::string socketPath, Handler handle);
    ~CtlServer();  // stops
    CtlServer(const CtlServer&) = delete;
    CtlServer& operator=(const CtlServer&) = delete;

    // Creates the socket and starts serving. A socket file left by a station that is gone is
    // removed first. Throws std::runtime_error when another station listens on the path, when
    // the path exists and is not a socket, when it is too long, or when the socket cannot be
    // made; nothing is left behind then.
    void start();
    // Stops accepting, abandons requests still being read or waiting for a worker, waits for
    // running handlers (their replies get one attempt to go out), joins every thread and removes
    // the socket file (when it is still the one this server made). Idempotent.
    void stop();

    const std::string& path() const { return mPath; }

    // Time allowed to receive a whole request and to send the reply (default 10 s). Set before
    // start().
    void setIoTimeout(std::chrono::milliseconds tmo) { mIoTimeout = tmo; }
    // The group whose members may use the socket besides its owner and root. Set before start().
    void setGroup(gid_t gid) {
        mGroup = gid;
        mHasGroup = true;
    }

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Reading, Processing, Writing };
    struct Loop;
    // One connection. Owned by its I/O thread while it reads or writes, by one worker while its
    // request waits for or runs in the handler; never by two at once.
    struct Conn {
        Loop* loop = nullptr;  // the I/O thread that accepted it
        int fd = -1;
        Phase phase = Phase::Reading;
        std::string in, out;
        size_t outOff = 0;
        Clock::time_point deadline;
        bool armed = false;   // registered with its loop's epoll (its I/O thread only)
        unsigned events = 0;  // the events it is registered for
    };
    using ConnPtr = std::unique_ptr<Conn>;
    // One I/O thread: its epoll set, its connections and their deadlines.
    struct Loop {
        int epollFd = -1;
        int wakeFd = -1;  // eventfd: workers hand connections back to this thread
        std::thread th;
        // This loop's thread only (stop() touches them after the thread has been joined).
        std::map<int, ConnPtr> conns;                        // by descriptor
        std::set<std::pair<Clock::time_point, int>> timers;  // deadline, descriptor
        std::mutex backMtx;                                  // guards back
        std::vector<ConnPtr> back;                           // replies a worker could not write at once
    };

    void ioLoop(Loop& L);
    void workerLoop();
    void acceptAll(Loop& L);
    // I/O-thread steps of a connection the thread owns. Each may close and drop it.
    void onReadable(Loop& L, ConnPtr& c);
    // Sends what the peer takes now; drops the connection when all is sent or the peer is gone.
    // Touches nothing but the connection, so a worker may call it on one it owns.
    void onWritable(ConnPtr& c);
    void startWrite(Loop& L, ConnPtr c, const std::string& reply, std::chrono::milliseconds tmo);
    void keep(Loop& L, ConnPtr c, unsigned events);  // (re)registers and stores the connection
    ConnPtr take(Loop& L, int fd);                   // removes it from the timers and the table
    void drop(ConnPtr c);                            // closes it
    void expire(Loop& L);                            // gives up connections past their deadline
    void closeLoops();                               // closes every loop's descriptors
    std::string process(const std::string& req);     // the handler, exceptions made replies
    bool peerInGroup(int fd, gid_t primary) const;    // the peer is a member of mGroup

    // Constant after construction / start().
    const std::string mPath;
    const Handler mHandle;
    std::chrono::milliseconds mIoTimeout{10000};
    uid_t mOwnerUid = 0;
    gid_t mGroup = 0;
    bool mHasGroup = false;
    dev_t mSockDev = 0;
    ino_t mSockIno = 0;
    int mConnLimit = kMaxConnections;

    int mListenFd = -1;
    int mStopPipe[2] = {-1, -1};  // written once by stop(); readable from then on
    std::vector<std::unique_ptr<Loop>> mLoops;
    std::vector<std::thread> mWorkers;
    std::atomic<int> mOpen{0};  // open connections: counted up at accept, down at close

    std::mutex mQueueMtx;  // guards mQueue, mStopping
    std::condition_variable mQueueCv;
    std::deque<ConnPtr> mQueue;  // complete requests waiting for a worker
    bool mStopping = false;
};
