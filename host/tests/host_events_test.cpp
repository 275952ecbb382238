// The events journal: numbers and refusals of "eventAdd", the choice of events listed, the
// retention limits, and a store that fails costing only the event.
#include <set>
#include <thread>

#include "events_fixture.h"
#include "host_fixture.h"

namespace hosttest {

namespace {

using daqtest::TestEvents;

std::vector<TVariant> record(const std::string& src, const std::string& code, const std::string& obj = "") {
    return {src, "I", code, obj, "", obj.empty() ? "" : "value=" + obj, obj.empty() ? "" : "Значение " + obj};
}

int64_t eventAdd(TestEvents& ev, std::vector<TVariant> rec) {
    return ev.journal().objFuncCall("eventAdd", rec, "root").getI();
}

// The events of a /ev/list reply: the code and object of each.
std::vector<std::string> listed(const XMLNode& rep) {
    std::vector<std::string> out;
    for (size_t i = 0; i < rep.childSize(); i++)
        out.push_back(rep.childGet(i)->attr("code") + ":" + rep.childGet(i)->attr("obj"));
    return out;
}

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        sys = std::make_unique<TSYS>();
        if (!Mess) Mess = new TMess();
    }
    void TearDown() override {
        sys.reset();
        StationStore::set(nullptr);
        store.reset();
    }
    // A station database; journals made from now on store into it.
    void withStore() {
        store = std::make_unique<StationStore>(dir.file("station.db"));
        StationStore::set(store.get());
    }

    TempDir dir;
    std::unique_ptr<TSYS> sys;
    std::unique_ptr<StationStore> store;
};

TEST_F(EventsTest, EventAddNumbersEventsAndRefusesAWrongNumberOfTexts) {
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "station database" : "memory");
        if (stored) {
            sys = std::make_unique<TSYS>();
            withStore();
        }
        TestEvents ev(*sys);
        EXPECT_EQ(eventAdd(ev, record("Dianming/s1", "mod_start")), 1);
        EXPECT_EQ(eventAdd(ev, record("Dianming/s1", "setval", "A")), 2);
        EXPECT_EQ(eventAdd(ev, {"Bright/c1"}), 3);  // missing texts are empty
        EXPECT_EQ(eventAdd(ev, {}), EventsJournal::kErrArgs);
        EXPECT_EQ(eventAdd(ev, std::vector<TVariant>(8, TVariant("x"))), EventsJournal::kErrArgs);

        std::vector<TestEvents::Event> all = ev.all();
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[1].id, 2);
        EXPECT_GT(all[1].tm, 0);
        const std::string want[7] = {"Dianming/s1", "I", "setval", "A", "", "value=A", "Значение A"};
        for (int i = 0; i < 7; i++) EXPECT_EQ(all[1].text[i], want[i]) << i;
        EXPECT_EQ(all[2].text[0], "Bright/c1");
        EXPECT_EQ(all[2].text[6], "");
        EXPECT_EQ(ev.withCode("setval").size(), 1u);
    }
}

TEST_F(EventsTest, ListChoosesBySinceSourceCodeAndLimitNewestLast) {
    withStore();
    TestEvents ev(*sys);
    eventAdd(ev, record("Dianming/s1", "mod_start"));
    eventAdd(ev, record("Dianming/s1", "setval", "A"));
    eventAdd(ev, record("Dianming/s2", "setval", "B"));
    eventAdd(ev, record("Other/x", "setval", "C"));
    eventAdd(ev, record("Dianming/s1", "mod_stop"));
    // An event of an hour ago, as an older station would have stored it.
    store->exec("UPDATE \"Events\" SET \"TM\" = \"TM\" - 3600 WHERE \"ID\" = 1");

    const std::string base = "<get node='Special.RAZIDArozov' path='/ev/list' user='root' ";
    const long long now = TSYS::sysTm();
    struct Case {
        std::string attrs;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"", {"mod_start:", "setval:A", "setval:B", "setval:C", "mod_stop:"}},
        {"src='Dianming/*'", {"mod_start:", "setval:A", "setval:B", "mod_stop:"}},
        {"src='Dianming/s?' code='setval'", {"setval:A", "setval:B"}},
        {"code='mod_stop'", {"mod_stop:"}},
        {"limit='2'", {"setval:C", "mod_stop:"}},
        {"tm='" + std::to_string(now - 600) + "'", {"setval:A", "setval:B", "setval:C", "mod_stop:"}},
        {"src='nothing*'", {}},
    };
    for (const Case& c : cases) {
        XMLNode rep = request(base + c.attrs + "/>");
        EXPECT_EQ(rep.attr("rez"), "0") << c.attrs << ": " << rep.text();
        EXPECT_EQ(listed(rep), c.want) << c.attrs;
    }
    for (const char* bad : {"limit='0'", "limit='many'", "tm='-1'"}) {
        XMLNode rep = request(base + bad + "/>");
        EXPECT_EQ(rep.attr("rez"), "2") << bad;
        EXPECT_NE(rep.text().find("wants an integer"), std::string::npos) << rep.text();
    }
}

