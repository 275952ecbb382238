// What the operator sees of the link (`daqhost ctl mqtt`, the node Special.Centre, the web page).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <memory>

#include "oscada/tspecials.h"
#include "oscada/xml.h"

namespace daqcentre {

struct CentreStatus {
    mutable std::mutex mx;  // guards every member
    std::string broker, group, node, primary;
    std::string state = "connecting";  // connecting, waiting for the primary host, online, stopped
    int bdSeq = 0, seq = 0;
    int64_t sent = 0;          // messages published
    int64_t valuesLive = 0;    // values sent live
    int64_t valuesHist = 0;    // values sent from the archives (historical)
    int64_t backlog = 0;       // archived values not yet sent (counted since the station started)
    int64_t backlogSince = 0;  // the oldest of them (microseconds), 0 none
    int64_t commands = 0, refused = 0;
    // Live values, from the attribute's write to the hand-over to the broker connection, over the
    // last full window (10 s); -1: no value in it.
    double delayP50 = -1, delayP99 = -1, delayMax = -1;
    int64_t delayFrom = 0;  // the window's start (microseconds), 0 none yet
    std::string lastError;
    int64_t lastErrorTm = 0;

    // name/value pairs in the order shown
    std::vector<std::pair<std::string, std::string>> rows() const;
};

// The node Special.Centre: its page /centre/st shows the status; "get" of /serv/status answers
// one <v id=NAME>VALUE</v> per row.
class CentreNode : public OSCADA::TSpecial {
public:
    explicit CentreNode(std::shared_ptr<CentreStatus> st);
    void cntrCmdProc(OSCADA::XMLNode* opt) override;

private:
    std::shared_ptr<CentreStatus> mSt;
};

}  // namespace daqcentre
