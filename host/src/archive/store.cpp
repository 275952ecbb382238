// The archive store over SQLite, the aggregation of read values and the operator's switches.
//
// A segment holds values of one archive in arrival order: a header (unit, base time, count)
// and entries. An entry is the time step from the previous entry (the base for the first) in
// units, as a zig-zag varint, then the value: tag 0 not set; 1 an integer (zig-zag varint; also
// a whole real); 2 a real (8 bytes, little end first); 3 a text (varint length, bytes). The unit
// is the archive's period with the hard grid, a second without high-resolution time, else one
// microsecond, so a value a second costs about three bytes. A block is a run of segments.
// A journal row is a run of entries (varint archive number, zig-zag varint time, value).
#include "archive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "hostint.h"

namespace OSCADA {

namespace {

ArchiveStore* gArch = nullptr;
const char* kCat = "Archive";

void putVarint(std::string& o, uint64_t v) {
    while (v >= 0x80) {
        o += char((v & 0x7F) | 0x80);
        v >>= 7;
    }
    o += char(v);
}
void putZig(std::string& o, int64_t v) { putVarint(o, (uint64_t(v) << 1) ^ uint64_t(v >> 63)); }

// Reads from a byte range; a read past the end marks the reader bad and gives 0.
struct Reader {
    const unsigned char* p;
    const unsigned char* e;
    bool bad = false;
    uint64_t varint() {
        uint64_t v = 0;
        for (int sh = 0; sh < 64; sh += 7) {
            if (p >= e) break;
            unsigned char c = *p++;
            v |= uint64_t(c & 0x7F) << sh;
            if (!(c & 0x80)) return v;
        }
        bad = true;
        return 0;
    }
    int64_t zig() {
        uint64_t u = varint();
        return int64_t(u >> 1) ^ -int64_t(u & 1);
    }
    bool take(void* dst, size_t n) {
        if (size_t(e - p) < n) {
            bad = true;
            return false;
        }
        memcpy(dst, p, n);
        p += n;
        return true;
    }
};

void putValue(std::string& o, const TVariant& v) {
    if (v.isEVal()) {
        o += char(0);
        return;
    }
    switch (v.type()) {
        case TVariant::Boolean:
        case TVariant::Integer:
            o += char(1);
            putZig(o, v.getI());
            return;
        case TVariant::Real: {
            double d = v.getR();
            if (std::fabs(d) < 9.0e15 && d == std::floor(d) && !(d == 0 && std::signbit(d))) {
                o += char(1);
                putZig(o, int64_t(d));
                return;
            }
            o += char(2);
            uint64_t bits;
            memcpy(&bits, &d, 8);
            for (int i = 0; i < 8; i++) o += char((bits >> (8 * i)) & 0xFF);
            return;
        }
        default: {
            std::string s = v.getS();
            o += char(3);
            putVarint(o, s.size());
            o += s;
        }
    }
}

TVariant evalOf(TFld::Type t) {
    switch (t) {
        case TFld::Boolean:
            return TVariant(EVAL_BOOL);
        case TFld::Integer:
            return TVariant((long long)EVAL_INT);
        case TFld::Real:
            return TVariant(EVAL_REAL);
        default:
            return TVariant(EVAL_STR);
    }
}

TVariant getValue(Reader& r, TFld::Type t) {
    unsigned char tag = 0;
    if (!r.take(&tag, 1)) return evalOf(t);
    switch (tag) {
        case 1: {
            int64_t i = r.zig();
            if (t == TFld::Real) return TVariant(double(i));
            if (t == TFld::Boolean) return TVariant(i != 0);
            if (t == TFld::String) return TVariant(std::to_string(i));
            return TVariant((long long)i);
        }
        case 2: {
            unsigned char b[8];
            if (!r.take(b, 8)) return evalOf(t);
            uint64_t bits = 0;
            for (int i = 0; i < 8; i++) bits |= uint64_t(b[i]) << (8 * i);
            double d;
            memcpy(&d, &bits, 8);
            if (t == TFld::Integer) return TVariant((long long)d);
            return TVariant(d);
        }
        case 3: {
            uint64_t n = r.varint();
            std::string s;
            if (n > uint64_t(r.e - r.p)) {
                r.bad = true;
                return evalOf(t);
            }
            s.assign(reinterpret_cast<const char*>(r.p), n);
            r.p += n;
            return TVariant(s);
        }
        case 0:
            return evalOf(t);
        default:
            r.bad = true;
            return evalOf(t);
    }
}

// A statement of one connection, finalised on every way out.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : mDb(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &mSt, nullptr) != SQLITE_OK)
            throw TError(kCat, "Preparing a statement failed: %s", sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(mSt); }
    Stmt& i(int n, int64_t v) {
        sqlite3_bind_int64(mSt, n, v);
        return *this;
    }
    Stmt& t(int n, const std::string& v) {
        sqlite3_bind_text(mSt, n, v.data(), int(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& b(int n, const std::string& v) {
        sqlite3_bind_blob(mSt, n, v.data(), int(v.size()), SQLITE_STATIC);
        return *this;
    }
    // True for a row, false when done; TError on a failure.
    bool step() {
        int rc = sqlite3_step(mSt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw TError(kCat, "%s", sqlite3_errmsg(mDb));
    }
    void run() {
        step();
        sqlite3_reset(mSt);
        sqlite3_clear_bindings(mSt);
    }
    int64_t col(int c) { return sqlite3_column_int64(mSt, c); }
    std::string text(int c) {
        const void* p = sqlite3_column_blob(mSt, c);
        return std::string(p ? static_cast<const char*>(p) : "", sqlite3_column_bytes(mSt, c));
    }

private:
    sqlite3* mDb;
    sqlite3_stmt* mSt = nullptr;
};

// Creates the file owner-only when missing (SQLite gives its side files the same mode) and
// takes an advisory lock on it for the store's life: two stations writing one archive would
// number their archives apart. Returns the descriptor holding the lock; TError when another
// process holds it. (flock is apart from SQLite's own locks, and the descriptor stays open until
// SQLite has closed the file, which keeps SQLite's locks as they are.)
int lockArchiveFile(const std::string& file) {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw TError(kCat, "Cannot open the archive '%s': %s", file.c_str(), strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK)
            throw TError(kCat, "The archive '%s' is in use by another station.", file.c_str());
        throw TError(kCat, "The archive '%s' cannot be locked: %s", file.c_str(), strerror(e));
    }
    return fd;
}

}  // namespace

ArchiveStore* ArchiveStore::get() { return gArch; }
void ArchiveStore::set(ArchiveStore* st) { gArch = st; }

std::string ArchiveStore::fileFor(const std::string& stationFile) {
    size_t slash = stationFile.rfind('/');
    size_t dot = stationFile.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        dot > (slash == std::string::npos ? 0 : slash + 1))
        return stationFile.substr(0, dot) + ".archive" + stationFile.substr(dot);
    return stationFile + ".archive";
}

ArchiveStore::ArchiveStore(const std::string& file, const Options& opt) : mFile(file), mOpt(opt) {
    mArch.resize(1);
    try {
        openDb();
        recover();
    } catch (...) {
        sqlite3_close(mRdb);
        sqlite3_close(mDb);
        if (mLockFd >= 0) close(mLockFd);
        throw;
    }
    if (mOpt.writer) mWriter = std::thread([this] { writerLoop(); });
}

ArchiveStore::~ArchiveStore() {
    {
        std::lock_guard<std::mutex> lk(mWakeMx);
        mStop = true;
    }
    mWake.notify_all();
    if (mWriter.joinable()) mWriter.join();
    flush(true);
    if (gArch == this) gArch = nullptr;
    sqlite3_close(mRdb);
    sqlite3_close(mDb);
    close(mLockFd);
}

void ArchiveStore::exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string m = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw TError(kCat, "%s", m.c_str());
    }
}

