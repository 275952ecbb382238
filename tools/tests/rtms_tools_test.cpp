// rtms-probe against rtms-sim: what the probe decodes through the connection
// object must be what the simulator says it put on the wire, also when the
// stream misbehaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json.h"
#include "process.h"

namespace toolstest {
namespace {

const std::string kSim = RTMS_SIM_EXE;
const std::string kProbe = RTMS_PROBE_EXE;

std::vector<Json> lines(const std::string& text) {
  std::vector<Json> out;
  std::string error;
  EXPECT_TRUE(parseJsonLines(text, out, error)) << error;
  return out;
}

std::vector<Json> where(const std::vector<Json>& all, const std::string& key, const std::string& value) {
  std::vector<Json> out;
  for (const Json& j : all)
    if (j[key].kind == Json::String && j[key].s == value) out.push_back(j);
  return out;
}

Json without(Json j, const std::string& key) {
  j.o.erase(key);
  return j;
}

// One run: the simulator with simArgs, the probe with --json and probeArgs.
struct Session {
  RunResult probe;
  std::vector<Json> printed;  // the probe's lines
  std::vector<Json> logged;   // the simulator's log
};

Session runSession(const std::vector<std::string>& simArgs, const std::vector<std::string>& probeArgs) {
  Session s;
  SimProcess sim;
  std::string error;
  EXPECT_TRUE(sim.start(kSim, simArgs, error)) << error;
  if (!error.empty()) return s;
  std::vector<std::string> argv{kProbe, "--json"};
  argv.insert(argv.end(), probeArgs.begin(), probeArgs.end());
  argv.push_back("127.0.0.1:" + std::to_string(sim.port()));
  s.probe = runToEnd(argv);
  EXPECT_TRUE(s.probe.finished) << "probe hung; stderr: " << s.probe.err;
  EXPECT_EQ(sim.stop(), 0);
  s.printed = lines(s.probe.out);
  s.logged = lines(sim.log());
  return s;
}

// Data messages the probe printed whole (no frame missing).
std::vector<Json> wholePrinted(const Session& s) {
  std::vector<Json> out;
  for (const Json& d : where(s.printed, "type", "data"))
    if (d["missing"].kind == Json::Array && d["missing"].a.empty()) out.push_back(d);
  return out;
}

// The probe printed n whole data messages, equal field by field and zone by zone to
// the first n messages the simulator sent whole.
void expectSameMessages(const Session& s, unsigned n) {
  const std::vector<Json> printed = wholePrinted(s);
  std::vector<Json> whole;
  for (const Json& d : where(s.logged, "ev", "data"))
    if (d["intact"].b) whole.push_back(d);
  ASSERT_EQ(printed.size(), n) << s.probe.out;
  ASSERT_GE(whole.size(), n);
  for (unsigned i = 0; i < n; ++i) {
    EXPECT_EQ(printed[i]["number"].n, whole[i]["head"]["number"].n) << "message " << i;
    EXPECT_EQ(printed[i]["head"].dump(), whole[i]["head"].dump()) << "message " << i;
    EXPECT_EQ(printed[i]["vectors"].dump(), whole[i]["vectors"].dump()) << "message " << i;
  }
}

// The frame a fault spoiled ("badcrc:speed" gives "speed", a cut gives "foot"), or ""
// when the message went out whole.
std::string spoiledFrame(const Json& logged) {
  for (const Json& f : logged["faults"].a) {
    if (f.s.rfind("badcrc:", 0) == 0) return f.s.substr(7);
    if (f.s == "cut") return "foot";
  }
  return "";
}

// Every message the simulator spoiled, before the last one the probe printed:
// when its foot came it is printed as data with the spoiled frame named missing and
// every other vector as sent (class 0 too, unless volume or a class frame is the one
// missing); when its foot was lost it is reported incomplete and not printed as data.
void expectSpoiledReported(const Session& s) {
  std::map<long long, Json> printed, incomplete;
  long long first = 1 << 30, last = 0;
  for (const Json& j : where(s.printed, "type", "data")) printed[j["number"].n] = j;
  for (const Json& j : where(s.printed, "type", "incomplete")) incomplete[j["number"].n] = j;
  for (const auto* m : {&printed, &incomplete}) {
    if (m->empty()) continue;
    first = std::min(first, m->begin()->first);
    last = std::max(last, m->rbegin()->first);
  }
  for (const Json& d : where(s.logged, "ev", "data")) {
    const long long number = d["head"]["number"].n;
    const std::string spoiled = spoiledFrame(d);
    if (spoiled.empty() || number >= last) continue;
    // A foot before any head was decoded has no zone count to read vectors with: the
    // connection object ignores it, and so does the probe.
    if (spoiled == "head" && number < first) continue;
    SCOPED_TRACE("message " + std::to_string(number) + " " + d["faults"].dump());
    if (spoiled == "foot") {
      EXPECT_TRUE(incomplete.count(number));
      EXPECT_FALSE(printed.count(number));
      continue;
    }
    ASSERT_TRUE(printed.count(number)) << s.probe.out;
    const Json& p = printed[number];
    ASSERT_EQ(p["missing"].a.size(), 1u);
    EXPECT_EQ(p["missing"].a[0].s, spoiled);
    EXPECT_EQ(p.has("head"), spoiled != "head");
    const bool classZeroKnown = spoiled != "volume" && spoiled.rfind("class", 0) != 0;
    for (const auto& v : d["vectors"].o) {
      if (v.first == spoiled || (v.first == "class0" && !classZeroKnown))
        EXPECT_FALSE(p["vectors"].has(v.first)) << v.first;
      else
        EXPECT_EQ(p["vectors"][v.first].dump(), v.second.dump()) << v.first;
    }
    for (const auto& v : p["vectors"].o) EXPECT_TRUE(d["vectors"].has(v.first)) << v.first;
  }
}

// The records the probe printed are the ones the simulator answered with.
void expectSameRecords(const Session& s) {
  for (const char* kind : {"setup", "self", "info"}) {
    const std::vector<Json> answers = where(s.logged, "kind", kind);
    const std::vector<Json> printed = where(s.printed, "type", kind);
    ASSERT_FALSE(answers.empty()) << kind;
    ASSERT_FALSE(printed.empty()) << kind << " not printed: " << s.probe.out;
    for (const Json& p : printed) EXPECT_EQ(without(p, "type").dump(), answers[0]["record"].dump()) << kind;
  }
  EXPECT_FALSE(where(s.printed, "type", "class").empty());
}

// Every connection starts with a setup request: the first to the broadcast address,
// a reconnect to the ID the sensor reported.
void expectSetupFirst(const Session& s) {
  std::set<long long> seen;
  const long long id = where(s.logged, "kind", "setup").at(0)["record"]["id"].n;
  for (const Json& r : where(s.logged, "ev", "recv")) {
    if (!seen.insert(r["conn"].n).second) continue;
    EXPECT_EQ(r["name"].s, "setup") << "connection " << r["conn"].n;
    EXPECT_EQ(r["addr"].n, seen.size() == 1 ? 0xFFFF : id) << "connection " << r["conn"].n;
  }
}

TEST(RtmsTools, ProbePrintsWhatTheSimulatorSent) {
  const Session s = runSession({"--period", "0.05", "--id", "0x12", "--zones", "15", "--mounting", "--classes",
                                "6", "--gap", "--headway", "--speed85", "--self-test", "0x0281", "--period-field",
                                "300", "--status", "0xA5", "--seed", "7"},
                               {"--messages", "3"});
  EXPECT_EQ(s.probe.exitCode, 0) << s.probe.err;
  expectSameRecords(s);
  expectSameMessages(s, 3);

  // Setup to the broadcast address, then the armed requests one at a time, in order,
  // to the ID the setup answer reported.
  std::vector<std::string> order;
  for (const Json& r : where(s.logged, "ev", "recv")) {
    order.push_back(r["name"].s);
    EXPECT_TRUE(r["ok"].b);
    EXPECT_EQ(r["addr"].n, order.size() == 1 ? 0xFFFF : 0x12) << r["name"].s;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "self", "info", "class"}));
}

