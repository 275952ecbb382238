// Attributes: TValue is an object with live attributes (TVal), each built from a field of an
// element attached with vlElemAtt. A value carries the time of its last write (microseconds).
// A write that is not a system write to an attribute flagged NoWrite is refused. An attribute may
// have an archive (TVArchive) of its past values: on disk in the station's archive store when the
// station has one, else a small ring in memory. Thread-safe.
//
// Which attributes are archived: an attribute whose field carries TFld::Archive, or one the
// object names with vlArchDefault, gets its archive at its first write; the operator's stored
// switch (page "/arch/on/<ATTR>") overrides both. A module sets a new archive up in vlArchMake.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <map>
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

    // `id` is the archive's name: the attribute's dot path ("DAQ.RTMS.c1.ZONE1.VOLUME").
    explicit TVArchive(const std::string& id, size_t capacity = 1000);
    ~TVArchive() override;

    std::string nodeName() const override { return mId; }
    // The same without a copy: the name never changes.
    const std::string& id() const { return mId; }

    void setSrcMode(int mode, const std::string& source = "", bool noex = false);
    int srcMode() const { return mSrcMode; }
    const std::string& srcData() const;
    // The period of the grid in microseconds (<= 0: one second).
    void setPeriod(int64_t us);
    int64_t period() const { return mPeriod; }
    void setHardGrid(bool v);
    bool hardGrid() const { return mHardGrid; }
    // Off: times are kept to the second.
    void setHighResTm(bool v);
    bool highResTm() const { return mHighRes; }
    // Only values that differ from the attribute's previous value are taken.
    void setChangesOnly(bool v) { mChangesOnly = v; }
    bool changesOnly() const { return mChangesOnly; }
    // How long values are kept, in microseconds (<= 0: the store's default of a year).
    void setMaxAge(int64_t us);
    int64_t maxAge() const;

    // Puts the archive in the station's archive store (when there is one) with the values'
    // type; from then on values go to disk.
    void attachStore(TFld::Type type);
    bool onDisk() const { return mStoreId > 0; }
    // Its number in the archive store (one per name there, dense from 1), 0 while in memory.
    int storeId() const { return mStoreId.load(std::memory_order_acquire); }

    // Stores a value at `tm` (microseconds). With the hard grid the time is put on the period's
    // grid and a value in the same grid cell replaces the previous one. Returns the time kept.
    int64_t setVal(const TVariant& v, int64_t tm);
    // Values from `beg` to `end` (microseconds; 0 for no bound), oldest first.
    void getVals(std::vector<std::pair<int64_t, TVariant>>& out, int64_t beg = 0, int64_t end = 0) const;
    size_t size() const;

private:
    void syncStore();
    // The lock of this archive: one of a few shared by all archives (a station has hundreds of
    // thousands of archives, and a lock each was a large part of their memory). An archive's lock
    // is held only for short steps and never together with another archive's.
    ResMtx& archRes() const;

    // What few archives have: a source text, and the values while there is no store (with a
    // store, the station's case, there are none). Made when first needed.
    struct Extra {
        std::string src;
        std::list<std::pair<int64_t, TVariant>> vals;
    };
    Extra& extra();

    std::string mId;
    // Guarded by archRes(): everything below.
    int64_t mPeriod = 1000000, mMaxAge = 0;
    std::unique_ptr<Extra> mX;  // null while there is no source and no value in memory
    // Number in the archive store, 0 while in memory: set under archRes(), read without it (a
    // link to a centre asks for it at every value).
    std::atomic<int> mStoreId{0};
    uint32_t mCapacity;
    TFld::Type mType = TFld::Real;
    int8_t mSrcMode = Passive;
    bool mHardGrid = false, mHighRes = false, mChangesOnly = false;
};

class TVal : public TCntrNode {
public:
    // How far a value can be trusted: Good, Stale (no fresh value: the source went silent or its
    // task ended) or Bad (the source itself is judged faulty, e.g. by a detector health rule).
    // Bad is its owner's (a whole parameter, TValue::setQualityBad), Stale each attribute's own;
    // Bad wins over Stale. A write clears Stale: a new value is a fresh one.
    enum Quality { Good = 0, Stale = 1, Bad = 2 };
    static const char* qualityName(Quality q);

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

    Quality quality() const;
    // Marks the value stale (or fresh again) at `tm` (0: now). Going stale puts a gap (the
    // type's EVAL) into the archive at `tm`, so a history shows the stale stretch as missing
    // rather than as the last value repeated; the value itself stays as it was written.
    void setStale(bool stale, int64_t tm = 0);
    bool stale() const { return mStale; }

    // The unit of the value ("vehicles", "km/h", "%"...; "" when it has none). Thread-safe.
    std::string unit() const;
    void setUnit(const std::string& u);