void ArchiveStore::openDb() {
    mLockFd = lockArchiveFile(mFile);
    auto openOne = [&](sqlite3** db) {
        int rc = sqlite3_open_v2(mFile.c_str(), db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            std::string m = *db ? sqlite3_errmsg(*db) : sqlite3_errstr(rc);
            sqlite3_close(*db);
            *db = nullptr;
            throw TError(kCat, "Cannot open the archive '%s': %s", mFile.c_str(), m.c_str());
        }
        sqlite3_busy_timeout(*db, 10000);
    };
    openOne(&mDb);
    try {
        // Free pages are given back to the file in small steps (retention by size), and the
        // journal of SQLite is a write-ahead log so that reads never wait for a write.
        exec(
            mDb,
            "PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
            "CREATE TABLE IF NOT EXISTS arch(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, type INTEGER,"
            " period INTEGER, hgrid INTEGER, hres INTEGER, maxage INTEGER, span INTEGER);"
            "CREATE TABLE IF NOT EXISTS blk(id INTEGER PRIMARY KEY, arch INTEGER NOT NULL, beg INTEGER NOT "
            "NULL,"
            " end INTEGER NOT NULL, n INTEGER NOT NULL, data BLOB NOT NULL);"
            "CREATE INDEX IF NOT EXISTS blk_arch ON blk(arch, beg);"
            "CREATE TABLE IF NOT EXISTS jrn(seq INTEGER PRIMARY KEY, data BLOB NOT NULL);");
        openOne(&mRdb);
    } catch (TError& e) {
        sqlite3_close(mDb);
        mDb = nullptr;
        throw TError(kCat, "'%s' is not a usable archive: %s", mFile.c_str(), e.mess.c_str());
    }
}

