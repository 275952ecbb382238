// rtms_module: controllers reading RTMS Sx-300 radar traffic sensors over TCP, and the parameters
// they build for themselves (COMMON, ZONE1..ZONEn, SETUP, SELF) whose attributes carry the
// sensor's setup, its self test and every data message, per zone. An emulation mode fills the
// same attributes with synthetic traffic without a sensor.
//
// Threads:
// - The type object, enable_ and disable_ run on the host's configuration thread while the
//   controller is stopped.
// - The acquisition task (taskBegin, pass, taskEnd, doWork, the data mapping, the emulation) runs
//   on the controller's own task thread.
// - Control pages, script calls and the device configuration (setConfig) arrive on host threads.
// What guards what:
// - `enabledPrmsLock` (recursive) guards `enabledPrms`, the connection object `rtmsConn` (its
//   creation, every step on it, every read of its records and its destruction) and the attribute
//   writes of a data message, so a reader holding it sees a message wholly or not at all.
// - `taskRunning` (atomic) is also the guard between the task and the device configuration: only
//   one of them owns a connection at a time; `slotLock` makes taking that slot one step.
// - The stored settings are the host's values (TConfig, thread-safe); a packed setter's
//   read-modify-write is serialised by `settingsLock`.
// - Fields marked "task thread only" are written and read by the task alone; the atomics below
//   are read by pages and script calls.
#pragma once

#include <daq_skeleton.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "health.h"
#include "rtms_os.h"

namespace RTMSMODULE {

using namespace OSCADA;

class rtmsTpContr;
class rtmsContr;

extern rtmsTpContr* mod;
extern const DAQSkel::ModuleIdentity kIdentity;

// What getStatus() answers to scripts: where the acquisition is.
enum StatusCode {
    StStopped = 0,     // no task running (a new controller, a stopped one)
    StConnecting = 1,  // live task running, no step of a connection has succeeded yet
    StReceiving = 2,   // connected (or emulating) and data messages come in time
    StLate = 3,        // no data message for MSPERIOD x the warning count of MSLOST
    StEnded = 4,       // the task ended by itself on a failure (getError holds its code)
};

// What getError() answers to scripts: the last failure's code (0: none since the task started).
// The connection's own results keep their values (-1 .. -9); the module's start at -10.
enum ErrorCode {
    ErrNone = 0,
    ErrNotInitialised = -1,  // "Socket not initialized": the host did not resolve
    ErrSocket = -2,          // "Socket creation error"
    ErrConnect = -3,         // "Connection error"
    ErrUnknown = -5,         // "Unknown error"
    ErrException = -6,       // "Error: ..." (a library exception inside a step)
    ErrWindow = -8,          // reconnection refused: the reconnect window has passed
    ErrDisconnected = -9,    // "Disconnected"
    ErrTimeout = -10,        // device configuration: no setup answer within 15 s
    ErrAddress = -11,        // "Error address": ADDR lacks a host or a port
    ErrLost = -12,           // data messages lost past the error count of MSLOST
    ErrParameter = -13,      // a COMMON, SETUP or SELF parameter is missing
    ErrHost = -14,           // a host error ended the task
    ErrBusy = -15,           // device configuration refused: the task or another configuration runs
};

// A parameter of an RTMS controller: the controller builds it at every enable and puts its
// attribute definitions into the element `elem()`. Its record is never stored: the layout follows
// ZONES and CLASSES alone, so a stored row could only ever be stale.
class rtmsPrm : public DAQSkel::PrmSkel<rtmsContr> {
public:
    rtmsPrm(const std::string& id, TTypeParam* tp);
    ~rtmsPrm() override;

    TElem& elem() { return pEl; }
    void cntrCmdProc(XMLNode* opt) override;

protected:
    void postEnable(int flag) override;
    void postDisable(int flag) override;
    void save_() override {}

private:
    TElem pEl;
};

// An RTMS controller: one sensor at ADDR (or the emulation), its settings and its task.
class rtmsContr : public DAQSkel::ContrSkel<rtmsPrm, double> {
public:
    rtmsContr(const std::string& id, const std::string& daq_db, TElem* cfgelem);
    ~rtmsContr() override;

    rtmsTpContr& owner() const;

