// The events journal (see events.h).
#include "events.h"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace OSCADA {

namespace {

const char* kTable = "Events";
const char* kCreate =
    "CREATE TABLE IF NOT EXISTS \"Events\" (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT, \"TM\" INTEGER, "
    "\"SRC\" TEXT, \"CLASS\" TEXT, \"CODE\" TEXT, \"OBJ\" TEXT, \"T5\" TEXT, \"T6\" TEXT, \"T7\" TEXT)";
const char* kCreateTmIndex = "CREATE INDEX IF NOT EXISTS \"Events_TM\" ON \"Events\" (\"TM\")";
const char* kCfgTable = "EventsCfg";
const char* kCfgCreate =
    "CREATE TABLE IF NOT EXISTS \"EventsCfg\" (\"ID\" TEXT PRIMARY KEY, \"KEEP_COUNT\" INTEGER, "
    "\"KEEP_AGE\" INTEGER)";
const char* kCols[] = {"SRC", "CLASS", "CODE", "OBJ", "T5", "T6", "T7"};
// Attribute names of an event on the page's list: number, time, then the seven texts.
const char* kAttrs[] = {"id", "tm", "src", "class", "code", "obj", "t5", "t6", "t7"};

// Without a limit the newest this many events are listed, so that one request cannot ask the
// station for a reply of any size.
constexpr size_t kListDefault = 1000;
constexpr size_t kListMax = 100000;
// A listing shows at most this many bytes of each text unless asked for more ("textmax", 0 the
// whole text); the stored texts stay whole. A text cut short ends in "... [N bytes]".
constexpr int64_t kListTextDefault = 1024;
// The texts of one listing take at most this many bytes: the newest events that fit are listed
// and the reply's attribute "cut" counts the older ones left out.
constexpr size_t kListBytes = 32u << 20;

// The text shortened to at most `max` bytes (0: whole), cut before a UTF-8 character boundary.
std::string listedText(const std::string& t, int64_t max) {
    if (max <= 0 || (int64_t)t.size() <= max) return t;
    size_t cut = (size_t)max;
    while (cut > 0 && (t[cut] & 0xC0) == 0x80) cut--;
    return t.substr(0, cut) + "... [" + std::to_string(t.size()) + " bytes]";
}

// A whole decimal number in [min, max], else TError naming the field and what it takes.
int64_t pageInt(const std::string& field, const std::string& text, int64_t min, int64_t max) {
    char* end = nullptr;
    errno = 0;
    long long v = text.empty() || isspace((unsigned char)text[0]) ? 0 : strtoll(text.c_str(), &end, 10);
    if (!end || end == text.c_str() || *end || errno == ERANGE || v < min || v > max)
        throw TError("EventsJournal", "Field '%s' wants an integer from %lld to %lld, not '%s'.",
                     field.c_str(), (long long)min, (long long)max, text.c_str());
    return v;
}

}  // namespace

EventsJournal::EventsJournal(const std::string& id) : TSpecial(id) {
    modInfoMainSet("Events journal", "Special", "1.1", "", "Keeps the events of the installation.", "", "");
    StationStore* st = StationStore::get();
    if (!st) return;
    // The last number given: events that wait are numbered on from it, as SQLite would number them.
    try {
        int64_t last = 0;
        if (st->tableExists(kTable))
            last = st->query("SELECT MAX(\"ID\") AS id FROM \"Events\"")[0]["id"].getI();
        if (st->tableExists("sqlite_sequence")) {
            auto seq = st->query("SELECT seq FROM sqlite_sequence WHERE name = ?", {TVariant(kTable)});
            if (!seq.empty()) last = std::max(last, (int64_t)seq[0]["seq"].getI());
        }
        std::lock_guard<std::mutex> lk(mQM);
        mLastId = last;
    } catch (TError& e) {
        if (Mess) Mess->put(nodePath().c_str(), TMess::Error, "Reading the last event's number failed: %s", e.mess.c_str());
    }
    try {
        if (!st->tableExists(kCfgTable)) return;
        auto rows = st->query("SELECT \"KEEP_COUNT\", \"KEEP_AGE\" FROM \"EventsCfg\" WHERE \"ID\" = ?",
                              {TVariant(id)});
        if (rows.empty()) return;
        int64_t c = rows[0]["KEEP_COUNT"].getI(), a = rows[0]["KEEP_AGE"].getI();
        std::lock_guard<std::mutex> lk(mCfgM);
        if (c >= 1 && c <= kMaxKeepCount) mKeepCount = c;
        if (a >= 0 && a <= kMaxKeepAge) mKeepAge = a;
    } catch (TError& e) {
        if (Mess)
            Mess->put(nodePath().c_str(), TMess::Error,
                      "Reading the retention limits failed, the defaults hold: %s", e.mess.c_str());
    }
}

