// The skeleton every DAQ module of this product is built on: the exported entry points, the type
// object that registers the module and its stored fields, the controller (schedule, status text,
// enabled-parameter list, the task pattern) and the parameter's enable rules. Each module derives
// its three classes from these templates and gives its identity in a ModuleIdentity.
//
// Threads: the type object and enable/disable run on the host's configuration thread; the task
// runs on its own thread; control requests and script calls on host threads. The host serialises
// enable, disable, start, stop and delete of one controller. `enabledPrms` is guarded by
// `enabledPrmsLock` (recursive). The flags taskRunning, calcActive and stopRequest and the period
// periodNs are atomics: the task writes taskRunning and calcActive and reads the others; control
// threads write stopRequest (through the host's taskDestroy) and periodNs and read everything.
#pragma once

#include <oscada/tsys.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

// Marks a text for the module's catalogue where it is kept untranslated and translated where it is
// shown (tables of names).
#ifndef N_
#define N_(text) text
#endif

#ifndef DAQ_MODULE_AUTHOR
#define DAQ_MODULE_AUTHOR "Road Traffic DAQ team"
#endif

namespace DAQSkel {

using namespace OSCADA;

// What a pass asks of the task: sleep to the next moment of the schedule, run the next pass at
// once, or end the task.
enum class PassResult { Sleep, Continue, End };

constexpr int kTypeVersion = DAQHOST_DAQ_TYPE_VERSION;
constexpr const char* kModType = "DAQ";
constexpr const char* kModVersion = "0.1.0";
constexpr const char* kLicense = "Commercial";

// What differs between the modules in the shared code.
struct ModuleIdentity {
    const char* id;            // module ID
    const char* name;          // shown name (translated)
    const char* descr;         // description (translated)
    const char* prmBdDefault;  // default of the controller field PRM_BD
    const char* prmBdPrefix;   // PRM_BD of a new controller: this + the controller ID
    const char* objSuffix;     // appended to the controller's objName, or nullptr
    const char* prmTypeName;   // name of the parameter type "std" (translated)
    const char* schedDescr;    // SCHEDULE description
    const char* schedDefault;  // SCHEDULE default
    const char* priorDescr;    // PRIOR description
    const char* priorLen;      // PRIOR length
    bool basePostEnableLast;   // the base postEnable runs after the debug message
    bool checkStorage;         // load_ refuses a foreign storage
};

// The identity of a module that calculates on a schedule: parameters in the table "system" by
// default, SCHEDULE "1" ("Schedule of the calculation"), a three-digit PRIOR ("Calculate task
// priority"), the base postEnable first, and load_ refusing a foreign storage. A module that
// differs in any of these states its whole ModuleIdentity instead.
constexpr ModuleIdentity calcIdentity(const char* id, const char* name, const char* descr,
                                      const char* prmBdPrefix, const char* objSuffix,
                                      const char* prmTypeName) {
    ModuleIdentity m{};
    m.id = id;
    m.name = name;
    m.descr = descr;
    m.prmBdDefault = "system";
    m.prmBdPrefix = prmBdPrefix;
    m.objSuffix = objSuffix;
    m.prmTypeName = prmTypeName;
    m.schedDescr = "Schedule of the calculation";
    m.schedDefault = "1";
    m.priorDescr = "Calculate task priority";
    m.priorLen = "3";
    m.basePostEnableLast = false;
    m.checkStorage = true;
    return m;
}

// A module's own pointer to its type object (its `mod`), set for the life of that object: a
// member of the module's type object, `DAQSkel::TypeSlot<MyTpContr> slot{mod, this};`.
template <class Tp>
class TypeSlot {
public:
    TypeSlot(Tp*& slot, Tp* self) : mSlot(slot), mSelf(self) { mSlot = self; }
    ~TypeSlot() {
        if (mSlot == mSelf) mSlot = nullptr;
    }
    TypeSlot(const TypeSlot&) = delete;
    TypeSlot& operator=(const TypeSlot&) = delete;

private:
    Tp*& mSlot;
    Tp* mSelf;
};

// Type object. `Contr` is the module's controller class, constructed as
// Contr(id, storage, this).
template <class Contr>
class TypeSkel : public TTypeDAQ {
public:
    TypeSkel(const ModuleIdentity& ident, const std::string& source) : TTypeDAQ(ident.id), mIdent(ident) {
        modInfoMainSet(I18N(ident.name), kModType, kModVersion, I18N(DAQ_MODULE_AUTHOR), I18N(ident.descr),
                       kLicense, source);
    }

