// The acquisition task. Live, it owns a connection to the sensor at ADDR and runs one step of it
// per pass (doWork), handing decoded setup and self-test answers and complete data messages to
// the data mapping; it arms the sensor's self test and time set on their daily schedule and
// ends when data stop coming. In emulation it writes one synthetic message every MSPERIOD s.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include "rtms_module.h"

namespace RTMSMODULE {

rtmsContr::rtmsContr(const std::string& id, const std::string& daq_db, TElem* cfgelem)
    : DAQSkel::ContrSkel<rtmsPrm, double>(id, daq_db, cfgelem, kIdentity) {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    dueOffsetUs = int64_t(std::hash<std::string>{}(id) % 900000);
}

rtmsContr::~rtmsContr() {
    if (startStat()) {
        try {
            stop();
        } catch (TError& err) {
            if (Mess) Mess->put(err.cat.c_str(), TMess::Error, "%s", err.mess.c_str());
        }
    }
    if (wakeFd >= 0) ::close(wakeFd);
}

rtmsTpContr& rtmsContr::owner() const { return static_cast<rtmsTpContr&>(TController::owner()); }

void rtmsContr::start_() {
    checkEnabledPrms();
    schedulePeriod();
    // A station asked for more controllers than it can hold says so here, by the limit, and
    // the running ones go on. The task needs its wake-up descriptor (made now if it could not be
    // at construction) and a connection.
    if (wakeFd < 0) wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::string room = wakeFd < 0 ? TSYS::taskRoomCheck(2) : TSYS::taskRoomCheck(1);
    if (wakeFd < 0 && room.empty()) room = ::strerror(errno);
    if (!room.empty())
        throw TError(nodePath().c_str(), mod->I18N("The acquisition cannot start: %s."), room.c_str());
    {
        // The device configuration holds the connection: a task started now would not run,
        // and the controller would show started with no acquisition. The task's slot is taken
        // here, so a configuration cannot come in between.
        std::lock_guard<std::mutex> hold(slotLock);
        if (configuring)
            throw TError(nodePath().c_str(), "%s",
                         mod->I18N("\"Load config from device\" is running; start again when it has ended"));
        taskOwned = true;
    }
    ended = false;
    try {
        taskStart();
    } catch (...) {
        std::lock_guard<std::mutex> hold(slotLock);
        taskOwned = false;
        throw;
    }
}

void rtmsContr::wakeTask() {
    uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof(one));
}

void rtmsContr::stop_() {
    // A task waiting for data wakes now rather than at the end of its wait.
    stopping = true;
    wakeTask();
    taskStop();
    uint64_t one;
    if (wakeFd >= 0) (void)!::read(wakeFd, &one, sizeof(one));
    stopping = false;
    ended = false;
}

int rtmsContr::statusCode() const {
    if (!taskRunning || configuring) return ended ? StEnded : StStopped;
    if (emulating) return StReceiving;
    if (late) return StLate;
    return firstAnswerTime ? StReceiving : StConnecting;
}

std::string rtmsContr::getStatus() {
    std::string rez = ContrSkel::getStatus();
    if (!startStat()) return rez;
    if (late && taskRunning)
        rez += TSYS::strMess(mod->I18N("No data message for %s. "),
                             tm2s((double)(TSYS::sysTm() - lastDataTime)).c_str());
    if (ended) rez += TSYS::strMess(mod->I18N("The acquisition ended with the error %d. "), (int)mError);
    return rez;
}

bool rtmsContr::cfgChange(TCfg& co, const TVariant& pc) {
    // The waiting task counted its due moments with the old thresholds.
    if (co.name() == "MSLOST" && startStat()) wakeTask();
    healthCfgChange(co);
    return ContrSkel::cfgChange(co, pc);
}

bool rtmsContr::taskPrepare() {
    // The device configuration holds the slot: no task now (it would share its connection).
    std::lock_guard<std::mutex> hold(slotLock);
    if (configuring) return false;
    taskOwned = true;
    return true;
}

