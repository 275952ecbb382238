// Address helper: getservbyname_r and getaddrinfo keep no shared state between callers, unlike
// getservbyname and gethostbyname.
#include "daq_addr.h"

#include <netdb.h>
#include <oscada/strfunc.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace DAQSkel {

AddrParts splitAddr(const std::string& addr) {
    return AddrParts{OSCADA::strSepParse(addr, 0, ':'), OSCADA::strSepParse(addr, 1, ':')};
}

uint16_t portOf(const std::string& portText, uint16_t defPort) {
    if (portText.empty()) return defPort;
    servent se, *res = nullptr;
    // Scratch space for the strings the entry points to; it doubles on ERANGE up to 65536 bytes,
    // after which a failing lookup falls through to the number parse.
    std::vector<char> buf(1024);
    int rc;
    while ((rc = getservbyname_r(portText.c_str(), "tcp", &se, buf.data(), buf.size(), &res)) == ERANGE &&
           buf.size() < 65536)
        buf.resize(buf.size() * 2);
    // An unknown name gives rc 0 with res null, so both are tested.
    if (rc == 0 && res) return ntohs((uint16_t)res->s_port);
    // A decimal number: digits only, 1..65535 (a longer or larger text is not a port).
    if (portText.size() > 5) return defPort;
    unsigned v = 0;
    for (char ch : portText) {
        if (ch < '0' || ch > '9') return defPort;
        // Five digits at most keep v within 99999, so it cannot overflow: "00080" gives 80, while
        // "70000" is turned down by the range check below.
        v = v * 10 + (ch - '0');
    }
    return v > 0 && v <= 65535 ? (uint16_t)v : defPort;
}

int resolveIPv4(const std::string& addr, uint16_t defPort, sockaddr_in& out) {
    AddrParts p = splitAddr(addr);
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    // Set before the host is checked, so family and port are filled on failure too.
    out.sin_port = htons(portOf(p.port, defPort));
    if (p.host.empty()) return 1;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    // One socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(p.host.c_str(), nullptr, &hints, &res) != 0 || !res) return 2;
    int rez = 2;
    for (addrinfo* ai = res; ai; ai = ai->ai_next)
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            out.sin_addr = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
            rez = 0;
            break;
        }
    // The address was copied into out by value, so the list can go.
    freeaddrinfo(res);
    return rez;
}

}  // namespace DAQSkel
