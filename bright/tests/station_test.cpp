// The station program with the brightness module, end to end: the embedded default station's
// lighting controller, its schedule read and replaced through script calls and "/sub/brightness",
// a record edited through the page, and a clean stop on SIGTERM that keeps the change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <oscada/xml.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

constexpr const char* kDefData = "190101371231RO   060190101371231SO   020";
constexpr const char* kNewData = "190101371231HM123050190101371231HM200010";

std::string readFile(const std::string& f) {
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts the program with standard output and error going to files.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int waitExit(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class BrightStationRun : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bright-station-XXXXXX";
        dir = mkdtemp(tmpl);
        sock = dir + "/station.sock";
    }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitExit(pid);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Runs the station until its control socket appears; false when it ended before that.
    bool startStation() {
        pid = spawn({DAQHOST_EXE, "--station", dir + "/station.db", "--modules", MODULE_DIR, "--socket", sock,
                     "--log-level", "4"},
                    dir + "/station.out", dir + "/station.err");
        struct stat st;
        while (stat(sock.c_str(), &st) != 0) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    int stopStation() {
        kill(pid, SIGTERM);
        int rc = waitExit(pid);
        pid = -1;
        return rc;
    }
    // One `daqhost ctl` command; its standard output in `out`.
    int ctl(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), {DAQHOST_EXE, "ctl", "--socket", sock});
        std::string o = dir + "/ctl.out";
        int rc = waitExit(spawn(args, o, dir + "/ctl.err"));
        if (out) *out = readFile(o);
        return rc;
    }

    std::string dir, sock;
    pid_t pid = -1;
};

TEST_F(BrightStationRun, DefaultLightingScheduleReadReplacedAndEditedThroughTheControlInterface) {
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    std::string out;
    const std::string node = "DAQ.Bright.lighting";

    ASSERT_EQ(ctl({"call", node, "getBrightness", "schedule"}, &out), 0);
    EXPECT_EQ(out, std::string(kDefData) + "\n");

    ASSERT_EQ(ctl({"call", node, "setBrightness", "prm_schedule", kNewData}), 0);
    ASSERT_EQ(ctl({"call", node, "getBrightness", "schedule"}, &out), 0);
    EXPECT_EQ(out, std::string(kNewData) + "\n");
    ASSERT_EQ(ctl({"get", node + ".schedule", "/prm/cfg/RESULT"}, &out), 0);
    EXPECT_EQ(out, "20190101;20371231;12:30:00;127\n20190101;20371231;20:00:00;25\n");

    ASSERT_EQ(
        ctl({"raw", "<get node=\"" + node + "\" path=\"/sub/brightness\" prm=\"schedule\" user=\"root\"/>"},
            &out),
        0);
    OSCADA::XMLNode rep;
    rep.load(out);
    EXPECT_EQ(rep.attr("rez"), "0");
    EXPECT_EQ(rep.attr("brightness"), kNewData);

    // Records are edited with the parameter disabled.
    ASSERT_EQ(ctl({"disable", node + ".schedule"}), 0);
    ASSERT_EQ(ctl({"set", node + ".schedule", "/prm/cfg/brght1", "100"}), 0);
    ASSERT_EQ(ctl({"get", node + ".schedule", "/prm/cfg/brght1"}, &out), 0);
    EXPECT_EQ(out, "FF\n");

    EXPECT_EQ(stopStation(), 0) << readFile(dir + "/station.err");
    std::string summary = readFile(dir + "/station.out");
    EXPECT_NE(summary.find("DAQ.Bright.lighting (Street lighting): Started. \n"
                           "    DAQ.Bright.lighting.schedule [enabled]\n"
                           "      DATA: " +
                           std::string(kDefData) + "\n      TWILIGHT:\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("      RESULT:\n        20190101;20371231;"), std::string::npos) << summary;

    // The change was saved at the stop.
    ASSERT_TRUE(startStation()) << readFile(dir + "/station.err");
    ASSERT_EQ(ctl({"call", node, "getBrightness", "schedule"}, &out), 0);
    EXPECT_EQ(out, "190101371231HM123050190101371231HM2000FF\n");
    EXPECT_EQ(stopStation(), 0);
}

}  // namespace
