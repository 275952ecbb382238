// The data acquisition subsystem: TDAQS holds the DAQ module types (TTypeDAQ); a type creates
// controllers (TController) which hold parameters (TParamContr). Controllers and parameters are
// stored in the station database: a type's controllers in the table "DAQ_<module ID>" (columns
// ID, NAME, DESCR, ENABLE, START, then the type's fields), a controller's parameters in the table
// that its field named by the parameter type (PRM_BD) holds (SHIFR, NAME, DESCR, EN, then the
// parameter type's fields).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "tconfig.h"
#include "tmodule.h"
#include "tvalue.h"

// The version of the DAQ module interface these headers describe. A module states the version it
// was built for (the tVer of its module(0)), and the station loads only modules of its own version.
#define DAQHOST_DAQ_TYPE_VERSION 20

namespace OSCADA {

class TController;
class TParamContr;
class TTypeDAQ;

// A parameter type: its ID, display name, the controller field naming its table, and its fields.
class TTypeParam : public TElem {
public:
    TTypeParam(const char* id, const char* name, const char* db, bool isPrmCntr = false);
    std::string name;   // ID ("std")
    std::string descr;  // display name
    std::string db;     // controller field that names the parameters' table
    bool isPrmCntr;
};

class TTypeDAQ : public TModule, public TElem {
public:
    explicit TTypeDAQ(const std::string& id);
    ~TTypeDAQ() override;

    // Controllers.
    void list(std::vector<std::string>& list) const { chldList(mCntr, list); }
    bool present(const std::string& id) const { return chldPresent(mCntr, id); }
    // Creates a controller object (through ContrAttach); `daq_db` is its storage ("" for the
    // station's). Returns the ID.
    std::string add(const std::string& id, const std::string& daq_db = "");
    // Deletes a controller object; with NodeRemove also its stored record and its parameters'.
    void del(const std::string& id, int flag = 0);
    AutoHD<TController> at(const std::string& id) const;

    // Parameter types.
    int tpParmAdd(const char* id, const char* n_db, const char* name, bool isPrmCntr = false);
    unsigned tpPrmSize() const { return mTpPrm.size(); }
    int tpPrmToId(const std::string& name) const;
    bool tpPrmPresent(const std::string& name) const { return tpPrmToId(name) >= 0; }
    TTypeParam& tpPrmAt(unsigned id) const;

    virtual bool redntAllow() { return false; }

    std::string objName() override;
    void cntrCmdProc(XMLNode* opt) override;

protected:
    virtual TController* ContrAttach(const std::string& id, const std::string& daq_db) = 0;

    void postEnable(int /*flag*/) override {}
    void chldAddReq(const std::string& id, const std::string& name, const std::string& type) override;
    void chldDelReq(const std::string& id) override;

private:
    int8_t mCntr;
    std::vector<std::unique_ptr<TTypeParam>> mTpPrm;
};

class TController : public TCntrNode, public TConfig {
public:
    TController(const std::string& id_c, const std::string& daq_db, TElem* cfgelem);
    ~TController() override;

    TCntrNode& operator=(const TCntrNode& node) override;

    std::string nodeName() const override { return mId; }
    const std::string& id() const { return mId; }
    std::string name() const;
    std::string descr() const;
    void setName(const std::string& v) { cfg("NAME").setS(v); }
    void setDescr(const std::string& v) { cfg("DESCR").setS(v); }

    // Storage address of the controller ("SQLite.station"), and its table.
    std::string DB(bool qTop = false) const;
    std::string tbl() const;
    std::string fullDB(bool qTop = false) const { return DB(qTop) + "." + tbl(); }

    bool toEnable() const { return cfg("ENABLE").getB(); }
    bool toStart() const { return cfg("START").getB(); }
    bool enableStat() const { return mEnabled; }
    bool startStat() const { return mStarted; }

    virtual std::string getStatus();

    // Life cycle; each throws TError when it cannot be done (a failed start leaves the
    // controller stopped). Enable, disable, start, stop and delete of one controller run one at
    // a time, whatever thread asks; a controller being deleted refuses to enable or start.
    void enable();
    void disable();
    void start();
    void stop();

