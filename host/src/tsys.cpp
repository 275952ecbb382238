// The station root: subsystems, tasks, sleeping and time.
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hostint.h"
#include "restart.h"
#include "util/vformat.h"

namespace OSCADA {

TSYS* SYS = nullptr;

namespace {

int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Task {
    // Set before the thread starts, then only read.
    std::string path;
    int prior = 0;
    void* (*fn)(void*) = nullptr;
    void* arg = nullptr;
    // Assigned and joined under joinM, so the thread is joined exactly once.
    std::mutex joinM;
    pthread_t th{};
    bool joinable = false;
    ~Task() {
        if (joinable) pthread_detach(th);
    }
    void join() {
        if (!joinable) return;
        pthread_join(th, nullptr);
        joinable = false;
    }
    // m guards started, ended, lastWake, lastPass and maxPass; cv signals their change and the
    // stop request to a task asleep in system time.
    std::mutex m;
    std::condition_variable cv;
    bool started = false, ended = false;
    int64_t lastWake = 0;  // steady clock, microseconds
    double lastPass = 0, maxPass = 0;
    // Set (under m) by taskDestroy; read by the task's sleeps without m.
    std::atomic<bool> stopReq{false};
    // Set (under m and gClockM) by taskWake; taken by the task's taskSleepUntil.
    std::atomic<bool> wakeReq{false};
    // Only the task's own thread.
    time_t lastCronWarn = 0;
    uintptr_t stackLow = 0;  // the lowest address of its stack (0: unknown, never trimmed)
    int64_t nextTrim = 0;    // steady clock, microseconds: when trimStack next gives pages back
    // Guarded by gClockM: simClockAdvance waits for this task to sleep again or end.
    bool simPending = false;
};

std::mutex gTasksM;
std::map<std::string, std::shared_ptr<Task>> gTasks;
thread_local Task* tCur = nullptr;

// The simulated clock. gClockM guards gSimSleepers, gSimPending and Task::simPending, and is held
// for every write of gSimOn and gSimUs (atomics, so curTime reads them without it).
struct SimSleeper {
    SimSleeper(int64_t w, Task* t) : wakeUs(w), task(t) {}
    int64_t wakeUs;
    Task* task;  // nullptr for a thread that is not a task
    bool woken = false;
    std::condition_variable cv;
};
std::mutex gClockM;
std::condition_variable gClockCv;  // a pending task slept again or ended
std::atomic<bool> gSimOn{false};
std::atomic<int64_t> gSimUs{0};
std::vector<SimSleeper*> gSimSleepers;
std::vector<Task*> gSimPending;
// How long simClockAdvance waits for a woken task, in real time.
constexpr auto kSimSettle = std::chrono::seconds(2);

// The task no longer keeps simClockAdvance waiting. Caller holds gClockM.
void simSettled(Task* t) {
    if (!t->simPending) return;
    t->simPending = false;
    gSimPending.erase(std::find(gSimPending.begin(), gSimPending.end(), t));
    gClockCv.notify_all();
}

// Waits (bounded) until every pending task has slept again or ended; returns the paths of those
// that did not. Caller holds gClockM through `lk`.
std::vector<std::string> simSettle(std::unique_lock<std::mutex>& lk) {
    std::vector<std::string> late;
    if (gSimPending.empty()) return late;
    gClockCv.wait_for(lk, kSimSettle, [] { return gSimPending.empty(); });
    for (Task* t : gSimPending) {
        t->simPending = false;
        late.push_back(t->path);
    }
    gSimPending.clear();
    return late;
}

// Wakes the simulated sleep of a task asked to stop.
void simWakeTask(Task* t) {
    std::lock_guard<std::mutex> lk(gClockM);
    for (SimSleeper* s : gSimSleepers)
        if (s->task == t) s->cv.notify_all();
}

// The next moment (microseconds since the epoch) after `nowUs` of a period `per` in nanoseconds
// on its grid, or of the cron expression `cron`; -1 when neither is valid, with the reason in `err`.
int64_t nextMoment(int64_t per, const std::string& cron, int64_t nowUs, std::string& err) {
    if (per > 0 && cron.empty()) {
        int64_t nowNs = nowUs * 1000;
        int64_t next = (nowNs / per + 1) * per;
        return (next + 999) / 1000;
    }
    if (!cron.empty() && cronValid(cron, &err)) {
        time_t next = cronNext(cron, (time_t)(nowUs / 1000000));
        return next ? (int64_t)next * 1000000 : nowUs + 60000000;
    }
    if (err.empty()) err = "empty schedule";
    return -1;
}

// A thread's stack keeps every page it ever touched: a deep call once (a name lookup at a
// connect, a message formatted, the archives made at a first value) stays resident for the life
// of the task, a few pages times thousands of tasks. At its shallowest moments (a pass end, a
// sleep) a task gives back the pages below its current depth, at most once a minute; a later
// deep call gets fresh zeroed pages. Not in sanitizer builds: they keep state of their own about
// stack memory.
#ifndef DAQHOST_SANITIZED
constexpr int64_t kStackTrimUs = 60000000;
constexpr uintptr_t kStackKeep = 1024;  // kept below this call's frame: room for madvise's own
#endif

void stackFind(Task* t) {
#ifndef DAQHOST_SANITIZED
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) != 0) return;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&a, &addr, &size) == 0) {
        uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        t->stackLow = (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
    }
    pthread_attr_destroy(&a);
#else
    (void)t;
#endif
}

