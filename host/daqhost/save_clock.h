// SaveClock: when the station's main loop saves changed configuration (--save-period). The loop
// waits for a signal at most wait() long, then asks due(). Periods below a second are kept as
// given (0.1 s saves ten times a second); 0 never saves on its own. A signal ends the wait when
// it comes, so the wait is as long as the save allows: the loop wakes for nothing else.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>

namespace daqhost {

class SaveClock {
public:
    using Clock = std::chrono::steady_clock;

    SaveClock(double periodSec, Clock::time_point start)
        : mPeriod(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(periodSec > 0 ? periodSec : 0))),
          mNext(start + mPeriod) {}

    // Until the next save is due (0 when it is due now); a day when the station never saves on
    // its own.
    timespec wait(Clock::time_point now) const {
        auto left = std::chrono::hours(24) + Clock::duration(0);
        if (mPeriod.count() > 0) left = std::clamp<Clock::duration>(mNext - now, Clock::duration(0), left);
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }

    // True when a save is due at `now`; the next one is then a period from now.
    bool due(Clock::time_point now) {
        if (mPeriod.count() <= 0 || now < mNext) return false;
        mNext = now + mPeriod;
        return true;
    }

private:
    Clock::duration mPeriod;
    Clock::time_point mNext;
};

}  // namespace daqhost