    // ---- Packed settings (settings.cpp) --------------------------------------------------
    // A getter gives one setting as text ("0" past the end of a one-character-per-setting
    // field); the I variant its leading decimal number. A setter rebuilds the whole field from
    // the new value and the other settings, stores it and marks the controller modified.
    std::string getCFGCHAR(const std::string& id, unsigned index) const;
    std::string getAddr() const { return cfg("ADDR").getS(); }

    std::string getGAP() const { return getCFGCHAR("CONTDATA", 0); }
    std::string getHeadway() const { return getCFGCHAR("CONTDATA", 1); }
    std::string getSpeed85() const { return getCFGCHAR("CONTDATA", 2); }
    std::string getNormalMode() const { return getCFGCHAR("CONTDATA", 3); }
    int getGAPI() const { return (int)s2i(getGAP()); }
    int getHeadwayI() const { return (int)s2i(getHeadway()); }
    int getSpeed85I() const { return (int)s2i(getSpeed85()); }
    void setGAP(const std::string& v) { setCFGCHAR("CONTDATA", 4, 0, v); }
    void setHeadway(const std::string& v) { setCFGCHAR("CONTDATA", 4, 1, v); }
    void setSpeed85(const std::string& v) { setCFGCHAR("CONTDATA", 4, 2, v); }
    void setNormalMode(const std::string& v) { setCFGCHAR("CONTDATA", 4, 3, v); }

    std::string getSyncTimes() const { return getCFGCHAR("SETTIME", 0); }
    std::string getSyncStart() const { return getCFGCHAR("SETTIME", 1); }
    std::string getSyncClear() const { return getCFGCHAR("SETTIME", 2); }
    int getSyncTimesI() const { return (int)s2i(getSyncTimes()); }
    int getSyncStartI() const { return (int)s2i(getSyncStart()); }
    int getSyncClearI() const { return (int)s2i(getSyncClear()); }
    void setSyncTimes(const std::string& v) { setCFGCHAR("SETTIME", 3, 0, v); }
    void setSyncStart(const std::string& v) { setCFGCHAR("SETTIME", 3, 1, v); }
    void setSyncClear(const std::string& v) { setCFGCHAR("SETTIME", 3, 2, v); }

    std::string getSelfTimes() const { return getCFGCHAR("SELFTEST", 0); }
    std::string getSelfStart() const { return getCFGCHAR("SELFTEST", 1); }
    int getSelfTimesI() const { return (int)s2i(getSelfTimes()); }
    void setSelfTimes(const std::string& v) { setCFGCHAR("SELFTEST", 2, 0, v); }

    // MSLOST "warning:error", each a whole decimal number of message periods.
    std::string getMessLostWarning() const;
    std::string getMessLostError() const;
    int getMessLostWarningI() const { return (int)s2i(getMessLostWarning()); }
    int getMessLostErrorI() const { return (int)s2i(getMessLostError()); }
    void setMessLostWarning(const std::string& v);
    void setMessLostError(const std::string& v);

    // ---- Emulation settings and functions (emulation.cpp) --------------------------------
    // EMULATION "mode:speed:density:deviation:trucks".
    std::string getEmulationMode() const { return emulField(0); }
    std::string getEmulationSpeed() const { return emulField(1); }
    std::string getEmulationDensity() const { return emulField(2); }
    std::string getEmulationDensityD() const { return emulField(3); }
    std::string getEmulationTrucks() const { return emulField(4); }
    int getEmulationModeI() const { return (int)s2i(getEmulationMode()); }
    int getEmulationSpeedI() const { return (int)s2i(getEmulationSpeed()); }
    int getEmulationDensityI() const { return (int)s2i(getEmulationDensity()); }
    int getEmulationDensityDI() const { return (int)s2i(getEmulationDensityD()); }
    int getEmulationTrucksI() const { return (int)s2i(getEmulationTrucks()); }
    bool isEmulation() const { return getEmulationMode() == "1"; }
    void setEmulationMode(const std::string& v);
    void setEmulationSpeed(const std::string& v) { setEmulField(1, v); }
    void setEmulationDensity(const std::string& v) { setEmulField(2, v); }
    void setEmulationDensityD(const std::string& v) { setEmulField(3, v); }
    void setEmulationTrucks(const std::string& v) { setEmulField(4, v); }

    // Write the SETUP, SELF, COMMON and ZONEn attributes with synthetic values: 0 (1 for
    // doEmulation) on success, -1 when the parameter SETUP, SELF or COMMON is missing.
    int doEmulationSetup();
    int doEmulationSelf();
    int doEmulation();

