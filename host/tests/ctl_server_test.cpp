// The station's control socket: file, refusals and limits, seen from a client.
#include "ctl/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ctl/client.h"
#include "oscada/terror.h"
#include "oscada/xml.h"

namespace {

namespace fs = std::filesystem;
using OSCADA::XMLNode;

class CtlServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ctlsrv.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        sock = dir + "/station.sock";
    }
    void TearDown() override {
        server.reset();
        fs::remove_all(dir);
    }

    // Starts a server whose handler records each request and answers with `reply`.
    void startServer(CtlServer::Handler reply = nullptr) {
        if (!reply) reply = [](const std::string&) { return std::string("<get rez=\"0\">ok</get>"); };
        server = std::make_unique<CtlServer>(sock, [this, reply](const std::string& req) {
            {
                std::lock_guard<std::mutex> lk(mu);
                requests.push_back(req);
            }
            return reply(req);
        });
        server->start();
    }
    size_t requestCount() {
        std::lock_guard<std::mutex> lk(mu);
        return requests.size();
    }
    // The text of a server-made error reply, checking its form.
    static std::string errorText(const std::string& reply) {
        XMLNode n;
        n.load(reply);
        EXPECT_EQ(n.name(), "err");
        EXPECT_EQ(n.attr("rez"), "2");
        return n.text();
    }

    // Asks "<get/>" from a child process that runs as uid 65534 with the primary group `gid`
    // and the supplementary groups `extra`; the reply, or "" with a failure when the child could
    // not ask.
    std::string getAs(gid_t gid, const std::vector<gid_t>& extra, const std::string& who = "") {
        int pipeFd[2];
        if (pipe(pipeFd) != 0) {
            ADD_FAILURE() << "pipe";
            return "";
        }
        pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork";
            return "";
        }
        if (pid == 0) {
            // Only plain system calls in the child of a threaded process.
            close(pipeFd[0]);
            if (setgroups(extra.size(), extra.data()) != 0 || setgid(gid) != 0 || setuid(65534) != 0) _exit(10);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strcpy(a.sun_path, sock.c_str());
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(11);
            // The server may refuse before reading: the write can fail, the reply is still there.
            send(fd, "<get/>", 6, MSG_NOSIGNAL);
            shutdown(fd, SHUT_WR);
            char buf[512];
            for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
                if (write(pipeFd[1], buf, n) != n) _exit(13);
            _exit(0);
        }
        close(pipeFd[1]);
        std::string reply;
        char buf[512];
        for (ssize_t n; (n = read(pipeFd[0], buf, sizeof(buf))) > 0;) reply.append(buf, n);
        close(pipeFd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << who << ": child status " << status;
        return reply;
    }

    std::string dir, sock;
    std::unique_ptr<CtlServer> server;
    std::mutex mu;
    std::vector<std::string> requests;
};

TEST_F(CtlServerTest, SocketIsOwnerOnlyAndRemovedAtStop) {
    startServer();
    struct stat st;
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(ctlRequest(sock, "<get/>"), "<get rez=\"0\">ok</get>");
    server->stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
    server->stop();  // again: nothing to do
}

TEST_F(CtlServerTest, HandlerExceptionsBecomeErrorReplies) {
    startServer([](const std::string& req) -> std::string {
        if (req == "<a/>") throw std::runtime_error("boom");
        throw OSCADA::TError("/sub_DAQ/mod_RTMS", "Controller 'c9' is not present.");
    });
    EXPECT_EQ(ctlRequest(sock, "<a/>"), "<err rez=\"2\" mcat=\"ctl\">boom</err>");
    XMLNode n;
    n.load(ctlRequest(sock, "<b/>"));
    EXPECT_EQ(n.attr("rez"), "2");
    EXPECT_EQ(n.attr("mcat"), "/sub_DAQ/mod_RTMS");
    EXPECT_EQ(n.text(), "Controller 'c9' is not present.");
    // Still serving after both.
    EXPECT_EQ(requestCount(), 2u);
}