int64_t EventsJournal::keepCount() const {
    std::lock_guard<std::mutex> lk(mCfgM);
    return mKeepCount;
}

int64_t EventsJournal::keepAge() const {
    std::lock_guard<std::mutex> lk(mCfgM);
    return mKeepAge;
}

void EventsJournal::setKeep(int64_t count, int64_t ageSec) {
    pageInt("KEEP_COUNT", std::to_string(count), 1, kMaxKeepCount);
    pageInt("KEEP_AGE", std::to_string(ageSec), 0, kMaxKeepAge);
    StationStore* st = StationStore::get();
    if (st) {
        // Stored first: a limit the store refused is not in force either.
        st->inTransaction([&] {
            st->exec(kCfgCreate);
            st->exec(
                "INSERT OR REPLACE INTO \"EventsCfg\" (\"ID\", \"KEEP_COUNT\", \"KEEP_AGE\") VALUES (?,?,?)",
                {TVariant(modId()), TVariant((long long)count), TVariant((long long)ageSec)});
        });
    }
    {
        std::lock_guard<std::mutex> lk(mCfgM);
        mKeepCount = count;
        mKeepAge = ageSec;
    }
    if (st) {
        if (!st->tableExists(kTable)) return;
        st->inTransaction([&] {
            int64_t last = st->query("SELECT MAX(\"ID\") AS id FROM \"Events\"")[0]["id"].getI();
            prune(st, last);
        });
    } else
        prune(nullptr, 0);
}

// Drops the events beyond the limits. With the store: inside the caller's transaction.
void EventsJournal::prune(StationStore* st, int64_t lastId) {
    int64_t count = keepCount(), age = keepAge();
    int64_t oldest = age ? (int64_t)TSYS::sysTm() - age : 0;
    if (st) {
        if (lastId > count)
            st->exec("DELETE FROM \"Events\" WHERE \"ID\" <= ?", {TVariant((long long)(lastId - count))});
        if (age) st->exec("DELETE FROM \"Events\" WHERE \"TM\" < ?", {TVariant((long long)oldest)});
        return;
    }
    std::lock_guard<std::mutex> lk(mMemM);
    while (!mMem.empty() && ((int64_t)mMem.size() > count || (age && mMem.front().tm < oldest)))
        mMem.pop_front();
}

int64_t EventsJournal::add(const std::vector<std::string>& rec) { return addOrPost(rec, false); }

int64_t EventsJournal::post(const std::vector<std::string>& rec) { return addOrPost(rec, true); }

