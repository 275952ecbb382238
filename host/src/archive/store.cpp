// The archive store over SQLite: opening the file (lock, schema, recovery of a journal left by a
// crash), registering archives, taking values into memory, and writing the journal and blocks.
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

#include "archive.h"
#include "db.h"
#include "encoding.h"
#include "hostint.h"

namespace OSCADA {

using namespace archdb;
using namespace archenc;

namespace {

ArchiveStore* gArch = nullptr;

// Values freed by a write of blocks past which their memory is given back (see writeBlocks).
constexpr size_t kTrimBytes = 1u << 20;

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

uint32_t ArchiveStore::blockSum(const void* p, size_t n) {
    return uint32_t(crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(p), uInt(n)));
}

void ArchiveStore::ArchTable::emplace_back() {
    if (mSize == mChunks.size() * kChunk) mChunks.push_back(std::make_unique<Arch[]>(kChunk));
    mSize++;
}

void ArchiveStore::ArchTable::resize(size_t n) {
    while (mSize < n) emplace_back();
    for (; mSize > n; mSize--) (*this)[mSize - 1] = Arch();
}

void ArchiveStore::ArchTable::clear() {
    mChunks.clear();
    mSize = 0;
}

std::string_view ArchiveStore::Names::add(std::string_view name) {
    constexpr size_t kChunk = 16 << 10;
    if (name.empty()) return std::string_view();
    if (name.size() > mLeft) {
        // A name longer than a chunk gets one of its own; the rest of the current chunk stays
        // for the names after it.
        if (name.size() > kChunk) {
            mChunks.push_back(std::make_unique<char[]>(name.size()));
            memcpy(mChunks.back().get(), name.data(), name.size());
            return std::string_view(mChunks.back().get(), name.size());
        }
        mChunks.push_back(std::make_unique<char[]>(kChunk));
        mAt = mChunks.back().get();
        mLeft = kChunk;
    }
    memcpy(mAt, name.data(), name.size());
    std::string_view v(mAt, name.size());
    mAt += name.size();
    mLeft -= name.size();
    return v;
}

void ArchiveStore::Names::clear() {
    mChunks.clear();
    mAt = nullptr;
    mLeft = 0;
}

int64_t ArchiveStore::spanBound(int64_t span) {
    int64_t b = 1000000;
    while (b < span && b <= INT64_MAX / 2) b *= 2;
    return std::max(b, span);
}

void ArchiveStore::pushBack(SegList& l, Seg&& s) {
    auto at = l.before_begin();
    for (auto n = l.begin(); n != l.end(); ++n) at = n;
    l.insert_after(at, std::move(s));
}

int ArchiveStore::NameIndex::find(std::string_view name, const ArchTable& arch) const {
    bool found = false;
    size_t at = slotOf(name, arch, found);
    return found ? mSlots[at] : -1;
}

size_t ArchiveStore::NameIndex::slotOf(std::string_view name, const ArchTable& arch, bool& found) const {
    found = false;
    if (mSlots.empty()) return size_t(-1);
    size_t mask = mSlots.size() - 1, at = std::hash<std::string_view>()(name) & mask, freeAt = size_t(-1);
    for (;; at = (at + 1) & mask) {
        int32_t id = mSlots[at];
        if (id == 0) return freeAt != size_t(-1) ? freeAt : at;
        if (id < 0) {
            if (freeAt == size_t(-1)) freeAt = at;
        } else if (arch[size_t(id)].name == name) {
            found = true;
            return at;
        }
    }
}

void ArchiveStore::NameIndex::insert(int id, const ArchTable& arch) {
    // At most half the slots taken (deleted ones count): a lookup then probes a slot or two.
    if ((mUsed + mDeleted + 1) * 2 > mSlots.size())
        rehash(std::max<size_t>(16, (mUsed + 1) * 4 > mSlots.size() ? mSlots.size() * 2 : mSlots.size()), arch);
    bool found = false;
    size_t at = slotOf(arch[size_t(id)].name, arch, found);
    if (!found) {
        if (mSlots[at] < 0) mDeleted--;
        mUsed++;
    }
    mSlots[at] = id;
}

void ArchiveStore::NameIndex::erase(std::string_view name, const ArchTable& arch) {
    bool found = false;
    size_t at = slotOf(name, arch, found);
    if (!found) return;
    mSlots[at] = -1;
    mUsed--;
    mDeleted++;
}

void ArchiveStore::NameIndex::clear() {
    mSlots.clear();
    mUsed = mDeleted = 0;
}

void ArchiveStore::NameIndex::rehash(size_t slots, const ArchTable& arch) {
    std::vector<int32_t> old;
    old.swap(mSlots);
    mSlots.assign(slots, 0);
    mUsed = mDeleted = 0;
    for (int32_t id : old)
        if (id > 0) {
            bool found = false;
            size_t at = slotOf(arch[size_t(id)].name, arch, found);
            mSlots[at] = id;
            mUsed++;
        }
}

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
    if (mOpt.readOnly) mOpt.writer = false;
    try {
        openChecked();
    } catch (TError& e) {
        closeDb();
        if (!mOpt.replaceDamaged || mOpt.readOnly || !isDamage(e.cod)) throw;
        // Kept for whoever wants to look into it; the station archives into a new file.
        std::string aside = mFile;
        try {
            moveAside();
            aside = mMovedTo;
            openChecked();
        } catch (...) {
            closeDb();
            throw;
        }
        if (Mess)
            Mess->put(kCat, TMess::Error,
                      "The archive '%s' is damaged (%s): it is kept as '%s' and a new archive is started.",
                      mFile.c_str(), e.mess.c_str(), aside.c_str());
    }
    if (mOpt.writer) mWriter = std::thread([this] { writerLoop(); });
}

