// The brightness type and controller: registered fields, the task's passes and its last pass after a
// stop request, schedule changes, the script functions, "/sub/brightness", the configuration page,
// and a stored station reloaded.
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "bright_fixture.h"

namespace brighttest {
namespace {

// An HM record at 12:30 with 50 percent, and its day schedule line.
constexpr const char* kNoon = "190101371231HM123050";
// The brightness is 2.55 * 50 with the fraction cut off. An exact time depends on neither place
// nor date, so tests can compare this line on whatever day they run.
constexpr const char* kNoonLine = "20190101;20371231;12:30:00;127";

// Waits for at least n passes; with a short period the task may already be further when this
// returns, so exact counts are checked only where the task sleeps long.
void waitPasses(TMdContr& c, uint64_t n) {
    while (c.passCount < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Calls a script function directly on the controller as root; a TError thrown by it reaches the
// test.
TVariant call(TMdContr& c, const std::string& fn, std::vector<TVariant> args) {
    return c.objFuncCall(fn, args, "root");
}

// Goes the way of an outside request: the XML text names the node by its address, and the reply is
// parsed back from text. The fixture's page() calls the node directly instead.
XMLNode request(const std::string& xml) {
    XMLNode rep;
    rep.load(processRequest(xml));
    return rep;
}

// Checks the fields by position, so their order counts too: the table, schedule and priority come
// first, followed by the three that addCntrFields() appends.
TEST_F(BrightTest, TypeRegistersTheFieldsAndANewControllerShowsTheDefaults) {
    struct {
        const char* id;
        const char* descr;
        TFld::Type type;
        int len;
        const char* def;
        const char* vals;
    } flds[] = {{"PRM_BD", "Parameters table", TFld::String, 30, "", ""},
                {"SCHEDULE", "Acquisition schedule", TFld::String, 100, "1 0 * * *", ""},
                {"PRIOR", "Gather task priority", TFld::Integer, 2, "0", "-1;199"},
                {"LATITUDE", "Широта", TFld::Real, 16, "55.753215", "-180;180"},
                {"LONGITUDE", "Долгота", TFld::Real, 16, "37.622504", "-180;180"},
                {"TIMEZONE", "Зона", TFld::Real, 5, "3", "-11;14"}};
    // An ASSERT, because the loop below indexes the fields and must not run past the end.
    ASSERT_EQ(tp().fldSize(), 6u);
    for (unsigned i = 0; i < 6; i++) {
        TFld& f = tp().fldAt(i);
        EXPECT_EQ(f.name(), flds[i].id);
        EXPECT_EQ(f.descr(), flds[i].descr) << flds[i].id;
        EXPECT_EQ(f.type(), flds[i].type) << flds[i].id;
        EXPECT_EQ(f.len(), flds[i].len) << flds[i].id;
        EXPECT_EQ(f.def(), flds[i].def) << flds[i].id;
        EXPECT_EQ(f.values(), flds[i].vals) << flds[i].id;
    }
    ASSERT_EQ(tp().tpPrmSize(), 1u);
    TTypeParam& pt = tp().tpPrmAt(0);
    // The last part is not a table name but the controller's field that holds it; its value for c1
    // is checked further down.
    EXPECT_EQ(pt.name + "/" + pt.descr + "/" + pt.db, "std/Standard/PRM_BD");
    const char* pflds[][2] = {{"DATA", "Data"}, {"TWILIGHT", "Сумерки"}, {"RESULT", "Результат расчёта"}};
    ASSERT_EQ(pt.fldSize(), 3u);
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(pt.fldAt(i).name(), pflds[i][0]);
        EXPECT_EQ(pt.fldAt(i).descr(), pflds[i][1]);
        EXPECT_EQ(pt.fldAt(i).len(), 400);
        // TWILIGHT and RESULT share the default of DATA, so before the first calculation they hold
        // record text rather than a report.
        EXPECT_EQ(pt.fldAt(i).def(), kDefData);
    }

    // The table's name is the prefix from the module's identity followed by the controller's id.
    EXPECT_EQ(c().cfg("PRM_BD").getS(), "WSPrm_c1");
    EXPECT_EQ(c().priority, 0);
    EXPECT_DOUBLE_EQ(c().getLatitude(), 55.753215);
    EXPECT_DOUBLE_EQ(c().getLongitude(), 37.622504);
    EXPECT_DOUBLE_EQ(c().getTimezone(), 3);
    EXPECT_EQ(p().getData(), kDefData);
}

// Follows one enabled and one disabled parameter through a start, a single pass and a stop, to
// show which of them the task computes and when.
TEST_F(BrightTest, TaskRecomputesTheEnabledParametersAndRunsOneMorePassAfterTheStop) {
    c().add("p2", 0);
    p().enable();
    // Changed records are computed by the task's pass, not by the write.
    p().setData(kNoon);
    // Enabling computed RESULT from the default records, and the write left it alone. Without this
    // check the comparison after the first pass could succeed without the task having done
    // anything.
    ASSERT_NE(p().cfg("RESULT").getS(), kNoonLine);
    c().at("p2").at().setData(kNoon);  // not enabled: the task leaves it alone
    // An hour between passes means that, within the test, a second pass can come only from the
    // stop.
    c().cfg("SCHEDULE").setS("3600");
    c().start();
    waitPasses(c(), 1);
    // The schedule is given in seconds and the period in nanoseconds: 3600 * 10^9.
    EXPECT_EQ(c().period(), 3600000000000LL);
    EXPECT_EQ(p().cfg("RESULT").getS(), kNoonLine);
    EXPECT_NE(c().at("p2").at().cfg("RESULT").getS(), kNoonLine);
    EXPECT_TRUE(c().taskRunning);
    EXPECT_EQ(c().getStatus(), "Started. ");

    // The task sleeps for an hour after its first pass: the stop wakes it for exactly one pass.
    c().stop();
    // The count is read right after stop() returns and is already final, so stop() has to wait for
    // the task to finish its last pass.
    EXPECT_EQ(c().passCount, 2u);
    EXPECT_TRUE(c().lastPassStopped);
    EXPECT_FALSE(c().taskRunning);
    // Stopping ends the task but leaves the controller enabled, which also keeps its place locked
    // on the configuration page.
    EXPECT_EQ(c().getStatus(), "Enabled. ");
    EXPECT_EQ(c().alarmStat(), "DAQ.c1: connect to data source: STOP.");
}

// At 10 ms per pass the timer itself has to wake the task for the second and third pass. The exact
// count is left open, since more passes may run before the stop.
TEST_F(BrightTest, ShortPeriodRunsRepeatedPassesUntilTheStop) {
    c().cfg("SCHEDULE").setS("0.01");
    c().start();
    waitPasses(c(), 3);
    c().stop();
    EXPECT_TRUE(c().lastPassStopped);
    EXPECT_FALSE(c().taskRunning);
}

TEST_F(BrightTest, ArchivesOfValuesFollowTheControllersPeriod) {
    // The parameter publishes no values itself; an attribute added to its element gets archives
    // on the controller's period, or on one second when the schedule is a cron expression.
    p().elem().fldAdd(new TFld("X", "x", TFld::Real, TFld::NoFlag));
    // The controller still has its default cron schedule here, so its period is 0 and vlArchMake()
    // falls back to 1000000 microseconds.
    AutoHD<TVArchive> a = p().vlArchCreate("X");
    EXPECT_EQ(a.at().srcMode(), TVArchive::DAQAttr);
    EXPECT_EQ(a.at().srcData(), "<*>");
    EXPECT_EQ(a.at().period(), 1000000);
    EXPECT_TRUE(a.at().hardGrid());
    EXPECT_TRUE(a.at().highResTm());

    // A second attribute is needed because the settings are made when an archive is created; the
    // one for X already has its period.
    p().elem().fldAdd(new TFld("Y", "y", TFld::Real, TFld::NoFlag));
    c().cfg("SCHEDULE").setS("0.25");
    c().start();
    // 0.25 s is 250000000 ns, divided by 1000 for the archive.
    EXPECT_EQ(p().vlArchCreate("Y").at().period(), 250000);
    c().stop();
}

// While the controller is started, a written schedule changes the period at once; after a stop it
// waits for the next start. A negative number and cron expressions give the period 0.
TEST_F(BrightTest, ScheduleChangesReachTheRunningTaskOnlyWhileStarted) {
    struct {
        const char* sched;
        int64_t period;
    } cases[] = {
        {"60", 60000000000LL}, {"0.5", 500000000LL}, {"-5", 0}, {"1 0 * * *", 0}, {"*/5 * * * *", 0}};
    c().cfg("SCHEDULE").setS("3600");
    c().start();
    for (auto& cs : cases) {
        c().cfg("SCHEDULE").setS(cs.sched);
        EXPECT_EQ(c().period(), cs.period) << cs.sched;
    }
    // Set while still started, so the period is known to be 3600 s before the stop; the 60 written
    // after the stop must then not show until the next start.
    c().cfg("SCHEDULE").setS("3600");
    c().stop();
    c().cfg("SCHEDULE").setS("60");
    EXPECT_EQ(c().period(), 3600000000000LL) << "a stopped controller takes the schedule at its start";
    c().start();
    EXPECT_EQ(c().period(), 60000000000LL);
    c().stop();
}

// Covers the calls by number of arguments. The parameter may be named by its id or with "prm_" in
// front, and both forms reach the same one.
TEST_F(BrightTest, ScriptFunctionsReadAndReplaceTheRecords) {
    EXPECT_EQ(call(c(), "test", {}).getS(), "test OK");
    EXPECT_EQ(call(c(), "getBrightness", {"p1"}).getS(), kDefData);
    EXPECT_EQ(call(c(), "getBrightness", {"prm_p1"}).getS(), kDefData);
    EXPECT_EQ(call(c(), "getBrightness", {}).getS(), "");

    // One argument: nothing changes.
    EXPECT_EQ(call(c(), "setBrightness", {"p1"}).getS(), "");
    EXPECT_EQ(p().getData(), kDefData);
    // Two: DATA as given, recomputed at once, whether the parameter is enabled or not.
    EXPECT_EQ(call(c(), "setBrightness", {"prm_p1", kNoon}).getS(), "");
    EXPECT_EQ(p().getData(), kNoon);
    // The parameter was never enabled here, so this result comes from setBrightness itself, with
    // the calculator still on the place given by the constructor.
    EXPECT_EQ(p().cfg("RESULT").getS(), kNoonLine);
    EXPECT_EQ(call(c(), "getBrightness", {"p1"}).getS(), kNoon);

    // No such parameter: the host's lookup error, for both functions.
    for (const char* fn : {"getBrightness", "setBrightness"}) {
        try {
            // The extra argument does not matter to getBrightness, so one call serves both names.
            // Reaching the next line means that nothing was thrown, which counts as a failure.
            call(c(), fn, {"lamp9", kNoon});
            ADD_FAILURE() << fn;
        } catch (TError& e) {
            EXPECT_EQ(e.mess, "Parameter 'lamp9' is not present.") << fn;
        }
    }
    // Other functions are the host's.
    EXPECT_EQ(call(c(), "status", {}).getS(), c().getStatus());
    EXPECT_THROW(call(c(), "nothing", {}), TError);
}

// A schedule is stored and computed whatever it holds; a record that cannot be read adds one
// warning about the first problem found. The cases go through the parts of a record one after
// another.
TEST_F(BrightTest, RecordsThatCannotBeReadAreStoredWithAWarningNamingTheFirst) {
    // The message log is global and outlives a single test, so it is created only when there is
    // none yet.
    if (!Mess) Mess = new TMess();
    const std::string cat = p().nodePath();
    auto warnings = [&cat]() {
        std::vector<TMess::SRec> recs;
        // Filtering by the parameter's own path and by level keeps messages of other nodes out of
        // the count.
        Mess->get(0, 0, recs, cat, TMess::Warning);
        return recs;
    };
    struct Case {
        std::string data;
        const char* warning;  // the warning's text after the parameter's name, or nullptr for none
    };
    // The third case is readable at its limits: the shift "-120" fills all four characters, "FF"
    // stands for full brightness, and " 5" is padded with a space. The later cases each break one
    // part, and some list just the piece of the message that names it.
    const Case cases[] = {
        {kNoon, nullptr},
        {kDefData, nullptr},
        {"190101371231SO-120FF190101371231RO   0 5", nullptr},
        {"not a schedule", "it holds no record: 14 characters, and a record has 20"},
        {"", "it holds no record: 0 characters, and a record has 20"},
        {std::string(kNoon) + "190101371231XX   050",
         "record 2 of 2 \"190101371231XX   050\" cannot be read: the clock type 'XX' is none of HM, RO, SO, "
         "RC, "
         "SC, RN, SN, RA, SA"},
        {"191301371231HM120050",
         "record 1 of 1 \"191301371231HM120050\" cannot be read: the start month '13' is "
         "not a two-digit month 01..12"},
        {"190101371231HM2460FF", "the hour '24' is not 00..23"},
        {"190101371231ROabcd50", "the shift 'abcd' is not a number of minutes"},
        {"190101371231RO   0X5", "the brightness 'X5' is neither a percentage 0..100 nor FF"},
        {std::string(kNoon) + "1901", "its last 4 characters are not a whole record"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("'" + k.data + "'");
        // Earlier cases leave their warnings in the log, so the check is for one more than before
        // and not for a total.
        size_t before = warnings().size();
        call(c(), "setBrightness", {"p1", k.data});
        EXPECT_EQ(p().getData(), k.data);  // stored as given, whatever it holds
        std::vector<TMess::SRec> w = warnings();
        if (!k.warning) {
            EXPECT_EQ(w.size(), before);
            continue;
        }
        // An ASSERT, since back() below needs a warning to be there, and the newest one must
        // belong to this case.
        ASSERT_EQ(w.size(), before + 1);
        EXPECT_EQ(w.back().level, TMess::Warning);
        // rfind() with position 0 can match only at the start, so this checks how the message
        // begins; the case's own text may stand anywhere after it.
        EXPECT_EQ(w.back().mess.rfind("New schedule records of parameter 'p1': ", 0), 0u) << w.back().mess;
        EXPECT_NE(w.back().mess.find(k.warning), std::string::npos) << w.back().mess;
    }
    // That text has 24 characters, so 24 / 20 leaves one whole record, and the four left over add
    // no line.
    EXPECT_EQ(p().cfg("RESULT").getS(), kNoonLine);  // the last case: the whole record is read
}

// The same reading and writing as the script functions, but through a station request, with the
// records in the "brightness" attribute.
TEST_F(BrightTest, SubBrightnessGetsAndSetsTheRecords) {
    XMLNode rep = request(R"(<get node="DAQ.Bright.c1" path="/sub/brightness" prm="prm_p1" user="root"/>)");
    EXPECT_EQ(rep.attr("rez"), "0");
    EXPECT_EQ(rep.attr("brightness"), kDefData);

    rep = request(R"(<get node="DAQ.Bright.c1" path="/sub/brightness" prm="lamp9" user="root"/>)");
    EXPECT_EQ(rep.attr("rez"), "0");
    // An unknown parameter is not an error here, unlike in the script functions: the reply
    // succeeds and just lacks the attribute, so a caller has to test for its presence.
    EXPECT_FALSE(rep.attrPresent("brightness"));

    rep = request(R"(<set node="DAQ.Bright.c1" path="/sub/brightness" prm="p1" user="root"/>)");
    EXPECT_EQ(rep.attr("rez"), "0");
    // A set without the attribute leaves the records alone rather than clearing them.
    EXPECT_EQ(p().getData(), kDefData);

    rep = request(std::string(R"(<set node="DAQ.Bright.c1" path="/sub/brightness" prm="p1" brightness=")") +
                  kNoon + R"(" user="root"/>)");
    EXPECT_EQ(rep.attr("rez"), "0");
    EXPECT_EQ(p().getData(), kNoon);
    EXPECT_EQ(p().cfg("RESULT").getS(), kNoonLine);
}

// Goes through disabled, enabled and started in that order. The place is locked from enabling on,
// the schedule and priority from the start on.
TEST_F(BrightTest, ConfigurationPageLocksScheduleWhileStartedAndPlaceWhileEnabled) {
    auto acs = [this](const char* fld) {
        // The description is requested anew each time, because the access rights in it follow the
        // controller's state at that moment.
        XMLNode r("info");
        r.setAttr("path", "/")->setAttr("user", "root");
        c().cntrCmd(&r);
        XMLNode* e = entry(r, std::string("/cntr/cfg/") + fld);
        // A missing entry gives a word that equals no access value, so the check fails with a
        // clear text instead of using a null pointer.
        return e ? e->attr("acs") : std::string("missing");
    };
    EXPECT_EQ(acs("SCHEDULE"), "0664");
    EXPECT_EQ(acs("LATITUDE"), "0664");
    c().enable();
    EXPECT_EQ(acs("SCHEDULE"), "0664");
    EXPECT_EQ(acs("TIMEZONE"), "0444");
    c().cfg("SCHEDULE").setS("3600");
    c().start();
    EXPECT_EQ(acs("SCHEDULE"), "0444");
    EXPECT_EQ(acs("PRIOR"), "0444");
    EXPECT_EQ(acs("LONGITUDE"), "0444");

    XMLNode r("info");
    r.setAttr("path", "/")->setAttr("user", "root");
    c().cntrCmd(&r);
    XMLNode* sch = entry(r, "/cntr/cfg/SCHEDULE");
    EXPECT_EQ(sch->attr("dscr"), "Acquisition schedule");
    EXPECT_EQ(sch->attr("dest"), "sel_ed");
    EXPECT_EQ(sch->attr("sel_list"), TMess::labSecCRONsel());
    EXPECT_EQ(sch->attr("help"), TMess::labSecCRON());
    EXPECT_EQ(entry(r, "/cntr/cfg/PRIOR")->attr("help"), TMess::labTaskPrior());
    EXPECT_EQ(entry(r, "/cntr/cfg/LATITUDE")->attr("dscr"), "Широта");
    c().stop();
}

// Carries out the steps the refusal names and checks that each is needed, so the text and the
// actual locking cannot drift apart unnoticed.
TEST_F(BrightTest, ThePlacesHintNamesTheStepsThatUnlockIt) {
    // The refusal's text, "" when the place was written.
    auto setLatitude = [this](const char* v) {
        XMLNode r("set");
        r.setAttr("path", "/cntr/cfg/LATITUDE")->setAttr("user", "root")->setText(v);
        try {
            c().cntrCmd(&r);
        } catch (const TError& e) {
            // The refusal arrives as an exception; its text is returned so that one helper serves
            // both the refused and the accepted write.
            return e.mess;
        }
        return std::string();
    };
    c().enable();
    c().start();
    std::string why = setLatitude("59.94");
    EXPECT_NE(why.find("disable it (which also stops it), change the field, then enable it and start it again"),
              std::string::npos)
        << why;
    // The steps as the hint names them: a stop alone leaves the place locked.
    c().stop();
    // A stopped controller is still enabled, and it is the enabled state that locks the place.
    EXPECT_NE(setLatitude("59.94"), "");
    c().disable();
    EXPECT_EQ(setLatitude("59.94"), "");
    c().enable();
    c().start();
    // Enabling and starting again must keep the value that was written while the controller was
    // disabled.
    EXPECT_DOUBLE_EQ(c().cfg("LATITUDE").getR(), 59.94);
    c().stop();
}

// A directory of its own for each run, removed with its contents at the end of the scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp() writes the generated name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/bright-test-XXXXXX";
        mPath = mkdtemp(tmpl);
    }
    ~TempDir() {
        // With an error code remove_all() reports a failed removal without throwing, which matters
        // inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }
    std::string file(const std::string& n) const { return mPath + "/" + n; }

private:
    std::string mPath;
};

// Uses no fixture, because it needs two stations one after the other on the same database file:
// the first computes and saves, the second loads.
TEST(BrightStore, ReloadedStationKeepsDataTwilightAndResult) {
    useUtc();
    // Declared before the stores, so it is destroyed after them and the file is no longer in use
    // when the directory goes.
    TempDir dir;
    // The second record is sunset minus 30 minutes at 5 percent. Its padded fields also show that
    // spaces inside DATA survive the database.
    std::string data = std::string(kNoon) + "190101371231SO -30 5";
    std::string twilight, result;
    {
        StationStore store(dir.file("station.db"));
        StationStore::set(&store);
        TSYS sys;
        sys.daq().at().modAdd(new Brightness::TTpContr("test"));
        TTypeDAQ& tp = sys.daq().at().at("Bright").at();
        tp.add("c1");
        TMdContr& c = dynamic_cast<TMdContr&>(tp.at("c1").at());
        // Differs from the default 55.753215, so finding 60 after the reload proves that the value
        // was read from the store.
        c.cfg("LATITUDE").setR(60);
        c.add("p1", 0);
        TMdPrm& p = c.at("p1").at();
        p.setData(data);
        // Sets the stored wish to be enabled, apart from the enabling itself on the next line;
        // toEnable() is checked after the reload.
        p.setToEnable(true);
        p.enable();
        twilight = p.cfg("TWILIGHT").getS();
        result = p.cfg("RESULT").getS();
        // The lines are sorted, and sunset less 30 minutes falls after 12:30 at this place, so the
        // exact time comes first. This also makes sure that a real result is saved, and not the
        // field's default.
        ASSERT_EQ(result.substr(0, result.find('\n')), kNoonLine);
        sys.save();
        // The store is detached before this block ends, since it is destroyed there and the global
        // pointer must not outlive it.
        StationStore::set(nullptr);
    }
    StationStore store(dir.file("station.db"));
    StationStore::set(&store);
    {
        TSYS sys;
        sys.daq().at().modAdd(new Brightness::TTpContr("test"));
        TTypeDAQ& tp = sys.daq().at().at("Bright").at();
        // Adding the module only registers the type; the controller and its parameter come back
        // with this call, so c1 must not be looked up before it.
        stationLoadType(tp);
        ASSERT_TRUE(tp.present("c1"));
        TMdContr& c = dynamic_cast<TMdContr&>(tp.at("c1").at());
        EXPECT_DOUBLE_EQ(c.getLatitude(), 60);
        EXPECT_EQ(c.cfg("PRM_BD").getS(), "WSPrm_c1");
        ASSERT_TRUE(c.present("p1"));
        TMdPrm& p = c.at("p1").at();
        EXPECT_EQ(p.getData(), data);
        // Both calculated texts are compared with the copies taken before the save, so they have
        // to be stored along with the records.
        EXPECT_EQ(p.cfg("TWILIGHT").getS(), twilight);
        EXPECT_EQ(p.cfg("RESULT").getS(), result);
        EXPECT_TRUE(p.toEnable());
    }
    // The inner block has already destroyed the second station, so the store is detached when
    // nothing uses it any more.
    StationStore::set(nullptr);
}

}  // namespace
}  // namespace brighttest
