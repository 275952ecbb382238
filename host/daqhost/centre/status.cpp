/*
 * Renders the shared link status as text for the station's control interface. rows() copies the
 * fields into name/value pairs under one lock, so each answer is a consistent snapshot. The page
 * outline, the single field reads and the /serv/status list are all built from those pairs, so a
 * row added there shows up in all three.
 */
#include "status.h"

#include <cstdio>
#include <ctime>

#include "oscada/tsys.h"

using namespace OSCADA;

namespace daqcentre {

namespace {
std::string timeText(int64_t us) {
    // 0 stands for "no time" and gives an empty text; otherwise the fraction is dropped and the
    // time is UTC: 1500000 gives 1970-01-01T00:00:01Z.
    if (!us) return "";
    time_t t = time_t(us / 1000000);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char buf[32];
    strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tmv);
    return buf;
}

std::string msText(double ms) {
    // A negative delay marks a window without values, so the row stays empty instead of showing
    // -1.0.
    if (ms < 0) return "";
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f", ms);
    return buf;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> CentreStatus::rows() const {
    std::lock_guard<std::mutex> lk(mx);
    return {{"state", state},
            {"broker", broker},
            {"group", group},
            {"node", node},
            {"primary", primary},
            {"bdSeq", std::to_string(bdSeq)},
            {"seq", std::to_string(seq)},
            {"sent", std::to_string(sent)},
            {"values_live", std::to_string(valuesLive)},
            {"values_historical", std::to_string(valuesHist)},
            {"backlog", std::to_string(backlog)},
            {"backlog_since", timeText(backlogSince)},
            {"delay_since", timeText(delayFrom)},
            {"delay_p50_ms", msText(delayP50)},
            {"delay_p99_ms", msText(delayP99)},
            {"delay_max_ms", msText(delayMax)},
            {"commands", std::to_string(commands)},
            {"commands_refused", std::to_string(refused)},
            {"last_error", lastError},
            {"last_error_time", timeText(lastErrorTm)}};
}

CentreNode::CentreNode(std::shared_ptr<CentreStatus> st) : TSpecial("Centre"), mSt(std::move(st)) {
    modInfoMainSet("Traffic centre link", "Special", "1.0", "", "Sparkplug B edge node on an MQTT broker", "", "");
}

void CentreNode::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        TSpecial::cntrCmdProc(opt);
        if (ctrMkNode("area", opt, -1, "/centre", "Traffic centre link", 0444, "root", "DAQ"))
            for (const auto& r : mSt->rows())
                ctrMkNode("fld", opt, -1, ("/centre/" + r.first).c_str(), r.first, 0444, "root", "DAQ", 1, "tp",
                          "str");
        return;
    }
    std::string a_path = opt->attr("path");
    if (a_path == "/serv/status" && ctrChkNode(opt, "get", 0444, "root", "DAQ", SEC_RD)) {
        for (const auto& r : mSt->rows()) opt->childAdd("v")->setAttr("id", r.first)->setText(r.second);
        return;
    }
    // 8 is the length of "/centre/", so /centre/seq leaves "seq" to compare with the row names.
    if (a_path.compare(0, 8, "/centre/") == 0 && ctrChkNode(opt, "get", 0444, "root", "DAQ", SEC_RD)) {
        for (const auto& r : mSt->rows())
            if (a_path.substr(8) == r.first) {
                opt->setText(r.second);
                return;
            }
    }
    // A path under /centre/ that matches no row ends here too.
    TSpecial::cntrCmdProc(opt);
}

}  // namespace daqcentre