void ArchiveStore::openChecked() {
    mByName.clear();
    mArch.clear();
    mNames.clear();
    mArch.resize(1);
    mRetDue = decltype(mRetDue)();
    mJrn.clear();
    mMemBytes = 0;
    openDb();
    recover();
}

void ArchiveStore::closeDb() {
    {
        std::lock_guard<std::mutex> rl(mReadMx);
        for (sqlite3* r : mReaders) sqlite3_close(r);
        mReaders.clear();
    }
    sqlite3_close(mDb);
    mDb = nullptr;
    if (mLockFd >= 0) close(mLockFd);
    mLockFd = -1;
}

void ArchiveStore::moveAside() {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm b {};
    localtime_r(&now, &b);
    strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &b);
    std::string to = mFile + ".damaged-" + stamp;
    struct stat sb;
    for (int k = 2; lstat(to.c_str(), &sb) == 0; k++)
        to = mFile + ".damaged-" + stamp + "-" + std::to_string(k);
    if (rename(mFile.c_str(), to.c_str()) != 0)
        throw TError(kCat, "The archive '%s' is damaged and cannot be moved aside: %s", mFile.c_str(),
                     strerror(errno));
    // SQLite's side files belong to the damaged file.
    for (const char* side : {"-wal", "-shm", "-journal"})
        if (rename((mFile + side).c_str(), (to + side).c_str()) != 0 && errno != ENOENT)
            unlink((mFile + side).c_str());
    mMovedTo = to;
}

ArchiveStore::~ArchiveStore() {
    {
        std::lock_guard<std::mutex> lk(mWakeMx);
        mStop = true;
    }
    mWake.notify_all();
    if (mWriter.joinable()) mWriter.join();
    if (!mOpt.readOnly) flush(true);
    if (gArch == this) gArch = nullptr;
    closeDb();
}

sqlite3* ArchiveStore::takeReader() {
    {
        std::lock_guard<std::mutex> rl(mReadMx);
        if (!mReaders.empty()) {
            sqlite3* db = mReaders.back();
            mReaders.pop_back();
            return db;
        }
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(mFile.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string m = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw TError(rc, kCat, "Cannot read the archive '%s': %s", mFile.c_str(), m.c_str());
    }
    sqlite3_busy_timeout(db, 10000);
    return db;
}

void ArchiveStore::giveReader(sqlite3* db) {
    if (!db) return;
    // Idle connections beyond a few are closed: each holds its own page cache.
    std::lock_guard<std::mutex> rl(mReadMx);
    if (mReaders.size() < 8)
        mReaders.push_back(db);
    else
        sqlite3_close(db);
}

void ArchiveStore::exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string m = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        throw TError(sqlite3_errcode(db), kCat, "%s", m.c_str());
    }
}