bool rtmsContr::taskBegin() {
    std::string addr = getAddr();
    std::string host = TSYS::strSepParse(addr, 0, ':'), port = TSYS::strSepParse(addr, 1, ':');
    firstAnswerTime = 0;
    msgHead = msgMixed = false;
    msgFrames = 0;
    lastDataTime = 0;
    late = false;
    ended = false;
    mError = ErrNone;
    selfArmed = syncArmed = 0;
    prevZero = lastStepEmpty = false;
    msPeriod = (int)cfg("MSPERIOD").getI();
    liveMode = getEmulationModeI() == 0;
    {
        // Every acquisition starts the checks anew: the rules, the numbers, the clock warnings.
        MtxAlloc res(enabledPrmsLock, true);
        healthCfgSeen = healthCfgGen;
        loadHealthCfg();
        for (ZoneHealth& z : zoneHealth) z.reset();
        // Found again at the first message: the parameters may have been built anew since.
        dataTargets.reset();
    }
    lastNumber = -1;
    skippedCount = repeatedCount = 0;
    driftWarned = stampWarned = numberBurst = false;
    staleMarkedFor = 0;
    emulating = !liveMode;

    if (!liveMode) {
        doEmulationSetup();
        doEmulationSelf();
    } else if (!host.empty() && !port.empty()) {
        // Built outside the lock: resolving the host may take a while, and script calls that
        // read the connection must not wait for it.
        auto conn = std::make_unique<RTMS::rtmsOS>(host.c_str(), (int)s2i(port), &hostClock);
        // The wait for due moments waits on the socket itself once a step found nothing: a step
        // that waited too would add a timer wake-up to every message.
        if (idleWait && !cappedWait) conn->setStepBudgetUs(0);
        conn->getRequestSelf();
        conn->getRequestInfo();
        conn->getRequestClass();
        if (getSyncClearI()) conn->getRequestSync();
        if (getSyncStartI()) conn->getRequestTime();
        {
            MtxAlloc res(enabledPrmsLock, true);
            rtmsConn = std::move(conn);
        }
        int selfTimes = getSelfTimesI(), syncTimes = getSyncTimesI();
        selfInterval = selfTimes ? 86400 / selfTimes : 0;
        syncInterval = syncTimes ? 86400 / syncTimes : 0;
    } else {
        Mess->put(nodePath().c_str(), TMess::Error, "%s", mod->I18N("Error address"));
        endWithError(ErrAddress);
        return false;
    }
    Mess->put(nodePath().c_str(), TMess::Debug, "%s", mod->I18N("Task Cycle start"));
    return true;
}

void rtmsContr::taskEnd() {
    // Nothing fresh comes while no task runs.
    markStale(TSYS::curTime());
    {
        MtxAlloc res(enabledPrmsLock, true);
        rtmsConn.reset();
        dataTargets.reset();
        emulating = false;
    }
    std::lock_guard<std::mutex> hold(slotLock);
    taskOwned = false;
}

DAQSkel::PassResult rtmsContr::pass() {
    using DAQSkel::PassResult;
    passCount++;
    try {
        time_t now = TSYS::sysTm();
        if (healthCfgGen != healthCfgSeen) {
            MtxAlloc res(enabledPrmsLock, true);
            healthCfgSeen = healthCfgGen;
            loadHealthCfg();
        }
        qualityPass(now);
        if (!liveMode) {
            if (now >= lastDataTime + msPeriod && doEmulation() < 0) {
                endWithError(ErrParameter);
                return PassResult::End;
            }
            return PassResult::Sleep;
        }

        int r = doWork();
        if (r < 0) return PassResult::End;
        bool armed = armSchedules(now);

        time_t last = lastDataTime;
        if (last && now > last + (time_t)msPeriod * getMessLostErrorI()) {
            Mess->put(nodePath().c_str(), TMess::Error,
                      mod->I18N("No data message for %d s: the acquisition ends"), (int)(now - last));
            endWithError(ErrLost);
            return PassResult::End;
        }
        checkLate(now);

        if (r == 1) return PassResult::Sleep;
        if (idleWait && lastStepEmpty && !armed && !stopRequest && !stopping) idleWaitForData(now);
        return PassResult::Continue;
    } catch (TError&) {
        endWithError(ErrHost);
        throw;
    }
}