__attribute__((noinline)) void trimStack(Task* t) {
#ifndef DAQHOST_SANITIZED
    if (!t || !t->stackLow) return;
    int64_t now = steadyUs();
    if (now < t->nextTrim) return;
    t->nextTrim = now + kStackTrimUs;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here < t->stackLow + kStackKeep) return;
    uintptr_t hi = (here - kStackKeep) & ~(page - 1);
    if (hi > t->stackLow) madvise(reinterpret_cast<void*>(t->stackLow), hi - t->stackLow, MADV_DONTNEED);
#else
    (void)t;
#endif
}

// A task's pass ended and it goes to sleep: the pass's length is kept, the stack trimmed.
void passDone(Task* t) {
    trimStack(t);
    if (!t) return;
    std::lock_guard<std::mutex> lk(t->m);
    t->lastPass = (steadyUs() - t->lastWake) / 1e6;
    if (t->lastPass > t->maxPass) t->maxPass = t->lastPass;
}

std::shared_ptr<Task> findTask(const std::string& path) {
    std::lock_guard<std::mutex> lk(gTasksM);
    auto it = gTasks.find(path);
    return it == gTasks.end() ? nullptr : it->second;
}

void taskMain(std::shared_ptr<Task> t);

void* taskThread(void* arg) {
    std::unique_ptr<std::shared_ptr<Task>> t(static_cast<std::shared_ptr<Task>*>(arg));
    taskMain(*t);
    return nullptr;
}

void taskMain(std::shared_ptr<Task> t) {
    tCur = t.get();
    stackFind(t.get());
    std::string nm = t->path.size() > 15 ? t->path.substr(t->path.size() - 15) : t->path;
    pthread_setname_np(pthread_self(), nm.c_str());
    if (t->prior > 0) {
        sched_param sp{};
        sp.sched_priority = std::min(t->prior, sched_get_priority_max(SCHED_RR));
        if (pthread_setschedparam(pthread_self(), SCHED_RR, &sp) != 0 && Mess)
            Mess->put(t->path.c_str(), TMess::Debug,
                      "Real-time priority %d is not allowed here; running at normal "
                      "priority.",
                      t->prior);
    } else if (t->prior < 0) {
        sched_param sp{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp);
    }
    {
        std::lock_guard<std::mutex> lk(t->m);
        t->started = true;
        t->lastWake = steadyUs();
    }
    t->cv.notify_all();
    try {
        t->fn(t->arg);
    } catch (TError& err) {
        if (Mess) Mess->put(err.cat.c_str(), TMess::Error, "Task ended by an error: %s", err.mess.c_str());
    } catch (std::exception& err) {
        if (Mess) Mess->put(t->path.c_str(), TMess::Error, "Task ended by an error: %s", err.what());
    } catch (...) {
        if (Mess) Mess->put(t->path.c_str(), TMess::Error, "Task ended by an unknown error.");
    }
    {
        std::lock_guard<std::mutex> lk(gClockM);
        simSettled(t.get());
    }
    {
        std::lock_guard<std::mutex> lk(t->m);
        t->ended = true;
    }
    t->cv.notify_all();
}

}  // namespace

