// LogLimiter: bounds how many message-log lines one source of outside-caused messages (bad
// requests, failed logins) writes, so that whoever can reach the port cannot flood the log. At most
// `burst` lines per `windowUs`; the lines held back are counted and reported in one line when the
// next window opens.
//
// Threads: any; guarded by its own mutex.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

namespace daqweb {

class LogLimiter {
public:
    LogLimiter(const char* category, int burst, int64_t windowUs)
        : mCateg(category), mBurst(burst), mWindow(windowUs) {}
    // Writes the line at `level` unless this window's burst is spent.
    void put(int8_t level, const std::string& text);
    void putArg(int8_t level, const char* fmt, va_list ap);

private:
    const char* mCateg;
    const int mBurst;
    const int64_t mWindow;
    std::mutex mMtx;
    int64_t mStart = 0;      // guarded by mMtx: the current window's start (host clock, us)
    int mUsed = 0;           // guarded by mMtx: lines written in this window
    long long mDropped = 0;  // guarded by mMtx: lines held back in this window
};

}  // namespace daqweb
