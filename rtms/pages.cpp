// The control pages. The controller's page loses the packed and technical stored fields from its
// configuration area and offers their settings one by one in areas of its own: emulation,
// device configuration (with the command that loads it from the sensor), time synchronisation,
// self test and system behaviour. A parameter's page is the host's.
#include "rtms_module.h"

namespace RTMSMODULE {

// Serves two kinds of request. "info" describes the page: the host's nodes come first, then this
// method redefines some, adds its own areas and removes the fields it replaces. Other requests
// carry a path and are tried in order against the load command, the table of settings and the
// parameter branch; what none of them claims goes to the host.
void rtmsContr::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        TController::cntrCmdProc(opt);
        const bool started = startStat(), enabled = enableStat(), emul = isEmulation();
        // Two locks. Most settings are frozen only while the controller runs, but those that shape
        // the built parameters are frozen from enabling on. Enabled but not started, MSPERIOD can
        // still be edited and ZONES cannot.
        const int runPerm = started ? 0444 : 0664, enPerm = enabled ? 0444 : 0664;
        // Labels are taken from the stored fields, so a field and its entry on the page carry the
        // same text.
        auto descr = [this](const char* f) { return cfg(f).fld().descr(); };
        // Pairs by position with the sel_id list "0;1;2;4" of both TIMES entries: "Never" writes
        // 0, and the last choice writes 4, not 3.
        const char* times = "Never;1 times;2 times;4 times";

