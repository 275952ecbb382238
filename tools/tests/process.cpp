/*
 * Runs programs as child processes with their output on pipes. spawn starts a child and waitExit
 * collects its status; both runToEnd and SimProcess are built on them. runToEnd reads until the
 * child has closed both pipes, then reaps it. SimProcess keeps the child running between start and
 * stop, and learns its port from the first line it prints.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace toolstest {

namespace {

using Clock = std::chrono::steady_clock;

// The result points into the strings of argv, so argv must outlive it. The closing null pointer is
// how execv finds the end.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// fork + exec with the child's stdout (and stderr when errFd is given) on pipes.
pid_t spawn(const std::vector<std::string>& argv, int* outFd, int* errFd) {
  int out[2], err[2] = {-1, -1};
  // With O_CLOEXEC the pipe's own descriptors close at exec, while the copies dup2 makes stay open
  // as 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if (errFd && pipe2(err, O_CLOEXEC) != 0) return -1;
  // Built before fork, so the child has no list to allocate between fork and execv.
  std::vector<char*> args = cArgs(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (errFd) dup2(err[1], 2);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit leaves without running the exit handlers the child
    // inherited from the test program.
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  // The parent must drop its write end; while it held one, read would never report end of file.
  close(out[1]);
  *outFd = out[0];
  if (errFd) {
    close(err[1]);
    *errFd = err[0];
  }
  return pid;
}

// A signal death maps to 128 plus its number, so SIGTERM (15) gives 143. An interrupted wait is
// repeated.
int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Both pipes are served in one loop: reading one to its end first could block forever, with the
// child stuck writing to the other, full one.
RunResult runToEnd(const std::vector<std::string>& argv, double guardSeconds) {
  RunResult r;
  int outFd = -1, errFd = -1;
  const pid_t pid = spawn(argv, &outFd, &errFd);
  if (pid < 0) return r;
  const auto deadline = Clock::now() + std::chrono::duration<double>(guardSeconds);
  bool killed = false;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // Kills once, then keeps looping to collect the output still in the pipes. The 100 ms poll
    // below bounds how late the deadline is noticed.
    if (!killed && Clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (pollfd& p : fds) {
      // POLLHUP can come without POLLIN; the read must still happen, since its 0 is what closes
      // the entry.
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == outFd ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(p.fd);
        // poll ignores a negative descriptor, so the finished pipe drops out while the other is
        // still read.
        p.fd = -1;
        --open;
      }
    }
  }
  r.exitCode = waitExit(pid);
  r.finished = !killed;
  return r;
}

SimProcess::~SimProcess() {
  // Before the unlink, so that the simulator has ended when its log is removed.
  stop();
  if (!log_.empty()) unlink(log_.c_str());
}

bool SimProcess::start(const std::string& exe, const std::vector<std::string>& args, std::string& error) {
  log_ = tempPath("sim-log");
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--log");
  argv.push_back(log_);
  // Standard error is not captured, so the simulator's messages appear in the test's own output.
  pid_ = spawn(argv, &stdoutFd_, nullptr);
  if (pid_ < 0) {
    error = "cannot start " + exe;
    return false;
  }
  // Read the "listening" line; the guard only keeps a broken simulator from hanging the test.
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{stdoutFd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(stdoutFd_, buf, sizeof buf);
    // End of file here means the simulator closed its output before a full line; the prefix check
    // then reports what it did say.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  const std::string prefix = "listening 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) {
    error = "simulator did not report its port, said: '" + line + "'";
    stop();
    return false;
  }
  port_ = std::atoi(line.c_str() + prefix.size());
  return port_ > 0;
}

int SimProcess::stop() {
  if (pid_ < 0) return -1;
  kill(pid_, SIGTERM);
  const int rc = waitExit(pid_);
  // Marks the process as reaped, so a second stop, such as the destructor's, returns -1 instead of
  // signalling a PID that may belong to another process.
  pid_ = -1;
  if (stdoutFd_ >= 0) close(stdoutFd_);
  stdoutFd_ = -1;
  return rc;
}

std::string SimProcess::log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tempPath(const std::string& stem) {
  static std::atomic<int> counter{0};
  // The PID separates test programs running at once, the counter separates calls within one. Only
  // the name is made, not the file.
  return testing::TempDir() + "rtms-tools-" + std::to_string(getpid()) + "-" + stem + "-" +
         std::to_string(counter++);
}

int unusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is still 0, so the kernel picks a free one, and getsockname reads it back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace toolstest