struct StreamCase {
  const char* name;
  std::vector<std::string> simArgs;
  unsigned messages;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class RtmsToolsStream : public testing::TestWithParam<StreamCase> {};

TEST_P(RtmsToolsStream, ProbeGetsEveryWholeMessage) {
  const StreamCase& c = GetParam();
  std::vector<std::string> simArgs{"--period", "0.05"};
  simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
  const Session s = runSession(simArgs, {"--messages", std::to_string(c.messages), "--timeout", "5"});
  EXPECT_EQ(s.probe.exitCode, 0) << s.probe.err;
  expectSameRecords(s);
  expectSameMessages(s, c.messages);
  expectSpoiledReported(s);
  expectSetupFirst(s);
}

const std::vector<std::string> kFull{"--zones", "15", "--classes", "6", "--gap", "--headway", "--speed85"};

std::vector<std::string> full(std::initializer_list<std::string> more) {
  std::vector<std::string> v = kFull;
  v.insert(v.end(), more);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RtmsToolsStream,
    testing::Values(
        StreamCase{"one_zone_two_classes", {"--zones", "1", "--classes", "2"}, 2},
        StreamCase{"no_classes_speed85", {"--zones", "2", "--classes", "0", "--speed85"}, 2},
        StreamCase{"four_classes_gap", {"--zones", "5", "--classes", "4", "--gap"}, 2},
        StreamCase{"garbage_between_frames", full({"--fault", "garbage"}), 3},
        StreamCase{"one_byte_per_write", {"--zones", "2", "--fault", "split:1"}, 2},
        StreamCase{"frames_split_across_writes", full({"--fault", "split:7"}), 2},
        // About 1350 bytes in one write, then nothing: the frames already in the
        // buffer must be decoded without waiting for more bytes.
        StreamCase{"three_messages_in_one_write", full({"--fault", "coalesce:3", "--fault", "silence:3"}), 3},
        StreamCase{"unknown_frame_types", full({"--fault", "unknown:2"}), 3},
        StreamCase{"length_byte_out_of_range", {"--zones", "4", "--fault", "badlen:2"}, 4},
        // Every other message has one bad frame, in turn the head, each data frame and
        // the foot.
        StreamCase{"bad_checksums", {"--zones", "3", "--classes", "2", "--fault", "badcrc:2"}, 7},
        StreamCase{"dropped_connections", {"--zones", "3", "--fault", "drop:2"}, 5}),
    [](const testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

struct QuietCase {
  const char* name;
  std::vector<std::string> simArgs;
  unsigned messages;
  int exitCode;
  size_t printed;  // data messages printed
  const char* complaint;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class RtmsToolsQuiet : public testing::TestWithParam<QuietCase> {};

// A sensor that stops talking, or never answers, ends the probe with an error after
// the time-out instead of hanging it.
TEST_P(RtmsToolsQuiet, ProbeGivesUp) {
  const QuietCase& c = GetParam();
  std::vector<std::string> simArgs{"--period", "0.05"};
  simArgs.insert(simArgs.end(), c.simArgs.begin(), c.simArgs.end());
  const Session s = runSession(simArgs, {"--messages", std::to_string(c.messages), "--timeout", "0.5"});
  EXPECT_EQ(s.probe.exitCode, c.exitCode) << s.probe.err;
  EXPECT_EQ(where(s.printed, "type", "data").size(), c.printed) << s.probe.out;
  EXPECT_NE(s.probe.err.find(c.complaint), std::string::npos) << s.probe.err;
}

INSTANTIATE_TEST_SUITE_P(
    Silence, RtmsToolsQuiet,
    testing::Values(QuietCase{"silent_after_two", {"--fault", "silence:2"}, 5, 3, 2, "no data message"},
                    QuietCase{"mute", {"--fault", "silence"}, 1, 3, 0, "no data message"},
                    QuietCase{"setup_never_answered", {"--fault", "nosetup"}, 2, 4, 2, "setup"}),
    [](const testing::TestParamInfo<QuietCase>& i) { return std::string(i.param.name); });

// A sensor none of whose messages arrives whole: each one whose foot came is shown
// with what it holds, and the probe ends saying that no message was whole.
TEST(RtmsTools, ProbeShowsMessagesWithFramesMissing) {
  // 13 frames per message, one of them spoiled in every message, in turn.
  const Session s = runSession({"--period", "0.02", "--fault", "badcrc:1", "--zones", "4", "--classes", "6",
                                "--gap", "--headway", "--speed85"},
                               {"--messages", "1", "--timeout", "1.5"});
  EXPECT_EQ(s.probe.exitCode, 3) << s.probe.err;
  EXPECT_NE(s.probe.err.find("no whole data message"), std::string::npos) << s.probe.err;
  EXPECT_TRUE(wholePrinted(s).empty());
  EXPECT_GE(where(s.printed, "type", "data").size(), 12u) << s.probe.out;
  expectSpoiledReported(s);
}

// Without a setup answer the engine keeps the setup request first in line, so the
// self-test and info requests are never sent.
TEST(RtmsTools, NoSetupAnswerHoldsBackTheOtherRequests) {
  const Session s = runSession({"--period", "0.05", "--fault", "nosetup"}, {"--messages", "1", "--timeout", "0.5"});
  const std::vector<Json> received = where(s.logged, "ev", "recv");
  ASSERT_FALSE(received.empty());
  for (const Json& r : received) EXPECT_EQ(r["name"].s, "setup");
  EXPECT_TRUE(where(s.printed, "type", "setup").empty());
}

TEST(RtmsTools, ProbeFailsClearlyWithoutASensor) {
  struct Case {
    std::string target;
    int exitCode;
    const char* complaint;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(unusedPort()), 2, "cannot connect to 127.0.0.1:"},
      {"nosuch.invalid:4001", 2, "cannot resolve host 'nosuch.invalid': No such host"},
      {"127.0.0.1", 1, "not HOST:PORT"},
      {"127.0.0.1:0", 1, "not HOST:PORT"},
  };
  for (const Case& c : cases) {
    const RunResult r = runToEnd({kProbe, "--timeout", "1", c.target});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.target << ": " << r.err;
    EXPECT_NE(r.err.find(c.complaint), std::string::npos) << c.target << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << c.target << ": " << r.out;
  }
}

TEST(RtmsTools, SimulatorRefusesBadSettings) {
  const std::vector<std::vector<std::string>> cases = {
      {"--zones", "16"}, {"--zones", "0"},        {"--classes", "3"}, {"--fault", "nosuch"},
      {"--port", "70000"}, {"--fault", "nosetup:2"}, {"--period", "0"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{kSim};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = runToEnd(argv);
    EXPECT_EQ(r.exitCode, 1) << args[0] << " " << args[1];
    EXPECT_TRUE(r.out.empty()) << r.out;  // never claims to listen
  }
}

// --- The simulator's bytes, checked against the layout written out by hand ---------

using Bytes = std::vector<uint8_t>;

Bytes withChecksum(Bytes f) {
  unsigned sum = 0;
  for (size_t i = 4; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<uint8_t>(sum >> 8 & 0xFF));
  f.push_back(static_cast<uint8_t>(sum & 0xFF));
  return f;
}

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool ok() const { return ok_; }
  void send(const Bytes& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }
  // The next frame of the given type; data-message frames in between are skipped.
  Bytes frameOfType(uint8_t type) {
    for (int i = 0; i < 200; ++i) {
      Bytes f = nextFrame();
      if (f.empty() || f[2] == type) return f;
    }
    return {};
  }
  // The next whole frame; empty when none came.
  Bytes nextFrame() {
    Bytes f(4);
    if (!readExactly(f.data(), 4)) return {};
    f.resize(4 + f[3] + 2);
    if (!readExactly(f.data() + 4, f[3] + 2u)) return {};
    return f;
  }

 private:
  bool readExactly(uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 5000) <= 0) return false;  // hang guard only
      const ssize_t got = recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

TEST(RtmsTools, SimulatorFramesMatchTheLayout) {
  SimProcess sim;
  std::string error;
  ASSERT_TRUE(sim.start(kSim,
                        {"--period", "0.05", "--id", "0x12", "--zones", "3", "--mounting", "--classes", "4", "--gap",
                         "--period-field", "30"},
                        error))
      << error;
  RawClient c(sim.port());
  ASSERT_TRUE(c.ok());

  // Setup answer: ID, two unread bytes, zones byte (3 zones, mounting bit), period,
  // sensitivity, flags (gap bit, class code of 4 classes), serial ports, properties,
  // three reserved bytes, checksum.
  c.send({0xFF, 0xAA, 0xC1, 0x02, 0xFF, 0xFF, 0x01, 0xFE});
  EXPECT_EQ(c.frameOfType(0x41), (Bytes{0xFF, 0xAA, 0x41, 0x11, 0x00, 0x12, 0x5A, 0xA5, 0x43, 0x00, 0x1E, 0x07,
                                        0xB8, 0x03, 0x06, 0x01, 0x04, 0x20, 0x11, 0x22, 0x33, 0x02, 0xC5}));

  // Requests the sensor must not answer: a foreign address, a bad checksum.
  c.send(withChecksum({0xFF, 0xAA, 0xC0, 0x02, 0x00, 0x13}));
  c.send({0xFF, 0xAA, 0xC0, 0x02, 0x00, 0x12, 0x00, 0x13});

  // Time set to 2024-05-15 12:34:00 (a Wednesday), confirmed by a bare 0x49 frame.
  c.send(withChecksum({0xFF, 0xAA, 0x49, 0x10, 0x00, 0x12, 0x00, 0x34, 0x12, 0x03, 0x15, 0x05, 0x24, 0x00, 0x34, 0x12,
                       0x00, 0x15, 0x05, 0x24}));
  EXPECT_EQ(c.frameOfType(0x49), (Bytes{0xFF, 0xAA, 0x49, 0x02, 0x00, 0x12, 0x00, 0x12}));
  // The sensor's clock now runs from the time set: the next head carries it in BCD.
  const Bytes head = c.frameOfType(0x80);
  ASSERT_EQ(head.size(), 25u);
  EXPECT_EQ((Bytes(head.begin() + 11, head.begin() + 17)), (Bytes{0x34, 0x12, 0x03, 0x15, 0x05, 0x24}));
  EXPECT_EQ(head[17], 0x43);
  EXPECT_EQ(head[18], 0xB8);

  // Sync, confirmed by 0x1C.
  c.send({0xFF, 0xAA, 0x4E, 0x02, 0x00, 0x12, 0x00, 0x12});
  EXPECT_EQ(c.frameOfType(0x1C), (Bytes{0xFF, 0xAA, 0x1C, 0x02, 0x00, 0x12, 0x00, 0x12}));

  sim.stop();
  const std::vector<Json> received = where(lines(sim.log()), "ev", "recv");
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[1]["ignored"].s, "address");
  EXPECT_EQ(received[2]["ignored"].s, "checksum");
  EXPECT_EQ(received[3]["time"].dump(),
            R"({"day":15,"day week":3,"hour":12,"minute":34,"month":5,"seconds":0,"year":24})");
  EXPECT_FALSE(received[4].has("ignored"));
}

// A data message carries the class frames a sensor sends in its class mode (class 4
// for 2 classes, 2..4 for 4, 1..5 for 6), never class 0, and the log names the same
// vectors.
TEST(RtmsTools, SimulatorSendsTheClassFramesOfItsMode) {
  struct Case {
    std::vector<std::string> args;
    Bytes types;  // data frame types between head and foot, in order
  };
  const Case cases[] = {
      {{"--classes", "0"}, {0x10, 0x11, 0x12}},
      {{"--classes", "2"}, {0x10, 0x11, 0x12, 0x17}},
      {{"--classes", "4"}, {0x10, 0x11, 0x12, 0x15, 0x16, 0x17}},
      {{"--classes", "6"}, {0x10, 0x11, 0x12, 0x14, 0x15, 0x16, 0x17, 0x18}},
      {{"--classes", "4", "--gap", "--headway", "--speed85"},
       {0x10, 0x11, 0x12, 0x13, 0x15, 0x16, 0x17, 0x1E, 0x1F}},
  };
  const std::map<uint8_t, std::string> names = {{0x10, "volume"},  {0x11, "occupancy"}, {0x12, "speed"},
                                                {0x13, "gap"},     {0x14, "class1"},    {0x15, "class2"},
                                                {0x16, "class3"},  {0x17, "class4"},    {0x18, "class5"},
                                                {0x1E, "headway"}, {0x1F, "speed85"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    SimProcess sim;
    std::string error;
    std::vector<std::string> args{"--period", "0.02", "--zones", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(sim.start(kSim, args, error)) << error;
    Bytes types;
    {
      RawClient client(sim.port());
      ASSERT_TRUE(client.ok());
      ASSERT_FALSE(client.frameOfType(0x80).empty());
      for (Bytes f = client.nextFrame(); !f.empty() && f[2] != 0x81; f = client.nextFrame()) {
        EXPECT_EQ(f.size(), 12u) << "2 zones, 2 bytes each";
        types.push_back(f[2]);
      }
    }
    sim.stop();
    EXPECT_EQ(types, c.types);
    std::set<std::string> expected{"class0"}, logged;
    for (uint8_t t : c.types) expected.insert(names.at(t));
    const std::vector<Json> data = where(lines(sim.log()), "ev", "data");
    ASSERT_FALSE(data.empty());
    for (const auto& v : data[0]["vectors"].o) logged.insert(v.first);
    EXPECT_EQ(logged, expected);
  }
}

// A peer that accepts every connection and closes it at once, counting them.
class AcceptAndClose {
 public:
  AcceptAndClose() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 64) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted_;
        close(c);
      }
    });
  }
  ~AcceptAndClose() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  unsigned accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> accepted_{0};
  std::thread thread_;
};