void ArchiveStore::recover() {
    {
        Stmt st(mDb, "SELECT id, name, type, period, hgrid, hres, maxage, span FROM arch ORDER BY id");
        std::lock_guard<std::mutex> lk(mMx);
        while (st.step()) {
            int id = int(st.col(0));
            if (id <= 0) continue;
            if (size_t(id) >= mArch.size()) mArch.resize(id + 1);
            Arch& a = mArch[id];
            a.name = st.text(1);
            a.type = TFld::Type(st.col(2));
            a.period = st.col(3);
            a.hgrid = st.col(4);
            a.hres = st.col(5);
            a.maxAge = st.col(6);
            a.span = st.col(7);
            a.dirty = false;
            mByName[a.name] = id;
        }
    }
    // A journal left behind: the values since the last write of blocks, replayed in order.
    int64_t rows = 0, vals = 0;
    {
        Stmt st(mDb, "SELECT data FROM jrn ORDER BY seq");
        std::lock_guard<std::mutex> lk(mMx);
        while (st.step()) {
            rows++;
            std::string d = st.text(0);
            Reader r{reinterpret_cast<const unsigned char*>(d.data()),
                     reinterpret_cast<const unsigned char*>(d.data()) + d.size()};
            while (r.p < r.e && !r.bad) {
                uint64_t id = r.varint();
                int64_t tm = r.zig();
                if (r.bad || id == 0 || id >= mArch.size() || mArch[id].name.empty()) break;
                TVariant v = getValue(r, mArch[id].type);
                if (r.bad) break;
                putLocked(mArch[id], int(id), v, tm, false);
                vals++;
            }
        }
    }
    if (rows) {
        if (Mess)
            Mess->put(kCat, TMess::Info,
                      "The archive '%s' was not closed: %lld value(s) taken back from its journal.",
                      mFile.c_str(), (long long)vals);
        flush(true);
    }
}

int ArchiveStore::archOpen(const std::string& name, TFld::Type type, int64_t period, bool hardGrid,
                           bool highRes) {
    std::lock_guard<std::mutex> lk(mMx);
    auto it = mByName.find(name);
    int id;
    if (it == mByName.end()) {
        id = int(mArch.size());
        mArch.emplace_back();
        mArch[id].name = name;
        mByName[name] = id;
    } else
        id = it->second;
    Arch& a = mArch[id];
    if (a.type != type || a.period != period || a.hgrid != hardGrid || a.hres != highRes) {
        // Values of the old settings stay in their own segment.
        if (a.open.n) {
            mMemBytes += 24;
            a.flight.push_back(std::move(a.open));
            a.open = Seg();
        }
        a.type = type;
        a.period = period > 0 ? period : 1000000;
        a.hgrid = hardGrid;
        a.hres = highRes;
        a.dirty = true;
    }
    return id;
}

void ArchiveStore::setMaxAge(int id, int64_t us) {
    std::lock_guard<std::mutex> lk(mMx);
    if (id <= 0 || size_t(id) >= mArch.size()) return;
    if (us < 0) us = 0;
    if (mArch[id].maxAge != us) {
        mArch[id].maxAge = us;
        mArch[id].dirty = true;
    }
}

