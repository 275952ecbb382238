// A station holding the brightness type with one controller "c1" and one schedule parameter "p1"
// (stopped, disabled), in the UTC time zone so that dates of moments are fixed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>

#include "bright_module.h"
#include "hostint.h"

namespace brighttest {

using namespace OSCADA;
using Brightness::TMdContr;
using Brightness::TMdPrm;

constexpr const char* kDefData = "190101371231RO   060190101371231SO   020";
constexpr int64_t kMar20 = 1710936000;  // 2024-03-20 12:00 UTC
constexpr int64_t kJun21 = 1718971200;  // 2024-06-21 12:00 UTC
constexpr int64_t kDec21 = 1734782400;  // 2024-12-21 12:00 UTC

inline void useUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
}

class BrightTest : public ::testing::Test {
protected:
    void SetUp() override {
        useUtc();
        sys = std::make_unique<TSYS>();
        sys->daq().at().modAdd(new Brightness::TTpContr("test"));
        tp().add("c1");
        c().add("p1", 0);
    }
    void TearDown() override { sys.reset(); }

    TTypeDAQ& tp() { return sys->daq().at().at("Bright").at(); }
    TMdContr& c() { return dynamic_cast<TMdContr&>(tp().at("c1").at()); }
    TMdPrm& p() { return c().at("p1").at(); }

    // A control request on the parameter's page; errors come back as TError.
    XMLNode page(const std::string& cmd, const std::string& path, const std::string& text = "") {
        XMLNode r(cmd);
        r.setAttr("path", path)->setAttr("user", "root")->setText(text);
        p().cntrCmd(&r);
        return r;
    }
    // The entry at `path` of an info reply, or nullptr.
    static XMLNode* entry(const XMLNode& info, const std::string& path) {
        return info.childSize() ? TCntrNode::ctrId(info.childGet(0), path, true) : nullptr;
    }

    std::unique_ptr<TSYS> sys;
};

}  // namespace brighttest
