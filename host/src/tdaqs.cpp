// The data acquisition subsystem: module types, controllers and parameters.
#include "archive/archive.h"
#include "centrehook.h"
#include "hostint.h"
#include "restart.h"

namespace OSCADA {

namespace {

// The host's own stored fields, ahead of the module's in every record.
TElem& cntrHostElem() {
    // The table is built once, on the first call, and is never deleted. Every controller shares
    // this one object, so a field added to it shows up in all of them.
    static TElem* el = [] {
        TElem* e = new TElem("cntr_host");
        // ID is the key of the controller's record: save_() and postDisable() both find the record
        // by it. The field is declared NoWrite, and the constructor fills it through setRaw().
        e->fldAdd(new TFld("ID", "Identifier", TFld::String, TFld::NoWrite, "20"));
        e->fldAdd(new TFld("NAME", "Name", TFld::String, TFld::NoFlag, "50"));
        e->fldAdd(new TFld("DESCR", "Description", TFld::String, TFld::FullText, "300"));
        // ENABLE and START hold the wanted state, which stateReq() updates. The actual state is
        // kept apart, in mEnabled and mStarted, so the two can differ, for instance after start()
        // is called directly.
        e->fldAdd(new TFld("ENABLE", "To enable", TFld::Boolean, TFld::NoFlag, "1", "0"));
        e->fldAdd(new TFld("START", "To start", TFld::Boolean, TFld::NoFlag, "1", "0"));
        // The station starts the controller again when its task ends by itself (restart.h).
        e->fldAdd(new TFld("RESTART", "Restart on failure", TFld::Boolean, TFld::NoFlag, "1", "1"));
        return e;
    }();
    return *el;
}

// Host fields shared by all parameters, built once like the controller's. The key here is SHIFR,
// not ID, and save_() and both postDisable() methods must go on using that name.
TElem& prmHostElem() {
    static TElem* el = [] {
        TElem* e = new TElem("prm_host");
        e->fldAdd(new TFld("SHIFR", "Identifier", TFld::String, TFld::NoWrite, "20"));
        e->fldAdd(new TFld("NAME", "Name", TFld::String, TFld::NoFlag, "50"));
        e->fldAdd(new TFld("DESCR", "Description", TFld::String, TFld::FullText, "200"));
        e->fldAdd(new TFld("EN", "To enable", TFld::Boolean, TFld::NoFlag, "1", "0"));
        return e;
    }();
    return *el;
}

// The boolean of a state entry ("Enabled", "Running"); a text that is none is refused rather than
// read as "off".
bool stateBool(XMLNode* opt, const char* label) {
    // The initial value is never returned on a bad text: when pageBool() reports failure the
    // function throws, so callers see only a parsed value.
    bool v = false;
    if (!pageBool(opt->text(), v))
        throw TError("TController",
                     "'%s' (%s) wants a boolean: 1 or 0 (also true/false, yes/no, on/off), not '%s'.",
                     opt->attr("path").c_str(), label, opt->text().c_str());
    return v;
}

// Logs and swallows the error, which lets the loops calling it go on to the next item. An error
// without a category is logged under fallbackCat, for which callers pass a node path. Without a
// message service the error is dropped.
void logError(const TError& err, const std::string& fallbackCat, const char* what) {
    if (Mess)
        Mess->put((err.cat.empty() ? fallbackCat : err.cat).c_str(), TMess::Error, "%s: %s", what,
                  err.mess.c_str());
}

}  // namespace

// ---- TTypeParam ----

TTypeParam::TTypeParam(const char* id, const char* nm, const char* d, bool prmCntr)
    : TElem(std::string("prm_") + (id ? id : "")), name(id ? id : ""), descr(nm ? nm : ""), db(d ? d : ""),
      isPrmCntr(prmCntr) {}

// ---- TTypeDAQ ----

TTypeDAQ::TTypeDAQ(const std::string& id) : TModule(id), TElem(id + "_cntr") { mCntr = grpAdd("cntr_"); }

TTypeDAQ::~TTypeDAQ() = default;

std::string TTypeDAQ::objName() { return "TModule:TTypeDAQ"; }

// Creates a controller and puts it into the tree under the "cntr_" group. A duplicate id is
// refused before ContrAttach() runs, so no second object is made for it.
std::string TTypeDAQ::add(const std::string& id, const std::string& daq_db) {
    if (present(id)) throw TError(nodePath().c_str(), "Controller '%s' is already present.", id.c_str());
    // The condition groups as (daq_db.empty() && SYS). An empty name is replaced by the system's
    // storage, but stays empty when there is no SYS object.
    std::string db = daq_db.empty() && SYS ? SYS->db().at().fullDB() : daq_db;
    TController* c = ContrAttach(id, db);
    if (!c) throw TError(nodePath().c_str(), "The module did not create controller '%s'.", id.c_str());
    // The bare pointer is handed to the tree here and modif() follows, when the node already has
    // its place under the module.
    chldAdd(mCntr, c);
    c->modif();
    return id;
}

// The flag travels with the deletion. With NodeRemove, TController::postDisable() also deletes the
// stored records; without it they stay.
void TTypeDAQ::del(const std::string& id, int flag) {
    if (!present(id)) throw TError(nodePath().c_str(), "Controller '%s' is not present.", id.c_str());
    chldDel(mCntr, id, flag);
}

// An empty handle from chldAt() is turned into an error that names the module and the id, so
// callers may use the result without testing it.
AutoHD<TController> TTypeDAQ::at(const std::string& id) const {
    AutoHD<TCntrNode> n = chldAt(mCntr, id, true);
    if (n.freeStat()) throw TError(nodePath().c_str(), "Controller '%s' is not present.", id.c_str());
    return n;
}

// Registers a parameter type and returns its index. An id that is already known returns the old
// index and leaves the old name and storage field as they were: adding A, B, A gives 0, 1, 0. A
// null id counts as an empty one.
int TTypeDAQ::tpParmAdd(const char* id, const char* n_db, const char* name, bool isPrmCntr) {
    int cur = tpPrmToId(id ? id : "");
    if (cur >= 0) return cur;
    // Each type is a separate heap object, so references from tpPrmAt() and the pointers kept by
    // parameters stay valid when the vector grows.
    mTpPrm.push_back(std::make_unique<TTypeParam>(id, name, n_db, isPrmCntr));
    return mTpPrm.size() - 1;
}

// Returns -1 for an unknown name. Callers must test the sign before using the result as an index.
int TTypeDAQ::tpPrmToId(const std::string& name) const {
    for (size_t i = 0; i < mTpPrm.size(); i++)
        if (mTpPrm[i]->name == name) return i;
    return -1;
}

// The index is unsigned, so a negative int passed in turns into a very large number and fails the
// range check: -1 becomes 4294967295 with a 32-bit unsigned.
TTypeParam& TTypeDAQ::tpPrmAt(unsigned id) const {
    if (id >= mTpPrm.size()) throw TError(nodePath().c_str(), "Parameter type %u is not present.", id);
    return *mTpPrm[id];
}

// The type argument is not used, and the storage is left to the default of add(). The name is set
// in a second step, since add() takes only the id; an empty name leaves NAME alone.
void TTypeDAQ::chldAddReq(const std::string& id, const std::string& name, const std::string&) {
    add(id);
    if (!name.empty()) at(id).at().setName(name);
}

void TTypeDAQ::chldDelReq(const std::string& id) { del(id, NodeRemove); }

// An "info" request describes the page, while other requests act on one path. The mode, owner and
// group passed to ctrChkNode() repeat those given to ctrMkNode(), so change both together.
// Whatever is not handled here goes to TModule.
void TTypeDAQ::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        TModule::cntrCmdProc(opt);
        if (ctrMkNode("area", opt, 0, "/cntr", "Controllers", 0444, "root", "DAQ"))
            ctrMkNode("list", opt, -1, "/cntr/cntr", "Controllers", 0664, "root", "DAQ", 4, "tp", "br", "idm", "1",
                      "s_com", "add,del", "br_pref", "cntr_");
        return;
    }
    std::string a_path = opt->attr("path");
    if (a_path == "/cntr/cntr") {
        if (ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD)) {
            std::vector<std::string> ls;
            list(ls);
            for (const std::string& id : ls) opt->childAdd("el")->setAttr("id", id)->setText(at(id).at().name());
        } else if (ctrChkNode(opt, "add", 0664, "root", "DAQ", SEC_WR))
            chldAddReq(opt->attr("id"), opt->text(), "");
        else if (ctrChkNode(opt, "del", 0664, "root", "DAQ", SEC_WR))
            chldDelReq(opt->attr("id"));
        else
            TModule::cntrCmdProc(opt);
    } else
        TModule::cntrCmdProc(opt);
}

