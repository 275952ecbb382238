/*
 * Turns the command line into the Options value the simulator runs on. parseOptions walks argv
 * once from left to right, splits the --name=value form, fetches the value and stores it in the
 * field behind the option. number checks the integer options and the fault counts, and parseFault
 * looks a fault up in a fixed table of names. Parsing ends at the first error or at --help, and
 * whatever was stored by then stays in opts, so opts is complete only when the result is true and
 * help is false.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

namespace rtmssim {

// The defaults in brackets are copies: the fault counts come from faultNames, the others from the
// member initialisers of Options and SensorConfig. A default changed there has to be changed here
// too.
const char* const kUsage =
    "usage: rtms-sim [options]\n"
    "Plays one RTMS sensor on 127.0.0.1; prints \"listening 127.0.0.1:<port>\" once it listens.\n"
    "  --port N          TCP port, 0 = any free port (default 0)\n"
    "  --id N            sensor ID, 0..65535 (default 1)\n"
    "  --zones N         zones 1..15 (default 4)\n"
    "  --mounting        set the mounting bit of the zones byte\n"
    "  --classes N       vehicle classes 0, 2, 4 or 6 (default 6)\n"
    "  --gap --headway --speed85   send these data frames and set their flags\n"
    "  --period SEC      seconds between data messages (default 1)\n"
    "  --period-field N  value of the period field (default: the period in whole seconds)\n"
    "  --self-test BITS  result bits of the self test (default 0)\n"
    "  --status N        status byte of the message head (default 0x04)\n"
    "  --seed N          seed of the per-zone values (default 1)\n"
    "  --fault NAME[:K]  misbehave; repeatable. NAME is one of\n"
    "                    garbage[:K]  garbage before every K-th frame (1)\n"
    "                    split[:K]    writes cut into K-byte pieces (3)\n"
    "                    coalesce[:K] K data messages in one write (3)\n"
    "                    badcrc[:K]   one frame of every K-th message with a wrong checksum (2)\n"
    "                    badlen[:K]   a bad length byte before every K-th data-message frame (3)\n"
    "                    unknown[:K]  a frame of unknown type before every K-th data-message frame (3)\n"
    "                    drop[:K]     after K messages on a connection, cut one and close (3)\n"
    "                    silence[:K]  after K messages, send nothing at all (0)\n"
    "                    nosetup      never answer the setup request\n"
    "                    skip[:K]     every K-th message is not sent, its number skipped (5)\n"
    "                    repeat[:K]   every K-th message is sent twice, the same number (5)\n"
    "  --log FILE        JSON log, one object per line (default: standard error)\n"
    "Numbers may be written in hex (0x12). Stops on SIGTERM or SIGINT.\n";

namespace {

// Base 0 lets the prefix choose the base: "18" and "0x12" both give 18, and a leading 0 means
// octal, so "010" gives 8. The limits lo and hi are both allowed, and out is written only on
// success.
bool number(const std::string& text, long lo, long hi, long& out) {
  // strtol would stop at once on an empty text with end on the terminator, which looks the same as
  // a fully read number; hence the test of its own.
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

struct FaultName {
  FaultKind kind;
  unsigned k;      // default count
  // This is 1 for the faults whose count is used as a divisor or a piece size, where 0 would
  // divide by zero or never advance. For drop and silence 0 has a meaning: drop:0 cuts the first
  // message of a connection, silence:0 is silent from the start.
  unsigned minK;   // smallest count allowed
};

const std::map<std::string, FaultName>& faultNames() {
  static const std::map<std::string, FaultName> names = {
      {"garbage", {FaultKind::Garbage, 1, 1}},  {"split", {FaultKind::Split, 3, 1}},
      {"coalesce", {FaultKind::Coalesce, 3, 1}}, {"badcrc", {FaultKind::BadCrc, 2, 1}},
      {"badlen", {FaultKind::BadLen, 3, 1}},    {"unknown", {FaultKind::Unknown, 3, 1}},
      {"drop", {FaultKind::Drop, 3, 0}},        {"silence", {FaultKind::Silence, 0, 0}},
      {"nosetup", {FaultKind::NoSetup, 0, 0}},  {"skip", {FaultKind::Skip, 5, 1}},
      {"repeat", {FaultKind::Repeat, 5, 1}}};
  return names;
}

bool parseFault(const std::string& text, Fault& out, std::string& error) {
  const size_t colon = text.find(':');
  // Without a colon find gives npos, and substr(0, npos) is the whole text, so "drop" and "drop:2"
  // both look up "drop".
  const std::string name = text.substr(0, colon);
  auto it = faultNames().find(name);
  if (it == faultNames().end()) {
    error = "unknown fault '" + name + "'";
    return false;
  }
  out.kind = it->second.kind;
  out.k = it->second.k;
  if (colon != std::string::npos) {
    long k = 0;
    // The nosetup fault takes no count, so a colon after it is an error whatever follows. An empty
    // count as in "split:" fails in number.
    if (out.kind == FaultKind::NoSetup || !number(text.substr(colon + 1), it->second.minK, 1000000, k)) {
      error = "bad count in fault '" + text + "'";
      return false;
    }
    out.k = static_cast<unsigned>(k);
  }
  return true;
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& opts, std::string& error, bool& help) {
  help = false;
  SensorConfig& s = opts.sensor;
  // An option given twice keeps its last value, except --fault, which adds to the list on each
  // use.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    const size_t eq = arg.find('=');
    // Only the first equals sign splits, so --log=a=b gives the path "a=b". Arguments without the
    // leading dashes are left whole and end up as unknown options.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    }
    // Used by the options that need a value: it keeps the part after the equals sign, or else
    // moves i on to the next argument. That argument is taken even if it looks like an option.
    auto take = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        error = "option " + arg + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    auto bad = [&]() {
      error = "bad value '" + value + "' for " + arg;
      return false;
    };
    long v = 0;
    if (arg == "--help" || arg == "-h") {
      help = true;
      return true;
    } else if (arg == "--gap") {
      s.gap = true;
    } else if (arg == "--headway") {
      s.headway = true;
    } else if (arg == "--speed85") {
      s.speed85 = true;
    } else if (arg == "--mounting") {
      s.mounting = true;
    } else if (arg == "--port") {
      if (!take()) return false;
      if (!number(value, 0, 65535, v)) return bad();
      opts.port = static_cast<int>(v);
    } else if (arg == "--id") {
      if (!take()) return false;
      if (!number(value, 0, 0xFFFF, v)) return bad();
      s.id = static_cast<uint16_t>(v);
    } else if (arg == "--zones") {
      if (!take()) return false;
      if (!number(value, 1, 15, v)) return bad();
      s.zones = static_cast<unsigned>(v);
    } else if (arg == "--classes") {
      if (!take()) return false;
      // The range alone would let 1, 3 and 5 through; the remainder test leaves 0, 2, 4 and 6, the
      // modes classFrames knows.
      if (!number(value, 0, 6, v) || v % 2 != 0) return bad();
      s.classes = static_cast<unsigned>(v);
    } else if (arg == "--period") {
      if (!take()) return false;
      char* end = nullptr;
      double p = std::strtod(value.c_str(), &end);
      // The range is written as a negated "inside" test because strtod also reads "nan": every
      // comparison with it is false, so it is rejected here.
      if (value.empty() || *end != '\0' || !(p >= 0.001 && p <= 86400)) return bad();
      s.period = p;
    } else if (arg == "--period-field") {
      if (!take()) return false;
      if (!number(value, 0, 0xFFFF, v)) return bad();
      s.periodField = v;
    } else if (arg == "--self-test") {
      if (!take()) return false;
      if (!number(value, 0, 0xFFFF, v)) return bad();
      s.selfTest = static_cast<uint16_t>(v);
    } else if (arg == "--status") {
      if (!take()) return false;
      if (!number(value, 0, 0xFF, v)) return bad();
      s.status = static_cast<uint8_t>(v);
    } else if (arg == "--seed") {
      if (!take()) return false;
      errno = 0;
      char* end = nullptr;
      // Seeds use the whole unsigned 64-bit range, which the signed long of number cannot hold.
      unsigned long long seed = std::strtoull(value.c_str(), &end, 0);
      if (value.empty() || *end != '\0' || errno != 0) return bad();
      s.seed = seed;
    } else if (arg == "--fault") {
      if (!take()) return false;
      Fault f{};
      if (!parseFault(value, f, error)) return false;
      opts.faults.push_back(f);
    } else if (arg == "--log") {
      if (!take()) return false;
      if (value.empty()) return bad();
      opts.logPath = value;
    } else {
      error = "unknown option '" + arg + "'";
      return false;
    }
    // The plain switches never look at value, so --gap=1 has already set its flag when it is
    // refused here.
    if (hasValue && (arg == "--gap" || arg == "--headway" || arg == "--speed85" || arg == "--mounting")) {
      error = "option " + arg + " takes no value";
      return false;
    }
  }
  return true;
}

}  // namespace rtmssim
