// The station's web server as the station program starts it (`daqhost --http ADDR:PORT`).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace daqweb {

struct WebSettings {
    std::string listen;             // ADDR:PORT
    std::string usersFile;          // --http-users: logins, station users, password hashes
    std::string certFile, keyFile;  // --http-cert, --http-key: PEM files for HTTPS
    // --http-host: more names the station is reached by (a DNS name of the machine, a proxy's
    // name). Besides these it answers only to the address it listens on, and to `localhost` and
    // 127.0.0.1 on loopback; on 0.0.0.0 also to the machine's host name and addresses.
    std::vector<std::string> hosts;
};

// The Host names a station listening on `listenHost` answers to, lower case.
std::vector<std::string> allowedHosts(const std::string& listenHost, const std::vector<std::string>& told);

class StationWeb {
public:
    virtual ~StationWeb() = default;
    virtual void stop() = 0;
    // The address to open: with the start token when no users are configured.
    virtual std::string openUrl() const = 0;
    virtual std::string url() const = 0;
};

// Checks the settings and starts serving the running station's tree. Off 127.0.0.1 it refuses to
// start (std::runtime_error) without a users file and without HTTPS, so that neither an open
// station nor passwords in the clear reach the network.
std::unique_ptr<StationWeb> startStationWeb(const WebSettings& s);

}  // namespace daqweb