// ---- TController ----

TController::TController(const std::string& id_c, const std::string& daq_db, TElem* cfgelem)
    : TConfig(&cntrHostElem()), mId(id_c), mDB(daq_db) {
    // The module's fields are appended to the host's, so one record carries both. A null cfgelem
    // leaves a controller with the host's fields only.
    if (cfgelem) addElem(*cfgelem);
    cfg("ID").setRaw(TVariant(id_c));
    cfg("ID").setReqFlg(TCfg::Key);
    mPrm = grpAdd("prm_");
}

TController::~TController() = default;

// Copies configuration only. A node of another type is ignored without an error, and nothing here
// touches mId, mDB or the running state.
TCntrNode& TController::operator=(const TCntrNode& node) {
    const TController* src = dynamic_cast<const TController*>(&node);
    if (!src) return *this;
    TConfig::operator=(*src);
    return *this;
}

// Falls back to the id, so a controller without a NAME still has a label on the pages.
std::string TController::name() const {
    std::string n = cfg("NAME").getS();
    return n.empty() ? mId : n;
}

std::string TController::descr() const { return cfg("DESCR").getS(); }

std::string TController::DB(bool) const { return mDB; }

// All controllers of a module share one table, named after the module: for a module with the id
// "Abc" it is "DAQ_Abc". Their records differ by ID.
std::string TController::tbl() const { return "DAQ_" + owner().modId(); }