int64_t ArchiveStore::maxAge(int id) const {
    std::lock_guard<std::mutex> lk(mMx);
    if (id <= 0 || size_t(id) >= mArch.size()) return 0;
    return mArch[id].maxAge > 0 ? mArch[id].maxAge : mOpt.defMaxAge;
}

bool ArchiveStore::present(const std::string& name) const {
    std::lock_guard<std::mutex> lk(mMx);
    return mByName.count(name);
}

void ArchiveStore::put(int id, const TVariant& v, int64_t tm) {
    std::lock_guard<std::mutex> lk(mMx);
    if (id <= 0 || size_t(id) >= mArch.size()) return;
    if (mMemBytes > mOpt.memLimit) {
        // The writes have failed for long: newer values are not taken rather than memory run out.
        mDropped++;
        return;
    }
    putLocked(mArch[id], id, v, tm, true);
}

void ArchiveStore::putLocked(Arch& a, int id, const TVariant& v, int64_t tm, bool journal) {
    Seg& s = a.open;
    size_t before = s.data.size();
    if (a.hgrid && a.lastTm != INT64_MIN && tm <= a.lastTm) {
        // The same grid cell (or an older one): the value replaces the cell's last one.
        tm = a.lastTm;
        if (s.n && s.maxTm == tm && s.prevTm == tm) {
            s.data.resize(s.lastOff);
            s.prevTm = s.beforeLast;
            s.n--;
        }
    }
    if (!s.n) {
        int64_t unit = a.hgrid ? a.period : (a.hres ? 1 : 1000000);
        if (unit <= 0 || tm % unit) unit = 1;
        s.unit = unit;
        s.base = s.prevTm = s.minTm = s.maxTm = tm;
    } else if ((tm - s.prevTm) % s.unit) {
        // Off the segment's unit (settings changed under it): a new segment.
        mMemBytes += 24;
        a.flight.push_back(std::move(s));
        s = Seg();
        putLocked(a, id, v, tm, journal);
        return;
    }
    s.lastOff = s.data.size();
    putZig(s.data, (tm - s.prevTm) / s.unit);
    putValue(s.data, v);
    s.beforeLast = s.prevTm;
    s.prevTm = tm;
    s.minTm = std::min(s.minTm, tm);
    s.maxTm = std::max(s.maxTm, tm);
    s.n++;
    a.lastTm = std::max(a.lastTm, tm);
    mMemBytes += s.data.size() - std::min(before, s.data.size());
    if (journal) {
        size_t jb = mJrn.size();
        putVarint(mJrn, uint64_t(id));
        putZig(mJrn, tm);
        putValue(mJrn, v);
        mMemBytes += mJrn.size() - jb;
    }
}

void ArchiveStore::encodeSeg(const Seg& s, std::string& out) {
    putVarint(out, uint64_t(s.unit));
    putZig(out, s.base);
    putVarint(out, s.n);
    out += s.data;
}

void ArchiveStore::decodeBlob(const std::string& blob, TFld::Type type, std::vector<ArchVal>& out,
                              int64_t beg, int64_t end) {
    Reader r{reinterpret_cast<const unsigned char*>(blob.data()),
             reinterpret_cast<const unsigned char*>(blob.data()) + blob.size()};
    while (r.p < r.e && !r.bad) {
        int64_t unit = int64_t(r.varint());
        int64_t tm = r.zig();
        uint64_t n = r.varint();
        if (r.bad || unit <= 0) return;
        for (uint64_t i = 0; i < n && !r.bad; i++) {
            tm += r.zig() * unit;
            TVariant v = getValue(r, type);
            if (r.bad) return;
            if (tm >= beg && tm <= end) out.push_back({tm, std::move(v)});
        }
    }
}

std::vector<std::pair<int, ArchiveStore::Arch>> ArchiveStore::takeDirtyRows() {
    std::vector<std::pair<int, Arch>> rows;
    for (size_t id = 1; id < mArch.size(); id++) {
        Arch& a = mArch[id];
        if (!a.dirty || a.name.empty()) continue;
        Arch c;
        c.name = a.name;
        c.type = a.type;
        c.period = a.period;
        c.hgrid = a.hgrid;
        c.hres = a.hres;
        c.maxAge = a.maxAge;
        c.span = a.span;
        rows.emplace_back(int(id), std::move(c));
        a.dirty = false;
    }
    return rows;
}

