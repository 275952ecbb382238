// The station's --mqtt... options.
#include <cstdlib>
#include <cstring>

#include "centre.h"

namespace daqcentre {

// Turns the station's --mqtt command-line options into CentreSettings and supplies the help text
// for them. An option passes a prefix test, then a check that it has a value, then a chain of
// exact names that stores the text as it stands or sends it through a range check. Problems come
// back as text in err, and nothing here opens a file or connects. The defaults and ranges in the
// help are plain text, so a change to a limit in centreOption must be repeated there.
const char* centreUsage() {
    return "  --mqtt URL         link to a traffic centre: a Sparkplug B edge node on the MQTT broker at\n"
           "                     mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS, with --mqtt-ca)\n"
           "  --mqtt-ca FILE     CA certificate the broker's certificate must chain to (mqtts)\n"
           "  --mqtt-auth FILE   owner-only file with the broker login: lines \"username NAME\", \"password SECRET\"\n"
           "  --mqtt-group ID    Sparkplug group (default DAQ)\n"
           "  --mqtt-node ID     edge node ID (default: the host name)\n"
           "  --mqtt-primary ID  the primary host: births and data only while it is online\n"
           "  --mqtt-keepalive SEC  MQTT keep-alive (default 10, 5..600)\n"
           "  --mqtt-user USER   station user the centre's commands run as (default none: refused)\n"
           "  --mqtt-hist-rate N historical values sent per second at most (default 0: as fast as the\n"
           "                     broker takes them, live values first)\n"
           "  --mqtt-hist-window N historical messages out before the broker confirms them, at most\n"
           "                     (default 16; a link with a long round trip may want more)\n"
           "  --mqtt-prior N     real-time priority (1..99) of the link's live work, where the system\n"
           "                     allows it (default 0: normal)\n"
           "  --mqtt-nice N      without --mqtt-prior: the live work's nice value relative to the\n"
           "                     station's, where the system allows it (default -10, -20..0; 0: the same)\n";
}

// True means the option was recognised as one of this family, not that its value was good: the
// caller must also look at err, which is never cleared here and so has to come in empty.
bool centreOption(const std::string& opt, const char* v, CentreSettings& s, std::string& err) {
    if (opt.compare(0, 6, "--mqtt") != 0) return false;
    // Checked before the name, so even an unknown --mqtt-x without a value is reported here rather
    // than returned as false.
    if (!v || !*v) {
        err = opt + " needs a value";
        return true;
    }
    auto number = [&](long lo, long hi, int& out) {
        char* end = nullptr;
        long n = strtol(v, &end, 10);
        // Trailing text such as "12x" leaves end on the "x" and is refused; an overflowing number
        // is clamped by strtol and fails the range test. On refusal out keeps its earlier value.
        if (*end || n < lo || n > hi)
            err = opt + " needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
        else
            out = int(n);
    };
    if (opt == "--mqtt")
        s.url = v;
    else if (opt == "--mqtt-ca")
        s.caFile = v;
    else if (opt == "--mqtt-auth")
        s.authFile = v;
    else if (opt == "--mqtt-group")
        s.group = v;
    else if (opt == "--mqtt-node")
        s.node = v;
    else if (opt == "--mqtt-primary")
        s.primary = v;
    else if (opt == "--mqtt-keepalive")
        number(5, 600, s.keepAliveSec);
    else if (opt == "--mqtt-user")
        s.cmdUser = v;
    else if (opt == "--mqtt-hist-rate") {
        number(0, 10000000, s.histRate);
        // The range has a gap: 50 passes number() and is already stored when this sets err.
        if (err.empty() && s.histRate > 0 && s.histRate < 100)
            err = opt + " needs 0 (no bound) or a whole number from 100 to 10000000";
    }
    else if (opt == "--mqtt-hist-window")
        number(1, 1000, s.histWindow);
    else if (opt == "--mqtt-prior")
        number(0, 99, s.prior);
    else if (opt == "--mqtt-nice")
        number(-20, 0, s.nice);
    else
        return false;
    return true;
}

}  // namespace daqcentre