TEST_F(CtlServerTest, RequestSizeLimit) {
    startServer();
    const size_t limit = 1048576;
    EXPECT_EQ(errorText(ctlRequest(sock, std::string(limit + 1, 'x'))),
              "request too large (limit 1048576 bytes)");
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_EQ(ctlRequest(sock, std::string(limit, 'y')), "<get rez=\"0\">ok</get>");
    EXPECT_EQ(ctlRequest(sock, "<set/>"), "<get rez=\"0\">ok</get>");
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].size(), limit);
    EXPECT_EQ(requests[1], "<set/>");
}

TEST_F(CtlServerTest, IncompleteRequestIsGivenUp) {
    server = std::make_unique<CtlServer>(sock, [this](const std::string& r) {
        std::lock_guard<std::mutex> lk(mu);
        requests.push_back(r);
        return std::string("<get rez=\"0\"/>");
    });
    server->setIoTimeout(std::chrono::milliseconds(50));
    server->start();

    // A client that writes part of a request and never shuts down its side.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(write(fd, "<get", 4), 4);
    std::string reply;
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) reply.append(buf, n);
    close(fd);
    EXPECT_NE(errorText(reply).find("request not complete within 50 ms"), std::string::npos) << reply;
    EXPECT_EQ(requestCount(), 0u);
    EXPECT_EQ(ctlRequest(sock, "<get/>"), "<get rez=\"0\"/>");
}

TEST_F(CtlServerTest, StaleSocketIsReplacedLiveOneRefused) {
    // A socket file left by a station that died: bound, never unlinked.
    int old = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    ASSERT_EQ(bind(old, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    close(old);
    ASSERT_TRUE(fs::is_socket(sock));

    startServer();
    EXPECT_EQ(ctlRequest(sock, "<get/>"), "<get rez=\"0\">ok</get>");

    CtlServer second(sock, [](const std::string&) { return std::string("<second/>"); });
    try {
        second.start();
        FAIL() << "a second server started on a live socket";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "another station is listening on " + sock);
    }
    // The first keeps its socket; the second's probe was no request.
    EXPECT_EQ(ctlRequest(sock, "<get/>"), "<get rez=\"0\">ok</get>");
    EXPECT_EQ(requestCount(), 2u);
}

TEST_F(CtlServerTest, StartRefusesPathsItMustNotTake) {
    // Somebody's file at the socket path is neither removed nor changed.
    const std::string file = dir + "/station.db";
    std::ofstream(file) << "data";
    CtlServer onFile(file, [](const std::string&) { return std::string(); });
    try {
        onFile.start();
        FAIL() << "started on a regular file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("exists and is not a socket"), std::string::npos) << e.what();
    }
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "data");

    CtlServer tooLong(dir + "/" + std::string(120, 's'), [](const std::string&) { return std::string(); });
    try {
        tooLong.start();
        FAIL() << "started on a path longer than sun_path";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos) << e.what();
    }
}

TEST_F(CtlServerTest, SlowHandlersRunSideBySideAndTheRestWait) {
    std::mutex m;
    std::condition_variable cv;
    int inHandler = 0;
    bool release = false;
    auto releaseAll = [&] {
        {
            std::lock_guard<std::mutex> lk(m);
            release = true;
        }
        cv.notify_all();
    };
    startServer([&](const std::string&) {
        std::unique_lock<std::mutex> lk(m);
        ++inHandler;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        return std::string("<get rez=\"0\">slow</get>");
    });

    // Every worker busy, and a few more requests behind them.
    const int n = CtlServer::kMaxWorkers + 3;
    std::vector<std::string> replies(n);
    std::vector<std::thread> clients;
    auto ask = [&](int i) {
        clients.emplace_back([&, i] {
            try {
                replies[i] = ctlRequest(sock, "<get/>");
            } catch (const std::exception& e) {
                replies[i] = e.what();
            }
        });
    };
    // Whatever happens below, the blocked handlers and their clients are let go.
    struct Finally {
        std::function<void()> f;
        ~Finally() { f(); }
    } finally{[&] {
        releaseAll();
        for (auto& t : clients)
            if (t.joinable()) t.join();
    }};
    for (int i = 0; i < CtlServer::kMaxWorkers; ++i) ask(i);
    {
        std::unique_lock<std::mutex> lk(m);
        ASSERT_TRUE(
            cv.wait_for(lk, std::chrono::seconds(30), [&] { return inHandler == CtlServer::kMaxWorkers; }));
    }
    for (int i = CtlServer::kMaxWorkers; i < n; ++i) ask(i);
    releaseAll();
    for (auto& t : clients) t.join();
    for (const auto& r : replies) EXPECT_EQ(r, "<get rez=\"0\">slow</get>");
    EXPECT_EQ(inHandler, n);
    EXPECT_EQ(ctlRequest(sock, "<get/>"), "<get rez=\"0\">slow</get>");
}