int64_t EventsJournal::addOrPost(const std::vector<std::string>& rec, bool posted) {
    if (rec.empty() || rec.size() > 7) {
        if (Mess)
            Mess->put(nodePath().c_str(), TMess::Warning,
                      "An event of %zu texts was not stored: one to seven are taken.", rec.size());
        return kErrArgs;
    }
    Event ev;
    ev.tm = TSYS::sysTm();
    for (size_t i = 0; i < rec.size(); i++) ev.text[i] = rec[i];
    StationStore* st = StationStore::get();
    if (!st) {
        {
            std::lock_guard<std::mutex> lk(mMemM);
            ev.id = ++mMemLast;
            mMem.push_back(ev);
        }
        prune(nullptr, 0);
        return ev.id;
    }
    std::unique_lock<std::mutex> lk(mQM);
    // At once when nothing waits and nobody holds the store or the file. A store that fails costs
    // this event only: the caller (a controller's start, stop or output) goes on, and the reason is
    // in the message log.
    if (!posted && mWaiting.empty() && !mWriting) {
        std::string err;
        try {
            std::vector<TVariant> args{TVariant((long long)ev.tm)};
            for (const std::string& t : ev.text) args.push_back(TVariant(t));
            bool done = st->tryTransaction(0, false, [&] {
                st->exec(kCreate);
                st->exec(kCreateTmIndex);
                st->exec(
                    "INSERT INTO \"Events\" (\"TM\",\"SRC\",\"CLASS\",\"CODE\",\"OBJ\",\"T5\",\"T6\",\"T7\") "
                    "VALUES (?,?,?,?,?,?,?,?)",
                    args);
                ev.id = st->query("SELECT last_insert_rowid() AS id")[0]["id"].getI();
                prune(st, ev.id);
            });
            if (done) {
                mLastId = std::max(mLastId, ev.id);
                return ev.id;
            }
        } catch (TError& e) {
            err = e.mess;
        } catch (std::exception& e) {
            err = e.what();
        } catch (...) {
            err = "unknown error.";
        }
        if (!err.empty()) {
            lk.unlock();
            if (Mess) Mess->put(nodePath().c_str(), TMess::Error, "An event was not stored: %s", err.c_str());
            return kErrStore;
        }
    }
    // The store or the file is held: the event waits for the writer, in order behind the others.
    if (mWaiting.size() >= kMaxWaiting) {
        lk.unlock();
        if (Mess)
            Mess->put(nodePath().c_str(), TMess::Error,
                      "An event was not stored: %zu events already wait for the station file.", kMaxWaiting);
        return kErrStore;
    }
    ev.id = ++mLastId;
    mWaiting.push_back(ev);
    if (!mWriter.joinable()) {
        // The writer names the journal by this path: it never reads the tree, which the station
        // may be taking down while the writer still stores.
        mCat = nodePath();
        mWriter = std::thread([this] { writerLoop(); });
    }
    mQCv.notify_all();
    return ev.id;
}

bool EventsJournal::writeWaiting(int busyMs) {
    StationStore* st = StationStore::get();
    std::vector<Event> batch;
    {
        std::lock_guard<std::mutex> lk(mQM);
        if (mWaiting.empty()) return true;
        if (!st) return false;
        batch.assign(mWaiting.begin(), mWaiting.end());
        mWriting = true;
    }
    bool done = false;
    std::string err;
    try {
        done = st->tryTransaction(busyMs, true, [&] {
            st->exec(kCreate);
            st->exec(kCreateTmIndex);
            for (const Event& ev : batch) {
                std::vector<TVariant> args{TVariant((long long)ev.id), TVariant((long long)ev.tm)};
                for (const std::string& t : ev.text) args.push_back(TVariant(t));
                st->exec(
                    "INSERT INTO \"Events\" (\"ID\",\"TM\",\"SRC\",\"CLASS\",\"CODE\",\"OBJ\",\"T5\",\"T6\","
                    "\"T7\") VALUES (?,?,?,?,?,?,?,?,?)",
                    args);
            }
            prune(st, batch.back().id);
        });
    } catch (TError& e) {
        err = e.mess;
    } catch (std::exception& e) {
        err = e.what();
    }
    std::string report;
    bool recovered = false;
    {
        std::lock_guard<std::mutex> lk(mQM);
        mWriting = false;
        if (done) {
            mWaiting.erase(mWaiting.begin(), mWaiting.begin() + batch.size());
            recovered = mFailing;
            mFailing = false;
        } else if (!mFailing) {
            mFailing = true;
            report = err.empty() ? "the station file is held by another program" : err;
        }
        mQCv.notify_all();
    }
    if (Mess && !report.empty())
        Mess->put(mCat.c_str(), err.empty() ? TMess::Warning : TMess::Error,
                  "%zu events wait to be stored (they are kept and written when it succeeds): %s", batch.size(),
                  report.c_str());
    if (Mess && recovered)
        Mess->put(mCat.c_str(), TMess::Info, "The events that waited are stored.");
    return done;
}

