// The centre link's "sent up to" marks written on a thread of their own: what is handed over
// reaches the archive file, newest first, also when the writer ends at once or a write fails.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "centre/marks.h"

using daqcentre::MarkStore;
using daqcentre::MarkWriter;
using Marks = std::map<std::string, int64_t>;

namespace {

class CentreMarks : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/centre-marks-XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/station.archive.db";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void exec(const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // The writer's thread may be in a write of its own: wait for it as the station would.
        sqlite3_busy_timeout(db, 60000);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    Marks stored() { return MarkStore(file).load(); }
    std::string dir, file;
};

// Several hand-overs merge (the later mark of an archive wins); the writer's end writes what is
// still pending, and a flush writes it while the writer goes on.
TEST_F(CentreMarks, HandedOverMarksReachTheFile) {
    MarkStore store(file);
    const std::string vol = "DAQ.RTMS.c1.ZONE1.VOLUME", speed = "DAQ.RTMS.c1.ZONE1.SPEED";
    {
        MarkWriter w(store, nullptr);
        w.post({{&vol, 10}, {&speed, 20}});
        w.post({{&vol, 30}});
    }
    EXPECT_EQ(stored(), (Marks{{"DAQ.RTMS.c1.ZONE1.VOLUME", 30}, {"DAQ.RTMS.c1.ZONE1.SPEED", 20}}));

    MarkWriter w(store, nullptr);
    w.post({{&speed, 40}});
    EXPECT_TRUE(w.flush());
    EXPECT_EQ(stored(), (Marks{{"DAQ.RTMS.c1.ZONE1.VOLUME", 30}, {"DAQ.RTMS.c1.ZONE1.SPEED", 40}}));
}

// A write that fails is reported and its marks kept: the next hand-over writes them with its own.
TEST_F(CentreMarks, FailedWriteKeepsTheMarks) {
    MarkStore store(file);
    std::atomic<int> errors{0};
    const std::string a = "a", b = "b";  // outlive the writer
    MarkWriter w(store, [&](const std::string&) { errors++; });
    exec("DROP TABLE centre_sent");
    w.post({{&a, 1}, {&b, 2}});
    for (int i = 0; i < 6000 && !errors; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(errors.load(), 0) << "the failed write was not reported";
    exec("CREATE TABLE centre_sent(name TEXT PRIMARY KEY, tm INTEGER NOT NULL)");
    w.post({{&b, 3}});
    EXPECT_TRUE(w.flush());
    EXPECT_EQ(stored(), (Marks{{"a", 1}, {"b", 3}}));
}

// While the file keeps refusing, hand-overs of the same archives keep one mark of each: the
// newest, which reaches the file once it takes them again.
TEST_F(CentreMarks, ARefusingFileDoesNotGrowTheKeptMarks) {
    MarkStore store(file);
    const std::string a = "a", b = "b";
    MarkWriter w(store, nullptr);
    exec("DROP TABLE centre_sent");
    for (int i = 1; i <= 50; i++) {
        w.post({{&a, i}, {&b, 100 + i}});
        EXPECT_FALSE(w.flush());
    }
    EXPECT_LE(w.pendingCount(), 2u);
    exec("CREATE TABLE centre_sent(name TEXT PRIMARY KEY, tm INTEGER NOT NULL)");
    EXPECT_TRUE(w.flush());
    EXPECT_EQ(stored(), (Marks{{"a", 50}, {"b", 150}}));
}

}  // namespace
