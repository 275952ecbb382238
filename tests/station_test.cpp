// The station program as an operator runs it: `daqhost` on a temporary station, driven with
// `daqhost ctl`, stopped with SIGTERM, and started again on what it saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "station_process.h"

namespace {

using stationtest::Result;
using stationtest::run;

using stationtest::readFile;

class Station : public stationtest::ShellStation {
protected:
    Station() : ShellStation("/tmp/daqhost-station-", DAQHOST, MODULE_DIR) {}
};

TEST_F(Station, OperatorConfiguresRunsAndStopsControllers) {
    start();
    // The summary is printed while the socket already serves.
    for (int i = 0; i < 500 && readFile(dir + "/out.txt").find("DAQ.RTMS.sensor1") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(readFile(dir + "/out.txt").find("DAQ.RTMS.sensor1"), std::string::npos);
    // A new station file and its archive are the owner's alone, like the socket.
    for (const std::string& f : {db, dir + "/station.archive.db"}) {
        struct stat sb;
        ASSERT_EQ(stat(f.c_str(), &sb), 0) << f;
        EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
    }

    Result r = ctl("list DAQ");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("RTMS"), std::string::npos) << r.out;

    EXPECT_EQ(ctl("add DAQ.RTMS c2 Second").code, 0);
    EXPECT_EQ(ctl("set DAQ.RTMS.c2 /cntr/cfg/SCHEDULE 0.5").code, 0);
    EXPECT_EQ(ctl("get DAQ.RTMS.c2 /cntr/cfg/PRM_BD").out, "RTMSPrm_c2\n");
    // An RTMS controller builds its parameters itself when it is enabled.
    EXPECT_EQ(ctl("start DAQ.RTMS.c2").code, 0);
    EXPECT_NE(ctl("list DAQ.RTMS.c2").out.find("ZONE1"), std::string::npos);
    r = ctl("get DAQ.RTMS.c2 /cntr/st/status");
    EXPECT_NE(r.out.find("Calculation with the period: 500ms. "), std::string::npos) << r.out;
    r = ctl("call DAQ.RTMS.c2 status");
    EXPECT_NE(r.out.find("Started. "), std::string::npos) << r.out;

    // Mistakes get clear answers and the station goes on.
    r = ctl("disable DAQ.RTMS.c2.ZONE1");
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
    EXPECT_NE(readFile(dir + "/err.txt").find("The station has stopped."), std::string::npos);

    // Started again, the station comes back as it was left: c2 started.
    start();
    r = ctl("get DAQ.RTMS.c2 /cntr/st/status");
    EXPECT_NE(r.out.find("Started. "), std::string::npos) << r.out << readFile(dir + "/err.txt");
    EXPECT_EQ(ctl("get DAQ.RTMS.c2 /cntr/cfg/NAME").out, "Second\n");
    EXPECT_EQ(ctl("stop DAQ.RTMS.c2").code, 0);
    EXPECT_EQ(ctl("del DAQ.RTMS.c2").code, 0);
    EXPECT_EQ(stop(), 0);
    Result rows = run("sqlite3 '" + db + "' 'SELECT ID FROM DAQ_RTMS ORDER BY ID'");
    EXPECT_EQ(rows.out, "emulated\nsensor1\n");
}

TEST_F(Station, BadModuleFilesAreSkippedAndABadDatabaseIsRefused) {
    std::string mods = dir + "/mods";
    run("mkdir -p '" + mods + "' && cp '" + std::string(MODULE_DIR) + "/rtms_module.so' '" + mods +
        "/' && echo junk > '" + mods + "/junk.so' && cp /bin/true '" + mods + "/notmodule.so'");
    start(mods);
    EXPECT_EQ(ctl("list DAQ").code, 0);
    std::string err = readFile(dir + "/err.txt");
    EXPECT_NE(err.find("junk.so' cannot be loaded"), std::string::npos) << err;
    EXPECT_NE(err.find("RTMS"), std::string::npos) << err;
    EXPECT_EQ(stop(), 0);

    std::ofstream(db, std::ios::trunc) << "this is no database, and it must survive\n";
    Result r = run(std::string(DAQHOST) + " --station '" + db + "' --socket '" + sock + "' --modules '" +
                   mods + "'");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("not a usable station database"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(db), "this is no database, and it must survive\n");
}

// Several operators at once on the same and on different controllers, while the station saves
// on its own: it keeps answering, ends cleanly on SIGTERM, and every controller is stored in a
// state that one of them asked for and that it really was in.
TEST_F(Station, ConcurrentOperatorsLeaveAStateOneOfThemAskedFor) {
    savePeriod = "0.05";
    start();
    const int operators = 8, opsEach = 40;
    std::vector<std::string> cntrs = {"lighting"};
    for (int i = 0; i < operators; i++) {
        std::string id = "op" + std::to_string(i);
        ASSERT_EQ(ctl("add DAQ.Bright " + id).code, 0);
        cntrs.push_back(id);
    }
    // What was asked of each controller (the default controller starts out started, the new
    // ones disabled).
    std::mutex mu;
    std::map<std::string, std::set<std::string>> asked;
    asked["lighting"].insert("start");
    for (int i = 0; i < operators; i++) asked["op" + std::to_string(i)].insert("disable");
    std::vector<std::string> failures;

    std::vector<std::thread> ths;
    for (int op = 0; op < operators; op++)
        ths.emplace_back([&, op] {
            std::mt19937 rnd(op + 1);
            bool tmpAdded = false, prmAdded = false;
            for (int n = 0; n < opsEach; n++) {
                std::string c = rnd() % 2 ? "lighting" : "op" + std::to_string(op);
                std::string node = "DAQ.Bright." + c, args;
                static const char* states[] = {"start", "stop", "enable", "disable"};
                // Half of it starting and stopping, the rest everything else.
                int what = rnd() % 2 ? rnd() % 2 : 2 + rnd() % 6;
                if (what < 4) {
                    std::lock_guard<std::mutex> lk(mu);
                    asked[c].insert(states[what]);
                    args = std::string(states[what]) + " " + node;
                } else if (what == 4)
                    args = "set " + node + " /cntr/cfg/NAME name" + std::to_string(n);
                else if (what == 5)
                    args = "save";
                else if (what == 6)
                    args = (tmpAdded = !tmpAdded) ? "add DAQ.Bright tmp" + std::to_string(op)
                                                  : "del DAQ.Bright.tmp" + std::to_string(op);
                else
                    args = (prmAdded = !prmAdded) ? "add " + node + " p" + std::to_string(op)
                                                  : "del " + node + ".p" + std::to_string(op);
                Result r = ctl(args);
                // 1: the station refused (a parameter another operator deleted, ...); anything
                // else is a station that does not answer.
                if (r.code != 0 && r.code != 1) {
                    std::lock_guard<std::mutex> lk(mu);
                    failures.push_back(args + " -> " + std::to_string(r.code) + ": " + r.out);
                }
            }
        });
    for (auto& t : ths) t.join();
    for (const auto& f : failures) ADD_FAILURE() << f;

    // What each controller is now, and what it will come back as.
    std::map<std::string, std::string> live;
    for (const std::string& c : cntrs) {
        std::string node = "DAQ.Bright." + c;
        live[c] = ctl("get " + node + " /cntr/st/en_st").out + ctl("get " + node + " /cntr/st/run_st").out;
        std::string stored =
            ctl("get " + node + " /cntr/cfg/ENABLE").out + ctl("get " + node + " /cntr/cfg/START").out;
        EXPECT_EQ(stored, live[c]) << c << ": the flags to store differ from its state";
    }
    EXPECT_EQ(stop(), 0) << readFile(dir + "/err.txt");

    EXPECT_EQ(run("sqlite3 '" + db + "' 'PRAGMA integrity_check'").out, "ok\n");
    Result rows =
        run("sqlite3 '" + db + "' \"SELECT ID || ' ' || ENABLE || START FROM DAQ_Bright ORDER BY ID\"");
    ASSERT_EQ(rows.code, 0) << rows.out;
    std::istringstream in(rows.out);
    std::set<std::string> seen;
    for (std::string id, st; in >> id >> st;) {
        seen.insert(id);
        if (!asked.count(id)) continue;  // a tmpN some operator added last
        const auto& a = asked[id];
        bool ok = (st == "11" && a.count("start")) || (st == "00" && a.count("disable")) ||
                  (st == "10" && (a.count("stop") || a.count("enable")));
        EXPECT_TRUE(ok) << id << " stored as ENABLE/START " << st;
        std::string l = live[id];
        l.erase(std::remove(l.begin(), l.end(), '\n'), l.end());
        EXPECT_EQ(st, l) << id << " stored otherwise than it was";
    }
    for (const std::string& c : cntrs) EXPECT_TRUE(seen.count(c)) << c << " is not stored";
}

TEST_F(Station, ASecondStationOnTheSameFileIsRefused) {
    start();
    EXPECT_EQ(ctl("add DAQ.Bright evening").code, 0);
    // Another socket, the same station file: refused, naming the file, and nothing of its own made.
    // (The time limit only keeps a station that wrongly runs from holding the test up.)
    const std::string other = dir + "/other.sock";
    Result r = run("timeout -s KILL 60 " + std::string(DAQHOST) + " --station '" + db + "' --socket '" +
                   other + "' --modules '" + MODULE_DIR + "'");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("the station file '" + db + "' is in use by another station"), std::string::npos)
        << r.out;
    struct stat st;
    EXPECT_NE(stat(other.c_str(), &st), 0);
    // The first station goes on and keeps what it was given.
    EXPECT_EQ(ctl("list DAQ.Bright").out.find("evening") != std::string::npos, true);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(run("sqlite3 '" + db + "' \"SELECT ID FROM DAQ_Bright WHERE ID='evening'\"").out, "evening\n");
}

