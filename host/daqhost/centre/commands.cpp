// Commands from the centre (NCMD, DCMD). Each is carried out as the station user of the settings
// through the station's own request processing, so the same access checks apply as on the control
// socket and the web page; each one, carried out or refused, is in the message log.
#include "edge.h"
#include "hostint.h"

using namespace OSCADA;

namespace daqcentre {

namespace {

// The link's worker thread hands each queued message to command(), which parses the payload and
// passes its metrics one by one to nodeCommand() or deviceCommand(). These check name, value type
// and state, build an XML request where the station must act, and run it through runRequest(). A
// command ends in refuse(), or in a Notice and a raised counter; a control metric sent as false
// ends silently. mDevs and mBorn are read without a lock because they belong to the worker thread,
// while the counters in mStatus are changed under its mutex.
constexpr const char* kCat = "Centre";

// The metric's value as text; false when it has none (null, bytes, a data set).
bool metricText(const spb::Payload::Metric& m, std::string& out) {
    if (m.is_null()) return false;
    switch (m.value_case()) {
        case spb::Payload::Metric::kIntValue: {
            // Int8..Int32 are two's complement bits in the 32 bits.
            bool sgn = m.datatype() >= 1 && m.datatype() <= 3;
            // Datatypes 1 to 3 are Int8, Int16 and Int32: bits 0xFFFFFFFF give "-1" with datatype
            // 3, but "4294967295" with 7 (UInt32).
            out = sgn ? std::to_string(int32_t(m.int_value())) : std::to_string(m.int_value());
            return true;
        }
        case spb::Payload::Metric::kLongValue:
            // Datatype 4 is Int64, so its 64 bits are read as signed; with another datatype they
            // are read as unsigned.
            out = m.datatype() == 4 ? std::to_string(int64_t(m.long_value())) : std::to_string(m.long_value());
            return true;
        case spb::Payload::Metric::kFloatValue: out = r2s(m.float_value()); return true;
        case spb::Payload::Metric::kDoubleValue: out = r2s(m.double_value()); return true;
        case spb::Payload::Metric::kBooleanValue: out = m.boolean_value() ? "1" : "0"; return true;
        case spb::Payload::Metric::kStringValue: out = m.string_value(); return true;
        default: return false;
    }
}

// Serves for matching as well as for the log. A metric with only an alias becomes, say, "alias 7",
// which matches no command and so is refused with a readable name.
std::string metricName(const spb::Payload::Metric& m) {
    if (m.has_name()) return m.name();
    return m.has_alias() ? "alias " + std::to_string(m.alias()) : "(no name)";
}

}  // namespace

// The message is put before the lock is taken, so the status mutex is not held while logging.
void EdgeNode::refuse(const std::string& what, const std::string& why) {
    Mess->put(kCat, TMess::Warning, "Command from the centre refused: %s: %s", what.c_str(), why.c_str());
    std::lock_guard<std::mutex> lk(mStatus->mx);
    mStatus->refused++;
}

// `err` is filled on success too: it then holds the reply's text, which callers use as the result
// (a field name, a function's return value). Only a reply with rez "2" or one that cannot be
// loaded gives false.
bool EdgeNode::runRequest(const std::string& xml, std::string& err) {
    XMLNode rep;
    try {
        rep.load(mProc(xml));
    } catch (TError& e) {
        err = "the station's reply is not readable: " + e.mess;
        return false;
    }
    if (rep.attr("rez") == "2") {
        err = rep.text();
        return false;
    }
    err = rep.text();
    return true;
}

void EdgeNode::command(const Cmd& c) {
    std::string where = c.node ? "NCMD" : "DCMD " + c.device;
    spb::Payload p;
    if (!p.ParseFromString(c.payload)) {
        refuse(where, "the payload is no Sparkplug B payload");
        return;
    }
    if (!p.metrics_size()) {
        refuse(where, "the payload holds no metric");
        return;
    }
    // Metrics are independent: a refused one does not keep the rest from being carried out.
    for (const auto& m : p.metrics()) {
        if (c.node)
            nodeCommand(m);
        else
            deviceCommand(c.device, m);
    }
}

void EdgeNode::nodeCommand(const spb::Payload::Metric& m) {
    std::string name = metricName(m);
    std::string what = "NCMD " + name;
    if (name == "Node Control/Rebirth") {
        if (m.value_case() != spb::Payload::Metric::kBooleanValue) {
            refuse(what, "takes a Boolean");
            return;
        }
        // The node's birth announces this metric as false, so false asks for nothing and is not
        // counted.
        if (!m.boolean_value()) return;
        if (!mBorn) {
            refuse(what, "the node is not online");
            return;
        }
        Mess->put(kCat, TMess::Notice, "Command from the centre: rebirth.");
        {
            std::lock_guard<std::mutex> lk(mStatus->mx);
            mStatus->commands++;
        }
        // The node's birth must come first, as it resets the sequence number: NBIRTH goes out with
        // 0, then the device births with 1, 2 and so on.
        nodeBirth();
        for (auto& d : mDevs)
            if (d.second.born) deviceBirth(d.second.path);
        return;
    }
    if (name == "Node Control/Start" || name == "Node Control/Stop") {
        if (m.value_case() != spb::Payload::Metric::kStringValue) {
            refuse(what, "takes a String, the device (MODULE.CONTROLLER)");
            return;
        }
        startStop(m.string_value(), name == "Node Control/Start", what);
        return;
    }
    refuse(what, "no such metric of the node");
}

void EdgeNode::startStop(const std::string& device, bool start, const std::string& via) {
    std::string what = via + " " + device;
    if (mSet.cmdUser.empty()) {
        refuse(what, "no station user is set for the centre's commands (--mqtt-user)");
        return;
    }
    size_t dot = device.find('.');
    // Exactly one dot with text on both sides: "Dianming.sign1" passes; "Dianming", ".sign1" and
    // "Dianming.sign1.speed" are refused.
    if (device.empty() || dot == std::string::npos || dot == 0 || dot + 1 == device.size() ||
        device.find('.', dot + 1) != std::string::npos) {
        refuse(what, "no device MODULE.CONTROLLER");
        return;
    }
    XMLNode req("set");
    // The user attribute names whose rights the request runs under; the check for an empty user
    // above must stay ahead of it.
    req.setAttr("node", devicePath(device))->setAttr("path", "/serv/state")->setAttr("user", mSet.cmdUser);
    req.setText(start ? "start" : "stop");
    std::string err;
    if (!runRequest(req.save(), err)) {
        refuse(what, err);
        return;
    }
    Mess->put(kCat, TMess::Notice, "Command from the centre carried out as '%s': %s %s.", mSet.cmdUser.c_str(),
              start ? "start" : "stop", device.c_str());
    std::lock_guard<std::mutex> lk(mStatus->mx);
    mStatus->commands++;
}

void EdgeNode::deviceCommand(const std::string& device, const spb::Payload::Metric& m) {
    std::string name = metricName(m);
    std::string what = "DCMD " + device + " " + name;
    if (name == "Device Control/Start" || name == "Device Control/Stop") {
        if (m.value_case() != spb::Payload::Metric::kBooleanValue) {
            refuse(what, "takes a Boolean");
            return;
        }
        if (m.boolean_value()) startStop(device, name == "Device Control/Start", "DCMD");
        return;
    }
    size_t slash = name.find('/');
    // "speed/request" passes and gives the parameter "speed"; "speed/VALUE", "/request" and
    // "a/b/request" are refused.
    if (slash == std::string::npos || name.substr(slash + 1) != "request" || slash == 0 ||
        name.find('/', slash + 1) != std::string::npos) {
        refuse(what, "no such metric takes commands (PRM/request, Device Control/Start, Device Control/Stop)");
        return;
    }
    std::string prm = name.substr(0, slash), value;
    if (!metricText(m, value)) {
        refuse(what, "the metric carries no value (a String, a number or a Boolean)");
        return;
    }
    if (mSet.cmdUser.empty()) {
        refuse(what, "no station user is set for the centre's commands (--mqtt-user)");
        return;
    }
    auto d = mDevs.find(device);
    // A stopped device keeps its entry in mDevs with `born` false, so finding the entry is not
    // enough.
    if (d == mDevs.end() || !d->second.born) {
        refuse(what, "the controller is not running");
        return;
    }
    // 9 is the length of "Dianming."; the two must change together. Births announce PRM/request
    // for this module only.
    if (device.compare(0, 9, "Dianming.") != 0) {
        refuse(what, "only a sign's display fields take requests");
        return;
    }
    // The field's name on the sign, then the request, both as the centre's user.
    XMLNode get("get");
    get.setAttr("node", devicePath(device) + "." + prm)->setAttr("path", "/prm/cfg/FLDNAME")->setAttr("user", mSet.cmdUser);
    std::string fld, err;
    // `fld` receives the field's name on success and the error text on failure.
    if (!runRequest(get.save(), fld)) {
        refuse(what, fld);
        return;
    }
    XMLNode call("call");
    call.setAttr("node", devicePath(device))->setAttr("path", "/serv/func")->setAttr("fnc", "setValue")->setAttr(
        "user", mSet.cmdUser);
    // setValue takes the field's name first, then the value; both go as strings, so a number sent
    // by the centre travels as its text.
    call.childAdd("arg")->setAttr("tp", "str")->setText(fld);
    call.childAdd("arg")->setAttr("tp", "str")->setText(value);
    std::string rez;
    if (!runRequest(call.save(), rez)) {
        refuse(what, rez);
        return;
    }
    // A second check, since runRequest() only tells that the call was processed: the function's
    // own result is "0" when the sign took the request.
    if (rez != "0") {
        refuse(what, rez == "-2" ? "the sign is in autonomous mode" : "the sign has no enabled field '" + fld + "'");
        return;
    }
    Mess->put(kCat, TMess::Notice, "Command from the centre carried out as '%s': %s requests '%s' on %s.",
              mSet.cmdUser.c_str(), device.c_str(), value.c_str(), prm.c_str());
    std::lock_guard<std::mutex> lk(mStatus->mx);
    mStatus->commands++;
}

}  // namespace daqcentre
