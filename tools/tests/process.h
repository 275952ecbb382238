// Running the tools as real processes for the integration tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace toolstest {

struct RunResult {
  bool finished = false;  // false: killed by the hang guard
  int exitCode = -1;      // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] with its arguments until it ends, capturing standard output and error.
// A run still going after guardSeconds is killed: that is a guard against a hung test,
// not a measurement.
RunResult runToEnd(const std::vector<std::string>& argv, double guardSeconds = 30);

// An rtms-sim process on 127.0.0.1, stopped by its PID.
class SimProcess {
 public:
  SimProcess() = default;
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess();

  // Starts the simulator with args (a --log option is added) and reads the port from
  // its "listening 127.0.0.1:<port>" line. False with a reason in error on failure.
  bool start(const std::string& exe, const std::vector<std::string>& args, std::string& error);
  // SIGTERM, then waits for the process; returns its exit code.
  int stop();

  int port() const { return port_; }
  const std::string& logPath() const { return log_; }
  // The log as written so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int port_ = 0;
  std::string log_;
};

// A file name in the test's temporary folder, unique within the test run.
std::string tempPath(const std::string& stem);

// A TCP port on 127.0.0.1 that nothing listens on (bound, then released).
int unusedPort();

}  // namespace toolstest
