// The sign's task in simulated time: when an exchange is due, what an emulated exchange outputs,
// the modes that never output, the last pass after a stop, the sign's address, and requests
// arriving from other threads while the task runs.
#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <thread>

#include "dianming_fixture.h"

namespace dmtest {
namespace {

constexpr int64_t kT0 = 1700000000;  // seconds; a whole second, so passes fall on whole seconds

class DianmingCycleTest : public DianmingTest {
protected:
    void SetUp() override {
        DianmingTest::SetUp();
        TSYS::simClockStart(kT0 * 1000000);
        f1().enable();
        f2().enable();
    }
    void TearDown() override {
        std::vector<std::string> ls;
        tp().list(ls);
        for (auto& id : ls)
            if (c(id).startStat()) c(id).stop();
        TSYS::simClockStop();
        DianmingTest::TearDown();
    }

    // Starts the sign and waits for its first pass, which runs at once.
    void start(const std::string& id = "s1") {
        uint64_t n = c(id).getPassCount();
        c(id).start();
        waitPasses(id, n + 1);
    }
    void waitPasses(const std::string& id, uint64_t n) {
        while (c(id).getPassCount() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Moves simulated time on to kT0 + `sec`; the task's pass at that moment has run on return.
    void at(int64_t sec) { TSYS::simClockAdvance((kT0 + sec) * 1000000 - TSYS::curTime()); }

    std::string outputs() { return f1().getValueCur() + "|" + f2().getValueCur(); }
    int64_t exchanged() { return c().getLastExchangeTime() - kT0; }
    int64_t output() { return c().getLastOutputTime() - kT0; }
};

TEST_F(DianmingCycleTest, EmulatedSignOutputsAtStartOnRequestOnRefreshAndKeepsTheLinkAlive) {
    f1().setValueNew("60");
    f2().setValueNew("A");
    EXPECT_EQ(page(c(), "get", "/cntr/cfg/STATUS").text(), "0");
    start();
    // The first pass outputs every requested value.
    EXPECT_EQ(outputs(), "60|A");
    EXPECT_EQ(f1().vlAt("VALUE").at().getS(), "60");
    EXPECT_EQ(codes(), (std::vector<std::string>{"mod_start", "setval:f1=60", "setval:f2=A"}));
    EXPECT_EQ(c().getWorkState(), 2);
    EXPECT_EQ(c().getErrorCode(), 0);
    EXPECT_EQ(page(c(), "get", "/cntr/cfg/STATUS").text(), "2");
    EXPECT_EQ(page(c(), "get", "/cntr/cfg/ERROR").text(), "0");
    EXPECT_EQ(exchanged(), 0);
    EXPECT_EQ(output(), 0);

    at(1);  // nothing due
    EXPECT_EQ(exchanged(), 0);
    // A request is output at the next pass, and only the changed field writes an event.
    f1().setValueNew("70");
    f1().setValueNew("80");
    EXPECT_EQ(outputs(), "60|A");
    at(2);
    EXPECT_EQ(outputs(), "80|A");
    EXPECT_EQ(exchanged(), 2);
    EXPECT_EQ(output(), 2);
    EXPECT_EQ(codes().back(), "setval:f1=80");
    size_t nev = events().size();
    EXPECT_EQ(nev, 4u);

    // Idle: the keep-alive exchange comes at the first pass more than 3 s after the last one.
    at(5);
    EXPECT_EQ(exchanged(), 2);
    at(6);
    EXPECT_EQ(exchanged(), 6);
    EXPECT_EQ(output(), 2);
    at(10);
    EXPECT_EQ(exchanged(), 10);
    EXPECT_EQ(events().size(), nev);

    // More than 600 s after the last owed output, an output is owed again.
    at(602);
    EXPECT_EQ(output(), 2);
    at(603);
    EXPECT_EQ(output(), 603);
    EXPECT_EQ(exchanged(), 603);
    EXPECT_EQ(events().size(), nev);

    // The command on the page makes the next pass an owed output.
    at(604);
    page(c(), "set", "/cntr/cfg/needout");
    at(605);
    EXPECT_EQ(output(), 605);
}

TEST_F(DianmingCycleTest, StopRunsOneMorePassThenEndsTheTaskAndWritesModStop) {
    start();
    at(1);
    uint64_t n = c().getPassCount();
    // A request made just before the stop still reaches the sign in the last pass.
    f2().setValueNew("B");
    c().stop();
    EXPECT_EQ(c().getPassCount(), n + 1);
    EXPECT_EQ(outputs(), "|B");
    EXPECT_EQ(c().getWorkState(), 0);
    EXPECT_FALSE(c().taskRunning);
    EXPECT_EQ(page(c(), "get", "/cntr/cfg/STATUS").text(), "0");
    auto cs = codes();
    ASSERT_GE(cs.size(), 2u);
    EXPECT_EQ(cs[cs.size() - 2], "setval:f2=B");
    EXPECT_EQ(cs.back(), "mod_stop");

    // Started again, it counts from a fresh start: the first pass outputs again.
    f2().setValueNew("C");
    start();
    EXPECT_EQ(outputs(), "|C");
    EXPECT_EQ(c().getWorkState(), 2);
}

TEST_F(DianmingCycleTest, SignsOutsideEmulationAreDueEveryPassButNeverOutput) {
    for (const char* mode : {"A", "X"}) {
        SCOPED_TRACE(mode);
        c().cfg("WORKMODE").setS(mode);
        f1().setValueNew("60");
        start();
        for (int s = 1; s <= 8; s++) at(s);
        EXPECT_EQ(c().getWorkState(), 2);
        EXPECT_EQ(c().getErrorCode(), 65535);
        EXPECT_EQ(outputs(), "|");
        EXPECT_EQ(c().getLastExchangeTime(), 0);
        c().stop();
        TSYS::simClockStart(kT0 * 1000000);
    }
    EXPECT_EQ(codes(), (std::vector<std::string>{"mod_start", "mod_stop", "mod_start", "mod_stop"}));
}

TEST_F(DianmingCycleTest, StartWithoutEnabledFieldsIsRefused) {
    f1().disable();
    f2().disable();
    try {
        c().start();
        ADD_FAILURE() << "started";
    } catch (TError& err) {
        EXPECT_EQ(err.mess, "None enabled parametrs!");
        EXPECT_EQ(err.cat, c().nodePath());
    }
    EXPECT_FALSE(c().startStat());
    EXPECT_TRUE(events().empty());
}

TEST_F(DianmingCycleTest, AddressIsResolvedAtTaskStart) {
    servent* ssh = getservbyname("ssh", "tcp");
    struct {
        const char* addr;
        const char* ip;
        int port;
    } cases[] = {
        {"localhost", "127.0.0.1", 19800},     {"127.0.0.1:5000", "127.0.0.1", 5000},
        {"10.0.0.5:5000", "10.0.0.5", 5000},   {"localhost:0", "127.0.0.1", 19800},
        {"localhost:abc", "127.0.0.1", 19800}, {"localhost:ssh", "127.0.0.1", ssh ? ntohs(ssh->s_port) : -1},
    };
    for (auto& k : cases) {
        if (k.port < 0) continue;  // no services database on this machine
        c().cfg("ADDR").setS(k.addr);
        start();
        const sockaddr_in& a = c().getDeviceAddress();
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
        EXPECT_EQ(a.sin_family, AF_INET) << k.addr;
        EXPECT_STREQ(ip, k.ip) << k.addr;
        EXPECT_EQ(ntohs(a.sin_port), k.port) << k.addr;
        c().stop();
    }
}

// An address that cannot be used ends the task with its message; the station goes on, and the
// sign starts again once the address is right.
TEST_F(DianmingCycleTest, UnusableAddressEndsTheTaskWithItsMessage) {
    struct {
        const char* addr;
        const char* mess;
    } cases[] = {{":5000", "Host is empty!"},
                 {"", "Host is empty!"},
                 {"no-such-host.invalid:5000", "Socket name 'no-such-host.invalid' error!"}};
    for (auto& k : cases) {
        SCOPED_TRACE(k.addr);
        c().cfg("ADDR").setS(k.addr);
        f1().setValueNew(k.addr);
        c().start();
        // The task is gone once its message is in the log.
        while (messages(c().nodePath()).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(messages(c().nodePath()), std::vector<std::string>{k.mess});
        EXPECT_TRUE(c().startStat());
        EXPECT_FALSE(c().taskRunning);
        EXPECT_EQ(c().getWorkState(), 0);
        EXPECT_EQ(c().getPassCount(), 0u);
        EXPECT_EQ(outputs(), "|");
        c().stop();
        Mess->clear();
    }
    c().cfg("ADDR").setS("localhost");
    f1().setValueNew("fixed");
    start();
    EXPECT_EQ(outputs(), "fixed|");
    EXPECT_EQ(c().getWorkState(), 2);
}

// Two signs started at the same moment, and scripts and operators requesting output from other
// threads while the tasks run: every request ends up output.
TEST_F(DianmingCycleTest, RequestsFromOtherThreadsMeetTheRunningTasks) {
    tp().add("s2");
    c("s2").add("g1", 0);
    prm("g1", "s2").cfg("FLDNAME").setS("speed");
    prm("g1", "s2").enable();
    {
        std::thread t1([&] { c("s1").start(); });
        std::thread t2([&] { c("s2").start(); });
        t1.join();
        t2.join();
    }
    waitPasses("s1", 1);
    waitPasses("s2", 1);

    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; t++)
        clients.emplace_back([&, t] {
            for (int i = 0; !done; i++) {
                std::string sign = (i + t) % 2 ? "s1" : "s2";
                call("setValue", {"speed", std::to_string(t * 1000 + i)}, sign);
                call("getValueAll", {"speed:text"}, sign);
                call("getStatus", {}, sign);
                call("setValueAll", {"text", "T" + std::to_string(i), false}, sign);
                page(c(sign), "get", "/cntr/cfg/ERROR");
                page(f1(), "get", "/prm/cfg/VALUE");
                page(f2(), "set", "/prm/cfg/VALUENEW", "P" + std::to_string(i));
                if (i % 7 == 0) page(c(sign), "set", "/cntr/cfg/needout");
            }
        });
    for (int s = 1; s <= 30; s++) at(s);
    done = true;
    for (auto& th : clients) th.join();
    at(31);
    EXPECT_EQ(f1().getValueCur(), f1().getValueNew());
    EXPECT_EQ(f2().getValueCur(), f2().getValueNew());
    EXPECT_EQ(prm("g1", "s2").getValueCur(), prm("g1", "s2").getValueNew());
    EXPECT_EQ(c("s1").getErrorCode(), 0);
    EXPECT_EQ(c("s2").getErrorCode(), 0);
}

}  // namespace
}  // namespace dmtest
