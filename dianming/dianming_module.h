// dianming_module: Dianming variable-message signs. A controller (sfContr) is one sign; each of
// its parameters (sfPrm) is one display field (a sign symbol, a plate, a plate text or a text)
// with a requested value, which scripts and operators set, and an output value, which the
// controller's cycle sets when it exchanges with the sign and which the field publishes as its
// read-only attribute VALUE. Every change of an output value and every start and stop of a sign
// is written as an event to the installation's events object (EVENTPATH, a special module).
//
// Threads: the type object, enabling and disabling run on the host's configuration thread; the
// controller's task runs the passes of the output cycle; control requests and script calls
// arrive on host threads.
// - `enabledPrms` and both value texts of every display field are guarded by the controller's
//   `enabledPrmsLock` (recursive); the task holds it for the whole decision and copy of a pass,
//   so a request never sees half a copy.
// - `needOutputCount`, `workState`, `errorCode` and the exchange times are atomics: host threads
//   add requests and read the state while the task reads and clears them.
// - The task's own flags (`initialExchange`, `refreshDue`, `outputPending`) are touched by the
//   task thread only; `deviceAddress` is written by the task before its first pass and read by
//   others only after that pass (the pass count, an atomic, orders the two).
// - `debugText` is guarded by `debugMtx`.
// - `writeEvent` takes no lock of the module; the events object guards itself.
#pragma once

#include <daq_skeleton.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Dianming {

using namespace OSCADA;

class sfTpContr;
class sfContr;

extern sfTpContr* mod;
extern const DAQSkel::ModuleIdentity kIdentity;

constexpr uint16_t kDefPort = 19800;   // the sign's port when ADDR names none
constexpr uint16_t kNoAnswer = 65535;  // errorCode until the first exchange succeeds

// A display field of a sign.
class sfPrm : public DAQSkel::PrmSkel<sfContr> {
public:
    sfPrm(const std::string& id, TTypeParam* tp);
    ~sfPrm() override;

    // The name by which scripts address the field (FLDNAME).
    std::string getFldName() const { return cfg("FLDNAME").getS(); }

    // The images database ("<type>.<name>") and table of DBMIME ("<db>:<table>"). A write keeps
    // the other part and drops anything after a second ":".
    std::string getDB() const;
    std::string getTbl() const;
    void setDB(const std::string& db);
    void setTbl(const std::string& tbl);

    // Requested and output values (copies, read under the controller's enabledPrmsLock).
    std::string getValueNew() const;
    std::string getValueCur() const;
    // Replaces the requested value; tells the controller that output is needed when it differs
    // from the output value.
    void setValueNew(const std::string& v);
    // Makes `v` the output value: a "setval" event when it changes, then the attribute VALUE
    // rewritten with the current time (also when it did not change).
    void setValueCur(const std::string& v);

    void cntrCmdProc(XMLNode* opt) override;

protected:
    void postEnable(int flag) override;
    void postDisable(int flag) override;

private:
    // Guarded by owner().enabledPrmsLock.
    std::string valueNew, valueCur;
    // Holds the one attribute definition VALUE; used by this field only.
    TElem valueElem;
};

// A sign: its address and screen, the output cycle of its task, its work state and error code,
// and its events.
class sfContr : public DAQSkel::ContrSkel<sfPrm> {
public:
    sfContr(const std::string& id, const std::string& daq_db, TElem* cfgelem);
    ~sfContr() override;

    sfTpContr& owner() const;

    std::string getAddr() const { return cfg("ADDR").getS(); }
    int getBUfferSize() const { return (int)cfg("BUFFERSIZE").getI(); }
    std::string getTwilight() const { return cfg("TWILIGHT").getS(); }
    void setTwilight(const std::string& v);
    std::string getWorkMode() const { return cfg("WORKMODE").getS(); }
    bool isEmulation() const { return getWorkMode() == "E"; }
    bool isAutonomous() const { return getWorkMode() == "A"; }
    // Seconds of silence after which the sign is exchanged with again, and seconds after the
    // last owed output after which all values are owed again.
    int getKeepalive() const { return 3; }
    int getRefresh() const { return 600; }

    // Counts a request for output; returns the new count. The next pass exchanges.
    uint32_t setNeedOutput() { return ++needOutputCount; }
    uint32_t getNeedOutputCount() const { return needOutputCount; }

    // Sends one event record to the events object named by EVENTPATH. Returns the events
    // object's answer, -1 when EVENTPATH names no special module, -2 when the events object
    // raised an error (written to the message log): a journal fault never fails the caller.
    int writeEvent(const std::string& cls, const std::string& code, const std::string& obj,
                   const std::string& t4, const std::string& t5, const std::string& t6);

    // 0 task not running, 1 task started, 2 an exchange has been due since the start.
    int getWorkState() const { return workState; }
    int getErrorCode() const { return errorCode; }
    std::string getDebugText() const;
    const sockaddr_in& getDeviceAddress() const { return deviceAddress; }
    int64_t getLastExchangeTime() const { return lastExchangeTime; }
    int64_t getLastOutputTime() const { return lastOutputTime; }
    // Passes the task has run since the controller object was made (for watching the task).
    uint64_t getPassCount() const { return passCount; }

    // Script functions: "test", "getWorkMode", "setValue", "setValueAll", "getValue",
    // "getValueAll", "getError", "getStatus".
    TVariant objFuncCall(const std::string& id, std::vector<TVariant>& prms,
                         const std::string& user) override;
    void cntrCmdProc(XMLNode* opt) override;

    // The first enabled field named `name`, or nullptr; call under enabledPrmsLock.
    sfPrm* fieldByName(const std::string& name) const;

protected:
    void enable_() override {}
    void disable_() override {}
    void start_() override;
    void stop_() override;
    void postDisable(int flag) override { TController::postDisable(flag); }
    void redntDataUpdate() override { TController::redntDataUpdate(); }

    bool taskPrepare() override;
    bool taskBegin() override;
    DAQSkel::PassResult pass() override;
    void taskEnd() override;

private:
    std::atomic<int32_t> workState{0};
    std::atomic<uint16_t> errorCode{kNoAnswer};
    std::atomic<uint32_t> needOutputCount{0};
    // Seconds of the host clock; written by the task, read by anyone.
    std::atomic<int64_t> lastExchangeTime{0}, lastOutputTime{0}, lastAnswerTime{0};
    std::atomic<uint64_t> passCount{0};

    // Task thread only.
    bool initialExchange = false, refreshDue = false, outputPending = false;
    sockaddr_in deviceAddress{};

    // The exchange buffer of a real sign, sized at construction.
    std::vector<uint8_t> ioBuffer;

    mutable std::mutex debugMtx;
    std::string debugText;  // guarded by debugMtx

    // Held for reading by the task during each pass.
    ResRW passRes;
};

class sfTpContr : public DAQSkel::TypeSkel<sfContr> {
public:
    explicit sfTpContr(const std::string& source) : TypeSkel(kIdentity, source) {}

protected:
    void addCntrFields() override;
    void addPrmFields(TTypeParam& tp) override;

private:
    DAQSkel::TypeSlot<sfTpContr> mSlot{mod, this};
};

}  // namespace Dianming
