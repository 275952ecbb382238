/*
 * Lets log lines through until the window's burst is spent and then only counts them; windows turn
 * over inside put, not on a timer, so a count waits for the next line.
 */
#include "loglimit.h"

#include "hostint.h"
#include "util/vformat.h"

namespace daqweb {

void LogLimiter::put(int8_t level, const std::string& text) {
    if (!OSCADA::Mess) return;
    long long dropped = 0;
    {
        std::lock_guard<std::mutex> lk(mMtx);
        int64_t now = OSCADA::TSYS::curTime();
        // A clock set back also opens a new window; otherwise a spent burst would block lines
        // until the old time was reached again.
        if (now - mStart >= mWindow || now < mStart) {
            dropped = mDropped;
            mStart = now;
            mUsed = 0;
            mDropped = 0;
        }
        if (mUsed >= mBurst) {
            mDropped++;
            return;
        }
        mUsed++;
    }
    if (dropped)
        OSCADA::Mess->put(mCateg, OSCADA::TMess::Notice,
                          "%lld more lines like the ones before were not logged (at most %d in %lld s)",
                          dropped, mBurst, (long long)(mWindow / 1000000));
    OSCADA::Mess->put(mCateg, level, "%s", text.c_str());
}

void LogLimiter::putArg(int8_t level, const char* fmt, va_list ap) { put(level, OSCADA::util::vformat(fmt, ap)); }

}  // namespace daqweb
