// The station's link to a traffic centre: a Sparkplug B edge node on an MQTT broker. Every
// started controller is a device of the node; what its archives take goes out as DDATA, and
// what could not go out (broker or primary host away, station restarted) goes out later from the
// archives, marked historical. Commands from the centre run as a station user named in the
// settings, through the station's own request processing.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace daqcentre {

struct CentreSettings {
    std::string url;       // mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); "": no link
    std::string caFile;    // mqtts: the CA certificate(s) the broker's certificate must chain to
    std::string authFile;  // owner-only file with the broker login ("username NAME", "password SECRET")
    std::string group = "DAQ";
    std::string node;     // edge node ID; "" = the host name
    std::string primary;  // primary host ID; "" = none
    int keepAliveSec = 10;
    std::string cmdUser;     // station user the centre's commands run as; "" = commands refused
    int histRate = 0;        // historical values sent per second at most; 0: as fast as the broker takes them
    int histWindow = 16;     // historical messages out without the broker's confirmation at most
    int prior = 0;           // real-time priority (SCHED_RR) of the live work; 0 = normal
    int nice = -10;          // without `prior`: the live work's nice value relative to the station's; 0 = the same
    double retryMin = 0.5;   // reconnect back-off, seconds: first wait, doubled up to retryMax
    double retryMax = 30;
};

// Takes one --mqtt... option of the station's command line. Returns false when `opt` is not one;
// `err` gets a usage error for a missing or bad value.
bool centreOption(const std::string& opt, const char* value, CentreSettings& s, std::string& err);
// The lines of the station's usage text for the options above.
const char* centreUsage();

class Centre {
public:
    virtual ~Centre() = default;
    // Last values out, NDEATH, disconnect, marks stored. Idempotent; the destructor calls it.
    virtual void stop() = 0;
};

using RequestHandler = std::function<std::string(const std::string& requestXml)>;

// Checks the settings (URL, files, IDs), then connects in the background and keeps connecting.
// Throws std::runtime_error with a clear text for settings that cannot work. Call once the
// station is loaded and before its controllers start; stop before the station stops.
std::unique_ptr<Centre> startCentre(const CentreSettings& s, RequestHandler processRequest);

}  // namespace daqcentre
