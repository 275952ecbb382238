// The brightness module's archives on disk: an attribute's archive made through the module's
// vlArchMake (source mode, the controller's period, hard grid, high-resolution time) keeps its
// values in the station's archive store, one value a grid cell, across a reopen.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "archive/archive.h"
#include "bright_module.h"
#include "hostint.h"

namespace {

using namespace OSCADA;

class BrightArchive : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bright-archive-XXXXXX";
        dir = mkdtemp(tmpl);
        open();
    }
    void TearDown() override {
        close();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void open() {
        ArchiveStore::Options o;
        o.writer = false;
        arch = std::make_unique<ArchiveStore>(dir + "/station.archive.db", o);
        ArchiveStore::set(arch.get());
        sys = std::make_unique<TSYS>();
        sys->daq().at().modAdd(new Brightness::TTpContr("test"));
        tp().add("c1");
        tp().at("c1").at().add("p1", 0);
    }
    void close() {
        sys.reset();
        ArchiveStore::set(nullptr);
        arch.reset();
    }
    TTypeDAQ& tp() { return sys->daq().at().at("Bright").at(); }
    Brightness::TMdPrm& p() { return dynamic_cast<Brightness::TMdPrm&>(tp().at("c1").at().at("p1").at()); }

    std::string dir;
    std::unique_ptr<ArchiveStore> arch;
    std::unique_ptr<TSYS> sys;
};

TEST_F(BrightArchive, TheModulesArchiveKeepsOneValueACellOnDisk) {
    tp().at("c1").at().cfg("SCHEDULE").setS("0.5");
    tp().at("c1").at().start();
    p().elem().fldAdd(new TFld("LEVEL", "Level", TFld::Real, TFld::NoFlag));
    AutoHD<TVArchive> a = p().vlArchCreate("LEVEL");
    tp().at("c1").at().stop();
    ASSERT_TRUE(a.at().onDisk());
    EXPECT_EQ(a.at().period(), 500000);
    EXPECT_TRUE(a.at().hardGrid());
    EXPECT_TRUE(a.at().highResTm());

    const int64_t t0 = (TSYS::curTime() / 1000000 - 3600) * 1000000;
    TVal& v = p().vlAt("LEVEL").at();
    v.setR(10, t0 + 100000);
    v.setR(20, t0 + 400000);  // the same half-second cell: replaces 10
    v.setR(30, t0 + 600000);
    close();
    open();
    std::vector<ArchVal> got;
    ASSERT_TRUE(arch->read("DAQ.Bright.c1.p1.LEVEL", t0, t0 + 1000000, got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].tm, t0);
    EXPECT_EQ(got[0].v.getR(), 20);
    EXPECT_EQ(got[1].tm, t0 + 500000);
    EXPECT_EQ(got[1].v.getR(), 30);
}

}  // namespace