    // ---- Data mapping (mapping.cpp) ------------------------------------------------------
    // Copy the decoded setup answer, self-test answer or data message of rtmsConn into the
    // attributes: 0, or -1 (with a message) when SETUP, SELF or COMMON is missing.
    int doSetSetup();
    int doSetSelf();
    int doSetData();

    // ---- Acquisition (cycle.cpp) ---------------------------------------------------------
    // One live step: 1 sleep to the next schedule moment, 0 go on at once, -1 end the cycle.
    int doWork();

    // ---- Device configuration (devcfg.cpp) -----------------------------------------------
    // Loads the sensor's ID, zones, classes, period and the gap/headway/speed85 switches into
    // the settings: 0x41 on success; -1 task running, -2 bad ADDR, -10 time-out, or the
    // negative result of the step that stopped it.
    int setConfig();

    // ---- Detector health (health.cpp) ------------------------------------------------------
    // The stored thresholds of the rules, after the module's own fields.
    static void addHealthFields(TElem& el);
    // Forces a zone ("ZONE1") "good" or "failed", or gives it back to the rules ("auto"); the
    // rule state is forgotten. 0, -1 no such zone, -2 an unknown mode.
    int forceHealth(const std::string& zone, const std::string& mode);
    enum Force { ForceAuto = 0, ForceGood = 1, ForceFailed = 2 };

    // ---- Checks on each data message, quality and units (clock.cpp) ------------------------
    // The units of every attribute, speeds in mph or km/h.
    void applyUnits(bool mph);

    // ---- State for pages and scripts -----------------------------------------------------
    int statusCode() const;
    int errorCode() const { return mError; }
    time_t lastData() const { return lastDataTime; }
    // Passes run by the task since the controller was built (for watching the task).
    uint64_t passes() const { return passCount; }

    std::string getStatus() override;
    TVariant objFuncCall(const std::string& id, std::vector<TVariant>& prms,
                         const std::string& user) override;
    void cntrCmdProc(XMLNode* opt) override;

    // The largest ZONES setting (the field's range 1..16). A live sensor reports at most 15
    // zones (the head frame carries the count in 4 bits): ZONE16 gets values only in emulation.
    static constexpr int kMaxZones = 16;
    // ZONES as the layout and the emulation use it: a stored value outside the field's range
    // (a hand-edited station, a set request outside the page's range) is brought into 0..16
    // rather than building, or drawing values for, millions of zones.
    int zonesSetting() const;
    // The device configuration gives up after this many seconds without a setup answer.
    static constexpr int kConfigTimeoutSec = 15;
    // The longest wait of a connected task for data before it looks at the clock again.
    static constexpr int kIdleWaitMaxMs = 200;

    // Guarded by enabledPrmsLock: the connection object, null when none.
    std::unique_ptr<RTMS::rtmsOS> rtmsConn;

    // Set at task start, task thread only.
    int selfInterval = 0;  // 86400 / SelfTimes, 0: no scheduled self test
    int syncInterval = 0;  // 86400 / SyncTimes, 0: no scheduled time set
    // Written by the task, read by pages and scripts.
    std::atomic<time_t> firstAnswerTime{0};  // first good step of the current connection
    std::atomic<time_t> lastDataTime{0};     // last complete (or emulated) data message

    // When false the connected task polls in 500-microsecond steps without ever waiting on the
    // socket (the plain polling loop; kept for the benchmark's comparison).
    std::atomic<bool> idleWait{true};
    // When false the task runs no health rules, clock and number checks and no stale marking
    // (kept for the benchmark's comparison).
    std::atomic<bool> qualityChecks{true};

    // When true the idle wait looks at the clock at least every kIdleWaitMaxMs and just past
    // every whole second (the earlier wait; kept for the benchmark's comparison). When false it
    // waits for data or for the next due moment (dueSecond) and for nothing else.
    std::atomic<bool> cappedWait{false};