// The cast is dereferenced unchecked, so the controller must already sit under a TTypeDAQ. That
// rules out calling this, or tbl() which relies on it, from the constructor.
TTypeDAQ& TController::owner() const { return *dynamic_cast<TTypeDAQ*>(nodePrev()); }

std::string TController::objName() { return "TCntrNode:TController"; }

// The restart manager's text is appended only to a started controller, and is looked up by node
// path, the same key that start() and stop() cancel by.
std::string TController::getStatus() {
    if (!startStat()) return enableStat() ? "Enabled. " : "Disabled. ";
    return "Started. " + RestartManager::get().status(nodePath());
}

void TController::taskEndedBySelf() {
    // Not "started" yet is no reason to skip: a task may end on its first pass before start()
    // has set the flag; the restart itself checks the flag under the life-cycle lock.
    if (mDeleting) return;
    // RESTART is read when the task ends, so a change to it counts from the next ending. The
    // life-cycle lock is not taken here: a stop() holding it while stop_() waits for this very
    // task could otherwise never finish.
    RestartManager::get().taskEnded(*this, cfg("RESTART").getB());
}

// Uses the inner stop_() and start_() rather than stop() and start(). mStarted therefore stays
// true, no pending restart is cancelled and the centre gets no state change. False means there was
// nothing to restart: the controller was stopped or is being deleted.
bool TController::restartTask() {
    MtxAlloc st(mStateM, true);
    if (!mStarted || mDeleting) return false;
    stop_();
    start_();
    return true;
}

void TController::enable() {
    // The life-cycle methods nest while holding this lock: stateReq() calls start(), which may
    // call enable(). The mutex must therefore be recursive.
    MtxAlloc st(mStateM, true);
    if (mEnabled) return;
    if (mDeleting) throw TError(nodePath().c_str(), "Controller '%s' is being deleted.", mId.c_str());
    // Runs before the flag is set and before any parameter is touched. If it throws, the
    // controller remains disabled and a later enable() tries again from the beginning.
    enable_();
    mEnabled = true;
    std::vector<std::string> ls;
    list(ls);
    for (const std::string& id : ls) {
        AutoHD<TParamContr> p = at(id);
        // Parameters not marked for enabling are passed over, so enabling the controller does not
        // switch on everything below it.
        if (!p.at().toEnable()) continue;
        try {
            p.at().enable();
        } catch (TError& err) {
            // One bad parameter is logged and the rest are still enabled; the controller itself
            // stays enabled.
            logError(err, p.at().nodePath(), "Enabling the parameter failed");
        }
    }
}