    const ModuleIdentity& ident() const { return mIdent; }

    void postEnable(int flag) override {
        if (!mIdent.basePostEnableLast) TTypeDAQ::postEnable(flag);
        Mess->put_(nodePath(0, true).c_str(), TMess::Debug, "### Create: %s", nodePath('.', true).c_str());
        if (mIdent.basePostEnableLast) TTypeDAQ::postEnable(flag);

        fldAdd(new TFld("PRM_BD", I18N("Parameters table"), TFld::String, TFld::NoFlag, "30",
                        mIdent.prmBdDefault));
        fldAdd(new TFld("SCHEDULE", I18N(mIdent.schedDescr), TFld::String, TFld::NoFlag, "100",
                        mIdent.schedDefault));
        fldAdd(new TFld("PRIOR", I18N(mIdent.priorDescr), TFld::Integer, TFld::NoFlag, mIdent.priorLen, "0",
                        "-1;199"));
        addCntrFields();
        int t = tpParmAdd("std", "PRM_BD", I18N(mIdent.prmTypeName), false);
        addPrmFields(tpPrmAt(t));
    }

    void preDisable(int flag) override {
        Mess->put_(nodePath(0, true).c_str(), TMess::Debug, "### Destroy: %s", nodePath('.', true).c_str());
        TCntrNode::preDisable(flag);
    }

    bool redntAllow() override { return true; }

protected:
    // The module's own controller fields, after PRM_BD, SCHEDULE and PRIOR.
    virtual void addCntrFields() {}
    // The fields of the parameter type "std".
    virtual void addPrmFields(TTypeParam&) {}

    TController* ContrAttach(const std::string& id, const std::string& daq_db) override {
        return new Contr(id, daq_db, this);
    }

    void load_() override {}

private:
    const ModuleIdentity& mIdent;
};

// Controller. `Prm` is the module's parameter class, constructed as Prm(id, type).
// `PeriodT` holds the period in nanoseconds (a whole-number double, or a 64-bit integer).
//
// The task: taskPrepare, then (stopRequest cleared, taskRunning set) taskBegin, then passes by
// the schedule until a pass ends the task or a stop is requested, then taskEnd. After a stop
// request exactly one more pass runs. Every way out, an exception of any kind included, reports
// the error (level 4) and leaves the flags as after a normal end, so the next start gets a task.
template <class Prm, class PeriodT = double>
class ContrSkel : public TController {
public:
    using PrmType = Prm;

    ContrSkel(const std::string& id, const std::string& daq_db, TElem* cfgelem, const ModuleIdentity& ident)
        : TController(id, daq_db, cfgelem), priority(cfg("PRIOR").getId()), mIdent(ident) {
        periodNs = std::is_floating_point<PeriodT>::value ? (PeriodT)1e9 : 0;
        cfg("PRM_BD").setS(std::string(ident.prmBdPrefix) + id);
    }

    ~ContrSkel() override {
        {
            MtxAlloc res(enabledPrmsLock, true);
            enabledPrms.clear();
        }
        // The host stops a controller before deleting it; never leave a task running on a
        // destroyed object.
        if (taskRunning) {
            try {
                TSYS::taskDestroy(nodePath('.', true), &stopRequest);
            } catch (TError&) {
            }
        }
    }

    std::string objName() override {
        return mIdent.objSuffix ? TController::objName() + mIdent.objSuffix : TController::objName();
    }

    TCntrNode& operator=(const TCntrNode& node) override { return TController::operator=(node); }

    PeriodT period() const { return periodNs.load(); }
    std::string cron() const { return cfg("SCHEDULE").getS(); }