void ArchiveStore::writeRows(const std::vector<std::pair<int, Arch>>& rows) {
    if (rows.empty()) return;
    Stmt st(
        mDb,
        "INSERT INTO arch(id, name, type, period, hgrid, hres, maxage, span) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"
        " ON CONFLICT(id) DO UPDATE SET type=?3, period=?4, hgrid=?5, hres=?6, maxage=?7,"
        " span=max(span, ?8)");
    for (auto& r : rows)
        st.i(1, r.first)
            .t(2, r.second.name)
            .i(3, r.second.type)
            .i(4, r.second.period)
            .i(5, r.second.hgrid)
            .i(6, r.second.hres)
            .i(7, r.second.maxAge)
            .i(8, r.second.span)
            .run();
}

void ArchiveStore::writeFailed(const char* what, const std::string& err) {
    sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!mFailing && Mess)
        Mess->put(kCat, TMess::Error,
                  "%s of the archive '%s' failed: %s. Acquisition goes on; the values are kept in memory and "
                  "written when the archive can take them again.",
                  what, mFile.c_str(), err.c_str());
    mFailing = true;
}

void ArchiveStore::writeDone() {
    if (mFailing && Mess) Mess->put(kCat, TMess::Notice, "The archive '%s' is written again.", mFile.c_str());
    mFailing = false;
    int64_t dropped;
    {
        std::lock_guard<std::mutex> lk(mMx);
        dropped = mDropped - mDroppedReported;
        mDroppedReported = mDropped;
    }
    if (dropped > 0 && Mess)
        Mess->put(kCat, TMess::Error,
                  "%lld value(s) were not archived while the archive could not be written.",
                  (long long)dropped);
}

bool ArchiveStore::writeJournal() {
    std::string buf;
    std::vector<std::pair<int, Arch>> rows;
    {
        std::lock_guard<std::mutex> lk(mMx);
        if (mJrn.empty() && !std::any_of(mArch.begin(), mArch.end(),
                                         [](const Arch& a) { return a.dirty && !a.name.empty(); }))
            return true;
        buf.swap(mJrn);
        rows = takeDirtyRows();
    }
    try {
        exec(mDb, "BEGIN IMMEDIATE");
        writeRows(rows);
        if (!buf.empty()) Stmt(mDb, "INSERT INTO jrn(data) VALUES(?1)").b(1, buf).run();
        exec(mDb, "COMMIT");
    } catch (TError& e) {
        writeFailed("Writing the journal", e.mess);
        std::lock_guard<std::mutex> lk(mMx);
        // Back in front of what came since, for the next try.
        mJrn.insert(0, buf);
        for (auto& r : rows) mArch[r.first].dirty = true;
        return false;
    }
    std::lock_guard<std::mutex> lk(mMx);
    mMemBytes -= std::min(mMemBytes, buf.size());
    return true;
}

