// The station database: records round trip, hostile table names stay names, a failed save leaves
// the previous configuration, and a file that is not a database is refused clearly.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <thread>

#include "host_fixture.h"

namespace hosttest {

namespace {

// A minimal DAQ type with one controller field naming the parameters' table, and one parameter
// field.
class StoreType : public TTypeDAQ {
public:
    // Both fields have defaults that the tests lean on: a controller that never sets PRM_BD keeps
    // its parameters in the table "prm", and two such controllers share it. The second argument of
    // tpParmAdd is the id of the controller field that holds the table's name, so it must match
    // the field added above.
    StoreType() : TTypeDAQ("Store") {
        fldAdd(new TFld("PRM_BD", "Parameters table", TFld::String, TFld::NoFlag, "30", "prm"));
        fldAdd(new TFld("PERIOD", "Period", TFld::Real, TFld::NoFlag, "6", "1.5"));
        int t = tpParmAdd("std", "PRM_BD", "Standard");
        tpPrmAt(t).fldAdd(new TFld("DATA", "Data", TFld::String, TFld::NoFlag, "400", ""));
    }

protected:
    TController* ContrAttach(const std::string& id, const std::string& db) override {
        return new TController(id, db, this);
    }
};

// One open() and close() pair stands for one run of a station. The database file lies in dir,
// which outlives both, so a second open() within a test finds what the first run saved. As the
// first member declared, dir is also the last destroyed.
class StoreTest : public ::testing::Test {
protected:
    // The store is registered before the type is added. Stored controllers are not read here: a
    // test that wants them calls stationLoadType() itself.
    void open() {
        sys = std::make_unique<TSYS>();
        store = std::make_unique<StationStore>(dir.file("station.db"));
        StationStore::set(store.get());
        sys->daq().at().modAdd(new StoreType());
    }
    // The reverse of open(): the station goes while its store is still registered, and the
    // registered pointer is cleared before the store it points to is destroyed.
    void close() {
        sys.reset();
        StationStore::set(nullptr);
        store.reset();
    }
    void TearDown() override { close(); }
    // The reference lives only as long as sys, so it is fetched anew on each use and must not be
    // kept across close().
    TTypeDAQ& type() { return sys->daq().at().at("Store").at(); }

