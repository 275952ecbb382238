// The probe's run: connect to one sensor through rtmsOS, ask for its setup,
// self test, info and class, and report every data message it sends.
#pragma once

#include <csignal>
#include <string>

#include "output.h"

namespace rtmsprobe {

// Exit codes of rtms-probe.
enum ExitCode {
  kExitOk = 0,          // every asked-for message and answer came
  kExitUsage = 1,       // bad command line
  kExitConnection = 2,  // host does not resolve, connect refused, connection lost for good
  kExitTimeout = 3,     // too few data messages before the time-out
  kExitNoAnswer = 4,    // the messages came, but an answer (setup, self test, info, class) did not
};

struct ProbeOptions {
  std::string host;
  int port = 0;
  bool json = false;
  unsigned messages = 0;  // 0: until stopped
  double timeout = 10.0;  // seconds without progress before giving up
};

// Runs until done, stopped (stop becomes non-zero) or timed out; returns the exit code.
// Errors are written to err.
int runProbe(const ProbeOptions& opts, Output& out, std::FILE* err, volatile std::sig_atomic_t& stop);

}  // namespace rtmsprobe