void ArchiveStore::openDb() {
    if (mOpt.readOnly) {
        // A stopped station's file: no lock of our own (SQLite's locks keep a read consistent),
        // nothing created, nothing written.
        struct stat sb;
        if (stat(mFile.c_str(), &sb) != 0)
            throw TError(kCat, "Cannot open the archive '%s': %s", mFile.c_str(), strerror(errno));
        mDb = takeReader();
        try {
            Stmt(mDb, "SELECT count(*) FROM arch").step();
        } catch (TError& e) {
            throw TError(e.cod, kCat, "'%s' is not a usable archive: %s", mFile.c_str(), e.mess.c_str());
        }
        Stmt st(mDb, "SELECT v FROM meta WHERE k='gen'");
        mGen = mTakes = st.step() ? st.col(0) : 0;
        return;
    }
    mLockFd = lockArchiveFile(mFile);
    int rc = sqlite3_open_v2(mFile.c_str(), &mDb,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string m = mDb ? sqlite3_errmsg(mDb) : sqlite3_errstr(rc);
        sqlite3_close(mDb);
        mDb = nullptr;
        throw TError(rc, kCat, "Cannot open the archive '%s': %s", mFile.c_str(), m.c_str());
    }
    sqlite3_busy_timeout(mDb, 10000);
    try {
        // Damage anywhere in the file (garbage pages, a file cut short) shows here, at the
        // start and before anything is written to it, rather than as failing writes later.
        {
            Stmt chk(mDb, "PRAGMA quick_check(1)");
            if (chk.step() && chk.text(0) != "ok")
                throw TError(SQLITE_CORRUPT, kCat, "%s", chk.text(0).c_str());
        }
        // Free pages are given back to the file in small steps (retention by size), and the
        // journal of SQLite is a write-ahead log so that reads never wait for a write.
        exec(
            mDb,
            "PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
            "CREATE TABLE IF NOT EXISTS arch(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, type INTEGER,"
            " period INTEGER, hgrid INTEGER, hres INTEGER, maxage INTEGER, span INTEGER);"
            "CREATE TABLE IF NOT EXISTS blk(id INTEGER PRIMARY KEY, arch INTEGER NOT NULL, beg INTEGER NOT "
            "NULL,"
            " end INTEGER NOT NULL, n INTEGER NOT NULL, data BLOB NOT NULL, sum INTEGER);"
            "CREATE INDEX IF NOT EXISTS blk_arch ON blk(arch, beg);"
            "CREATE TABLE IF NOT EXISTS jrn(seq INTEGER PRIMARY KEY, data BLOB NOT NULL);"
            "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER);");
        Stmt ver(mDb, "PRAGMA user_version");
        if (ver.step() && ver.col(0) < 2) {
            // The first format: its blocks have no checksum column yet.
            bool has = false;
            Stmt cols(mDb, "PRAGMA table_info(blk)");
            while (cols.step()) has = has || cols.text(1) == "sum";
            if (!has) exec(mDb, "ALTER TABLE blk ADD COLUMN sum INTEGER");
            exec(mDb, "PRAGMA user_version=2");
        }
        Stmt g(mDb, "SELECT v FROM meta WHERE k='gen'");
        mGen = mTakes = g.step() ? g.col(0) : 0;
    } catch (TError& e) {
        throw TError(e.cod, kCat, "'%s' is not a usable archive: %s", mFile.c_str(), e.mess.c_str());
    }
}

