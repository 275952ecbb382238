#include "probe.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "rtms_os.h"

namespace rtmsprobe {

namespace {

using Clock = std::chrono::steady_clock;

// Keys of the records, as rtmsDataInt names them, in the order they are printed.
const char* const kSetupKeys[] = {"id",     "zones",  "period", "sens",   "classes", "gap",  "headway",
                                  "speed85", "s1flag", "s1baud", "s2flag", "s2baud",  "prop"};
const char* const kSelfKeys[] = {"id",        "result",  "amplifier", "microwave", "prog mem", "flash mem",
                                 "rt clock",  "ram mem", "power",     "digital",   "var gain", "fpga",
                                 "MCU Rev",   "MCU Build", "MCU Chk", "DSP Chk",   "FPGA Rel"};
const char* const kInfoKeys[] = {"id",    "MCU Rev", "MCU Build", "MCU Chk",  "DSP Chk",  "FPGA Rel", "model",
                                 "S/N",   "HW Config", "modules", "Proc Rev", "CPLD Ver", "misc"};
const char* const kHeadKeys[] = {"id",   "number",  "page",    "status",  "seconds", "minute", "hour",
                                 "day week", "day", "month",   "year",    "zones",   "mounting", "classes",
                                 "gap",  "headway", "speed85", "period",  "volt",    "health"};

// After a lost connection, a refused reconnect is tried again after this pause
// (the connection object allows reconnects only shortly after the drop).
constexpr auto kRetryPause = std::chrono::milliseconds(100);

template <size_t N>
Fields readRecord(const RTMS::rtmsOS& os, const char* record, const char* const (&keys)[N]) {
  Fields f;
  for (const char* k : keys) f.emplace_back(k, os.rtmsDataInt(record, k));
  return f;
}

// The self-test record by key. "FPGA Rel" is read from the record itself: by key it
// would find the result bit "fpga" first, whose key is a prefix of it.
Fields selfFields(const RTMS::rtmsOS& os) {
  Fields f = readRecord(os, "self", kSelfKeys);
  for (auto& kv : f)
    if (kv.first == "FPGA Rel") kv.second = os.selfRecord().fpgaRel;
  return f;
}

// A data frame the head announces, with the vector it fills.
struct Expected {
  int type;
  const char* name;
};

// The frames a message must carry before its foot, from the head's flags: volume,
// occupancy and speed always, one frame per class beyond class 0, and the gap,
// headway and speed85 frames when flagged.
std::vector<Expected> expectedFrames(const RTMS::rtmsOS& os) {
  std::vector<Expected> e = {{0x10, "volume"}, {0x11, "occupancy"}, {0x12, "speed"}};
  if (os.rtmsDataInt("head", "gap") == 1) e.push_back({0x13, "gap"});
  static const char* const classes[] = {"class1", "class2", "class3", "class4", "class5"};
  const int n = os.rtmsDataInt("head", "classes");
  for (int k = 0; k + 1 < n && k < 5; ++k) e.push_back({0x14 + k, classes[k]});
  if (os.rtmsDataInt("head", "headway") == 1) e.push_back({0x1E, "headway"});
  if (os.rtmsDataInt("head", "speed85") == 1) e.push_back({0x1F, "speed85"});
  return e;
}

Vectors readVectors(const RTMS::rtmsOS& os) {
  std::vector<std::string> names = {"volume", "class0"};
  const int classes = os.rtmsDataInt("head", "classes");
  for (int k = 1; k < classes && k <= 5; ++k) names.push_back("class" + std::to_string(k));
  names.push_back("occupancy");
  names.push_back("speed");
  for (const char* flagged : {"gap", "headway", "speed85"})
    if (os.rtmsDataInt("head", flagged) == 1) names.emplace_back(flagged);
  const int zones = os.RequestHeadZones();
  Vectors v;
  for (const std::string& n : names) {
    std::vector<long long> values;
    for (int z = 0; z < zones; ++z) values.push_back(os.rtmsDataInt(n.c_str(), z));
    v.emplace_back(n, values);
  }
  return v;
}

}  // namespace

int runProbe(const ProbeOptions& opts, Output& out, std::FILE* err, volatile std::sig_atomic_t& stop) {
  const std::string where = opts.host + ":" + std::to_string(opts.port);
  RTMS::rtmsOS os(opts.host.c_str(), opts.port);
  if (!os.isInitialised()) {
    std::fprintf(err, "rtms-probe: cannot resolve host '%s': %s\n", opts.host.c_str(), os.errorText());
    return kExitConnection;
  }
  // The setup request goes first on every connection; these follow it.
  os.getRequestSelf();
  os.getRequestInfo();
  os.getRequestClass();

  bool wantSetup = true, wantSelf = true, wantInfo = true, wantClass = true;
  bool everConnected = false;
  unsigned messages = 0;
  bool inMessage = false;
  int headNumber = -1;
  std::set<int> got;
  auto lastProgress = Clock::now();
  const auto timeout = std::chrono::duration<double>(opts.timeout);

  auto answersMissing = [&] { return wantSetup || wantSelf || wantInfo || wantClass; };
  // timedOut: nothing moved for the time-out; otherwise the probe was stopped.
  auto finish = [&](bool timedOut) -> int {
    if (timedOut && everConnected && !os.isConnected()) {
      std::fprintf(err, "rtms-probe: connection to %s lost and not restored within %g s: %s\n", where.c_str(),
                   opts.timeout, os.errorText());
      return kExitConnection;
    }
    const bool tooFew = opts.messages ? messages < opts.messages : timedOut;
    if (messages == 0 || tooFew) {
      const std::string count =
          std::to_string(messages) + (opts.messages ? " of " + std::to_string(opts.messages) : "");
      if (timedOut)
        std::fprintf(err, "rtms-probe: no data message from %s for %g s (%s received)\n", where.c_str(),
                     opts.timeout, count.c_str());
      else
        std::fprintf(err, "rtms-probe: stopped with %s data messages from %s\n", count.c_str(), where.c_str());
      return kExitTimeout;
    }
    if (answersMissing()) {
      std::string which;
      if (wantSetup) which += " setup";
      if (wantSelf) which += " self-test";
      if (wantInfo) which += " info";
      if (wantClass) which += " class";
      std::fprintf(err, "rtms-probe: %s did not answer the request(s):%s\n", where.c_str(), which.c_str());
      return kExitNoAnswer;
    }
    return kExitOk;
  };
  auto progress = [&] { lastProgress = Clock::now(); };
  // An answer counts as progress the first time only: a sensor that answers the setup
  // request of every reconnect but never completes a message must still time out.
  auto answered = [&](bool& wanted) {
    if (wanted) progress();
    wanted = false;
  };
  // Past the asked-for count only the missing answers are waited for; later messages
  // are not shown.
  auto enough = [&] { return opts.messages && messages >= opts.messages; };

  while (!stop) {
    if (Clock::now() - lastProgress > timeout) return finish(true);

    const bool wasConnected = os.isConnected();
    errno = 0;
    const int r = os.rtmsProcess();
    const int connectErrno = errno;
    if (!wasConnected && os.isConnected()) {
      everConnected = true;
      out.connected(opts.host, opts.port);
    }
    if (r < 0) {
      switch (r) {
        case -3:
          if (!everConnected) {
            std::fprintf(err, "rtms-probe: cannot connect to %s: %s%s%s\n", where.c_str(), os.errorText(),
                         connectErrno ? ": " : "", connectErrno ? std::strerror(connectErrno) : "");
            return kExitConnection;
          }
          std::this_thread::sleep_for(kRetryPause);
          continue;
        case -8:
          std::fprintf(err, "rtms-probe: connection to %s lost and not restored within %d s\n", where.c_str(),
                       RTMS::rtmsOS::kReconnectWindowSec);
          return kExitConnection;
        case -9:
          if (inMessage && !enough()) {
            std::vector<std::string> missing;
            for (const Expected& e : expectedFrames(os))
              if (!got.count(e.type)) missing.emplace_back(e.name);
            missing.emplace_back("foot");
            out.incomplete(headNumber, missing);
          }
          inMessage = false;
          out.lost("peer closed or read failed");
          continue;
        case -6:
          std::fprintf(err, "rtms-probe: %s: failure in the connection: %s\n", where.c_str(), os.exception());
          return kExitConnection;
        case -1:
          std::fprintf(err, "rtms-probe: %s: no host or port to connect to\n", where.c_str());
          return kExitConnection;
        case -2:
          std::fprintf(err, "rtms-probe: %s: %s\n", where.c_str(), os.errorText());
          return kExitConnection;
        default:
          std::fprintf(err, "rtms-probe: %s: unexpected failure (%d)\n", where.c_str(), r);
          return kExitConnection;
      }
    }

    switch (r) {
      case 0x41:
        answered(wantSetup);
        out.record("setup", readRecord(os, "setup", kSetupKeys));
        break;
      case 0xCC:
        answered(wantSelf);
        out.record("self", selfFields(os));
        break;
      case 0x40:
        answered(wantInfo);
        out.record("info", readRecord(os, "info", kInfoKeys));
        break;
      case 0x57:
        answered(wantClass);
        out.record("class", {});
        break;
      case 0x80:
        if (inMessage && !enough()) out.incomplete(headNumber, {"foot"});
        inMessage = true;
        headNumber = os.rtmsDataInt("head", "number");
        got.clear();
        break;
      case 0x81: {
        const int number = os.rtmsDataInt("foot", "number");
        if (!inMessage || number != headNumber) {
          if (!enough()) out.incomplete(number, {"head"});
        } else {
          std::vector<std::string> missing;
          for (const Expected& e : expectedFrames(os))
            if (!got.count(e.type)) missing.emplace_back(e.name);
          if (!missing.empty()) {
            if (!enough()) out.incomplete(number, missing);
          } else if (!enough()) {
            ++messages;
            progress();
            out.message(messages, readRecord(os, "head", kHeadKeys), readVectors(os));
          }
        }
        inMessage = false;
        break;
      }
      default:
        if (r > 0 && inMessage) got.insert(r);
        break;
    }
    if (enough() && !answersMissing()) return kExitOk;
  }
  return finish(false);
}

}  // namespace rtmsprobe
