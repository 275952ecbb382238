// HttpServer: the station's HTTP listener, on libmicrohttpd. It reads requests (bounded: headers
// within the library's per-connection memory, bodies up to WebApp::kBodyLimit), hands each to the
// WebApp and sends the answer.
//
// Limits, so that a slow or hostile client cannot stall the station: at most `maxConnections`
// connections (and `perIp` from one address), an idle connection is closed after `timeoutSec`, and
// requests are served by a small pool of the server's own threads, never by acquisition tasks or
// the control socket's threads.
//
// Threads: start() and stop() belong to the owner's thread; the library's threads call the WebApp.
#pragma once

#include <cstdint>
#include <string>

struct MHD_Daemon;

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

private:
    Config mCfg;
    WebApp& mApp;
    MHD_Daemon* mDaemon = nullptr;
    uint16_t mPort = 0;
};

}  // namespace daqweb
