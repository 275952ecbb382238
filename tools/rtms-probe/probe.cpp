#include "probe.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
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

// Reconnects after a failure (a refused connect, or a connection that ended before
// anything new came) wait a pause that doubles with each failure in a row, from the
// first to the longest.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(100);
constexpr auto kLongestRetryPause = std::chrono::seconds(5);
// A wait for the next attempt is cut into slices this long, so a stop or the
// time-out is noticed.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// How long a connection opened after failures is watched before a time-out is taken.
constexpr auto kSettleTime = std::chrono::milliseconds(500);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Why a connection ended, in words, from the errno the failed step left: none when
// the peer closed it in order, ENOTCONN from shutting down a socket the peer closed.
std::string closeCause(int errnum) {
  if (errnum == 0 || errnum == ENOTCONN) return "closed by the peer";
  if (errnum == ECONNRESET || errnum == EPIPE) return "reset by the peer";
  return std::string("read or send failed: ") + std::strerror(errnum);
}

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

// The data frames of a message, by type, with the vector each fills.
struct FrameName {
  int type;
  const char* name;
};
const FrameName kDataFrames[] = {{0x10, "volume"}, {0x14, "class1"},  {0x15, "class2"},    {0x16, "class3"},
                                 {0x17, "class4"}, {0x18, "class5"},  {0x11, "occupancy"}, {0x12, "speed"},
                                 {0x13, "gap"},    {0x1E, "headway"}, {0x1F, "speed85"}};

bool isDataFrame(int type) {
  for (const FrameName& f : kDataFrames)
    if (f.type == type) return true;
  return false;
}

// What a message announces (its head, or the setup when the head did not come): the
// class mode and the optional frames.
struct Announced {
  int classes = 0;
  bool gap = false, headway = false, speed85 = false;
};

Announced announcedBy(const RTMS::rtmsOS& os, const char* record) {
  Announced a;
  a.classes = os.rtmsDataInt(record, "classes");
  a.gap = os.rtmsDataInt(record, "gap") == 1;
  a.headway = os.rtmsDataInt(record, "headway") == 1;
  a.speed85 = os.rtmsDataInt(record, "speed85") == 1;
  return a;
}

// The frame types a message must carry before its foot: volume, occupancy and speed
// always; the class frames a sensor sends in its class mode (class 4 for 2 classes,
// classes 2..4 for 4, classes 1..5 for 6; class 0 is never sent, it is the rest of
// the volume); gap, headway and speed85 when flagged.
std::set<int> expectedFrames(const Announced& a) {
  std::set<int> e = {0x10, 0x11, 0x12};
  switch (a.classes) {
    case 2:
      e.insert(0x17);
      break;
    case 4:
      e.insert({0x15, 0x16, 0x17});
      break;
    case 6:
      e.insert({0x14, 0x15, 0x16, 0x17, 0x18});
      break;
    default:
      break;
  }
  if (a.gap) e.insert(0x13);
  if (a.headway) e.insert(0x1E);
  if (a.speed85) e.insert(0x1F);
  return e;
}

// Announced frames that did not come, in display order.
std::vector<std::string> missingFrames(const std::set<int>& expected, const std::set<int>& got) {
  std::vector<std::string> m;
  for (const FrameName& f : kDataFrames)
    if (expected.count(f.type) && !got.count(f.type)) m.emplace_back(f.name);
  return m;
}

// The vectors of a message: every frame that came or was announced, and class 0,
// which the connection object derives at the foot from volume and the class vectors.
// A vector whose frame did not come in this message still holds an earlier message's
// values, so it is shown as missing; class 0 only when volume and every announced
// class frame came.
Columns readColumns(const RTMS::rtmsOS& os, const std::set<int>& expected, const std::set<int>& got) {
  const int zones = os.RequestHeadZones();
  auto values = [&](const char* name) {
    std::vector<long long> v;
    for (int z = 0; z < zones; ++z) v.push_back(os.rtmsDataInt(name, z));
    return v;
  };
  bool classesWhole = got.count(0x10) > 0;
  for (int t = 0x14; t <= 0x18; ++t) classesWhole = classesWhole && (!expected.count(t) || got.count(t));
  Columns c;
  for (const FrameName& f : kDataFrames) {
    if (f.type == 0x14)
      c.push_back({"class0", classesWhole ? values("class0") : std::vector<long long>(), classesWhole});
    const bool came = got.count(f.type) > 0;
    if (!came && !expected.count(f.type)) continue;
    c.push_back({f.name, came ? values(f.name) : std::vector<long long>(), came});
  }
  return c;
}

}  // namespace