    // What the task must look at in time while no data come, for dueSecond.
    struct DueState {
        time_t now = 0;
        int selfInterval = 0, syncInterval = 0;  // seconds, 0: none scheduled
        time_t lastData = 0;                     // 0: no data message yet on this connection
        int msPeriod = 0, lostWarn = 0, lostError = 0;
        bool late = false;           // the warning of this silence has been given
        time_t requestSent = 0;      // the pending request's send time, 0: none pending
        bool requestArmed = false;   // a request waits to be sent (none pending)
        time_t staleAt = 0;          // the values go stale then (qualityPass), 0: not due
    };
    // The first whole second after `st.now` at which a pass has something to do without new
    // data: a scheduled self test or time set, the lost-message warning or limit, or the expiry
    // of the pending request; `st.now` when a request waits to be sent; 0 when nothing is due.
    static time_t dueSecond(const DueState& st);

protected:
    void enable_() override;
    void disable_() override;
    void start_() override;
    void stop_() override;
    bool cfgChange(TCfg& co, const TVariant& pc) override;
    void postDisable(int flag) override { TController::postDisable(flag); }
    void redntDataUpdate() override { TController::redntDataUpdate(); }

    bool taskPrepare() override;
    bool taskBegin() override;
    DAQSkel::PassResult pass() override;
    void taskEnd() override;

private:
    std::string emulField(int idx) const;
    void setEmulField(int idx, const std::string& v);
    // Writes the first character of v ("0" for an empty v) at `pos` of a field of `width`
    // one-character settings.
    void setCFGCHAR(const std::string& id, unsigned width, unsigned pos, const std::string& v);
    void setError(int code) { mError = code; }
    void endWithError(int code) {
        mError = code;
        ended = true;
    }
    // Waits outside every lock for bytes on the connection, at most until the next due moment
    // (dueSecond, at this controller's offset into that second), so that the clock rules are
    // seen in time; a stop or a change of MSLOST wakes it at once (wakeFd).
    void idleWaitForData(time_t now);
    // Wakes a task waiting in idleWaitForData.
    void wakeTask();
    // Arms the scheduled self test and time set once per due moment; true when it armed one.
    bool armSchedules(time_t now);
    // The warning threshold of MSLOST: one warning per silence episode.
    void checkLate(time_t now);

    // Serialises the read-modify-write of packed settings.
    mutable std::mutex settingsLock;
    // Serialises taking the task slot between the task's start and the device configuration;
    // guards taskOwned and the test-and-set of `configuring`.
    std::mutex slotLock;
    bool taskOwned = false;  // a task passed taskPrepare and has not reached the end of taskEnd

    // Task thread only.
    bool liveMode = false;
    int msPeriod = 0;
    time_t selfArmed = 0, syncArmed = 0;  // the due moments last armed
    unsigned zeroRunFill = 0;             // buffered bytes after the last step that gave 0
    bool prevZero = false;                // the last step gave 0
    bool lastStepEmpty = false;           // ... and left no complete frame in the buffer
    // The data message being received on this connection (task thread, under enabledPrmsLock
    // while doWork holds it): whether its head came, the head's number, the data frames that
    // came since (bit type - 0x10), and whether a frame came twice (two messages ran together).
    bool msgHead = false, msgMixed = false;
    int msgNumber = 0;
    uint16_t msgFrames = 0;
    // Tracks the frames of the message being received; for a foot, whether it may be mapped.
    void trackMessage(int r);
    // The connection's clock: the host's, so a test's simulated time drives the reconnect
    // window and the request expiry too.
    struct HostClock : RTMS::rtmsClock {
        time_t now() const override { return TSYS::sysTm(); }
    } hostClock;

    std::atomic<int> mError{ErrNone};
    std::atomic<bool> emulating{false};    // the running task emulates
    std::atomic<bool> ended{false};        // the task ended by itself on a failure
    std::atomic<bool> configuring{false};  // the device configuration holds the task slot
    std::atomic<bool> late{false};         // in a silence episode past the warning threshold
    // A stop is under way: the task no longer waits for data. stop_ also signals `wakeFd` (an
    // eventfd the idle wait polls beside the socket) so that a waiting task sees it at once.
    std::atomic<bool> stopping{false};
    // Made at construction or, when that failed, by start_ before the task runs; constant while
    // a task runs.
    int wakeFd = -1;
    // Where in a due second this controller's task wakes (microseconds, below 0.9 s; from its
    // ID, constant after construction): due moments of many controllers fall on the same whole
    // seconds, and their tasks spread over the second rather than all waking in one burst.
    int64_t dueOffsetUs = 0;
    std::atomic<uint64_t> passCount{0};

