// The node tree, attributes, stored values and access checks of the control interface.
#include "events.h"
#include "host_fixture.h"

namespace hosttest {

namespace {

// Sets up a small station for each fixture test, a type "Tree" with controller c1 and parameter
// p1, and checks it by direct node calls and by XML requests. Adding c1 and p1 by name reaches the
// ContrAttach and ParamAttach overrides, which supply the test's own classes. Those give p1 one
// writable and one read-only attribute, so refusals can be tried beside successes. Tests change
// the station as they go, so the steps within one test depend on their order. The access test at
// the end builds a bare station and asks its security subsystem directly.
class TreeType : public TTypeDAQ {
public:
    TreeType() : TTypeDAQ("Tree") {
        fldAdd(new TFld("PRM_BD", "Parameters table", TFld::String, TFld::NoFlag, "30", "prm"));
        // The range "-1;199" comes back on the information page as min "-1" and max "199"; -1 is
        // thus a legal stored value.
        fldAdd(new TFld("PRIOR", "Priority", TFld::Integer, TFld::NoFlag, "3", "0", "-1;199"));
        // The two lists are paired by position: 2 is "two", 4 is "four", 6 is "six". A new
        // controller starts with the default 6, which the first page request below relies on.
        fldAdd(new TFld("MODE", "Mode", TFld::Integer, TFld::Selectable, "1", "6", "2;4;6", "two;four;six"));
        fldAdd(new TFld("SCHEDULE", "Schedule", TFld::String, TFld::NoFlag, "100", "1"));
        tpParmAdd("std", "PRM_BD", "Standard");
    }

protected:
    TController* ContrAttach(const std::string& id, const std::string& db) override {
        return new TController(id, db, this);
    }
};

// A parameter with one writable and one read-only attribute.
class AttrPrm : public TParamContr {
public:
    // The fields go into the element here, before postEnable attaches it, so both attributes are
    // there from the start.
    AttrPrm(const std::string& id, TTypeParam* tp) : TParamContr(id, tp) {
        el.fldAdd(new TFld("RW", "Writable", TFld::Integer, TFld::NoFlag));
        el.fldAdd(new TFld("RO", "Read-only", TFld::String, TFld::NoWrite));
    }
    // Members of this class are destroyed before the base class part. The child nodes are
    // therefore dropped here, while the element that the attributes come from still exists.
    ~AttrPrm() override { nodeDelAll(); }
    // The base class does its own part first, then the element is attached whatever the flag is.
    // This is why the tests can use RW and RO on p1 without enabling it.
    void postEnable(int flag) override {
        TParamContr::postEnable(flag);
        vlElemAtt(&el);
    }
    // Public so that a test can add and delete fields on a live parameter and watch its attributes
    // follow.
    TElem el;
};

class AttrContr : public TController {
public:
    using TController::TController;
    // The type index is resolved through the owning type, whose constructor registered "std". The
    // concrete class matters: a later test casts p1 back to AttrPrm to reach its element.
    TParamContr* ParamAttach(const std::string& id, int type) override {
        return new AttrPrm(id, &owner().tpPrmAt(type));
    }
};

// Keeps the name "Tree" and the fields of TreeType and replaces only the controller class, so the
// lookups by "Tree" find this type.
class AttrType : public TreeType {
protected:
    TController* ContrAttach(const std::string& id, const std::string& db) override {
        return new AttrContr(id, db, this);
    }
};

class TreeTest : public ::testing::Test {
protected:
    // The order is fixed by the tree: the type must be in the station before tp() can find it, and
    // c1 must exist before p1 can be added to it.
    void SetUp() override {
        sys = std::make_unique<TSYS>();
        sys->daq().at().modAdd(new AttrType());
        tp().add("c1");
        tp().at("c1").at().add("p1");
    }
    // Looks the type up by name on each call, so it needs a live station and fails once sys has
    // been reset.
    TTypeDAQ& tp() { return sys->daq().at().at("Tree").at(); }
    std::unique_ptr<TSYS> sys;
};

TEST_F(TreeTest, PathsInBothFormsFindTheSameNodes) {
    TParamContr& p = tp().at("c1").at().at("p1").at();
    EXPECT_EQ(p.nodePath(), "/sub_DAQ/mod_Tree/cntr_c1/prm_p1");
    // The dotted form leaves out the group prefixes: sub_DAQ, mod_Tree, cntr_c1 and prm_p1 become
    // DAQ, Tree, c1 and p1.
    EXPECT_EQ(p.nodePath('.', true), "DAQ.Tree.c1.p1");
    // Addresses are compared, so the lookup must return the very same object and not merely one
    // with an equal path.
    EXPECT_EQ(&sys->nodeAt("/sub_DAQ/mod_Tree/cntr_c1/prm_p1").at(), &p);
    EXPECT_EQ(&sys->nodeAt("DAQ.Tree.c1.p1", 0, '.').at(), &p);
    // A lookup is relative to the node it is called on: from the DAQ subsystem the path begins at
    // "Tree".
    EXPECT_EQ(&sys->daq().at().nodeAt("Tree.c1", 0, '.').at(), &tp().at("c1").at());
    // With the last argument true, a missing node gives an empty handle; without it the same path
    // throws TError.
    EXPECT_TRUE(sys->nodeAt("DAQ.Tree.c9", 0, '.', 0, true).freeStat());
    EXPECT_THROW(sys->nodeAt("DAQ.Tree.c9", 0, '.'), TError);
    EXPECT_EQ(sys->nodePath(), "/");
}

TEST_F(TreeTest, ChildrenAreListedByTheirNamesAndStates) {
    tp().add("c2");
    tp().at("c1").at().setName("North gate");
    tp().at("c1").at().enable();
    tp().at("c1").at().at("p1").at().setName("Lane 1");
    // Asks for the child nodes through the request interface and flattens the reply to one
    // "group+id|name|state" line per child, so order and content are compared in one string.
    auto list = [](const std::string& node) {
        XMLNode r;
        r.load(processRequest("<get node='" + node + "' path='/serv/nodes' user='root'/>"));
        std::string out;
        for (size_t i = 0; i < r.childSize(); i++) {
            XMLNode* e = r.childGet(i);
            // The group attribute already ends in an underscore: "cntr_" and "c1" join to
            // "cntr_c1".
            out += e->attr("grp") + e->attr("id") + "|" + e->attr("dscr") + "|" + e->attr("state") + "\n";
        }
        return out;
    };
    // c2 was given no name, so its identifier stands in for it, while c1 shows the name set above.
    EXPECT_EQ(list("DAQ.Tree"), "cntr_c1|North gate|enabled\ncntr_c2|c2|disabled\n");
    EXPECT_EQ(list("DAQ.Tree.c1"), "prm_p1|Lane 1|disabled\n");
    tp().at("c1").at().at("p1").at().enable();
    EXPECT_EQ(list("DAQ.Tree.c1"), "prm_p1|Lane 1|enabled\n");
    // Starting replaces "enabled" with "started" in the listing; the untouched c2 stays
    // "disabled".
    tp().at("c1").at().start();
    EXPECT_EQ(list("DAQ.Tree"), "cntr_c1|North gate|started\ncntr_c2|c2|disabled\n");
    tp().at("c1").at().stop();
}

TEST_F(TreeTest, HandleKeepsADeletedNodeAlive) {
    // The handle is taken before the deletion. Afterwards the parent no longer lists p1, but the
    // object can still be reached through h.
    AutoHD<TParamContr> h = tp().at("c1").at().at("p1");
    tp().at("c1").at().del("p1");
    EXPECT_FALSE(tp().at("c1").at().present("p1"));
    EXPECT_EQ(h.at().id(), "p1");  // still a valid object
}

TEST_F(TreeTest, AttributesRefuseUserWritesOfReadOnlyOnes) {
    TParamContr& p = tp().at("c1").at().at("p1").at();
    EXPECT_EQ(p.vlAt("RW").at().getS(), EVAL_STR);  // never written
    // The attribute is an integer, so the text "42" is converted on writing and reads back as the
    // number 42.
    p.vlAt("RW").at().setS("42");
    EXPECT_EQ(p.vlAt("RW").at().getI(), 42);
    EXPECT_GT(p.vlAt("RW").at().time(), 0);
    EXPECT_THROW(p.vlAt("RO").at().setS("x"), TError);
    // The third argument marks a write by the system itself; it passes where the same write
    // without it threw just above.
    p.vlAt("RO").at().setS("x", 0, true);  // a system write passes
    EXPECT_EQ(p.vlAt("RO").at().getS(), "x");

    // A set of several attributes is all or nothing.
    XMLNode rep = request(
        "<set node='DAQ.Tree.c1.p1' path='/serv/attr' user='root'><a id='RW'>7</a>"
        "<a id='RO'>y</a></set>");
    EXPECT_EQ(rep.attr("rez"), "2") << rep.save();
    // RW comes first in the request and its new value 7 is valid, so still reading 42 shows that
    // the refusal of RO kept the whole set from taking effect.
    EXPECT_EQ(p.vlAt("RW").at().getI(), 42);

    // Attributes follow their element.
    AttrPrm& ap = dynamic_cast<AttrPrm&>(p);
    // Nothing is attached again after this: changing the element alone makes the attribute appear,
    // and deleting the field below makes RW vanish.
    ap.el.fldAdd(new TFld("NEW", "New", TFld::Real, TFld::NoFlag));
    EXPECT_TRUE(p.vlPresent("NEW"));
    ap.el.fldDel(ap.el.fldId("RW"));
    EXPECT_FALSE(p.vlPresent("RW"));

    // The in-memory archive keeps what is written once it exists.
    AutoHD<TVArchive> ar = p.vlArchCreate("NEW");
    // Both writes come after the archive was created, so both are expected in it, in the order
    // written.
    p.vlAt("NEW").at().setR(1.5);
    p.vlAt("NEW").at().setR(2.5);
    std::vector<std::pair<int64_t, TVariant>> vals;
    ar.at().getVals(vals);
    // Stops the test on a wrong count, because the next line indexes the second value.
    ASSERT_EQ(vals.size(), 2u);
    EXPECT_DOUBLE_EQ(vals[1].second.getR(), 2.5);
}

TEST_F(TreeTest, BoundIntegerAlwaysShowsTheStoredValue) {
    TController& c = tp().at("c1").at();
    // This reference is bound to the stored integer itself. Later writes through setS or setI must
    // show in it without another call, which holds only if the storage stays in place.
    int64_t& prior = c.cfg("PRIOR").getId();
    c.cfg("PRIOR").setS("15");
    EXPECT_EQ(prior, 15);
    // -1 is the lower end of the field's range "-1;199" and is stored as it is.
    c.cfg("PRIOR").setI(-1);
    EXPECT_EQ(prior, -1);
    EXPECT_EQ(c.cfg("PRM_BD").getS(), "prm");
}

TEST_F(TreeTest, PagesCheckAccessAndReportErrorsInTheReply) {
    struct Case {
        const char* req;
        const char* rez;
        const char* text;  // expected text, or a part of the error message
    };
    // The cases share one station and run in order: MODE reads 6, is set to 4, then reads 4. In
    // requests without a node attribute the slashes of the page path are written %2f, to keep them
    // apart from the node path. The control character literal is split because "\x01b" would be
    // read as one longer escape; it is byte 45 counted from 1, after 44 bytes of plain text. The
    // last case pairs a bad period with a user lacking rights and expects the refusal of access,
    // not the complaint about the value.
    const Case cases[] = {
        {"<get node='DAQ.Tree.c1' path='/cntr/cfg/MODE' user='root'/>", "0", "6"},
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/MODE' user='root'>4</set>", "0", nullptr},
        {"<get node='DAQ.Tree.c1' path='/cntr/cfg/MODE' user='user'/>", "0", "4"},
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/MODE' user='user'>2</set>", "2", "Permission denied"},
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/ID' user='root'>x</set>", "2", "read-only"},
        {"<get node='DAQ.Tree.c1' path='/cntr/cfg/NOPE' user='root'/>", "2",
         "The page of DAQ.Tree.c1 has no entry '/cntr/cfg/NOPE'."},
        {"<get node='DAQ.Tree.c1' path='/serv/attr' user='root'/>", "2", "attributes belong to parameters"},
        {"<set node='DAQ.Tree.c1' path='/cntr/st/status' user='root'>x</set>", "2",
         "Entry '/cntr/st/status' of DAQ.Tree.c1 is read-only."},
        {"<get node='DAQ.Tree.zz' path='/' user='root'/>", "2", "not present"},
        {"<get node='DAQ.Tree.c1' path='/cntr/st/status' user='nobody'/>", "2", "Unknown user"},
        {"<set node='DAQ.Tree.c1.p1' path='/val/RO' user='root'>1</set>", "2", "read-only"},
        {"<set path='/sub_DAQ/mod_Tree/cntr_c1/%2fcntr%2fcfg%2fNAME' user='root'>Named</set>", "0", nullptr},
        {"<get path='/sub_DAQ/mod_Tree/cntr_c1/%2fcntr%2fcfg%2fNAME' user='root'/>", "0", "Named"},
        {"<get node='DAQ.Tree.c1' path='/cntr/cfg/MODE'", "2", "Malformed request"},
        // Whose request it is must be said.
        {"<get node='DAQ.Tree.c1' path='/cntr/cfg/MODE'/>", "2", "The request names no user"},
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/MODE' user=''>4</set>", "2", "The request names no user"},
        // Node paths name every node.
        {"<get node='DAQ..Tree.c1' path='/cntr/cfg/MODE' user='root'/>", "2",
         "'DAQ..Tree.c1' has an empty item"},
        {"<get node='.....' path='/' user='root'/>", "2", "has an empty item"},
        {"<get node='DAQ.Tree.c1.' path='/cntr/cfg/MODE' user='root'/>", "2", "has an empty item"},
        {"<get path='/sub_DAQ//mod_Tree/cntr_c1/%2fcntr%2fcfg%2fMODE' user='root'/>", "2",
         "has an empty item"},
        {"<info path='/sub_DAQ/mod_Tree/cntr_c1/' user='root'/>", "0", nullptr},
        // Identifiers.
        {"<add node='DAQ.Tree' path='/cntr/cntr' id=' ' user='root'/>", "2", "Invalid identifier ' '"},
        {"<add node='DAQ.Tree' path='/cntr/cntr' id='c2 ' user='root'/>", "2",
         "not begin or end with a space"},
        {"<add node='DAQ.Tree' path='/cntr/cntr' id='a\x01"
         "b' user='root'/>",
         "2",
         "control character \\x01 (byte 45); identifiers, names and values cannot hold control characters"},
        {"<add node='DAQ.Tree' path='/cntr/cntr' id='a&#1;b' user='root'/>", "2",
         "cannot hold control characters"},
        {"<add node='DAQ.Tree' path='/cntr/cntr' id='c 2' user='root'/>", "0", nullptr},
        // A document type with an external entity (XXE) is refused, not served with the
        // entity left out.
        {"<!DOCTYPE set [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><set node='DAQ.Tree.c1' "
         "path='/cntr/cfg/DESCR' user='root'>&x;</set>",
         "2", "a document type declaration (<!DOCTYPE ...>) is not taken"},
        {"<!DOCTYPE get><get node='DAQ.Tree.c1' path='/cntr/cfg/DESCR' user='root'/>", "2", "document type"},
        // A period the task can keep.
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/SCHEDULE' user='root'>1e-7</set>", "2",
         "too short: at least 0.001 s"},
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/SCHEDULE' user='root'>0.0009</set>", "2", "too short"},
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/SCHEDULE' user='root'>1e308</set>", "2",
         "too long: at most 1e+09 s"},
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/SCHEDULE' user='root'>inf</set>", "2", "too long"},
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/SCHEDULE' user='root'>nan</set>", "2",
         "The period 'nan' is not a number of seconds"},
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/SCHEDULE' user='root'>-nan</set>", "2", "not a number of seconds"},
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/SCHEDULE' user='root'>-inf</set>", "2", "not a number of seconds"},
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/SCHEDULE' user='root'>0.001</set>", "0", nullptr},
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/SCHEDULE' user='root'>*/5 * * * *</set>", "0", nullptr},
        {"<get node='DAQ.Tree.c1' path='/cntr/cfg/SCHEDULE' user='root'/>", "0", "*/5 * * * *"},
        {"<set node='DAQ.Tree.c1' path='/cntr/cfg/SCHEDULE' user='user'>1e-7</set>", "2",
         "Permission denied"},
    };
    for (const Case& c : cases) {
        XMLNode rep = request(c.req);
        EXPECT_EQ(rep.attr("rez"), c.rez) << c.req << " -> " << rep.save();
        if (!c.text) continue;
        // Successful replies must match the text exactly, while for errors a fragment is enough,
        // so the wording around it may change.
        if (std::string(c.rez) == "0")
            EXPECT_EQ(rep.text(), c.text) << c.req;
        else
            EXPECT_NE(rep.text().find(c.text), std::string::npos) << c.req << " -> " << rep.text();
    }
}