    // Parameters.
    void list(std::vector<std::string>& list) const { chldList(mPrm, list); }
    bool present(const std::string& id) const { return chldPresent(mPrm, id); }
    std::string add(const std::string& id, unsigned type = 0);
    void del(const std::string& id, int flag = 0);
    AutoHD<TParamContr> at(const std::string& id, const std::string& who = "") const;

    // Redundancy: this host runs single stations.
    enum Redundant { Off = 0, Asymmetric = 1, OnlyAlarms = 2 };
    virtual bool redntUse(Redundant /*md*/ = Asymmetric) { return false; }
    Redundant redntMode() const { return Off; }
    virtual void redntDataUpdate() {}

    // Raises (level != 0) or clears (level 0) the controller's alarm: a message in the log under
    // the controller's path, and the text of the last alarm on the controller's page
    // ("/cntr/st/alarm").
    void alarmSet(const std::string& mess, int lev = -5, const std::string& type = "", bool force = false);
    std::string alarmStat() const;

    TTypeDAQ& owner() const;
    std::string objName() override;
    TVariant objFuncCall(const std::string& id, std::vector<TVariant>& prms, const std::string& user) override;
    void cntrCmdProc(XMLNode* opt) override;

protected:
    virtual void enable_() {}
    virtual void disable_() {}
    virtual void start_() {}
    virtual void stop_() {}
    virtual TParamContr* ParamAttach(const std::string& id, int type);

    bool cfgChange(TCfg& co, const TVariant& pc) override;
    void preDisable(int flag) override;
    void postDisable(int flag) override;
    void save_() override;

    void chldAddReq(const std::string& id, const std::string& name, const std::string& type) override;
    void chldDelReq(const std::string& id) override;
    void stateReq(const std::string& state) override;

private:
    friend class TTypeDAQ;
    friend class StationStore;
    std::string mId, mDB;
    int8_t mPrm;
    // mStateM (recursive) serialises the life cycle; mEnabled, mStarted and mDeleting change only
    // under it and are read without it.
    mutable ResMtx mStateM;
    std::atomic<bool> mEnabled{false}, mStarted{false}, mDeleting{false};
    mutable ResMtx mAlarmRes;
    std::string mAlarm;
};

class TParamContr : public TConfig, public TValue {
public:
    TParamContr(const std::string& name, TTypeParam* tpprm);
    ~TParamContr() override;

    TCntrNode& operator=(const TCntrNode& node) override;

    std::string nodeName() const override { return mId; }
    const std::string& id() const { return mId; }
    std::string name() const;
    std::string descr() const;
    void setName(const std::string& v) { cfg("NAME").setS(v); }
    void setDescr(const std::string& v) { cfg("DESCR").setS(v); }
    bool toEnable() const { return cfg("EN").getB(); }
    void setToEnable(bool v) { cfg("EN").setB(v); }
    bool enableStat() const { return mEnabled; }

    TTypeParam& type() const { return *mTpPrm; }
    TController& owner() const;

    virtual void enable();
    virtual void disable();

    std::string objName() override;
    void cntrCmdProc(XMLNode* opt) override;

protected:
    void postEnable(int /*flag*/) override {}
    void preDisable(int flag) override;
    void postDisable(int flag) override;
    void save_() override;
    void stateReq(const std::string& state) override;
    void vlArchMake(TVal& /*val*/) override {}
    bool cfgChange(TCfg& co, const TVariant& pc) override;

private:
    std::string mId;
    TTypeParam* mTpPrm;
    // Set by enabling on one request thread, read by pages and cycles on others.
    std::atomic<bool> mEnabled{false};
};

class TDAQS : public TSubSYS {
public:
    TDAQS();

    AutoHD<TTypeDAQ> at(const std::string& id) const { return modAt(id); }
    void modDel(const std::string& id) override;
    // Beside the subsystem's page: "/serv/hist" with `arch` (an attribute's dot path) reads an
    // archive, also one whose attribute is gone.
    void cntrCmdProc(XMLNode* opt) override;

    // Fills `opt` with <el> items for choosing a parameter attribute: the valid part of `path`
    // (names separated by `sep`, starting at a module) and the names one level below it, down
    // to parameters, or to attributes with `toAttr`. Each item is prefixed with `pref`.
    void ctrListPrmAttr(XMLNode* opt, const std::string& path, bool toAttr, char sep,
                        const std::string& pref = "");
};

}  // namespace OSCADA