void TController::disable() {
    MtxAlloc st(mStateM, true);
    if (!mEnabled) return;
    // The order mirrors enabling in reverse: the task stops first, then the parameters are
    // disabled, and disable_() comes last. The parameters thus go down while the controller's own
    // enabled part is still in place.
    if (mStarted) stop();
    std::vector<std::string> ls;
    list(ls);
    for (const std::string& id : ls) {
        AutoHD<TParamContr> p = at(id);
        // Checks the actual state, not the wish, so a parameter enabled by hand is disabled too.
        if (!p.at().enableStat()) continue;
        try {
            p.at().disable();
        } catch (TError& err) {
            logError(err, p.at().nodePath(), "Disabling the parameter failed");
        }
    }
    disable_();
    mEnabled = false;
}

void TController::start() {
    MtxAlloc st(mStateM, true);
    if (mStarted) return;
    if (mDeleting) throw TError(nodePath().c_str(), "Controller '%s' is being deleted.", mId.c_str());
    // Starting implies enabling. From the disabled state one call runs enable_(), then the
    // parameters, then start_().
    if (!mEnabled) enable();
    // A start or a stop decides anew: a restart that was due is dropped.
    RestartManager::get().cancel(nodePath());
    // The flag and the notice to the centre follow only if start_() returns. If it throws, the
    // controller counts as stopped, though it may have just been enabled by this call.
    start_();
    mStarted = true;
    centreControllerState(*this, true);
}

void TController::stop() {
    MtxAlloc st(mStateM, true);
    if (!mStarted) return;
    // Cancelled before stop_(), so a restart already due is dropped once an operator stops the
    // controller.
    RestartManager::get().cancel(nodePath());
    stop_();
    mStarted = false;
    centreControllerState(*this, false);
}

// Creates a parameter of the type with the given index, in the "prm_" group. The steps are those
// of TTypeDAQ::add(): refuse a duplicate, make the object, attach it, then call modif().
std::string TController::add(const std::string& id, unsigned type) {
    if (present(id)) throw TError(nodePath().c_str(), "Parameter '%s' is already present.", id.c_str());
    owner().tpPrmAt(type);  // a bad type fails here, before anything is made
    TParamContr* p = ParamAttach(id, type);
    if (!p) throw TError(nodePath().c_str(), "The module did not create parameter '%s'.", id.c_str());
    chldAdd(mPrm, p);
    p->modif();
    return id;
}

void TController::del(const std::string& id, int flag) {
    if (!present(id)) throw TError(nodePath().c_str(), "Parameter '%s' is not present.", id.c_str());
    chldDel(mPrm, id, flag);
}

AutoHD<TParamContr> TController::at(const std::string& id, const std::string&) const {
    AutoHD<TCntrNode> n = chldAt(mPrm, id, true);
    if (n.freeStat()) throw TError(nodePath().c_str(), "Parameter '%s' is not present.", id.c_str());
    return n;
}

// Makes a plain parameter that keeps a pointer to its type. The type stays owned by the module's
// list.
TParamContr* TController::ParamAttach(const std::string& id, int type) {
    return new TParamContr(id, &owner().tpPrmAt(type));
}

// Level 0 clears the stored alarm and any other level stores the text. The message is logged in
// both cases.
void TController::alarmSet(const std::string& mess, int lev, const std::string&, bool) {
    {
        // The inner block releases the lock before logging, so a slow message service does not
        // hold up alarmStat().
        MtxAlloc res(mAlarmRes, true);
        mAlarm = lev ? mess : "";
    }
    // The sign is dropped and the result limited to 7: -3 is logged as 3, and -9 or 12 as 7.
    int level = lev < 0 ? -lev : lev;
    if (Mess) Mess->put(nodePath().c_str(), level > 7 ? 7 : level, "Alarm: %s", mess.c_str());
}

std::string TController::alarmStat() const {
    // The returned string is copied while the lock is held, so a concurrent alarmSet() cannot
    // change it halfway through.
    MtxAlloc res(mAlarmRes, true);
    return mAlarm;
}

bool TController::cfgChange(TCfg&, const TVariant&) {
    modif();
    return true;
}

void TController::preDisable(int) {
    MtxAlloc st(mStateM, true);
    // stop() cancels as well, but returns early for a controller that is not started. Cancelling
    // here covers that case too.
    RestartManager::get().cancel(nodePath());
    if (mStarted) stop();
    if (mEnabled) disable();
    // Leaving the tree: a request that still holds this controller cannot bring it back to life.
    mDeleting = true;
}