TSYS::TSYS(const std::string& id, const std::string& name) : mId(id), mName(name) {
    SYS = this;
    // Every task is a thread of its own, and glibc lets threads spread over up to 8 malloc arenas
    // a core, each keeping the memory freed in it for itself: with thousands of controllers that
    // kept memory was a third of the station's. A few arenas are enough for the few cores a
    // station has (MALLOC_ARENA_MAX in the environment decides instead, when set).
    if (!getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 4);
    // Large blocks (the archive writer's lists of every archive, a journal's second of values)
    // come from and go back to the system at once. By default glibc raises this threshold to the
    // size of each large block freed, after which such blocks stay in the arenas as free memory
    // between writes: a fixed threshold keeps them out.
    if (!getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    if (!Mess) Mess = new TMess();
    mSubst = grpAdd("sub_");
    chldAdd(mSubst, new TSecurity());
    chldAdd(mSubst, new TBDS());
    chldAdd(mSubst, new TDAQS());
    chldAdd(mSubst, new TSpecialS());
}

TSYS::~TSYS() {
    // No restart may start a controller while the station takes itself apart.
    RestartManager::get().shutdown();
    for (const char* s : {"DAQ", "Special", "BD", "Security"}) {
        try {
            AutoHD<TSubSYS> sub = AutoHD<TSubSYS>(chldAt(mSubst, s, true));
            if (sub.freeStat()) continue;
            std::vector<std::string> ls;
            sub.at().modList(ls);
            for (auto it = ls.rbegin(); it != ls.rend(); ++it) sub.at().modDel(*it);
            chldDel(mSubst, s);
        } catch (TError& err) {
            if (Mess) Mess->put(err.cat.c_str(), TMess::Error, "%s", err.mess.c_str());
        }
    }
    if (SYS == this) SYS = nullptr;
}

AutoHD<TDAQS> TSYS::daq() const { return chldAt(mSubst, "DAQ"); }
AutoHD<TBDS> TSYS::db() const { return chldAt(mSubst, "BD"); }
AutoHD<TSpecialS> TSYS::special() const { return chldAt(mSubst, "Special"); }
AutoHD<TSecurity> TSYS::security() const { return chldAt(mSubst, "Security"); }

void TSYS::taskCreate(const std::string& path, int priority, void* (*start_routine)(void*), void* arg,
                      int wtm) {
    std::shared_ptr<Task> t;
    {
        std::lock_guard<std::mutex> lk(gTasksM);
        auto it = gTasks.find(path);
        if (it != gTasks.end()) {
            std::shared_ptr<Task> old = it->second;
            std::unique_lock<std::mutex> tl(old->m);
            if (!old->ended) throw TError(path.c_str(), "Task '%s' is already running.", path.c_str());
            tl.unlock();
            {
                std::lock_guard<std::mutex> jl(old->joinM);
                old->join();
            }
            gTasks.erase(it);
        }
        t = std::make_shared<Task>();
        t->path = path;
        t->prior = priority;
        t->fn = start_routine;
        t->arg = arg;
        gTasks[path] = t;
    }
    {
        // Under the simulated clock a new task counts as woken until its first sleep.
        std::lock_guard<std::mutex> lk(gClockM);
        if (gSimOn) {
            t->simPending = true;
            gSimPending.push_back(t.get());
        }
    }
    int rc;
    {
        std::lock_guard<std::mutex> jl(t->joinM);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, TSYS::kTaskStackBytes);
        auto* arg = new std::shared_ptr<Task>(t);
        rc = pthread_create(&t->th, &attr, taskThread, arg);
        pthread_attr_destroy(&attr);
        if (rc == 0)
            t->joinable = true;
        else
            delete arg;
    }
    if (rc != 0) {
        {
            std::lock_guard<std::mutex> lk(gClockM);
            simSettled(t.get());
        }
        {
            std::lock_guard<std::mutex> lk(t->m);
            t->ended = true;
        }
        t->cv.notify_all();
        std::lock_guard<std::mutex> lk(gTasksM);
        auto it = gTasks.find(path);
        if (it != gTasks.end() && it->second == t) gTasks.erase(it);
        if (rc == EAGAIN) {
            rlimit rl{};
            getrlimit(RLIMIT_NPROC, &rl);
            std::string lim = rl.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(rl.rlim_cur);
            throw TError(path.c_str(),
                         "Task '%s' could not be created: the station's limit of threads is reached "
                         "(RLIMIT_NPROC %s, the system's kernel.threads-max, or the memory for a thread).",
                         path.c_str(), lim.c_str());
        }
        throw TError(path.c_str(), "Task '%s' could not be created: %s", path.c_str(), strerror(rc));
    }
    std::unique_lock<std::mutex> lk(t->m);
    if (!t->cv.wait_for(lk, std::chrono::seconds(wtm > 0 ? wtm : 1), [&] { return t->started; }))
        throw TError(path.c_str(), "Task '%s' did not start in %d s.", path.c_str(), wtm);
}