TEST_F(EventsTest, RetentionLimitsAreKeptStoredAndApplied) {
    withStore();
    {
        TestEvents ev(*sys);
        EXPECT_EQ(ev.journal().keepCount(), EventsJournal::kDefKeepCount);
        EXPECT_EQ(ev.journal().keepAge(), 0);
        for (int i = 0; i < 5; i++) eventAdd(ev, record("s", "c" + std::to_string(i)));

        // The page refuses nonsense and leaves the limit as it was.
        const std::string set = "<set node='Special.RAZIDArozov' path='/ev/cfg/KEEP_COUNT' user='root'>";
        for (const char* bad : {"abc", "0", "-5", "99999999999999999999", "1000000001"}) {
            XMLNode rep = request(set + bad + "</set>");
            EXPECT_EQ(rep.attr("rez"), "2") << bad;
            EXPECT_NE(rep.text().find("Field 'KEEP_COUNT' wants an integer from 1 to 1000000000"),
                      std::string::npos)
                << rep.text();
        }
        EXPECT_EQ(ev.journal().keepCount(), EventsJournal::kDefKeepCount);
        EXPECT_EQ(ev.size(), 5u);

        // Lowering the count drops the oldest at once, and every new event keeps it.
        EXPECT_EQ(request(set + "3</set>").attr("rez"), "0");
        EXPECT_EQ(ev.size(), 3u);
        eventAdd(ev, record("s", "c5"));
        std::vector<TestEvents::Event> all = ev.all();
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all.front().text[2], "c3");
        EXPECT_EQ(all.back().id, 6);

        // An age limit drops what is older.
        store->exec("UPDATE \"Events\" SET \"TM\" = \"TM\" - 7200 WHERE \"ID\" = 4");
        EXPECT_EQ(request("<set node='Special.RAZIDArozov' path='/ev/cfg/KEEP_AGE' user='root'>3600</set>")
                      .attr("rez"),
                  "0");
        EXPECT_EQ(ev.withCode("c3").size(), 0u);
        EXPECT_EQ(ev.size(), 2u);
    }
    // A station started again on the same file keeps the limits the operator set.
    sys = std::make_unique<TSYS>();
    TestEvents again(*sys);
    EXPECT_EQ(again.journal().keepCount(), 3);
    EXPECT_EQ(again.journal().keepAge(), 3600);
    EXPECT_EQ(request("<get node='Special.RAZIDArozov' path='/ev/cfg/KEEP_AGE' user='root'/>").text(),
              "3600");
}

// A listing of long texts: each text cut to "textmax" bytes (1024 by default, 0 whole) at a
// character boundary and marked with its length, the texts of one reply bounded (the newest
// events that fit, "cut" counting the rest), and the stored texts whole.
TEST_F(EventsTest, ListingCutsLongTextsAndBoundsTheReply) {
    TestEvents ev(*sys);
    const std::string big = "значение " + std::string(1000000 - 17, 'x');  // 1000000 bytes
    for (int i = 0; i < 40; i++) ASSERT_GT(eventAdd(ev, {"Dianming/s1", "I", "setval", "f1", "", big, ""}), 0);
    auto listing = [&](const char* textmax) {
        XMLNode req("get");
        req.setAttr("path", "/ev/list")->setAttr("user", "root")->setAttr("limit", "100");
        if (textmax) req.setAttr("textmax", textmax);
        ev.journal().cntrCmdProc(&req);
        return req;
    };
    struct Case {
        const char* textmax;
        size_t listed;
        std::string text;
    } cases[] = {
        {nullptr, 40, "значение " + std::string(1024 - 17, 'x') + "... [1000000 bytes]"},
        {"5", 40, "зн... [1000000 bytes]"},  // not in the middle of a character
        {"0", 33, big},                      // 33 whole texts fit 32 MiB, 34 do not
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.textmax ? c.textmax : "default");
        XMLNode rep = listing(c.textmax);
        ASSERT_EQ(rep.childSize(), c.listed);
        EXPECT_EQ(rep.childGet(0)->attr("t6"), c.text);
        EXPECT_EQ(rep.childGet(c.listed - 1)->attr("id"), "40");  // the newest are listed
        EXPECT_EQ(rep.attr("cut"), c.listed == 40 ? "" : std::to_string(40 - c.listed));
    }
    EXPECT_EQ(ev.all().back().text[5], big);
}