        // The number after the group is the count of name and value pairs that follow, here four:
        // tp, dest, sel_list and help. The arguments are variadic, so the compiler does not check
        // it; adding a pair means raising the count.
        ctrMkNode("fld", opt, -1, "/cntr/cfg/SCHEDULE", descr("SCHEDULE"), runPerm, "root", "DAQ", 4, "tp",
                  "str", "dest", "sel_ed", "sel_list", TMess::labSecCRONsel().c_str(), "help",
                  TMess::labSecCRON().c_str());
        ctrMkNode("fld", opt, -1, "/cntr/cfg/PRIOR", descr("PRIOR"), runPerm, "root", "DAQ", 1, "help",
                  TMess::labTaskPrior().c_str());
        ctrMkNode("fld", opt, -1, "/cntr/cfg/IDRTMS", descr("IDRTMS"), runPerm, "root", "DAQ", 4, "tp", "dec",
                  "min", "0", "max", "65535", "help", mod->I18N("ID of the RTMS sensor"));
        // EMUL is a switch, not a stored field: it takes its label from EMULATION and is read and
        // written through accessors. It is locked while enabled, so the mode cannot be switched
        // from the page under a working controller.
        ctrMkNode("fld", opt, -1, "/cntr/cfg/EMUL", descr("EMULATION"), enPerm, "root", "DAQ", 1, "tp",
                  "bool");
        // The emulation settings appear only once the mode is on, and only if the area node itself
        // was made.
        if (emul &&
            ctrMkNode("area", opt, -1, "/cntr/emul", mod->I18N("Emulation config"), 0777, "root", "root")) {
            ctrMkNode("fld", opt, -1, "/cntr/emul/SPEED", mod->I18N("Speed limit"), runPerm, "root", "DAQ", 4,
                      "tp", "dec", "dest", "select", "sel_list", "40;50;60;70;80;90;100;110;120", "help",
                      mod->I18N("Maximum speed limit on the road"));
            // Density, its deviation and the share of trucks keep fixed write access, so they can
            // be changed while emulation runs. The speed limit above is locked by then.
            ctrMkNode("fld", opt, -1, "/cntr/emul/DENSITY", mod->I18N("Car density"), 0664, "root", "DAQ", 4,
                      "tp", "dec", "min", "0", "max", "140", "help", mod->I18N("Car density"));
            ctrMkNode("fld", opt, -1, "/cntr/emul/DENSITYDELTA", mod->I18N("Car density deviation"), 0664,
                      "root", "DAQ", 4, "tp", "dec", "min", "0", "max", "70", "help",
                      mod->I18N("Car density deviation"));
            ctrMkNode("fld", opt, -1, "/cntr/emul/TRUCKS", mod->I18N("Percentage of trucks"), 0664, "root",
                      "DAQ", 4, "tp", "dec", "min", "0", "max", "99", "help",
                      mod->I18N("Percentage of trucks"));
        }
        ctrMkNode("area", opt, -1, "/cntr/devcfg", mod->I18N("Device configuration"), 0777, "root", "root");
        // Emulation uses no sensor address, so the host's entry for it is taken away; otherwise
        // the entry gets help text and the lock for a running controller.
        if (emul)
            ctrRemoveNode(opt, "/cntr/cfg/ADDR");
        else
            ctrMkNode("fld", opt, -1, "/cntr/cfg/ADDR", descr("ADDR"), runPerm, "root", "DAQ", 2, "tp", "str",
                      "help",
                      mod->I18N("IP address or name of RTMS device\nand port like \"localhost:161\""));
        // Offered only for a real sensor and while disabled, when the zone and class settings
        // below are still open to change.
        if (!emul && !enabled)
            ctrMkNode("comm", opt, -1, "/cntr/devcfg/AUTOLOAD", mod->I18N("Load config from device"), 0664,
                      "root", "DAQ");
        std::string zonesHelp =
            std::string(mod->I18N("Number of zones")) + "\n" +
            mod->I18N("A sensor reports at most 15 zones: a 16th zone gets values only in emulation.");
        // Raising this from 4 to 6 on an enabled controller would leave ZONE5 and ZONE6 unbuilt
        // until the next enable, hence the stricter lock.
        ctrMkNode("fld", opt, -1, "/cntr/devcfg/ZONES", descr("ZONES"), enPerm, "root", "DAQ", 4, "tp", "dec",
                  "min", "1", "max", "16", "help", zonesHelp.c_str());
        // sel_list holds the shown names and sel_id the stored numbers, matched by position, so "4
        // classes" writes 4. Keep both in step with the list of the CLASSES field.
        ctrMkNode("fld", opt, -1, "/cntr/devcfg/CLASSES", descr("CLASSES"), enPerm, "root", "DAQ", 5, "tp",
                  "dec", "dest", "select", "sel_list", "2 classes;4 classes;6 classes", "sel_id", "2;4;6",
                  "help", mod->I18N("Number of vehicle classes"));
        // This switch and the next two have no stored field of their own. Their paths must match
        // rows of the table below letter for letter, or a request would fall through to the host.
        ctrMkNode("fld", opt, -1, "/cntr/devcfg/GAP", mod->I18N("GAP messages"), enPerm, "root", "DAQ", 1,
                  "tp", "bool");
        ctrMkNode("fld", opt, -1, "/cntr/devcfg/HEADWAY", mod->I18N("Headway messages"), enPerm, "root",
                  "DAQ", 1, "tp", "bool");
        ctrMkNode("fld", opt, -1, "/cntr/devcfg/SPEED85", mod->I18N("Speed 85 messages"), enPerm, "root",
                  "DAQ", 1, "tp", "bool");
        // The lower limit is 1 here although the stored field takes 0: writes from the page are
        // checked against this entry, so 0 is refused.
        ctrMkNode("fld", opt, -1, "/cntr/devcfg/MSPERIOD", descr("MSPERIOD"), runPerm, "root", "DAQ", 4, "tp",
                  "dec", "min", "1", "max", "65535", "help",
                  mod->I18N("Time, in seconds,\nbetween message periods"));
        // Clock synchronisation, self test and lost message handling concern a live sensor, so
        // these areas are left out in emulation.
        if (!emul) {
            if (ctrMkNode("area", opt, -1, "/cntr/sync", descr("SETTIME"), 0777, "root", "root")) {
                ctrMkNode("fld", opt, -1, "/cntr/sync/TIMES", mod->I18N("Times synchronization on day"),
                          runPerm, "root", "DAQ", 5, "tp", "dec", "dest", "select", "sel_list", times,
                          "sel_id", "0;1;2;4", "help",
                          mod->I18N("Number times synchronization\non 24 hours"));
                ctrMkNode("fld", opt, -1, "/cntr/sync/START", mod->I18N("Synchronization on start"), runPerm,
                          "root", "DAQ", 1, "tp", "bool");
                ctrMkNode("fld", opt, -1, "/cntr/sync/CLEAR", mod->I18N("Clear period timer"), runPerm,
                          "root", "DAQ", 1, "tp", "bool");
            }
            if (ctrMkNode("area", opt, -1, "/cntr/self", descr("SELFTEST"), 0777, "root", "root"))
                ctrMkNode("fld", opt, -1, "/cntr/self/TIMES", mod->I18N("Times self test on day"), runPerm,
                          "root", "DAQ", 4, "tp", "dec", "dest", "select", "sel_list", times, "sel_id",
                          "0;1;2;4");
            if (ctrMkNode("area", opt, -1, "/cntr/behavior", mod->I18N("System behavior"), 0777, "root",
                          "root")) {
                ctrMkNode("fld", opt, -1, "/cntr/behavior/MSLOSTWARN", mod->I18N("Message lost warning"),
                          runPerm, "root", "DAQ", 4, "tp", "dec", "min", "1", "max", "9", "help",
                          mod->I18N("Times lost messages for warning status"));
                ctrMkNode("fld", opt, -1, "/cntr/behavior/MSLOSTERR", mod->I18N("Message lost error"),
                          runPerm, "root", "DAQ", 4, "tp", "dec", "min", "2", "max", "20", "help",
                          mod->I18N("Times lost messages for error status"));
                ctrMkNode("fld", opt, -1, "/cntr/behavior/TIMERECON", descr("TIMERECON"), runPerm, "root",
                          "DAQ", 4, "tp", "dec", "min", "0", "max", "30", "help",
                          mod->I18N("Connection timeout after disconnection"));
                ctrMkNode("fld", opt, -1, "/cntr/behavior/TIMERESP", descr("TIMERESP"), runPerm, "root",
                          "DAQ", 4, "tp", "dec", "min", "1", "max", "9", "help",
                          mod->I18N("Request response time"));
            }
        }
        // Runs last because the host's handler created these nodes at the top. The labels above
        // are unaffected, since descr() reads the stored fields and not the nodes. EMUL stays,
        // being a different node from EMULATION.
        for (const char* f : {"EMULATION", "ZONES", "CLASSES", "CONTDATA", "MSPERIOD", "MSLOST", "SETTIME",
                              "SELFTEST", "TIMERECON", "TIMERESP"})
            ctrRemoveNode(opt, (std::string("/cntr/cfg/") + f).c_str());
        return;
    }

    std::string a_path = opt->attr("path");
    if (a_path == "/cntr/devcfg/AUTOLOAD" && ctrChkNode(opt, "set", 0660, "root", "DAQ", SEC_RD)) {
        // A negative result is raised as an error for the operator; otherwise the request ends
        // with no further answer.
        if (setConfig() < 0) throw TError(nodePath().c_str(), "%s", mod->I18N("Error connection"));
        return;
    }

    // A setting served here: read as text, written from the request's text; a plain field
    // (`field` set) through the host's value, a packed one through its accessors.
    using Get = std::string (rtmsContr::*)() const;
    using Set = void (rtmsContr::*)(const std::string&);
    // A row uses one of two routes. With `field` set the accessors are null and are not called;
    // with `field` null both accessors must be given, because they are called without a check.
    struct Entry {
        const char* path;
        const char* field;
        Get get;
        Set set;
    };
    // Built once and shared by all controllers: the rows hold pointers to members, not to an
    // object, and each call binds them to its own controller through this.
    static const Entry entries[] = {
        {"/cntr/cfg/EMUL", nullptr, &rtmsContr::getEmulationMode, &rtmsContr::setEmulationMode},
        {"/cntr/emul/SPEED", nullptr, &rtmsContr::getEmulationSpeed, &rtmsContr::setEmulationSpeed},
        {"/cntr/emul/DENSITY", nullptr, &rtmsContr::getEmulationDensity, &rtmsContr::setEmulationDensity},
        {"/cntr/emul/DENSITYDELTA", nullptr, &rtmsContr::getEmulationDensityD,
         &rtmsContr::setEmulationDensityD},
        {"/cntr/emul/TRUCKS", nullptr, &rtmsContr::getEmulationTrucks, &rtmsContr::setEmulationTrucks},
        {"/cntr/devcfg/ZONES", "ZONES", nullptr, nullptr},
        {"/cntr/devcfg/CLASSES", "CLASSES", nullptr, nullptr},
        {"/cntr/devcfg/MSPERIOD", "MSPERIOD", nullptr, nullptr},
        {"/cntr/devcfg/GAP", nullptr, &rtmsContr::getGAP, &rtmsContr::setGAP},
        {"/cntr/devcfg/HEADWAY", nullptr, &rtmsContr::getHeadway, &rtmsContr::setHeadway},
        {"/cntr/devcfg/SPEED85", nullptr, &rtmsContr::getSpeed85, &rtmsContr::setSpeed85},
        {"/cntr/devcfg/NORMALMODE", nullptr, &rtmsContr::getNormalMode, &rtmsContr::setNormalMode},
        {"/cntr/sync/TIMES", nullptr, &rtmsContr::getSyncTimes, &rtmsContr::setSyncTimes},
        {"/cntr/sync/START", nullptr, &rtmsContr::getSyncStart, &rtmsContr::setSyncStart},
        {"/cntr/sync/CLEAR", nullptr, &rtmsContr::getSyncClear, &rtmsContr::setSyncClear},
        {"/cntr/self/TIMES", nullptr, &rtmsContr::getSelfTimes, &rtmsContr::setSelfTimes},
        {"/cntr/behavior/MSLOSTWARN", nullptr, &rtmsContr::getMessLostWarning,
         &rtmsContr::setMessLostWarning},
        {"/cntr/behavior/MSLOSTERR", nullptr, &rtmsContr::getMessLostError, &rtmsContr::setMessLostError},
        {"/cntr/behavior/TIMERECON", "TIMERECON", nullptr, nullptr},
        {"/cntr/behavior/TIMERESP", "TIMERESP", nullptr, nullptr},
    };
    // Paths are compared whole, and a match ends the request even when it is neither a get nor a
    // set, so the host never sees a listed path.
    for (const Entry& e : entries) {
        if (a_path != e.path) continue;
        // The rights given here are the same in every state. The locks for an enabled or running
        // controller act on a write through ctrSetValue(), which checks the entry as shown.
        if (ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD))
            opt->setText(e.field ? cfg(e.field).getS() : (this->*e.get)());
        else if (ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR)) {
            // Checked as the generic page checks its fields: against the entry as the page shows
            // it now (its access, type, range and list). NORMALMODE is served but not shown: a
            // boolean.
            std::string v;
            // With no entry on the page there is nothing for ctrSetValue() to check against, so
            // the text is compared by hand: "1" passes, while "true", "01" and an empty text raise
            // the error.
            if (a_path == "/cntr/devcfg/NORMALMODE") {
                v = opt->text();
                if (v != "0" && v != "1")
                    throw TError(nodePath().c_str(), mod->I18N("Field 'NORMALMODE' wants 1 or 0, not '%s'."),
                                 v.c_str());
            } else
                v = ctrSetValue(opt);
            // Reached only with an accepted value, since a refusal above throws first and leaves
            // the setting as it was.
            if (e.field)
                cfg(e.field).setS(v);
            else
                (this->*e.set)(v);
        }
        return;
    }
    // The chain tries the three commands in turn and drops the result. Beyond the access check
    // nothing is done, and the host's handler is not reached, so parameters are not added or
    // deleted by this route; enable_() builds them.
    if (a_path == "/br/blk_") {
        ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD) ||
            ctrChkNode(opt, "add", 0664, "root", "DAQ", SEC_WR) ||
            ctrChkNode(opt, "del", 0664, "root", "DAQ", SEC_WR);
        return;
    }
    // Also serves SCHEDULE, PRIOR, IDRTMS and ADDR: the page above only restyles their entries,
    // and the host still reads and writes them.
    TController::cntrCmdProc(opt);
}

void rtmsPrm::cntrCmdProc(XMLNode* opt) {
    // Requests on this path end without an answer, except "info", which must pass for the page to
    // be described.
    if (opt->name() != "info" && opt->attr("path") == "/prm/cfg/test") return;
    TParamContr::cntrCmdProc(opt);
}

}  // namespace RTMSMODULE