void TController::postDisable(int flag) {
    // Stored records are deleted only on a real removal. When the node merely leaves the tree,
    // they are kept for the next load.
    if (!(flag & NodeRemove)) return;
    StationStore* st = StationStore::get();
    if (!st) return;
    // The controller's record and those of its parameters are deleted within one transaction.
    st->inTransaction([&] {
        st->deleteRecord(tbl(), "ID", mId);
        std::vector<std::string> ls;
        list(ls);
        // Goes through the parameter types, not the parameters' own types: each id is deleted from
        // the table of every type that has one.
        for (unsigned t = 0; t < owner().tpPrmSize(); t++) {
            TTypeParam& tp = owner().tpPrmAt(t);
            if (!cfgPresent(tp.db)) continue;
            // tp.db is the name of a controller field, and that field holds the table name. If
            // tp.db is "PRM_T" and the field PRM_T contains "pumps", the records are in the table
            // "pumps". An empty field means the type has no table.
            std::string ptbl = cfg(tp.db).getS();
            if (ptbl.empty()) continue;
            // A record that prmRecordShared() reports as shared is left in place, since another
            // controller still needs it.
            for (const std::string& id : ls)
                if (!prmRecordShared(*this, ptbl, id)) st->deleteRecord(ptbl, "SHIFR", id);
        }
    });
}

void TController::save_() {
    StationStore* st = StationStore::get();
    // Without a station store nothing is written and no error is raised.
    if (st) st->saveRecord(tbl(), *this, "ID");
}

TVariant TController::objFuncCall(const std::string& id, std::vector<TVariant>& prms, const std::string& user) {
    if (id == "status") return getStatus();
    return TCntrNode::objFuncCall(id, prms, user);
}

void TController::chldAddReq(const std::string& id, const std::string& name, const std::string& type) {
    // An empty type selects index 0, the first one registered. If the module has no types at all,
    // tpPrmAt() inside add() refuses that index.
    int t = type.empty() ? 0 : owner().tpPrmToId(type);
    if (t < 0) throw TError(nodePath().c_str(), "Parameter type '%s' is not present.", type.c_str());
    add(id, t);
    if (!name.empty()) at(id).at().setName(name);
}

void TController::chldDelReq(const std::string& id) { del(id, NodeRemove); }

void TController::stateReq(const std::string& state) {
    // The stored flags follow the operator, so a restarted station comes back as it was left;
    // the change and its flags are one step for other operators.
    MtxAlloc st(mStateM, true);
    if (state == "enable") {
        // In each branch the action comes before the flags. If it throws, the flags keep their old
        // values and do not record a state that was never reached.
        enable();
        cfg("ENABLE").setB(true);
    } else if (state == "disable") {
        disable();
        // Disabling also stops the controller, so START is cleared along with ENABLE. Likewise
        // "start" sets both flags, because start() enables first.
        cfg("START").setB(false);
        cfg("ENABLE").setB(false);
    } else if (state == "start") {
        start();
        cfg("ENABLE").setB(true);
        cfg("START").setB(true);
    } else if (state == "stop") {
        stop();
        // ENABLE is left alone: a stopped controller remains enabled.
        cfg("START").setB(false);
    } else
        TCntrNode::stateReq(state);
}