// Takes one arch row (name, type, period, hgrid, hres, maxage, span from column `c` on) as
// archive `id`; mMx is held or the store is not yet shared.
void ArchiveStore::loadArchRow(Stmt& st, int c, int id) {
    Arch& a = mArch[size_t(id)];
    if (!a.name.empty()) mByName.erase(a.name, mArch);  // its key is the name about to change
    a.name = mNames.add(st.text(c));
    int tp = int(st.col(c + 1));
    a.type = tp == TFld::Boolean || tp == TFld::Integer || tp == TFld::Real || tp == TFld::String
                 ? TFld::Type(tp)
                 : TFld::Real;
    a.period = st.col(c + 2) > 0 ? st.col(c + 2) : 1000000;
    a.hgrid = st.col(c + 3);
    a.hres = st.col(c + 4);
    a.maxAge = st.col(c + 5);
    a.span = std::max<int64_t>(0, st.col(c + 6));
    a.dirty = false;
    mByName.insert(id, mArch);
    // Its blocks' times are looked up by retention, once, a few archives at a time.
    a.oldest = INT64_MIN;
    retentionDue(id);
}

void ArchiveStore::recover() {
    // Archives are numbered from 1 without holes; a number far past the count of rows is damage
    // (the table is sized by the largest number), and such a row is numbered anew, its blocks
    // with it, so that its values stay readable and its name stays its own.
    std::map<int64_t, int64_t> renumber;
    {
        Stmt cnt(mDb, "SELECT count(*), coalesce(max(id), 0) FROM arch");
        cnt.step();
        const int64_t rows = cnt.col(0), limit = rows + 1024;
        Stmt st(mDb, "SELECT id, name, type, period, hgrid, hres, maxage, span FROM arch ORDER BY id");
        std::vector<std::pair<int64_t, std::string>> odd;
        std::lock_guard<std::mutex> lk(mMx);
        while (st.step()) {
            int64_t id = st.col(0);
            if (id <= 0 || id > limit) {
                odd.emplace_back(id, st.text(1));
                continue;
            }
            if (size_t(id) >= mArch.size()) mArch.resize(size_t(id) + 1);
            loadArchRow(st, 1, int(id));
        }
        for (auto& o : odd) {
            int64_t to = int64_t(mArch.size());
            mArch.emplace_back();
            renumber[o.first] = to;
            if (Mess)
                Mess->put(kCat, TMess::Error,
                          "The archive '%s' holds the archive number %lld for '%s', which makes no sense for "
                          "%lld archive(s): it is numbered %lld instead.",
                          mFile.c_str(), (long long)o.first, o.second.c_str(), (long long)rows,
                          (long long)to);
        }
    }
    if (!renumber.empty() && !mOpt.readOnly) {
        exec(mDb, "BEGIN IMMEDIATE");
        try {
            Stmt ua(mDb, "UPDATE arch SET id=?1 WHERE id=?2"),
                ub(mDb, "UPDATE blk SET arch=?1 WHERE arch=?2");
            for (auto& r : renumber) {
                ua.i(1, r.second).i(2, r.first).run();
                ub.i(1, r.second).i(2, r.first).run();
            }
            exec(mDb, "COMMIT");
        } catch (...) {
            sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    if (!renumber.empty() && !mOpt.readOnly) {
        Stmt st(mDb, "SELECT name, type, period, hgrid, hres, maxage, span FROM arch WHERE id=?1");
        std::lock_guard<std::mutex> lk(mMx);
        for (auto& r : renumber) {
            st.i(1, r.second);
            if (st.step()) {
                loadArchRow(st, 0, int(r.second));
            }
            st.reset();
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
                auto rn = renumber.find(int64_t(id));
                if (rn != renumber.end()) id = uint64_t(rn->second);
                if (r.bad || id == 0 || id >= mArch.size() || mArch[id].name.empty()) break;
                TVariant v = getValue(r, mArch[id].type);
                if (r.bad) break;
                putLocked(mArch[id], int(id), v, tm, false);
                vals++;
            }
        }
    }
    if (rows && !mOpt.readOnly) {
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
    int id = mByName.find(name, mArch);
    if (id < 0) {
        id = int(mArch.size());
        mArch.emplace_back();
        mArch[id].name = mNames.add(name);
        mByName.insert(id, mArch);
        markDirty(id);
    }
    Arch& a = mArch[id];
    if (a.type != type || a.period != period || a.hgrid != hardGrid || a.hres != highRes) {
        // Values of the old settings stay in their own segment.
        if (a.open.n) {
            mMemBytes += 24;
            pushBack(a.flight, std::move(a.open));
            a.open = Seg();
        }
        a.type = type;
        a.period = period > 0 ? period : 1000000;
        a.hgrid = hardGrid;
        a.hres = highRes;
        markDirty(id);
    }
    return id;
}

void ArchiveStore::setMaxAge(int id, int64_t us) {
    std::lock_guard<std::mutex> lk(mMx);
    if (id <= 0 || size_t(id) >= mArch.size()) return;
    if (us < 0) us = 0;
    if (mArch[id].maxAge != us) {
        mArch[id].maxAge = us;
        markDirty(id);
        retentionDue(id);
    }
}

int64_t ArchiveStore::maxAge(int id) const {
    std::lock_guard<std::mutex> lk(mMx);
    if (id <= 0 || size_t(id) >= mArch.size()) return 0;
    return mArch[id].maxAge > 0 ? mArch[id].maxAge : mOpt.defMaxAge;
}

bool ArchiveStore::present(const std::string& name) const {
    std::lock_guard<std::mutex> lk(mMx);
    return mByName.find(name, mArch) >= 0;
}

void ArchiveStore::put(int id, const TVariant& v, int64_t tm) {
    std::lock_guard<std::mutex> lk(mMx);
    putChecked(id, v, tm);
}

void ArchiveStore::PutBatch::add(int id, const TVariant& v, int64_t tm) {
    Item it;
    it.id = id;
    it.tp = v.type();
    it.tm = tm;
    switch (it.tp) {
        case TVariant::Boolean: it.i = v.getB(); break;
        case TVariant::Integer: it.i = v.getI(); break;
        case TVariant::Real: it.r = v.getR(); break;
        case TVariant::String:
            it.i = int64_t(mTexts.size());
            mTexts.push_back(v.getS());
            break;
        default: it.i = 0; break;
    }
    mItems.push_back(it);
}

void ArchiveStore::PutBatch::clear() {
    mItems.clear();
    mTexts.clear();
}

TVariant ArchiveStore::PutBatch::value(const Item& it) const {
    switch (it.tp) {
        case TVariant::Boolean: return TVariant(char(it.i));  // keeps the EVAL marker
        case TVariant::Integer: return TVariant((long long)it.i);
        case TVariant::Real: return TVariant(it.r);
        case TVariant::String: return TVariant(mTexts[size_t(it.i)]);
        default: return TVariant();
    }
}

void ArchiveStore::put(const PutBatch& vals) {
    std::lock_guard<std::mutex> lk(mMx);
    for (const PutBatch::Item& it : vals.mItems) putChecked(it.id, vals.value(it), it.tm);
}

void ArchiveStore::putChecked(int id, const TVariant& v, int64_t tm) {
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
        if (journal) {
            if (a.flood++ == 0) mFloodIds.push_back(id);
            mFlooded++;
        }
        if (s.n && s.maxTm == tm && s.prevTm == tm) {
            s.data.truncate(s.lastOff);
            s.prevTm = s.beforeLast;
            s.n--;
        }
    } else if (!a.hgrid && !a.hres && a.winTm != INT64_MIN && tm >= a.winTm && tm - a.winTm < a.period) {
        // At most one value a period (of a second at least: such an archive keeps times to the
        // second): a sensor that floods the station with messages would otherwise fill the
        // disk. The later value replaces the period's (the newest state is what the history
        // should show), and the excess is counted. A high-resolution archive keeps every value.
        if (journal) {
            if (a.flood++ == 0) mFloodIds.push_back(id);
            mFlooded++;
        }
        if (s.n && s.prevTm >= a.winTm) {
            s.data.truncate(s.lastOff);
            s.prevTm = s.beforeLast;
            s.n--;
        }
    } else if (!a.hgrid && !a.hres && (a.winTm == INT64_MIN || tm >= a.winTm))
        a.winTm = tm;
    if (!s.n) {
        int64_t unit = a.hgrid ? a.period : (a.hres ? 1 : 1000000);
        if (unit <= 0 || tm % unit) unit = 1;
        s.unit = unit;
        s.base = s.prevTm = s.minTm = s.maxTm = tm;
    } else if ((tm - s.prevTm) % s.unit) {
        // Off the segment's unit (settings changed under it): a new segment.
        mMemBytes += 24;
        pushBack(a.flight, std::move(s));
        s = Seg();
        putLocked(a, id, v, tm, journal);
        return;
    }
    s.lastOff = uint32_t(s.data.size());
    mEntry.clear();
    putZig(mEntry, (tm - s.prevTm) / s.unit);
    putValue(mEntry, v);
    s.data.append(mEntry.data(), mEntry.size());
    if (mEntry.capacity() > 4096) std::string().swap(mEntry);  // a long text is not kept for good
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
        wakeWriter(INT64_MIN);
    }
}

