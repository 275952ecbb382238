// A station for host tests: the root node with its subsystems, and optionally a station
// database in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "hostint.h"

namespace hosttest {

using namespace OSCADA;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/daqhost-test-XXXXXX";
        mPath = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + mPath + "'").c_str()); }
    const std::string& path() const { return mPath; }
    std::string file(const std::string& n) const { return mPath + "/" + n; }

private:
    std::string mPath;
};

// Sends one request through the station's control entry and returns the parsed reply.
inline XMLNode request(const std::string& xml) {
    XMLNode rep;
    rep.load(processRequest(xml));
    return rep;
}

}  // namespace hosttest