// The order of the branches matters. Parameter tables and SCHEDULE are checked first and only then
// stored; the general configuration branch after them would store without these checks. That
// branch does its work in the condition and so has an empty body: a false result passes the
// request on.
void TController::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        ctrMkNode("oscada_cntr", opt, -1, "/", "Controller: " + name(), 0444, "root", "DAQ");
        if (ctrMkNode("area", opt, -1, "/cntr", "Controller", 0444, "root", "DAQ")) {
            if (ctrMkNode("area", opt, -1, "/cntr/st", "State", 0444, "root", "DAQ")) {
                ctrMkNode("fld", opt, -1, "/cntr/st/status", "Status", 0444, "root", "DAQ", 1, "tp", "str");
                ctrMkNode("fld", opt, -1, "/cntr/st/en_st", "Enabled", 0664, "root", "DAQ", 1, "tp", "bool");
                ctrMkNode("fld", opt, -1, "/cntr/st/run_st", "Running", 0664, "root", "DAQ", 1, "tp", "bool");
                ctrMkNode("fld", opt, -1, "/cntr/st/db", "Storage", 0444, "root", "DAQ", 1, "tp", "str");
                ctrMkNode("fld", opt, -1, "/cntr/st/alarm", "Last alarm", 0444, "root", "DAQ", 1, "tp", "str");
            }
            if (ctrMkNode("area", opt, -1, "/cntr/cfg", "Configuration", 0444, "root", "DAQ"))
                cntrCmdMake(opt, "/cntr/cfg", -1, "root", "DAQ", 0664);
        }
        // A module without parameter types gets no parameters page, as nothing could be added
        // there.
        if (owner().tpPrmSize() && ctrMkNode("area", opt, -1, "/prm", "Parameters", 0444, "root", "DAQ"))
            ctrMkNode("list", opt, -1, "/prm/prm", "Parameters", 0664, "root", "DAQ", 4, "tp", "br", "idm", "1",
                      "s_com", "add,del", "br_pref", "prm_");
        return;
    }
    std::string a_path = opt->attr("path");
    if (a_path == "/cntr/st/status" && ctrChkNode(opt, "get", 0444, "root", "DAQ", SEC_RD))
        opt->setText(getStatus());
    else if (a_path == "/cntr/st/db" && ctrChkNode(opt, "get", 0444, "root", "DAQ", SEC_RD))
        opt->setText(fullDB());
    else if (a_path == "/cntr/st/alarm" && ctrChkNode(opt, "get", 0444, "root", "DAQ", SEC_RD))
        opt->setText(alarmStat());
    else if (a_path == "/cntr/st/en_st" && ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD))
        opt->setText(enableStat() ? "1" : "0");
    else if (a_path == "/cntr/st/en_st" && ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR))
        stateReq(stateBool(opt, "Enabled") ? "enable" : "disable");
    else if (a_path == "/cntr/st/run_st" && ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD))
        opt->setText(startStat() ? "1" : "0");
    else if (a_path == "/cntr/st/run_st" && ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR))
        stateReq(stateBool(opt, "Running") ? "start" : "stop");
    else if (a_path.compare(0, 10, "/cntr/cfg/") == 0 && opt->name() == "set" &&
             isPrmTableField(*this, a_path.substr(10)) &&
             ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR)) {
        // Checked and set at once, so two operators cannot both take one table.
        std::lock_guard<std::mutex> lk(prmTableMtx());
        // "/cntr/cfg/" is 10 characters long, so substr(10) leaves the field name. The check must
        // come before the set below and has no result to test, so it can refuse a table only by
        // throwing.
        prmTableCheck(*this, a_path.substr(10), opt->text());
        TConfig::cntrCmdProc(opt, "/cntr/cfg", "root", "DAQ", 0664);
    } else if (a_path == "/cntr/cfg/SCHEDULE" && opt->name() == "set" && cfgPresent("SCHEDULE") &&
               ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR)) {
        // Runs before the value is stored, so a schedule refused by an exception leaves the old
        // one in force.
        scheduleCheck(*this, opt->text());
        TConfig::cntrCmdProc(opt, "/cntr/cfg", "root", "DAQ", 0664);
    } else if (a_path.compare(0, 10, "/cntr/cfg/") == 0 &&
               TConfig::cntrCmdProc(opt, "/cntr/cfg", "root", "DAQ", 0664)) {
    } else if (a_path == "/prm/prm" && ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD)) {
        std::vector<std::string> ls;
        list(ls);
        for (const std::string& id : ls) opt->childAdd("el")->setAttr("id", id)->setText(at(id).at().name());
    } else if (a_path == "/prm/prm" && ctrChkNode(opt, "add", 0664, "root", "DAQ", SEC_WR))
        chldAddReq(opt->attr("id"), opt->text(), "");
    else if (a_path == "/prm/prm" && ctrChkNode(opt, "del", 0664, "root", "DAQ", SEC_WR))
        chldDelReq(opt->attr("id"));
    else
        TCntrNode::cntrCmdProc(opt);
}

// ---- TParamContr ----

TParamContr::TParamContr(const std::string& name, TTypeParam* tpprm)
    : TConfig(&prmHostElem()), mId(name), mTpPrm(tpprm) {
    // The type doubles as a field list, and its fields follow the host's. With a null type the
    // parameter has the host's fields only.
    if (tpprm) addElem(*tpprm);
    cfg("SHIFR").setRaw(TVariant(name));
    cfg("SHIFR").setReqFlg(TCfg::Key);
}