int runProbe(const ProbeOptions& opts, Output& out, std::FILE* err, volatile std::sig_atomic_t& stop) {
  const std::string where = opts.host + ":" + std::to_string(opts.port);
  auto os = std::make_unique<RTMS::rtmsOS>(opts.host.c_str(), opts.port);
  if (!os->isInitialised()) {
    std::fprintf(err, "rtms-probe: cannot resolve host '%s': %s\n", opts.host.c_str(), os->errorText());
    return kExitConnection;
  }
  // The setup request goes first on every connection; these follow it.
  os->getRequestSelf();
  os->getRequestInfo();
  os->getRequestClass();

  bool wantSetup = true, wantSelf = true, wantInfo = true, wantClass = true;
  bool everConnected = false;
  unsigned messages = 0;  // whole messages shown
  unsigned partial = 0;   // messages shown with frames missing
  // The message being received: its head (when it came), what that head announces,
  // and the data frames that came since the last head or foot.
  bool headSeen = false;
  int headNumber = -1;
  std::set<int> announced;
  std::set<int> got;
  auto resetMessage = [&] {
    headSeen = false;
    headNumber = -1;
    announced.clear();
    got.clear();
  };
  auto lastProgress = Clock::now();
  const auto timeout = std::chrono::duration<double>(opts.timeout);

  // Failures in a row (refused connects, connections that ended before anything new
  // came). The first of a run is printed; the ones like it that follow are counted
  // and printed as one line when the run ends or changes.
  enum class Failure { None, Refused, Closed };
  unsigned streak = 0;    // failures in a row since the last progress
  unsigned failures = 0;  // failures of the current kind in a row
  unsigned folded = 0;    // of those, not printed yet
  Failure kind = Failure::None;
  std::string lastCause;  // the latest failure, in words
  auto kindSince = Clock::now();
  auto nextAttempt = Clock::now();
  bool connectedShown = false;  // the current connection's "connected" line is out
  auto connectedAt = Clock::now();
  auto flushFolded = [&] {
    if (folded) out.repeated(lastCause, folded, seconds(Clock::now() - kindSince));
    folded = 0;
  };
  auto failed = [&](Failure k, const std::string& cause) {
    ++streak;
    auto pause = kFirstRetryPause * (1u << std::min(streak - 1, 10u));
    if (pause > kLongestRetryPause) pause = kLongestRetryPause;
    nextAttempt = Clock::now() + pause;
    if (k != kind || failures == 0) {
      flushFolded();
      kind = k;
      failures = 0;
      kindSince = Clock::now();
    }
    ++failures;
    lastCause = cause;
    if (failures == 1)
      out.lost(cause, seconds(pause));
    else
      ++folded;
  };

  auto answersMissing = [&] { return wantSetup || wantSelf || wantInfo || wantClass; };
  // timedOut: nothing moved for the time-out; otherwise the probe was stopped.
  auto finish = [&](bool timedOut) -> int {
    flushFolded();
    if (timedOut && streak > 0 && !os->isConnected()) {
      // Nothing came because the sensor would not keep a connection, not because it
      // kept one and stayed silent.
      const std::string count =
          std::to_string(messages) + (opts.messages ? " of " + std::to_string(opts.messages) : "");
      std::fprintf(err,
                   "rtms-probe: no data message from %s for %g s: connection refused or closed (%u time%s in a "
                   "row, last: %s; %s data messages received)\n",
                   where.c_str(), opts.timeout, streak, streak == 1 ? "" : "s", lastCause.c_str(), count.c_str());
      return kExitConnection;
    }
    const bool tooFew = opts.messages ? messages < opts.messages : timedOut;
    if (messages == 0 || tooFew) {
      const std::string count =
          std::to_string(messages) + (opts.messages ? " of " + std::to_string(opts.messages) : "");
      const std::string withGaps =
          partial ? "; " + std::to_string(partial) + " shown with frames missing" : std::string();
      if (timedOut && partial)
        std::fprintf(err, "rtms-probe: no whole data message from %s for %g s (%s whole%s)\n", where.c_str(),
                     opts.timeout, count.c_str(), withGaps.c_str());
      else if (timedOut)
        std::fprintf(err, "rtms-probe: no data message from %s for %g s (%s received)\n", where.c_str(),
                     opts.timeout, count.c_str());
      else
        std::fprintf(err, "rtms-probe: stopped with %s whole data messages from %s%s\n", count.c_str(),
                     where.c_str(), withGaps.c_str());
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
  // Progress ends a run of failures: the connection works again.
  auto progress = [&] {
    lastProgress = Clock::now();
    if (streak == 0) return;
    flushFolded();
    streak = failures = 0;
    kind = Failure::None;
    if (!connectedShown) out.connected(opts.host, opts.port);
    connectedShown = true;
  };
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
    // A connection that has just opened after failures gets a moment to show whether
    // it holds, so the time-out names the right cause.
    const bool justConnected = os->isConnected() && streak > 0 && Clock::now() - connectedAt < kSettleTime;
    if (Clock::now() - lastProgress > timeout && !justConnected) return finish(true);

    const bool wasConnected = os->isConnected();
    if (!wasConnected && Clock::now() < nextAttempt) {
      std::this_thread::sleep_for(std::min<Clock::duration>(kWaitSlice, nextAttempt - Clock::now()));
      continue;
    }
    errno = 0;
    const int r = os->rtmsProcess();
    const int connectErrno = errno;
    // A connection can open and end within one step (a peer that accepts and closes).
    if (!wasConnected && (os->isConnected() || r == -9)) {
      everConnected = true;
      resetMessage();
      connectedAt = Clock::now();
      // Within a run of the same failure, connects are not shown one by one.
      connectedShown = failures <= 1;
      if (connectedShown) out.connected(opts.host, opts.port);
    }
    if (r < 0) {
      switch (r) {
        case -3:
          if (!everConnected) {
            std::fprintf(err, "rtms-probe: cannot connect to %s: %s%s%s\n", where.c_str(), os->errorText(),
                         connectErrno ? ": " : "", connectErrno ? std::strerror(connectErrno) : "");
            return kExitConnection;
          }
          failed(Failure::Refused,
                 std::string("connect failed: ") + (connectErrno ? std::strerror(connectErrno) : os->errorText()));
          continue;
        case -8:
          // The connection object reconnects only within a window after a drop; a
          // new one starts afresh, asking again for what has not been answered.
          os = std::make_unique<RTMS::rtmsOS>(opts.host.c_str(), opts.port);
          if (wantSelf) os->getRequestSelf();
          if (wantInfo) os->getRequestInfo();
          if (wantClass) os->getRequestClass();
          continue;
        case -9:
          if (headSeen && !enough()) {
            std::vector<std::string> missing = missingFrames(announced, got);
            missing.emplace_back("foot");
            out.incomplete(headNumber, missing);
          }
          resetMessage();
          failed(Failure::Closed, closeCause(connectErrno));
          continue;
        case -6:
          std::fprintf(err, "rtms-probe: %s: failure in the connection: %s\n", where.c_str(), os->exception());
          return kExitConnection;
        case -1:
          std::fprintf(err, "rtms-probe: %s: no host or port to connect to\n", where.c_str());
          return kExitConnection;
        case -2:
          std::fprintf(err, "rtms-probe: %s: %s\n", where.c_str(), os->errorText());
          return kExitConnection;
        default:
          std::fprintf(err, "rtms-probe: %s: unexpected failure (%d)\n", where.c_str(), r);
          return kExitConnection;
      }
    }

    switch (r) {
      case 0x41:
        answered(wantSetup);
        out.record("setup", readRecord(*os, "setup", kSetupKeys));
        break;
      case 0xCC:
        answered(wantSelf);
        out.record("self", selfFields(*os));
        break;
      case 0x40:
        answered(wantInfo);
        out.record("info", readRecord(*os, "info", kInfoKeys));
        break;
      case 0x57:
        answered(wantClass);
        out.record("class", {});
        break;
      case 0x80:
        // A new head while another message is open: that one's foot never came.
        if (headSeen && !enough()) {
          std::vector<std::string> missing = missingFrames(announced, got);
          missing.emplace_back("foot");
          out.incomplete(headNumber, missing);
        }
        resetMessage();
        headSeen = true;
        headNumber = os->rtmsDataInt("head", "number");
        announced = expectedFrames(announcedBy(*os, "head"));
        break;
      case 0x81: {
        // Every message whose foot came is shown with what it holds.
        const int number = os->rtmsDataInt("foot", "number");
        std::vector<std::string> missing;
        const Fields* head = nullptr;
        Fields headFields;
        if (headSeen && number == headNumber) {
          headFields = readRecord(*os, "head", kHeadKeys);
          head = &headFields;
        } else {
          if (headSeen && !enough()) {
            // The head belongs to another message, whose foot did not come; the frames
            // in between cannot be told apart, so none is shown for either.
            std::vector<std::string> lostFrames = missingFrames(announced, got);
            lostFrames.emplace_back("foot");
            out.incomplete(headNumber, lostFrames);
            got.clear();
          }
          // Without its head, the setup (when it came) says what the message carries.
          announced = expectedFrames(wantSetup ? Announced{} : announcedBy(*os, "setup"));
          missing.emplace_back("head");
        }
        const std::vector<std::string> frames = missingFrames(announced, got);
        missing.insert(missing.end(), frames.begin(), frames.end());
        if (!enough()) {
          if (missing.empty()) {
            ++messages;
            progress();
          } else {
            ++partial;
          }
          out.message(messages + partial, number, head, readColumns(*os, announced, got), missing);
        }
        resetMessage();
        break;
      }
      default:
        if (!isDataFrame(r)) break;
        // A frame type that already came in this message starts the next one: this
        // one's foot and the next one's head were lost.
        if (got.count(r)) {
          if (headSeen && !enough()) {
            std::vector<std::string> missing = missingFrames(announced, got);
            missing.emplace_back("foot");
            out.incomplete(headNumber, missing);
          }
          resetMessage();
        }
        got.insert(r);
        break;
    }
    if (enough() && !answersMissing()) return kExitOk;
  }
  return finish(false);
}

}  // namespace rtmsprobe
