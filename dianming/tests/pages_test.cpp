// The control pages of a sign and of a display field.
#include <atomic>
#include <thread>

#include "dianming_fixture.h"

namespace dmtest {
namespace {

// A missing entry becomes a text that equals no access mode, so the comparison fails with a
// readable message instead of following a null pointer.
std::string acs(XMLNode* n) { return n ? n->attr("acs") : "(missing)"; }

// Access modes are octal as in a file system: 0664 lets the owner and the group write, 0444 lets
// everyone only read. The task fields change between the two with the sign's state, while the link
// to the brightness schedule stays writable.
TEST_F(DianmingTest, SignPageLocksTheTaskFieldsWhileStartedAndAddsStateAndCommands) {
    f1().enable();
    XMLNode info = page(c(), "info", "/");
    for (const char* f : {"SCHEDULE", "PRIOR", "ADDR"})
        EXPECT_EQ(acs(entry(info, std::string("/cntr/cfg/") + f)), "0664") << f;
    XMLNode* addr = entry(info, "/cntr/cfg/ADDR");
    // Stops the test before the pointer is used; entry() gives null for a path that the page does
    // not hold.
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(addr->attr("dscr"), "Адрес оборудования");
    EXPECT_EQ(addr->attr("help"), "Addres of Dianming device.\nAlso you set port like \"localhost:161\"");
    EXPECT_EQ(entry(info, "/cntr/cfg/SCHEDULE")->attr("dest"), "sel_ed");
    EXPECT_EQ(entry(info, "/cntr/cfg/SCHEDULE")->attr("sel_list"), TMess::labSecCRONsel());
    EXPECT_EQ(entry(info, "/cntr/cfg/PRIOR")->attr("help"), TMess::labTaskPrior());
    struct {
        const char* path;
        const char* kind;
        const char* dscr;
        const char* acs;
    } added[] = {{"/cntr/cfg/STATUS", "fld", "Статус", "0444"},
                 {"/cntr/cfg/ERROR", "fld", "Ошибки", "0444"},
                 {"/cntr/cfg/TWILIGHT", "fld", "Модуль модуль расписания яркости", "0664"},
                 {"/cntr/cfg/needout", "comm", "Команда на вывод", "0664"}};
    for (auto& k : added) {
        XMLNode* n = entry(info, k.path);
        ASSERT_NE(n, nullptr) << k.path;
        EXPECT_EQ(n->name(), k.kind) << k.path;
        EXPECT_EQ(n->attr("dscr"), k.dscr) << k.path;
        EXPECT_EQ(n->attr("acs"), k.acs) << k.path;
        EXPECT_EQ(n->attr("grp"), "DAQ") << k.path;
    }
    EXPECT_EQ(entry(info, "/cntr/cfg/TWILIGHT")->attr("select"), "/cfg/twilight_ls");
    // BUFFERSIZE is a stored field of the sign but is left out of its page.
    EXPECT_EQ(entry(info, "/cntr/cfg/BUFFERSIZE"), nullptr);

    c().start();
    // The reply is a snapshot, so it is asked for again after the start. Entries found in the old
    // reply must not be used from here on.
    info = page(c(), "info", "/");
    for (const char* f : {"SCHEDULE", "PRIOR", "ADDR"})
        EXPECT_EQ(acs(entry(info, std::string("/cntr/cfg/") + f)), "0444") << f;
    EXPECT_EQ(acs(entry(info, "/cntr/cfg/TWILIGHT")), "0664");
    c().stop();
}

TEST_F(DianmingTest, SignPageReadsStateAndKeepsTheBrightnessLink) {
    EXPECT_EQ(page(c(), "get", "/cntr/cfg/STATUS").text(), "0");
    EXPECT_EQ(page(c(), "get", "/cntr/cfg/ERROR").text(), "65535");
    EXPECT_EQ(page(c(), "get", "/cntr/cfg/DBG").text(), "");

    // Clears earlier marks, so that the mark checked below comes from the page's write.
    c().modifClr();
    page(c(), "set", "/cntr/cfg/TWILIGHT", "Dianming.s1.f1");
    EXPECT_EQ(c().getTwilight(), "Dianming.s1.f1");
    EXPECT_TRUE(c().isModify(TCntrNode::Self));
    EXPECT_EQ(page(c(), "get", "/cntr/cfg/TWILIGHT").text(), "Dianming.s1.f1");
    // The selection list walks the acquisition tree below the current text, down to attributes.
    XMLNode ls = page(c(), "get", "/cfg/twilight_ls");
    std::vector<std::string> items;
    for (size_t i = 0; i < ls.childSize(); i++) items.push_back(ls.childGet(i)->text());
    EXPECT_EQ(items, (std::vector<std::string>{"Dianming.s1.f1", "Dianming.s1.f1.VALUE"}));

    // The command asks for an output without touching any field, so the counter is the place where
    // it can be seen.
    uint32_t n = c().getNeedOutputCount();
    page(c(), "set", "/cntr/cfg/needout");
    EXPECT_EQ(c().getNeedOutputCount(), n + 1);
    // Users outside the group DAQ may read the page but not command the sign.
    EXPECT_THROW(page(c(), "set", "/cntr/cfg/needout", "", "user"), TError);
    // The refused command must not have counted before its error was raised.
    EXPECT_EQ(c().getNeedOutputCount(), n + 1);
    EXPECT_THROW(page(c(), "set", "/cntr/cfg/TWILIGHT", "x", "user"), TError);
    // Accepted without effect.
    for (const char* p : {"/br/blk_", "/scheme/sch"})
        for (const char* cmd : {"get", "add", "del"}) EXPECT_NO_THROW(page(c(), cmd, p)) << p << " " << cmd;
    EXPECT_NO_THROW(page(c(), "set", "/cntr/cfg/reboot"));
    EXPECT_NO_THROW(page(c(), "get", "/scheme/nmb"));
}

// Follows the database and table entries of a field page through the states of DBMIME: empty,
// filled in two steps, locked by enabling, naming a database that is gone, written through the
// generic request, and with its database part cleared.
TEST_F(DianmingTest, FieldPageOffersImageDatabasesOutputAndRequest) {
    // Databases of three types; only the image-capable ones are offered, in the host's order.
    TBDS& bds = sys->db().at();
    // The type "Other" gets an open database too, so its absence from the list can come only from
    // its type.
    for (const char* t : {"SQLite", "Other", "MySQL"}) bds.modAdd(new TTypeBD(t));
    AutoHD<TTypeBD>(bds.modAt("SQLite")).at().open("GenDB", "/nonexistent/gen.db");
    AutoHD<TTypeBD>(bds.modAt("Other")).at().open("x", "/nonexistent/x.db");
    AutoHD<TTypeBD>(bds.modAt("MySQL")).at().open("Main", "/nonexistent/main.db");

    XMLNode info = page(f1(), "info", "/");
    XMLNode* db = entry(info, "/prm/cfg/namedb");
    ASSERT_NE(db, nullptr);
    // The order is that of registration above, SQLite before MySQL, not the alphabetical one.
    EXPECT_EQ(db->attr("sel_list"), "SQLite.GenDB;MySQL.Main");
    EXPECT_EQ(db->attr("dest"), "select");
    EXPECT_EQ(db->attr("help"), "Database contain");
    EXPECT_EQ(acs(db), "0664");
    // With DBMIME still empty there is no database to take a table from, so the table entry is not
    // offered yet.
    EXPECT_EQ(entry(info, "/prm/cfg/nametbl"), nullptr);
    EXPECT_EQ(entry(info, "/prm/cfg/ORDER"), nullptr);
    EXPECT_EQ(entry(info, "/prm/cfg/FLDOEDER"), nullptr);
    XMLNode* v = entry(info, "/prm/cfg/VALUE");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->attr("dscr") + "|" + v->attr("help") + "|" + acs(v), "Вывод|Выведенное значение|0444");
    XMLNode* vn = entry(info, "/prm/cfg/VALUENEW");
    ASSERT_NE(vn, nullptr);
    EXPECT_EQ(vn->attr("dscr") + "|" + vn->attr("help") + "|" + acs(vn), "Запрос|Значение для вывода|0664");

