// The small station the control-request fuzzer runs against, shared with the test that replays
// what the fuzzer once found: a DAQ type "Fz" with controller c1 and its parameter p1, the events
// journal, and a station database in memory. reset() brings it back to that state, so every
// input starts from the same station and a finding replays on its own.
//
// An input, like a file of corpus/regressions, is one request or several separated by NUL bytes
// (which XML text cannot contain); they are sent in order to one fresh station.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "events.h"
#include "hostint.h"

namespace hostfuzz {

using namespace OSCADA;

// Requests sent from one input at most: each may add one node, so the tree stays small.
constexpr size_t kMaxRequests = 8;

// A parameter with an attribute of every type. RO is read-only to users; the parameter itself
// writes into it what RW was last set to.
class FzPrm : public TParamContr {
public:
    FzPrm(const std::string& id, TTypeParam* tp) : TParamContr(id, tp) {
        el.fldAdd(new TFld("RW", "Writable", TFld::Integer, TFld::NoFlag));
        el.fldAdd(new TFld("RO", "Read-only", TFld::String, TFld::NoWrite));
        el.fldAdd(new TFld("FLAG", "Flag", TFld::Boolean, TFld::NoFlag));
        el.fldAdd(new TFld("LEVEL", "Level", TFld::Real, TFld::NoFlag));
    }
    ~FzPrm() override { nodeDelAll(); }

    void postEnable(int flag) override {
        TParamContr::postEnable(flag);
        vlElemAtt(&el);
    }
    void vlSet(TVal& vo, const TVariant& vl, const TVariant&) override {
        if (vo.name() == "RW") vlAt("RO").at().setS("RW=" + vl.getS(), 0, true);
    }

    TElem el;
};

// A controller without a task: starting it only raises an alarm, stopping clears it.
class FzContr : public TController {
public:
    using TController::TController;

protected:
    void start_() override { alarmSet("Fuzz controller started.", -4); }
    void stop_() override { alarmSet("", 0); }
    TParamContr* ParamAttach(const std::string& id, int type) override {
        return new FzPrm(id, &owner().tpPrmAt(type));
    }
};

// Stored fields of every kind: a table name, a selectable number, a ranged real, and an
// editable selection of multi-line text; the parameter type adds a hexadecimal number.
class FzType : public TTypeDAQ {
public:
    FzType() : TTypeDAQ("Fz") {
        modInfoMainSet("Fuzz", "DAQ", "1.0", "", "Acquisition type of the fuzzed station.", "", "");
        fldAdd(new TFld("PRM_BD", "Parameters table", TFld::String, TFld::NoFlag, "30", "FzPrm"));
        fldAdd(new TFld("MODE", "Mode", TFld::Integer, TFld::Selectable, "1", "6", "2;4;6", "two;four;six"));
        fldAdd(new TFld("PERIOD", "Period", TFld::Real, TFld::NoFlag, "", "1", "0.001;100"));
        fldAdd(new TFld("SCHED", "Schedule", TFld::String, TFld::SelEdit | TFld::FullText, "100", "1",
                        TMess::labSecCRONsel()));
        int t = tpParmAdd("std", "PRM_BD", "Standard");
        tpPrmAt(t).fldAdd(new TFld("ADDR", "Address", TFld::Integer, TFld::HexDec, "4", "0", "0;65535"));
    }

protected:
    TController* ContrAttach(const std::string& id, const std::string& db) override {
        return new FzContr(id, db, this);
    }
};

class Station {
public:
    Station() {
        mSys = std::make_unique<TSYS>("fuzz", "Fuzzed station");
        mSys->daq().at().modAdd(new FzType());
        mSys->special().at().modAdd(new EventsJournal());
        auto* sqlite = new TTypeBD("SQLite");
        mSys->db().at().modAdd(sqlite);
        sqlite->open("station", ":memory:");
        newStore();
        reset();
    }
    ~Station() {
        mSys.reset();
        StationStore::set(nullptr);
        mStore.reset();
    }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Back to c1 with p1, both as created; an empty database and message log.
    void reset() {
        TTypeDAQ& tp = type();
        std::vector<std::string> ls;
        tp.list(ls);
        for (const std::string& id : ls) tp.del(id);
        tp.add("c1");
        tp.at("c1").at().add("p1");
        if (!mStore->tables().empty()) newStore();
        // A fresh log, quiet on standard error, small enough that reading it stays cheap.
        delete Mess;
        Mess = new TMess();
        Mess->setPrintLevel(TMess::Emerg + 1);
        Mess->setCapacity(100);
    }

    TTypeDAQ& type() { return mSys->daq().at().at("Fz").at(); }

private:
    void newStore() {
        StationStore::set(nullptr);
        mStore.reset();
        mStore = std::make_unique<StationStore>(":memory:");
        StationStore::set(mStore.get());
    }

    std::unique_ptr<TSYS> mSys;
    std::unique_ptr<StationStore> mStore;
};

// Splits an input into its requests (at most kMaxRequests; the rest is dropped).
inline std::vector<std::string> splitRequests(const std::string& in) {
    std::vector<std::string> out;
    size_t beg = 0;
    while (out.size() < kMaxRequests) {
        size_t end = in.find('\0', beg);
        out.push_back(in.substr(beg, end == std::string::npos ? std::string::npos : end - beg));
        if (end == std::string::npos) break;
        beg = end + 1;
    }
    return out;
}

// nullptr when `reply` is one a control client can read: well-formed XML whose root carries rez
// "0", or rez "2" with the reason as text. Otherwise what is wrong with it.
inline const char* replyFault(const std::string& reply) {
    XMLNode rep;
    try {
        rep.load(reply);
    } catch (TError&) {
        return "the reply is not well-formed XML";
    }
    std::string rez = rep.attr("rez");
    if (rez == "0") return nullptr;
    if (rez != "2") return "the reply carries no rez of 0 or 2";
    if (rep.text().empty()) return "an error reply without a reason";
    return nullptr;
}

}  // namespace hostfuzz
