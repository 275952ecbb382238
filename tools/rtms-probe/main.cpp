// rtms-probe HOST:PORT: checks an RTMS sensor (see README.md).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "output.h"
#include "probe.h"

namespace {

// Set by the handler and passed to runProbe. The standard lets a handler write a volatile
// sig_atomic_t without a data race, which an ordinary int or bool would not guarantee.
volatile std::sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

const char* const kUsage =
    "usage: rtms-probe [--json] [--messages N] [--timeout SECONDS] HOST:PORT\n"
    "Connects to an RTMS sensor, asks for its setup, self test, info and class, prints\n"
    "the answers and then every data message whose foot came, naming missing frames.\n"
    "  --json          one JSON object per line\n"
    "  --messages N    stop after N whole data messages (and all answers)\n"
    "  --timeout SEC   give up after SEC seconds without progress (default 10)\n"
    "Exit: 0 done, 1 usage, 2 host/connection failure, 3 no (or too few) whole messages,\n"
    "      4 a request was not answered.\n";

// Splits at the last colon, so sensor:5000 gives host "sensor" and port 5000, while an empty host
// or port is refused. On failure o is left untouched, because both fields are set only after every
// check has passed.
bool parseTarget(const std::string& t, rtmsprobe::ProbeOptions& o) {
  const size_t colon = t.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == t.size()) return false;
  const std::string port = t.substr(colon + 1);
  // The digit test refuses the signs and leading spaces that strtol would accept, and the limit of
  // five characters keeps the number far from overflow.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) return false;
  const long p = std::strtol(port.c_str(), nullptr, 10);
  if (p < 1 || p > 65535) return false;
  o.host = t.substr(0, colon);
  o.port = static_cast<int>(p);
  return true;
}

int usage(const std::string& why) {
  std::fprintf(stderr, "rtms-probe: %s\n%s", why.c_str(), kUsage);
  return rtmsprobe::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  rtmsprobe::ProbeOptions opts;
  bool haveTarget = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Taking a value advances i, so the loop does not read it again as an option. At the end of
    // the arguments it returns null, and the callers test for that before they look at *end.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--json") {
      opts.json = true;
    } else if (a == "--messages") {
      const char* v = value();
      char* end = nullptr;
      const long n = v ? std::strtol(v, &end, 10) : 0;
      // Trailing characters leave *end nonzero, so 5x is refused. An empty value parses as 0 and
      // fails the range test.
      if (!v || *end || n < 1 || n > 1000000) return usage("--messages needs a count of 1 or more");
      opts.messages = static_cast<unsigned>(n);
    } else if (a == "--timeout") {
      const char* v = value();
      char* end = nullptr;
      const double t = v ? std::strtod(v, &end) : 0;
      // Written as a negated range so that NaN, which strtod accepts and which fails every
      // comparison, is refused too.
      if (!v || *end || !(t > 0 && t <= 86400)) return usage("--timeout needs a number of seconds above 0");
      opts.timeout = t;
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option '" + a + "'");
    } else if (haveTarget) {
      return usage("only one HOST:PORT");
    } else {
      if (!parseTarget(a, opts)) return usage("'" + a + "' is not HOST:PORT with a port 1..65535");
      haveTarget = true;
    }
  }
  if (!haveTarget) return usage("HOST:PORT missing");

  // The flags stay zero, so SA_RESTART is off and a blocking call interrupted by the signal can
  // return with EINTR instead of resuming.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a closed connection or pipe then fails with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);

  rtmsprobe::Output out(stdout, opts.json);
  return rtmsprobe::runProbe(opts, out, stderr, gStop);
}