TParamContr::~TParamContr() = default;

TCntrNode& TParamContr::operator=(const TCntrNode& node) {
    const TParamContr* src = dynamic_cast<const TParamContr*>(&node);
    if (src) TConfig::operator=(*src);
    return *this;
}

std::string TParamContr::name() const {
    std::string n = cfg("NAME").getS();
    return n.empty() ? mId : n;
}

std::string TParamContr::descr() const { return cfg("DESCR").getS(); }

// As for a controller, the parent is dereferenced unchecked: the parameter must be attached to a
// TController before this is called.
TController& TParamContr::owner() const { return *dynamic_cast<TController*>(nodePrev()); }

std::string TParamContr::objName() { return "TCntrNode:TValue:TParamContr"; }

// Changes the actual state only. The stored wish is set by stateReq(), so disabling a controller
// does not alter which parameters come back with it.
void TParamContr::enable() { mEnabled = true; }

void TParamContr::disable() { mEnabled = false; }

bool TParamContr::cfgChange(TCfg&, const TVariant&) {
    modif();
    return true;
}

void TParamContr::preDisable(int) {
    if (mEnabled) disable();
}

void TParamContr::postDisable(int flag) {
    if (!(flag & NodeRemove)) return;
    StationStore* st = StationStore::get();
    // The parent is tested here instead of going through owner(), which would dereference a null
    // pointer. Without a controller there is no table name and so nothing to delete.
    TController* o = dynamic_cast<TController*>(nodePrev(true));
    if (!st || !o || !o->cfgPresent(type().db)) return;
    std::string tbl = o->cfg(type().db).getS();
    // The record is deleted only if the controller names a table and prmRecordShared() finds no
    // other use of this id in it.
    if (!tbl.empty() && !prmRecordShared(*o, tbl, mId)) st->deleteRecord(tbl, "SHIFR", mId);
}

// The table comes from the controller's field named by type().db. If there is no store or no such
// field, saving is skipped silently; an empty field is also skipped, but with a warning, because
// the operator can fill it in.
void TParamContr::save_() {
    StationStore* st = StationStore::get();
    if (!st || !owner().cfgPresent(type().db)) return;
    std::string tbl = owner().cfg(type().db).getS();
    if (tbl.empty()) {
        if (Mess) Mess->put(nodePath().c_str(), TMess::Warning, "Not saved: the controller names no parameters table.");
        return;
    }
    st->saveRecord(tbl, *this, "SHIFR");
}

void TParamContr::stateReq(const std::string& state) {
    if (state == "enable") {
        // The wish is recorded after the action, so an enable() that throws leaves it unchanged.
        enable();
        setToEnable(true);
    } else if (state == "disable") {
        disable();
        setToEnable(false);
    } else
        TCntrNode::stateReq(state);
}

// TValue gets the "info" request too, after the parameter's own nodes are made, as well as
// requests not handled here. The configuration branch again works in its condition: "/prm/cfg/" is
// 9 characters, and a false result falls through to TValue.
void TParamContr::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        ctrMkNode("oscada_prm", opt, -1, "/", "Parameter: " + name(), 0444, "root", "DAQ");
        if (ctrMkNode("area", opt, -1, "/prm", "Parameter", 0444, "root", "DAQ")) {
            if (ctrMkNode("area", opt, -1, "/prm/st", "State", 0444, "root", "DAQ")) {
                ctrMkNode("fld", opt, -1, "/prm/st/type", "Type", 0444, "root", "DAQ", 1, "tp", "str");
                ctrMkNode("fld", opt, -1, "/prm/st/en", "Enabled", 0664, "root", "DAQ", 1, "tp", "bool");
            }
            if (ctrMkNode("area", opt, -1, "/prm/cfg", "Configuration", 0444, "root", "DAQ"))
                cntrCmdMake(opt, "/prm/cfg", -1, "root", "DAQ", 0664);
        }
        TValue::cntrCmdProc(opt);
        return;
    }
    std::string a_path = opt->attr("path");
    if (a_path == "/prm/st/type" && ctrChkNode(opt, "get", 0444, "root", "DAQ", SEC_RD))
        opt->setText(type().descr);
    else if (a_path == "/prm/st/en" && ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD))
        opt->setText(enableStat() ? "1" : "0");
    else if (a_path == "/prm/st/en" && ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR))
        stateReq(stateBool(opt, "Enabled") ? "enable" : "disable");
    else if (a_path.compare(0, 9, "/prm/cfg/") == 0 &&
             TConfig::cntrCmdProc(opt, "/prm/cfg", "root", "DAQ", 0664)) {
    } else
        TValue::cntrCmdProc(opt);
}