    AutoHD<TVArchive>& arch() { return mArch; }
    // The archive must be one the owner made (vlArchCreate), or none: the owner keeps those
    // until it is destroyed, so a write uses its archive without holding a counted handle.
    void setArch(const AutoHD<TVArchive>& a);

    // While one lives, the archived writes of this thread reach the station's archive store
    // together when the outermost one ends: one take of the store's lock for all of them rather
    // than one a value (a sensor message writes a hundred attributes at once, and every running
    // controller's task takes that lock). The attributes hold their values at once; a history
    // read has them when the batch ends. Keep it to writes that belong together.
    class WriteBatch {
    public:
        WriteBatch();
        ~WriteBatch();
        WriteBatch(const WriteBatch&) = delete;
        WriteBatch& operator=(const WriteBatch&) = delete;
    };
    // The attribute's dot path, the name of its archive: "DAQ.RTMS.c1.ZONE1.VOLUME".
    std::string archName() const;

private:
    friend class TValue;
    // The value as the attribute's type (mFld's) holds it; 16 bytes where a TVariant took 48, in
    // the most numerous node of a station. Guarded by the owner's cfgResV.
    TVariant value() const;
    void store(const TVariant& v);  // `v` of the attribute's type

    TFld* mFld;
    TValue* mOwner;
    union {
        int64_t mI;  // a boolean (0, 1 or EVAL_BOOL) or an integer
        double mR;   // a real
    };
    std::unique_ptr<std::string> mS;  // a text (null: EVAL_STR); guarded by the owner's cfgResV
    int64_t mTime = 0;
    AutoHD<TVArchive> mArch;                // guarded by the owner's cfgResV
    std::atomic<bool> mArchChecked{false};  // whether archiving was decided since the last change
    std::atomic<bool> mStale{false};        // written by the owner's acquisition, read anywhere
    // The unit: one text shared by every attribute with it (a station has one "vehicles" for all
    // its attributes), kept for the station's life (units are the few of the modules' tables);
    // null when there is none. Guarded by the owner's cfgResV.
    const std::string* mUnit = nullptr;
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

    // Gives the attribute an archive (when it has none: on disk when the station has an archive
    // store), lets the object set it up through vlArchMake, then applies the operator's age.
    AutoHD<TVArchive> vlArchCreate(const std::string& id);
    // Names an attribute archived by default (as TFld::Archive does for a field), optionally
    // taking only changed values. The operator's stored switch still decides.
    void vlArchDefault(const std::string& id, bool changesOnly = false);
    // Whether the attribute is to be archived: the operator's switch, else the defaults.
    bool vlArchWanted(TVal& val);
    // Switches archiving of an attribute on or off now (not stored; see archCfgSet).
    void vlArchSwitch(const std::string& id, bool on);

    // The lock under which the object's writer changes attributes that belong together (one
    // message of a sensor): a read of all the attributes (the page's /serv/attr, which `ctl
    // attrs` and the web view use) holds it too, so that it is one snapshot. None by default.
    virtual ResMtx* vlSnapshotLock() { return nullptr; }

    // Hooks: a value was written (`pvl` the previous one); a value is about to be read.
    virtual void vlSet(TVal& /*vo*/, const TVariant& /*vl*/, const TVariant& /*pvl*/) {}
    virtual void vlGet(TVal& /*vo*/) {}
    // Sets up a new archive of an attribute.
    virtual void vlArchMake(TVal& /*val*/) {}

    void cntrCmdProc(XMLNode* opt) override;

    // The whole parameter is judged faulty (TVal::Bad for every attribute) or not.
    void setQualityBad(bool bad) { mBad = bad; }
    bool qualityBad() const { return mBad; }
    // Marks every attribute stale (or fresh) at `tm`, except those named in `keep`.
    void vlStaleAll(bool stale, int64_t tm = 0, const std::vector<std::string>& keep = {});

    // The lock of the attributes' values.
    ResMtx& cfgResV() const { return mValRes; }

protected:
    void elFldAdded(TElem& el, unsigned id) override;
    void elFldDeleting(TElem& el, unsigned id) override;
    void elDetach(TElem& el) override;

private:
    // "/serv/hist": an attribute's archived values in a range, raw or in steps.
    void histRequest(XMLNode* opt);

    int8_t mAttrGrp;
    mutable ResMtx mValRes;
    std::vector<TElem*> mElems;                        // guarded by mValRes
    std::vector<NodeRef> archHold;                     // guarded by mValRes
    std::map<std::string, bool> mArchDef;              // attribute -> changes only; by mValRes
    std::atomic<bool> mBad{false};                     // set by the owner's rules, read anywhere
};

}  // namespace OSCADA
