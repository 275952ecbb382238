// The service manager's notify socket (systemd's Type=notify): readiness, stopping and the
// watchdog. Without NOTIFY_SOCKET in the environment (a station started by hand) every call
// does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace daqsvc {

// Sends one state ("READY=1\nSTATUS=...", "STOPPING=1", "WATCHDOG=1") to the service manager.
void notify(const std::string& state);

// Kicks the service manager's watchdog while the station's own threads are alive: the main loop
// beats (beat()) at least once a watchdog interval, and the probe (a control request through the
// station's own socket, which takes an I/O thread, a worker and the tree) answers. When either
// fails, no kick goes out, and the service manager restarts the station after the interval.
//
// Threads: beat() from the main loop; check() from the watchdog's own thread (or a test);
// start()/stop() from the owner's thread.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;
    using Probe = std::function<bool(std::string& why)>;
    using Send = std::function<void(const std::string& state)>;

    // The interval the service manager asks for (WATCHDOG_USEC, for this process), 0 when none.
    static std::chrono::microseconds requested();

    Watchdog(std::chrono::microseconds interval, Probe probe, Send send = notify);
    ~Watchdog();  // stops
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    std::chrono::microseconds interval() const { return mInterval; }
    // The main loop's sign of life.
    void beat(Clock::time_point now = Clock::now()) { mLastBeat.store(now.time_since_epoch().count()); }
    // One round: kicks when the last beat is within an interval of `now` and the probe answers.
    // Returns whether it kicked; `why` says what failed otherwise.
    bool check(Clock::time_point now, std::string& why);
    // A thread that runs check() every half interval.
    void start();
    void stop();

private:
    void run();

    const std::chrono::microseconds mInterval;
    const Probe mProbe;
    const Send mSend;
    std::atomic<Clock::rep> mLastBeat;  // the main loop's last beat (time_since_epoch().count())
    bool mFailing = false;             // the watchdog thread only: a failure was reported
    std::mutex mMtx;                   // guards mStop
    std::condition_variable mCv;
    bool mStop = false;
    std::thread mThread;
};

}  // namespace daqsvc