void ArchiveStore::markDirty(int id) {
    Arch& a = mArch[id];
    if (a.dirty) return;
    a.dirty = true;
    mDirtyIds.push_back(id);
    wakeWriter(INT64_MIN);
}

std::vector<ArchiveStore::Row> ArchiveStore::takeDirtyRows() {
    std::vector<Row> rows;
    std::vector<int> ids;
    ids.swap(mDirtyIds);
    std::sort(ids.begin(), ids.end());  // rows in the order of their numbers, as before
    rows.reserve(ids.size());
    for (int id : ids) {
        Arch& a = mArch[id];
        if (!a.dirty || a.name.empty()) {
            a.dirty = false;
            continue;
        }
        rows.push_back(Row{id, a.name, a.type, a.period, a.maxAge, a.span, a.hgrid, a.hres});
        a.dirty = false;
    }
    return rows;
}

void ArchiveStore::writeRows(const std::vector<Row>& rows) {
    if (rows.empty()) return;
    Stmt st(
        mDb,
        "INSERT INTO arch(id, name, type, period, hgrid, hres, maxage, span) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"
        " ON CONFLICT(id) DO UPDATE SET type=?3, period=?4, hgrid=?5, hres=?6, maxage=?7,"
        " span=max(span, ?8)");
    for (const Row& r : rows)
        st.i(1, r.id)
            .t(2, r.name)
            .i(3, r.type)
            .i(4, r.period)
            .i(5, r.hgrid)
            .i(6, r.hres)
            .i(7, r.maxAge)
            .i(8, r.span)
            .run();
}