bool ArchiveStore::writeBlocks() {
    // Everything in memory goes into blocks; the journal then holds nothing that is needed.
    // Under the lock the segments are only counted; they are encoded outside it, so that an
    // acquisition task's put never waits for the encoding.
    struct Blk {
        int id;
        std::vector<const Seg*> segs;
        int64_t beg = INT64_MAX, end = INT64_MIN, n = 0;
        std::string data;
    };
    std::vector<Blk> blks;
    std::vector<std::pair<int, Arch>> rows;
    size_t jrnBytes = 0;
    {
        std::lock_guard<std::mutex> lk(mMx);
        for (size_t id = 1; id < mArch.size(); id++) {
            Arch& a = mArch[id];
            if (a.open.n) {
                a.flight.push_back(std::move(a.open));
                a.open = Seg();
            }
            if (a.flight.empty()) continue;
            Blk b;
            b.id = int(id);
            for (const Seg& s : a.flight) b.segs.push_back(&s);
            blks.push_back(std::move(b));
        }
        jrnBytes = mJrn.size();
        mJrn.clear();
    }
    for (Blk& b : blks)
        for (const Seg* s : b.segs) {
            b.beg = std::min(b.beg, s->minTm);
            b.end = std::max(b.end, s->maxTm);
            b.n += s->n;
            encodeSeg(*s, b.data);
        }
    {
        std::lock_guard<std::mutex> lk(mMx);
        for (Blk& b : blks)
            if (b.end - b.beg > mArch[b.id].span) {
                mArch[b.id].span = b.end - b.beg;
                mArch[b.id].dirty = true;
            }
        rows = takeDirtyRows();
    }
    if (blks.empty() && rows.empty() && !jrnBytes && !mFailing) return true;
    try {
        exec(mDb, "BEGIN IMMEDIATE");
        writeRows(rows);
        {
            Stmt st(mDb, "INSERT INTO blk(arch, beg, end, n, data) VALUES(?1,?2,?3,?4,?5)");
            for (Blk& b : blks) st.i(1, b.id).i(2, b.beg).i(3, b.end).i(4, b.n).b(5, b.data).run();
        }
        exec(mDb, "DELETE FROM jrn");
        std::unique_lock<std::shared_mutex> cl(mCommitMx);
        exec(mDb, "COMMIT");
        // Only the segments written go; those closed since stay for the next write.
        std::lock_guard<std::mutex> lk(mMx);
        size_t freed = jrnBytes;
        for (Blk& b : blks) {
            std::deque<Seg>& fl = mArch[b.id].flight;
            for (size_t i = 0; i < b.segs.size(); i++) freed += fl[i].data.size() + 24;
            fl.erase(fl.begin(), fl.begin() + b.segs.size());
        }
        mMemBytes -= std::min(mMemBytes, freed);
    } catch (TError& e) {
        writeFailed("Writing blocks", e.mess);
        std::lock_guard<std::mutex> lk(mMx);
        for (auto& r : rows) mArch[r.first].dirty = true;
        // The journal bytes are gone from memory but their values are in the blocks still held.
        mMemBytes -= std::min(mMemBytes, jrnBytes);
        return false;
    }
    return true;
}

bool ArchiveStore::flush(bool blocks) {
    std::lock_guard<std::mutex> wl(mWriteMx);
    // While writes fail the blocks are tried every time: they hold everything the journal lost.
    bool ok = (blocks || mFailing) ? writeBlocks() : writeJournal();
    if (ok) writeDone();
    return ok;
}

int64_t ArchiveStore::usedBytes() {
    std::lock_guard<std::mutex> wl(mWriteMx);
    try {
        Stmt a(mDb, "PRAGMA page_count"), b(mDb, "PRAGMA freelist_count"), c(mDb, "PRAGMA page_size");
        a.step();
        b.step();
        c.step();
        return (a.col(0) - b.col(0)) * c.col(0);
    } catch (TError&) {
        return 0;
    }
}

void ArchiveStore::setMaxSize(int64_t bytes) {
    std::lock_guard<std::mutex> lk(mMx);
    mOpt.maxSize = bytes;
}

bool ArchiveStore::retentionStep() {
    int64_t now = TSYS::curTime(), maxSize;
    // Age: up to 256 archives a step, round the archives in turn.
    std::vector<std::pair<int, int64_t>> cuts;
    {
        std::lock_guard<std::mutex> lk(mMx);
        maxSize = mOpt.maxSize;
        for (size_t k = 0; k < 256 && mArch.size() > 1; k++) {
            if (mRetCursor >= mArch.size()) mRetCursor = 1;
            Arch& a = mArch[mRetCursor];
            if (!a.name.empty())
                cuts.emplace_back(int(mRetCursor), now - (a.maxAge > 0 ? a.maxAge : mOpt.defMaxAge));
            mRetCursor++;
        }
    }
    int64_t used = maxSize > 0 ? usedBytes() : 0;
    std::lock_guard<std::mutex> wl(mWriteMx);
    bool did = false;
    try {
        exec(mDb, "BEGIN IMMEDIATE");
        {
            Stmt st(mDb,
                    "DELETE FROM blk WHERE id IN (SELECT id FROM blk WHERE arch=?1 AND beg<?2 AND end<?2 "
                    "LIMIT 200)");
            for (auto& c : cuts) {
                st.i(1, c.first).i(2, c.second).run();
                did |= sqlite3_changes(mDb) > 0;
            }
        }
        if (maxSize > 0 && used > maxSize) {
            // The oldest blocks first: blocks are numbered in the order they were written.
            Stmt(mDb, "DELETE FROM blk WHERE id IN (SELECT id FROM blk ORDER BY id LIMIT 64)").run();
            did |= sqlite3_changes(mDb) > 0;
        }
        exec(mDb, "COMMIT");
        if (did) exec(mDb, "PRAGMA incremental_vacuum(256)");
    } catch (TError& e) {
        writeFailed("Removing old values", e.mess);
        return false;
    }
    return did;
}

