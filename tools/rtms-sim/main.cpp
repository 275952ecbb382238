// rtms-sim: plays one RTMS sensor on 127.0.0.1 (see README.md).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "options.h"
#include "server.h"

namespace {

// The type a signal handler may write while the main flow reads it.
volatile std::sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

}  // namespace

int main(int argc, char** argv) {
  rtmssim::Options opts;
  std::string error;
  bool help = false;
  if (!rtmssim::parseOptions(argc, argv, opts, error, help)) {
    std::fprintf(stderr, "rtms-sim: %s\n%s", error.c_str(), rtmssim::kUsage);
    return 1;
  }
  if (help) {
    std::fputs(rtmssim::kUsage, stdout);
    return 0;
  }

  std::FILE* logFile = stderr;
  if (!opts.logPath.empty()) {
    logFile = std::fopen(opts.logPath.c_str(), "w");
    if (!logFile) {
      std::fprintf(stderr, "rtms-sim: cannot open log %s: %s\n", opts.logPath.c_str(), std::strerror(errno));
      return 1;
    }
  }

  // SIGTERM and SIGINT are only let through while the server waits, so a stop never
  // lands in the middle of a write.
  sigset_t block, waitMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // Saves the previous mask in waitMask; both signals are then removed from it, in case they were
  // already blocked when the process started.
  sigprocmask(SIG_BLOCK, &block, &waitMask);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGINT);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a connection the client has closed then fails with EPIPE instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  int rc = 0;
  {
    // The inner block destroys the server and then the log before logFile is closed below.
    rtmssim::Log log(logFile);
    rtmssim::Server server(opts, log);
    const int port = server.listen(error);
    if (port < 0) {
      std::fprintf(stderr, "rtms-sim: %s\n", error.c_str());
      rc = 1;
    } else {
      std::printf("listening 127.0.0.1:%d\n", port);
      // Piped stdout is normally fully buffered, so without the flush a script waiting for the
      // port would not see it while the server runs.
      std::fflush(stdout);
      server.run(gStop, waitMask);
    }
  }
  // stderr was not opened here, so it is left open.
  if (logFile != stderr) std::fclose(logFile);
  return rc;
}
