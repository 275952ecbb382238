// HttpServer: the station's HTTP listener, on libmicrohttpd. It reads requests (bounded: headers
// within the library's per-connection memory, bodies up to WebApp::kBodyLimit), hands each to the
// WebApp and sends the answer.
//
// Limits, so that a slow or hostile client cannot stall the station: at most `maxConnections`
// connections (and `perIp` from one address), an idle connection is closed after `timeoutSec`, a
// request must arrive whole (head and body) within `requestSec` of the moment its connection was
// ready for it (accepted, or done with the request before), however slowly it drips, and requests
// are served by a small pool of the server's own threads, never by acquisition tasks or the
// control socket's threads.
//
// A connection that comes when a limit is reached takes the place of the one that has waited
// longest for a request, among those waiting for at least `evictAfterMs` (a request not yet
// complete, or an idle connection kept for the next one); when none has, the newcomer is closed
// unanswered. So clients that hold connections open without sending requests (all of them from
// 127.0.0.1, as every local program and browser is) cannot shut out an operator.
//
// Threads: start() and stop() belong to the owner's thread; the library's threads call the WebApp
// and the connection table (guarded by mConnMtx); the watchdog thread closes connections past
// their deadline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct MHD_Daemon;
struct MHD_Connection;

namespace daqweb {

class WebApp;

// Splits "ADDR:PORT" (or ":PORT", or "PORT"; ADDR defaults to 127.0.0.1) and checks the port
// (0 picks a free one). std::invalid_argument with a clear text when malformed.
void parseListen(const std::string& text, std::string& host, uint16_t& port);
// Whether `host` resolves to an address of 127.0.0.0/8 only.
bool isLoopbackHost(const std::string& host);

class HttpServer {
public:
    struct Config {
        std::string host = "127.0.0.1";
        uint16_t port = 8080;
        std::string certPem, keyPem;  // both set: HTTPS
        unsigned maxConnections = 64, perIp = 32, timeoutSec = 10, threads = 4;
        unsigned requestSec = 10, evictAfterMs = 1000;
    };

    HttpServer(Config cfg, WebApp& app);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // std::runtime_error when the address does not resolve or cannot be served.
    void start();
    void stop();  // idempotent; waits for requests being served

    uint16_t port() const { return mPort; }
    bool tls() const { return !mCfg.certPem.empty(); }
    std::string url() const;

    WebApp& app() { return mApp; }

    // The library's callbacks (server.cpp).
    enum class ConnEvent { Started, RequestIn, RequestDone, Closed };
    void connEvent(MHD_Connection* c, ConnEvent e);

private:
    struct Conn {
        int fd = -1;
        std::string addr;
        int64_t waitingSince = 0;  // steady clock, us; 0 while a request is being served
        bool closing = false;      // shut down by us; the library closes it soon
    };
    void watchdog();
    // Shuts `it` down (the library then closes it); mConnMtx held.
    void shutConn(std::map<MHD_Connection*, Conn>::iterator it);

    std::mutex mConnMtx;
    std::map<MHD_Connection*, Conn> mConns;  // guarded by mConnMtx
    bool mStopWatch = false;                 // guarded by mConnMtx
    // The watchdog sleeps with no connection waiting for a request (guarded by mConnMtx): a
    // connection that begins to wait wakes it.
    bool mWatchIdle = false;
    std::condition_variable mWatchCv;        // with mConnMtx
    std::thread mWatch;


    Config mCfg;
    WebApp& mApp;
    MHD_Daemon* mDaemon = nullptr;
    uint16_t mPort = 0;
};

}  // namespace daqweb
