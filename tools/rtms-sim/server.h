// The simulator's TCP side: one listening socket on 127.0.0.1, one client at a time.
//
// Single-threaded. The loop waits for the listening socket, the client socket and the
// next data message; SIGTERM and SIGINT are blocked outside the wait and end the loop.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "frames.h"
#include "json_line.h"
#include "options.h"
#include "sensor.h"

namespace rtmssim {

// JSON log, one object per line, flushed at once so a reader never sees half a line.
class Log {
 public:
  explicit Log(std::FILE* f) : f_(f) {}
  void write(JsonLine& line);

 private:
  std::FILE* f_;
};

class Server {
 public:
  Server(const Options& opts, Log& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; returns the port, or -1 with a message in error.
  int listen(std::string& error);
  // Serves until a signal sets stop. waitMask is the signal mask used while waiting.
  void run(volatile std::sig_atomic_t& stop, const sigset_t& waitMask);

 private:
  struct Pending {
    Message message;
    std::vector<std::string> faults;
    bool intact = true;
  };

  void acceptClient();
  void closeClient(const char* reason);
  void readClient();
  void handle(const Request& r);
  void answer(const Answer& a);
  void sendMessage();
  void flushMessages(bool cut);
  // Appends a frame to out with the faults that act on single frames applied.
  // Returns where the frame itself starts in out.
  size_t frameOut(Bytes& out, const Bytes& frame, bool messageFrame, bool corrupt,
                  const std::string& name, Pending* p);
  bool writeOut(const Bytes& data);
  const Fault* fault(FaultKind k) const;
  bool due(FaultKind k, unsigned& counter);
  Bytes garbage();
  double now() const;

  Options opts_;
  Log& log_;
  Traffic traffic_;
  Traffic noise_;  // garbage and fault bytes, apart from the traffic values
  int listenFd_ = -1;
  int clientFd_ = -1;
  unsigned conn_ = 0;
  RequestReader reader_;
  double nextMessageAt_ = 0;
  unsigned messagesOnConn_ = 0;
  unsigned messagesSent_ = 0;
  bool silent_ = false;
  long clockOffset_ = 0;  // sensor clock minus system clock, set by a time-set request
  std::vector<Pending> pending_;
  unsigned garbageCount_ = 0, badCrcCount_ = 0, badLenCount_ = 0, unknownCount_ = 0;
  unsigned skipCount_ = 0, repeatCount_ = 0;
  size_t badCrcTurn_ = 0;
};

}  // namespace rtmssim
