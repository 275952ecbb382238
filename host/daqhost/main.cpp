// daqhost: the station program. `daqhost [--station FILE] [--modules DIR] [--socket PATH]` runs a
// station; `daqhost ctl ...` is the operator's client of a running one.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "archive/archive.h"
#include "centre/centre.h"
#include "ctl/ctl.h"
#include "offline_history.h"
#include "events.h"
#include "hostint.h"
#include "service/service.h"
#include "web/web.h"
#include "save_clock.h"
#include "station_main.h"

using namespace OSCADA;

namespace {

const char* kUsage =
    "Usage: daqhost [--config FILE] [--station FILE] [--modules DIR] [--socket PATH] [--socket-group GROUP]\n"
    "               [--log-level N] [--save-period SEC] [--archive FILE] [--archive-size MB]\n"
    "               [--http ADDR:PORT [--http-users FILE] [--http-cert FILE --http-key FILE]\n"
    "                [--http-host NAME]...]\n"
    "               [--mqtt URL [--mqtt-ca FILE] [--mqtt-auth FILE] [--mqtt-group ID] [--mqtt-node ID] ...]\n"
    "       daqhost ctl [--socket PATH] [--user USER] [--xml] COMMAND ...   (daqhost ctl help)\n"
    "       daqhost history [--archive FILE | --station FILE] NODE.ATTR[,...] [ctl history's options]\n"
    "\n"
    "Runs a data acquisition station: loads every module of the module folder, opens the station\n"
    "database (a new one holds the embedded default station), starts what is stored to start and\n"
    "serves control requests on an owner-only local socket. SIGINT or SIGTERM stops it cleanly.\n"
    "\n"
    "  --config FILE      settings: these options one a line without \"--\" (\"station /var/lib/...\");\n"
    "                     the command line wins over the file\n"
    "  --station FILE     station database (default: station.db in the working folder)\n"
    "  --modules DIR      module folder (default: the modules beside the program)\n"
    "  --socket PATH      control socket (default: the station file with .sock appended)\n"
    "  --socket-group GROUP  members of GROUP may use the control socket too (mode 0660)\n"
    "  --log-level N      lowest message level printed: 0 debug ... 7 emergency (default 1)\n"
    "  --save-period SEC  how often changed configuration is saved (default 5; 0 only at exit)\n"
    "  --archive FILE     the archives (default: the station file with .archive before its extension)\n"
    "  --archive-size MB  the most the archives may take; the oldest values go first (default 0: no\n"
    "                     limit but the age of each archive, a year unless set)\n"
    "  --http ADDR:PORT   also serve the web page and JSON API (ADDR 127.0.0.1 when left out)\n"
    "  --http-users FILE  web logins: lines LOGIN STATION_USER HASH (HASH from openssl passwd -6);\n"
    "                     needed off 127.0.0.1, where without it a one-time token is printed\n"
    "  --http-cert FILE, --http-key FILE  PEM certificate and key: HTTPS (needed off 127.0.0.1)\n"
    "  --http-host NAME   a host name the web page is also reached by (the station answers only\n"
    "                     to the names and addresses it listens on and these)\n";

std::string usageText() { return std::string(kUsage) + daqcentre::centreUsage(); }

std::string exeDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string p = buf;
    size_t s = p.rfind('/');
    return s == std::string::npos ? "." : p.substr(0, s);
}