TEST_F(Station, AStationThatCannotServeItsSocketCreatesNothing) {
    start();
    const std::string fresh = dir + "/fresh.db";
    struct Case {
        std::string socket, why;
    };
    const Case cases[] = {
        {dir + "/missing/station.sock",
         "the folder '" + dir + "/missing' of " + dir + "/missing/station.sock does not exist"},
        {sock, "another station is listening on " + sock},
        {db, db + " exists and is not a socket"},
    };
    for (const Case& c : cases) {
        Result r = run("timeout -s KILL 60 " + std::string(DAQHOST) + " --station '" + fresh +
                       "' --socket '" + c.socket + "' --modules '" + MODULE_DIR + "'");
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("daqhost: the control socket cannot be served: " + c.why), std::string::npos)
            << r.out;
        struct stat st;
        EXPECT_NE(stat(fresh.c_str(), &st), 0) << c.socket << ": the station file was created";
    }
    EXPECT_EQ(ctl("list DAQ").code, 0);
    EXPECT_EQ(stop(), 0);
}

TEST_F(Station, EventsAddedByScriptCallsAreListedAndKept) {
    start();
    Result r =
        ctl("call --typed Special.RAZIDArozov eventAdd Dianming/sign1 I setval f1 s: value=A 'Значение A'");
    // The default station's sign has journalled its start already: the numbers go on from there.
    ASSERT_EQ(r.out.rfind("int ", 0), 0u) << r.out;
    long first = std::stol(r.out.substr(4));
    EXPECT_GT(first, 0) << r.out;
    // Each argument type reaches the function: a boolean, an integer, a real and a string.
    r = ctl("call --typed Special.RAZIDArozov eventAdd Dianming/sign2 I mod_start b:true 5 r:1.5 s:7");
    EXPECT_EQ(r.out, "int " + std::to_string(first + 1) + "\n") << r.out;
    r = ctl("call Special.RAZIDArozov eventAdd");
    EXPECT_EQ(r.out, "-2\n") << r.out;

    r = ctl("events --code setval --json");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(
        r.out.find("\"source\": \"Dianming/sign1\", \"class\": \"I\", \"code\": \"setval\", \"object\": "
                   "\"f1\", \"text5\": \"\", \"text6\": \"value=A\", \"text7\": \"Значение A\"}"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("sign2"), std::string::npos) << r.out;
    r = ctl("events --source 'Dianming/sign2'");
    EXPECT_NE(r.out.find("Dianming/sign2  I      mod_start  1       5      1.5    7"), std::string::npos)
        << r.out;

    // Kept in the station file across a restart.
    EXPECT_EQ(stop(), 0);
    start();
    r = ctl("events");
    EXPECT_NE(r.out.find("Dianming/sign1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Dianming/sign2"), std::string::npos) << r.out;
    EXPECT_EQ(stop(), 0);
}

// Every `daqhost ctl` example of the README, in order, exactly as written, on a new station run
// as `make run` runs it (station.db and its default socket in the working folder). A line marked
// "# refused" must be refused (exit 1), every other one done (exit 0).
TEST_F(Station, ReadmeExamplesRunAsWritten) {
    std::ifstream readme(README);
    ASSERT_TRUE(readme.good()) << README;
    std::vector<std::string> examples;
    bool inSh = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("```", 0) == 0) {
            inSh = !inSh && line == "```sh";
            continue;
        }
        if (!inSh) continue;
        if (line.find("daqhost ctl") != std::string::npos && line.rfind("#", 0) != 0) {
            EXPECT_EQ(line.rfind("build/bin/daqhost ctl ", 0), 0u) << "not runnable from the clone: " << line;
            examples.push_back(line);
        }
    }
    ASSERT_GT(examples.size(), 10u);

    pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        freopen("out.txt", "a", stdout);
        freopen("err.txt", "a", stderr);
        execl(DAQHOST, DAQHOST, "--station", "station.db", "--modules", MODULE_DIR, (char*)nullptr);
        _exit(127);
    }
    sock = dir + "/station.db.sock";
    for (int i = 0; i < 2000; i++) {
        struct stat st;
        if (stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    unsetenv("DAQHOST_SOCKET");
    const std::string prog = "build/bin/daqhost";
    for (const std::string& ex : examples) {
        std::string cmd = ex;
        cmd.replace(0, prog.size(), std::string("'") + DAQHOST + "'");
        bool refused = ex.find("# refused") != std::string::npos;
        Result r = run("cd '" + dir + "' && " + cmd);
        EXPECT_EQ(r.code, refused ? 1 : 0) << ex << "\n" << r.out;
    }
    EXPECT_EQ(stop(), 0);
}

// The README's web examples with a users file: the step that makes the file, run as written with
// a password in PASSWORD (as its `read` leaves it), a station started as `make run HTTP_USERS=...`
// starts it (on a free port here), then every `curl -u` example as written, each of which must be
// answered 2xx.
TEST_F(Station, ReadmeWebExamplesWithAUsersFileRunAsWritten) {
    std::ifstream readme(README);
    ASSERT_TRUE(readme.good()) << README;
    std::string makeFile;
    std::vector<std::string> curls;
    bool inSh = false;
    std::string pending;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("```", 0) == 0) {
            inSh = !inSh && line == "```sh";
            continue;
        }
        if (!inSh) continue;
        if (!pending.empty() || line.rfind("curl -u", 0) == 0) {
            bool more = !line.empty() && line.back() == '\\';
            pending += more ? line.substr(0, line.size() - 1) : line;
            if (!more) {
                curls.push_back(pending);
                pending.clear();
            }
        } else if (line.find("openssl passwd") != std::string::npos && line.find("web-users") != std::string::npos)
            makeFile = line;
    }
    ASSERT_FALSE(makeFile.empty()) << "no step that makes the users file";
    ASSERT_GE(curls.size(), 3u);
    const std::string env = "cd '" + dir + "' && export PASSWORD='a test password' && ";
    Result made = run(env + makeFile);
    ASSERT_EQ(made.code, 0) << makeFile << "\n" << made.out;

    pid = stationtest::spawn({DAQHOST, "--station", db, "--socket", sock, "--modules", MODULE_DIR, "--http",
                              "127.0.0.1:0", "--http-users", dir + "/web-users"},
                             dir + "/out.txt", dir + "/err.txt");
    std::string port;
    for (int i = 0; i < 2000 && port.empty(); i++) {
        std::string out = readFile(dir + "/out.txt");
        size_t p = out.find("Web page: http://127.0.0.1:");
        size_t e = p == std::string::npos ? p : out.find('/', p + 27);
        if (e != std::string::npos) port = out.substr(p + 27, e - p - 27);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(port.empty()) << readFile(dir + "/err.txt");
    EXPECT_EQ(readFile(dir + "/err.txt").find("may be read by other users"), std::string::npos)
        << "the file is made owner-only";
    for (const std::string& c : curls) {
        std::string cmd = c;
        for (size_t p; (p = cmd.find("127.0.0.1:8080")) != std::string::npos;) cmd.replace(p + 10, 4, port);
        cmd.replace(0, 4, "curl -sS -f -o /dev/null");
        Result r = run(env + cmd);
        EXPECT_EQ(r.code, 0) << c << "\n" << r.out;
    }
    EXPECT_EQ(stop(), 0);
}