    TempDir dir;
    std::unique_ptr<TSYS> sys;
    std::unique_ptr<StationStore> store;
};

TEST_F(StoreTest, RecordsRoundTripAndHostileTableNameStaysAName) {
    // The double quote would end a quoted identifier early, and the rest would then run as a
    // statement of its own.
    const std::string hostile = "x\"; DROP TABLE t; --";
    open();
    // This table is the target of the DROP in the hostile name. Finding it after the reopen shows
    // that the name was never run as SQL.
    store->exec("CREATE TABLE t (a INTEGER)");
    type().add("c1");
    TController& c = type().at("c1").at();
    c.setName("Кросс 1");
    c.cfg("PRM_BD").setS(hostile);
    c.cfg("PERIOD").setR(0.25);
    c.cfg("ENABLE").setB(true);
    c.add("p1");
    c.at("p1").at().cfg("DATA").setS("it's \"quoted\"; DELETE FROM t");
    sys->save();
    close();

    // The second run starts from the file alone, so the values checked below cannot come from
    // objects left in memory.
    open();
    EXPECT_TRUE(store->tableExists("t"));
    EXPECT_TRUE(store->tableExists(hostile));
    // SQLite compares table names without regard to ASCII case, so "T" and "t" are one table and
    // tableExists() has to agree.
    EXPECT_TRUE(store->tableExists("T"));  // as SQLite itself finds it
    stationLoadType(type());
    ASSERT_TRUE(type().present("c1"));
    TController& r = type().at("c1").at();
    EXPECT_EQ(r.name(), "Кросс 1");
    EXPECT_EQ(r.cfg("PRM_BD").getS(), hostile);
    EXPECT_DOUBLE_EQ(r.cfg("PERIOD").getR(), 0.25);
    EXPECT_TRUE(r.toEnable());
    ASSERT_TRUE(r.present("p1"));
    EXPECT_EQ(r.at("p1").at().cfg("DATA").getS(), "it's \"quoted\"; DELETE FROM t");
    // Loading sets the same fields an edit would, yet must leave the node unmodified, or the next
    // save would rewrite records nobody changed.
    EXPECT_FALSE(r.isModify());
}

TEST_F(StoreTest, ANodeThatCannotBeSavedHoldsBackOnlyItself) {
    open();
    type().add("c1");
    type().at("c1").at().setName("first");
    type().at("c1").at().add("p1");
    type().add("c2");
    type().at("c2").at().cfg("PRM_BD").setS("prm2");
    type().at("c2").at().add("q1");
    sys->save();

    // c1's parameter cannot be written (its table name is refused); everything else can.
    TController& c = type().at("c1").at();
    c.setName("second");
    // The control character spoils only the use as a table name. In c1's own record the same
    // string is an ordinary value, which is why c1 is still stored with its new name while p1 is
    // not.
    c.cfg("PRM_BD").setS(std::string("bad\x01name"));
    c.at("p1").at().cfg("DATA").setS("changed");
    type().at("c2").at().at("q1").at().cfg("DATA").setS("c2 changed");
    // A node's failure does not come out of save() as an exception. It shows in the node's
    // modified flag and in an error message, both checked below.
    EXPECT_NO_THROW(sys->save());
    EXPECT_TRUE(c.at("p1").at().isModify());  // still to be saved
    EXPECT_FALSE(type().at("c2").at().isModify());
    std::vector<TMess::SRec> recs;
    Mess->get(0, 0, recs, "", TMess::Error);
    bool told = false;
    // The doubled backslash makes the expected text hold the four characters \x01, so the message
    // shows the control character in readable form instead of carrying it raw.
    for (const auto& r : recs)
        told |= r.mess == "Not saved: Table name 'bad\\x01name' holds control characters.";
    EXPECT_TRUE(told);

    auto rows = store->loadRecords("DAQ_Store");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["NAME"].getS(), "second");
    // The table still has the record of the first save, where DATA was at its empty default.
    EXPECT_EQ(store->loadRecords("prm")[0]["DATA"].getS(), "");
    EXPECT_EQ(store->loadRecords("prm2")[0]["DATA"].getS(), "c2 changed");