void EventsJournal::writerLoop() {
    std::unique_lock<std::mutex> lk(mQM);
    while (true) {
        mQCv.wait(lk, [&] { return mEnd || !mWaiting.empty(); });
        // At the end the destructor writes what still waits.
        if (mEnd) break;
        lk.unlock();
        bool ok = writeWaiting(250);
        lk.lock();
        if (!ok) mQCv.wait_for(lk, std::chrono::milliseconds(250), [&] { return mEnd; });
    }
}

bool EventsJournal::flush(int waitMs) {
    std::unique_lock<std::mutex> lk(mQM);
    return mQCv.wait_for(lk, std::chrono::milliseconds(waitMs), [&] { return mWaiting.empty() && !mWriting; });
}

size_t EventsJournal::waiting() {
    std::lock_guard<std::mutex> lk(mQM);
    return mWaiting.size();
}

EventsJournal::~EventsJournal() {
    {
        std::lock_guard<std::mutex> lk(mQM);
        mEnd = true;
    }
    mQCv.notify_all();
    if (mWriter.joinable()) mWriter.join();
    // What still waits gets the usual busy wait a few times over; what then cannot be written is
    // named in the message log.
    for (int i = 0; i < 3 && !writeWaiting(5000); i++) {
    }
    size_t left = waiting();
    if (left && Mess)
        Mess->put(mCat.c_str(), TMess::Error, "%zu events of the journal could not be stored.", left);
}

std::vector<EventsJournal::Event> EventsJournal::list(const Query& q) {
    std::vector<Event> out;
    StationStore* st = StationStore::get();
    if (!st) {
        std::lock_guard<std::mutex> lk(mMemM);
        for (const Event& ev : mMem) {
            if (q.since && ev.tm < q.since) continue;
            if (!q.source.empty() && fnmatch(q.source.c_str(), ev.text[0].c_str(), 0) != 0) continue;
            if (!q.code.empty() && ev.text[2] != q.code) continue;
            out.push_back(ev);
        }
        if (q.limit && out.size() > q.limit) out.erase(out.begin(), out.end() - q.limit);
        return out;
    }
    // The waiting events are taken first: one written meanwhile is then in the table's answer
    // (and counted once), never in neither.
    std::vector<Event> waitingNow;
    {
        std::lock_guard<std::mutex> lk(mQM);
        for (const Event& ev : mWaiting) {
            if (q.since && ev.tm < q.since) continue;
            if (!q.source.empty() && fnmatch(q.source.c_str(), ev.text[0].c_str(), 0) != 0) continue;
            if (!q.code.empty() && ev.text[2] != q.code) continue;
            waitingNow.push_back(ev);
        }
    }
    if (st->tableExists(kTable)) listStored(st, q, out);
    // Waiting events are newer than every stored one.
    for (Event& ev : waitingNow)
        if (out.empty() || ev.id > out.back().id) out.push_back(std::move(ev));
    if (q.limit && out.size() > q.limit) out.erase(out.begin(), out.end() - q.limit);
    return out;
}

void EventsJournal::listStored(StationStore* st, const Query& q, std::vector<Event>& out) {
    std::string where = "WHERE \"TM\" >= ?";
    std::vector<TVariant> args{TVariant((long long)q.since)};
    if (!q.source.empty()) {
        where += " AND \"SRC\" GLOB ?";
        args.push_back(TVariant(q.source));
    }
    if (!q.code.empty()) {
        where += " AND \"CODE\" = ?";
        args.push_back(TVariant(q.code));
    }
    args.push_back(TVariant((long long)(q.limit ? q.limit : INT64_MAX)));
    auto rows = st->query(
        "SELECT * FROM (SELECT * FROM \"Events\" " + where + " ORDER BY \"ID\" DESC LIMIT ?) ORDER BY \"ID\"",
        args);
    for (auto& r : rows) {
        Event ev;
        ev.id = r["ID"].getI();
        ev.tm = r["TM"].getI();
        for (size_t i = 0; i < 7; i++) ev.text[i] = r[kCols[i]].getS();
        out.push_back(std::move(ev));
    }
}

