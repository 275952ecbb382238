// The generic configuration page: a value that is not of the field's type, outside its range or
// its list, or written while the page shows the field read-only is refused with a reason that
// names the field, and the stored value stays. Script calls get their arguments typed.
#include "host_fixture.h"

namespace hosttest {

namespace {

// A controller whose page shows SCHEDULE read-only while it is started, as the modules do.
class PageContr : public TController {
public:
    using TController::TController;
    // The base class answers first; only then, for an "info" request, is SCHEDULE described with
    // access 0444 while the controller is started and 0664 otherwise. The mode is worked out on
    // each request, so a start or stop shows in the next one.
    void cntrCmdProc(XMLNode* opt) override {
        TController::cntrCmdProc(opt);
        if (opt->name() == "info" && markSchedule)
            ctrMkNode("fld", opt, -1, "/cntr/cfg/SCHEDULE", cfg("SCHEDULE").fld().descr(),
                      startStat() ? 0444 : 0664, "root", "DAQ", 2, "tp", "str", "dest", "sel_ed");
    }
    bool markSchedule = true;  // the page marks SCHEDULE read-only while started
    TVariant objFuncCall(const std::string& id, std::vector<TVariant>& prms,
                         const std::string& user) override {
        // Echoes its arguments with their types: "int:5,str:5,real:1.5,bool:0".
        if (id != "echo") return TController::objFuncCall(id, prms, user);
        // Indexed by the value of type(), so the order of the names has to match the order of the
        // variant's type numbers; a mismatch would label arguments wrongly.
        static const char* tp[] = {"none", "bool", "int", "real", "str"};
        std::string out;
        // The value is printed through getS(), so a boolean shows as 0 or 1 whatever word the
        // request used: "true" comes out as "bool:1".
        for (auto& p : prms) out += std::string(out.empty() ? "" : ",") + tp[p.type()] + ":" + p.getS();
        return out;
    }
};

// A module type whose fields give the page one case of each check: integer and real ranges, lists
// of integers and of strings, an integer with no range, a free string and a schedule. The test
// tables rely on the defaults set here, since a refused value must leave them in place.
class PageType : public TTypeDAQ {
public:
    PageType() : TTypeDAQ("Page") {
        fldAdd(new TFld("PRM_BD", "Parameters table", TFld::String, TFld::NoFlag, "30", "prm"));
        fldAdd(new TFld("SCHEDULE", "Acquisition schedule", TFld::String, TFld::NoFlag, "100", "1"));
        // For a plain number the last text is "minimum;maximum", so -1 and 199 are themselves
        // allowed and 200 is not.
        fldAdd(new TFld("PRIOR", "Task priority", TFld::Integer, TFld::NoFlag, "3", "0", "-1;199"));
        // With Selectable the same text is a list of allowed values, and the next one names them
        // by position: 4 is "four". A 5 lies between 2 and 6 but is not listed, so it is refused.
        fldAdd(new TFld("MODE", "Mode", TFld::Integer, TFld::Selectable, "1", "6", "2;4;6", "two;four;six"));
        // No names are given here, so a refusal lists the bare values "a, b".
        fldAdd(new TFld("KIND", "Kind", TFld::String, TFld::Selectable, "10", "a", "a;b"));
        fldAdd(new TFld("LATITUDE", "Latitude", TFld::Real, TFld::NoFlag, "16", "55.75", "-90;90"));
        // Having no range, this field takes any 64-bit integer, down to -9223372036854775808.
        fldAdd(new TFld("COUNT", "Count", TFld::Integer, TFld::NoFlag, "20", "7"));
        fldAdd(new TFld("NOTE", "Note", TFld::String, TFld::NoFlag, "50", ""));
        // The returned index selects the new parameter type, and GAIN is added to that type's
        // fields. It therefore appears on the page of a parameter such as p1, not on the
        // controller's.
        int t = tpParmAdd("std", "PRM_BD", "Standard");
        tpPrmAt(t).fldAdd(new TFld("GAIN", "Gain", TFld::Real, TFld::NoFlag, "8", "1", "0;10"));
    }

protected:
    // Controllers added to this type are made here, which is why the tests can cast c() to
    // PageContr.
    TController* ContrAttach(const std::string& id, const std::string& db) override {
        return new PageContr(id, db, this);
    }
};

// Each test gets a station of its own with one controller c1 and one parameter p1, so no value
// carries over between tests.
class PageTest : public ::testing::Test {
protected:
    // The order matters: tp() looks up the "Page" type and c() looks up c1, so each has to exist
    // before the next step uses it.
    void SetUp() override {
        sys = std::make_unique<TSYS>();
        sys->daq().at().modAdd(new PageType());
        tp().add("c1");
        c().add("p1");
    }
    // The handle is dropped on return, so the reference is good only while the node stays in the
    // station's tree; the same holds for c().
    TTypeDAQ& tp() { return sys->daq().at().at("Page").at(); }
    TController& c() { return tp().at("c1").at(); }
    // The request is built as a node and then saved, so markup characters in a value are escaped:
    // "anything <at> all" arrives as text, not as a tag.
    XMLNode set(const std::string& node, const std::string& path, const std::string& val) {
        XMLNode req("set");
        req.setAttr("node", node)->setAttr("path", path)->setAttr("user", "root")->setText(val);
        return request(req.save());
    }
    std::unique_ptr<TSYS> sys;
};

// All rows write to the same c1 and nothing is reset between them, so "stored" depends on the rows
// above. The refused rows of a field come before its accepted ones and therefore expect the
// default; a new refused row placed after an accepted one must expect the accepted value.
TEST_F(PageTest, ValuesOutsideTheFieldsTypeRangeOrListAreRefusedAndTheStoredValueStays) {
    struct Case {
        const char* field;
        const char* value;
        const char* stored;  // the stored value afterwards
        const char* error;   // a part of the refusal, or nullptr when taken
    };
    // Some rows guard against lenient parsing: 99999999999999999999 does not fit 64 bits and must
    // be refused rather than wrapped or clamped, " 15 " is taken without its spaces, and "61 * * *
    // *" has the five parts of a cron expression but a minute above 59.
    const Case cases[] = {
        {"PRIOR", "abc", "0", "Field 'PRIOR' (Task priority) wants an integer from -1 to 199, not 'abc'."},
        {"PRIOR", "99999999999999999999", "0", "wants an integer from -1 to 199"},
        {"PRIOR", "200", "0", "wants an integer from -1 to 199"},
        {"PRIOR", "1.5", "0", "wants an integer"},
        {"PRIOR", "", "0", "wants an integer"},
        {"PRIOR", "-1", "-1", nullptr},
        {"PRIOR", " 15 ", "15", nullptr},
        {"ENABLE", "maybe", "0", "Field 'ENABLE' (To enable) wants a boolean: 1 or 0"},
        {"ENABLE", "true", "1", nullptr},
        {"ENABLE", "off", "0", nullptr},
        {"MODE", "5", "6", "Field 'MODE' (Mode) wants one of 2 (two), 4 (four), 6 (six), not '5'."},
        {"MODE", "4", "4", nullptr},
        {"KIND", "c", "a", "wants one of a, b, not 'c'."},
        {"KIND", "b", "b", nullptr},
        {"LATITUDE", "200", "55.75", "Field 'LATITUDE' (Latitude) wants a number from -90 to 90, not '200'."},
        {"LATITUDE", "north", "55.75", "wants a number from -90 to 90"},
        {"LATITUDE", "nan", "55.75", "wants a number"},
        {"LATITUDE", "-33.5", "-33.5", nullptr},
        {"COUNT", "1e3", "7", "Field 'COUNT' (Count) wants an integer, not '1e3'."},
        {"COUNT", "-9223372036854775808", "-9223372036854775808", nullptr},
        {"NOTE", "anything <at> all", "anything <at> all", nullptr},
        {"SCHEDULE", "abc", "1", "wants a period in seconds (such as 10 or 0.5) or a cron expression"},
        {"SCHEDULE", "-5", "1", "a one-word schedule is a period in seconds above 0"},
        {"SCHEDULE", "0", "1", "a one-word schedule is a period in seconds above 0"},
        {"SCHEDULE", "61 * * * *", "1", "not '61 * * * *'"},
        {"SCHEDULE", "* *", "1", "cron expression"},
        {"SCHEDULE", "0.5", "0.5", nullptr},
        {"SCHEDULE", "1 0 * * *", "1 0 * * *", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.field) + " = '" + k.value + "'");
        XMLNode rep = set("DAQ.Page.c1", std::string("/cntr/cfg/") + k.field, k.value);
        if (k.error) {
            EXPECT_EQ(rep.attr("rez"), "2");
            EXPECT_NE(rep.text().find(k.error), std::string::npos) << rep.text();
        } else
            EXPECT_EQ(rep.attr("rez"), "0") << rep.text();
        // Read from the controller itself rather than the reply, and after both outcomes, so a
        // refusal that had already written the value would show.
        EXPECT_EQ(c().cfg(k.field).getS(), k.stored);
    }

