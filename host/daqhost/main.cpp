// daqhost: the station program. `daqhost [--station FILE] [--modules DIR] [--socket PATH]` runs a
// station; `daqhost ctl ...` is the operator's client of a running one.
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "ctl_client.h"
#include "ctl_server.h"
#include "events.h"
#include "hostint.h"
#include "save_clock.h"
#include "station_main.h"

using namespace OSCADA;

namespace {

const char* kUsage =
    "Usage: daqhost [--station FILE] [--modules DIR] [--socket PATH] [--log-level N] [--save-period SEC]\n"
    "       daqhost ctl [--socket PATH] [--user USER] [--xml] COMMAND ...   (daqhost ctl help)\n"
    "\n"
    "Runs a data acquisition station: loads every module of the module folder, opens the station\n"
    "database (a new one holds the embedded default station), starts what is stored to start and\n"
    "serves control requests on an owner-only local socket. SIGINT or SIGTERM stops it cleanly.\n"
    "\n"
    "  --station FILE     station database (default: station.db in the working folder)\n"
    "  --modules DIR      module folder (default: the modules beside the program)\n"
    "  --socket PATH      control socket (default: the station file with .sock appended)\n"
    "  --log-level N      lowest message level printed: 0 debug ... 7 emergency (default 1)\n"
    "  --save-period SEC  how often changed configuration is saved (default 5; 0 only at exit)\n";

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

int usageError(const std::string& what) {
    std::cerr << "daqhost: " << what << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "ctl") return ctlMain(argc - 1, argv + 1, std::cout, std::cerr);

    std::string station = "station.db", modules, sock;
    int logLevel = 1;
    double savePeriod = 5;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&](const char* name) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        const char* v = nullptr;
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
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
        } else if (a == "--log-level") {
            if (!(v = val("--log-level")) || !*v || strspn(v, "0123456789") != strlen(v) || atoi(v) > 7)
                return usageError("--log-level needs a level 0..7");
            logLevel = atoi(v);
        } else if (a == "--save-period") {
            char* end = nullptr;
            if (!(v = val("--save-period")) || (savePeriod = strtod(v, &end), end == v || *end || savePeriod < 0))
                return usageError("--save-period needs a number of seconds");
        } else
            return usageError("unknown argument '" + a + "'");
    }
    if (modules.empty()) modules = defaultModuleDir();
    if (sock.empty()) sock = station + ".sock";

    // Signals are taken by the main thread alone: block them before any thread starts.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Mess = new TMess();
    Mess->setPrintLevel(logLevel);
    auto* sys = new TSYS("station", "Station");

    bool fresh = access(station.c_str(), F_OK) != 0;
    std::unique_ptr<StationStore> store;
    try {
        store = std::make_unique<StationStore>(station);
    } catch (TError& e) {
        std::cerr << "daqhost: " << e.mess << "\n";
        delete sys;
        return 1;
    }
    StationStore::set(store.get());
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
    stationStart();

    CtlServer server(sock, processRequest);
    try {
        server.start();
    } catch (std::exception& e) {
        std::cerr << "daqhost: the control socket cannot be served: " << e.what() << "\n";
        stationStop();
        delete sys;
        return 1;
    }

    std::cout << "Station on '" << station << "'" << (fresh ? " (new: the embedded default station)" : "") << ", "
              << nmod << " module(s) from '" << modules << "'.\n"
              << "Control socket: " << sock << "   (try: " << argv[0] << " ctl --socket " << sock << " list DAQ)\n";
    daqhost::printSummary(std::cout);
    std::cout.flush();
    Mess->put("daqhost", TMess::Info, "The station runs.");

    // Until SIGINT/SIGTERM: save changed configuration now and then.
    daqhost::SaveClock saveClock(savePeriod, daqhost::SaveClock::Clock::now());
    int sig = 0;
    while (true) {
        timespec ts = saveClock.wait(daqhost::SaveClock::Clock::now());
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
    server.stop();
    stationStop();
    int rc = 0;
    try {
        sys->save();
    } catch (TError& e) {
        Mess->put("daqhost", TMess::Error, "Saving the configuration failed: %s", e.mess.c_str());
        rc = 1;
    }
    delete sys;
    StationStore::set(nullptr);
    store.reset();
    Mess->put("daqhost", TMess::Info, "The station has stopped.");
    return rc;
}
