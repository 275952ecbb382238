// Unattended recovery of controllers whose task ended by itself (see restart.h).
#include "restart.h"

#include <cerrno>
#include <cstdlib>

#include "hostint.h"

namespace OSCADA {

namespace {

const char* kTaskName = "daq:restart";
// IF NOT EXISTS lets setPolicy run this before each save. ON is an SQL keyword, so that column
// stays quoted in every statement.
const char* kCfgCreate =
    "CREATE TABLE IF NOT EXISTS \"RestartCfg\" (\"ID\" TEXT PRIMARY KEY, \"ON\" INTEGER, \"MAX_DELAY\" "
    "INTEGER, "
    "\"MAX_ATTEMPTS\" INTEGER)";
// Both bounds fit an int, which the casts in loadPolicy and pageRequest rely on; the delay bound
// also keeps the doubling in schedule far from overflow.
constexpr int kMaxDelayMax = 3600, kMaxAttemptsMax = 1000000;
constexpr int64_t kUs = 1000000;

int64_t intField(const std::string& field, const std::string& text, int64_t min, int64_t max) {
    char* end = nullptr;
    errno = 0;
    // strtoll would skip leading blanks, so they are refused here, as is empty text: `end` then
    // stays null and the check below throws. Trailing characters throw too: "12s" stops at the
    // "s".
    long long v = text.empty() || isspace((unsigned char)text[0]) ? 0 : strtoll(text.c_str(), &end, 10);
    if (!end || end == text.c_str() || *end || errno == ERANGE || v < min || v > max)
        throw TError("DAQ", "Field '%s' wants an integer from %lld to %lld, not '%s'.", field.c_str(),
                     (long long)min, (long long)max, text.c_str());
    return v;
}

// The newest error (level 4 or above) under the controller's path in the last minute: what
// ended its task, as the module or the skeleton reported it.
std::string lastError(const std::string& cat) {
    if (!Mess) return "";
    std::vector<TMess::SRec> recs;
    Mess->get(TSYS::sysTm() - 60, 0, recs, "", TMess::Error);
    for (auto it = recs.rbegin(); it != recs.rend(); ++it)
        if (it->categ.compare(0, cat.size(), cat) == 0 &&
            (it->categ.size() == cat.size() || it->categ[cat.size()] == '/'))
            return it->mess;
    return "";
}

}  // namespace

RestartManager& RestartManager::get() {
    static RestartManager* m = new RestartManager();  // outlives every station of the process
    return *m;
}

// Opens or continues the controller's episode and books its next restart. The path and the error
// text are fetched before mM is taken, and ensureTask comes after the block because it locks mM
// itself.
void RestartManager::taskEnded(TController& cntr, bool allowed) {
    std::string path = cntr.nodePath();
    std::string err = lastError(path);
    if (err.empty()) err = "the task ended without an error message";
    int64_t now = TSYS::curTime();
    {
        std::lock_guard<std::mutex> lk(mM);
        if (mStop) return;
        auto it = mEpisodes.find(path);
        // A restarted task that kept running for the longest delay had recovered: this is a
        // new episode, starting again at 1 s.
        if (it != mEpisodes.end() && !it->second.dueUs && it->second.startedUs &&
            now - it->second.startedUs >= (int64_t)mPolicy.maxDelay * kUs)
            mEpisodes.erase(it), it = mEpisodes.end();
        if (!mPolicy.on || !allowed) {
            if (it != mEpisodes.end()) mEpisodes.erase(it);
            if (Mess)
                Mess->put(path.c_str(), TMess::Warning,
                          "The task ended by itself (%s); restarting is switched off %s, so it stays ended.",
                          err.c_str(), mPolicy.on ? "for this controller" : "for the station");
            return;
        }
        Episode& e = mEpisodes[path];
        // Kept from the first failure on, so later messages and the status name what began the
        // episode and not the latest error.
        if (e.firstError.empty()) e.firstError = err;
        schedule(path, path, e, now);
    }
    ensureTask();
    // The task sleeps to the earliest restart it knew of: it looks again.
    TSYS::taskWake(kTaskName);
}

// Books the next attempt or gives up; the caller holds mM. `attempt` counts restarts already made:
// with maxAttempts 3, counts 0, 1 and 2 are booked and 3 gives up, while maxAttempts 0 never does.
void RestartManager::schedule(const std::string& path, const std::string& cat, Episode& e, int64_t now) {
    if (mPolicy.maxAttempts > 0 && e.attempt >= mPolicy.maxAttempts) {
        // The episode stays in the map so that status can report it; a zero dueUs makes nextDue
        // and runDue pass over it.
        e.gaveUp = true;
        e.dueUs = 0;
        if (Mess)
            Mess->put(cat.c_str(), TMess::Error,
                      "Gave up restarting after %d attempts; the first error was: %s. Start it again by hand "
                      "(stop, start).",
                      e.attempt, e.firstError.c_str());
        (void)path;
        return;
    }
    int delay = 1;
    // Doubles once per attempt made and stops at the limit, so a large count costs no long loop.
    // With maxDelay 10 the delays are 1, 2, 4, 8, 10, 10: the fifth reaches 16 and is cut to 10.
    for (int i = 0; i < e.attempt && delay < mPolicy.maxDelay; i++) delay *= 2;
    if (delay > mPolicy.maxDelay) delay = mPolicy.maxDelay;
    e.dueUs = now + (int64_t)delay * kUs;
    if (Mess)
        Mess->put(cat.c_str(), TMess::Warning,
                  "The task ended: restarting in %d s, attempt %d (first error: %s).", delay, e.attempt + 1,
                  e.firstError.c_str());
}

// Forgets the attempt count and the first error along with any booked restart, so a later end
// starts again from 1 s. A path without an episode is no error. Takes mM, so it must not be called
// with mM held.
void RestartManager::cancel(const std::string& cntrPath) {
    std::lock_guard<std::mutex> lk(mM);
    mEpisodes.erase(cntrPath);
}

std::string RestartManager::status(const std::string& cntrPath) {
    std::lock_guard<std::mutex> lk(mM);
    auto it = mEpisodes.find(cntrPath);
    if (it == mEpisodes.end()) return "";
    const Episode& e = it->second;
    if (e.gaveUp)
        return TSYS::strMess("Gave up restarting after %d attempts (first error: %s). ", e.attempt,
                             e.firstError.c_str());
    // The restart was made and the task has not been reported ended since: there is nothing to
    // tell.
    if (!e.dueUs) return "";
    // Rounded up, so 1.2 s left shows as 2 s; a moment already past shows as 0.
    int64_t left = (e.dueUs - TSYS::curTime() + kUs - 1) / kUs;
    if (left < 0) left = 0;
    return TSYS::strMess("The task ended: restarting in %lld s, attempt %d (first error: %s). ",
                         (long long)left, e.attempt + 1, e.firstError.c_str());
}

RestartPolicy RestartManager::policy() {
    std::lock_guard<std::mutex> lk(mM);
    return mPolicy;
}

// intField is called only for its range checks, which throw before anything is stored or changed.
// A failed transaction throws as well, so the assignment at the end is not reached. Without a
// store the policy lives in memory only.
void RestartManager::setPolicy(const RestartPolicy& p) {
    intField("MAX_DELAY", std::to_string(p.maxDelay), 1, kMaxDelayMax);
    intField("MAX_ATTEMPTS", std::to_string(p.maxAttempts), 0, kMaxAttemptsMax);
    if (StationStore* st = StationStore::get())
        // Stored first: a policy the store refused is not in force either.
        st->inTransaction([&] {
            st->exec(kCfgCreate);
            // The fixed ID keeps the table at one row, replaced on each save.
            st->exec(
                "INSERT OR REPLACE INTO \"RestartCfg\" (\"ID\", \"ON\", \"MAX_DELAY\", \"MAX_ATTEMPTS\") "
                "VALUES (?,?,?,?)",
                {TVariant("DAQ"), TVariant((long long)p.on), TVariant((long long)p.maxDelay),
                 TVariant((long long)p.maxAttempts)});
        });
    std::lock_guard<std::mutex> lk(mM);
    mPolicy = p;
}

void RestartManager::loadPolicy() {
    RestartPolicy p;
    StationStore* st = StationStore::get();
    try {
        if (st && st->tableExists("RestartCfg")) {
            auto rows = st->query(
                "SELECT \"ON\", \"MAX_DELAY\", \"MAX_ATTEMPTS\" FROM \"RestartCfg\" WHERE \"ID\" = 'DAQ'");
            if (!rows.empty()) {
                p.on = rows[0]["ON"].getI() != 0;
                int64_t d = rows[0]["MAX_DELAY"].getI(), a = rows[0]["MAX_ATTEMPTS"].getI();
                // Each stored number is checked by itself: one out of range leaves that field at
                // its default and the other is still taken.
                if (d >= 1 && d <= kMaxDelayMax) p.maxDelay = (int)d;
                if (a >= 0 && a <= kMaxAttemptsMax) p.maxAttempts = (int)a;
            }
        }
    } catch (TError& e) {
        if (Mess)
            Mess->put("DAQ", TMess::Error, "Reading the restart policy failed, the defaults hold: %s",
                      e.mess.c_str());
    }
    std::lock_guard<std::mutex> lk(mM);
    mPolicy = p;
}

// mTaskOn is set under the lock before the task is created, so two controllers ending together
// cannot both create it. The creation runs without mM, and a failure clears the flag so that the
// next ended task tries again.
void RestartManager::ensureTask() {
    {
        std::lock_guard<std::mutex> lk(mM);
        if (mTaskOn || mStop) return;
        mTaskOn = true;
    }
    try {
        TSYS::taskCreate(kTaskName, 0, task, this);
    } catch (TError& err) {
        std::lock_guard<std::mutex> lk(mM);
        mTaskOn = false;
        if (Mess) Mess->put("DAQ", TMess::Error, "The restart task could not start: %s", err.mess.c_str());
    }
}

void* RestartManager::task(void* arg) {
    RestartManager& m = *static_cast<RestartManager*>(arg);
    while (!m.mStop) {
        // A wake before the due moment does no harm: runDue takes only episodes already due, and
        // the loop then asks for the next moment again.
        TSYS::taskSleepUntil(m.nextDue());
        if (m.mStop) break;
        m.runDue();
    }
    return nullptr;
}

int64_t RestartManager::nextDue() {
    // Restarts run on whole seconds of the host clock: the first whole second at or after the
    // earliest due moment.
    int64_t due = INT64_MAX;
    std::lock_guard<std::mutex> lk(mM);
    for (auto& kv : mEpisodes)
        if (kv.second.dueUs && kv.second.dueUs < due) due = kv.second.dueUs;
    // Nothing is booked, so the task sleeps until woken. This must come before the rounding, which
    // would overflow on INT64_MAX.
    if (due == INT64_MAX) return due;
    // Rounds up: 5200000 gives 6000000. Division truncates towards zero, which is already upwards
    // for a negative moment, hence the second form.
    return due > 0 ? (due + kUs - 1) / kUs * kUs : due / kUs * kUs;
}

// Works in two steps: due episodes are marked and copied under mM, then restarted without it,
// because cancel and the failure branch lock mM themselves.
void RestartManager::runDue() {
    int64_t now = TSYS::curTime();
    std::vector<std::pair<std::string, int>> due;
    {
        std::lock_guard<std::mutex> lk(mM);
        for (auto& kv : mEpisodes)
            if (kv.second.dueUs && kv.second.dueUs <= now) {
                // Marked before the start is tried, so the episode is not picked twice and a task
                // that ends at once finds its attempt already counted.
                kv.second.dueUs = 0;
                kv.second.attempt++;
                kv.second.startedUs = now;
                due.emplace_back(kv.first, kv.second.attempt);
            }
    }
    for (auto& d : due) {
        if (mStop || !SYS) return;
        AutoHD<TCntrNode> node = SYS->nodeAt(d.first, 0, 0, 0, true);
        AutoHD<TController> cntr = node;
        // The controller is gone, so its episode goes too.
        if (cntr.freeStat()) {
            cancel(d.first);
            continue;
        }
        if (Mess) Mess->put(d.first.c_str(), TMess::Notice, "Restarting the task, attempt %d.", d.second);
        try {
            if (!cntr.at().restartTask()) cancel(d.first);  // stopped meanwhile: nothing to do
        } catch (TError& err) {
            // The start itself failed: that is this attempt's end.
            if (Mess)
                Mess->put(d.first.c_str(), TMess::Error, "Restart attempt %d failed: %s", d.second,
                          err.mess.c_str());
            std::lock_guard<std::mutex> lk(mM);
            // Looked up again because the episode may have been cancelled while mM was free; then
            // no further attempt is booked. The delay runs from the failure, not from the start of
            // this pass.
            auto it = mEpisodes.find(d.first);
            if (it != mEpisodes.end()) schedule(d.first, d.first, it->second, TSYS::curTime());
        }
    }
}

// mStop goes up first, so taskEnded and ensureTask add nothing more. mM is released before the
// task is ended, since the task needs it in nextDue and runDue to get to its end. The flags are
// reset last because this object serves the next station of the process too.
void RestartManager::shutdown() {
    bool on;
    {
        std::lock_guard<std::mutex> lk(mM);
        mStop = true;
        on = mTaskOn;
    }
    if (on) {
        try {
            TSYS::taskDestroy(kTaskName, nullptr, 10);
        } catch (TError&) {
        }
    }
    std::lock_guard<std::mutex> lk(mM);
    mEpisodes.clear();
    mTaskOn = false;
    mStop = false;
}

void RestartManager::pageInfo(TCntrNode& node, XMLNode* opt) {
    if (node.ctrMkNode("area", opt, -1, "/restart", "Restart on failure", 0444, "root", "DAQ") &&
        node.ctrMkNode("area", opt, -1, "/restart/cfg", "Policy", 0444, "root", "DAQ")) {
        node.ctrMkNode("fld", opt, -1, "/restart/cfg/ON", "Restart controllers whose task ended by itself",
                       0664, "root", "DAQ", 1, "tp", "bool");
        // The limits shown here and for MAX_ATTEMPTS repeat kMaxDelayMax and kMaxAttemptsMax as
        // text; change them together.
        node.ctrMkNode("fld", opt, -1, "/restart/cfg/MAX_DELAY", "Longest delay between restarts, s", 0664,
                       "root", "DAQ", 3, "tp", "dec", "min", "1", "max", "3600");
        node.ctrMkNode("fld", opt, -1, "/restart/cfg/MAX_ATTEMPTS", "Give up after attempts (0: never)", 0664,
                       "root", "DAQ", 3, "tp", "dec", "min", "0", "max", "1000000");
    }
}

// Returns false for a path or command it does not handle, and true once it has answered. A set
// copies the whole policy, replaces the one field named in the path and passes the copy to
// setPolicy, so the other two keep their values.
bool RestartManager::pageRequest(TCntrNode& node, XMLNode* opt) {
    std::string a = opt->attr("path");
    if (a.compare(0, 13, "/restart/cfg/") != 0) return false;
    std::string f = a.substr(13);
    if (f != "ON" && f != "MAX_DELAY" && f != "MAX_ATTEMPTS") return false;
    RestartPolicy p = policy();
    if (node.ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD)) {
        opt->setText(f == "ON" ? (p.on ? "1" : "0")
                               : std::to_string(f == "MAX_DELAY" ? p.maxDelay : p.maxAttempts));
        return true;
    }
    if (!node.ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR)) return false;
    if (f == "ON") {
        bool v = false;
        if (!pageBool(opt->text(), v))
            throw TError("DAQ",
                         "Field 'ON' wants a boolean: 1 or 0 (also true/false, yes/no, on/off), not '%s'.",
                         opt->text().c_str());
        p.on = v;
    } else if (f == "MAX_DELAY")
        p.maxDelay = (int)intField(f, opt->text(), 1, kMaxDelayMax);
    else
        p.maxAttempts = (int)intField(f, opt->text(), 0, kMaxAttemptsMax);
    setPolicy(p);
    return true;
}

}  // namespace OSCADA
