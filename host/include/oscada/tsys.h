// TSYS: the station itself, the root of the node tree (the global SYS). It holds the subsystems
// (DAQ, BD, Special, Security) and offers the system services modules use: tasks (threads with
// a stop flag), sleeping by period or cron, time, and the text helpers.
// Including this header gives the whole host API.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "resalloc.h"
#include "sanitizers.h"
#include "strfunc.h"
#include "tbds.h"
#include "tcntrnode.h"
#include "tconfig.h"
#include "tdaqs.h"
#include "terror.h"
#include "tmess.h"
#include "tmodule.h"
#include "tsecurity.h"
#include "tspecials.h"
#include "tvalue.h"
#include "tvariant.h"
#include "xml.h"

namespace OSCADA {

class TSYS : public TCntrNode {
public:
    explicit TSYS(const std::string& id = "station", const std::string& name = "Station");
    ~TSYS() override;

    std::string nodeName() const override { return mId; }
    const std::string& id() const { return mId; }
    const std::string& name() const { return mName; }

    AutoHD<TDAQS> daq() const;
    AutoHD<TBDS> db() const;
    AutoHD<TSpecialS> special() const;
    AutoHD<TSecurity> security() const;

    // Tasks. taskCreate starts a thread named `path` running `start_routine(arg)` and waits up to
    // `wtm` seconds for it to begin; a task of that name already running is an error (TError).
    // taskDestroy sets `*stopFlag` (until the task ends), wakes the task from taskSleep and waits
    // up to `wtm` seconds for it to end; a task that does not end is reported (message and
    // TError) and left detached, so the station never hangs on it. Any number of threads may
    // destroy one task at once: the thread is joined exactly once and each caller returns once
    // it has ended.
    static void taskCreate(const std::string& path, int priority, void* (*start_routine)(void*), void* arg,
                           int wtm = 5);
    // A task's stack. Tasks keep no large frames and do not recurse (their passes use tens of kB
    // at most, a store's call included), so half a megabyte leaves ample room while thousands of
    // tasks take a fraction of the address space the system's default (8 MB each) would: 5000
    // tasks in 2.5 GB, not 40 GB, which a station with an address-space limit (RLIMIT_AS) needs.
    // Only touched pages take memory, so this does not change the resident size; and a task
    // gives back what lies below its depth at its first pass end or sleep and then at most once
    // a minute, so a deep call once does not stay resident for the task's life. Sanitizer
    // builds use several times the stack and get four times as much.
#ifdef DAQHOST_SANITIZED
    static constexpr size_t kTaskStackBytes = 2048 * 1024;
#else
    static constexpr size_t kTaskStackBytes = 512 * 1024;
#endif
    // Whether the station can take one more task needing `fds` descriptors: "" when it can, else
    // a text naming the limit that is (nearly) reached: the open descriptors (RLIMIT_NOFILE),
    // the address space (RLIMIT_AS), the memory of the station's control group or of the
    // system. Some of each are kept back for the station itself (its stores, sockets, pages).
    static std::string taskRoomCheck(int fds);
    static void taskDestroy(const std::string& path, std::atomic<bool>* stopFlag = nullptr, int wtm = 5);
    static bool taskPresent(const std::string& path);
    // Sleeps until the next moment of a period `per` in nanoseconds (on the period's grid), or
    // when `cron` is set until its next moment. An invalid cron expression is reported and
    // sleeps a minute, never busy-loops. Inside a task the sleep ends early at taskDestroy.
    // While the simulated clock runs, the moments are those of simulated time.
    static void taskSleep(int64_t per, const std::string& cron = "");
    // Sleeps until the host-clock moment `wakeUs` (microseconds since the epoch; INT64_MAX: until
    // woken), for a task whose next moment is known rather than on a grid. Inside a task the
    // sleep ends early at taskDestroy and at taskWake (one that came since the last such sleep
    // ends the next one at once). While the simulated clock runs, the moment is of simulated time.
    static void taskSleepUntil(int64_t wakeUs);
    // Ends the task's taskSleepUntil now, or its next one at once (its next moment changed).
    // Under the simulated clock the woken task counts as woken by the clock until it sleeps again.
    static void taskWake(const std::string& path);
    // Inside a task: a pass ended and the next one follows at once, without a sleep. Under the
    // simulated clock this counts as going back to sleep (simClockAdvance stops waiting for it).
    static void taskPassEnd();
    // The duration of the task's last pass in seconds, or the longest with `max`.
    static double taskUtilizTm(const std::string& path, bool max = false);

    // Time: microseconds and seconds since the epoch, of the host clock (the system clock, or the
    // simulated clock while it runs).
    static int64_t curTime();
    static time_t sysTm();
    // Next moment of a cron expression after `base` (0: now); 0 for an invalid expression.
    static time_t cron(const std::string& vl, time_t base = 0);

    // The simulated clock, for tests (the station program never uses it). simClockStart makes
    // the host clock read `startUs` from now on; it should run before the tasks under test start
    // (a task already asleep keeps its system-clock moment). simClockAdvance moves simulated time
    // on by `us`, through every moment a task sleeps to in order: at each it wakes the tasks due
    // then and waits until each has gone back to sleep, ended a pass (taskPassEnd) or ended (at
    // most 2 s of real time per task, so it never hangs; a task that overstays is reported as a
    // warning). A task created under the simulated clock counts as woken until its first sleep,
    // so simClockAdvance(0) right after a start returns once the first pass is done.
    // simClockStop returns to the system clock and wakes every simulated sleep.
    static void simClockStart(int64_t startUs);
    static void simClockAdvance(int64_t us);
    static void simClockStop();
    static bool simClockActive();
    // Whether the task `path` is asleep in simulated time now: a test that moves time on right
    // after a task did something waits for this first, or the task would take its next moment
    // from the clock already moved.
    static bool simClockAsleep(const std::string& path);

    // Whether the station is loading from storage `wDB` (always true here: one station database).
    static bool chkSelDB(const std::string& wDB, bool isStrong = false);

    static std::string strSepParse(const std::string& str, int level, char sep, int* off = nullptr) {
        return OSCADA::strSepParse(str, level, sep, off);
    }
    static std::string strParse(const std::string& str, int level, const std::string& sep, int* off = nullptr,
                                bool mergeSepSymb = false) {
        return OSCADA::strParse(str, level, sep, off, mergeSepSymb);
    }
    static std::string strMess(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    std::string objName() override { return "TSYS"; }
    void cntrCmdProc(XMLNode* opt) override;

private:
    std::string mId, mName;
    int8_t mSubst;
};

extern TSYS* SYS;

}  // namespace OSCADA
