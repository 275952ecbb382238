// The sign's script functions: field values set and read by field name, alone or as ":"-joined
// lists, and the work mode, state and error code.
#include <map>

#include "dianming_module.h"

namespace Dianming {

namespace {

// The items of a ":"-joined list up to its first empty item. Lists have no escaping, so a value
// holding ":" splits into several items.
std::vector<std::string> listItems(const std::string& text) {
    std::vector<std::string> out;
    for (int off = 0;;) {
        std::string it = TSYS::strParse(text, 0, ":", &off);
        if (it.empty()) break;
        out.push_back(it);
    }
    return out;
}

// Whether the call has `n` arguments that carry a value: an unset value (a script's EVAL) counts
// as a missing argument rather than as the text "<EVAL>".
bool hasArgs(const std::vector<TVariant>& prms, size_t n) {
    if (prms.size() < n) return false;
    for (size_t i = 0; i < n; i++)
        if (prms[i].isEVal()) return false;
    return true;
}

}  // namespace

TVariant sfContr::objFuncCall(const std::string& iid, std::vector<TVariant>& prms, const std::string& user) {
    // string test() - "test OK"
    if (iid == "test") return std::string("test OK");
    // string getWorkMode() - WORKMODE: "E" emulation, "A" autonomous
    if (iid == "getWorkMode") return getWorkMode();
    // int setValue(string name, string value) - requests `value` on the first enabled field
    //   named `name`: 0 done, -1 a missing argument or no such field, -2 autonomous mode
    if (iid == "setValue") {
        if (!hasArgs(prms, 2)) return -1;
        if (isAutonomous()) return -2;
        MtxAlloc res(enabledPrmsLock, true);
        sfPrm* prm = fieldByName(prms[0].getS());
        if (!prm) return -1;
        prm->setValueNew(prms[1].getS());
        // An explicit request outputs even a value that is already requested or shown.
        setNeedOutput();
        return 0;
    }
    // int setValueAll(string names, string values, bool clear = true) - requests each value on
    //   the fields of the name at the same place; with `clear` every other enabled field requests
    //   the empty text: 0 done, -1 a missing argument, -2 autonomous mode
    if (iid == "setValueAll") {
        if (!hasArgs(prms, 2)) return -1;
        if (isAutonomous()) return -2;
        bool clear = true;
        // A third argument that is no boolean at all keeps the default.
        if (prms.size() > 2 && prms[2].getB() != EVAL_BOOL) clear = prms[2].getB() == 1;
        std::map<std::string, std::string> pairs;
        std::string names = prms[0].getS(), values = prms[1].getS();
        for (int noff = 0, voff = 0;;) {
            std::string name = TSYS::strParse(names, 0, ":", &noff);
            if (name.empty()) break;
            std::string value = TSYS::strParse(values, 0, ":", &voff);
            if (value.empty()) break;
            pairs[name] = value;
        }
        MtxAlloc res(enabledPrmsLock, true);
        for (AutoHD<sfPrm>& prm : enabledPrms) {
            auto f = pairs.find(prm.at().getFldName());
            if (f != pairs.end())
                prm.at().setValueNew(f->second);
            else if (clear)
                prm.at().setValueNew("");
        }
        return 0;
    }
    // string getValue(string name) - the output value of the first enabled field named `name`,
    //   "" when there is none
    if (iid == "getValue") {
        if (!hasArgs(prms, 1)) return std::string();
        MtxAlloc res(enabledPrmsLock, true);
        sfPrm* prm = fieldByName(prms[0].getS());
        return prm ? prm->getValueCur() : std::string();
    }
    // string getValueAll(string names) - the output values of the named fields joined with ":",
    //   "-" for a name that matches no enabled field
    if (iid == "getValueAll") {
        if (!hasArgs(prms, 1)) return std::string();
        std::string rez;
        MtxAlloc res(enabledPrmsLock, true);
        std::vector<std::string> names = listItems(prms[0].getS());
        for (size_t i = 0; i < names.size(); i++) {
            const std::string& name = names[i];
            // Separated by position, so an empty output value keeps its place in the list.
            if (i) rez += ":";
            sfPrm* prm = fieldByName(name);
            rez += prm ? prm->getValueCur() : std::string("-");
        }
        return rez;
    }
    // int getError() - 65535 until the first exchange succeeds, then 0
    if (iid == "getError") return (int)errorCode;
    // int getStatus() - 0 task not running, 1 started, 2 exchanging
    if (iid == "getStatus") return (int)workState;
    return TController::objFuncCall(iid, prms, user);
}

}  // namespace Dianming
