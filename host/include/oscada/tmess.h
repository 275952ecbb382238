// TMess: the station's message log. Every message has a category (normally the node path of its
// source) and a level: 0 debug, 1 info, 2 notice, 3 warning, 4 error, 5 critical, 6 alert,
// 7 emergency. Messages at or above the print level go to standard error with a time stamp;
// all of them go to a bounded in-memory log (the oldest are dropped first) that the control
// interface reads. Warnings and worse are kept apart from the lower levels, each part bounded on
// its own, so a flood of debug or info lines never pushes a warning or an error out. Thread-safe.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace OSCADA {

class TMess {
public:
    enum Type { Debug = 0, Info, Notice, Warning, Error, Crit, Alert, Emerg };

    struct SRec {
        time_t time;
        int utime;  // microseconds within the second
        std::string categ;
        int8_t level;
        std::string mess;
    };

    TMess();

    void put(const char* categ, int8_t level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void put_(const char* categ, int8_t level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
    void putArg(const char* categ, int8_t level, const char* fmt, va_list ap);

    // Messages from `bTm` to `eTm` (seconds; 0 for no bound) of at least `level` whose category
    // matches `category` (shell pattern with * and ?; "" for all), oldest first; at most `limit`
    // (the newest ones) when limit > 0.
    void get(time_t bTm, time_t eTm, std::vector<SRec>& recs, const std::string& category = "",
             int8_t level = 0, size_t limit = 0) const;

    // The lowest level printed to standard error (default 1).
    void setPrintLevel(int8_t lev) { mPrintLevel = lev; }
    int8_t printLevel() const { return mPrintLevel; }
    // Where printed messages go instead of the stamped line on standard error (the station's
    // journal lines when it runs as a service); called under the log's lock, one message at a
    // time, in order. An empty function restores the stamped lines.
    void setPrinter(std::function<void(const SRec&)> fn);
    // How many messages the in-memory log keeps of warnings and worse, and as many of the lower
    // levels (default 10000 each).
    void setCapacity(size_t n);
    // Empties the in-memory log.
    void clear();

    // Texts the pages offer beside schedules and priorities.
    static std::string labSecCRON();
    static std::string labSecCRONsel();
    static std::string labTaskPrior();

    // Translation through the station's own text domain.
    const char* I18N(const char* mess, const char* domain = nullptr) const;

private:
    mutable std::mutex mMtx;
    // Each record with its arrival number, so the two logs merge in the order messages came.
    std::deque<std::pair<uint64_t, SRec>> mLog;     // guarded by mMtx: levels below Warning
    std::deque<std::pair<uint64_t, SRec>> mAlarms;  // guarded by mMtx: Warning and above
    uint64_t mSeq = 0;                              // guarded by mMtx
    size_t mCapacity = 10000;
    int8_t mPrintLevel = 1;
    std::function<void(const SRec&)> mPrinter;  // guarded by mMtx
};

extern TMess* Mess;

}  // namespace OSCADA