// A sensor that will not keep a connection (it accepts and closes, or it is busy with
// another client and turns the probe away) gets paced reconnects, one line for the
// repeated failure with its count, and an exit that names the cause.
TEST(RtmsTools, ProbePacesReconnectsToAPeerThatCloses) {
  for (const bool busySimulator : {false, true}) {
    SCOPED_TRACE(busySimulator ? "busy simulator" : "accept and close");
    AcceptAndClose closer;
    SimProcess sim;
    std::unique_ptr<RawClient> holder;
    int port = closer.port();
    if (busySimulator) {
      std::string error;
      ASSERT_TRUE(sim.start(kSim, {"--period", "0.05"}, error)) << error;
      port = sim.port();
      holder = std::make_unique<RawClient>(port);  // the one client it serves
      ASSERT_TRUE(holder->ok());
      ASSERT_FALSE(holder->frameOfType(0x80).empty());
    }
    ASSERT_NE(port, 0);
    const RunResult r =
        runToEnd({kProbe, "--json", "--messages", "1", "--timeout", "2", "127.0.0.1:" + std::to_string(port)});
    unsigned attempts = closer.accepted();
    if (busySimulator) {
      holder.reset();
      sim.stop();
      attempts = static_cast<unsigned>(where(lines(sim.log()), "ev", "busy").size());
    }
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("connection refused or closed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("last: closed by the peer"), std::string::npos) << r.err;
    // Pauses of 0.1, 0.2, 0.4, 0.8 s... within the 2 s: a handful of attempts, not
    // one per step.
    EXPECT_GE(attempts, 3u);
    EXPECT_LE(attempts, 8u);
    const std::vector<Json> printed = lines(r.out);
    const std::vector<Json> lost = where(printed, "type", "lost");
    const std::vector<Json> repeated = where(printed, "type", "repeated");
    ASSERT_EQ(lost.size(), 1u) << r.out;
    EXPECT_EQ(lost[0]["error"].s, "closed by the peer");
    EXPECT_EQ(lost[0]["retry_ms"].n, 100);
    ASSERT_EQ(repeated.size(), 1u) << r.out;
    EXPECT_EQ(repeated[0]["error"].s, "closed by the peer");
    // Every turned-away connection is one failure, printed or counted; one more may
    // have been accepted as the probe ended.
    const unsigned failures = 1 + static_cast<unsigned>(repeated[0]["count"].n);
    EXPECT_TRUE(attempts == failures || attempts == failures + 1) << attempts << " attempts, " << failures;
    EXPECT_LE(where(printed, "type", "connected").size(), 2u) << r.out;
  }
}

}  // namespace
}  // namespace toolstest
