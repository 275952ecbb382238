// CtlServer: the station's control socket. A Unix stream socket, readable and writable by the
// station's owner only, on which each connection carries one control request:
//
//   client: connect, write the request XML, shut down its write side, read the reply to EOF
//   server: check the peer, read the request to EOF, call the handler, write the reply, close
//
// Requests above 1048576 bytes are refused without calling the handler; a request that does not
// arrive completely within the I/O timeout (10 s) is given up. Peers whose uid is neither the
// station's own nor root's are refused. Every refusal the server itself makes is the reply
//   <err rez="2" mcat="ctl">text</err>
// A connection that closes without sending anything (a liveness probe) gets no reply.
//
// Threads: start() and stop() belong to the owner's thread. Connections are accepted on one
// thread and each runs on its own worker thread (at most 32 at once; beyond that a connection is
// answered "station busy"), so the handler must be safe to call from several threads at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

class CtlServer {
public:
    // Gets the request text, returns the reply text. May throw: the reply is then an error with
    // the exception's text (a TError's category becomes the reply's mcat).
    using Handler = std::function<std::string(const std::string& requestXml)>;

    static constexpr int kMaxWorkers = 32;

    CtlServer(std::string socketPath, Handler handle);
    ~CtlServer();  // stops
    CtlServer(const CtlServer&) = delete;
    CtlServer& operator=(const CtlServer&) = delete;

    // Creates the socket and starts accepting. A socket file left by a station that is gone is
    // removed first. Throws std::runtime_error when another station listens on the path, when
    // the path exists and is not a socket, when it is too long, or when the socket cannot be
    // made; nothing is left behind then.
    void start();
    // Stops accepting, abandons requests still being read, waits for running handlers, joins
    // every thread and removes the socket file (when it is still the one this server made).
    // Idempotent.
    void stop();

    const std::string& path() const { return mPath; }

    // Time allowed to receive a whole request and to send the reply (default 10 s). Set before
    // start().
    void setIoTimeout(std::chrono::milliseconds tmo) { mIoTimeout = tmo; }

private:
    struct Worker {
        std::thread th;
        std::atomic<bool> done{false};  // set by the worker as it finishes
    };

    void acceptLoop();
    void serve(int fd, Worker* w);
    void reap(bool all);
    void reject(int fd, const std::string& text);
    void backOff();

    // Constant after construction / start().
    const std::string mPath;
    const Handler mHandle;
    std::chrono::milliseconds mIoTimeout{10000};
    uid_t mOwnerUid = 0;
    dev_t mSockDev = 0;
    ino_t mSockIno = 0;

    int mListenFd = -1;
    int mStopPipe[2] = {-1, -1};  // written once by stop(); readable from then on
    std::thread mAcceptTh;
    // Accept thread only (stop() touches it after the accept thread has been joined).
    std::list<std::unique_ptr<Worker>> mWorkers;
};