TEST_F(TreeTest, InfoShowsEveryStoredFieldAndHidesWhatTheUserMayNotRead) {
    XMLNode rep = request("<info node='DAQ.Tree.c1' path='/' user='root'/>");
    ASSERT_EQ(rep.attr("rez"), "0") << rep.text();
    // The true argument makes ctrId return null for an absent entry, and the ASSERT then ends the
    // test before the pointer is used.
    XMLNode* mode = TCntrNode::ctrId(rep.childGet(0), "/cntr/cfg/MODE", true);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->attr("dest"), "select");
    EXPECT_EQ(mode->attr("sel_id"), "2;4;6");
    EXPECT_EQ(mode->attr("sel_list"), "two;four;six");
    XMLNode* prior = TCntrNode::ctrId(rep.childGet(0), "/cntr/cfg/PRIOR", true);
    ASSERT_TRUE(prior);
    EXPECT_EQ(prior->attr("min"), "-1");
    EXPECT_EQ(prior->attr("max"), "199");

    // An entry only its owner may read is left out of another user's page.
    XMLNode page("info");
    // The user named on the page is the one whose rights ctrMkNode checks for each entry.
    page.setAttr("user", "user");
    TCntrNode::ctrMkNode("oscada_x", &page, -1, "/", "x", 0444);
    TCntrNode::ctrMkNode("area", &page, -1, "/a", "A", 0444);
    // Mode 0600 gives others no bits, so no entry is made and null comes back; 0444 below lets
    // everyone read.
    EXPECT_FALSE(TCntrNode::ctrMkNode("fld", &page, -1, "/a/secret", "S", 0600));
    EXPECT_TRUE(TCntrNode::ctrMkNode("fld", &page, -1, "/a/open", "O", 0444));
    // Removal reports success, and the lookup after it must find nothing.
    EXPECT_TRUE(TCntrNode::ctrRemoveNode(&page, "/a/open"));
    EXPECT_FALSE(TCntrNode::ctrId(page.childGet(0), "/a/open", true));
}