void TSYS::taskDestroy(const std::string& path, std::atomic<bool>* stopFlag, int wtm) {
    std::shared_ptr<Task> t = findTask(path);
    if (!t) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wtm > 0 ? wtm : 1);
    std::unique_lock<std::mutex> lk(t->m);
    while (!t->ended) {
        // Set the flag again and again: a task just starting may clear it once.
        if (stopFlag) *stopFlag = true;
        t->stopReq = true;
        t->cv.notify_all();
        lk.unlock();
        simWakeTask(t.get());
        lk.lock();
        if (t->ended || std::chrono::steady_clock::now() >= deadline) break;
        t->cv.wait_for(lk, std::chrono::milliseconds(10));
    }
    bool ended = t->ended;
    lk.unlock();
    if (!ended) {
        if (Mess)
            Mess->put(path.c_str(), TMess::Error, "Task '%s' did not stop in %d s; it is left running.",
                      path.c_str(), wtm);
        throw TError(path.c_str(), "Task '%s' did not stop in %d s.", path.c_str(), wtm);
    }
    {
        // Another thread destroying the same task joins it first or waits here until it has.
        std::lock_guard<std::mutex> jl(t->joinM);
        t->join();
    }
    std::lock_guard<std::mutex> gl(gTasksM);
    auto it = gTasks.find(path);
    if (it != gTasks.end() && it->second == t) gTasks.erase(it);
}

bool TSYS::taskPresent(const std::string& path) {
    std::shared_ptr<Task> t = findTask(path);
    if (!t) return false;
    std::lock_guard<std::mutex> lk(t->m);
    return !t->ended;
}

void TSYS::taskSleep(int64_t per, const std::string& cron) {
    Task* t = tCur;
    passDone(t);

    std::unique_lock<std::mutex> ck(gClockM);
    int64_t now = curTime();
    std::string err;
    int64_t wakeUs = nextMoment(per, cron, now, err);
    if (wakeUs < 0) {
        // Neither a period nor a valid cron expression: say so (at most once a minute per task)
        // and wait a minute rather than spin.
        time_t tnow = (time_t)(now / 1000000);
        if (Mess && (!t || tnow - t->lastCronWarn >= 60)) {
            Mess->put(t ? t->path.c_str() : "TSYS", TMess::Warning,
                      "Schedule '%s' is neither a period nor a valid cron expression (%s); waiting a minute.",
                      cron.c_str(), err.c_str());
            if (t) t->lastCronWarn = tnow;
        }
        wakeUs = now + 60000000;
    }

    if (gSimOn) {
        SimSleeper s(wakeUs, t);
        if (t) simSettled(t);
        gSimSleepers.push_back(&s);
        s.cv.wait(ck, [&] { return s.woken || !gSimOn || (t && t->stopReq); });
        gSimSleepers.erase(std::find(gSimSleepers.begin(), gSimSleepers.end(), &s));
    } else {
        ck.unlock();
        using clk = std::chrono::system_clock;
        clk::time_point wake{std::chrono::duration_cast<clk::duration>(std::chrono::microseconds(wakeUs))};
        if (t) {
            std::unique_lock<std::mutex> lk(t->m);
            t->cv.wait_until(lk, wake, [t] { return t->stopReq.load(); });
        } else
            std::this_thread::sleep_until(wake);
    }
    if (ck.owns_lock()) ck.unlock();
    if (t) {
        std::lock_guard<std::mutex> lk(t->m);
        t->lastWake = steadyUs();
    }
}

