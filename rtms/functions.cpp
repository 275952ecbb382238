// Script functions of an RTMS controller: a liveness test, the decoded sensor data of the live
// connection, attributes by name and three status queries. Wrong arguments give negative codes
// or "<EVAL>", never an error.
#include "rtms_module.h"

namespace RTMSMODULE {

TVariant rtmsContr::objFuncCall(const std::string& iid, std::vector<TVariant>& prms,
                                const std::string& user) {
    // string test() - "test OK"
    if (iid == "test") return std::string("test OK");
    // int getDetectorData(string record, string key | int index) - a field of a decoded record
    // ("setup", "zones") or an element of a data vector ("volume", 0) of the live connection;
    // -2 bad arguments, -3 no connection (emulation, task not running), else rtmsDataInt's result
    if (iid == "getDetectorData") {
        if (prms.size() < 2 || prms[0].type() != TVariant::String) return -2;
        MtxAlloc res(enabledPrmsLock, true);
        if (!rtmsConn) return -3;
        std::string rec = prms[0].getS();
        if (prms[1].type() == TVariant::String)
            return rtmsConn->rtmsDataInt(rec.c_str(), prms[1].getS().c_str());
        if (prms[1].type() == TVariant::Integer) {
            int64_t i = prms[1].getI();
            // An index beyond int is past the end of every vector.
            if (i > INT32_MAX) return -2;
            return rtmsConn->rtmsDataInt(rec.c_str(), i < INT32_MIN ? -1 : (int)i);
        }
        return -2;
    }
    // value getParameterData(string prm, string attr) - the attribute's value in its own type;
    // "<EVAL>" when there is no such parameter or attribute, -1 for arguments that are not texts
    if (iid == "getParameterData") {
        if (prms.size() < 2 || prms[0].type() != TVariant::String || prms[1].type() != TVariant::String)
            return -1;
        std::string pid = prms[0].getS(), aid = prms[1].getS();
        if (present(pid)) {
            AutoHD<TParamContr> prm = at(pid);
            if (prm.at().vlPresent(aid)) return prm.at().vlAt(aid).at().get();
        }
        return std::string(EVAL_STR);
    }
    // bool isEmulation()
    if (iid == "isEmulation") return isEmulation();
    // int getError() - the last failure's code (ErrorCode), 0 when none
    if (iid == "getError") return (int)mError;
    // int getStatus() - where the acquisition is (StatusCode)
    if (iid == "getStatus") return statusCode();
    // int healthForce(string zone, string mode) - forces a zone's health "good" or "failed", or
    // gives it back to the rules ("auto"): 0, -1 no such zone, -2 an unknown mode
    if (iid == "healthForce") {
        if (prms.size() < 2) return -2;
        return forceHealth(prms[0].getS(), prms[1].getS());
    }
    return TController::objFuncCall(iid, prms, user);
}

}  // namespace RTMSMODULE