TEST_F(TreeTest, SelectionListsAndTheEventsJournal) {
    // Choosing a parameter attribute: the valid part of the path, then what lies below it.
    XMLNode opt("get");
    // "R" is no attribute, so the valid part ends at Tree.c1.p1. That path comes first, followed
    // by its attributes in the order their fields were added.
    sys->daq().at().ctrListPrmAttr(&opt, "Tree.c1.p1.R", true, '.');
    std::vector<std::string> items;
    for (size_t i = 0; i < opt.childSize(); i++) items.push_back(opt.childGet(i)->text());
    EXPECT_EQ(items, (std::vector<std::string>{"Tree.c1.p1", "Tree.c1.p1.RW", "Tree.c1.p1.RO"}));

    // Declared before the store, so the folder is destroyed after the store whose file lies in it.
    TempDir dir;
    StationStore st(dir.file("s.db"));
    // The global pointer now refers to a local object and must be cleared before this test
    // returns.
    StationStore::set(&st);
    auto* sqlite = new TTypeBD("SQLite");
    sys->db().at().modAdd(sqlite);
    sqlite->open("station", dir.file("s.db"));
    std::vector<std::string> dbs;
    sys->db().at().dbList(dbs);
    EXPECT_EQ(dbs, std::vector<std::string>{"SQLite.station"});
    EXPECT_FALSE(sys->db().at().nodeAt("SQLite.station", 0, '.', 0, true).freeStat());

    // Added once the store is set, so this exercises the journal with a station database rather
    // than in memory alone.
    sys->special().at().modAdd(new EventsJournal("RAZIDArozov"));
    AutoHD<TSpecial> ev = sys->special().at().nodeAt("RAZIDArozov", 0, '.', 0, true);
    ASSERT_FALSE(ev.freeStat());
    EXPECT_TRUE(AutoHD<TSpecial>(sys->special().at().nodeAt("Nothing", 0, '.', 0, true)).freeStat());
    // Seven texts, as "eventAdd" takes them. The third comes back as "code" and the seventh as
    // "t7", whose Cyrillic text must survive the round trip.
    std::vector<TVariant> rec{"Dianming/s1", "I", "setval", "f1", "", "value=A", "Значение A"};
    EXPECT_EQ(ev.at().objFuncCall("eventAdd", rec, "root").getI(), 1);
    XMLNode rep = request("<get node='Special.RAZIDArozov' path='/ev/list' user='root'/>");
    ASSERT_EQ(rep.childSize(), 1u) << rep.save();
    EXPECT_EQ(rep.childGet(0)->attr("code"), "setval");
    EXPECT_EQ(rep.childGet(0)->attr("t7"), "Значение A");
    // The station goes first, while its store is still set; then the pointer is cleared, before st
    // is destroyed at the end of the scope.
    sys.reset();
    StationStore::set(nullptr);
}

