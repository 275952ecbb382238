// A sign whose journal is in the station database while another program reads that file (the
// sqlite3 tool in a read transaction): the sign's passes, its lock and its stop do not wait for
// the file, and every event reaches the table once the file is free.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "dianming_fixture.h"

namespace dmtest {
namespace {

constexpr int64_t kT0 = 1700000000;

class DianmingStoredJournal : public DianmingTest {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dianming-journal-XXXXXX";
        dir = mkdtemp(tmpl);
        store = std::make_unique<StationStore>(dir + "/station.db");
        StationStore::set(store.get());
        DianmingTest::SetUp();
        TSYS::simClockStart(kT0 * 1000000);
        f1().enable();
        f2().enable();
    }
    void TearDown() override {
        if (reader) sqlite3_close(reader);
        if (sys && c().startStat()) c().stop();
        TSYS::simClockStop();
        DianmingTest::TearDown();
        StationStore::set(nullptr);
        store.reset();
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    void waitPasses(uint64_t n) {
        while (c().getPassCount() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Another program opens the station file and keeps a read transaction open on it.
    void holdFile() {
        ASSERT_EQ(sqlite3_open(store->file().c_str(), &reader), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    void releaseFile() { ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK); }
    // The stored events' numbers and codes (with the object of a setval), read from the file.
    std::vector<std::string> storedCodes() {
        std::vector<std::string> out;
        for (auto& r : store->query("SELECT ID, CODE, OBJ FROM Events ORDER BY ID"))
            out.push_back(r["ID"].getS() + ":" + r["CODE"].getS() +
                          (r["OBJ"].getS().empty() ? "" : "=" + r["OBJ"].getS()));
        return out;
    }

    std::string dir;
    std::unique_ptr<StationStore> store;
    sqlite3* reader = nullptr;
};

TEST_F(DianmingStoredJournal, AReaderOnTheStationFileHoldsUpNeitherThePassNorTheStop) {
    uint64_t n = c().getPassCount();
    c().start();
    waitPasses(n + 1);
    holdFile();

    // Two changed fields: the pass outputs both while the file is held.
    f1().setValueNew("60");
    f2().setValueNew("SLOW");
    n = c().getPassCount();
    TSYS::simClockAdvance(1000000);
    waitPasses(n + 1);
    EXPECT_EQ(f1().getValueCur(), "60");
    EXPECT_EQ(f2().getValueCur(), "SLOW");
    // The stop completes with its last pass and its event.
    EXPECT_NO_THROW(c().stop());
    EXPECT_FALSE(c().startStat());
    EXPECT_FALSE(c().taskRunning);

    // The journal lists the waiting events already, numbered on.
    const std::vector<std::string> want = {"mod_start", "setval:f1=60", "setval:f2=SLOW", "mod_stop"};
    EXPECT_EQ(codes(), want);
    EXPECT_GT(journal->journal().waiting(), 0u);

    // Once the file is free all of them are in the table, with the numbers they were given.
    releaseFile();
    ASSERT_TRUE(journal->journal().flush(60000));
    EXPECT_EQ(storedCodes(), (std::vector<std::string>{"1:mod_start", "2:setval=f1", "3:setval=f2", "4:mod_stop"}));
    EXPECT_EQ(codes(), want);
}

TEST_F(DianmingStoredJournal, EventsStillWaitingAtTheEndAreWrittenThen) {
    holdFile();
    uint64_t n = c().getPassCount();
    c().start();
    waitPasses(n + 1);
    c().stop();
    EXPECT_EQ(journal->journal().waiting(), 2u);  // mod_start, mod_stop
    releaseFile();
    // The station ends: the journal writes what still waits before it goes.
    journal.reset();
    sys.reset();
    std::vector<std::string> got = storedCodes();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "1:mod_start");
    EXPECT_EQ(got.back(), std::to_string(got.size()) + ":mod_stop");
}

}  // namespace
}  // namespace dmtest
