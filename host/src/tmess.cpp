// The message log.
#include <fnmatch.h>
#include <sys/time.h>

#include <cstdio>

#include "hostint.h"
#include "i18n.h"
#include "util/vformat.h"

namespace OSCADA {

TMess* Mess = nullptr;

TMess::TMess() {}

void TMess::setCapacity(size_t n) {
    std::lock_guard<std::mutex> lk(mMtx);
    mCapacity = n ? n : 1;
    while (mLog.size() > mCapacity) mLog.pop_front();
    while (mAlarms.size() > mCapacity) mAlarms.pop_front();
}

void TMess::clear() {
    std::lock_guard<std::mutex> lk(mMtx);
    mLog.clear();
    mAlarms.clear();
}

void TMess::setPrinter(std::function<void(const SRec&)> fn) {
    std::lock_guard<std::mutex> lk(mMtx);
    mPrinter = std::move(fn);
}

void TMess::put(const char* categ, int8_t level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    putArg(categ, level, fmt, ap);
    va_end(ap);
}

void TMess::put_(const char* categ, int8_t level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    putArg(categ, level, fmt, ap);
    va_end(ap);
}

void TMess::putArg(const char* categ, int8_t level, const char* fmt, va_list ap) {
    std::string text = util::vformat(fmt, ap);

    if (level < Debug) level = Debug;
    if (level > Emerg) level = Emerg;
    // Stamped by the host clock, so messages agree with the simulated clock of a test.
    int64_t now = TSYS::curTime();
    struct timeval tv{(time_t)(now / 1000000), (suseconds_t)(now % 1000000)};
    SRec rec{tv.tv_sec, (int)tv.tv_usec, categ ? categ : "", level, text};
    SRec dropped;  // declared before the lock: destroyed after it is let go

    std::lock_guard<std::mutex> lk(mMtx);
    if (level >= mPrintLevel && mPrinter) {
        mPrinter(rec);
    } else if (level >= mPrintLevel) {
        struct tm tmv;
        localtime_r(&tv.tv_sec, &tmv);
        char tbuf[32];
        strftime(tbuf, sizeof(tbuf), "%Y-%m-%d %H:%M:%S", &tmv);
        fprintf(stderr, "%s.%03d [%d] %s: %s\n", tbuf, (int)(tv.tv_usec / 1000), level, rec.categ.c_str(),
                text.c_str());
    }
    // Warnings and worse have a log of their own, so that chatter cannot push them out.
    auto& to = level >= Warning ? mAlarms : mLog;
    to.emplace_back(mSeq++, std::move(rec));
    // The oldest record leaves: its texts are freed once the lock is let go (every task writes
    // here, and a free may wait for the allocator).
    if (to.size() > mCapacity) {
        dropped = std::move(to.front().second);
        to.pop_front();
    }
    while (to.size() > mCapacity) to.pop_front();
}

void TMess::get(time_t bTm, time_t eTm, std::vector<SRec>& recs, const std::string& category, int8_t level,
                size_t limit) const {
    recs.clear();
    std::lock_guard<std::mutex> lk(mMtx);
    auto take = [&](const SRec& r) {
        if (bTm && r.time < bTm) return;
        if (eTm && r.time > eTm) return;
        if (r.level < level) return;
        if (!category.empty() && fnmatch(category.c_str(), r.categ.c_str(), 0) != 0) return;
        recs.push_back(r);
    };
    // Both logs are in the order the messages came; merged by their arrival numbers.
    auto a = mLog.begin(), w = mAlarms.begin();
    const bool lowToo = level < Warning;
    while ((lowToo && a != mLog.end()) || w != mAlarms.end()) {
        bool fromLow = lowToo && a != mLog.end() && (w == mAlarms.end() || a->first < w->first);
        take(fromLow ? (a++)->second : (w++)->second);
    }
    if (limit && recs.size() > limit) recs.erase(recs.begin(), recs.end() - limit);
}

std::string TMess::labSecCRON() {
    return "Schedule: a period in seconds (\"1\", \"0.5\") or a cron expression of five fields:\n"
           "minute (0-59), hour (0-23), day of month (1-31), month (1-12), day of week (0-7, 0 and 7 Sunday).\n"
           "A field is \"*\", a number, a range \"a-b\", a list \"a,b,c\", any of them with a step \"/n\".\n"
           "Examples: \"* * * * *\" every minute; \"10 * * * *\" at minute 10 of every hour;\n"
           "\"1 0 * * *\" every day at 00:01; \"0 8-18/2 * * 1-5\" every two hours from 8 to 18 on weekdays.";
}

std::string TMess::labSecCRONsel() { return "1;1e-3;* * * * *;10 * * * *;1 0 * * *;10-20 2 */2 * *"; }

std::string TMess::labTaskPrior() {
    return "Task priority: -1 the lowest (batch), 0 normal, 1..199 real-time priorities where the station may "
           "use them (the higher the sooner).";
}

const char* TMess::I18N(const char* mess, const char* domain) const {
    return i18nText(domain ? domain : "daqhost", mess);
}

}  // namespace OSCADA