    // Mended, the next save writes the rest.
    c.cfg("PRM_BD").setS("prm");
    // DATA is not set again here. The flag that p1 kept from the failed save is what makes this
    // one write it.
    sys->save();
    EXPECT_EQ(store->loadRecords("prm")[0]["DATA"].getS(), "changed");
    EXPECT_FALSE(sys->isModify());
}

TEST_F(StoreTest, ParametersTableMustBeTheControllersOwn) {
    open();
    type().add("c1");
    type().at("c1").at().cfg("PRM_BD").setS("prm1");
    type().at("c1").at().add("p1");
    type().add("c2");
    type().at("c2").at().cfg("PRM_BD").setS("prm2");
    type().at("c2").at().add("p1");
    type().at("c2").at().at("p1").at().cfg("DATA").setS("c2's");
    sys->save();
    store->exec("CREATE TABLE other (a INTEGER)");
    // Sends the change through the station's request interface as the given user, because the
    // checks on the name answer there. In the reply, rez is "2" for a refusal with its reason in
    // the text, and "0" when the value was taken.
    auto set = [](const std::string& v, const char* user = "root") {
        XMLNode req("set");
        req.setAttr("node", "DAQ.Store.c1")
            ->setAttr("path", "/cntr/cfg/PRM_BD")
            ->setAttr("user", user)
            ->setText(v);
        return request(req.save());
    };
    struct Case {
        std::string value;
        const char* why;
    };
    // Several names come twice, differing only in case, since SQLite would open the same table for
    // both spellings. The name of 256 bytes is one over the limit of 255.
    const Case refused[] = {
        {"DAQ_Store", "names beginning with 'DAQ_' are the station's controller tables"},
        {"daq_Bright", "names beginning with 'DAQ_' are the station's controller tables"},
        {"prm2", "it is the parameters table of DAQ.Store.c2"},
        {"PRM2", "it is the parameters table of DAQ.Store.c2"},
        {"Events", "it is the station's events journal"},
        // Reserved also while they do not exist yet.
        {"EventsCfg", "it is the station's events journal limits"},
        {"eventsCFG", "it is the station's events journal limits"},
        {"ArchAttr", "it is the station's archiving switches"},
        {"archattr", "it is the station's archiving switches"},
        {"other", "it holds other records"},
        {"OTHER", "it holds other records"},
        {"sqlite_x", "is reserved"},
        {"SQLite_x", "is reserved"},
        {std::string(256, 'n'), "longer than 255 bytes"},
        {"", "must be named"},
    };
    for (const Case& c : refused) {
        XMLNode rep = set(c.value);
        EXPECT_EQ(rep.attr("rez"), "2") << c.value;
        EXPECT_NE(rep.text().find(c.why), std::string::npos) << c.value << ": " << rep.text();
    }
    // After all the refusals the old value stands and the node is not even marked modified, so a
    // refused value leaves no trace.
    EXPECT_EQ(type().at("c1").at().cfg("PRM_BD").getS(), "prm1");
    EXPECT_FALSE(type().at("c1").at().isModify());
    // No right to write: told so before anything is looked at.
    EXPECT_NE(set("prm2", "user").text().find("Permission denied"), std::string::npos);

    // A table of its own, also one a deleted controller left, is fine.
    store->exec("CREATE TABLE left_over (SHIFR TEXT NOT NULL, PRIMARY KEY(SHIFR))");
    // Unlike "other", this table has the SHIFR key column of a parameters table, so it counts as
    // one left behind and may be taken over.
    EXPECT_EQ(set("left_over").attr("rez"), "0");
    EXPECT_EQ(set("prm1_new").attr("rez"), "0");
    sys->save();
    // Both controllers have a parameter called p1, so a removal that reached into the wrong table
    // would take c2's record with it.
    type().del("c1", TCntrNode::NodeRemove);
    ASSERT_EQ(store->loadRecords("prm2").size(), 1u);
    EXPECT_EQ(store->loadRecords("prm2")[0]["DATA"].getS(), "c2's");
}

TEST_F(StoreTest, DeletingAControllerSparesRecordsAnotherOneShares) {
    // Stored before names were checked: two controllers on one table.
    open();
    // Neither controller sets PRM_BD, so both use "prm". The two p1 parameters are then a single
    // record under one key, while "own" belongs to c1 alone.
    type().add("c1");
    type().at("c1").at().add("p1");
    type().at("c1").at().add("own");
    type().add("c2");
    type().at("c2").at().add("p1");
    sys->save();
    // Of c1's two records only "own" may go, because c2 still has a p1.
    type().del("c1", TCntrNode::NodeRemove);
    auto rows = store->loadRecords("prm");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["SHIFR"].getS(), "p1");
    // With c1 gone no other controller lays claim to the record, so this time it is deleted.
    type().at("c2").at().del("p1", TCntrNode::NodeRemove);
    EXPECT_TRUE(store->loadRecords("prm").empty());
}

TEST_F(StoreTest, DeletingWithRemoveDropsTheStoredRecords) {
    open();
    type().add("c1");
    type().at("c1").at().add("p1");
    type().at("c1").at().add("p2");
    sys->save();
    type().at("c1").at().del("p2", TCntrNode::NodeRemove);
    EXPECT_EQ(store->loadRecords("prm").size(), 1u);
    type().del("c1");  // objects only
    EXPECT_EQ(store->loadRecords("DAQ_Store").size(), 1u);
    // The plain del() above left the records in place, so the controller can be loaded back and
    // then deleted together with them.
    stationLoadType(type());
    type().del("c1", TCntrNode::NodeRemove);
    EXPECT_TRUE(store->loadRecords("DAQ_Store").empty());
    EXPECT_TRUE(store->loadRecords("prm").empty());
}

