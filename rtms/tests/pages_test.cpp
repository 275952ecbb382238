// The controller's page in live mode and in emulation, disabled, enabled and started, and the
// requests its entries serve.
#include "rtms_fixture.h"

namespace rtmsmodtest {
namespace {

// Asks the controller for its page as an XML tree and checks which entries are there and with what
// access, then reads and writes settings through the same requests a page would send. The tree is
// a snapshot, so the tests fetch it again after each change of mode or state. Writes are checked
// against the stored configuration field as well as the reply, and refused ones must leave that
// field alone. A missing entry reads as "absent" here, so an access check on it fails with a clear
// text instead of using a null pointer.
std::string acs(const XMLNode& inf, const std::string& path) {
    XMLNode* n = RtmsTest::entry(inf, path);
    return n ? n->attr("acs") : "absent";
}

// Fields that must not show up under /cntr/cfg. The module offers them in its own groups instead,
// ZONES for example as /cntr/devcfg/ZONES, and several of them split into separate entries.
const char* const kRemoved[] = {"/cntr/cfg/EMULATION", "/cntr/cfg/ZONES",    "/cntr/cfg/CLASSES",
                                "/cntr/cfg/CONTDATA",  "/cntr/cfg/MSPERIOD", "/cntr/cfg/MSLOST",
                                "/cntr/cfg/SETTIME",   "/cntr/cfg/SELFTEST", "/cntr/cfg/TIMERECON",
                                "/cntr/cfg/TIMERESP"};

// Disabled and outside emulation, the page has the live groups and the load command, and the
// device settings can be written.
TEST_F(RtmsTest, PageOfADisabledLiveController) {
    XMLNode inf = info();
    for (const char* p :
         {"/cntr/devcfg", "/cntr/sync", "/cntr/self", "/cntr/behavior", "/cntr/devcfg/AUTOLOAD",
          "/cntr/cfg/ADDR", "/cntr/cfg/EMUL", "/cntr/behavior/MSLOSTERR", "/cntr/sync/TIMES"})
        EXPECT_NE(entry(inf, p), nullptr) << p;
    EXPECT_EQ(entry(inf, "/cntr/emul"), nullptr);
    for (const char* p : kRemoved) EXPECT_EQ(entry(inf, p), nullptr) << p;
    XMLNode* cmd = entry(inf, "/cntr/devcfg/AUTOLOAD");
    // Ends the test if the entry is missing, as the next lines use the pointer.
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->name(), "comm");
    EXPECT_EQ(cmd->attr("dscr"), "Load config from device");
    XMLNode* cls = entry(inf, "/cntr/devcfg/CLASSES");
    ASSERT_TRUE(cls);
    EXPECT_EQ(cls->attr("sel_list"), "2 classes;4 classes;6 classes");
    // The identifiers pair with the labels of sel_list by position: "4 classes" stands for 4.
    EXPECT_EQ(cls->attr("sel_id"), "2;4;6");
    EXPECT_EQ(entry(inf, "/cntr/cfg/ADDR")->attr("help"),
              "IP address or name of RTMS device\nand port like \"localhost:161\"");
    EXPECT_NE(entry(inf, "/cntr/devcfg/ZONES")->attr("help").find("15 zones"), std::string::npos);
    EXPECT_EQ(acs(inf, "/cntr/devcfg/ZONES"), "0664");
}

// Access narrows in steps: enabling locks the zones, classes and optional data, and starting also
// locks the schedule and the message period.
TEST_F(RtmsTest, PageInEmulationAndWhenEnabledOrStarted) {
    c().setEmulationMode("1");
    XMLNode inf = info();
    for (const char* p : {"/cntr/emul", "/cntr/emul/SPEED", "/cntr/emul/TRUCKS", "/cntr/devcfg"})
        EXPECT_NE(entry(inf, p), nullptr) << p;
    for (const char* p :
         {"/cntr/cfg/ADDR", "/cntr/devcfg/AUTOLOAD", "/cntr/sync", "/cntr/self", "/cntr/behavior"})
        EXPECT_EQ(entry(inf, p), nullptr) << p;

    c().enable();
    // The tree fetched before enabling would still show the old access.
    inf = info();
    for (const char* p : {"/cntr/devcfg/ZONES", "/cntr/devcfg/CLASSES", "/cntr/devcfg/GAP",
                          "/cntr/devcfg/HEADWAY", "/cntr/devcfg/SPEED85", "/cntr/cfg/EMUL"})
        EXPECT_EQ(acs(inf, p), "0444") << p;
    EXPECT_EQ(acs(inf, "/cntr/emul/SPEED"), "0664");
    EXPECT_EQ(acs(inf, "/cntr/cfg/SCHEDULE"), "0664");

    c().start();
    inf = info();
    for (const char* p : {"/cntr/emul/SPEED", "/cntr/cfg/SCHEDULE", "/cntr/cfg/PRIOR", "/cntr/cfg/IDRTMS",
                          "/cntr/devcfg/MSPERIOD"})
        EXPECT_EQ(acs(inf, p), "0444") << p;
    // Density stays writable in a running emulation, although speed in the same group is locked.
    EXPECT_EQ(acs(inf, "/cntr/emul/DENSITY"), "0664");
    c().stop();

    // The stop left the controller enabled, so this looks at the live page in the enabled state.
    c().setEmulationMode("0");
    inf = info();
    EXPECT_EQ(entry(inf, "/cntr/devcfg/AUTOLOAD"), nullptr);  // enabled: no command
    c().start();
    inf = info();
    for (const char* p : {"/cntr/cfg/ADDR", "/cntr/sync/TIMES", "/cntr/self/TIMES",
                          "/cntr/behavior/MSLOSTWARN", "/cntr/behavior/TIMERESP"})
        EXPECT_EQ(acs(inf, p), "0444") << p;
    c().stop();
}

TEST_F(RtmsTest, EntriesReadAndWriteTheirSettings) {
    // The order of the cases matters, because several entries share one field and each expected
    // text includes the earlier writes: GAP makes CONTDATA "1000", then HEADWAY makes it "1100".
    // In the same way SETTIME goes from "411" to "401" to "400". EMUL has to come before the
    // /cntr/emul entries, which are on the page only in emulation.
    struct {
        const char* path;
        const char* set;
        const char* field;
        const char* stored;
    } cases[] = {
        {"/cntr/devcfg/GAP", "1", "CONTDATA", "1000"},
        {"/cntr/devcfg/HEADWAY", "1", "CONTDATA", "1100"},
        {"/cntr/devcfg/SPEED85", "1", "CONTDATA", "1110"},
        {"/cntr/devcfg/NORMALMODE", "1", "CONTDATA", "1111"},
        {"/cntr/behavior/MSLOSTWARN", "3", "MSLOST", "3:5"},
        {"/cntr/behavior/MSLOSTERR", "12", "MSLOST", "3:12"},
        {"/cntr/sync/TIMES", "4", "SETTIME", "411"},
        {"/cntr/sync/START", "0", "SETTIME", "401"},
        {"/cntr/sync/CLEAR", "0", "SETTIME", "400"},
        {"/cntr/self/TIMES", "1", "SELFTEST", "10"},
        // The live mode's own entries are on the page only outside emulation.
        {"/cntr/behavior/TIMERECON", "7", "TIMERECON", "7"},
        {"/cntr/behavior/TIMERESP", "3", "TIMERESP", "3"},
        {"/cntr/cfg/EMUL", "1", "EMULATION", "1:90:60:20:30"},
        {"/cntr/emul/SPEED", "70", "EMULATION", "1:70:60:20:30"},
        {"/cntr/emul/DENSITY", "100", "EMULATION", "1:70:100:20:30"},
        {"/cntr/emul/DENSITYDELTA", "5", "EMULATION", "1:70:100:5:30"},
        {"/cntr/emul/TRUCKS", "15", "EMULATION", "1:70:100:5:15"},
        {"/cntr/devcfg/ZONES", "3", "ZONES", "3"},
        {"/cntr/devcfg/CLASSES", "4", "CLASSES", "4"},
        {"/cntr/devcfg/MSPERIOD", "60", "MSPERIOD", "60"},
    };
    // This 5, read before any write, is the second half of the "3:5" expected once MSLOSTWARN is
    // set to 3.
    EXPECT_EQ(page("get", "/cntr/behavior/MSLOSTERR").text(), "5");
    for (auto& k : cases) {
        page("set", k.path, k.set);
        // The stored field may pack several settings, while the entry must read back just its own
        // value.
        EXPECT_EQ(c().cfg(k.field).getS(), k.stored) << k.path;
        EXPECT_EQ(page("get", k.path).text(), k.set) << k.path;
    }
    // A user outside the group DAQ may read but not write.
    EXPECT_THROW(page("set", "/cntr/devcfg/GAP", "0", "user"), TError);
    // GAP is still 1 from the first case, so the refused write of 0 changed nothing.
    EXPECT_EQ(c().getGAP(), "1");
    // Paths served by the host still work; the block access test answers without doing anything.
    EXPECT_EQ(page("get", "/cntr/cfg/ADDR").text(), "localhost:300");
    EXPECT_NO_THROW(page("get", "/br/blk_"));
}

// The module's own entries are checked as the generic page checks its fields: type, range and
// list, and the access the page shows (read-only while enabled or started). A refused value
// leaves the stored one as it was.
TEST_F(RtmsTest, EntriesRefuseWhatThePageDoesNotOffer) {
    // The order of the states counts: the loop below compares with >= to enable the controller for
    // Started as well.
    enum State { Disabled, Enabled, Started };
    // The last member is a fragment the error text must contain, so a case fails if the write is
    // refused for a different reason.
    struct Case {
        State state;
        bool emul;
        const char* path;
        const char* value;
        const char* field;
        const char* why;
    } cases[] = {
        {Disabled, false, "/cntr/devcfg/MSPERIOD", "0", "MSPERIOD", "wants an integer from 1 to 65535, not '0'"},
        {Disabled, false, "/cntr/devcfg/MSPERIOD", "-5", "MSPERIOD", "from 1 to 65535"},
        {Disabled, false, "/cntr/devcfg/MSPERIOD", "abc", "MSPERIOD", "wants an integer"},
        {Disabled, false, "/cntr/devcfg/MSPERIOD", "70000", "MSPERIOD", "from 1 to 65535"},
        {Disabled, false, "/cntr/devcfg/ZONES", "17", "ZONES", "from 1 to 16"},
        {Disabled, false, "/cntr/devcfg/ZONES", "-1", "ZONES", "from 1 to 16"},
        {Disabled, false, "/cntr/devcfg/ZONES", "abc", "ZONES", "wants an integer"},
        {Disabled, false, "/cntr/devcfg/CLASSES", "3", "CLASSES", "one of 2 (2 classes), 4 (4 classes), 6"},
        {Disabled, false, "/cntr/devcfg/GAP", "maybe", "CONTDATA", "wants a boolean"},
        {Disabled, false, "/cntr/devcfg/NORMALMODE", "2", "CONTDATA", "wants 1 or 0"},
        {Disabled, false, "/cntr/behavior/MSLOSTERR", "99", "MSLOST", "from 2 to 20"},
        {Disabled, false, "/cntr/behavior/TIMERECON", "99", "TIMERECON", "from 0 to 30"},
        {Disabled, false, "/cntr/sync/TIMES", "3", "SETTIME", "one of 0 (Never), 1 (1 times)"},
        {Disabled, true, "/cntr/emul/SPEED", "75", "EMULATION", "one of 40, 50"},
        {Disabled, true, "/cntr/emul/TRUCKS", "100", "EMULATION", "from 0 to 99"},
        {Disabled, true, "/cntr/behavior/TIMERECON", "7", "TIMERECON", "is not on the page now"},
        {Enabled, true, "/cntr/devcfg/ZONES", "3", "ZONES", "while the controller is enabled"},
        {Enabled, true, "/cntr/devcfg/CLASSES", "4", "CLASSES", "while the controller is enabled"},
        {Enabled, true, "/cntr/devcfg/GAP", "1", "CONTDATA", "while the controller is enabled"},
        {Started, true, "/cntr/devcfg/MSPERIOD", "60", "MSPERIOD", "cannot be changed while the controller is"},
        {Started, true, "/cntr/emul/SPEED", "70", "EMULATION", "cannot be changed while the controller is"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.path) + " " + k.value);
        // The mode is set while the controller is still disabled, as each case leaves it at the
        // end of its pass.
        c().setEmulationMode(k.emul ? "1" : "0");
        if (k.state >= Enabled) c().enable();
        if (k.state == Started) c().start();
        // Taken after the mode and state are set up, so the comparison below covers the refused
        // write alone.
        const std::string before = c().cfg(k.field).getS();
        try {
            page("set", k.path, k.value);
            // Reached only if the write did not throw. It records the failure without leaving the
            // loop, so the field check and the clean-up still run.
            ADD_FAILURE() << "accepted";
        } catch (TError& e) {
            EXPECT_NE(e.mess.find(k.why), std::string::npos) << e.mess;
        }
        EXPECT_EQ(c().cfg(k.field).getS(), before);
        // Undone in reverse, stop before disable, so that the next case starts from a disabled
        // controller.
        if (c().startStat()) c().stop();
        if (c().enableStat()) c().disable();
    }
    // What the page offers is taken, in the page's forms.
    page("set", "/cntr/devcfg/GAP", "yes");
    // The word "yes" is accepted as a boolean and stored as 1.
    EXPECT_EQ(c().getGAP(), "1");
    page("set", "/cntr/devcfg/MSPERIOD", " 65535");
    // The leading blank is dropped, and 65535 is the top of the allowed range, one of its two
    // inclusive ends.
    EXPECT_EQ(c().cfg("MSPERIOD").getS(), "65535");
}

// The test command must be accepted without an error, and the parameter must still serve its
// ordinary page afterwards.
TEST_F(RtmsTest, ParameterPageTestCommandDoesNothing) {
    c().enable();
    XMLNode r("set");
    r.setAttr("path", "/prm/cfg/test")->setAttr("user", "root")->setText("1");
    EXPECT_NO_THROW(prm("ZONE1").cntrCmd(&r));
    XMLNode inf("info");
    inf.setAttr("path", "/")->setAttr("user", "root");
    prm("ZONE1").cntrCmd(&inf);
    // Finding the enable entry shows that the info request was answered with the generic parameter
    // page.
    EXPECT_TRUE(TCntrNode::ctrId(inf.childGet(0), "/prm/st/en", true));
}

}  // namespace
}  // namespace rtmsmodtest
