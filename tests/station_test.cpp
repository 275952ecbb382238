// The station program as an operator runs it: `daqhost` on a temporary station, driven with
// `daqhost ctl`, stopped with SIGTERM, and started again on what it saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Result {
    int code;
    std::string out;
};

// Runs a command through the shell, capturing standard output and error together.
Result run(const std::string& cmd) {
    Result r{-1, ""};
    FILE* f = popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) r.out.append(buf, n);
    int st = pclose(f);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string slurp(const std::string& f) {
    std::ifstream in(f);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Station : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/daqhost-station-XXXXXX";
        dir = mkdtemp(tmpl);
        db = dir + "/station.db";
        sock = dir + "/station.sock";
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        run("rm -rf '" + dir + "'");
    }

    // Starts the station and waits (bounded) until its control socket is there.
    void start(const std::string& modules = MODULE_DIR) {
        pid = fork();
        if (pid == 0) {
            freopen((dir + "/out.txt").c_str(), "a", stdout);
            freopen((dir + "/err.txt").c_str(), "a", stderr);
            execl(DAQHOST, DAQHOST, "--station", db.c_str(), "--socket", sock.c_str(), "--modules", modules.c_str(),
                  "--save-period", "0", (char*)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 2000; i++) {
            struct stat st;
            if (stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                FAIL() << "the station ended at start:\n" << slurp(dir + "/err.txt");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the station did not open its socket:\n" << slurp(dir + "/err.txt");
    }

    // SIGTERM, and the exit code.
    int stop() {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Result ctl(const std::string& args) { return run(std::string(DAQHOST) + " ctl --socket '" + sock + "' " + args); }

    std::string dir, db, sock;
    pid_t pid = -1;
};

TEST_F(Station, OperatorConfiguresRunsAndStopsControllers) {
    start();
    // The summary is printed while the socket already serves.
    for (int i = 0; i < 500 && slurp(dir + "/out.txt").find("DAQ.RTMS.sensor1") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(slurp(dir + "/out.txt").find("DAQ.RTMS.sensor1"), std::string::npos);

    Result r = ctl("list DAQ");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("RTMS"), std::string::npos) << r.out;

    EXPECT_EQ(ctl("add DAQ.RTMS c2 Second").code, 0);
    EXPECT_EQ(ctl("set DAQ.RTMS.c2 /cntr/cfg/SCHEDULE 0.5").code, 0);
    EXPECT_EQ(ctl("get DAQ.RTMS.c2 /cntr/cfg/PRM_BD").out, "RTMSPrm_c2\n");
    r = ctl("start DAQ.RTMS.c2");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("None enabled parametrs!"), std::string::npos) << r.out;

    EXPECT_EQ(ctl("add DAQ.RTMS.c2 p1 'Zone one'").code, 0);
    EXPECT_EQ(ctl("enable DAQ.RTMS.c2.p1").code, 0);
    EXPECT_EQ(ctl("start DAQ.RTMS.c2").code, 0);
    r = ctl("get DAQ.RTMS.c2 /cntr/st/status");
    EXPECT_NE(r.out.find("Calculation with the period: 500ms. "), std::string::npos) << r.out;
    r = ctl("call DAQ.RTMS.c2 status");
    EXPECT_NE(r.out.find("Started. "), std::string::npos) << r.out;

    // Mistakes get clear answers and the station goes on.
    r = ctl("disable DAQ.RTMS.c2.p1");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Controller is started."), std::string::npos) << r.out;
    r = ctl("get DAQ.RTMS.nothere /cntr/st/status");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("not present"), std::string::npos) << r.out;
    r = ctl("--user user set DAQ.RTMS.c2 /cntr/cfg/NAME x");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << r.out;
    r = ctl("raw '<get node=\"DAQ\" path='");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Malformed request"), std::string::npos) << r.out;
    std::ofstream(dir + "/big.xml") << "<get node=\"DAQ\" path=\"/serv/nodes\">" << std::string(2 << 20, 'x')
                                    << "</get>";
    r = ctl("raw - < '" + dir + "/big.xml'");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.out.find("request too large"), std::string::npos) << r.out.substr(0, 300);
    r = ctl("call DAQ.RTMS.c2 nosuch 5 five");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Function 'nosuch' is not present."), std::string::npos) << r.out;

    r = ctl("messages --level 1");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("The station runs."), std::string::npos) << r.out;

    EXPECT_EQ(stop(), 0);
    EXPECT_NE(slurp(dir + "/err.txt").find("The station has stopped."), std::string::npos);

    // Started again, the station comes back as it was left: c2 started with its parameter.
    start();
    r = ctl("get DAQ.RTMS.c2 /cntr/st/status");
    EXPECT_NE(r.out.find("Started. "), std::string::npos) << r.out << slurp(dir + "/err.txt");
    EXPECT_EQ(ctl("get DAQ.RTMS.c2 /cntr/cfg/NAME").out, "Second\n");
    EXPECT_EQ(ctl("stop DAQ.RTMS.c2").code, 0);
    EXPECT_EQ(ctl("del DAQ.RTMS.c2").code, 0);
    EXPECT_EQ(stop(), 0);
    Result rows = run("sqlite3 '" + db + "' 'SELECT ID FROM DAQ_RTMS ORDER BY ID'");
    EXPECT_EQ(rows.out, "sensor1\n");
}

TEST_F(Station, BadModuleFilesAreSkippedAndABadDatabaseIsRefused) {
    std::string mods = dir + "/mods";
    run("mkdir -p '" + mods + "' && cp '" + std::string(MODULE_DIR) + "/rtms_module.so' '" + mods +
        "/' && echo junk > '" + mods + "/junk.so' && cp /bin/true '" + mods + "/notmodule.so'");
    start(mods);
    EXPECT_EQ(ctl("list DAQ").code, 0);
    std::string err = slurp(dir + "/err.txt");
    EXPECT_NE(err.find("junk.so' cannot be loaded"), std::string::npos) << err;
    EXPECT_NE(err.find("RTMS"), std::string::npos) << err;
    EXPECT_EQ(stop(), 0);

    std::ofstream(db, std::ios::trunc) << "this is no database, and it must survive\n";
    Result r = run(std::string(DAQHOST) + " --station '" + db + "' --socket '" + sock + "' --modules '" + mods + "'");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("not a usable station database"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(db), "this is no database, and it must survive\n");
}

}  // namespace