int rtmsContr::doWork() {
    // A connect is dialled outside the lock: a peer that never accepts holds it for seconds, and
    // script calls and pages that read the connection must not wait meanwhile. Only this task
    // changes rtmsConn and the object it holds, so reading them here needs no lock; the outcome
    // is handed to the connection under the lock.
    RTMS::rtmsOS::Dial dial;
    bool dialled = false;
    if (rtmsConn && rtmsConn->isInitialised() && !rtmsConn->isConnected()) {
        try {
            dial = rtmsConn->connectDial();
            dialled = true;
        } catch (...) {
            // A failing clock: the step below meets it again and reports it.
        }
    }
    MtxAlloc res(enabledPrmsLock, true);
    if (!rtmsConn) return -1;
    int r = dialled ? rtmsConn->rtmsConnect(dial) : 0;
    if (r >= 0) r = rtmsConn->rtmsProcess();

    // Whether the step left nothing to decode: an empty buffer, or the same partial frame as
    // after the previous empty step (a frame dropped as ignored or corrupt may leave another
    // complete one behind, which the next step decodes without waiting).
    if (r == 0) {
        unsigned fill = rtmsConn->bufferedBytes();
        lastStepEmpty = fill == 0 || (prevZero && fill == zeroRunFill);
        zeroRunFill = fill;
        prevZero = true;
    } else
        prevZero = lastStepEmpty = false;

    if (r < 0) {
        // A new connection starts a new message.
        msgHead = msgMixed = false;
        msgFrames = 0;
        std::string catS = nodePath();
        const char* cat = catS.c_str();
        if (r != -8) firstAnswerTime = 0;
        switch (r) {
            case -9:
                Mess->put(cat, TMess::Warning, "%s", mod->I18N("Disconnected"));
                setError(ErrDisconnected);
                return 1;
            case -8:
                setError(ErrWindow);
                return 1;
            case -6:
                Mess->put(cat, TMess::Error, mod->I18N("Error: \"%s\""), rtmsConn->exception());
                break;
            case -5:
                Mess->put(cat, TMess::Error, "%s", mod->I18N("Unknown error"));
                break;
            case -3:
                Mess->put(cat, TMess::Error, "%s", mod->I18N("Connection error"));
                break;
            case -2:
                Mess->put(cat, TMess::Error, "%s", mod->I18N("Socket creation error"));
                break;
            case -1:
                Mess->put(cat, TMess::Error, "%s", mod->I18N("Socket not initialized"));
                break;
            default:
                Mess->put(cat, TMess::Error, "%s", mod->I18N("Unknown result rtmsProcess()"));
                break;
        }
        endWithError(r);
        return -1;
    }

    time_t now = TSYS::sysTm();
    if (!firstAnswerTime) {
        firstAnswerTime = now;
        lastDataTime = now;
    }
    trackMessage(r);
    int rez = 0;
    switch (r) {
        case 0xCC:
            rez = doSetSelf();
            break;
        case 0x81:
            lastDataTime = now;
            if (late.exchange(false))
                Mess->put(nodePath().c_str(), TMess::Info, "%s", mod->I18N("Data messages come again"));
            rez = doSetData();
            msgHead = msgMixed = false;
            msgFrames = 0;
            break;
        case 0x41:
            rez = doSetSetup();
            break;
        default:
            break;
    }
    if (rez < 0) endWithError(ErrParameter);
    return rez;
}

void rtmsContr::trackMessage(int r) {
    if (r == 0x80) {
        msgHead = true;
        msgMixed = false;
        msgNumber = rtmsConn->rtmsDataInt("head", "number");
        msgFrames = 0;
    } else if ((r >= 0x10 && r <= 0x18) || r == 0x1E || r == 0x1F) {
        uint16_t bit = uint16_t(1u << (r - 0x10));
        // The same frame twice: this message's foot and the next one's head were lost.
        if (msgFrames & bit) msgMixed = true;
        msgFrames |= bit;
    }
}

bool rtmsContr::armSchedules(time_t now) {
    // A connected task passes many times a second, and "now is a multiple of the interval"
    // holds for all of them: each due moment arms its request once.
    bool armed = false;
    if (selfInterval && now % selfInterval == 0 && now != selfArmed) {
        selfArmed = now;
        MtxAlloc res(enabledPrmsLock, true);
        if (rtmsConn) rtmsConn->getRequestSelf();
        armed = true;
    }
    if (syncInterval && now % syncInterval == 0 && now != syncArmed) {
        syncArmed = now;
        MtxAlloc res(enabledPrmsLock, true);
        if (rtmsConn) rtmsConn->getRequestTime();
        armed = true;
    }
    return armed;
}