    // A parameter's page is checked the same way.
    XMLNode rep = set("DAQ.Page.c1.p1", "/prm/cfg/GAIN", "11");
    // 11 is above the maximum of 10, so GAIN keeps its default 1 until 2.5 is written.
    EXPECT_EQ(rep.attr("rez"), "2");
    EXPECT_NE(rep.text().find("Field 'GAIN' (Gain) wants a number from 0 to 10, not '11'."),
              std::string::npos)
        << rep.text();
    EXPECT_EQ(c().at("p1").at().cfg("GAIN").getS(), "1");
    EXPECT_EQ(set("DAQ.Page.c1.p1", "/prm/cfg/GAIN", "2.5").attr("rez"), "0");

    // So are the state switches: a word that is no boolean does not mean "off".
    c().enable();
    // The controller was enabled first; otherwise a word wrongly read as "off" would change
    // nothing and go unnoticed.
    rep = set("DAQ.Page.c1", "/cntr/st/en_st", "maybe");
    EXPECT_EQ(rep.attr("rez"), "2");
    EXPECT_NE(rep.text().find("wants a boolean"), std::string::npos) << rep.text();
    EXPECT_TRUE(c().enableStat());
}

TEST_F(PageTest, AFieldShownReadOnlyIsRefusedWithTheRuleOfTheNextStart) {
    // Written while stopped, when the field is writable, so the later refusal has a value other
    // than the default to preserve.
    ASSERT_EQ(set("DAQ.Page.c1", "/cntr/cfg/SCHEDULE", "10").attr("rez"), "0");
    c().start();
    XMLNode rep = set("DAQ.Page.c1", "/cntr/cfg/SCHEDULE", "2");
    EXPECT_EQ(rep.attr("rez"), "2");
    EXPECT_EQ(
        rep.text(),
        "Field 'SCHEDULE' (Acquisition schedule) cannot be changed while the controller is started: stop "
        "it, change the field and start it again (a new schedule takes effect at the next start).");
    EXPECT_EQ(c().cfg("SCHEDULE").getS(), "10");
    // Fields the page leaves writable still are.
    EXPECT_EQ(set("DAQ.Page.c1", "/cntr/cfg/NOTE", "running").attr("rez"), "0");
    c().stop();
    EXPECT_EQ(set("DAQ.Page.c1", "/cntr/cfg/SCHEDULE", "2").attr("rez"), "0");
    EXPECT_EQ(c().cfg("SCHEDULE").getS(), "2");

    // A module page that does not mark it gets the same rule: a running task's schedule stays
    // whole (period and cron text from the start) until the next start.
    dynamic_cast<PageContr&>(c()).markSchedule = false;
    // The page no longer marks the field, yet the controller is started, so the refusal below has
    // to come from the running state alone.
    c().start();
    // This is a well-formed cron expression, so it can be refused only because the controller
    // runs, not for its syntax.
    rep = set("DAQ.Page.c1", "/cntr/cfg/SCHEDULE", "* * * * *");
    EXPECT_EQ(rep.attr("rez"), "2");
    EXPECT_NE(rep.text().find("a new schedule takes effect at the next start"), std::string::npos)
        << rep.text();
    EXPECT_EQ(c().cfg("SCHEDULE").getS(), "2");
    c().stop();
}

TEST_F(PageTest, ScriptCallArgumentsKeepTheirTypesAndBadOnesAreRefused) {
    // The element is left open; each request appends its own arguments and the closing tag.
    const std::string call = "<call node='DAQ.Page.c1' path='/serv/func' fnc='echo' user='root'>";
    XMLNode rep = request(call +
                          "<arg tp='int'>5</arg><arg tp='str'>5</arg><arg tp='real'>1.5</arg>"
                          "<arg tp='bool'>0</arg><arg tp='bool'>true</arg><arg>plain</arg></call>");
    EXPECT_EQ(rep.attr("rez"), "0") << rep.text();
    EXPECT_EQ(rep.attr("tp"), "str");
    // The two 5s differ only in their declared type, and an argument without "tp" arrives as a
    // string.
    EXPECT_EQ(rep.text(), "int:5,str:5,real:1.5,bool:0,bool:1,str:plain");

    // Arguments are counted from 1 and good ones count too: in the third row "x" is the first, so
    // the message names argument 2. That row also shows that a decimal comma is not accepted.
    const std::pair<const char*, const char*> bad[] = {
        {"<arg tp='int'>abc</arg>", "Argument 1 'abc' is not a 64-bit integer."},
        {"<arg tp='int'>99999999999999999999</arg>", "is not a 64-bit integer"},
        {"<arg>x</arg><arg tp='real'>1,5</arg>", "Argument 2 '1,5' is not a real number."},
        {"<arg tp='bool'>maybe</arg>", "is not a boolean"},
        {"<arg tp='float'>1</arg>", "Argument 1 has the unknown type 'float'"},
    };
    for (const auto& b : bad) {
        rep = request(call + b.first + "</call>");
        EXPECT_EQ(rep.attr("rez"), "2") << b.first;
        EXPECT_NE(rep.text().find(b.second), std::string::npos) << b.first << " -> " << rep.text();
    }
}

}  // namespace

}  // namespace hosttest
