// Loading, starting and stopping the stored station, and the control interface entry.
#include <cctype>

#include "hostint.h"
#include "i18n.h"

namespace OSCADA {

namespace {

// An error with neither category nor text is no failure: the load hook throws it to say that this
// node is to be left out, so the callers below skip the node without logging anything.
bool isSkipSignal(const TError& e) { return e.cat.empty() && e.mess.empty(); }

void report(const std::string& cat, const char* what, const std::string& mess) {
    if (Mess) Mess->put(cat.c_str(), TMess::Error, "%s: %s", what, mess.c_str());
}

}  // namespace

// The cast to unsigned char matters: tolower is undefined for negative values, which the bytes of
// UTF-8 text are where char is signed.
std::string asciiLower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Works from lists of names taken beforehand and fetches each node again by name, holding its
// handle while `f` runs. An exception from `f` ends the whole walk, so a callback that must reach
// the remaining controllers catches its own errors.
void forEachController(const std::function<void(TController&)>& f) {
    if (!SYS) return;
    std::vector<std::string> mods;
    SYS->daq().at().modList(mods);
    for (const std::string& m : mods) {
        AutoHD<TTypeDAQ> tp = SYS->daq().at().at(m);
        if (tp.freeStat()) continue;
        std::vector<std::string> cs;
        tp.at().list(cs);
        for (const std::string& c : cs) {
            // One deleted since the list was taken is no longer anybody's.
            AutoHD<TCntrNode> node = tp.at().chldAt(tp.at().grpId("cntr_"), c, true);
            AutoHD<TController> cntr = node;
            if (!cntr.freeStat()) f(cntr.at());
        }
    }
}

// Rebuilds one module's controllers from the table "DAQ_" plus the module id, then the parameters
// of each from the tables its configuration names. Errors are caught per parameter, per parameter
// table and per controller, so one bad record does not keep the others from loading.
void stationLoadType(TTypeDAQ& tp) {
    StationStore* st = StationStore::get();
    if (!st) return;
    std::vector<StationStore::Row> rows;
    try {
        rows = st->loadRecords("DAQ_" + tp.modId());
    } catch (TError& e) {
        report(tp.nodePath(), "Reading the stored controllers failed", e.mess);
        return;
    }
    for (StationStore::Row& row : rows) {
        std::string id = row["ID"].getS();
        if (id.empty()) continue;
        // Remembers whether this pass made the controller: on the skip signal only such a one is
        // deleted again, while one that was already present stays.
        bool created = false;
        try {
            if (!tp.present(id)) {
                tp.add(id, SYS->db().at().fullDB());
                created = true;
            }
            AutoHD<TController> c = tp.at(id);
            try {
                StationStore::nodeLoadHook(c.at());
            } catch (TError& e) {
                if (!isSkipSignal(e)) throw;
                if (created) tp.del(id);
                continue;
            }
            // Has to come before the parameter loop, which takes the parameter tables' names from
            // the configuration filled here.
            StationStore::loadCfg(c.at(), row);
            for (unsigned t = 0; t < tp.tpPrmSize(); t++) {
                TTypeParam& pt = tp.tpPrmAt(t);
                if (!c.at().cfgPresent(pt.db)) continue;
                // `pt.db` names the controller's field, and that field's value names the table. An
                // empty value means there is nothing to read for this parameter type.
                std::string ptbl = c.at().cfg(pt.db).getS();
                if (ptbl.empty()) continue;
                std::vector<StationStore::Row> prows;
                try {
                    prows = st->loadRecords(ptbl);
                } catch (TError& e) {
                    report(c.at().nodePath(), "Reading the stored parameters failed", e.mess);
                    continue;
                }
                for (StationStore::Row& prow : prows) {
                    std::string pid = prow["SHIFR"].getS();
                    if (pid.empty()) continue;
                    try {
                        if (!c.at().present(pid)) c.at().add(pid, t);
                        AutoHD<TParamContr> p = c.at().at(pid);
                        try {
                            StationStore::nodeLoadHook(p.at());
                        } catch (TError& e) {
                            if (!isSkipSignal(e)) throw;
                            continue;
                        }
                        StationStore::loadCfg(p.at(), prow);
                        // Values that have just come from the store are not unsaved changes.
                        p.at().modifClr();
                    } catch (TError& e) {
                        report(c.at().nodePath(), ("Loading parameter '" + pid + "' failed").c_str(), e.mess);
                    }
                }
            }
            c.at().modifClr(true);
        } catch (TError& e) {
            report(tp.nodePath(), ("Loading controller '" + id + "' failed").c_str(), e.mess);
        }
    }
}

void stationLoad() {
    if (!SYS) return;
    std::vector<std::string> mods;
    SYS->daq().at().modList(mods);
    for (const std::string& m : mods) stationLoadType(SYS->daq().at().at(m).at());
}

// Expects stationLoad to have run, as it only walks controllers that exist. Errors stay inside the
// callback, so a controller that fails to start does not hold back the next.
void stationStart() {
    forEachController([](TController& c) {
        try {
            // A controller marked to start is enabled first even when it is not itself marked to
            // be enabled.
            if (c.toEnable() || c.toStart()) c.enable();
            if (c.toStart()) c.start();
        } catch (TError& e) {
            report(e.cat.empty() ? c.nodePath() : e.cat, "Starting the controller failed", e.mess);
        } catch (std::exception& e) {
            report(c.nodePath(), "Starting the controller failed", e.what());
        }
    });
}

void stationStop() {
    forEachController([](TController& c) {
        try {
            c.stop();
        } catch (TError& e) {
            report(e.cat.empty() ? c.nodePath() : e.cat, "Stopping the controller failed", e.mess);
        } catch (std::exception& e) {
            // Whatever one controller does, the others stop and the station still saves.
            report(c.nodePath(), "Stopping the controller failed", e.what());
        }
    });
}

// Answers one request in XML with a reply in XML. The parsed request itself becomes the reply: the
// node's handler fills it in, and "rez" is "0" on success or "2" on an error, with the category in
// "mcat". TError and std::exception raised while serving become error replies.
std::string processRequest(const std::string& xml) {
    XMLNode req;
    try {
        req.load(xml);
    } catch (TError& e) {
        std::string why = e.mess;
        // XML cannot carry control characters at all: say so rather than only where parsing stopped.
        for (size_t i = 0; i < xml.size(); i++) {
            unsigned char c = xml[i];
            // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0
            // allows. The position counts from one: a 0x01 at index 4 is reported as \x01, byte 5.
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                why = strMess(
                    "it holds the control character \\x%02X (byte %zu); identifiers, names and values "
                    "cannot hold control characters.",
                    c, i + 1);
                break;
            }
        }
        // An unchanged text means the scan found no raw control byte. The parser can still have
        // refused one written as a numeric character reference, and then the hint is added to its
        // own message.
        if (why == e.mess && why.find("invalid character number") != std::string::npos)
            why += " (identifiers, names and values cannot hold control characters)";
        XMLNode err("err");
        err.setAttr("rez", "2")->setAttr("mcat", "ctl")->setText("Malformed request: " + why);
        return err.save();
    }
    std::string origPath = req.attr("path");
    // Texts of the reply in the requester's language (`daqhost ctl` sends its LANG, the web page
    // the browser's choice); the station's own language without one.
    I18nScope lang(req.attr("lang"));
    try {
        if (!SYS) throw TError("ctl", "The station is not running.");
        // Every request says whose it is; one that forgets is refused, never served as root.
        std::string user = req.attr("user");
        // Both user checks come before the address is resolved, so a request without a known user
        // never reaches a node.
        if (user.empty()) throw TError("ctl", "The request names no user: give the attribute user=\"...\".");
        if (!SYS->security().at().usrPresent(user)) throw TError("ctl", "Unknown user '%s'.", user.c_str());

        AutoHD<TCntrNode> node;
        std::string page;
        if (req.attrPresent("node")) {
            std::string n = req.attr("node");
            // With "node" given, its value is a dotted node path and "path" is already the plain
            // page path. Empty or "." means the station's root node.
            node = (n.empty() || n == ".") ? AutoHD<TCntrNode>(SYS) : SYS->nodeAt(n, 0, '.');
            page = origPath.empty() ? "/" : origPath;
        } else {
            // "/sub_DAQ/mod_RTMS/cntr_c1/%2fcntr%2fcfg%2fADDR": the node's prefixed path, then the
            // page path with its slashes written %2f.
            std::string nodePart = origPath;
            // For the path above, the split is at index 25: the node part is
            // "/sub_DAQ/mod_RTMS/cntr_c1" and the page "%2fcntr%2fcfg%2fADDR", which the loop
            // turns into "/cntr/cfg/ADDR". Without "/%2f" the whole path is the node and the page
            // is "/".
            size_t pg = origPath.find("/%2f");
            if (pg != std::string::npos) {
                nodePart = origPath.substr(0, pg);
                page = origPath.substr(pg + 1);
                for (size_t p; (p = page.find("%2f")) != std::string::npos;) page.replace(p, 3, "/");
            } else
                page = "/";
            node = SYS->nodeAt(nodePart);
        }
        // The handler reads the page from "path", so the requester's own value is replaced for the
        // call and put back before the reply is saved.
        req.setAttr("path", page);
        node.at().cntrCmd(&req);
        req.setAttr("rez", "0");
    } catch (TError& e) {
        // The handler may have added part of its answer before it threw; the error reply must not
        // carry that.
        req.childClear();
        req.setText(e.mess.empty() ? "Error without a message." : e.mess);
        req.setAttr("rez", "2");
        req.setAttr("mcat", e.cat);
    } catch (std::exception& e) {
        req.childClear();
        req.setText(std::string("Internal error: ") + e.what());
        req.setAttr("rez", "2");
        req.setAttr("mcat", "ctl");
    }
    req.setAttr("path", origPath);
    return req.save();
}

}  // namespace OSCADA
