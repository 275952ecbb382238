// Whether the station has room for one more task: the limits a large station reaches first.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "hostint.h"

namespace OSCADA {

namespace {

// Descriptors and memory kept back for the station itself: its stores, the control socket's and
// the web page's connections, its logs.
constexpr long kFdReserve = 64;
constexpr long long kMemReserve = 32ll << 20;
// What one more task needs besides its descriptors: its stack (address space) and, resident,
// its objects and attributes (a few hundred kB for a large controller).
constexpr long long kTaskMem = 1ll << 20;

std::string mb(long long bytes) { return std::to_string(bytes >> 20) + " MB"; }

long openFds() {
    long n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
        n -= 3;  // ".", ".." and the directory's own descriptor
    }
    return n;
}

// A number from the first line of a file ("max" and unreadable files give -1).
long long fileNumber(const std::string& path) {
    std::ifstream f(path);
    std::string v;
    if (!(f >> v) || v == "max") return -1;
    try {
        return std::stoll(v);
    } catch (...) {
        return -1;
    }
}

// The value in kB of a "Key:   N kB" line of a /proc file, in bytes; -1 when absent.
long long procKb(const char* file, const std::string& key) {
    std::ifstream f(file);
    std::string k;
    long long v;
    while (f >> k) {
        if (k == key && f >> v) return v * 1024;
        f.ignore(1 << 12, '\n');
    }
    return -1;
}

// The station's control group (cgroup v2), "" when there is none to read.
std::string cgroupDir() {
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("0::", 0) == 0) return "/sys/fs/cgroup" + line.substr(3);
    return "";
}

}  // namespace

std::string TSYS::taskRoomCheck(int fds) {
    rlimit rl{};
    // Descriptors: the lowest free one at or above the reserve's start is that very number while
    // the station uses fewer (descriptors are handed out lowest first); only then are they
    // counted, since a freed one below may have left a hole.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        long lim = (long)rl.rlim_cur, mark = lim - kFdReserve - fds;
        bool room = mark > 0;
        if (room) {
            int probe = -1;
            for (int fd = 0; fd <= 2 && probe < 0; fd++) probe = fcntl(fd, F_DUPFD_CLOEXEC, mark);
            if (probe < 0) {  // no standard descriptor open: any other to copy from
                int tmp = open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (tmp >= 0) {
                    probe = fcntl(tmp, F_DUPFD_CLOEXEC, mark);
                    close(tmp);
                }
            }
            if (probe >= 0) close(probe);
            room = probe == mark || openFds() + fds + kFdReserve <= lim;
        }
        if (!room)
            return strMess("the station's limit of open descriptors is reached (RLIMIT_NOFILE %ld: %ld open, "
                           "%d more needed, %ld kept for the station); raise the limit (ulimit -n, "
                           "LimitNOFILE= of its service)",
                           lim, openFds(), fds, kFdReserve);
    }
    const long long need = (long long)kTaskStackBytes + kTaskMem + kMemReserve;
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        long long used = procKb("/proc/self/status", "VmSize:");
        if (used >= 0 && used + need > (long long)rl.rlim_cur)
            return strMess("the station's address-space limit is reached (RLIMIT_AS %s, %s in use)",
                           mb(rl.rlim_cur).c_str(), mb(used).c_str());
    }
    std::string cg = cgroupDir();
    if (!cg.empty()) {
        long long max = fileNumber(cg + "/memory.max"), cur = fileNumber(cg + "/memory.current");
        if (max > 0 && cur >= 0 && cur + need > max)
            return strMess("the memory limit of the station's control group is reached (memory.max %s, %s "
                           "in use; MemoryMax= of its service)",
                           mb(max).c_str(), mb(cur).c_str());
    }
    long long avail = procKb("/proc/meminfo", "MemAvailable:");
    if (avail >= 0 && avail < need)
        return strMess("the system's memory is nearly exhausted (%s available)", mb(avail).c_str());
    return "";
}

}  // namespace OSCADA
