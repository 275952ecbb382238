// Attributes and their archives.
#include <algorithm>
#include <charconv>
#include <climits>
#include <mutex>
#include <unordered_set>

#include "archive/archive.h"
#include "centrehook.h"
#include "hostint.h"
#include "i18n.h"

namespace OSCADA {

// ---- TVArchive ----

TVArchive::TVArchive(const std::string& id, size_t capacity)
    : mId(id), mCapacity(uint32_t(std::min<size_t>(capacity ? capacity : 1, UINT32_MAX))) {}

TVArchive::~TVArchive() = default;

namespace {

// The archives' locks (see TVArchive::archRes). Never destroyed: an archive may go at exit after
// the statics.
constexpr size_t kArchLocks = 64;
// All archives share these 64 locks, so two of them can land on the same one. A lock therefore
// protects an archive's fields but does not belong to it alone.
ResMtx* archLocks() {
    static ResMtx* locks = new ResMtx[kArchLocks];
    return locks;
}

// The attributes' units (see TVal::mUnit): a text is added once and stays. Never destroyed, as
// archLocks.
const std::string* unitText(const std::string& u) {
    static std::mutex* mx = new std::mutex;                                   // guards texts
    static std::unordered_set<std::string>* texts = new std::unordered_set<std::string>;  // nodes stay
    std::lock_guard<std::mutex> lk(*mx);
    // For a known text insert returns the element already there, so equal units share one pointer.
    // The nodes do not move when the set grows, so the pointer stays good after the mutex is
    // released.
    return &*texts->insert(u).first;
}

// The store an archive was attached to, while it is still the station's.
ArchiveStore* storeOf(int id) { return id > 0 ? ArchiveStore::get() : nullptr; }

// The writes of this thread's open WriteBatch: thread-local, so no lock. `depth` counts nested
// batches; `store` is the store the values were meant for (a different one at the end drops
// them: the station changed its store meanwhile); `centre` what a link to a centre gets, handed
// over in one call after the store has the values (kept only while an observer is installed).
struct PendingPuts {
    int depth = 0;
    ArchiveStore* store = nullptr;
    ArchiveStore::PutBatch vals;
    std::vector<ArchivedValue> centre;
};
thread_local PendingPuts tPending;

// Runs when the outermost batch ends, and from setVal when the store differs from the batch's. The
// store gets its values before the centre is told, so a centre is not told of values the store has
// yet to be offered.
void flushPending() {
    PendingPuts& p = tPending;
    if (!p.vals.empty()) {
        // The exception must stop here, because flushPending also runs from the WriteBatch
        // destructor, where one that escapes would end the program.
        try {
            if (p.store && p.store == ArchiveStore::get()) p.store->put(p.vals);
        } catch (...) {
            // Out of memory in the store: these values are lost as a single put's would be.
        }
        // Cleared after a failure too, so the next batch on this thread starts empty and does not
        // send these values again.
        p.vals.clear();
        p.store = nullptr;
    }
    if (!p.centre.empty()) {
        try {
            centreValuesArchived(p.centre);
        } catch (...) {
            // Out of memory in the link's queue: these values miss the live link, as a single
            // write's would.
        }
        p.centre.clear();
    }
}
}  // namespace

TVal::WriteBatch::WriteBatch() { tPending.depth++; }

TVal::WriteBatch::~WriteBatch() {
    // With an inner batch inside an outer one the depth goes 1, 2, 1, 0, and only the last step
    // hands the values over.
    if (--tPending.depth == 0) flushPending();
}

ResMtx& TVArchive::archRes() const {
    // An address is a multiple of the alignment, so dividing by it drops low bits that are the
    // same for all archives. With an alignment of 8, addresses 4096 and 4160 give 512 and 520,
    // which are locks 0 and 8.
    return archLocks()[(reinterpret_cast<uintptr_t>(this) / alignof(TVArchive)) % kArchLocks];
}

void TVArchive::setSrcMode(int mode, const std::string& source, bool) {
    MtxAlloc res(archRes(), true);
    mSrcMode = int8_t(mode);
    // Extra is allocated only when there is a source to keep. If it exists already, an empty
    // source is still written, which clears the earlier text.
    if (!source.empty() || mX) extra().src = source;
}

// Makes the rarely needed part of an archive on first use. The caller must hold archRes, as
// setSrcMode and setVal do, or two threads could both create it.
TVArchive::Extra& TVArchive::extra() {
    if (!mX) mX = std::make_unique<Extra>();
    return *mX;
}

const std::string& TVArchive::srcData() const {
    // The method returns a reference, so an archive without Extra needs an empty string that
    // outlives the call.
    static const std::string none;
    MtxAlloc res(archRes(), true);
    return mX ? mX->src : none;
}

void TVArchive::setPeriod(int64_t us) {
    MtxAlloc res(archRes(), true);
    // The period is in microseconds. Zero or a negative value becomes one second, so the period is
    // above zero after this call.
    mPeriod = us > 0 ? us : 1000000;
    syncStore();
}

void TVArchive::setHardGrid(bool v) {
    MtxAlloc res(archRes(), true);
    mHardGrid = v;
    syncStore();
}

void TVArchive::setHighResTm(bool v) {
    MtxAlloc res(archRes(), true);
    mHighRes = v;
    syncStore();
}

// The age is kept in the archive even when no store is attached, and attachStore passes it on
// later. A negative age counts as 0.
void TVArchive::setMaxAge(int64_t us) {
    MtxAlloc res(archRes(), true);
    mMaxAge = us > 0 ? us : 0;
    if (ArchiveStore* st = storeOf(mStoreId)) st->setMaxAge(mStoreId, mMaxAge);
}

int64_t TVArchive::maxAge() const {
    MtxAlloc res(archRes(), true);
    if (ArchiveStore* st = storeOf(mStoreId)) return st->maxAge(mStoreId);
    return mMaxAge;
}

// Carries the settings made so far into the store, so period, grid and resolution are best set
// before this call. Without a store only the type is kept and values go on collecting in memory.
void TVArchive::attachStore(TFld::Type type) {
    MtxAlloc res(archRes(), true);
    mType = type;
    ArchiveStore* st = ArchiveStore::get();
    if (!st) return;
    mStoreId = st->archOpen(mId, mType, mPeriod, mHardGrid, mHighRes);
    st->setMaxAge(mStoreId, mMaxAge);
    // From here on reads go to the store, so the values held in memory would only take up space.
    // They are dropped, not copied over.
    if (mX) mX->vals.clear();
}

// Repeats archOpen under the same name to pass on changed settings. The callers hold archRes, and
// without an attached store nothing happens.
void TVArchive::syncStore() {
    if (ArchiveStore* st = storeOf(mStoreId)) st->archOpen(mId, mType, mPeriod, mHardGrid, mHighRes);
}

// Returns the time the value was really filed under, which can be earlier than the one given.
// TVal::set passes this time on to the centre.
int64_t TVArchive::setVal(const TVariant& v, int64_t tm) {
    MtxAlloc res(archRes(), true);
    // Without high resolution the time is cut to the whole second: 17345678 becomes 17000000.
    if (!mHighRes) tm = tm / 1000000 * 1000000;
    // A hard grid cuts the time to the start of its period. With a period of 10 s, 17000000
    // becomes 10000000.
    if (mHardGrid && mPeriod > 0) tm = tm / mPeriod * mPeriod;
    if (ArchiveStore* st = storeOf(mStoreId)) {
        // Copied while the lock is held, because the lock is released before the store is called.
        int id = mStoreId;
        res.unlock();
        PendingPuts& p = tPending;
        if (p.depth > 0) {
            // One batch holds values for one store. If the store has changed, the flush discards
            // what was collected for the old one before this value is added. The batch's store is
            // also null before its first value, and then there are no store values to flush.
            if (p.store != st) flushPending();
            p.store = st;
            p.vals.add(id, v, tm);
        } else
            st->put(id, v, tm);
        return tm;
    }
    auto& vals = extra().vals;
    // On a hard grid a period holds one value. With a period of 10 s, writes at 12 s and 17 s both
    // become 10 s, and the second replaces the first. Without the grid, values with equal times
    // are all kept.
    if (!vals.empty() && vals.back().first >= tm && mHardGrid) {
        vals.back().second = v;
        return tm;
    }
    // The value is added first and the oldest ones are dropped after. The capacity is at least 1,
    // so the new value survives.
    vals.emplace_back(tm, v);
    while (vals.size() > mCapacity) vals.pop_front();
    return tm;
}

// A bound of 0 means open on that side, so the defaults of size() return everything. Values still
// waiting in a WriteBatch are not in the store yet and do not appear.
void TVArchive::getVals(std::vector<std::pair<int64_t, TVariant>>& out, int64_t beg, int64_t end) const {
    out.clear();
    MtxAlloc res(archRes(), true);
    if (ArchiveStore* st = storeOf(mStoreId)) {
        res.unlock();
        std::vector<ArchVal> vals;
        st->read(mId, beg ? beg : INT64_MIN, end ? end : INT64_MAX, vals);
        out.reserve(vals.size());
        for (ArchVal& v : vals) out.emplace_back(v.tm, std::move(v.v));
        return;
    }
    if (mX)
        for (auto& v : mX->vals)
            if ((!beg || v.first >= beg) && (!end || v.first <= end)) out.push_back(v);
}

// Cheap for an archive in memory, but with a store every value is read just to be counted. The
// lock is released first, since getVals takes it itself.
size_t TVArchive::size() const {
    std::vector<std::pair<int64_t, TVariant>> vals;
    {
        MtxAlloc res(archRes(), true);
        if (!storeOf(mStoreId)) return mX ? mX->vals.size() : 0;
    }
    getVals(vals);
    return vals.size();
}

// ---- TVal ----

TVal::TVal(TFld& fld, TValue& owner) : TCntrNode(&owner), mFld(&fld), mOwner(&owner), mI(0) {
    // A new attribute starts with the EVAL value of its type, so a read before the first write is
    // not mistaken for a real 0 or false.
    switch (fld.type()) {
        case TFld::Boolean: mI = EVAL_BOOL; break;
        case TFld::Integer: mI = EVAL_INT; break;
        case TFld::Real: mR = EVAL_REAL; break;
        default: break;  // no text: EVAL_STR
    }
}

// Takes no lock itself: get() and set() call it with the owner's cfgResV held, and a new caller
// must do the same.
TVariant TVal::value() const {
    switch (mFld->type()) {
        case TFld::Boolean: return TVariant(char(mI));
        case TFld::Integer: return TVariant((long long)mI);
        case TFld::Real: return TVariant(mR);
        default: return mS ? TVariant(*mS) : TVariant(EVAL_STR);
    }
}

void TVal::store(const TVariant& v) {
    switch (mFld->type()) {
        case TFld::Boolean: mI = v.getB(); break;
        case TFld::Integer: mI = v.getI(); break;
        case TFld::Real: mR = v.getR(); break;
        default:
            // An EVAL text is held as no string at all, which value() turns back into EVAL_STR. An
            // existing string object is reused for a new text.
            if (v.isEVal())
                mS.reset();
            else if (mS)
                *mS = v.getS();
            else
                mS = std::make_unique<std::string>(v.getS());
    }
}

TVariant TVal::get(int64_t* tm, bool) {
    // The owner can refresh the value here, before the lock is taken. Time and value are then read
    // under one lock, so they belong to the same write.
    mOwner->vlGet(*this);
    MtxAlloc res(mOwner->cfgResV(), true);
    if (tm) *tm = mTime;
    return value();
}

int64_t TVal::time() const {
    MtxAlloc res(mOwner->cfgResV(), true);
    return mTime;
}

// Converts the value to the field's type, settles archiving on the first write, swaps the value
// under the lock, then archives it and informs the owner. With `sys` set, a read-only attribute
// can be written too.
void TVal::set(const TVariant& v, int64_t tm, bool sys) {
    if (!sys && (mFld->flg() & TFld::NoWrite))
        throw TError(nodePath().c_str(), "Attribute '%s' is read-only.", name().c_str());
    TVariant nv;
    switch (mFld->type()) {
        // EVAL has to be caught first, as the comparison with 1 would turn it into a plain false.
        case TFld::Boolean: nv = v.isEVal() ? TVariant(EVAL_BOOL) : TVariant(v.getB() == 1); break;
        case TFld::Integer: nv = TVariant((long long)v.getI()); break;
        case TFld::Real: nv = TVariant(v.getR()); break;
        default: nv = TVariant(v.getS()); break;
    }
    if (!tm) tm = TSYS::curTime();
    // Archiving is decided at the first write, when the attribute's path is final.
    if (!mArchChecked.load() && !mArchChecked.exchange(true) && mOwner->vlArchWanted(*this))
        mOwner->vlArchCreate(name());
    TVariant prev;
    // The owner keeps every archive it made until it is destroyed (setArch): no counted handle.
    TVArchive* ar;
    {
        // Old value, new value, time and archive are handled under one lock, so the previous value
        // is exactly the one this write replaced. Archiving runs after the lock is released.
        MtxAlloc res(mOwner->cfgResV(), true);
        prev = value();
        store(nv);
        mTime = tm;
        ar = mArch.freeStat() ? nullptr : &mArch.at();
    }
    // A fresh write ends the stale state, and the next setStale(true) can mark a gap again.
    if (mStale.load()) mStale = false;
    // What the archive takes is what a link to a centre publishes: reported from here alone.
    if (ar && !(ar->changesOnly() && prev == nv)) {
        // With changesOnly, a value equal to the previous one does not get here: after a 3, the
        // writes 5, 5, 7 archive one 5 and the 7.
        int64_t atm = ar->setVal(nv, tm);
        if (tPending.depth > 0 && centreObserved())
            tPending.centre.push_back(ArchivedValue{this, ar, nv, atm});
        else
            centreValueArchived(*this, *ar, nv, atm);
    }
    // Called for every write, including those the archive skipped, and without the lock held.
    mOwner->vlSet(*this, nv, prev);
}

const char* TVal::qualityName(Quality q) {
    switch (q) {
        case Stale: return "stale";
        case Bad: return "bad";
        default: return "good";
    }
}

TVal::Quality TVal::quality() const {
    // A bad owner outweighs the attribute's own stale mark.
    if (mOwner->qualityBad()) return Bad;
    return mStale ? Stale : Good;
}

// Marks the attribute and puts an EVAL value in its archive, so the history shows a gap. The
// current value and its time stay as they were, and get() still returns them.
void TVal::setStale(bool stale, int64_t tm) {
    // The exchange lets only the change from fresh to stale go on, so repeated calls leave a
    // single gap.
    if (mStale.exchange(stale) == stale || !stale) return;
    if (!tm) tm = TSYS::curTime();
    AutoHD<TVArchive> ar;
    int64_t last = 0;
    {
        MtxAlloc res(mOwner->cfgResV(), true);
        ar = mArch;
        last = mTime;
    }
    // Nothing was archived yet, or the gap would fall before the last value: no gap to mark.
    if (ar.freeStat() || !last || tm / 1000000 <= last / 1000000) return;
    // Here the gap lies in a later whole second than the last value. After a value at 12.3 s, a
    // gap at 12.9 s is left out and one at 13.0 s is written. In an archive of whole seconds both
    // would otherwise fall on 12 s.
    TVariant gap;
    switch (mFld->type()) {
        case TFld::Boolean: gap = TVariant(EVAL_BOOL); break;
        case TFld::Integer: gap = TVariant((long long)EVAL_INT); break;
        case TFld::Real: gap = TVariant(EVAL_REAL); break;
        default: gap = TVariant(EVAL_STR); break;
    }
    // The gap goes to a centre as any archived value does: live, it tells the centre at once.
    centreValueArchived(*this, ar.at(), gap, ar.at().setVal(gap, tm));
}

std::string TVal::unit() const {
    MtxAlloc res(mOwner->cfgResV(), true);
    return mUnit ? *mUnit : std::string();
}

void TVal::setUnit(const std::string& u) {
    // The text is looked up before the attribute's lock is taken, so under that lock only a
    // pointer changes. An empty unit is kept as null.
    const std::string* text = u.empty() ? nullptr : unitText(u);
    MtxAlloc res(mOwner->cfgResV(), true);
    mUnit = text;
}

void TVal::setArch(const AutoHD<TVArchive>& a) {
    MtxAlloc res(mOwner->cfgResV(), true);
    mArch = a;
}

// This name is the archive's id, the key of its settings and the key for history requests. They
// find each other only while all of them use the same form.
std::string TVal::archName() const { return mOwner->nodePath('.') + "." + name(); }

// ---- TValue ----

TValue::TValue(TCntrNode* prev) : TCntrNode(prev) { mAttrGrp = grpAdd("a_"); }

TValue::~TValue() {
    // The elements know this object as a user since vlElemAtt. Signing off keeps them from calling
    // an object that is gone.
    for (TElem* el : mElems) el->userDet(this);
}

void TValue::vlList(std::vector<std::string>& list) const { chldList(mAttrGrp, list); }

bool TValue::vlPresent(const std::string& id) const { return chldPresent(mAttrGrp, id); }

AutoHD<TVal> TValue::vlAt(const std::string& id) const {
    AutoHD<TCntrNode> n = chldAt(mAttrGrp, id, true);
    if (n.freeStat()) throw TError(nodePath().c_str(), "Attribute '%s' is not present.", id.c_str());
    return n;
}

// Names in `keep` are passed over. A given `tm` puts all gaps at the same moment, while 0 lets
// each attribute take the current time.
void TValue::vlStaleAll(bool stale, int64_t tm, const std::vector<std::string>& keep) {
    std::vector<std::string> ls;
    vlList(ls);
    for (const std::string& id : ls) {
        if (std::find(keep.begin(), keep.end(), id) != keep.end()) continue;
        AutoHD<TVal> v = vlAt(id);
        if (!v.freeStat()) v.at().setStale(stale, tm);
    }
}

void TValue::vlElemAtt(TElem* el) {
    if (!el) return;
    {
        MtxAlloc res(mValRes, true);
        // Attaching the same element twice has no effect. Check and insertion share one lock, so
        // two threads cannot both add it.
        if (std::find(mElems.begin(), mElems.end(), el) != mElems.end()) return;
        mElems.push_back(el);
    }
    // Signing on comes before the walk over the fields. A field reported in both ways is harmless,
    // because elFldAdded skips a name already present.
    el->userAtt(this);
    for (unsigned i = 0; i < el->fldSize(); i++) elFldAdded(*el, i);
}

void TValue::vlElemDet(TElem* el) {
    if (!el) return;
    // Signing off comes first, so the element no longer reports to this object while its
    // attributes are being removed.
    el->userDet(this);
    elDetach(*el);
}

bool TValue::vlElemPresent(TElem* el) const {
    MtxAlloc res(mValRes, true);
    return std::find(mElems.begin(), mElems.end(), el) != mElems.end();
}

AutoHD<TVArchive> TValue::vlArchCreate(const std::string& id) {
    AutoHD<TVal> v = vlAt(id);
    AutoHD<TVArchive> ar;
    {
        MtxAlloc res(mValRes, true);
        // An attribute that has an archive keeps it, so repeated calls return the same one.
        if (!v.at().mArch.freeStat()) return v.at().mArch;
        NodeRef made = NodeRef::adopt(new TVArchive(v.at().archName()));
        ar = AutoHD<TVArchive>(static_cast<TVArchive*>(made.get()));
        auto d = mArchDef.find(id);
        ar.at().setChangesOnly(d != mArchDef.end() && d->second);
        // This hold keeps the archive alive after an attribute lets go of it, which TVal::set
        // relies on when it uses a plain pointer outside the lock.
        archHold.push_back(std::move(made));
    }
    // Set up before it is put in the store and before it takes a value.
    AutoHD<TVal> hv = v;
    hv.at().setArch(ar);
    vlArchMake(v.at());
    ArchCfg cfg = archCfgGet(ar->nodeName());
    // Days become microseconds: 2.5 days give 216000000000. A configured age is applied after
    // vlArchMake and so wins over one set there.
    if (cfg.ageDays > 0) ar->setMaxAge(int64_t(cfg.ageDays * 86400e6));
    ar->attachStore(v.at().fld().type());
    // Keeps the next write from deciding about archiving once more.
    v.at().mArchChecked = true;
    return v.at().arch();
}

void TValue::vlArchDefault(const std::string& id, bool changesOnly) {
    MtxAlloc res(mValRes, true);
    mArchDef[id] = changesOnly;
}

// The saved setting decides if there is one, and a negative `on` means there is none. Next comes
// the field's Archive flag, then an entry made by vlArchDefault. The entry counts by its presence,
// even when its changesOnly is false.
bool TValue::vlArchWanted(TVal& val) {
    ArchCfg cfg = archCfgGet(val.archName());
    if (cfg.on >= 0) return cfg.on;
    if (val.fld().flg() & TFld::Archive) return true;
    MtxAlloc res(mValRes, true);
    return mArchDef.count(val.name());
}

void TValue::vlArchSwitch(const std::string& id, bool on) {
    AutoHD<TVal> v = vlAt(id);
    // An explicit switch settles the question, so the first write does not create an archive that
    // was just turned off.
    v.at().mArchChecked = true;
    if (on)
        vlArchCreate(id);
    else
        // The stored values stay readable; the archive takes no more.
        v.at().setArch(AutoHD<TVArchive>());
}

void TValue::elFldAdded(TElem& el, unsigned id) {
    TFld& f = el.fldAt(id);
    // When two elements have a field of the same name, the first one attached supplies the
    // attribute.
    if (vlPresent(f.name())) return;
    chldAdd(mAttrGrp, new TVal(f, *this));
}

void TValue::elFldDeleting(TElem& el, unsigned id) {
    TFld& f = el.fldAt(id);
    AutoHD<TCntrNode> n = chldAt(mAttrGrp, f.name(), true);
    if (n.freeStat()) return;
    AutoHD<TVal> v(n);
    // The name may belong to another element's field, so the attribute is removed only if it was
    // built on this very field.
    if (!v.freeStat() && &v.at().fld() == &f) chldDel(mAttrGrp, f.name());
}

void TValue::elDetach(TElem& el) {
    {
        MtxAlloc res(mValRes, true);
        mElems.erase(std::remove(mElems.begin(), mElems.end(), &el), mElems.end());
    }
    // The names are taken from the element's fields, so the element must still have them at this
    // point.
    for (unsigned i = 0; i < el.fldSize(); i++) elFldDeleting(el, i);
}

void TValue::histRequest(XMLNode* opt) {
    std::string id = opt->attr("id");
    if (!vlPresent(id)) throw TError(nodePath().c_str(), "Attribute '%s' is not present.", id.c_str());
    // The request goes by the archive's name and not by the live archive, so history stays
    // available after archiving is switched off.
    archHistRequest(opt, vlAt(id).at().archName());
}

void TValue::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        TCntrNode::cntrCmdProc(opt);
        if (ctrMkNode("area", opt, -1, "/val", "Attributes", 0555, "root", "DAQ")) {
            std::vector<std::string> ls;
            vlList(ls);
            for (const std::string& id : ls) {
                AutoHD<TVal> v = vlAt(id);
                TFld& f = v.at().fld();
                ctrMkNode("fld", opt, -1, ("/val/" + id).c_str(), f.descr(),
                          (f.flg() & TFld::NoWrite) ? 0444 : 0664, "root", "DAQ", 1, "tp", f.pageType());
            }
        }
        if (ctrMkNode("area", opt, -1, "/arch", "Archiving", 0555, "root", "DAQ")) {
            std::vector<std::string> ls;
            vlList(ls);
            if (ctrMkNode("area", opt, -1, "/arch/on", "Archived", 0555, "root", "DAQ"))
                for (const std::string& id : ls)
                    ctrMkNode("fld", opt, -1, ("/arch/on/" + id).c_str(), id, 0664, "root", "DAQ", 1, "tp",
                              "bool");
            if (ctrMkNode("area", opt, -1, "/arch/age", "Kept for, days", 0555, "root", "DAQ"))
                for (const std::string& id : ls)
                    ctrMkNode("fld", opt, -1, ("/arch/age/" + id).c_str(), id, 0664, "root", "DAQ", 2, "tp",
                              "real", "min", "0");
        }
        return;
    }
    std::string a_path = opt->attr("path");
    if (a_path.compare(0, 9, "/arch/on/") == 0 || a_path.compare(0, 10, "/arch/age/") == 0) {
        // Position 6 is the first letter after "/arch/". For "/arch/on/temp" it is 'o', and
        // cutting 9 characters leaves "temp".
        bool isOn = a_path[6] == 'o';
        std::string id = a_path.substr(isOn ? 9 : 10);
        AutoHD<TVal> v = vlAt(id);
        std::string an = v.at().archName();
        // The whole record is read, since a set changes one field and writes all of it back. The
        // other setting is kept that way.
        ArchCfg cfg = archCfgGet(an);
        if (ctrChkNode(opt, "get", 0664, "root", "DAQ", SEC_RD)) {
            // Shows the setting in effect, including the defaults, and not only what was saved.
            if (isOn)
                opt->setText(vlArchWanted(v.at()) ? "1" : "0");
            else
                opt->setText(r2s(cfg.ageDays > 0 ? cfg.ageDays : 365));
        } else if (ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR)) {
            std::string t = opt->text();
            if (isOn) {
                if (t != "0" && t != "1" && t != "true" && t != "false" && t != "on" && t != "off")
                    throw TError(nodePath().c_str(), "Archiving is switched with 1 or 0, not '%s'.",
                                 t.c_str());
                cfg.on = (t == "1" || t == "true" || t == "on") ? 1 : 0;
                // Saved before the switch, because vlArchCreate reads the saved settings again.
                archCfgSet(an, cfg);
                vlArchSwitch(id, cfg.on);
            } else {
                char* end = nullptr;
                double d = strtod(t.c_str(), &end);
                // `*end` rejects trailing text such as "12x", and the negated comparison also
                // rejects NaN, which `d < 0` would let through.
                if (t.empty() || *end || !(d >= 0) || d > 36500)
                    throw TError(nodePath().c_str(),
                                 "An age in days from 0 (the default) to 36500, not '%s'.", t.c_str());
                cfg.ageDays = d;
                archCfgSet(an, cfg);
                // A running archive takes the new age at once. Otherwise vlArchCreate reads it
                // from the saved settings later.
                if (!v.at().arch().freeStat()) v.at().arch().at().setMaxAge(int64_t(d * 86400e6));
            }
        }
        return;
    }
    if (a_path == "/serv/hist" && ctrChkNode(opt, "get", 0444, "root", "DAQ", SEC_RD)) {
        histRequest(opt);
        return;
    }
    if (a_path == "/serv/attr" && ctrChkNode(opt, "get", 0444, "root", "DAQ", SEC_RD)) {
        // If the owner supplies a lock, it is held over the whole list so that the values fit
        // together. The small struct releases it on an exception as well.
        ResMtx* snap = vlSnapshotLock();
        if (snap) snap->lock();
        struct Unlock {
            ResMtx* m;
            ~Unlock() {
                if (m) m->unlock();
            }
        } unlock{snap};
        std::vector<std::string> ls;
        vlList(ls);
        for (const std::string& id : ls) {
            AutoHD<TVal> v = vlAt(id);
            int64_t tm = 0;
            TVariant val = v.at().get(&tm);
            TFld& f = v.at().fld();
            opt->childAdd("a")
                ->setAttr("id", id)
                ->setAttr("tp", f.pageType() == std::string("dec") ? "int" : f.pageType())
                ->setAttr("nm", i18nShow(f.descr()))
                ->setAttr("tm", i2s(tm))
                ->setAttr("quality", TVal::qualityName(v.at().quality()))
                ->setAttr("unit", v.at().unit())
                ->setAttr("acs", (f.flg() & TFld::NoWrite) ? "0444" : "0664")
                ->setText(f.type() == TFld::Boolean && !val.isEVal() ? (val.getB() ? "1" : "0") : val.getS());
        }
    } else if (a_path == "/serv/attr" && ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR)) {
        // All or nothing: every attribute is looked up and checked before any is written.
        std::vector<std::pair<AutoHD<TVal>, std::string>> writes;
        for (size_t i = 0; i < opt->childSize(); i++) {
            XMLNode* a = opt->childGet(i);
            AutoHD<TVal> v = vlAt(a->attr("id"));
            if (v.at().fld().flg() & TFld::NoWrite)
                throw TError(nodePath().c_str(), "Attribute '%s' is read-only.", v.at().name().c_str());
            writes.emplace_back(v, a->text());
        }
        // Reached only when every attribute in the request exists and can be written.
        for (auto& w : writes) w.first.at().setS(w.second);
    } else if (a_path.compare(0, 5, "/val/") == 0 && vlPresent(a_path.substr(5))) {
        AutoHD<TVal> v = vlAt(a_path.substr(5));
        // For a read-only attribute the mode has no write bits, so a set does not match here and
        // goes on to the base class.
        int perm = (v.at().fld().flg() & TFld::NoWrite) ? 0444 : 0664;
        if (ctrChkNode(opt, "get", perm, "root", "DAQ", SEC_RD))
            opt->setText(v.at().getS());
        else if (ctrChkNode(opt, "set", perm, "root", "DAQ", SEC_WR))
            v.at().setS(opt->text());
        else
            TCntrNode::cntrCmdProc(opt);
    } else
        TCntrNode::cntrCmdProc(opt);
}

}  // namespace OSCADA
