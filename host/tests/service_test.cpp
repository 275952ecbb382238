// The service room: the settings file, the system station's socket, journal lines and the
// watchdog's decision.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/service.h"

namespace {

namespace fs = std::filesystem;
using namespace daqsvc;

// Checks the helpers that run the host as a system service: reading the settings file, merging it
// with the command line, finding the station's socket, formatting journal lines and deciding when
// to kick the watchdog. Tests that need files use this fixture, which gives each one its own
// temporary folder and removes it afterwards. Several tests change process-wide state, such as
// environment variables or standard error, and put it back or unset it before they end. The
// watchdog tests pass moments in explicitly, so nothing sleeps.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/svc.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the path is returned. A second call with the same name replaces the content.
        std::ofstream(p) << text;
        return p;
    }
    // A bound Unix socket file at `path` (nobody listens; only its kind matters here).
    void makeSocket(const std::string& path) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The structure was zeroed and at most size - 1 bytes are copied, so the path stays
        // terminated; a longer path would be cut.
        strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        // Closing the descriptor does not remove the file that bind created; it stays until
        // TearDown.
        close(fd);
    }
    std::string dir;
    // Option names are listed without dashes, although a file line may write them with dashes, as
    // "--log-level" does below.
    const std::vector<std::string> known{"station", "socket", "log-level"};
};

TEST_F(ServiceTest, ConfigLinesInTheirForms) {
    std::string p = write("a.conf",
                          "# the system station\n"
                          "\n"
                          "station /var/lib/daqhost/station.db\n"
                          "  socket = /run/daqhost/daqhost.sock  \n"
                          "--log-level\t3\n"
                          "station \"/srv/with # and  spaces.db\"\n");
    auto e = readConfig(p, known);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].line, 3);
    EXPECT_EQ(e[0].name, "station");
    EXPECT_EQ(e[0].value, "/var/lib/daqhost/station.db");
    EXPECT_EQ(e[1].line, 4);
    EXPECT_EQ(e[1].value, "/run/daqhost/daqhost.sock");
    EXPECT_EQ(e[2].name, "log-level");
    EXPECT_EQ(e[2].value, "3");
    // Inside quotes, '#' starts no comment and the double space is preserved.
    EXPECT_EQ(e[3].value, "/srv/with # and  spaces.db");
}