// A station killed in the middle of saving reopens with one whole configuration: the controller's
// name and its parameter's data are always saved together, so they must agree.
TEST_F(StoreTest, KilledWhileSavingReopensWithOneWholeConfiguration) {
    for (int round = 0; round < 5; round++) {
        // The fork comes before open(), so no SQLite connection is carried across it; parent and
        // child each open their own.
        pid_t pid = fork();
        if (pid == 0) {
            open();
            if (!type().present("c1")) {
                type().add("c1");
                type().at("c1").at().add("p1");
            }
            // The child never leaves this loop. It ends only by the kill, so it never reaches the
            // checks or the fixture's teardown.
            for (int n = 0;; n++) {
                // The value is different for each save of each round: round 2, pass 7 gives
                // 2000007. A name and data from two different saves therefore cannot agree by
                // chance.
                std::string v = std::to_string(round * 1000000 + n);
                type().at("c1").at().setName(v);
                type().at("c1").at().at("p1").at().cfg("DATA").setS(v + std::string(300, 'x'));
                sys->save();
                // The marker file tells the parent that 21 saves are done. The child goes on
                // saving, so the kill lands among later ones.
                if (n == 20) {
                    FILE* f = fopen(dir.file("saved").c_str(), "w");
                    if (f) fclose(f);
                }
            }
        }
        // Let it save a few times, then kill it wherever it is.
        for (int i = 0; i < 5000 && access(dir.file("saved").c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The wait grows from 3 ms in round 0 to 11 ms in round 4, which moves the kill to
        // different points of a save.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 2));
        kill(pid, SIGKILL);
        // The child must be gone, and its file locks with it, before the database is opened here.
        waitpid(pid, nullptr, 0);
        // Without this the next round would find the old marker and kill its child before it had
        // saved anything.
        unlink(dir.file("saved").c_str());

        // Opening the file and reading it makes SQLite undo a transaction the kill cut short, so
        // what is read is the last committed save.
        StationStore st(dir.file("station.db"));
        auto c = st.loadRecords("DAQ_Store");
        auto p = st.loadRecords("prm");
        ASSERT_EQ(c.size(), 1u);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0]["DATA"].getS(), c[0]["NAME"].getS() + std::string(300, 'x')) << "round " << round;
    }
}

// The writes outside the saves are whole too: a controller deleted with its parameters is gone
// with all of them or still there with all of them, wherever the kill comes.
TEST_F(StoreTest, KilledWhileDeletingLeavesNoHalfDeletedController) {
    for (int round = 0; round < 5; round++) {
        pid_t pid = fork();
        if (pid == 0) {
            open();
            for (int n = 0;; n++) {
                std::string id = "r" + std::to_string(round) + "_" + std::to_string(n);
                type().add(id);
                TController& c = type().at(id).at();
                // Each controller gets a table of its own with five parameters, so the table's
                // name alone tells whose records it holds: "prm_r1_7" belongs to "r1_7".
                c.cfg("PRM_BD").setS("prm_" + id);
                for (int k = 0; k < 5; k++) c.add("p" + std::to_string(k));
                sys->save();
                // Each pass saves a new controller and then deletes the one before it, so the kill
                // may fall into either write.
                if (n > 0)
                    type().del("r" + std::to_string(round) + "_" + std::to_string(n - 1),
                               TCntrNode::NodeRemove);
                if (n == 20) {
                    FILE* f = fopen(dir.file("saved").c_str(), "w");
                    if (f) fclose(f);
                }
            }
        }
        for (int i = 0; i < 5000 && access(dir.file("saved").c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 2));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        unlink(dir.file("saved").c_str());

        StationStore st(dir.file("station.db"));
        std::set<std::string> cntrs;
        for (auto& r : st.loadRecords("DAQ_Store")) cntrs.insert(r["ID"].getS());
        // A table may outlive its controller as long as it is empty. Any count other than 5 with
        // the controller, or 0 without it, means that a save or a delete was left half done.
        for (const std::string& t : st.tables()) {
            if (t.compare(0, 4, "prm_") != 0) continue;
            size_t prms = st.loadRecords(t).size();
            if (cntrs.count(t.substr(4)))
                EXPECT_EQ(prms, 5u) << t << ", round " << round;
            else
                EXPECT_EQ(prms, 0u) << t << ", round " << round;
        }
    }
}

TEST(StoreOpen, FileThatIsNotADatabaseIsRefusedAndKept) {
    TempDir dir;
    std::string f = dir.file("junk.db");
    std::ofstream(f) << std::string(4096, 'x');
    try {
        StationStore st(f);
        FAIL() << "a non-database file was accepted";
    } catch (TError& e) {
        EXPECT_NE(e.mess.find("not a usable station database"), std::string::npos) << e.mess;
    }
    // The file is read back to show that the refusal left its content as it was, not emptied or
    // turned into a new database.
    std::ifstream in(f);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, std::string(4096, 'x'));
}

