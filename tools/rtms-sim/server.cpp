/*
 * Runs the simulated sensor on a loopback TCP socket, in a single thread and for one client at a
 * time. After listen, run waits for a connection, for client bytes or for the next message time.
 * Requests go from readClient through handle to answer, while data messages go from sendMessage
 * through the pending_ list to flushMessages. Both paths add their faults in frameOut and send
 * with writeOut, which closes the client itself on an error, so clientFd_ has to be tested again
 * after a write. The log line of an answer or message is written before its bytes are sent.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace rtmssim {

namespace {

// Frame type no sensor sends; a receiver must skip it.
constexpr uint8_t kUnknownType = 0x33;
// Pause between the pieces of a split write, long enough for the reader to see them apart.
constexpr auto kSplitPause = std::chrono::milliseconds(1);

const char* requestName(uint8_t type) {
  switch (type) {
    case kSetupRequest: return "setup";
    case kSelfRequest: return "self";
    case kInfoRequest: return "info";
    case kClassRequest: return "class";
    case kTimeSet: return "time-set";
    case kSyncRequest: return "sync";
    default: return "unknown";
  }
}

// The caller must have written the key just before, since this adds only the object that is its
// value.
void addFields(JsonLine& j, const Fields& f) {
  j.beginObject();
  for (const auto& kv : f) j.field(kv.first, kv.second);
  j.end();
}

}  // namespace

void Log::write(JsonLine& line) {
  std::string s = line.text();
  // The newline joins the text before the write, so each object goes out with its line end, and
  // the flush lets whoever follows the log see it at once.
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), f_);
  std::fflush(f_);
}

// Garbage draws from noise_, seeded differently from traffic_, so the traffic values of a seed
// stay the same with or without that fault.
Server::Server(const Options& opts, Log& log)
    : opts_(opts), log_(log), traffic_(opts.sensor.seed), noise_(opts.sensor.seed ^ 0x5EEDF00Dull) {
  const Fault* s = fault(FaultKind::Silence);
  // A silence count of 0 has to take effect here: sendMessage checks the count only after a
  // message has been handled, which would be one too late.
  silent_ = s && s->k == 0;
}

Server::~Server() {
  if (clientFd_ >= 0) ::close(clientFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

// The steady clock does not jump when the system time is set, so message timing depends on the
// period alone. The date in the messages comes from std::time instead.
double Server::now() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// If a fault was given twice, the first one counts. The pointer refers into the fault list, which
// must not change while it is in use.
const Fault* Server::fault(FaultKind k) const {
  for (const Fault& f : opts_.faults)
    if (f.kind == k) return &f;
  return nullptr;
}

// Each call counts one event, so call it exactly once per event. With K = 3 it is true on calls 3,
// 6 and 9. K must not be 0, which parseFault ensures for the faults counted here. The counters run
// on from one connection to the next.
bool Server::due(FaultKind k, unsigned& counter) {
  const Fault* f = fault(k);
  if (!f) return false;
  return ++counter % f->k == 0;
}

// Returns the port actually bound, or -1 with the reason in error. After a failure the socket
// stays in listenFd_ for the destructor to close.
int Server::listen(std::string& error) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  // SO_REUSEADDR lets a restarted simulator bind the same port while old connections are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(opts_.port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    error = "bind 127.0.0.1:" + std::to_string(opts_.port) + ": " + std::strerror(errno);
    return -1;
  }
  if (::listen(listenFd_, 4) < 0) {
    error = std::string("listen: ") + std::strerror(errno);
    return -1;
  }
  // With port 0 the system picks the port, so it has to be read back from the socket.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  JsonLine j;
  j.field("ev", "listen").field("port", port);
  log_.write(j);
  return port;
}

// ppoll puts waitMask in place only for the wait, as one atomic step. If the caller keeps the stop
// signals blocked at other times, a signal that arrives after the test of stop still ends the wait
// instead of being missed.
void Server::run(volatile std::sig_atomic_t& stop, const sigset_t& waitMask) {
  while (!stop) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {clientFd_, POLLIN, 0}};
    const nfds_t n = clientFd_ >= 0 ? 2 : 1;
    timespec ts{};
    timespec* timeout = nullptr;
    // Without a client or in silence no message is due, so the null timeout waits for a socket
    // event or a signal only.
    if (clientFd_ >= 0 && !silent_) {
      double wait = nextMessageAt_ - now();
      if (wait < 0) wait = 0;
      ts.tv_sec = static_cast<time_t>(wait);
      // The fraction becomes nanoseconds: a wait of 1.25 gives 1 s and 250000000 ns.
      ts.tv_nsec = static_cast<long>((wait - static_cast<double>(ts.tv_sec)) * 1e9);
      timeout = &ts;
    }
    int r = ::ppoll(fds, n, timeout, &waitMask);
    // An interrupted wait is not an error; the loop goes round and tests stop again.
    if (r < 0 && errno != EINTR) break;
    if (stop) break;
    if (r > 0) {
      if (fds[0].revents & POLLIN) acceptClient();
      // Hang-up and error are reported even when not asked for. Reading on them lets recv return
      // the end or the error and close the client; ignored, they would end each wait at once.
      if (n == 2 && clientFd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) readClient();
    }
    // This comes after reading, so a sync that arrives just as a message falls due postpones it,
    // and a client closed while reading is noticed.
    if (clientFd_ >= 0 && !silent_ && now() >= nextMessageAt_) sendMessage();
  }
  if (clientFd_ >= 0) closeClient("stop");
  JsonLine j;
  j.field("ev", "stop");
  log_.write(j);
}

void Server::acceptClient() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  const std::string who = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
  // The connection is accepted before this test, since one left in the queue would keep the
  // listening socket readable and the loop spinning.
  if (clientFd_ >= 0) {
    // A sensor serves one client; a second one is turned away.
    ::close(fd);
    JsonLine j;
    j.field("ev", "busy").field("peer", who);
    log_.write(j);
    return;
  }
  clientFd_ = fd;
  // TCP_NODELAY sends small writes without holding them back to merge them, which the split fault
  // depends on.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A client that stops reading must not hang the simulator for ever.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ++conn_;
  // Drops half a request left over from the previous client, which would otherwise run into the
  // first bytes of this one.
  reader_.clear();
  messagesOnConn_ = 0;
  // The first message comes one full period after the connection, not at once.
  nextMessageAt_ = now() + opts_.sensor.period;
  JsonLine j;
  j.field("ev", "accept").field("conn", conn_).field("peer", who);
  log_.write(j);
}

// Does nothing without a client, so a second call writes no second log line.
void Server::closeClient(const char* reason) {
  if (clientFd_ < 0) return;
  ::close(clientFd_);
  clientFd_ = -1;
  pending_.clear();  // messages gathered for a coalesced write were never sent
  JsonLine j;
  j.field("ev", "close").field("conn", conn_).field("reason", reason);
  log_.write(j);
}

void Server::readClient() {
  uint8_t buf[2048];
  ssize_t n = ::recv(clientFd_, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  // A result of 0 means the peer has closed its side; the other errors are logged as "read
  // failed".
  if (n <= 0) {
    closeClient(n == 0 ? "peer" : "read failed");
    return;
  }
  reader_.feed(buf, static_cast<size_t>(n));
  Request r;
  // One read may hold several requests or only part of one. An answer that cannot be written
  // closes the client, and the requests still waiting are then left alone.
  while (clientFd_ >= 0 && reader_.next(r)) {
    if (size_t skipped = reader_.takeSkipped()) {
      JsonLine j;
      j.field("ev", "skipped").field("conn", conn_).field("bytes", static_cast<long long>(skipped));
      log_.write(j);
    }
    handle(r);
  }
}

// Logs each request with the reason if it is ignored, and only then acts on it, so the log shows
// ignored requests too.
void Server::handle(const Request& r) {
  const SensorConfig& c = opts_.sensor;
  JsonLine j;
  j.field("ev", "recv").field("conn", conn_).field("type", r.type).field("name", requestName(r.type));
  j.field("addr", r.addr).flag("ok", r.checksumOk).field("hex", hexBytes(r.raw.data(), r.raw.size()));
  bool timeValid = false;
  std::tm set{};
  if (r.type == kTimeSet && r.payload.size() >= 7) {
    const Bytes& p = r.payload;
    j.key("time").beginObject();
    j.field("seconds", fromBcd(p[0])).field("minute", fromBcd(p[1])).field("hour", fromBcd(p[2]));
    j.field("day week", p[3]).field("day", fromBcd(p[4])).field("month", fromBcd(p[5]));
    j.field("year", fromBcd(p[6]));
    j.end();
    set.tm_sec = static_cast<int>(fromBcd(p[0]));
    set.tm_min = static_cast<int>(fromBcd(p[1]));
    set.tm_hour = static_cast<int>(fromBcd(p[2]));
    set.tm_mday = static_cast<int>(fromBcd(p[4]));
    // The tm struct counts months from 0 and years from 1900: month 12 becomes 11 and year 25
    // becomes 125, which is 2025.
    set.tm_mon = static_cast<int>(fromBcd(p[5])) - 1;
    set.tm_year = static_cast<int>(fromBcd(p[6])) + 100;
    // Leaves it to mktime to find out whether daylight saving time applies on that date.
    set.tm_isdst = -1;
    timeValid = set.tm_sec < 60 && set.tm_min < 60 && set.tm_hour < 24 && set.tm_mday >= 1 &&
                set.tm_mday <= 31 && set.tm_mon >= 0 && set.tm_mon < 12;
  }
  // Address 0xFFFF is accepted whatever ID is configured.
  const bool forUs = r.addr == c.id || r.addr == 0xFFFF;
  const char* why = nullptr;
  // The first reason that fits is the one logged, so a damaged request shows "checksum" even
  // during silence.
  if (!r.checksumOk) why = "checksum";
  else if (!forUs) why = "address";
  else if (silent_) why = "silence";
  else if (r.type == kSetupRequest && fault(FaultKind::NoSetup)) why = "nosetup";
  if (why) j.field("ignored", why);
  log_.write(j);
  if (why) return;

  switch (r.type) {
    case kSetupRequest: answer(setupAnswer(c)); break;
    case kSelfRequest: answer(selfAnswer(c)); break;
    case kInfoRequest: answer(infoAnswer(c)); break;
    case kClassRequest: answer(classAnswer(c)); break;
    case kTimeSet:
      // Only the distance to the system clock is kept, and sendMessage adds it: a time set five
      // minutes ahead gives +300, and the clock runs on from there. A time out of range leaves the
      // offset as it was; the confirmation is sent in both cases.
      if (timeValid) clockOffset_ = static_cast<long>(std::mktime(&set) - std::time(nullptr));
      answer(confirmation(c, kTimeSet));
      break;
    case kSyncRequest:
      // A sync starts the message period afresh.
      nextMessageAt_ = now() + c.period;
      answer(confirmation(c, kConfirm));
      break;
    default: break;  // not a request this sensor knows
  }
}

void Server::answer(const Answer& a) {
  Bytes out;
  // As this is not a message frame, only garbage can be put before it. The two false arguments
  // also keep answers out of the unknown and badlen counts and leave their checksum right.
  frameOut(out, a.frame, false, false, a.kind, nullptr);
  JsonLine j;
  j.field("ev", "answer").field("conn", conn_).field("kind", a.kind).key("record");
  addFields(j, a.record);
  log_.write(j);
  writeOut(out);
}

Bytes Server::garbage() {
  // A few bytes with at least one 0xFF in them, but never FF AA: garbage must not
  // look like the start of a frame.
  Bytes g(1 + noise_.random() % 10);
  for (uint8_t& b : g) b = static_cast<uint8_t>(noise_.random());
  // Comes before the loop, as the forced 0xFF may land in front of an 0xAA. The loop changes only
  // 0xAA bytes, so this 0xFF stays: FF AA 12 becomes FF 55 12.
  g[noise_.random() % g.size()] = 0xFF;
  for (size_t i = 1; i < g.size(); ++i)
    if (g[i - 1] == 0xFF && g[i] == 0xAA) g[i] = 0x55;
  return g;
}

// Appends the frame to out after the faults due before it and returns the offset where the frame
// itself starts. p collects the fault names for the log and is null for answers.
size_t Server::frameOut(Bytes& out, const Bytes& frame, bool messageFrame, bool corrupt,
                        const std::string& name, Pending* p) {
  if (due(FaultKind::Garbage, garbageCount_)) {
    Bytes g = garbage();
    out.insert(out.end(), g.begin(), g.end());
    if (p) p->faults.push_back("garbage");
  }
  // The test of messageFrame comes first so that answers do not move the counter.
  if (messageFrame && due(FaultKind::Unknown, unknownCount_)) {
    Bytes u = buildFrame(kUnknownType, opts_.sensor.id, Bytes{1, 2, 3});
    out.insert(out.end(), u.begin(), u.end());
    if (p) p->faults.push_back("unknown");
  }
  if (messageFrame && due(FaultKind::BadLen, badLenCount_)) {
    // A start mark and a length no frame can have, right before a good frame: a reader
    // that waits for the bytes this length claims, or takes that many, loses the good one.
    static const uint8_t lengths[] = {250, 255, 0, 1};
    // Steps through the four lengths in turn. due has already raised the counter to a multiple of
    // K: with K = 3, counts 3, 6, 9 and 12 give 250, 255, 0 and 1, and 15 starts again at 250.
    const uint8_t len = lengths[(badLenCount_ / fault(FaultKind::BadLen)->k - 1) % 4];
    Bytes b{0xFF, 0xAA, frame[2], len};
    out.insert(out.end(), b.begin(), b.end());
    if (p) p->faults.push_back("badlen:" + std::to_string(len));
  }
  const size_t at = out.size();
  out.insert(out.end(), frame.begin(), frame.end());
  if (corrupt) {
    // An exclusive or with a non-zero value always changes the byte, so the frame can never go out
    // correct by chance.
    out.back() ^= 0x5A;
    if (p) {
      p->faults.push_back("badcrc:" + name);
      // Frames put in front of a good one leave the message intact; a wrong checksum or a cut does
      // not.
      p->intact = false;
    }
  }
  return at;
}

bool Server::writeOut(const Bytes& data) {
  if (clientFd_ < 0 || data.empty()) return false;
  const Fault* split = fault(FaultKind::Split);
  // Eight bytes with K = 3 go out as 3, 3 and 2 bytes with two pauses between them. Without the
  // fault the whole buffer is one piece.
  const size_t piece = split ? split->k : data.size();
  size_t done = 0;
  while (done < data.size()) {
    const size_t want = std::min(piece, data.size() - done);
    size_t sent = 0;
    // send may take fewer bytes than asked, so the rest of the piece is sent before any pause.
    while (sent < want) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would by default end the process.
      ssize_t n = ::send(clientFd_, data.data() + done + sent, want - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // Also reached when the send timeout set in acceptClient runs out.
      if (n <= 0) {
        closeClient("write failed");
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    done += want;
    if (split && done < data.size()) std::this_thread::sleep_for(kSplitPause);
  }
  return true;
}

void Server::sendMessage() {
  // Adding to the planned time rather than to now keeps small delays from building up. After a
  // long one the lost messages are not made up in a burst: with period 1, a message planned for 10
  // but sent at 13.5 is followed by one at 13.5 and then one at 14.5.
  nextMessageAt_ += opts_.sensor.period;
  if (nextMessageAt_ < now()) nextMessageAt_ = now();

  Pending p;
  p.message = traffic_.next(opts_.sensor, std::time(nullptr) + clockOffset_);
  // A skipped message returns before the other counters, so it counts neither for repeat nor
  // towards drop or silence.
  if (due(FaultKind::Skip, skipCount_)) {
    // The message is made (its number used) and never sent.
    JsonLine j;
    j.field("ev", "skip").field("conn", conn_).field("serial", p.message.serial);
    log_.write(j);
    return;
  }
  const bool twice = due(FaultKind::Repeat, repeatCount_);
  if (twice) {
    // The copy has to be made before p is moved. The pair counts as one message for drop and
    // silence but as two entries towards a coalesced write.
    Pending again = p;
    again.faults.push_back("repeat");
    pending_.push_back(std::move(again));
  }
  pending_.push_back(std::move(p));
  ++messagesSent_;
  ++messagesOnConn_;

  const Fault* drop = fault(FaultKind::Drop);
  // The counter already includes this message: with K = 3 the fourth one on the connection is cut.
  const bool cut = drop && messagesOnConn_ == drop->k + 1;
  const Fault* coalesce = fault(FaultKind::Coalesce);
  // A cut does not wait for a full batch. The test is >= because a repeated message adds two
  // entries: with K = 3 the list can go from 2 to 4.
  if (cut || !coalesce || pending_.size() >= coalesce->k) flushMessages(cut);

  const Fault* silence = fault(FaultKind::Silence);
  if (silence && messagesSent_ >= silence->k && !silent_) {
    // Messages still gathered for a coalesced write go out first, since run no longer calls
    // sendMessage once silent_ is set. The connection stays open.
    flushMessages(false);
    silent_ = true;
    JsonLine j;
    j.field("ev", "silence").field("after", messagesSent_);
    log_.write(j);
  }
}

void Server::flushMessages(bool cut) {
  if (pending_.empty()) return;
  // A cut message stops three bytes into its third frame: the head and one data frame
  // arrive whole, the message never completes.
  if (cut) {
    pending_.back().intact = false;
    pending_.back().faults.push_back("cut");
  }
  Bytes out;
  size_t cutAt = 0;
  for (size_t m = 0; m < pending_.size(); ++m) {
    Pending& p = pending_[m];
    // Every K-th message gets one bad checksum, on the head first, then on each
    // data frame in turn, then on the foot.
    size_t corruptAt = p.message.frames.size();
    if (due(FaultKind::BadCrc, badCrcCount_)) corruptAt = badCrcTurn_++ % p.message.frames.size();
    for (size_t i = 0; i < p.message.frames.size(); ++i) {
      const MessageFrame& f = p.message.frames[i];
      // Filling p here is why the log lines below can be written only after all frames are built.
      const size_t at = frameOut(out, f.bytes, true, i == corruptAt, f.name, &p);
      // The offset returned by frameOut lies behind any injected bytes, so the cut falls inside
      // the real frame. A third frame always exists: head, volume, occupancy, speed and foot are
      // in every message.
      if (cut && m + 1 == pending_.size() && i == 2) cutAt = at + 3;
    }
  }
  if (!cut) cutAt = out.size();
  for (const Pending& p : pending_) {
    JsonLine j;
    j.field("ev", "data").field("conn", conn_).field("serial", p.message.serial).key("head");
    addFields(j, p.message.head);
    j.key("vectors").beginObject();
    for (const auto& v : p.message.vectors) j.key(v.first).numbers(v.second);
    j.end();
    j.flag("intact", p.intact).key("faults").beginArray();
    for (const std::string& f : p.faults) j.str(f);
    j.end();
    log_.write(j);
  }
  pending_.clear();
  out.resize(cutAt);
  // If the write fails, writeOut has already closed the client with its own reason.
  if (writeOut(out) && cut) closeClient("drop");
}

}  // namespace rtmssim
