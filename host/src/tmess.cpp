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

    std::lock_guard<std::mutex> lk(mMtx);
    if (level >= mPrintLevel) {
        struct tm tmv;
        localtime_r(&tv.tv_sec, &tmv);
        char tbuf[32];
        strftime(tbuf, sizeof(tbuf), "%Y-%m-%d %H:%M:%S", &tmv);
        fprintf(stderr, "%s.%03d [%d] %s: %s\n", tbuf, (int)(tv.tv_usec / 1000), level, rec.categ.c_str(),
                text.c_str());
    }
    mLog.push_back(std::move(rec));
    while (mLog.size() > mCapacity) mLog.pop_front();
}

void TMess::get(time_t bTm, time_t eTm, std::vector<SRec>& recs, const std::string& category, int8_t level,
                size_t limit) const {
    recs.clear();
    std::lock_guard<std::mutex> lk(mMtx);
    for (const SRec& r : mLog) {
        if (bTm && r.time < bTm) continue;
        if (eTm && r.time > eTm) continue;
        if (r.level < level) continue;
        if (!category.empty() && fnmatch(category.c_str(), r.categ.c_str(), 0) != 0) continue;
        recs.push_back(r);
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