TEST(Access, UnixStyleChecks) {
    TSYS sys;
    TSecurity& sec = sys.security().at();
    struct Case {
        const char* user;
        char mode;
        const char* own;
        const char* grp;
        int perm;
        bool allowed;
    };
    // The octal digits are owner, group and others. With 0664 and root:DAQ, "user" falls under
    // others and gets 4, read only; with group "users" the middle digit 6 applies and writing is
    // allowed.
    const Case cases[] = {
        {"root", SEC_WR, "x", "x", 0000, true},  // root may do anything
        {"user", SEC_RD, "root", "DAQ", 0664, true},   // others read
        {"user", SEC_WR, "root", "DAQ", 0664, false},  // others do not write
        {"user", SEC_WR, "root", "users", 0664, true}, // group writes
        {"user", SEC_WR, "user", "DAQ", 0644, true},   // owner writes
        {"user", SEC_RD, "root", "DAQ", 0660, false},
        {"ghost", SEC_RD, "root", "DAQ", 0664, true},  // unknown users count as others
        {"ghost", SEC_WR, "root", "DAQ", 0666, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sec.access(c.user, c.mode, c.own, c.grp, c.perm), c.allowed)
            << c.user << " " << int(c.mode) << " " << c.own << ":" << c.grp << " " << std::oct << c.perm;
    EXPECT_TRUE(sec.usrInGrp("root", "DAQ"));
}

}  // namespace

}  // namespace hosttest
