// The address helper: splitting "host:port", the port rules and IPv4 resolution, and resolution
// from several threads at once.
#include <arpa/inet.h>
#include <daq_addr.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using DAQSkel::resolveIPv4;

// The buffer starts empty, so an address that cannot be converted gives "" rather than undefined
// text.
std::string ipOf(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
    return buf;
}

// A label longer than 63 characters cannot be asked of any name server: it fails at once, on any
// machine, with or without a network.
const std::string kUnresolvable = std::string(64, 'x') + ".invalid";

TEST(AddrHelper, SplitPortAndResolveByTable) {
    struct Case {
        std::string addr;
        std::string host, port;  // splitAddr
        // 0 is success, 1 an empty host and 2 a host that does not resolve.
        int rez;                 // resolveIPv4 with the default port 19800
        const char* ip;          // on success
        uint16_t portNum;        // host order
    } cases[] = {
        {"localhost:300", "localhost", "300", 0, "127.0.0.1", 300},
        {"10.0.0.5:5000", "10.0.0.5", "5000", 0, "10.0.0.5", 5000},
        {"10.0.0.5:5000:extra", "10.0.0.5", "5000", 0, "10.0.0.5", 5000},
        {"127.0.0.1:http", "127.0.0.1", "http", 0, "127.0.0.1", 80},
        {"127.0.0.1", "127.0.0.1", "", 0, "127.0.0.1", 19800},
        {"127.0.0.1:0", "127.0.0.1", "0", 0, "127.0.0.1", 19800},
        {"127.0.0.1:abc", "127.0.0.1", "abc", 0, "127.0.0.1", 19800},
        {"127.0.0.1:65535", "127.0.0.1", "65535", 0, "127.0.0.1", 65535},
        {"127.0.0.1:65536", "127.0.0.1", "65536", 0, "127.0.0.1", 19800},
        {"127.0.0.1:5000x", "127.0.0.1", "5000x", 0, "127.0.0.1", 19800},
        {":5000", "", "5000", 1, nullptr, 5000},
        {"", "", "", 1, nullptr, 19800},
        {kUnresolvable + ":5000", kUnresolvable, "5000", 2, nullptr, 5000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.addr);
        DAQSkel::AddrParts p = DAQSkel::splitAddr(k.addr);
        EXPECT_EQ(p.host, k.host);
        EXPECT_EQ(p.port, k.port);
        // A port that is empty, zero, above 65535 or not wholly a number or known service name
        // gives the default: "65536" and "5000x" both become 19800, while "http" becomes 80.
        EXPECT_EQ(DAQSkel::portOf(p.port, 19800), k.portNum);
        sockaddr_in a;
        EXPECT_EQ(resolveIPv4(k.addr, 19800, a), k.rez);
        // Family and port are checked on failures too: ":5000" returns 1 but still leaves port
        // 5000 in the structure.
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_EQ(ntohs(a.sin_port), k.portNum);
        if (k.ip) {
            EXPECT_EQ(ipOf(a), k.ip);
        }
    }
}

TEST(AddrHelper, ResolvesFromManyThreadsAtOnce) {
    std::vector<std::thread> th;
    // One int for each thread, written by that thread alone, so no lock is needed. A vector<bool>
    // would not do, as its elements share bytes.
    std::vector<int> bad(8, 0);
    for (int i = 0; i < 8; i++)
        th.emplace_back([&, i] {
            for (int n = 0; n < 200; n++) {
                sockaddr_in a;
                // Odd and even sums alternate the two addresses, so threads ask for different ones
                // at once and a mixed-up result shows. The default port 1 differs from 80 and 22,
                // so a failed service lookup is counted too.
                const char* addr = (i + n) % 2 ? "localhost:http" : "10.0.0.5:ssh";
                if (resolveIPv4(addr, 1, a) != 0 || ntohs(a.sin_port) != ((i + n) % 2 ? 80 : 22) ||
                    ipOf(a) != ((i + n) % 2 ? "127.0.0.1" : "10.0.0.5"))
                    bad[i]++;
            }
        });
    // The counters are read only after every thread has been joined.
    for (std::thread& t : th) t.join();
    for (int i = 0; i < 8; i++) EXPECT_EQ(bad[i], 0) << "thread " << i;
}

}  // namespace