    // ---- The attributes a data message writes (mapping.cpp) --------------------------------
    // One parameter's attributes found by name once: `val[i]` is the attribute of the i-th name
    // of its list, null when the layout lacks it; `prm` empty when the parameter is missing.
    struct PrmTargets {
        static constexpr int kMax = 16;
        AutoHD<TParamContr> prm;
        TVal* val[kMax] = {};
        void find(rtmsContr& c, const std::string& id, const char* const* names, int n);
        // A system write of an integer at `tm` (0: now); an attribute the layout lacks is skipped.
        void put(int i, int64_t v, int64_t tm = 0) {
            if (val[i]) val[i]->setI(v, tm, true);
        }
    };
    // Where in PrmTargets::val the attributes of COMMON and of a zone are (mapping.cpp).
    // The first ones follow the rows of the message's head and zone tables (mapping.cpp).
    enum CommonAttr {
        CmId, CmNumber, CmZones, CmClasses, CmGap, CmHeadway, CmSpeed85, CmPeriod, CmVolt,
        CmTimeLoad, CmSkipped, CmRepeated, CmClockDrift, CmStampFar, CmCount
    };
    enum ZoneAttr {
        ZnVolume, ZnSmall, ZnRegular, ZnMedium, ZnLarge, ZnTruck, ZnExlarge, ZnOccupancy, ZnSpeed, ZnGap,
        ZnHeadway, ZnSpeed85, ZnNumber, ZnHealth, ZnCount
    };
    // A data message writes about a hundred attributes: looking each up twice by name per
    // message (the parameter, then the attribute, each a search by text and a counted handle)
    // was most of what a message cost. They are found once per task (taskBegin) instead: the
    // layout is fixed while the controller runs, since it is built at enable, which needs a
    // stopped controller. Task thread only; built and cleared under enabledPrmsLock.
    struct DataTargets {
        PrmTargets common;
        std::vector<PrmTargets> zone;  // zone n at n - 1
    };
    std::unique_ptr<DataTargets> dataTargets;
    void findDataTargets();

    // ---- Health, clock, numbers, quality -------------------------------------------------
    void loadHealthCfg();
    // A change of a threshold field: TError (the old value stays) for one out of range.
    void healthCfgChange(TCfg& co);
    std::string healthText(int zone) const;
    void healthEvent(const std::string& zone, const char* code, const std::string& rule,
                     const std::string& text);
    // `health` is the zone's HEALTH attribute, null when the layout lacks it.
    void zoneHealthWrite(int zone, TParamContr& prm, TVal* health, int64_t tm);
    // One data message's volume and occupancy for the zone's rules (under enabledPrmsLock).
    void healthMessage(int zone, TParamContr& prm, TVal* health, time_t t, int64_t volume, int64_t occupancy);
    // The clock, the numbers and the units of a live data message (under enabledPrmsLock).
    void messageChecks(PrmTargets& common, time_t now);
    // Marks COMMON and the zones stale once no message came for two periods (task thread).
    void qualityPass(time_t now);
    void markStale(int64_t tm);

    // Bumped by a change of a threshold field; the task reloads them when it differs.
    std::atomic<unsigned> healthCfgGen{0};
    unsigned healthCfgSeen = ~0u;  // task thread only
    // Guarded by enabledPrmsLock: the thresholds in force, each zone's rule state.
    HealthCfg healthCfg;
    ZoneHealth zoneHealth[kMaxZones + 1];
    // Written by control threads (forceHealth) and read by the task: Force per zone.
    std::atomic<int> zoneForce[kMaxZones + 1] = {};
    // Task thread only (messageChecks and qualityPass run there; forceHealth does not touch them).
    int clkWarn = 5, clkSet = 0;
    bool driftWarned = false, stampWarned = false, numberBurst = false;
    time_t staleMarkedFor = 0;  // the last message before the values were marked stale
    time_t lastClockSet = 0;
    int lastNumber = -1;
    int64_t skippedCount = 0, repeatedCount = 0;
    // Guarded by enabledPrmsLock: the speeds' unit now shown.
    bool mphUnits = false;
};

class rtmsTpContr : public DAQSkel::TypeSkel<rtmsContr> {
public:
    explicit rtmsTpContr(const std::string& source) : TypeSkel(kIdentity, source) {}

protected:
    void addCntrFields() override;

private:
    DAQSkel::TypeSlot<rtmsTpContr> mSlot{mod, this};
};

}  // namespace RTMSMODULE
