// Unattended recovery: a started controller whose task ended by itself (a sensor unreachable, a
// pass that threw) is started again by the station after a back-off, like a service manager's
// restart on failure. The delay starts at 1 s and doubles up to the station's longest delay
// (default 60 s); a task that then keeps running for that longest delay counts as recovered and
// the next failure starts again at 1 s. Each scheduled restart, each restart and each give-up is
// in the message log under the controller's path, and the first error of the episode is repeated
// in each of them, so a restart loop never hides what started it.
//
// The policy is the station's (stored in the table "RestartCfg", shown on the DAQ subsystem's
// page under /restart/cfg); each controller has its own switch, the host field RESTART (default
// on). The back-off runs on the host clock, so tests drive it in simulated time.
//
// Threads: taskEnded is called on the ending task's thread, cancel and status on control
// threads, the restarts run on the station's own task "daq:restart". Everything is guarded by
// the manager's mutex `mM`; a restart itself runs outside it, under the controller's own
// life-cycle lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "oscada/tsys.h"

namespace OSCADA {

struct RestartPolicy {
    bool on = true;       // the station restarts failed controllers at all
    int maxDelay = 60;    // the longest back-off, seconds (1..3600)
    int maxAttempts = 0;  // give up after this many restarts in a row (0: never)
};

class RestartManager {
public:
    static RestartManager& get();

    // The controller's task ended by itself while the controller is started. `allowed` is the
    // controller's own switch. Task thread; never throws.
    void taskEnded(TController& cntr, bool allowed);
    // The operator started, stopped, disabled or deleted the controller: no restart is due.
    void cancel(const std::string& cntrPath);
    // The restart state for the controller's status ("" when none is under way).
    std::string status(const std::string& cntrPath);

    RestartPolicy policy();
    // Checks (TError naming the field and its range), stores and applies a policy.
    void setPolicy(const RestartPolicy& p);
    // Reads the stored policy (the defaults when none is stored).
    void loadPolicy();

    // The DAQ subsystem page's part: "info" adds /restart/cfg, other requests return whether
    // they were served.
    void pageInfo(TCntrNode& node, XMLNode* opt);
    bool pageRequest(TCntrNode& node, XMLNode* opt);

    // Ends the restart task and forgets every episode (the station is going down). A later
    // failure starts the task again.
    void shutdown();

private:
    struct Episode {
        int attempt = 0;        // restarts made in this episode
        int64_t dueUs = 0;      // when the next restart is due; 0 when none is due
        int64_t startedUs = 0;  // when the last restart started the task
        bool gaveUp = false;
        std::string firstError;
    };
    static void* task(void*);
    void runDue();
    // The moment the restart task wakes for the earliest due restart (INT64_MAX: none is due; a
    // new one wakes the task).
    int64_t nextDue();
    // Schedules the next attempt of `e` (or gives up); caller holds mM.
    void schedule(const std::string& path, const std::string& cat, Episode& e, int64_t now);
    void ensureTask();

    std::mutex mM;
    std::map<std::string, Episode> mEpisodes;  // by the controller's node path; guarded by mM
    RestartPolicy mPolicy;                     // guarded by mM
    bool mTaskOn = false;                      // the restart task was created; guarded by mM
    std::atomic<bool> mStop{false};            // the restart task is asked to end
};

}  // namespace OSCADA
