// Reads of many archives from one snapshot: what memory holds of all of them is copied first,
// under one take of the lock, then one read transaction and one prepared query serve every
// archive in turn. Values come as read() gives them (oldest first; with the hard grid one value
// a cell, the later write winning).
#include <algorithm>

#include "archive.h"
#include "db.h"

namespace OSCADA {

using namespace archdb;

namespace {

// What one archive of a batch needs: its settings and the segments memory held when the batch
// began, each tagged with the write of blocks that took (or will take) it.
struct Want {
    int id = 0;
    TFld::Type type = TFld::Real;
    bool hgrid = false;
    int64_t beg = 0, end = 0, span = 0;
    std::vector<ArchMemSeg> mem;
};

}  // namespace

void ArchiveStore::readMany(const std::vector<Range>& ranges, const Visit& visit) {
    std::vector<Want> want(ranges.size());
    int64_t captured;
    {
        // Memory first, then the snapshot (as a cursor does): a segment written into blocks
        // meanwhile is in the snapshot, which the write's number tells.
        std::lock_guard<std::mutex> lk(mMx);
        captured = mTakes;
        int64_t now = TSYS::curTime();
        for (size_t i = 0; i < ranges.size(); i++) {
            int id = mByName.find(*ranges[i].name, mArch);
            if (id <= 0) continue;
            Want& w = want[i];
            w.id = id;
            const Arch& a = mArch[size_t(w.id)];
            w.type = a.type;
            w.hgrid = a.hgrid;
            w.span = a.span;
            w.beg = std::max(ranges[i].beg, now - (a.maxAge > 0 ? a.maxAge : mOpt.defMaxAge));
            w.end = ranges[i].end;
            if (w.beg > w.end) continue;
            captureMem(a, w.beg, w.end, captured, w.mem);
        }
    }
    sqlite3* reader = mOpt.readOnly ? nullptr : takeReader();
    sqlite3* db = reader ? reader : mDb;
    // The transaction ends and the connection goes back on every way out.
    struct Done {
        ArchiveStore* st;
        sqlite3* db;
        ~Done() {
            if (!db) return;
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            st->giveReader(db);
        }
    } done{this, reader};
    int64_t gen = beginRead(reader);
    Stmt q(db, "SELECT id, n, data, sum FROM blk WHERE arch=?1 AND beg>=?2 AND beg<=?3 AND end>=?4 ORDER BY beg");
    std::vector<ArchVal> vals;
    for (size_t i = 0; i < ranges.size(); i++) {
        const Want& w = want[i];
        vals.clear();
        if (w.id && w.beg <= w.end) {
            q.reset();
            q.i(1, w.id).i(2, w.beg > INT64_MIN + w.span ? w.beg - w.span : INT64_MIN).i(3, w.end).i(4, w.beg);
            while (q.step()) {
                size_t n;
                const unsigned char* p = q.blob(2, n);
                decodeBlock(q.col(0), w.id, p, n, !q.null(3), uint32_t(q.col(3)), w.type, vals, w.beg, w.end);
            }
            for (const auto& m : w.mem)
                if (m.tag > gen)
                    decodeBlob(reinterpret_cast<const unsigned char*>(m.bytes.data()), m.bytes.size(), w.type, vals,
                               w.beg, w.end);
            archInTimeOrder(vals, w.hgrid);
        }
        if (!visit(i, w.type, vals)) break;
    }
}

}  // namespace OSCADA
