// The station root: subsystems, tasks, sleeping and time.
#include <pthread.h>
#include <sched.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <thread>

#include "hostint.h"
#include "util/vformat.h"

namespace OSCADA {

TSYS* SYS = nullptr;

namespace {

struct Task {
    std::string path;
    int prior = 0;
    void* (*fn)(void*) = nullptr;
    void* arg = nullptr;
    std::thread th;
    std::mutex m;
    std::condition_variable cv;
    bool started = false, ended = false, stopReq = false;
    int64_t lastWake = 0;
    double lastPass = 0, maxPass = 0;
    time_t lastCronWarn = 0;
};

std::mutex gTasksM;
std::map<std::string, std::shared_ptr<Task>> gTasks;
thread_local Task* tCur = nullptr;

std::shared_ptr<Task> findTask(const std::string& path) {
    std::lock_guard<std::mutex> lk(gTasksM);
    auto it = gTasks.find(path);
    return it == gTasks.end() ? nullptr : it->second;
}

void taskMain(std::shared_ptr<Task> t) {
    tCur = t.get();
    std::string nm = t->path.size() > 15 ? t->path.substr(t->path.size() - 15) : t->path;
    pthread_setname_np(pthread_self(), nm.c_str());
    if (t->prior > 0) {
        sched_param sp{};
        sp.sched_priority = std::min(t->prior, sched_get_priority_max(SCHED_RR));
        if (pthread_setschedparam(pthread_self(), SCHED_RR, &sp) != 0 && Mess)
            Mess->put(t->path.c_str(), TMess::Debug, "Real-time priority %d is not allowed here; running at normal "
                      "priority.", t->prior);
    } else if (t->prior < 0) {
        sched_param sp{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp);
    }
    {
        std::lock_guard<std::mutex> lk(t->m);
        t->started = true;
        t->lastWake = TSYS::curTime();
    }
    t->cv.notify_all();
    try {
        t->fn(t->arg);
    } catch (TError& err) {
        if (Mess) Mess->put(err.cat.c_str(), TMess::Error, "Task ended by an error: %s", err.mess.c_str());
    } catch (std::exception& err) {
        if (Mess) Mess->put(t->path.c_str(), TMess::Error, "Task ended by an error: %s", err.what());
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
    if (!Mess) Mess = new TMess();
    mSubst = grpAdd("sub_");
    chldAdd(mSubst, new TSecurity());
    chldAdd(mSubst, new TBDS());
    chldAdd(mSubst, new TDAQS());
    chldAdd(mSubst, new TSpecialS());
}

TSYS::~TSYS() {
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

void TSYS::taskCreate(const std::string& path, int priority, void* (*start_routine)(void*), void* arg, int wtm) {
    std::shared_ptr<Task> t;
    {
        std::lock_guard<std::mutex> lk(gTasksM);
        auto it = gTasks.find(path);
        if (it != gTasks.end()) {
            std::shared_ptr<Task> old = it->second;
            std::unique_lock<std::mutex> tl(old->m);
            if (!old->ended) throw TError(path.c_str(), "Task '%s' is already running.", path.c_str());
            tl.unlock();
            if (old->th.joinable()) old->th.join();
            gTasks.erase(it);
        }
        t = std::make_shared<Task>();
        t->path = path;
        t->prior = priority;
        t->fn = start_routine;
        t->arg = arg;
        gTasks[path] = t;
    }
    try {
        t->th = std::thread(taskMain, t);
    } catch (std::exception& err) {
        std::lock_guard<std::mutex> lk(gTasksM);
        gTasks.erase(path);
        throw TError(path.c_str(), "Task '%s' could not be created: %s", path.c_str(), err.what());
    }
    std::unique_lock<std::mutex> lk(t->m);
    if (!t->cv.wait_for(lk, std::chrono::seconds(wtm > 0 ? wtm : 1), [&] { return t->started; }))
        throw TError(path.c_str(), "Task '%s' did not start in %d s.", path.c_str(), wtm);
}

void TSYS::taskDestroy(const std::string& path, bool* stopFlag, int wtm) {
    std::shared_ptr<Task> t = findTask(path);
    if (!t) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wtm > 0 ? wtm : 1);
    std::unique_lock<std::mutex> lk(t->m);
    while (!t->ended) {
        // Set the flag again and again: a task just starting may clear it once.
        if (stopFlag) *stopFlag = true;
        t->stopReq = true;
        t->cv.notify_all();
        if (std::chrono::steady_clock::now() >= deadline) break;
        t->cv.wait_for(lk, std::chrono::milliseconds(10));
    }
    bool ended = t->ended;
    lk.unlock();
    if (!ended) {
        if (Mess) Mess->put(path.c_str(), TMess::Error, "Task '%s' did not stop in %d s; it is left running.",
                            path.c_str(), wtm);
        throw TError(path.c_str(), "Task '%s' did not stop in %d s.", path.c_str(), wtm);
    }
    if (t->th.joinable()) t->th.join();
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
    int64_t now = curTime();
    if (t) {
        std::lock_guard<std::mutex> lk(t->m);
        t->lastPass = (now - t->lastWake) / 1e6;
        if (t->lastPass > t->maxPass) t->maxPass = t->lastPass;
    }

    using clk = std::chrono::system_clock;
    clk::time_point wake;
    std::string err;
    if (per > 0 && cron.empty()) {
        int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count();
        int64_t next = (nowNs / per + 1) * per;
        wake = clk::time_point(std::chrono::duration_cast<clk::duration>(std::chrono::nanoseconds(next)));
    } else if (!cron.empty() && cronValid(cron, &err)) {
        time_t next = cronNext(cron, time(nullptr));
        wake = next ? clk::from_time_t(next) : clk::now() + std::chrono::minutes(1);
    } else {
        // Neither a period nor a valid cron expression: say so (at most once a minute per task)
        // and wait a minute rather than spin.
        if (err.empty()) err = "empty schedule";
        time_t tnow = time(nullptr);
        if (Mess && (!t || tnow - t->lastCronWarn >= 60)) {
            Mess->put(t ? t->path.c_str() : "TSYS", TMess::Warning,
                      "Schedule '%s' is neither a period nor a valid cron expression (%s); waiting a minute.",
                      cron.c_str(), err.c_str());
            if (t) t->lastCronWarn = tnow;
        }
        wake = clk::now() + std::chrono::minutes(1);
    }

    if (t) {
        std::unique_lock<std::mutex> lk(t->m);
        t->cv.wait_until(lk, wake, [t] { return t->stopReq; });
        t->lastWake = curTime();
    } else
        std::this_thread::sleep_until(wake);
}

double TSYS::taskUtilizTm(const std::string& path, bool max) {
    std::shared_ptr<Task> t = findTask(path);
    if (!t) return 0;
    std::lock_guard<std::mutex> lk(t->m);
    return max ? t->maxPass : t->lastPass;
}

int64_t TSYS::curTime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

time_t TSYS::sysTm() { return time(nullptr); }

time_t TSYS::cron(const std::string& vl, time_t base) { return cronNext(vl, base ? base : time(nullptr)); }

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