    // The status: the host's text, then, while started, the calculation state, the period or
    // the next cron moment, and the task's last and longest pass.
    std::string getStatus() override {
        std::string rez = TController::getStatus();
        if (!startStat() || redntUse()) return rez;
        if (calcActive) rez += TSYS::strMess("%s", owner().I18N("Calculation. "));
        if (period())
            rez += TSYS::strMess(owner().I18N("Calculation with the period: %s. "),
                                 tm2s(1e-9 * period()).c_str());
        else
            rez += TSYS::strMess(owner().I18N("Next calculation by the cron '%s'. "),
                                 atm2s(TSYS::cron(cron(), 0), "%d-%m-%Y %R").c_str());
        std::string task = nodePath('.', true);
        rez += TSYS::strMess(owner().I18N("Spent time: %s[%s]. "), tm2s(TSYS::taskUtilizTm(task)).c_str(),
                             tm2s(TSYS::taskUtilizTm(task, true)).c_str());
        return rez;
    }

    // Adds a parameter to the enabled list (once) or takes it off.
    void prmEn(Prm* prm, bool val) {
        MtxAlloc res(enabledPrmsLock, true);
        size_t i = 0;
        for (; i < enabledPrms.size(); i++)
            if (&enabledPrms[i].at() == prm) break;
        if (val && i >= enabledPrms.size())
            enabledPrms.push_back(AutoHD<Prm>(prm));
        else if (!val && i < enabledPrms.size())
            enabledPrms.erase(enabledPrms.begin() + i);
    }

    // Deletes every parameter object (the stored records stay).
    void delAllPrm() {
        std::vector<std::string> ls;
        list(ls);
        for (const std::string& id : ls) del(id, 0);
    }

    int64_t& priority;
    std::atomic<PeriodT> periodNs;
    // taskRunning: the task slot is held (by the task, or by module code that must keep the task
    // off: it takes the slot with compare_exchange_strong(false, true) and clears it when done);
    // calcActive: a pass runs; stopRequest: the task is asked to end (set by taskDestroy).
    std::atomic<bool> taskRunning{false}, calcActive{false}, stopRequest{false};
    std::vector<AutoHD<Prm>> enabledPrms;
    ResMtx enabledPrmsLock;

protected:
    // The period from SCHEDULE: a one-word text is seconds (0 when negative), anything else a
    // cron expression (period 0).
    void schedulePeriod() {
        std::string text = cron();
        if (TSYS::strSepParse(text, 1, ' ').empty()) {
            double ns = std::trunc(s2r(text) * 1e9);
            // A stored period beyond what a task can keep (1 ms to 1e9 s) is taken at its bound.
            periodNs = ns > 0 ? (PeriodT)std::min(std::max(ns, 1e6), 1e18) : 0;
        } else
            periodNs = 0;
    }

    // Creates the task unless it runs.
    void taskStart() {
        if (taskRunning) return;
        // Read under the configuration's lock: an operator may set PRIOR at this moment.
        TSYS::taskCreate(nodePath('.', true), (int)cfg("PRIOR").getI(), Task, this, 5);
    }
    // Sets the stop flag and waits for the task's last pass.
    void taskStop() { TSYS::taskDestroy(nodePath('.', true), &stopRequest, 5); }

    // Task thread, before the flags are touched: false (or an exception) ends the task with no
    // pass and no taskEnd, taskRunning staying false.
    virtual bool taskPrepare() { return true; }
    // Task thread, once taskRunning is set: false (or an exception) ends the task before any
    // pass; taskEnd still runs.
    virtual bool taskBegin() { return true; }
    // One pass of the task (calcActive is set during it).
    virtual PassResult pass() { return PassResult::Sleep; }
    // Task thread, on every way out once taskBegin has run, before taskRunning is cleared.
    virtual void taskEnd() {}

