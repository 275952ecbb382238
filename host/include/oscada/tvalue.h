// Attributes: TValue is an object with live attributes (TVal), each built from a field of an
// element attached with vlElemAtt. A value carries the time of its last write (microseconds).
// A write that is not a system write to an attribute flagged NoWrite is refused. An attribute may
// have a small in-memory archive (TVArchive) of its past values. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "tcntrnode.h"
#include "tconfig.h"

namespace OSCADA {

class TValue;

class TVArchive : public TCntrNode {
public:
    enum SrcMode { Passive = 0, DAQAttr = 1, ActiveAttr = 2 };

    explicit TVArchive(const std::string& id, size_t capacity = 1000);

    std::string nodeName() const override { return mId; }

    void setSrcMode(int mode, const std::string& source = "", bool noex = false);
    int srcMode() const { return mSrcMode; }
    const std::string& srcData() const { return mSrc; }
    void setPeriod(int64_t us) { mPeriod = us > 0 ? us : 1000000; }
    int64_t period() const { return mPeriod; }
    void setHardGrid(bool v) { mHardGrid = v; }
    bool hardGrid() const { return mHardGrid; }
    void setHighResTm(bool v) { mHighRes = v; }
    bool highResTm() const { return mHighRes; }

    // Stores a value at `tm` (microseconds). With the hard grid the time is put on the period's
    // grid and a value in the same grid cell replaces the previous one.
    void setVal(const TVariant& v, int64_t tm);
    // Values from `beg` to `end` (microseconds; 0 for no bound), oldest first.
    void getVals(std::vector<std::pair<int64_t, TVariant>>& out, int64_t beg = 0, int64_t end = 0) const;
    size_t size() const;

private:
    std::string mId;
    int mSrcMode = Passive;
    std::string mSrc;
    int64_t mPeriod = 1000000;
    bool mHardGrid = false, mHighRes = false;
    size_t mCapacity;
    mutable ResMtx mRes;
    std::deque<std::pair<int64_t, TVariant>> mVals;
};

class TVal : public TCntrNode {
public:
    TVal(TFld& fld, TValue& owner);

    std::string nodeName() const override { return mFld->name(); }
    const std::string& name() const { return mFld->name(); }
    TFld& fld() const { return *mFld; }
    TValue& owner() const { return *mOwner; }

    // The value; `tm` receives its time. Before the first write it is the type's EVAL marker.
    TVariant get(int64_t* tm = nullptr, bool sys = false);
    std::string getS(int64_t* tm = nullptr, bool sys = false) { return get(tm, sys).getS(); }
    int64_t getI(int64_t* tm = nullptr, bool sys = false) { return get(tm, sys).getI(); }
    double getR(int64_t* tm = nullptr, bool sys = false) { return get(tm, sys).getR(); }
    char getB(int64_t* tm = nullptr, bool sys = false) { return get(tm, sys).getB(); }
    int64_t time() const;

    // Writes a value converted to the attribute's type at `tm` (0: now). A non-system write of a
    // NoWrite attribute throws TError.
    void set(const TVariant& v, int64_t tm = 0, bool sys = false);
    void setS(const std::string& v, int64_t tm = 0, bool sys = false) { set(TVariant(v), tm, sys); }
    void setI(int64_t v, int64_t tm = 0, bool sys = false) { set(TVariant((long long)v), tm, sys); }
    void setR(double v, int64_t tm = 0, bool sys = false) { set(TVariant(v), tm, sys); }
    void setB(bool v, int64_t tm = 0, bool sys = false) { set(TVariant(v), tm, sys); }

    AutoHD<TVArchive>& arch() { return mArch; }
    void setArch(const AutoHD<TVArchive>& a) { mArch = a; }

private:
    friend class TValue;
    TFld* mFld;
    TValue* mOwner;
    TVariant mVal;
    int64_t mTime = 0;
    AutoHD<TVArchive> mArch;
};

class TValue : public TCntrNode, public TElemUser {
public:
    explicit TValue(TCntrNode* prev = nullptr);
    ~TValue() override;

    void vlList(std::vector<std::string>& list) const;
    bool vlPresent(const std::string& id) const;
    AutoHD<TVal> vlAt(const std::string& id) const;

    void vlElemAtt(TElem* el);
    void vlElemDet(TElem* el);
    bool vlElemPresent(TElem* el) const;

    // Gives the attribute an in-memory archive (when it has none) and lets the object set it up
    // through vlArchMake.
    AutoHD<TVArchive> vlArchCreate(const std::string& id);

    // Hooks: a value was written (`pvl` the previous one); a value is about to be read.
    virtual void vlSet(TVal& /*vo*/, const TVariant& /*vl*/, const TVariant& /*pvl*/) {}
    virtual void vlGet(TVal& /*vo*/) {}
    // Sets up a new archive of an attribute.
    virtual void vlArchMake(TVal& /*val*/) {}

    void cntrCmdProc(XMLNode* opt) override;

    // The lock of the attributes' values.
    ResMtx& cfgResV() const { return mValRes; }

protected:
    void elFldAdded(TElem& el, unsigned id) override;
    void elFldDeleting(TElem& el, unsigned id) override;
    void elDetach(TElem& el) override;

private:
    int8_t mAttrGrp;
    mutable ResMtx mValRes;
    std::vector<TElem*> mElems;
    std::vector<std::shared_ptr<TVArchive>> archHold;
};

}  // namespace OSCADA
