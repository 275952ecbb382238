// The notify socket through libsystemd.
#include "notify.h"

#include <systemd/sd-daemon.h>

#include "oscada/tmess.h"

namespace daqsvc {

// The 0 leaves NOTIFY_SOCKET in the environment, so that later calls still find the socket.
void notify(const std::string& state) { sd_notify(0, state.c_str()); }

std::chrono::microseconds Watchdog::requested() {
    uint64_t usec = 0;
    // > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID, when set, is this process.
    if (sd_watchdog_enabled(0, &usec) > 0) return std::chrono::microseconds(usec);
    return std::chrono::microseconds(0);
}

Watchdog::Watchdog(std::chrono::microseconds interval, Probe probe, Send send)
    : mInterval(interval), mProbe(std::move(probe)), mSend(std::move(send)),
      mLastBeat(Clock::now().time_since_epoch().count()) {}

Watchdog::~Watchdog() { stop(); }

// Tests the age of the beat first, so a stalled main loop is reported without running the probe. A
// beat exactly one interval old still passes.
bool Watchdog::check(Clock::time_point now, std::string& why) {
    Clock::time_point last{Clock::duration(mLastBeat.load())};
    if (now - last > mInterval) {
        why = "the main loop has not run for " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count()) + " ms";
        return false;
    }
    if (!mProbe(why)) return false;
    mSend("WATCHDOG=1");
    return true;
}

// Does nothing for a zero interval or while a thread is held. Clearing mStop lets a stopped
// watchdog be started again.
void Watchdog::start() {
    if (mInterval.count() <= 0 || mThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lk(mMtx);
        mStop = false;
    }
    mThread = std::thread(&Watchdog::run, this);
}

void Watchdog::stop() {
    {
        std::lock_guard<std::mutex> lk(mMtx);
        mStop = true;
    }
    mCv.notify_all();
    // Waits out a round in progress, so that no thread uses the members after stop() returns.
    if (mThread.joinable()) mThread.join();
}

void Watchdog::run() {
    std::unique_lock<std::mutex> lk(mMtx);
    // An interval of 30 s gives a round every 15 s; setting mStop ends the wait early.
    while (!mCv.wait_for(lk, mInterval / 2, [this] { return mStop; })) {
        // The probe may take a while: with the lock released, stop() can set mStop during a round.
        lk.unlock();
        std::string why;
        bool kicked = check(Clock::now(), why);
        // Reported once per stretch of failures, so a wedged station does not flood the log.
        if (!kicked && !mFailing && OSCADA::Mess)
            OSCADA::Mess->put("daqhost", OSCADA::TMess::Crit, "The service watchdog is not kicked: %s.", why.c_str());
        else if (kicked && mFailing && OSCADA::Mess)
            OSCADA::Mess->put("daqhost", OSCADA::TMess::Notice, "The service watchdog is kicked again.");
        mFailing = !kicked;
        lk.lock();
    }
}

}  // namespace daqsvc