TEST_F(Station, OperatorsStartingAndStoppingOneControllerAtOnceThenSigtermSaves) {
    start();
    ASSERT_EQ(ctl("add DAQ.Bright c2 Race").code, 0);
    ASSERT_EQ(ctl("set DAQ.Bright.c2 /cntr/cfg/SCHEDULE 0.01").code, 0);
    const char* ops[] = {"start", "stop", "enable", "disable"};
    std::vector<std::thread> clients;
    std::vector<std::string> odd(8);
    for (int i = 0; i < 8; i++)
        clients.emplace_back([&, i] {
            for (int n = 0; n < 25; n++) {
                Result r = ctl(std::string(ops[(i + n) % 4]) + " DAQ.Bright.c2");
                if (r.code != 0 && odd[i].empty()) odd[i] = r.out;
            }
        });
    for (std::thread& t : clients) t.join();
    for (const std::string& o : odd) EXPECT_EQ(o, "");
    // The controller still starts and stops, and SIGTERM ends with the save.
    EXPECT_EQ(ctl("start DAQ.Bright.c2").code, 0);
    Result r = ctl("get DAQ.Bright.c2 /cntr/st/status");
    EXPECT_NE(r.out.find("Started. "), std::string::npos) << r.out;
    EXPECT_EQ(ctl("stop DAQ.Bright.c2").code, 0);
    EXPECT_EQ(ctl("start DAQ.Bright.c2").code, 0);
    EXPECT_EQ(stop(), 0) << readFile(dir + "/err.txt");
    Result rows = run("sqlite3 '" + db + "' \"SELECT ID, ENABLE, START FROM DAQ_Bright WHERE ID='c2'\"");
    EXPECT_EQ(rows.out, "c2|1|1\n");
}

}  // namespace