TEST_F(ServiceTest, MalformedLineIsNamedWithItsNumber) {
    struct Case {
        const char* line;
        const char* reason;
    };
    const Case cases[] = {
        {"statoin /var/lib/x.db", "unknown option 'statoin'"},
        {"socket", "'socket' needs a value"},
        {"socket =", "'socket' needs a value"},
        {"= /run/x.sock", "a value without an option name"},
        {"station \"/var/lib/x.db", "lacks its closing quote"},
        {"config /etc/other.conf", "unknown option 'config'"},
        {"station /a\x01.db", "a control character"},
    };
    for (const Case& c : cases) {
        std::string p = write("bad.conf", std::string("# comment\nlog-level 2\n") + c.line + "\nsocket /x\n");
        try {
            readConfig(p, known);
            ADD_FAILURE() << "accepted: " << c.line;
        } catch (const ConfigError& e) {
            std::string what = e.what();
            // rfind with position 0 can match only at the start, so this tests that the message
            // begins with "path:3: ".
            EXPECT_EQ(what.rfind(p + ":3: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
}

TEST_F(ServiceTest, UnreadableConfigIsRefused) {
    // A folder is tried besides a missing file because opening one for reading can succeed and
    // fail only at the first read. The message then has the path but no line number.
    for (const std::string& p : {dir + "/missing.conf", dir}) {
        try {
            readConfig(p, known);
            ADD_FAILURE() << "accepted " << p;
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(p + ": ", 0), 0u) << e.what();
        }
    }
}

// The file's options come first, the command line's after them, so a later option (the command
// line's) wins in the station's parser; each word knows where it came from.
TEST_F(ServiceTest, CommandLineComesAfterTheFile) {
    std::string p = write("s.conf", "station /var/lib/a.db\nlog-level 2\n");
    std::vector<std::string> argvS = {"daqhost", "--log-level", "0", "--config", p, "--station", "b.db"};
    std::vector<char*> argv;
    // The pointers refer to the strings in argvS, which must stay unchanged while argv is in use.
    for (auto& a : argvS) argv.push_back(a.data());
    std::vector<std::string> origins;
    auto args = withConfig(int(argv.size()), argv.data(), known, origins);
    // The file's options gain their dashes and stand before those of the command line, and
    // "--config" with its path is gone. Log level 2 is thus followed by 0.
    const std::vector<std::string> want = {"daqhost",     "--station", "/var/lib/a.db", "--log-level", "2",
                                           "--log-level", "0",         "--station",     "b.db"};
    EXPECT_EQ(args, want);
    ASSERT_EQ(origins.size(), want.size());
    EXPECT_EQ(origins[1], p + ":1");
    EXPECT_EQ(origins[4], p + ":2");
    EXPECT_EQ(origins[5], "");
}

TEST_F(ServiceTest, SystemSocketFromConfigOrRunFolder) {
    std::string run = dir + "/run";
    fs::create_directory(run);
    std::string from;
    // Nothing at all.
    EXPECT_EQ(systemSocket(dir + "/none.conf", dir + "/norun", from), "");
    EXPECT_NE(from.find("no folder"), std::string::npos) << from;
    EXPECT_EQ(systemSocket(dir + "/none.conf", run, from), "");
    EXPECT_NE(from.find("no station socket"), std::string::npos) << from;
    // The one socket of the runtime folder.
    makeSocket(run + "/daqhost.sock");
    EXPECT_EQ(systemSocket(dir + "/none.conf", run, from), run + "/daqhost.sock");
    EXPECT_EQ(from, run);
    // The settings file names it: its socket, else its station with .sock.
    std::string c1 = write("c1.conf", "station /var/lib/daqhost/station.db\n");
    // The settings file is preferred although the runtime folder holds a usable socket.
    EXPECT_EQ(systemSocket(c1, run, from), "/var/lib/daqhost/station.db.sock");
    EXPECT_EQ(from, c1);
    // An explicit socket wins over the station, and the unknown line between them does not stop
    // the search.
    std::string c2 = write("c2.conf", "socket /run/elsewhere.sock\nbogus line here\nstation /x.db\n");
    EXPECT_EQ(systemSocket(c2, run, from), "/run/elsewhere.sock");
    // Two sockets and no file: no guess.
    makeSocket(run + "/other.sock");
    EXPECT_EQ(systemSocket(dir + "/none.conf", run, from), "");
    EXPECT_NE(from.find("several"), std::string::npos) << from;
}

TEST(JournalTest, LevelsMapOntoSyslogPriorities) {
    // The scales run in opposite directions, so the priority is 7 minus the level: level 3 gives
    // 4, seen as "<4>" below.
    const int want[8] = {7, 6, 5, 4, 3, 2, 1, 0};  // debug .. emergency
    for (int lev = 0; lev < 8; lev++) EXPECT_EQ(journalPriority(lev), want[lev]) << lev;
    EXPECT_EQ(journalLine(3, "/sub_DAQ/mod_RTMS/cntr_s1", "Disconnected"), "<4>/sub_DAQ/mod_RTMS/cntr_s1: Disconnected\n");
    // One message stays one journal entry.
    EXPECT_EQ(journalLine(4, "daqhost", "two\nlines\r"), "<3>daqhost: two lines \n");
}

// JOURNAL_STREAM counts only when it names this process's standard error.
TEST_F(ServiceTest, JournalOnlyWhenStderrIsTheNamedStream) {
    std::string f = write("err.log", "");
    // Keeps the real standard error so that it can be restored after the redirection.
    int saved = dup(STDERR_FILENO);
    int fd = open(f.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    close(fd);
    struct stat st;
    fstat(STDERR_FILENO, &st);
    // The expected form is "device:inode" of the redirected stream, so it is taken after dup2.
    std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    struct Case {
        const char* value;  // nullptr: unset
        bool journal;
    };
    const Case cases[] = {{nullptr, false}, {"", false}, {"1:2", false}, {"junk", false}, {mine.c_str(), true}};
    std::vector<bool> got;
    for (const Case& c : cases) {
        if (c.value)
            setenv("JOURNAL_STREAM", c.value, 1);
        else
            unsetenv("JOURNAL_STREAM");
        // Results are only collected here and compared once standard error is back.
        got.push_back(stderrIsJournal());
    }
    unsetenv("JOURNAL_STREAM");
    dup2(saved, STDERR_FILENO);
    close(saved);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], cases[i].journal) << (cases[i].value ? cases[i].value : "(unset)");
}

// The watchdog kicks only while the main loop beats within an interval and the probe answers.
TEST(WatchdogTest, KicksOnlyWhileTheStationLives) {
    using namespace std::chrono;
    std::vector<std::string> sent;
    bool probeOk = true;
    // Captures probeOk by reference, so the test can make the probe fail later.
    Watchdog wd(seconds(10), [&](std::string& why) {
        if (!probeOk) why = "no answer";
        return probeOk;
    }, [&](const std::string& s) { sent.push_back(s); });
    auto t0 = Watchdog::Clock::now();
    wd.beat(t0);
    std::string why;
    // 9 s after the beat is within the 10 s interval, so this check kicks; at 11 s it no longer
    // does.
    EXPECT_TRUE(wd.check(t0 + seconds(9), why));
    EXPECT_FALSE(wd.check(t0 + seconds(11), why));  // the main loop is stuck
    EXPECT_NE(why.find("main loop"), std::string::npos) << why;
    // A fresh beat makes the next check only 1 s late, leaving the probe as the sole cause of
    // refusal.
    wd.beat(t0 + seconds(11));
    probeOk = false;  // the socket or the tree is stuck
    EXPECT_FALSE(wd.check(t0 + seconds(12), why));
    EXPECT_EQ(why, "no answer");
    // Three checks but one message: the refused ones send nothing.
    EXPECT_EQ(sent, std::vector<std::string>{"WATCHDOG=1"});
}

TEST(WatchdogTest, IntervalFromTheEnvironment) {
    using namespace std::chrono;
    unsetenv("WATCHDOG_PID");
    setenv("WATCHDOG_USEC", "3000000", 1);
    // The variable is in microseconds, so 3000000 is 3 s; zero below means that no watchdog is
    // requested.
    EXPECT_EQ(Watchdog::requested(), microseconds(3000000));
    setenv("WATCHDOG_PID", "1", 1);  // meant for another process
    EXPECT_EQ(Watchdog::requested(), microseconds(0));
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    EXPECT_EQ(Watchdog::requested(), microseconds(3000000));
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    EXPECT_EQ(Watchdog::requested(), microseconds(0));
}

}  // namespace