    // Each entry writes its own part of DBMIME and keeps the other, so the two writes together
    // give "SQLite.GenDB:images".
    page(f1(), "set", "/prm/cfg/namedb", "SQLite.GenDB");
    page(f1(), "set", "/prm/cfg/nametbl", "images");
    EXPECT_EQ(f1().cfg("DBMIME").getS(), "SQLite.GenDB:images");
    EXPECT_EQ(page(f1(), "get", "/prm/cfg/namedb").text(), "SQLite.GenDB");
    EXPECT_EQ(page(f1(), "get", "/prm/cfg/nametbl").text(), "images");
    f1().enable();
    info = page(f1(), "info", "/");
    // Enabling the field turns both entries read-only, so the page has to be asked for again to
    // see it.
    EXPECT_EQ(acs(entry(info, "/prm/cfg/namedb")), "0444");
    EXPECT_EQ(acs(entry(info, "/prm/cfg/nametbl")), "0444");

    // A database that is gone leaves the page whole: the table is a plain text whose help names
    // the missing database, and the stored field stays editable on the generic page.
    page(f1(), "set", "/prm/cfg/namedb", "SQLite.Gone");
    info = page(f1(), "info", "/");
    XMLNode* tbl = entry(info, "/prm/cfg/nametbl");
    ASSERT_NE(tbl, nullptr);
    EXPECT_EQ(tbl->attr("dest"), "");
    EXPECT_NE(tbl->attr("help").find("'SQLite.Gone' is not present"), std::string::npos) << tbl->attr("help");
    f1().disable();
    // This request goes through the host as text, with the node given by its dotted path, and not
    // straight to the node as page() does. A failure comes back in the attribute "rez" instead of
    // as a TError, so "0" has to be checked.
    XMLNode set("set");
    set.setAttr("node", f1().nodePath('.'))->setAttr("path", "/prm/cfg/DBMIME")->setAttr("user", "root");
    set.setText("SQLite.GenDB:signs");
    XMLNode rep;
    rep.load(processRequest(set.save()));
    EXPECT_EQ(rep.attr("rez"), "0") << rep.text();
    EXPECT_EQ(f1().cfg("DBMIME").getS(), "SQLite.GenDB:signs");
    // Clears the database part while the table part is still set; the page must build without a
    // database to look up.
    page(f1(), "set", "/prm/cfg/namedb", "");
    EXPECT_NO_THROW(page(f1(), "info", "/"));
}

// The two entries lead to different places. VALUE takes effect at once, with its attribute and
// event; VALUENEW stores a request and raises the counter, and the output stays "A" until a pass
// carries it out.
TEST_F(DianmingTest, FieldPageSetsOutputAtOnceAndRequestsForTheNextPass) {
    page(f1(), "set", "/prm/cfg/VALUE", "A");
    EXPECT_EQ(f1().vlAt("VALUE").at().getS(), "A");
    EXPECT_EQ(page(f1(), "get", "/prm/cfg/VALUE").text(), "A");
    EXPECT_EQ(codes(), (std::vector<std::string>{"setval:f1=A"}));
    uint32_t n = c().getNeedOutputCount();
    page(f1(), "set", "/prm/cfg/VALUENEW", "B");
    EXPECT_EQ(page(f1(), "get", "/prm/cfg/VALUENEW").text(), "B");
    EXPECT_EQ(c().getNeedOutputCount(), n + 1);
    EXPECT_EQ(f1().getValueCur(), "A");
    EXPECT_THROW(page(f1(), "set", "/prm/cfg/VALUENEW", "C", "user"), TError);
    // The refused write by a user outside the group leaves the earlier request in place.
    EXPECT_EQ(f1().getValueNew(), "B");
}

// One operator enables and disables a field of the stopped sign while another reads its page:
// the page shows the database entries either locked or editable, never anything else.
TEST_F(DianmingTest, FieldPageIsReadWhileTheFieldIsEnabledAndDisabled) {
    // Shared by the two threads, hence atomic: the reader polls it while the main thread sets it.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            // The reply is a temporary and entry() returns a pointer into it. The pointer is valid
            // only until the end of this statement, so the access mode is copied into a string
            // here.
            std::string a = acs(entry(page(f1(), "info", "/"), "/prm/cfg/namedb"));
            EXPECT_TRUE(a == "0444" || a == "0664") << a;
            page(f1(), "get", "/prm/st/en");
        }
    });
    // Many short rounds give the two threads a chance to meet at different moments. Each round
    // ends with disable(), which is why the field must be disabled at the end.
    for (int i = 0; i < 200; i++) {
        f1().enable();
        f1().disable();
    }
    // Has to come before join(): the reader's loop ends only on this flag.
    done = true;
    reader.join();
    EXPECT_FALSE(f1().enableStat());
}

TEST_F(DianmingTest, FieldPageAnswersTheHighlightRulesOfIo) {
    XMLNode r = page(f1(), "SnthHgl", "/prm/cfg/IO");
    // Checked first, because the loop below takes four children by index.
    ASSERT_EQ(r.childSize(), 4u);
    // Columns are expression, colour and italic mark, where an empty text means the attribute is
    // empty. Rules are compared by position, so their order counts: the narrower "*s." form stands
    // before the general one with a dot, which matches the same text.
    const char* want[][3] = {{"^#[^\n]*", "gray", "1"},
                             {"^\\*[sirb]\\.[^\\:]*", "darkorange", ""},
                             {"^.*\\.[^\\:]*", "darkblue", ""},
                             {"\\:", "blue", ""}};
    for (unsigned i = 0; i < 4; i++) {
        XMLNode* rule = r.childGet(i);
        EXPECT_EQ(rule->name(), "rule");
        EXPECT_EQ(rule->attr("expr"), want[i][0]) << i;
        EXPECT_EQ(rule->attr("color"), want[i][1]) << i;
        EXPECT_EQ(rule->attr("font_italic"), want[i][2]) << i;
    }
}

}  // namespace
}  // namespace dmtest