TEST(StoreOpen, NewFileIsOwnerOnly) {
    TempDir dir;
    // Under this mask a file made with SQLite's default mode would be 0644, so the 0600 expected
    // below must come from the store itself. The mask belongs to the whole process, hence it is
    // put back afterwards.
    mode_t old = umask(022);
    {
        StationStore st(dir.file("new.db"));
        st.exec("CREATE TABLE t (a INTEGER)");
    }
    umask(old);
    struct stat sb;
    ASSERT_EQ(stat(dir.file("new.db").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // An existing file keeps its mode.
    ASSERT_EQ(chmod(dir.file("new.db").c_str(), 0640), 0);
    { StationStore st(dir.file("new.db")); }
    ASSERT_EQ(stat(dir.file("new.db").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

TEST(StoreIdent, TableNamesAreCheckedAndQuoted) {
    EXPECT_EQ(StationStore::quoteIdent("WSPrm_c1"), "\"WSPrm_c1\"");
    // A double quote inside the name is doubled, which in SQL keeps it part of the identifier.
    EXPECT_EQ(StationStore::quoteIdent("a\"b"), "\"a\"\"b\"");
    for (std::string bad : {std::string(""), std::string("a\nb"), std::string(300, 'x'),
                            std::string("sqlite_master"), std::string("SQLITE_stat1")})
        EXPECT_THROW(StationStore::quoteIdent(bad), TError) << bad;
}

}  // namespace

}  // namespace hosttest

namespace hosttest {
namespace {

// A full disk (SQLite's page limit stands in for it) undoes the save's whole transaction: the
// failure names the full disk, the records after it are not written outside a transaction, and
// the commit says why there is nothing to commit.
TEST_F(StoreTest, ASaveOnAFullDiskNamesTheFullDiskAndWritesNothingOutsideItsTransaction) {
    open();
    store->exec("CREATE TABLE t (a BLOB)");
    // The limit is set two pages above the present size. At SQLite's default page of 4096 bytes
    // that is 8 kB of room, far too little for the blob of 100000 bytes.
    int64_t pages = store->query("PRAGMA page_count")[0]["page_count"].getI();
    store->exec("PRAGMA max_page_count = " + std::to_string(pages + 2));
    store->begin();
    try {
        // On a full disk SQLite may roll back the whole transaction and not just the savepoint.
        // The one byte insert that follows would fit, and would then be committed by itself if the
        // store let it through.
        store->inSavepoint([&] { store->exec("INSERT INTO t VALUES (zeroblob(100000))"); });
        ADD_FAILURE() << "a row larger than the disk was written";
    } catch (TError& e) {
        EXPECT_NE(e.mess.find("the disk is full"), std::string::npos) << e.mess;
    }
    // The next record of the save is refused, not written on its own.
    EXPECT_THROW(store->exec("INSERT INTO t VALUES (x'01')"), TError);
    try {
        store->commit();
        ADD_FAILURE() << "the commit succeeded";
    } catch (TError& e) {
        // SQLite's own complaint at this point would be that no transaction is active, which hides
        // the cause, so the store has to repeat the first failure.
        EXPECT_NE(e.mess.find("the disk is full"), std::string::npos) << e.mess;
        EXPECT_EQ(e.mess.find("no transaction is active"), std::string::npos) << e.mess;
    }
    // The rollback is still called after the failed commit, and statements are accepted again from
    // here on. The count of 0 shows that neither insert was kept.
    store->rollback();
    EXPECT_EQ(store->query("SELECT count(*) AS n FROM t")[0]["n"].getI(), 0);
    // Room again: the store works as before.
    store->exec("PRAGMA max_page_count = 1000000");
    store->inTransaction([&] { store->exec("INSERT INTO t VALUES (x'02')"); });
    EXPECT_EQ(store->query("SELECT count(*) AS n FROM t")[0]["n"].getI(), 1);
}

}  // namespace
}  // namespace hosttest