bool ArchiveStore::writeJournal() {
    std::string buf;
    std::vector<Row> rows;
    {
        std::lock_guard<std::mutex> lk(mMx);
        if (mJrn.empty() && mDirtyIds.empty()) return true;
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
        for (auto& r : rows) markDirty(r.id);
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
    // Every acquisition task's put waits while mMx is held: with hundreds of thousands of
    // archives the walks over all of them under it took a good part of a second. The take is
    // one walk without a block's own allocations; the walks after it let the lock go every
    // kWalkStep archives, and segments are freed outside it. The segments of a block are
    // `segs[first .. first + count)`.
    struct Blk {
        int id;
        size_t first = 0, count = 0;
        int64_t beg = INT64_MAX, end = INT64_MIN, n = 0;
    };
    constexpr size_t kWalkStep = 4096;
    std::vector<Blk> blks;
    std::vector<const Seg*> segs;
    std::vector<Row> rows;
    size_t jrnBytes = 0;
    int64_t take;
    {
        // Room for every archive known now (an archive added meanwhile may take one allocation);
        // a flight list node per archive with values is the one allocation left under the lock.
        size_t known;
        {
            std::lock_guard<std::mutex> lk(mMx);
            known = mArch.size();
        }
        blks.reserve(known + 64);
        segs.reserve(known + 64);
        std::lock_guard<std::mutex> lk(mMx);
        // Every segment this write holds is marked with the write's number as it is taken: a
        // reader whose snapshot has this write committed takes them from the file, others from
        // memory. The take is one step: a reader must never see a segment of this write unmarked
        // beside the write's number (it would read it twice once the write commits).
        take = ++mTakes;
        for (size_t id = 1; id < mArch.size(); id++) {
            Arch& a = mArch[id];
            if (a.open.n) {
                pushBack(a.flight, std::move(a.open));
                a.open = Seg();
            }
            if (a.flight.empty()) continue;
            Blk b;
            b.id = int(id);
            b.first = segs.size();
            for (Seg& s : a.flight) {
                s.gen = take;
                segs.push_back(&s);
            }
            b.count = segs.size() - b.first;
            blks.push_back(std::move(b));
        }
        jrnBytes = mJrn.size();
        mJrn.clear();
    }
    for (Blk& b : blks)
        for (size_t i = b.first; i < b.first + b.count; i++) {
            const Seg* s = segs[i];
            b.beg = std::min(b.beg, s->minTm);
            b.end = std::max(b.end, s->maxTm);
            b.n += s->n;
        }
    for (size_t from = 0; from < blks.size(); from += kWalkStep) {
        std::lock_guard<std::mutex> lk(mMx);
        for (size_t k = from; k < blks.size() && k < from + kWalkStep; k++) {
            Blk& b = blks[k];
            if (b.end - b.beg > mArch[b.id].span) {
                mArch[b.id].span = spanBound(b.end - b.beg);
                markDirty(b.id);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lk(mMx);
        rows = takeDirtyRows();
    }
    if (blks.empty() && rows.empty() && !jrnBytes && !mFailing) return true;
    try {
        exec(mDb, "BEGIN IMMEDIATE");
        writeRows(rows);
        {
            Stmt st(mDb, "INSERT INTO blk(arch, beg, end, n, data, sum) VALUES(?1,?2,?3,?4,?5,?6)");
            // Each block is encoded as it is inserted: one block's bytes at a time, not every
            // archive's at once (that much memory, freed at once, stayed with malloc).
            std::string data;
            for (Blk& b : blks) {
                data.clear();
                for (size_t i = b.first; i < b.first + b.count; i++) encodeSeg(*segs[i], data);
                st.i(1, b.id)
                    .i(2, b.beg)
                    .i(3, b.end)
                    .i(4, b.n)
                    .b(5, data)
                    .i(6, int64_t(blockSum(data.data(), data.size())))
                    .run();
            }
        }
        exec(mDb, "DELETE FROM jrn");
        Stmt(mDb, "INSERT INTO meta(k, v) VALUES('gen', ?1) ON CONFLICT(k) DO UPDATE SET v=excluded.v")
            .i(1, take)
            .run();
        exec(mDb, "COMMIT");
        // Only the segments written go; those closed since stay for the next write. From the
        // commit on, a reader takes the segments marked `take` from the file, so they may leave
        // memory in steps; they are moved out under the lock and freed outside it.
        {
            std::lock_guard<std::mutex> lk(mMx);
            mGen = take;
            mMemBytes -= std::min(mMemBytes, jrnBytes);
        }
        size_t freedAll = 0;
        for (size_t from = 0; from < blks.size(); from += kWalkStep) {
            SegList gone;
            std::lock_guard<std::mutex> lk(mMx);
            size_t freed = 0;
            for (size_t k = from; k < blks.size() && k < from + kWalkStep; k++) {
                Arch& a = mArch[blks[k].id];
                if (blks[k].end < a.oldest) {
                    a.oldest = blks[k].end;
                    retentionDue(blks[k].id);
                }
                SegList& fl = a.flight;
                for (size_t i = 0; i < blks[k].count; i++) {
                    freed += fl.front().data.size() + 24;
                    gone.splice_after(gone.before_begin(), fl, fl.before_begin());
                }
            }
            mMemBytes -= std::min(mMemBytes, freed);
            freedAll += freed;
            // `gone` is declared before the lock: it is freed after the lock is let go.
        }
        // The values just written were in small blocks all over the heap, and the next ones take
        // a while to fill it again: the whole pages among them go back to the system now rather
        // than stay with malloc (they were a good part of a running station's memory).
        if (freedAll >= kTrimBytes) malloc_trim(0);
    } catch (TError& e) {
        writeFailed("Writing blocks", e.mess);
        std::lock_guard<std::mutex> lk(mMx);
        for (auto& r : rows) markDirty(r.id);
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

void ArchiveStore::TEST_setMaxPages(int64_t pages) {
    std::lock_guard<std::mutex> wl(mWriteMx);
    std::string sql = "PRAGMA max_page_count=" + std::to_string(pages > 0 ? pages : 1073741823);
    exec(mDb, sql.c_str());
}

}  // namespace OSCADA
