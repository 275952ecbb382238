/*
 * Turns the web settings into a running web server for the station. startStationWeb checks the
 * settings step by step and throws on the first that does not fit, so nothing listens until all
 * have passed. What it gathers goes into two bundles, one for the application and one for the
 * server, which StationWebImpl takes over and keeps together. allowedHosts works out which Host
 * names the application is given to accept.
 */
#include "web.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hostint.h"
#include "app.h"
#include "server.h"

namespace daqweb {

namespace {

std::string readFile(const std::string& file, const char* what) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read the ") + what + " " + file);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class StationWebImpl : public StationWeb {
public:
    // Members are built in declaration order, so mApp exists before mServer receives it and is
    // destroyed after it. Keep that order.
    StationWebImpl(WebApp::Options opt, HttpServer::Config cfg, std::string token)
        : mToken(std::move(token)),
          mApp(
              StationLink(OSCADA::processRequest),
              [](const std::string& user, const std::string& own, const std::string& grp, int perm) {
                  // Without a running station the answer is no; otherwise the station's own
                  // security decides on write access.
                  return OSCADA::SYS &&
                         OSCADA::SYS->security().at().access(user, OSCADA::SEC_WR, own, grp, perm);
              },
              std::move(opt)),
          mServer(std::move(cfg), mApp) {}
    void start() { mServer.start(); }
    void stop() override { mServer.stop(); }
    std::string url() const override { return mServer.url(); }
    // The token is appended straight to url(), so this relies on url() ending in a slash.
    std::string openUrl() const override { return mToken.empty() ? url() : url() + "login?token=" + mToken; }

private:
    std::string mToken;
    WebApp mApp;
    HttpServer mServer;
};

}  // namespace

std::vector<std::string> allowedHosts(const std::string& listenHost, const std::vector<std::string>& told) {
    std::vector<std::string> out;
    // Keeps the list normalized and free of duplicates: "Station.Local." is stored as
    // "station.local", and a second spelling of it is dropped. Empty names are skipped.
    auto add = [&](std::string n) {
        for (char& c : n) c = (char)tolower((unsigned char)c);
        if (!n.empty() && n.back() == '.') n.pop_back();
        if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    };
    for (auto& t : told) add(t);
    add(listenHost);
    // The addresses the listening name stands for.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    bool any = false;
    // If the name does not resolve, the list keeps just the names added so far, plus the loopback
    // ones when isLoopbackHost accepts it.
    if (getaddrinfo(listenHost.c_str(), nullptr, &hints, &res) == 0) {
        for (addrinfo* a = res; a; a = a->ai_next) {
            in_addr ia = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
            char buf[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &ia, buf, sizeof(buf))) add(buf);
            // s_addr is in network byte order, hence htonl. One wildcard address among the results
            // is enough.
            any |= ia.s_addr == htonl(INADDR_ANY);
        }
        freeaddrinfo(res);
    }
    if (isLoopbackHost(listenHost) || any) {
        add("localhost");
        add("127.0.0.1");
    }
    if (any) {
        // Every address of the machine, and its name.
        char name[256] = "";
        // The buffer starts zeroed and its last byte is withheld, so even a truncated name stays
        // terminated.
        if (gethostname(name, sizeof(name) - 1) == 0) add(name);
        ifaddrs* ifs = nullptr;
        if (getifaddrs(&ifs) == 0) {
            for (ifaddrs* i = ifs; i; i = i->ifa_next)
                if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
                    char buf[INET_ADDRSTRLEN];
                    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf,
                                  sizeof(buf)))
                        add(buf);
                }
            freeifaddrs(ifs);
        }
    }
    return out;
}

std::unique_ptr<StationWeb> startStationWeb(const WebSettings& s) {
    HttpServer::Config cfg;
    try {
        // A malformed address becomes a runtime_error, the type the other checks here throw.
        parseListen(s.listen, cfg.host, cfg.port);
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("--http: ") + e.what());
    }
    const std::string where = cfg.host + ":" + std::to_string(cfg.port);
    bool loopback = isLoopbackHost(cfg.host);
    // True when exactly one of the two is given; both empty means plain HTTP.
    if (s.certFile.empty() != s.keyFile.empty())
        throw std::runtime_error("HTTPS needs both --http-cert and --http-key");
    if (!s.certFile.empty()) {
        cfg.certPem = readFile(s.certFile, "certificate");
        cfg.keyPem = readFile(s.keyFile, "key");
    }
    WebApp::Options opt;
    if (!s.usersFile.empty()) {
        opt.creds = Credentials::load(s.usersFile);
        if (opt.creds.empty())
            throw std::runtime_error("the web users file " + s.usersFile + " holds no login");
        // Each station user named in the file must exist now, so a misspelt name stops the start
        // instead of surfacing at login.
        for (auto& u : opt.creds.stationUsers())
            if (!OSCADA::SYS || !OSCADA::SYS->security().at().usrPresent(u))
                throw std::runtime_error("the web users file " + s.usersFile + " names '" + u +
                                         "', who is not a user of this station");
    }
    if (!loopback) {
        if (opt.creds.empty())
            throw std::runtime_error("serving the web page on " + where +
                                     " (not 127.0.0.1) needs its logins: --http-users FILE");
        if (cfg.certPem.empty())
            throw std::runtime_error(
                "serving the web page on " + where +
                " (not 127.0.0.1) needs HTTPS (--http-cert, --http-key): passwords would cross "
                "the network in the clear");
    }
    std::string token;
    // Reached without logins on loopback alone, as the check above has thrown otherwise. The
    // application and openUrl() get the same token.
    if (opt.creds.empty()) {
        token = randomToken(24);
        opt.startToken = token;
    }
    // Browsers do not return Secure cookies over plain HTTP, so the flag follows the certificate.
    // This and the host list read cfg, so both must come before it is moved below.
    opt.secureCookies = !cfg.certPem.empty();
    opt.hosts = allowedHosts(cfg.host, s.hosts);
    if (OSCADA::SYS) opt.stationName = OSCADA::SYS->name();
    auto web = std::make_unique<StationWebImpl>(std::move(opt), std::move(cfg), token);
    web->start();
    return web;
}

}  // namespace daqweb