void TSYS::taskSleepUntil(int64_t wakeUs) {
    Task* t = tCur;
    passDone(t);
    auto woken = [t] { return t && (t->stopReq || t->wakeReq); };
    std::unique_lock<std::mutex> ck(gClockM);
    if (!woken() && wakeUs > curTime()) {
        if (gSimOn) {
            SimSleeper s(wakeUs, t);
            if (t) simSettled(t);
            gSimSleepers.push_back(&s);
            s.cv.wait(ck, [&] { return s.woken || !gSimOn || woken(); });
            gSimSleepers.erase(std::find(gSimSleepers.begin(), gSimSleepers.end(), &s));
        } else {
            ck.unlock();
            using clk = std::chrono::system_clock;
            if (t) {
                std::unique_lock<std::mutex> lk(t->m);
                if (wakeUs == INT64_MAX)
                    t->cv.wait(lk, woken);
                else
                    t->cv.wait_until(
                        lk, clk::time_point{std::chrono::duration_cast<clk::duration>(std::chrono::microseconds(wakeUs))},
                        woken);
            } else if (wakeUs != INT64_MAX)
                std::this_thread::sleep_until(
                    clk::time_point{std::chrono::duration_cast<clk::duration>(std::chrono::microseconds(wakeUs))});
        }
    }
    if (ck.owns_lock()) ck.unlock();
    if (t) {
        t->wakeReq = false;
        std::lock_guard<std::mutex> lk(t->m);
        t->lastWake = steadyUs();
    }
}

void TSYS::taskWake(const std::string& path) {
    std::shared_ptr<Task> t = findTask(path);
    if (!t) return;
    {
        std::lock_guard<std::mutex> lk(t->m);
        std::lock_guard<std::mutex> ck(gClockM);
        t->wakeReq = true;
        // Asleep in simulated time: the clock's next advance waits for it to sleep again.
        for (SimSleeper* s : gSimSleepers)
            if (s->task == t.get() && !s->woken) {
                if (!t->simPending) {
                    t->simPending = true;
                    gSimPending.push_back(t.get());
                }
                s->cv.notify_all();
            }
    }
    t->cv.notify_all();
}

void TSYS::taskPassEnd() {
    Task* t = tCur;
    trimStack(t);
    // Only the simulated clock waits for passes: on the system clock a pass end costs nothing
    // (a connected RTMS task ends a dozen passes a message). A task is pending only while the
    // simulated clock runs, and simClockStop clears them all.
    if (!t || !gSimOn) return;
    std::lock_guard<std::mutex> lk(gClockM);
    simSettled(t);
}

double TSYS::taskUtilizTm(const std::string& path, bool max) {
    std::shared_ptr<Task> t = findTask(path);
    if (!t) return 0;
    std::lock_guard<std::mutex> lk(t->m);
    return max ? t->maxPass : t->lastPass;
}