void ArchiveStore::writerLoop() {
    using clk = std::chrono::steady_clock;
    auto nextBlocks = clk::now() + std::chrono::microseconds(mOpt.compactUs);
    while (true) {
        {
            std::unique_lock<std::mutex> lk(mWakeMx);
            mWake.wait_for(lk, std::chrono::microseconds(mOpt.flushUs), [this] { return mStop; });
            if (mStop) return;
        }
        bool blocks = clk::now() >= nextBlocks;
        {
            std::lock_guard<std::mutex> lk(mMx);
            // Much in memory: into blocks early (a busy station, or writes that failed).
            blocks = blocks || mMemBytes > mOpt.memLimit / 4;
        }
        if (flush(blocks) && blocks) nextBlocks = clk::now() + std::chrono::microseconds(mOpt.compactUs);
        for (int i = 0; i < 8 && retentionStep(); i++) {
            std::lock_guard<std::mutex> lk(mWakeMx);
            if (mStop) return;
        }
    }
}

bool ArchiveStore::read(const std::string& name, int64_t beg, int64_t end, std::vector<ArchVal>& out,
                        TFld::Type* type) {
    out.clear();
    std::shared_lock<std::shared_mutex> cl(mCommitMx);
    int id;
    TFld::Type tp;
    bool hgrid;
    int64_t span, ageCut;
    std::string mem;
    {
        std::lock_guard<std::mutex> lk(mMx);
        auto it = mByName.find(name);
        if (it == mByName.end()) return false;
        id = it->second;
        Arch& a = mArch[id];
        tp = a.type;
        hgrid = a.hgrid;
        span = a.span;
        ageCut = TSYS::curTime() - (a.maxAge > 0 ? a.maxAge : mOpt.defMaxAge);
        for (const Seg& s : a.flight)
            if (s.maxTm >= beg && s.minTm <= end) encodeSeg(s, mem);
        if (a.open.n && a.open.maxTm >= beg && a.open.minTm <= end) encodeSeg(a.open, mem);
    }
    if (type) *type = tp;
    beg = std::max(beg, ageCut);
    if (beg > end) return true;
    {
        std::lock_guard<std::mutex> rl(mReadMx);
        Stmt st(mRdb,
                "SELECT n, data FROM blk WHERE arch=?1 AND beg>=?2 AND beg<=?3 AND end>=?4 ORDER BY beg");
        st.i(1, id).i(2, beg > INT64_MIN + span ? beg - span : INT64_MIN).i(3, end).i(4, beg);
        while (st.step()) {
            if (out.capacity() < out.size() + size_t(st.col(0)))
                out.reserve(2 * (out.size() + size_t(st.col(0))));
            decodeBlob(st.text(1), tp, out, beg, end);
        }
    }
    decodeBlob(mem, tp, out, beg, end);
    // Values arrive in time order but for a module that writes an older time now and then.
    auto byTime = [](const ArchVal& a, const ArchVal& b) { return a.tm < b.tm; };
    if (!std::is_sorted(out.begin(), out.end(), byTime)) std::stable_sort(out.begin(), out.end(), byTime);
    if (hgrid) {
        // One value a cell: the later write of a cell wins.
        size_t w = 0;
        for (size_t i = 0; i < out.size(); i++) {
            if (w && out[w - 1].tm == out[i].tm)
                out[w - 1] = std::move(out[i]);
            else if (w++ != i)
                out[w - 1] = std::move(out[i]);
        }
        out.resize(w);
    }
    return true;
}

ArchiveStore::Stats ArchiveStore::stats() const {
    Stats s;
    {
        std::lock_guard<std::mutex> lk(mMx);
        s.archives = mByName.size();
        s.memBytes = mMemBytes;
        s.dropped = mDropped;
    }
    return s;
}