    static void* Task(void* icntr) {
        ContrSkel& c = *static_cast<ContrSkel*>(icntr);
        // The slot is held (a running task, or module code keeping the task off).
        if (c.taskRunning) return nullptr;
        try {
            if (!c.taskPrepare()) return nullptr;
        } catch (...) {
            c.reportTaskError(std::current_exception());
            return nullptr;
        }
        // Taken at once, so module code that takes the slot the same way never runs beside the task.
        bool free = false;
        if (!c.taskRunning.compare_exchange_strong(free, true)) return nullptr;
        c.stopRequest = false;
        try {
            if (c.taskBegin()) {
                bool lastPass = false;
                while (true) {
                    c.calcActive = true;
                    PassResult r = c.pass();
                    c.calcActive = false;
                    if (r == PassResult::End || lastPass) break;
                    if (r == PassResult::Sleep) {
                        int64_t per = (int64_t)c.period();
                        TSYS::taskSleep(per, per ? "" : c.cron());
                    } else
                        TSYS::taskPassEnd();
                    if (c.stopRequest) lastPass = true;
                }
            }
        } catch (...) {
            c.reportTaskError(std::current_exception());
        }
        try {
            c.taskEnd();
        } catch (...) {
            c.reportTaskError(std::current_exception());
        }
        c.calcActive = false;
        c.taskRunning = false;
        return nullptr;
    }

    // Reports an exception that ended the task at level 4: a host error under its own category
    // (the controller's when it has none), anything else under the controller's node path.
    void reportTaskError(std::exception_ptr ep) {
        if (!Mess) return;
        try {
            std::rethrow_exception(ep);
        } catch (TError& err) {
            Mess->put((err.cat.empty() ? nodePath() : err.cat).c_str(), TMess::Error, "%s", err.mess.c_str());
        } catch (std::exception& err) {
            Mess->put(nodePath().c_str(), TMess::Error, "%s", err.what());
        } catch (...) {
            Mess->put(nodePath().c_str(), TMess::Error, "%s", "Unknown error.");
        }
    }

    void load_() override {
        if (mIdent.checkStorage && !TSYS::chkSelDB(DB(false), false)) throw TError();
    }

    TParamContr* ParamAttach(const std::string& id, int type) override {
        return new Prm(id, &owner().tpPrmAt(type));
    }

    // Refuses to start without enabled parameters.
    void checkEnabledPrms() {
        MtxAlloc res(enabledPrmsLock, true);
        if (enabledPrms.empty())
            throw TError(nodePath().c_str(), "%s", owner().I18N("None enabled parametrs!"));
    }

private:
    const ModuleIdentity& mIdent;
};

// Parameter: enabling and disabling are refused while the controller is started, and move the
// parameter on and off the controller's enabled list.
template <class Contr>
class PrmSkel : public TParamContr {
public:
    PrmSkel(const std::string& id, TTypeParam* tp) : TParamContr(id, tp) {}

    Contr& owner() const { return static_cast<Contr&>(TParamContr::owner()); }

    // The controller's task writes a pass's attributes under enabledPrmsLock: a read of all of
    // them holds it too.
    ResMtx* vlSnapshotLock() override { return &owner().enabledPrmsLock; }

    void enable() override {
        if (enableStat()) return;
        if (owner().startStat())
            throw TError(nodePath().c_str(), "%s", owner().owner().I18N("Controller is started."));
        TParamContr::enable();
        owner().prmEn(static_cast<typename Contr::PrmType*>(this), true);
    }

    void disable() override {
        if (!enableStat()) return;
        if (owner().startStat())
            throw TError(nodePath().c_str(), "%s", owner().owner().I18N("Controller is started."));
        owner().prmEn(static_cast<typename Contr::PrmType*>(this), false);
        TParamContr::disable();
    }
};

}  // namespace DAQSkel

// The module file's two exported entry points, for the type object class `TpClass` of module
// `modId`. module(0) names the module; attach() creates the type object when asked for exactly
// this module, type and type version.
#define DAQ_MODULE_ENTRY(TpClass, modId)                                                              \
    extern "C" {                                                                                      \
    __attribute__((visibility("default"))) OSCADA::TModule::SAt module(int n_mod) {                   \
        if (n_mod == 0) return OSCADA::TModule::SAt(modId, DAQSkel::kModType, DAQSkel::kTypeVersion); \
        return OSCADA::TModule::SAt("", "", 0);                                                       \
    }                                                                                                 \
    __attribute__((visibility("default"))) OSCADA::TModule* attach(const OSCADA::TModule::SAt& AtMod, \
                                                                   const std::string& source) {       \
        if (AtMod == OSCADA::TModule::SAt(modId, DAQSkel::kModType, DAQSkel::kTypeVersion))           \
            return new TpClass(source);                                                               \
        return nullptr;                                                                               \
    }                                                                                                 \
    }