// ---- TDAQS ----

TDAQS::TDAQS() : TSubSYS("DAQ", "Data acquisition") {}

void TDAQS::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        TSubSYS::cntrCmdProc(opt);
        RestartManager::get().pageInfo(*this, opt);
        return;
    }
    // History requests are answered first, then the restart manager is asked. Only what it does
    // not claim reaches TSubSYS, so each request has one handler.
    if (opt->attr("path") == "/serv/hist" && ctrChkNode(opt, "get", 0444, "root", "DAQ", SEC_RD))
        archHistRequest(opt, opt->attr("arch"));
    else if (!RestartManager::get().pageRequest(*this, opt))
        TSubSYS::cntrCmdProc(opt);
}

void TDAQS::modDel(const std::string& id) {
    AutoHD<TTypeDAQ> tp = AutoHD<TTypeDAQ>(modAt(id));
    if (!tp.freeStat()) {
        std::vector<std::string> ls;
        tp.at().list(ls);
        // Controllers are deleted one by one before the module. A failure is logged and the rest
        // still go, followed by the module itself.
        for (const std::string& c : ls) {
            try {
                tp.at().del(c);
            } catch (TError& err) {
                logError(err, tp.at().nodePath(), "Deleting the controller failed");
            }
        }
    }
    TSubSYS::modDel(id);
}

// Lists ways to complete a typed path. Assume sep is '.', the typed text is "m.c.zz", and m and c
// exist but zz does not. The result is then "m.c" followed by "m.c.p" for each parameter p of the
// controller; the unknown part is dropped.
void TDAQS::ctrListPrmAttr(XMLNode* opt, const std::string& path, bool toAttr, char sep, const std::string& pref) {
    std::vector<std::string> items;
    // strSepParse() moves off past each part, which ends the loop. Empty parts are skipped, so
    // "m..c" reads like "m.c".
    for (int off = 0; off < (int)path.size();) {
        std::string it = strSepParse(path, 0, sep, &off);
        if (!it.empty()) items.push_back(it);
    }
    // Walk down as far as the path names existing nodes: module, controller, parameter, attribute.
    std::string valid;
    AutoHD<TCntrNode> cur(this);
    int lev = 0;
    for (const std::string& it : items) {
        // The depth limit is 3 levels, down to the parameter, or 4 when attributes are wanted.
        if (lev >= (toAttr ? 4 : 3)) break;
        AutoHD<TCntrNode> next = cur.at().nodeAt(it, 0, '.', 0, true);
        if (next.freeStat()) break;
        // The separator goes in front of every part but the first, so valid never begins with one.
        valid += (valid.empty() ? "" : std::string(1, sep)) + it;
        cur = next;
        lev++;
    }
    if (!valid.empty()) opt->childAdd("el")->setText(pref + valid);
    // At full depth the path is complete and there is nothing further to offer.
    if (lev >= (toAttr ? 4 : 3)) return;
    std::vector<std::string> ls;
    // lev tells what kind of node cur holds, which is what makes the casts below fit: 1 is a
    // module, 2 a controller, 3 a parameter. Level 3 gets here only with toAttr, because otherwise
    // the function has already returned.
    if (lev == 0)
        modList(ls);
    else if (lev == 1)
        AutoHD<TTypeDAQ>(cur).at().list(ls);
    else if (lev == 2)
        AutoHD<TController>(cur).at().list(ls);
    else if (lev == 3)
        AutoHD<TParamContr>(cur).at().vlList(ls);
    // Each entry is a full path including pref, ready to replace the typed text. At the top level
    // valid is empty, so no separator is added.
    for (const std::string& id : ls)
        opt->childAdd("el")->setText(pref + valid + (valid.empty() ? "" : std::string(1, sep)) + id);
}

}  // namespace OSCADA
