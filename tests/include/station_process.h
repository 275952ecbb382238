// Running the station program as a process in the tests: a program started with its standard
// output and error in files, its exit code, a shell command with its output, and a fixture that
// runs `daqhost` on a temporary station until its control socket appears and drives it with
// `daqhost ctl`.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace stationtest {

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::string& f) {
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts args[0] with standard output and error going to files (truncated first).
inline pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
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

// Waits for the process to end: its exit status, 128 + the signal that ended it, or -1.
inline int waitExit(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

struct Result {
    int code;
    std::string out;
};

// Runs a command through the shell, capturing standard output and error together.
inline Result run(const std::string& cmd) {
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

// The station program on a fresh station file in a temporary folder, with the control socket at
// dir + "/station.sock"; killed and the folder removed after each test.
class StationProcess : public ::testing::Test {
protected:
    // tmpPrefix: the temporary folder's name before the random part ("/tmp/<name>-").
    // trimCtlOutput: ctl() drops the last line end of the captured output.
    StationProcess(std::string tmpPrefix, std::string exe, std::string moduleDir, bool trimCtlOutput = false)
        : tmpPrefix_(std::move(tmpPrefix)),
          exe_(std::move(exe)),
          moduleDir_(std::move(moduleDir)),
          trimCtlOutput_(trimCtlOutput) {}

    void SetUp() override {
        std::string tmpl = tmpPrefix_ + "XXXXXX";
        dir = mkdtemp(tmpl.data());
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
        pid = spawn({exe_, "--station", dir + "/station.db", "--modules", moduleDir_, "--socket", sock,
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
    // SIGTERM and the station's exit code.
    int stopStation() {
        kill(pid, SIGTERM);
        int rc = waitExit(pid);
        pid = -1;
        return rc;
    }
    // One `daqhost ctl` command; its standard output in `out`.
    int ctl(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), {exe_, "ctl", "--socket", sock});
        std::string o = dir + "/ctl.out";
        int rc = waitExit(spawn(args, o, dir + "/ctl.err"));
        if (out) {
            *out = readFile(o);
            if (trimCtlOutput_ && !out->empty() && out->back() == '\n') out->pop_back();
        }
        return rc;
    }

    std::string dir, sock;
    pid_t pid = -1;

private:
    std::string tmpPrefix_, exe_, moduleDir_;
    bool trimCtlOutput_;
};

// The station program on a fresh station file (dir + "/station.db") in a temporary folder, its
// output appended to dir + "/out.txt" and "/err.txt", driven with `daqhost ctl` through the shell;
// killed and the folder removed after each test.
class ShellStation : public ::testing::Test {
protected:
    ShellStation(std::string tmpPrefix, std::string exe, std::string moduleDir)
        : tmpPrefix_(std::move(tmpPrefix)), exe_(std::move(exe)), moduleDir_(std::move(moduleDir)) {}

    void SetUp() override {
        std::string tmpl = tmpPrefix_ + "XXXXXX";
        dir = mkdtemp(tmpl.data());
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

    // Starts the station (modules from `modules`, or the build's) and waits (bounded) until its
    // control socket is there.
    void start(const std::string& modules = "") {
        const std::string& mods = modules.empty() ? moduleDir_ : modules;
        pid = fork();
        if (pid == 0) {
            if (!freopen((dir + "/out.txt").c_str(), "a", stdout) ||
                !freopen((dir + "/err.txt").c_str(), "a", stderr))
                _exit(127);
            execl(exe_.c_str(), exe_.c_str(), "--station", db.c_str(), "--socket", sock.c_str(), "--modules",
                  mods.c_str(), "--save-period", savePeriod.c_str(), (char*)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 2000; i++) {
            struct stat st;
            if (stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                FAIL() << "the station ended at start:\n" << readFile(dir + "/err.txt");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the station did not open its socket:\n" << readFile(dir + "/err.txt");
    }

    // SIGTERM, and the exit code; -2 for a station that does not end (it is killed at the
    // test's end then; the bound only keeps a wedged station from hanging the test).
    int stop() {
        kill(pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 12000; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -2;
    }

    Result ctl(const std::string& args) { return run(exe_ + " ctl --socket '" + sock + "' " + args); }
    // The station program with other arguments (`daqhost history ...`).
    Result runStation(const std::string& args) { return run(exe_ + " " + args); }

    std::string dir, db, sock;
    std::string savePeriod = "0";
    pid_t pid = -1;

private:
    std::string tmpPrefix_, exe_, moduleDir_;
};

}  // namespace stationtest
