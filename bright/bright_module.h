// bright_module: brightness schedules for lighting equipment. A controller holds one place
// (latitude, longitude, time zone) and a calculation schedule; each of its schedule parameters
// holds records (date range, clock time or solar event with a shift, brightness) in its stored
// field DATA and, at every scheduled moment, gets the day's twilight report (TWILIGHT) and the
// sorted day schedule (RESULT) computed for that place.
//
// Threads: the type object, enabling and disabling run on the host's configuration thread; the
// controller's task runs the calculation passes; control requests and script calls arrive on
// host threads. Every use of a parameter's twilight calculator and of its test texts happens
// under the controller's `enabledPrmsLock` (recursive), which the task holds for a whole pass,
// so a request never computes a parameter at the same time as the task.
#pragma once

#include <daq_skeleton.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "twilight.h"

namespace Brightness {

using namespace OSCADA;

class TTpContr;
class TMdContr;

extern TTpContr* mod;
extern const DAQSkel::ModuleIdentity kIdentity;

// One schedule record is kRecLen characters of DATA:
//   0 start year (2 digits, year - 2000)   2 start month   4 start day
//   6 stop year                            8 stop month   10 stop day
//  12 clock type: HM (exact time) or an event code RO SO RC SC RN SN RA SA
//  14 hour and 16 minute (type HM), or 14 the shift in minutes, right-aligned in 4 (other types)
//  18 brightness in percent (2 characters), "FF" for 100 percent
constexpr int kRecLen = 20;
constexpr int kMaxRecords = 20;  // DATA holds 400 characters
constexpr int kMinRecords = 2;   // the editor keeps at least this many
extern const char* const kDefaultData;
extern const char* const kNewRecord;

// A schedule parameter: the records in DATA, the last twilight report and day schedule in
// TWILIGHT and RESULT, and its own twilight calculator for the controller's place.
class TMdPrm : public TParamContr {
public:
    TMdPrm(const std::string& id, TTypeParam* tp);
    ~TMdPrm() override;

    TMdContr& owner() const;
    TElem& elem() { return pEl; }

    // Puts the parameter on the controller's enabled list, takes the controller's place into
    // the calculator and computes the test texts (for the test date) and TWILIGHT and RESULT
    // (for now). Enabling an enabled parameter does nothing.
    void enable() override;
    // Takes the parameter off the enabled list; TWILIGHT and RESULT keep their last texts.
    void disable() override;

    // Record fields, record `n` from 0. A read gives the stored characters, or "" for an index
    // outside the records. A write takes only a value of exactly the field's width and returns
    // 0, or -1 leaving DATA unchanged.
    std::string getStart(int n) const { return getAny(n, 0, 6); }
    std::string getStartYear(int n) const { return getAny(n, 0, 2); }
    std::string getStartMonth(int n) const { return getAny(n, 2, 2); }
    std::string getStartDay(int n) const { return getAny(n, 4, 2); }
    std::string getStop(int n) const { return getAny(n, 6, 6); }
    std::string getStopYear(int n) const { return getAny(n, 6, 2); }
    std::string getStopMonth(int n) const { return getAny(n, 8, 2); }
    std::string getStopDay(int n) const { return getAny(n, 10, 2); }
    std::string getClockType(int n) const { return getAny(n, 12, 2); }
    std::string getClockHour(int n) const { return getAny(n, 14, 2); }
    std::string getClockMin(int n) const { return getAny(n, 16, 2); }
    std::string getClockShift(int n) const { return getAny(n, 14, 4); }
    std::string getBrighness(int n) const { return getAny(n, 18, 2); }

    int setStartYear(int n, const std::string& v) { return setField(n, 0, 2, v); }
    int setStartMonth(int n, const std::string& v) { return setField(n, 2, 2, v); }
    int setStartDay(int n, const std::string& v) { return setField(n, 4, 2, v); }
    int setStopYear(int n, const std::string& v) { return setField(n, 6, 2, v); }
    int setStopMonth(int n, const std::string& v) { return setField(n, 8, 2, v); }
    int setStopDay(int n, const std::string& v) { return setField(n, 10, 2, v); }
    int setClockType(int n, const std::string& v) { return setField(n, 12, 2, v); }
    int setClockHour(int n, const std::string& v) { return setField(n, 14, 2, v); }
    int setClockMin(int n, const std::string& v) { return setField(n, 16, 2, v); }
    int setClockShift(int n, const std::string& v) { return setField(n, 14, 4, v); }
    int setBrighness(int n, const std::string& v) { return setField(n, 18, 2, v); }

    // Replaces the characters of record `n` from `off` by `val`; -1 (nothing written) when DATA
    // is too short for them or `n` is negative.
    int setAny(int n, int off, const std::string& val);

