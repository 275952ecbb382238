// The station program as a service runs it: its settings file, the owner of its station file,
// readiness and the watchdog on the notify socket, and journal lines on standard error.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "station_process.h"

// The interface version of this build (the station program takes modules of this one only).
#include "oscada/tdaqs.h"
constexpr int DAQ_VERSION = DAQHOST_DAQ_TYPE_VERSION;

namespace {

using namespace stationtest;
namespace fs = std::filesystem;

class ServiceStation : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/svcst-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitExit(pid);
        }
        if (notifyFd >= 0) close(notifyFd);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string conf(const std::string& text) {
        std::string p = dir + "/daqhost.conf";
        std::ofstream(p) << text;
        return p;
    }
    // Runs the station with `args` to its end; its exit code, standard error in `err`.
    int runToEnd(std::vector<std::string> args, std::string& err) {
        args.insert(args.begin(), DAQHOST);
        int rc = waitExit(spawn(args, dir + "/out", dir + "/err"));
        err = readFile(dir + "/err");
        return rc;
    }
    // Waits (bounded, so a broken station fails the test instead of hanging it) for `path`.
    bool waitFor(const std::string& path) {
        for (int i = 0; i < 3000; i++) {
            if (fs::exists(fs::symlink_status(path))) return true;
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    int stop() {
        kill(pid, SIGTERM);
        int rc = waitExit(pid);
        pid = -1;
        return rc;
    }
    // A notify socket as the service manager has one: datagrams of "KEY=VALUE" lines.
    std::string listenNotify() {
        std::string path = dir + "/notify";
        notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        EXPECT_EQ(bind(notifyFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        return path;
    }
    // The next datagram; "" when none comes within a generous bound (a broken station).
    std::string nextNotify() {
        pollfd p{notifyFd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return "";
        char buf[4096];
        ssize_t n = recv(notifyFd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, n) : "";
    }

    std::string dir;
    pid_t pid = -1;
    int notifyFd = -1;
};

// A settings file that cannot be taken stops the start with the file, the line and the reason,
// before anything is created.
TEST_F(ServiceStation, BadSettingsFileRefusesTheStart) {
    struct Case {
        std::string text;
        std::string want;  // after "FILE:"
    };
    const Case cases[] = {
        {"station STATION\nstatoin x.db\n", "2: unknown option 'statoin'"},
        {"# ok\n\nsocket\n", "3: 'socket' needs a value"},
        {"station STATION\nlog-level 9\n", "2: --log-level needs a level 0..7"},
        {"station STATION\nsave-period soon\n", "2: --save-period needs a number of seconds"},
        {"socket-group no-such-group-here\nstation STATION\n", "1: --socket-group: there is no group"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        if (size_t at = text.find("STATION"); at != std::string::npos) text.replace(at, 7, dir + "/s.db");
        std::string p = conf(text);
        std::string err;
        EXPECT_EQ(runToEnd({"--config", p, "--socket", dir + "/s.sock"}, err), 2) << err;
        EXPECT_NE(err.find(p + ":" + c.want), std::string::npos) << err;
        EXPECT_NE(err.find("the station does not start"), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir + "/s.db")) << c.text;
    }
    std::string err;
    EXPECT_EQ(runToEnd({"--config", dir + "/missing.conf"}, err), 2);
    EXPECT_NE(err.find(dir + "/missing.conf: cannot be read"), std::string::npos) << err;
}

// The command line wins over the file; the file's other options still count.
TEST_F(ServiceStation, CommandLineWinsOverTheFile) {
    std::string p = conf("station " + dir + "/file.db\nsocket " + dir + "/file.sock\nmodules " + MODULE_DIR +
                         "\nsocket-group root\nlog-level 4\n");
    pid = spawn({DAQHOST, "--config", p, "--station", dir + "/cmd.db", "--socket", dir + "/cmd.sock"}, dir + "/out",
                dir + "/err");
    ASSERT_TRUE(waitFor(dir + "/cmd.sock")) << readFile(dir + "/err");
    EXPECT_FALSE(fs::exists(dir + "/file.db"));
    EXPECT_FALSE(fs::exists(dir + "/file.sock"));
    struct stat st;
    ASSERT_EQ(lstat((dir + "/cmd.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);  // socket-group from the file
    EXPECT_EQ(st.st_gid, 0u);
    Result r = run(std::string(DAQHOST) + " ctl --socket " + dir + "/cmd.sock list DAQ");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("RTMS"), std::string::npos) << r.out;  // modules from the file
    EXPECT_EQ(stop(), 0);
}

TEST_F(ServiceStation, StationFileOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    std::string db = dir + "/s.db";
    std::ofstream(db) << "";
    ASSERT_EQ(chown(db.c_str(), 65534, 65534), 0);
    std::string err;
    EXPECT_EQ(runToEnd({"--station", db, "--modules", MODULE_DIR}, err), 1);
    EXPECT_NE(err.find("the station file '" + db + "' belongs to the user"), std::string::npos) << err;
    EXPECT_NE(err.find("(uid 65534), not to"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(db + ".sock"));
    EXPECT_EQ(fs::file_size(db), 0u);
}

// Under a service manager: READY=1 once the socket listens, WATCHDOG=1 kicks while the station
// lives, STOPPING=1 at the stop, and the messages on standard error as journal lines.
TEST_F(ServiceStation, ReadyWatchdogAndJournalLines) {
    std::string notifyPath = listenNotify();
    std::string errFile = dir + "/err";
    std::ofstream(errFile) << "";
    struct stat st;
    ASSERT_EQ(stat(errFile.c_str(), &st), 0);
    setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);
    setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    std::string sock = dir + "/s.sock";
    pid = spawn({DAQHOST, "--station", dir + "/s.db", "--socket", sock, "--modules", MODULE_DIR}, dir + "/out", errFile);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("JOURNAL_STREAM");

    std::string first = nextNotify();
    EXPECT_EQ(first.rfind("READY=1\n", 0), 0u) << first;
    struct stat sst;
    EXPECT_EQ(lstat(sock.c_str(), &sst), 0) << "ready before the socket listens";
    EXPECT_EQ(nextNotify(), "WATCHDOG=1");
    EXPECT_EQ(nextNotify(), "WATCHDOG=1");
    kill(pid, SIGTERM);
    std::string m;
    while ((m = nextNotify()) == "WATCHDOG=1") {
    }
    EXPECT_EQ(m, "STOPPING=1");
    EXPECT_EQ(waitExit(pid), 0);
    pid = -1;

    std::string err = readFile(errFile);
    EXPECT_NE(err.find("<6>daqhost: The station runs.\n"), std::string::npos) << err;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') << line;
}

}  // namespace

namespace {

// A module built for another interface version is refused with both versions named; the others
// of the folder load.
TEST_F(ServiceStation, ModuleOfAnotherInterfaceVersionIsRefused) {
    std::string mods = dir + "/mods";
    fs::create_directory(mods);
    fs::copy_file(std::string(MODULE_DIR) + "/bright_module.so", mods + "/bright_module.so");
    fs::copy_file(OTHER_VERSION_MODULE, mods + "/other_version_module.so");
    std::string sock = dir + "/s.sock";
    pid = spawn({DAQHOST, "--station", dir + "/s.db", "--socket", sock, "--modules", mods}, dir + "/out", dir + "/err");
    ASSERT_TRUE(waitFor(sock)) << readFile(dir + "/err");
    Result r = run(std::string(DAQHOST) + " ctl --socket " + sock + " list DAQ");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("Bright"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("OtherIface"), std::string::npos) << r.out;
    EXPECT_EQ(stop(), 0);
    std::string err = readFile(dir + "/err");
    const std::string want = "Module 'OtherIface' of '" + mods + "/other_version_module.so' is built for DAQ type version " +
                             std::to_string(DAQ_VERSION + 1) + ", this station takes " + std::to_string(DAQ_VERSION);
    EXPECT_NE(err.find(want), std::string::npos) << err;
}

}  // namespace

namespace {

// Under the journal, the reason a station refuses to start is an error line, so that
// `journalctl -p err` shows why the service failed.
TEST_F(ServiceStation, RefusalReachesTheJournalAsAnError) {
    std::string p = conf("statoin x.db\n");
    std::string errFile = dir + "/err";
    std::ofstream(errFile) << "";
    struct stat st;
    ASSERT_EQ(stat(errFile.c_str(), &st), 0);
    setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    int rc = waitExit(spawn({DAQHOST, "--config", p}, dir + "/out", errFile));
    unsetenv("JOURNAL_STREAM");
    EXPECT_EQ(rc, 2);
    std::string err = readFile(errFile);
    EXPECT_EQ(err.rfind("<3>daqhost: " + p + ":1: unknown option 'statoin'", 0), 0u) << err;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("<3>", 0), 0u) << line;
}

}  // namespace
