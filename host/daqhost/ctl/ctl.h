// The control socket: what the station program and the other rooms may call.
//   client.h   `daqhost ctl ...` (ctlMain) and the one-request exchange (ctlRequest)
//   server.h   the station's side: the socket server that hands requests to the tree
//   io.h       the socket address check the station makes before it listens
// history.h (`daqhost ctl history`) is the client's own; it builds on request.h. The web room's
// history download prints its rows with history.h's render, so both give the same CSV.
#pragma once

#include "client.h"
#include "io.h"
#include "request.h"
#include "server.h"
