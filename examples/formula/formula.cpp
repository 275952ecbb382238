// formula_module: a small DAQ module built against the installed station SDK. A controller
// calculates, on its schedule, each enabled parameter's attribute VALUE from the parameter's
// formula of the clock time t (seconds since 1970):
//
//   VALUE = OFFSET + AMPLITUDE * sin(2 * pi * t / PERIOD)
//
// so a parameter with AMPLITUDE 10, PERIOD 60 and OFFSET 50 swings between 40 and 60 once a
// minute. Its pieces are those of every module of the station: a type object that states the
// stored fields, a controller whose task runs passes, a parameter with one attribute.
//
// Threads: the host's configuration thread enables and starts; the controller's task runs the
// passes; control requests read the attribute on host threads. The enabled list is guarded by
// the controller's enabledPrmsLock, which the task holds for a whole pass.
#include <daq_skeleton.h>

#include <cmath>

namespace Formula {

using namespace OSCADA;

class TTpContr;
class TMdContr;

TTpContr* mod = nullptr;

const DAQSkel::ModuleIdentity kIdentity = DAQSkel::calcIdentity(
    "Formula", "Formula", "Values that follow a formula of the time (an example module).", "FormulaPrm_",
    nullptr, "Formula");

// A parameter: the formula's three numbers in its stored fields, the result in VALUE.
class TMdPrm : public DAQSkel::PrmSkel<TMdContr> {
public:
    TMdPrm(const std::string& id, TTypeParam* tp) : PrmSkel(id, tp), valueElem("") {}
    ~TMdPrm() override { nodeDelAll(); }

    // The formula at `t` seconds.
    double calc(double t) const {
        double period = cfg("PERIOD").getR();
        double phase = period > 0 ? 2 * M_PI * std::fmod(t, period) / period : 0;
        return cfg("OFFSET").getR() + cfg("AMPLITUDE").getR() * std::sin(phase);
    }
    // Writes VALUE as the system: the attribute is read-only for users.
    void update(double t) {
        if (vlPresent("VALUE")) vlAt("VALUE").at().setR(calc(t), 0, true);
    }

protected:
    void postEnable(int flag) override {
        TParamContr::postEnable(flag);
        if (!vlElemPresent(&valueElem)) vlElemAtt(&valueElem);
        if (!valueElem.fldPresent("VALUE"))
            valueElem.fldAdd(new TFld("VALUE", "Value", TFld::Real, TFld::NoWrite));
    }

private:
    TElem valueElem;  // the attribute VALUE, of this parameter only
};

// A controller: calculates every enabled parameter at each moment of its SCHEDULE.
class TMdContr : public DAQSkel::ContrSkel<TMdPrm> {
public:
    TMdContr(const std::string& id, const std::string& daq_db, TElem* cfgelem)
        : ContrSkel(id, daq_db, cfgelem, kIdentity) {}
    ~TMdContr() override {
        if (startStat()) {
            try {
                stop();
            } catch (TError& err) {
                if (Mess) Mess->put(err.cat.c_str(), TMess::Error, "%s", err.mess.c_str());
            }
        }
    }

protected:
    void start_() override {
        checkEnabledPrms();
        schedulePeriod();
        taskStart();
    }
    void stop_() override { taskStop(); }

    DAQSkel::PassResult pass() override {
        double t = TSYS::curTime() / 1e6;
        MtxAlloc res(enabledPrmsLock, true);
        for (auto& prm : enabledPrms) prm.at().update(t);
        return DAQSkel::PassResult::Sleep;
    }
};

class TTpContr : public DAQSkel::TypeSkel<TMdContr> {
public:
    explicit TTpContr(const std::string& source) : TypeSkel(kIdentity, source) {}

protected:
    void addPrmFields(TTypeParam& tp) override {
        tp.fldAdd(new TFld("AMPLITUDE", "Amplitude", TFld::Real, TFld::NoFlag, "16", "10"));
        tp.fldAdd(new TFld("PERIOD", "Period, s", TFld::Real, TFld::NoFlag, "16", "60", "0.001;1e9"));
        tp.fldAdd(new TFld("OFFSET", "Offset", TFld::Real, TFld::NoFlag, "16", "50"));
    }

private:
    DAQSkel::TypeSlot<TTpContr> mSlot{mod, this};
};

}  // namespace Formula

DAQ_MODULE_ENTRY(Formula::TTpContr, "Formula")
