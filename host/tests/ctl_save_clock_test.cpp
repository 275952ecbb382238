// When the station's main loop saves: every period as given, also below a second.
#include <gtest/gtest.h>

#include "save_clock.h"

namespace {

using daqhost::SaveClock;
using std::chrono::milliseconds;

long long waitMs(const SaveClock& c, SaveClock::Clock::time_point now) {
    timespec ts = c.wait(now);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

TEST(SaveClock, SavesEveryPeriodEvenBelowASecond) {
    const auto t0 = SaveClock::Clock::now();
    SaveClock c(0.1, t0);
    EXPECT_EQ(waitMs(c, t0), 100);
    EXPECT_FALSE(c.due(t0 + milliseconds(99)));
    EXPECT_EQ(waitMs(c, t0 + milliseconds(60)), 40);
    EXPECT_TRUE(c.due(t0 + milliseconds(100)));
    EXPECT_FALSE(c.due(t0 + milliseconds(150)));
    EXPECT_TRUE(c.due(t0 + milliseconds(210)));
    EXPECT_EQ(waitMs(c, t0 + milliseconds(400)), 0);  // late: due at once

    // The loop sleeps to the next save and no shorter: a signal ends its wait whenever it comes.
    SaveClock slow(5, t0);
    EXPECT_EQ(waitMs(slow, t0), 5000);
    EXPECT_EQ(waitMs(slow, t0 + milliseconds(3500)), 1500);
    EXPECT_FALSE(slow.due(t0 + milliseconds(4999)));
    EXPECT_TRUE(slow.due(t0 + milliseconds(5000)));
    EXPECT_EQ(waitMs(slow, t0 + milliseconds(5000)), 5000);

    SaveClock never(0, t0);
    EXPECT_EQ(waitMs(never, t0), 24 * 3600 * 1000LL);
    EXPECT_FALSE(never.due(t0 + std::chrono::hours(24)));
}

}  // namespace