std::string defaultModuleDir() {
    std::string dir = exeDir();
    for (const char* rel : {"/../modules", "/../lib/daqhost/modules"}) {
        struct stat st;
        if (stat((dir + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir + rel;
    }
    return dir + "/../modules";
}

// The station file's lock: one station per file, whatever their sockets, since a second one would
// never see the first one's changes and would overwrite them at its next save. An advisory lock
// (flock) on the file itself, held for the station's whole life; the kernel drops it when the
// station ends, however it ends. The descriptor stays open until the database is closed: closing
// another descriptor of the file would release SQLite's own locks on it.
class StationLock {
public:
    ~StationLock() {
        if (mFd >= 0) close(mFd);
    }
    // Locks the existing file, or creates it and locks it with `create`. "" on success, else why not.
    std::string take(const std::string& file, bool create) {
        mFd = open(file.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0600);
        if (mFd < 0 && create && errno == EEXIST) mFd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (mFd < 0) return "the station file '" + file + "' cannot be opened: " + strerror(errno);
        if (flock(mFd, LOCK_EX | LOCK_NB) == 0) return "";
        int e = errno;
        close(mFd);
        mFd = -1;
        if (e == EWOULDBLOCK)
            return "the station file '" + file +
                   "' is in use by another station; stop that station first, or "
                   "give this one another file with --station";
        return "the station file '" + file + "' cannot be locked: " + strerror(e);
    }

private:
    int mFd = -1;
};

// Why the control socket could not be served at `path`, or "" when it looks servable: its folder
// exists and is writable, and no station listens there. Checked before anything is created.
std::string socketProblem(const std::string& path) {
    sockaddr_un addr;
    socklen_t alen = 0;
    std::string err;
    if (!ctlio::fillAddr(path, addr, alen, err)) return path + ": " + err;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash ? path.substr(0, slash) : "/");
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "the folder '" + dir + "' of " + path + " does not exist";
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "the folder '" + dir + "' of " + path + " is not writable";
    if (lstat(path.c_str(), &st) != 0) return "";
    if (!S_ISSOCK(st.st_mode)) return path + " exists and is not a socket";
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return "";
    int rc = connect(probe, reinterpret_cast<sockaddr*>(&addr), alen);
    int e = errno;
    close(probe);
    if (rc == 0 || e == EAGAIN || e == EINPROGRESS) return "another station is listening on " + path;
    return "";  // a socket left by a station that is gone: the server replaces it
}

// The watchdog's probe: the station answers a small request through its own socket (an I/O
// thread, a worker and the tree all take part) within the probe's time.
bool stationAnswers(const std::string& sock, std::string& why) {
    try {
        std::string reply = ctlRequest(sock, "<get node=\"DAQ\" path=\"/serv/nodes\" user=\"root\"/>", 5);
        if (reply.find("rez=\"0\"") != std::string::npos) return true;
        why = "the control socket answered with an error: " + reply.substr(0, 200);
    } catch (const std::exception& e) {
        why = e.what();
    }
    return false;
}

int usageError(const std::string& what) {
    std::cerr << "daqhost: " << what << "\n" << usageText();
    return 2;
}

// The options that take a value, as the settings file may give them.
const std::vector<std::string> kValueOptions = {"station",  "modules",      "socket",      "socket-group",
                                                "log-level", "save-period", "archive",     "archive-size",
                                                "http",      "http-users",  "http-cert",   "http-key",
                                                "http-host", "mqtt",        "mqtt-ca",     "mqtt-auth",
                                                "mqtt-group", "mqtt-node",  "mqtt-primary", "mqtt-keepalive",
                                                "mqtt-user", "mqtt-hist-rate", "mqtt-hist-window"};

// Why this process must not run the station on the existing file `path`, or "": a file of
// another user would end up with files of two owners beside it (its socket, its archive, the
// journal files of SQLite) and a station of its real owner that can no longer open them.
std::string foreignOwner(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_uid == geteuid()) return "";
    auto name = [](uid_t uid) {
        passwd* pw = getpwuid(uid);
        return (pw ? std::string(pw->pw_name) + " " : std::string()) + "(uid " + std::to_string(uid) + ")";
    };
    return "the station file '" + path + "' belongs to the user " + name(st.st_uid) + ", not to " +
           name(geteuid()) + " who runs this station; run the station as its owner (for the system "
           "station: the service daqhost.service, user daqhost)";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "ctl") return ctlMain(argc - 1, argv + 1, std::cout, std::cerr);
    if (argc > 1 && std::string(argv[1]) == "history") return offlineHistory(argc - 1, argv + 1);

    // Under systemd, the reasons for refusing to start reach the journal as errors.
    if (daqsvc::stderrIsJournal()) daqsvc::cerrToJournal();

    // The settings file's options first, so that the command line's own win.
    std::vector<std::string> args, origins;
    try {
        args = daqsvc::withConfig(argc, argv, kValueOptions, origins);
    } catch (const daqsvc::ConfigError& e) {
        std::cerr << "daqhost: " << e.what() << "; the station does not start\n";
        return 2;
    }
    std::string station = "station.db", modules, sock, archive;
    double archiveMb = 0;
    int logLevel = 1;
    double savePeriod = 5;
    daqweb::WebSettings web;
    daqcentre::CentreSettings centre;
    std::string centreErr;
    std::string sockGroup;
    gid_t sockGid = 0;
    const int nargs = static_cast<int>(args.size());
    for (int i = 1; i < nargs; i++) {
        std::string a = args[i];
        // A bad value from the settings file is named with its line.
        auto usageError = [&](const std::string& what) {
            return ::usageError(origins[i].empty() ? what : origins[i] + ": " + what + "; the station does not start");
        };
        auto val = [&](const char* name) -> const char* {
            if (i + 1 >= nargs) return nullptr;
            (void)name;
            return args[++i].c_str();
        };
        const char* v = nullptr;
        if (a == "--help" || a == "-h") {
            std::cout << usageText();
            return 0;
        } else if (a == "--station") {
            if (!(v = val("--station"))) return usageError("--station needs a file");
            station = v;
        } else if (a == "--modules") {
            if (!(v = val("--modules"))) return usageError("--modules needs a folder");
            modules = v;
        } else if (a == "--socket") {
            if (!(v = val("--socket"))) return usageError("--socket needs a path");
            sock = v;
        } else if (a == "--socket-group") {
            if (!(v = val("--socket-group")) || !*v) return usageError("--socket-group needs a group");
            group* gr = getgrnam(v);
            if (!gr) return usageError(std::string("--socket-group: there is no group '") + v + "'");
            sockGroup = v;
            sockGid = gr->gr_gid;
        } else if (a == "--log-level") {
            if (!(v = val("--log-level")) || !*v || strspn(v, "0123456789") != strlen(v) || atoi(v) > 7)
                return usageError("--log-level needs a level 0..7");
            logLevel = atoi(v);
        } else if (a == "--archive") {
            if (!(v = val("--archive"))) return usageError("--archive needs a file");
            archive = v;
        } else if (a == "--archive-size") {
            char* end = nullptr;
            if (!(v = val("--archive-size")) || (archiveMb = strtod(v, &end), end == v || *end || archiveMb < 0))
                return usageError("--archive-size needs a number of megabytes");
        } else if (a == "--save-period") {
            char* end = nullptr;
            if (!(v = val("--save-period")) || (savePeriod = strtod(v, &end), end == v || *end || savePeriod < 0))
                return usageError("--save-period needs a number of seconds");
        } else if (a == "--http-host") {
            if (!(v = val("--http-host")) || !*v) return usageError("--http-host needs a host name");
            web.hosts.push_back(v);
        } else if (a == "--http" || a == "--http-users" || a == "--http-cert" || a == "--http-key") {
            if (!(v = val(a.c_str())) || !*v) return usageError(a + " needs a value");
            (a == "--http" ? web.listen : a == "--http-users" ? web.usersFile : a == "--http-cert" ? web.certFile : web.keyFile) = v;
        } else if (a.compare(0, 6, "--mqtt") == 0 && daqcentre::centreOption(a, i + 1 < nargs ? args[i + 1].c_str() : nullptr, centre, centreErr)) {
            if (!centreErr.empty()) return usageError(centreErr);
            i++;
        } else
            return usageError("unknown argument '" + a + "'");
    }
    if (web.listen.empty() &&
        (!web.usersFile.empty() || !web.certFile.empty() || !web.keyFile.empty() || !web.hosts.empty()))
        return usageError("--http-users, --http-cert, --http-key and --http-host go with --http");
    if (modules.empty()) modules = defaultModuleDir();
    if (sock.empty()) sock = station + ".sock";

    // Signals are taken by the main thread alone: block them before any thread starts.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // A station that refuses to start leaves nothing behind: the file of a running station is
    // checked first, the control socket is taken next, and only then is a new station file made.
    bool fresh = access(station.c_str(), F_OK) != 0;
    StationLock lock;
    if (std::string why = foreignOwner(station); !fresh && !why.empty()) {
        std::cerr << "daqhost: " << why << "\n";
        return 1;
    }
    if (!fresh) {
        std::string why = lock.take(station, false);
        if (!why.empty()) {
            std::cerr << "daqhost: " << why << "\n";
            return 1;
        }
    }
    if (std::string why = socketProblem(sock); !why.empty()) {
        std::cerr << "daqhost: the control socket cannot be served: " << why << "\n";
        return 1;
    }
    if (fresh) {
        std::string why = lock.take(station, true);
        if (!why.empty()) {
            std::cerr << "daqhost: " << why << "\n";
            return 1;
        }
    }

    Mess = new TMess();
    Mess->setPrintLevel(logLevel);
    if (daqsvc::stderrIsJournal()) daqsvc::printToJournal();
    auto* sys = new TSYS("station", "Station");

    std::unique_ptr<StationStore> store;
    try {
        store = std::make_unique<StationStore>(station);
    } catch (TError& e) {
        std::cerr << "daqhost: " << e.mess << "\n";
        delete sys;
        return 1;
    }
    StationStore::set(store.get());
    // The archives live in a file of their own: their steady writes never hold up a save of the
    // configuration, and a damaged archive never breaks the station file.
    std::unique_ptr<ArchiveStore> arch;
    try {
        ArchiveStore::Options ao;
        ao.maxSize = int64_t(archiveMb * 1048576);
        ao.replaceDamaged = true;
        arch = std::make_unique<ArchiveStore>(archive.empty() ? ArchiveStore::fileFor(station) : archive, ao);
        ArchiveStore::set(arch.get());
        archCfgLoad();
    } catch (TError& e) {
        Mess->put("Archive", TMess::Error, "The station runs without archives: %s", e.mess.c_str());
    }
    auto* sqlite = new TTypeBD("SQLite");
    sys->db().at().modAdd(sqlite);
    sqlite->open("station", station);
    sys->db().at().setFullDB("SQLite.station");
    sys->special().at().modAdd(new EventsJournal("RAZIDArozov"));

    int nmod = daqhost::loadModules(modules);
    if (!nmod) Mess->put("daqhost", TMess::Warning, "No DAQ module was loaded from '%s'.", modules.c_str());

    // Stored controllers first; then the default part of every module this station has never held.
    stationLoad();
    std::vector<std::string> mods;
    sys->daq().at().modList(mods);
    bool grown = false;
    for (const std::string& m : mods) grown |= daqhost::applyDefaults(sys->daq().at().at(m).at());
    try {
        if (grown || fresh) sys->save();
    } catch (TError& e) {
        Mess->put("daqhost", TMess::Error, "Saving the default station failed: %s", e.mess.c_str());
    }
    // The link to a centre sees the controllers start, so that their births follow their starts.
    std::unique_ptr<daqcentre::Centre> centreLink;
    if (!centre.url.empty()) {
        try {
            centreLink = daqcentre::startCentre(centre, processRequest);
        } catch (std::exception& e) {
            std::cerr << "daqhost: the link to the centre cannot be made: " << e.what() << "\n";
            delete sys;
            return 1;
        }
    }
    stationStart();

    // The socket is served once the station is loaded, so that a client that sees it is answered.
    CtlServer server(sock, processRequest);
    if (!sockGroup.empty()) server.setGroup(sockGid);
    try {
        server.start();
    } catch (std::exception& e) {
        // Checked above, so only a race with another program gets here; a new station file goes.
        std::cerr << "daqhost: the control socket cannot be served: " << e.what() << "\n";
        if (centreLink) centreLink->stop();
        stationStop();
        delete sys;
        StationStore::set(nullptr);
        store.reset();
        if (fresh) unlink(station.c_str());
        return 1;
    }

    std::unique_ptr<daqweb::StationWeb> webServer;
    if (!web.listen.empty()) {
        try {
            webServer = daqweb::startStationWeb(web);
        } catch (std::exception& e) {
            std::cerr << "daqhost: the web page cannot be served: " << e.what() << "\n";
            server.stop();
            if (centreLink) centreLink->stop();
            stationStop();
            delete sys;
            return 1;
        }
    }

    std::cout << "Station on '" << station << "'" << (fresh ? " (new: the embedded default station)" : "") << ", "
              << nmod << " module(s) from '" << modules << "'.\n"
              << "Control socket: " << sock << "   (try: " << argv[0] << " ctl --socket " << sock << " list DAQ)\n";
    if (webServer) std::cout << "Web page: " << webServer->openUrl() << "\n";
    if (centreLink) std::cout << "Centre: " << centre.url << "   (try: " << argv[0] << " ctl --socket " << sock << " mqtt)\n";
    daqhost::printSummary(std::cout);
    std::cout.flush();
    Mess->put("daqhost", TMess::Info, "The station runs.");
    // Ready: the modules are loaded and the socket listens. The watchdog probes through that socket.
    daqsvc::notify("READY=1\nSTATUS=Station on " + station + ", " + std::to_string(nmod) + " module(s)");
    daqsvc::Watchdog watchdog(daqsvc::Watchdog::requested(), [&sock](std::string& why) {
        return stationAnswers(sock, why);
    });
    watchdog.start();

    // Until SIGINT/SIGTERM: save changed configuration now and then.
    daqhost::SaveClock saveClock(savePeriod, daqhost::SaveClock::Clock::now());
    int sig = 0;
    while (true) {
        timespec ts = saveClock.wait(daqhost::SaveClock::Clock::now());
        // Under a watchdog the loop beats at least four times an interval.
        if (auto wd = watchdog.interval(); wd.count() > 0) {
            watchdog.beat();
            auto beat = wd / 4;
            timespec wts{time_t(beat.count() / 1000000), long(beat.count() % 1000000) * 1000};
            if (wts.tv_sec < ts.tv_sec || (wts.tv_sec == ts.tv_sec && wts.tv_nsec < ts.tv_nsec)) ts = wts;
        }
        sig = sigtimedwait(&sigs, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM) break;
        if (saveClock.due(daqhost::SaveClock::Clock::now())) {
            if (sys->isModify()) {
                try {
                    sys->save();
                } catch (TError& e) {
                    Mess->put("daqhost", TMess::Error, "Saving the configuration failed: %s", e.mess.c_str());
                }
            }
        }
    }

    Mess->put("daqhost", TMess::Info, "Signal %d: stopping the station.", sig);
    daqsvc::notify("STOPPING=1");
    watchdog.stop();
    if (webServer) webServer->stop();
    server.stop();
    // The centre's link goes first: what the last passes archive is sent at the next link.
    if (centreLink) centreLink->stop();
    stationStop();
    int rc = 0;
    try {
        sys->save();
    } catch (TError& e) {
        Mess->put("daqhost", TMess::Error, "Saving the configuration failed: %s", e.mess.c_str());
        rc = 1;
    }
    delete sys;
    // Whatever the archives still hold in memory is written now.
    ArchiveStore::set(nullptr);
    arch.reset();
    StationStore::set(nullptr);
    store.reset();
    Mess->put("daqhost", TMess::Info, "The station has stopped.");
    return rc;
}
