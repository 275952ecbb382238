// Command line of the simulator.
#pragma once

#include <string>
#include <vector>

#include "sensor.h"

namespace rtmssim {

// Misbehaviour the simulator can be told to show. K is the fault's count parameter.
enum class FaultKind {
  Garbage,   // garbage bytes before every K-th frame (default 1)
  Split,     // every write cut into pieces of K bytes with a pause between (default 3)
  Coalesce,  // K data messages in one write (default 3)
  BadCrc,    // one frame of every K-th data message with a wrong checksum (default 2)
  BadLen,    // a start mark with a length byte above 249 or below 2 before every K-th data-message frame (default 3)
  Unknown,   // a frame of an unknown type before every K-th data-message frame (default 3)
  Drop,      // after K data messages on a connection, cut the next one inside a frame and close (default 3)
  Silence,   // after K data messages, say nothing more: no data, no answers (default 0)
  NoSetup,   // never answer the setup request
  Skip,      // every K-th data message is never sent: its number is skipped (default 5)
  Repeat,    // every K-th data message is sent twice, with the same number (default 5)
};

struct Fault {
  FaultKind kind;
  unsigned k;
};

struct Options {
  SensorConfig sensor;
  int port = 0;  // 0: any free port
  std::vector<Fault> faults;
  std::string logPath;  // empty: standard error
};

// Parses argv into opts. On failure returns false with a message in error;
// help is set when --help was asked for.
bool parseOptions(int argc, char** argv, Options& opts, std::string& error, bool& help);

extern const char* const kUsage;

}  // namespace rtmssim
