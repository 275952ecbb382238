// The operator's side of the control socket: one request out, one reply back, and the
// `daqhost ctl` command line that builds requests from words and prints replies for people.
//
// Request: one XML element named after the command with the attributes `node` (the node as the
// operator typed it, dots between the parts: "DAQ.RTMS.c1.ZONE1"; absent for the station root),
// `path` (the page path inside the node: "/cntr/cfg/ADDR") and `user`. Reply: the same element
// with `rez` 0 (done), 1 (warning) or 2 (error; the text is the message, `mcat` its category).
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "request.h"

// `daqhost ctl ARGS...`; argv[0] is "ctl". Prints to `out`, diagnostics to `err`, and returns the
// exit code: 0 done (also for a warning, printed to `err`), 1 the station replied an error,
// 2 bad usage, 3 the station cannot be reached or its reply is not XML.
int ctlMain(int argc, char** argv, std::ostream& out, std::ostream& err);
// The same with the input that `raw -` reads its request from.
int ctlMain(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);