TEST_F(CtlServerTest, IdleAndSlowPeersCostOnlyThemselves) {
    startServer([](const std::string& req) {
        return req == "<big/>" ? std::string(4 << 20, 'r') : std::string("<ok/>");
    });
    auto connectRaw = [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, sock.c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        return fd;
    };
    std::vector<int> peers;
    // Many more than there are workers: silent ones, ones stuck in the middle of a request, and
    // ones that ask for a large reply and never read it.
    for (int i = 0; i < 3 * CtlServer::kMaxWorkers; ++i) peers.push_back(connectRaw());
    for (int i = 0; i < CtlServer::kMaxWorkers; ++i) {
        peers.push_back(connectRaw());
        ASSERT_EQ(write(peers.back(), "<get nod", 8), 8);
    }
    for (int i = 0; i < CtlServer::kMaxWorkers; ++i) {
        peers.push_back(connectRaw());
        ASSERT_EQ(write(peers.back(), "<big/>", 6), 6);
        shutdown(peers.back(), SHUT_WR);
    }
    // Everybody else is served as usual.
    for (int i = 0; i < 2 * CtlServer::kMaxWorkers; ++i) EXPECT_EQ(ctlRequest(sock, "<get/>", 5), "<ok/>");
    for (int fd : peers) close(fd);
    EXPECT_EQ(ctlRequest(sock, "<get/>"), "<ok/>");
}

TEST_F(CtlServerTest, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    startServer();
    // Let the other user reach the socket at all, so that the peer check is what refuses it.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sock.c_str(), 0666), 0);

    std::string reply = getAs(65534, {});
    EXPECT_EQ(errorText(reply), "permission denied: peer uid 65534 is not the station owner");
    EXPECT_EQ(requestCount(), 0u);
}

}  // namespace

namespace {

// A socket with a group: mode 0660 of the group, and the peer check serves members of the group
// (primary or supplementary) besides the owner, and still refuses everyone else.
TEST_F(CtlServerTest, GroupMembersAreServedOthersRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    const gid_t group = 4242;  // a group no real account of the machine needs to have
    server = std::make_unique<CtlServer>(sock, [this](const std::string& req) {
        std::lock_guard<std::mutex> lk(mu);
        requests.push_back(req);
        return std::string("<get rez=\"0\">ok</get>");
    });
    server->setGroup(group);
    server->start();
    struct stat st;
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, group);
    // Let anyone reach the socket file, so that the peer check is what decides.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sock.c_str(), 0666), 0);

    struct Case {
        const char* who;
        gid_t primary;
        std::vector<gid_t> extra;
        bool served;
    };
    const Case cases[] = {
        {"primary group", group, {}, true},
        {"supplementary group", 65534, {100, group}, true},
        {"no group of the socket", 65534, {100}, false},
    };
    for (const Case& c : cases) {
        std::string reply = getAs(c.primary, c.extra, c.who);
        if (c.served)
            EXPECT_EQ(reply, "<get rez=\"0\">ok</get>") << c.who;
        else
            EXPECT_EQ(errorText(reply),
                      "permission denied: peer uid 65534 is neither the station owner nor a member of its group")
                << c.who;
    }
    EXPECT_EQ(requestCount(), 2u);
}

}  // namespace
