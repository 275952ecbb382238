// Attributes and their in-memory archives.
#include <algorithm>

#include "hostint.h"

namespace OSCADA {

// ---- TVArchive ----

TVArchive::TVArchive(const std::string& id, size_t capacity) : mId(id), mCapacity(capacity ? capacity : 1) {}

void TVArchive::setSrcMode(int mode, const std::string& source, bool) {
    MtxAlloc res(mRes, true);
    mSrcMode = mode;
    mSrc = source;
}

void TVArchive::setVal(const TVariant& v, int64_t tm) {
    MtxAlloc res(mRes, true);
    if (!mHighRes) tm = tm / 1000000 * 1000000;
    if (mHardGrid && mPeriod > 0) tm = tm / mPeriod * mPeriod;
    if (!mVals.empty() && mVals.back().first >= tm && mHardGrid) {
        mVals.back().second = v;
        return;
    }
    mVals.emplace_back(tm, v);
    while (mVals.size() > mCapacity) mVals.pop_front();
}

void TVArchive::getVals(std::vector<std::pair<int64_t, TVariant>>& out, int64_t beg, int64_t end) const {
    out.clear();
    MtxAlloc res(mRes, true);
    for (auto& v : mVals)
        if ((!beg || v.first >= beg) && (!end || v.first <= end)) out.push_back(v);
}

size_t TVArchive::size() const {
    MtxAlloc res(mRes, true);
    return mVals.size();
}

// ---- TVal ----

TVal::TVal(TFld& fld, TValue& owner) : TCntrNode(&owner), mFld(&fld), mOwner(&owner) {
    switch (fld.type()) {
        case TFld::Boolean: mVal = TVariant(EVAL_BOOL); break;
        case TFld::Integer: mVal = TVariant((long long)EVAL_INT); break;
        case TFld::Real: mVal = TVariant(EVAL_REAL); break;
        default: mVal = TVariant(EVAL_STR); break;
    }
}

TVariant TVal::get(int64_t* tm, bool) {
    mOwner->vlGet(*this);
    MtxAlloc res(mOwner->cfgResV(), true);
    if (tm) *tm = mTime;
    return mVal;
}

int64_t TVal::time() const {
    MtxAlloc res(mOwner->cfgResV(), true);
    return mTime;
}

void TVal::set(const TVariant& v, int64_t tm, bool sys) {
    if (!sys && (mFld->flg() & TFld::NoWrite))
        throw TError(nodePath().c_str(), "Attribute '%s' is read-only.", name().c_str());
    TVariant nv;
    switch (mFld->type()) {
        case TFld::Boolean: nv = v.isEVal() ? TVariant(EVAL_BOOL) : TVariant(v.getB() == 1); break;
        case TFld::Integer: nv = TVariant((long long)v.getI()); break;
        case TFld::Real: nv = TVariant(v.getR()); break;
        default: nv = TVariant(v.getS()); break;
    }
    if (!tm) tm = TSYS::curTime();
    TVariant prev;
    AutoHD<TVArchive> ar;
    {
        MtxAlloc res(mOwner->cfgResV(), true);
        prev = mVal;
        mVal = nv;
        mTime = tm;
        ar = mArch;
    }
    if (!ar.freeStat()) ar.at().setVal(nv, tm);
    mOwner->vlSet(*this, nv, prev);
}

// ---- TValue ----

TValue::TValue(TCntrNode* prev) : TCntrNode(prev) { mAttrGrp = grpAdd("a_"); }

TValue::~TValue() {
    for (TElem* el : mElems) el->userDet(this);
}

void TValue::vlList(std::vector<std::string>& list) const { chldList(mAttrGrp, list); }

bool TValue::vlPresent(const std::string& id) const { return chldPresent(mAttrGrp, id); }

AutoHD<TVal> TValue::vlAt(const std::string& id) const {
    AutoHD<TCntrNode> n = chldAt(mAttrGrp, id, true);
    if (n.freeStat()) throw TError(nodePath().c_str(), "Attribute '%s' is not present.", id.c_str());
    return n;
}

void TValue::vlElemAtt(TElem* el) {
    if (!el) return;
    {
        MtxAlloc res(mValRes, true);
        if (std::find(mElems.begin(), mElems.end(), el) != mElems.end()) return;
        mElems.push_back(el);
    }
    el->userAtt(this);
    for (unsigned i = 0; i < el->fldSize(); i++) elFldAdded(*el, i);
}

void TValue::vlElemDet(TElem* el) {
    if (!el) return;
    el->userDet(this);
    elDetach(*el);
}

bool TValue::vlElemPresent(TElem* el) const {
    MtxAlloc res(mValRes, true);
    return std::find(mElems.begin(), mElems.end(), el) != mElems.end();
}

AutoHD<TVArchive> TValue::vlArchCreate(const std::string& id) {
    AutoHD<TVal> v = vlAt(id);
    if (v.at().arch().freeStat()) {
        auto ar = std::make_shared<TVArchive>(id);
        v.at().setArch(AutoHD<TVArchive>(ar.get()));
        archHold.push_back(ar);
        vlArchMake(v.at());
    }
    return v.at().arch();
}

void TValue::elFldAdded(TElem& el, unsigned id) {
    TFld& f = el.fldAt(id);
    if (vlPresent(f.name())) return;
    chldAdd(mAttrGrp, new TVal(f, *this));
}

void TValue::elFldDeleting(TElem& el, unsigned id) {
    TFld& f = el.fldAt(id);
    AutoHD<TCntrNode> n = chldAt(mAttrGrp, f.name(), true);
    if (n.freeStat()) return;
    AutoHD<TVal> v(n);
    if (!v.freeStat() && &v.at().fld() == &f) chldDel(mAttrGrp, f.name());
}

void TValue::elDetach(TElem& el) {
    {
        MtxAlloc res(mValRes, true);
        mElems.erase(std::remove(mElems.begin(), mElems.end(), &el), mElems.end());
    }
    for (unsigned i = 0; i < el.fldSize(); i++) elFldDeleting(el, i);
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
        return;
    }
    std::string a_path = opt->attr("path");
    if (a_path == "/serv/attr" && ctrChkNode(opt, "get", 0444, "root", "DAQ", SEC_RD)) {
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
                ->setAttr("nm", f.descr())
                ->setAttr("tm", i2s(tm))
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
        for (auto& w : writes) w.first.at().setS(w.second);
    } else if (a_path.compare(0, 5, "/val/") == 0 && vlPresent(a_path.substr(5))) {
        AutoHD<TVal> v = vlAt(a_path.substr(5));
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