TEST_F(EventsTest, AFailingStoreCostsTheEventOnly) {
    withStore();
    TestEvents ev(*sys);
    EXPECT_EQ(eventAdd(ev, record("s", "before")), 1);
    // The disk refuses every new row from now on.
    store->exec(
        "CREATE TRIGGER full BEFORE INSERT ON \"Events\" BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    size_t before = 0;
    std::vector<TMess::SRec> recs;
    Mess->get(0, 0, recs, "", TMess::Error);
    before = recs.size();
    EXPECT_EQ(eventAdd(ev, record("s", "lost")), EventsJournal::kErrStore);
    Mess->get(0, 0, recs, "", TMess::Error);
    ASSERT_EQ(recs.size(), before + 1);
    EXPECT_NE(recs.back().mess.find("An event was not stored: "), std::string::npos) << recs.back().mess;
    EXPECT_NE(recs.back().mess.find("disk is full"), std::string::npos) << recs.back().mess;

    // The station's own saving still works, and so does the journal once the disk does.
    store->exec("DROP TRIGGER full");
    EXPECT_GT(eventAdd(ev, record("s", "after")), 1);
    std::vector<TestEvents::Event> all = ev.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].text[2], "after");
}

int64_t eventPost(TestEvents& ev, std::vector<TVariant> rec) {
    return ev.journal().objFuncCall("eventPost", rec, "root").getI();
}

// The codes of the stored rows, by number.
std::vector<std::string> storedCodes(StationStore& st) {
    std::vector<std::string> out;
    for (auto& r : st.query("SELECT \"ID\" AS id, \"CODE\" AS code FROM \"Events\" ORDER BY \"ID\""))
        out.push_back(std::to_string(r["id"].getI()) + ":" + r["code"].getS());
    return out;
}

// A posted event is numbered and listed at once and stored by the writer, in order with the
// events added meanwhile; while the disk refuses rows it waits, and it is stored once the disk
// takes them again.
TEST_F(EventsTest, PostedEventsAreListedAtOnceAndStoredInOrderByTheWriter) {
    withStore();
    TestEvents ev(*sys);
    EXPECT_EQ(eventAdd(ev, record("s", "added1")), 1);
    EXPECT_EQ(eventPost(ev, record("s", "posted2")), 2);
    EXPECT_EQ(eventAdd(ev, record("s", "added3")), 3);
    EXPECT_EQ(eventPost(ev, {}), EventsJournal::kErrArgs);
    std::vector<TestEvents::Event> all = ev.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].text[2], "posted2");
    ASSERT_TRUE(ev.journal().flush());
    EXPECT_EQ(storedCodes(*store), (std::vector<std::string>{"1:added1", "2:posted2", "3:added3"}));

    store->exec(
        "CREATE TRIGGER full BEFORE INSERT ON \"Events\" BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    EXPECT_EQ(eventPost(ev, record("s", "posted4")), 4);
    EXPECT_EQ(ev.size(), 4u);
    // The writer says so (polled: it writes on a thread of its own).
    auto said = [] {
        std::vector<TMess::SRec> recs;
        Mess->get(0, 0, recs, "", TMess::Error);
        for (auto& r : recs)
            if (r.mess.find("1 events wait to be stored") != std::string::npos) return true;
        return false;
    };
    for (int i = 0; i < 2000 && !said(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(said());
    EXPECT_EQ(ev.journal().waiting(), 1u);
    store->exec("DROP TRIGGER full");
    ASSERT_TRUE(ev.journal().flush());
    EXPECT_EQ(storedCodes(*store).back(), "4:posted4");
}

TEST_F(EventsTest, EventsFromSeveralThreadsGetDistinctNumbersAndNoneIsLost) {
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "station database" : "memory");
        if (stored) {
            sys = std::make_unique<TSYS>();
            withStore();
        }
        TestEvents ev(*sys);
        constexpr int kThreads = 4, kEach = 50;
        std::vector<std::vector<int64_t>> got(kThreads);
        std::vector<std::thread> th;
        for (int t = 0; t < kThreads; t++)
            th.emplace_back([&, t] {
                for (int i = 0; i < kEach; i++) {
                    // Half of the threads post (the writer stores them), half add.
                    auto rec = record("Dianming/s" + std::to_string(t), "setval", std::to_string(i));
                    got[t].push_back(t % 2 ? eventPost(ev, rec) : eventAdd(ev, rec));
                    if (i % 10 == 0) ev.journal().list();  // an operator reading meanwhile
                }
            });
        // The operator changes the limit while events arrive; it stays above what is written.
        ev.journal().setKeep(1000, 0);
        for (auto& t : th) t.join();
        std::set<int64_t> ids;
        for (auto& g : got)
            for (int64_t id : g) {
                EXPECT_GT(id, 0);
                ids.insert(id);
            }
        EXPECT_EQ(ids.size(), size_t(kThreads * kEach));
        EXPECT_EQ(ev.size(), size_t(kThreads * kEach));
        if (stored) {
            ASSERT_TRUE(ev.journal().flush());
            EXPECT_EQ(storedCodes(*store).size(), size_t(kThreads * kEach));
        }
    }
}

}  // namespace

}  // namespace hosttest
