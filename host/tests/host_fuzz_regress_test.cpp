// Replays every input the control-request fuzzer once broke the station with (the files of
// host/fuzz/corpus/regressions) on the fuzzer's own small station: each reply must be one a
// control client can read, and the station must survive.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz/fuzz_station.h"

namespace {

// The regressions sit beside this test's sources, whatever folder the build runs in.
std::string regressionsDir() {
    std::string here = __FILE__;
    size_t slash = here.rfind('/');
    return (slash == std::string::npos ? std::string(".") : here.substr(0, slash)) +
           "/../fuzz/corpus/regressions";
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FuzzRegressions, EveryFoundInputGetsReadableReplies) {
    hostfuzz::Station station;
    for (const std::string& file : filesIn(regressionsDir())) {
        SCOPED_TRACE(file);
        station.reset();
        for (const std::string& req : hostfuzz::splitRequests(readFile(file))) {
            std::string rep = OSCADA::processRequest(req);
            const char* fault = hostfuzz::replyFault(rep);
            EXPECT_EQ(std::string(fault ? fault : ""), "") << "request: " << req << "\nreply:   " << rep;
        }
    }
}

}  // namespace