    std::string getData() const { return cfg("DATA").getS(); }
    void setData(const std::string& v) { cfg("DATA").setS(v); }
    void setResult(const std::string& v) { cfg("RESULT").setS(v); }
    void setTwilight(const std::string& v) { cfg("TWILIGHT").setS(v); }

    // Whole records in DATA; a trailing part shorter than a record is not one.
    int getQuantity() const { return (int)(getData().size() / kRecLen); }
    // Appends the editor's new record (exact time 00:00, 50 percent). A trailing partial
    // record, which no reader sees, is dropped first so that the new record stays whole.
    void recordAdd();
    // Removes record `n`; an index outside the records changes nothing.
    void recordDel(int n);

    // Lists for the editor, ";"-separated. With `codes` the stored codes, else the names shown.
    static std::string listYears(bool codes);
    static std::string listMonths(bool codes);
    // "01" up to the number of days of that month; "" for an invalid year or month.
    static std::string listDays(int year, int month);
    static std::string listClockType(bool codes);
    // Days of a month; -1 for a year outside 1900..3000 or a month outside 1..12.
    static int daysMonth(int year, int month);
    // The decimal text of `value` with `pad` prepended until it is at least `width` long.
    static std::string int2str0(int value, int width, const std::string& pad);

    // Computes the calculator for the local date of `tm` (seconds; 0 for now) at its place.
    void calcTw(int64_t tm);
    // calcTw(0), then TWILIGHT and RESULT from the calculator.
    void calcResult();
    // The twilight report and the day schedule of the calculator's present contents.
    std::string printTwilightFull() const;
    std::string printTwilightResult() const;

    int64_t getTestTime() const { return testTime; }
    void setTestTime(int64_t tm) { testTime = tm; }

    void cntrCmdProc(XMLNode* opt) override;

protected:
    void postEnable(int flag) override;
    void postDisable(int flag) override { TParamContr::postDisable(flag); }
    void load_() override {}
    void save_() override { TParamContr::save_(); }
    void vlArchMake(TVal& val) override;

private:
    std::string getAny(int n, int off, int len) const;
    int setField(int n, int off, int len, const std::string& v);
    // The record index at the end of a page path after `prefix`; -1 when it is no index.
    static int pathIndex(const std::string& path, size_t prefix);

    // Guarded by the controller's enabledPrmsLock.
    TWILIGHT::twilight calculator;
    int64_t testTime;
    std::string testTwilightText, testResultText;

    TElem pEl;  // "w_attr": no attributes of its own
};

// A brightness controller: the place, the calculation schedule and the task that recomputes every
// enabled schedule parameter at each scheduled moment.
class TMdContr : public DAQSkel::ContrSkel<TMdPrm, int64_t> {
public:
    TMdContr(const std::string& id, const std::string& daq_db, TElem* cfgelem);
    ~TMdContr() override;

    TTpContr& owner() const;

    double getLatitude() const { return cfg("LATITUDE").getR(); }
    double getLongitude() const { return cfg("LONGITUDE").getR(); }
    double getTimezone() const { return cfg("TIMEZONE").getR(); }

    // The schedule parameter `id`: the host's lookup error when no parameter has that ID, an
    // empty handle when it is not a schedule parameter.
    AutoHD<TMdPrm> at(const std::string& id) const { return TController::at(id); }

    std::string getStatus() override { return TController::getStatus(); }

    // Script functions "test", "getBrightness" (parameter ID) and "setBrightness" (parameter ID,
    // new DATA).
    TVariant objFuncCall(const std::string& id, std::vector<TVariant>& prms,
                         const std::string& user) override;
    void cntrCmdProc(XMLNode* opt) override;

    // Calculation passes the task has run (for watching the task).
    std::atomic<uint64_t> passCount{0};
    // Whether the last pass ran after the stop request.
    std::atomic<bool> lastPassStopped{false};

protected:
    void enable_() override {}
    void disable_() override {}
    void start_() override;
    void stop_() override;
    void postDisable(int flag) override { TController::postDisable(flag); }
    bool cfgChange(TCfg& co, const TVariant& pc) override;
    DAQSkel::PassResult pass() override;

private:
    // A parameter ID as scripts and requests give it: a leading "prm_" is dropped.
    static std::string prmId(const std::string& id);
    // Replaces a parameter's DATA, recomputes it and saves the controller.
    void replaceData(TMdPrm& prm, const std::string& data);
};

class TTpContr : public DAQSkel::TypeSkel<TMdContr> {
public:
    explicit TTpContr(const std::string& source) : TypeSkel(kIdentity, source) {}

protected:
    void addCntrFields() override;
    void addPrmFields(TTypeParam& tp) override;
    void save_() override {}

private:
    DAQSkel::TypeSlot<TTpContr> mSlot{mod, this};
};

}  // namespace Brightness
