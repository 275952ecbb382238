// One control request out and its reply back over the station's socket: the exchange that
// `daqhost ctl` and its history command both build on.
#pragma once

#include <stdexcept>
#include <string>

// Sends one request to the station listening on `socketPath` and returns the reply text.
// Throws std::runtime_error when the station cannot be reached ("cannot connect to station at
// <path>: <reason>"), gives no reply within `timeoutSec` seconds (<= 0: wait without limit) or
// closes without a reply; ReplyTooLarge when the reply exceeds 64 MiB.
// The station's reply was larger than the client takes (ctlRequest's what() says how large).
struct ReplyTooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string ctlRequest(const std::string& socketPath, const std::string& requestXml, int timeoutSec = 30);