TVariant EventsJournal::objFuncCall(const std::string& id, std::vector<TVariant>& prms,
                                    const std::string& user) {
    // int eventAdd(string source, string class, string code, string object, string t5, string t6,
    //              string t7) - the new event's number, or a negative code (see add)
    if (id == "eventAdd") {
        std::vector<std::string> rec;
        for (auto& p : prms) rec.push_back(p.getS());
        return TVariant((long long)add(rec));
    }
    // int eventPost(the same texts) - the same, stored by the journal's writer (see post)
    if (id == "eventPost") {
        std::vector<std::string> rec;
        for (auto& p : prms) rec.push_back(p.getS());
        return TVariant((long long)post(rec));
    }
    // int eventCount() - the number of events kept
    if (id == "eventCount") return TVariant((long long)list().size());
    return TSpecial::objFuncCall(id, prms, user);
}

void EventsJournal::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        TModule::cntrCmdProc(opt);
        if (ctrMkNode("area", opt, -1, "/ev", "Events", 0444, "root", "DAQ")) {
            ctrMkNode("table", opt, -1, "/ev/list", "Events", 0444, "root", "DAQ");
            if (ctrMkNode("area", opt, -1, "/ev/cfg", "Retention", 0444, "root", "DAQ")) {
                ctrMkNode("fld", opt, -1, "/ev/cfg/KEEP_COUNT", "Events kept at most", 0664, "root", "DAQ", 3,
                          "tp", "dec", "min", "1", "max", i2s(kMaxKeepCount).c_str());
                ctrMkNode("fld", opt, -1, "/ev/cfg/KEEP_AGE", "Oldest event kept, seconds (0: any age)", 0664,
                          "root", "DAQ", 3, "tp", "dec", "min", "0", "max", i2s(kMaxKeepAge).c_str());
            }
        }
        return;
    }
    std::string a_path = opt->attr("path");
    if (a_path == "/ev/list" && ctrChkNode(opt, "get", 0444, "root", "DAQ", SEC_RD)) {
        Query q;
        if (opt->attrPresent("tm")) q.since = pageInt("tm", opt->attr("tm"), 0, INT64_MAX);
        q.source = opt->attr("src");
        q.code = opt->attr("code");
        q.limit =
            opt->attrPresent("limit") ? pageInt("limit", opt->attr("limit"), 1, kListMax) : kListDefault;
        int64_t textMax = opt->attrPresent("textmax") ? pageInt("textmax", opt->attr("textmax"), 0, INT32_MAX)
                                                       : kListTextDefault;
        std::vector<Event> evs = list(q);
        // The newest events whose texts fit the listing's budget.
        size_t first = evs.size(), bytes = 0;
        while (first > 0) {
            Event& ev = evs[first - 1];
            size_t sz = 0;
            for (std::string& t : ev.text) {
                t = listedText(t, textMax);
                sz += t.size();
            }
            if (bytes + sz > kListBytes && first < evs.size()) break;
            bytes += sz;
            first--;
        }
        if (first) opt->setAttr("cut", i2s(first));
        for (size_t k = first; k < evs.size(); k++) {
            const Event& ev = evs[k];
            XMLNode* el = opt->childAdd("ev");
            el->setAttr(kAttrs[0], i2s(ev.id))->setAttr(kAttrs[1], i2s(ev.tm));
            for (size_t i = 0; i < 7; i++) el->setAttr(kAttrs[i + 2], ev.text[i]);
        }
    } else if (a_path == "/ev/cfg/KEEP_COUNT" && ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD))
        opt->setText(i2s(keepCount()));
    else if (a_path == "/ev/cfg/KEEP_COUNT" && ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR))
        setKeep(pageInt("KEEP_COUNT", opt->text(), 1, kMaxKeepCount), keepAge());
    else if (a_path == "/ev/cfg/KEEP_AGE" && ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD))
        opt->setText(i2s(keepAge()));
    else if (a_path == "/ev/cfg/KEEP_AGE" && ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR))
        setKeep(keepCount(), pageInt("KEEP_AGE", opt->text(), 0, kMaxKeepAge));
    else
        TModule::cntrCmdProc(opt);
}

std::string TSpecial::objName() { return "TModule:TSpecial"; }

}  // namespace OSCADA