void ArchiveStore::TEST_setMaxPages(int64_t pages) {
    std::lock_guard<std::mutex> wl(mWriteMx);
    std::string sql = "PRAGMA max_page_count=" + std::to_string(pages > 0 ? pages : 1073741823);
    exec(mDb, sql.c_str());
}

// ---- Aggregation ----

int64_t archStepAlign(int64_t tm, int64_t step) {
    const int64_t kSec = 1000000, kDay = 86400 * kSec;
    if (step <= 0) return tm;
    auto floorTo = [](int64_t v, int64_t base, int64_t st) {
        int64_t d = v - base, q = d / st;
        if (d % st < 0) q--;
        return base + q * st;
    };
    if (kDay % step) return floorTo(tm, 0, step);
    int64_t sec = tm / kSec;
    if (tm % kSec < 0) sec--;
    time_t t = time_t(sec);
    struct tm b {};
    localtime_r(&t, &b);
    b.tm_hour = b.tm_min = b.tm_sec = 0;
    b.tm_isdst = -1;
    time_t mid = mktime(&b);
    // A day that begins inside a clock change has no 00:00; its first step starts at the day's
    // first moment, which is never after tm.
    if (mid == time_t(-1) || int64_t(mid) > sec) return floorTo(tm, 0, step);
    return floorTo(tm, int64_t(mid) * kSec, step);
}

std::vector<ArchStep> archAggregate(const std::vector<ArchVal>& vals, int64_t beg, int64_t end, int64_t step,
                                    bool numeric) {
    std::vector<ArchStep> out;
    if (step <= 0 || end < beg) return out;
    size_t n = size_t((end - beg) / step) + 1;
    out.resize(n);
    for (size_t i = 0; i < n; i++) out[i].tm = beg + int64_t(i) * step;
    for (const ArchVal& v : vals) {
        if (v.tm < beg || v.tm > end || v.v.isEVal()) continue;
        ArchStep& s = out[size_t((v.tm - beg) / step)];
        if (numeric) {
            double d = v.v.getR();
            if (!s.n || d < s.min) s.min = d;
            if (!s.n || d > s.max) s.max = d;
            s.sum += d;
        }
        s.last = v.v;
        s.n++;
    }
    return out;
}

// ---- The operator's switches ----

namespace {
std::mutex gCfgMx;  // guards gCfg
std::map<std::string, ArchCfg> gCfg;
const char* kCfgTable = "ArchAttr";
}  // namespace

void archCfgLoad() {
    std::map<std::string, ArchCfg> m;
    StationStore* st = StationStore::get();
    if (st)
        for (StationStore::Row& r : st->loadRecords(kCfgTable)) {
            ArchCfg c;
            c.on = r["ARCH"].isNull() ? -1 : int(r["ARCH"].getI());
            c.ageDays = r["MAXAGE"].isNull() ? 0 : r["MAXAGE"].getR();
            m[r["ID"].getS()] = c;
        }
    std::lock_guard<std::mutex> lk(gCfgMx);
    gCfg.swap(m);
}

ArchCfg archCfgGet(const std::string& attrPath) {
    std::lock_guard<std::mutex> lk(gCfgMx);
    auto it = gCfg.find(attrPath);
    return it == gCfg.end() ? ArchCfg() : it->second;
}

void archCfgSet(const std::string& attrPath, const ArchCfg& cfg) {
    StationStore* st = StationStore::get();
    if (st) {
        st->exec(std::string("CREATE TABLE IF NOT EXISTS ") + StationStore::quoteIdent(kCfgTable) +
                 " (ID TEXT NOT NULL PRIMARY KEY, ARCH INTEGER, MAXAGE REAL)");
        st->exec(std::string("INSERT INTO ") + StationStore::quoteIdent(kCfgTable) +
                     " (ID, ARCH, MAXAGE) VALUES (?, ?, ?) ON CONFLICT(ID) DO UPDATE SET ARCH=excluded.ARCH,"
                     " MAXAGE=excluded.MAXAGE",
                 {TVariant(attrPath), TVariant(cfg.on), TVariant(cfg.ageDays)});
    }
    std::lock_guard<std::mutex> lk(gCfgMx);
    gCfg[attrPath] = cfg;
}

}  // namespace OSCADA
