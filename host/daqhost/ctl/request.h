// One control request out and its reply back over the station's socket: the exchange that
// `daqhost ctl` and its history command both build on.
#pragma once

#include <string>

// Sends one request to the station listening on `socketPath` and returns the reply text.
// Throws std::runtime_error when the station cannot be reached ("cannot connect to station at
// <path>: <reason>"), gives no reply within `timeoutSec` seconds (<= 0: wait without limit) or
// closes without a reply.
std::string ctlRequest(const std::string& socketPath, const std::string& requestXml, int timeoutSec = 30);
