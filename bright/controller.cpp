// The brightness controller: start and stop of its task, the calculation pass, the reaction to a
// changed schedule, its script functions and its control requests.
#include "bright_module.h"

namespace Brightness {

TMdContr::TMdContr(const std::string& id, const std::string& daq_db, TElem* cfgelem)
    : DAQSkel::ContrSkel<TMdPrm, int64_t>(id, daq_db, cfgelem, kIdentity) {}

TMdContr::~TMdContr() {
    // The host stops a controller before deleting it; a controller deleted while started still
    // ends its task through the usual stop.
    if (startStat()) {
        try {
            stop();
        } catch (TError& err) {
            if (Mess) Mess->put(err.cat.c_str(), TMess::Error, "%s", err.mess.c_str());
        }
    }
}

TTpContr& TMdContr::owner() const { return static_cast<TTpContr&>(TController::owner()); }

void TMdContr::start_() {
    if (taskRunning) return;
    schedulePeriod();
    taskStart();
}

void TMdContr::stop_() {
    taskStop();
    alarmSet(TSYS::strMess(mod->I18N("DAQ.%s: connect to data source: %s."), id().c_str(), mod->I18N("STOP")),
             TMess::Info, "");
    // A parameter being enabled or disabled right now finishes before the stop returns.
    MtxAlloc res(enabledPrmsLock, true);
}

DAQSkel::PassResult TMdContr::pass() {
    {
        MtxAlloc res(enabledPrmsLock, true);
        for (AutoHD<TMdPrm>& prm : enabledPrms) prm.at().calcResult();
    }
    lastPassStopped = stopRequest.load();
    passCount++;
    return DAQSkel::PassResult::Sleep;
}

bool TMdContr::cfgChange(TCfg& co, const TVariant&) {
    modif();
    // The running task sleeps by the new schedule from its next sleep on.
    if (co.name() == "SCHEDULE" && startStat()) schedulePeriod();
    return true;
}

std::string TMdContr::prmId(const std::string& id) {
    return id.compare(0, 4, "prm_") == 0 ? id.substr(4) : id;
}

namespace {

bool digits(const std::string& s) {
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return !s.empty();
}

// Why one 20-character record does not follow the record layout, or "" when it does.
std::string recordProblem(const std::string& r) {
    static const char* parts[] = {"start year", "start month", "start day",
                                  "stop year",  "stop month",  "stop day"};
    for (int i = 0; i < 6; i++) {
        std::string f = r.substr(2 * i, 2);
        int v = digits(f) ? std::stoi(f) : -1;
        bool ok = v >= 0 && (i % 3 == 0 || (i % 3 == 1 ? v >= 1 && v <= 12 : v >= 1 && v <= 31));
        if (!ok)
            return TSYS::strMess("the %s '%s' is not a two-digit %s", parts[i], f.c_str(),
                                 i % 3 == 0 ? "year" : (i % 3 == 1 ? "month 01..12" : "day 01..31"));
    }
    std::string type = r.substr(12, 2);
    if (type == "HM") {
        std::string h = r.substr(14, 2), m = r.substr(16, 2);
        if (!digits(h) || std::stoi(h) > 23) return "the hour '" + h + "' is not 00..23";
        if (!digits(m) || std::stoi(m) > 59) return "the minute '" + m + "' is not 00..59";
    } else if (type != "RO" && type != "SO" && type != "RC" && type != "SC" && type != "RN" && type != "SN" &&
               type != "RA" && type != "SA")
        return "the clock type '" + type + "' is none of HM, RO, SO, RC, SC, RN, SN, RA, SA";
    else {
        // The shift: right-aligned signed minutes, padded with spaces ("   0", " -30").
        std::string sh = r.substr(14, 4);
        size_t b = sh.find_first_not_of(' ');
        std::string num = b == std::string::npos ? "" : sh.substr(b);
        if (!num.empty() && (num[0] == '-' || num[0] == '+')) num = num.substr(1);
        if (!digits(num)) return "the shift '" + sh + "' is not a number of minutes";
    }
    std::string br = r.substr(18, 2);
    std::string brNum = br[0] == ' ' ? br.substr(1) : br;
    if (br != "FF" && (!digits(brNum) || std::stoi(brNum) > 100))
        return "the brightness '" + br + "' is neither a percentage 0..100 nor FF";
    return "";
}

// The first thing in a new DATA text that the records cannot be read from, or "".
std::string dataProblem(const std::string& data) {
    if (data.size() < (size_t)kRecLen)
        return TSYS::strMess("it holds no record: %zu characters, and a record has %d", data.size(), kRecLen);
    size_t n = data.size() / kRecLen;
    for (size_t i = 0; i < n; i++) {
        std::string rec = data.substr(i * kRecLen, kRecLen);
        std::string why = recordProblem(rec);
        if (!why.empty())
            return TSYS::strMess("record %zu of %zu \"%s\" cannot be read: %s", i + 1, n, rec.c_str(),
                                 why.c_str());
    }
    if (data.size() % kRecLen)
        return TSYS::strMess("its last %zu characters are not a whole record", data.size() % kRecLen);
    return "";
}

}  // namespace

void TMdContr::replaceData(TMdPrm& prm, const std::string& data) {
    {
        MtxAlloc res(enabledPrmsLock, true);
        prm.setData(data);
        prm.calcResult();
    }
    // The text is stored as given; the operator is told why the day schedule may lack lines.
    std::string why = dataProblem(data);
    if (!why.empty() && Mess)
        Mess->put(prm.nodePath().c_str(), TMess::Warning, "New schedule records of parameter '%s': %s.",
                  prm.id().c_str(), why.c_str());
    save();
}

TVariant TMdContr::objFuncCall(const std::string& iid, std::vector<TVariant>& prms, const std::string& user) {
    // test() -> "test OK"
    if (iid == "test") return std::string("test OK");
    // string getBrightness(string prm) - the schedule records (DATA) of the parameter
    if (iid == "getBrightness") {
        if (prms.empty()) return std::string();
        AutoHD<TMdPrm> prm = at(prmId(prms[0].getS()));
        return prm.freeStat() ? std::string() : prm.at().getData();
    }
    // string setBrightness(string prm, string data) - replaces the records and recomputes
    if (iid == "setBrightness") {
        if (prms.size() >= 2) {
            AutoHD<TMdPrm> prm = at(prmId(prms[0].getS()));
            if (!prm.freeStat()) replaceData(prm.at(), prms[1].getS());
        }
        return std::string();
    }
    return TController::objFuncCall(iid, prms, user);
}

void TMdContr::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        TController::cntrCmdProc(opt);
        int runPerm = startStat() ? 0444 : 0664, placePerm = enableStat() ? 0444 : 0664;
        ctrMkNode("fld", opt, -1, "/cntr/cfg/SCHEDULE", cfg("SCHEDULE").fld().descr(), runPerm, "root", "DAQ",
                  4, "tp", "str", "dest", "sel_ed", "sel_list", TMess::labSecCRONsel().c_str(), "help",
                  TMess::labSecCRON().c_str());
        ctrMkNode("fld", opt, -1, "/cntr/cfg/PRIOR", cfg("PRIOR").fld().descr(), runPerm, "root", "DAQ", 1,
                  "help", TMess::labTaskPrior().c_str());
        // An empty help is given as it is: translating "" would give the catalogue's header.
        for (const char* f : {"LATITUDE", "LONGITUDE", "TIMEZONE"})
            ctrMkNode("fld", opt, -1, (std::string("/cntr/cfg/") + f).c_str(), cfg(f).fld().descr(),
                      placePerm, "root", "DAQ", 1, "help", "");
        return;
    }

    std::string a_path = opt->attr("path");
    // A programmatic interface to the records of one schedule parameter.
    if (a_path == "/sub/brightness") {
        std::string id = prmId(opt->attr("prm"));
        AutoHD<TMdPrm> prm = present(id) ? at(id) : AutoHD<TMdPrm>();
        if (ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD)) {
            if (!prm.freeStat()) opt->setAttr("brightness", prm.at().getData());
        } else if (ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR)) {
            if (!prm.freeStat() && opt->attrPresent("brightness"))
                replaceData(prm.at(), opt->attr("brightness"));
        }
        return;
    }
    TController::cntrCmdProc(opt);
}

}  // namespace Brightness
