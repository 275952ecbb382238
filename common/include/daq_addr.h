// The "host:port" address of a device: split, port and IPv4 resolution. Thread-safe: two
// controllers may resolve their addresses at the same moment.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace DAQSkel {

// Host before the first ':', port text between it and a second ':' (strSepParse levels 0 and 1).
struct AddrParts {
    std::string host, port;
};
AddrParts splitAddr(const std::string& addr);

// Port: a service name looked up for "tcp", else a decimal 16-bit number that is not 0 (digits
// only), else defPort. Host byte order.
uint16_t portOf(const std::string& portText, uint16_t defPort);

// Thread-safe IPv4 resolution of "host:port". 0 on success with `out` filled (family AF_INET, the
// first IPv4 address of the host, the port of portOf in network order); 1 empty host; 2 the host
// does not resolve or has no IPv4 address (`out` then holds the family and port only).
int resolveIPv4(const std::string& addr, uint16_t defPort, sockaddr_in& out);

}  // namespace DAQSkel