int64_t TSYS::curTime() {
    if (gSimOn) return gSimUs;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

// Seconds of the same clock as curTime: time() reads a coarser clock that lags gettimeofday()
// for a few milliseconds after each whole second, so a module's second (TIME_LOAD, an event's
// time) and the archive's stamp of the same moment would differ by one.
time_t TSYS::sysTm() {
    int64_t us = curTime();
    return time_t(us >= 0 ? us / 1000000 : (us - 999999) / 1000000);
}

time_t TSYS::cron(const std::string& vl, time_t base) { return cronNext(vl, base ? base : sysTm()); }

void TSYS::simClockStart(int64_t startUs) {
    std::lock_guard<std::mutex> lk(gClockM);
    gSimUs = startUs;
    gSimOn = true;
}

void TSYS::simClockAdvance(int64_t us) {
    std::vector<std::string> late;
    {
        std::unique_lock<std::mutex> lk(gClockM);
        if (!gSimOn) return;
        int64_t target = gSimUs + (us > 0 ? us : 0);
        // Step through the moments the sleepers wait for, in order, letting each woken task run
        // its pass at its own moment before time moves on.
        while (true) {
            for (std::string& p : simSettle(lk)) late.push_back(std::move(p));
            if (!gSimOn) return;
            int64_t due = INT64_MAX;
            for (SimSleeper* s : gSimSleepers)
                if (!s->woken && s->wakeUs < due) due = s->wakeUs;
            if (due > target) break;
            if (due > gSimUs) gSimUs = due;
            for (SimSleeper* s : gSimSleepers) {
                if (s->woken || s->wakeUs > gSimUs) continue;
                s->woken = true;
                s->cv.notify_all();
                if (s->task && !s->task->simPending) {
                    s->task->simPending = true;
                    gSimPending.push_back(s->task);
                }
            }
        }
        if (target > gSimUs) gSimUs = target;
    }
    for (const std::string& p : late)
        if (Mess)
            Mess->put(p.c_str(), TMess::Warning,
                      "The task did not sleep again within %d s after the simulated clock woke it.",
                      (int)std::chrono::duration_cast<std::chrono::seconds>(kSimSettle).count());
}

void TSYS::simClockStop() {
    std::lock_guard<std::mutex> lk(gClockM);
    gSimOn = false;
    for (SimSleeper* s : gSimSleepers) {
        s->woken = true;
        s->cv.notify_all();
    }
    for (Task* t : gSimPending) t->simPending = false;
    gSimPending.clear();
    gClockCv.notify_all();
}

bool TSYS::simClockActive() { return gSimOn; }

bool TSYS::simClockAsleep(const std::string& path) {
    std::lock_guard<std::mutex> lk(gClockM);
    for (SimSleeper* s : gSimSleepers)
        if (!s->woken && s->task && s->task->path == path) return true;
    return false;
}

bool TSYS::chkSelDB(const std::string&, bool) { return true; }

std::string TSYS::strMess(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = util::vformat(fmt, ap);
    va_end(ap);
    return out;
}

void TSYS::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        ctrMkNode("oscada_station", opt, -1, "/", "Station: " + mName, 0444);
        if (ctrMkNode("area", opt, -1, "/gen", "Station", 0444)) {
            ctrMkNode("fld", opt, -1, "/gen/id", "Identifier", 0444, "root", "root", 1, "tp", "str");
            ctrMkNode("fld", opt, -1, "/gen/name", "Name", 0444, "root", "root", 1, "tp", "str");
            ctrMkNode("fld", opt, -1, "/gen/db", "Station database", 0444, "root", "root", 1, "tp", "str");
        }
        if (ctrMkNode("area", opt, -1, "/mess", "Messages", 0444))
            ctrMkNode("list", opt, -1, "/mess/view", "Messages", 0444, "root", "root", 1, "tp", "str");
        return;
    }
    std::string a_path = opt->attr("path");
    if (a_path == "/gen/id" && ctrChkNode(opt, "get", 0444))
        opt->setText(mId);
    else if (a_path == "/gen/name" && ctrChkNode(opt, "get", 0444))
        opt->setText(mName);
    else if (a_path == "/gen/db" && ctrChkNode(opt, "get", 0444))
        opt->setText(StationStore::get() ? StationStore::get()->file() : "");
    else if (a_path == "/mess/view" && ctrChkNode(opt, "get", 0444)) {
        std::vector<TMess::SRec> recs;
        int lev = opt->attr("lev").empty() ? 0 : (int)s2i(opt->attr("lev"));
        Mess->get(s2i(opt->attr("tm")), 0, recs, opt->attr("cat"), lev, s2i(opt->attr("limit")));
        for (const TMess::SRec& r : recs)
            opt->childAdd("el")
                ->setAttr("tm", i2s(r.time))
                ->setAttr("utm", i2s(r.utime))
                ->setAttr("lev", i2s(r.level))
                ->setAttr("cat", r.categ)
                ->setText(r.mess);
    } else
        TCntrNode::cntrCmdProc(opt);
}

}  // namespace OSCADA
