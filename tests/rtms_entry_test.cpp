// The RTMS module file as the station sees it: its entry points, what its type object registers
// and what a new controller holds.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include <oscada/tsys.h>

namespace {

using namespace OSCADA;

using ModuleFn = TModule::SAt (*)(int);
using AttachFn = TModule* (*)(const TModule::SAt&, const std::string&);

class RtmsEntry : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves every symbol at load, so a module with an unresolved one fails here
        // with the loader's text instead of in the middle of a later test.
        handle = dlopen(RTMS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(handle) << dlerror();
        // The lookup is by plain name, so the module has to export both functions with C linkage.
        // The casts are unchecked: a changed signature in the module still compiles here and
        // breaks only when called.
        modFn = reinterpret_cast<ModuleFn>(dlsym(handle, "module"));
        attFn = reinterpret_cast<AttachFn>(dlsym(handle, "attach"));
        ASSERT_TRUE(modFn && attFn);
    }
    void* handle = nullptr;
    ModuleFn modFn = nullptr;
    AttachFn attFn = nullptr;
};

TEST_F(RtmsEntry, ModuleNamesOneModuleAtIndexZero) {
    EXPECT_TRUE(modFn(0) == TModule::SAt("RTMS", "DAQ", 20));
    for (int i : {1, -1, 7}) EXPECT_TRUE(modFn(i) == TModule::SAt("", "", 0)) << i;
}

TEST_F(RtmsEntry, AttachTakesOnlyTheExactRecord) {
    // The first three records each differ from the accepted one in a single field: the id's case,
    // the type, then the version. The last is the empty record that module() gives for an index
    // other than 0.
    for (const TModule::SAt& at : {TModule::SAt("rtms", "DAQ", 20), TModule::SAt("RTMS", "Special", 20),
                                   TModule::SAt("RTMS", "DAQ", 19), TModule::SAt("", "", 0)})
        EXPECT_EQ(attFn(at, "x"), nullptr) << at.id << " " << at.type << " " << at.tVer;
    TSYS sys;
    TModule* m = attFn(TModule::SAt("RTMS", "DAQ", 20), "rtms_module.so");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->modInfo("Name"), "RTMS communication");
    EXPECT_EQ(m->modInfo("Version"), "0.1.0");
    EXPECT_EQ(m->modInfo("Source"), "rtms_module.so");
    // This object was never added to sys, so the test deletes it itself, while sys still exists.
    delete m;
}

TEST_F(RtmsEntry, TypeObjectRegistersFieldsAndOneParameterType) {
    TSYS sys;
    sys.daq().at().modAdd(attFn(TModule::SAt("RTMS", "DAQ", 20), "rtms_module.so"));
    TTypeDAQ& tp = sys.daq().at().at("RTMS").at();
    // Fatal, because the loop below reads indexes 0 to 2; further fields may follow these three.
    ASSERT_GE(tp.fldSize(), 3u);
    struct {
        const char* id;
        TFld::Type type;
        const char* def;
        int len;
    } expect[] = {{"PRM_BD", TFld::String, "system", 30},
                  {"SCHEDULE", TFld::String, "1", 100},
                  {"PRIOR", TFld::Integer, "0", 3}};
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(tp.fldAt(i).name(), expect[i].id);
        EXPECT_EQ(tp.fldAt(i).type(), expect[i].type);
        EXPECT_EQ(tp.fldAt(i).def(), expect[i].def);
        EXPECT_EQ(tp.fldAt(i).len(), expect[i].len);
    }
    EXPECT_EQ(tp.fldAt(2).values(), "-1;199");
    ASSERT_EQ(tp.tpPrmSize(), 1u);
    EXPECT_EQ(tp.tpPrmAt(0).name, "std");
    EXPECT_EQ(tp.tpPrmAt(0).descr, "Standart");
    // This is the name of a controller field, not of a table. The table name is that field's value
    // in each controller, such as RTMSPrm_C1 for C1 below.
    EXPECT_EQ(tp.tpPrmAt(0).db, "PRM_BD");

    std::vector<TMess::SRec> recs;
    // Read before C1 is added, as the creation message must still be the last record of this
    // category.
    Mess->get(0, 0, recs, "/sub_DAQ/mod_RTMS", TMess::Debug);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().mess, "### Create: DAQ.RTMS");

    tp.add("C1");
    TController& c = tp.at("C1").at();
    EXPECT_EQ(c.cfg("PRM_BD").getS(), "RTMSPrm_C1");
    EXPECT_EQ(c.cfg("SCHEDULE").getS(), "1");
    EXPECT_EQ(c.objName(), "TCntrNode:TController:RTMS");
    // The controller builds its parameters when enabled; with all of them disabled it refuses
    // to start.
    c.enable();
    std::vector<std::string> prms;
    c.list(prms);
    EXPECT_EQ(prms.size(), 4u);
    for (const std::string& id : prms) c.at(id).at().disable();
    try {
        c.start();
        FAIL() << "started without parameters";
    } catch (TError& e) {
        EXPECT_EQ(e.mess, "None enabled parametrs!");
        EXPECT_EQ(e.cat, c.nodePath());
    }
}

}  // namespace