void rtmsContr::checkLate(time_t now) {
    int warn = getMessLostWarningI();
    time_t last = lastDataTime;
    if (warn <= 0 || !last || late || now <= last + (time_t)msPeriod * warn) return;
    late = true;
    Mess->put(nodePath().c_str(), TMess::Warning, mod->I18N("No data message for %d s (%d message periods)"),
              (int)(now - last), warn);
}

time_t rtmsContr::dueSecond(const DueState& st) {
    if (st.requestArmed) return st.now;
    time_t due = 0;
    auto take = [&due, &st](time_t t) {
        if (t > st.now && (!due || t < due)) due = t;
    };
    // The schedules arm at whole multiples of their interval (armSchedules).
    if (st.selfInterval > 0) take((st.now / st.selfInterval + 1) * st.selfInterval);
    if (st.syncInterval > 0) take((st.now / st.syncInterval + 1) * st.syncInterval);
    if (st.lastData) {
        // The first seconds past the thresholds pass() and checkLate() compare with.
        take(st.lastData + (time_t)st.msPeriod * st.lostError + 1);
        if (st.lostWarn > 0 && !st.late) take(st.lastData + (time_t)st.msPeriod * st.lostWarn + 1);
    }
    // The engine gives a request up once more than its expiry has passed, then sends the next.
    if (st.requestSent) take(st.requestSent + RTMS::rtmsOS::kRequestExpirySec + 1);
    if (st.staleAt) take(st.staleAt);
    return due;
}

void rtmsContr::idleWaitForData(time_t now) {
    int fd = -1;
    DueState st;
    {
        MtxAlloc res(enabledPrmsLock, true);
        if (!rtmsConn || !rtmsConn->isConnected()) return;
        fd = rtmsConn->socketFd();
        const RTMS::rtmsRequestState& rq = rtmsConn->requestState();
        if (rq.pendingRequest && rq.requestTime)
            st.requestSent = rq.requestTime;
        else
            st.requestArmed = !rq.setupTime || !rq.selfTime || !rq.timeSetTime || !rq.infoTime ||
                              !rq.classTime || !rq.syncTime;
    }
    // Only this task closes the socket, so it stays valid while the lock is not held.
    int ms;
    if (cappedWait) {
        int64_t us = TSYS::curTime();
        ms = (int)((1000000 - us % 1000000) / 1000) + 1;  // just past the next whole second
        if (ms > kIdleWaitMaxMs) ms = kIdleWaitMaxMs;
    } else {
        st.now = now;
        st.selfInterval = selfInterval;
        st.syncInterval = syncInterval;
        st.lastData = lastDataTime;
        st.msPeriod = msPeriod;
        st.lostWarn = getMessLostWarningI();
        st.lostError = getMessLostErrorI();
        st.late = late;
        // The first second past two periods without a message, unless marked already.
        if (qualityChecks && lastDataTime && msPeriod > 0 && staleMarkedFor != lastDataTime)
            st.staleAt = lastDataTime + 2 * (time_t)msPeriod + 1;
        time_t due = dueSecond(st);
        if (due == now) return;
        if (!due)
            ms = -1;  // nothing but data or a wake-up (stop, MSLOST changed) ends the wait
        else {
            int64_t left = (int64_t)due * 1000000 + dueOffsetUs - TSYS::curTime();
            if (left <= 0) return;
            ms = left / 1000 >= INT_MAX ? INT_MAX : (int)((left + 999) / 1000);
        }
    }
    // Without a wake-up descriptor a stop is seen only by looking again now and then.
    if (wakeFd < 0 && (ms < 0 || ms > kIdleWaitMaxMs)) ms = kIdleWaitMaxMs;
    // A simulated clock does not move while we wait: only look again soon.
    if (TSYS::simClockActive()) ms = 1;
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (::poll(p, wakeFd >= 0 ? 2 : 1, ms) < 0 && errno == EINTR) {
    }
    // Taken, so that the wake-up does not end the next wait too (stop_ clears it once more).
    uint64_t n;
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) (void)!::read(wakeFd, &n, sizeof(n));
}

}  // namespace RTMSMODULE
