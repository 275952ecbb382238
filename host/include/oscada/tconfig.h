// Stored structures: TFld describes one field (of a stored record or of a parameter's attributes),
// TElem is an ordered list of fields, TCfg one live field value and TConfig a record of them built
// from one or more elements. A TElem knows the objects built from it (TConfig, TValue) and tells
// them when a field is added or deleted, so their values follow the structure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "resalloc.h"
#include "terror.h"
#include "tvariant.h"
#include "xml.h"

namespace OSCADA {

class TElem;

class TFld {
public:
    enum Type { Boolean = 0, Integer = 1, Real = 4, String = 5 };
    enum AttrFlg {
        NoFlag = 0x00,
        Selectable = 0x01,  // the value is one of `values()`, shown with `selNames()`
        SelEdit = 0x02,     // a list offered, other values allowed
        NoWrite = 0x04,     // users may not write it (system writes may)
        ReadOnly = 0x04,    // the same flag under its other name
        HexDec = 0x08,
        OctDec = 0x10,
        FullText = 0x20,    // multi-line text
        Archive = 0x1000,   // an attribute archived by default (the operator's switch decides)
    };

    TFld();
    // `valLen` is the length ("30"); `vals` the range "min;max" of a number or the ";"-separated
    // list of a selectable field, whose display names are `nSel`.
    TFld(const char* name, const std::string& descr, Type type, unsigned flg, const char* valLen = "",
         const char* valDef = "", const std::string& vals = "", const std::string& nSel = "",
         const char* res = "");

    const std::string& name() const { return mD->name; }
    const std::string& descr() const { return mD->descr; }
    Type type() const { return mD->type; }
    unsigned flg() const { return mD->flg; }
    int len() const { return mD->len; }
    const std::string& def() const { return mD->def; }
    const std::string& values() const { return mD->vals; }
    const std::string& selNames() const { return mD->selNames; }
    const std::string& reserve() const { return mD->res; }

    // A change applies to this field alone (copy on write: see Def). Like building the field,
    // changing it belongs to its element's builder, before the objects built from the element
    // read it from other threads.
    void setDescr(const std::string& s);
    void setFlg(unsigned f);
    void setLen(int l);
    void setDef(const std::string& s);
    void setValues(const std::string& s);
    void setSelNames(const std::string& s);

    // The field's default as a variant of its type.
    TVariant defVal() const;
    // The type's name on pages: "bool", "dec", "real", "str".
    const char* pageType() const;

    // What the field describes. Equal definitions are one object, shared by every field that has
    // it (every ZONE parameter of every RTMS controller has the same attributes, so a station of
    // thousands of controllers keeps one set of their definitions rather than one per parameter).
    // A Def never changes once made: any number of threads read it without a lock, and a field's
    // setter gives that field a new Def instead of changing the shared one.
    struct Def {
        std::string name, descr;
        Type type = String;
        unsigned flg = 0;
        int len = 0;
        std::string def, vals, selNames, res;
        bool operator==(const Def& o) const;
    };

private:
    template <class F>
    void change(F f);

    std::shared_ptr<const Def> mD;  // never null; immutable (see Def)
};

// What an element tells the objects built from it.
class TElemUser {
public:
    virtual ~TElemUser() = default;
    virtual void elFldAdded(TElem& el, unsigned id) = 0;
    virtual void elFldDeleting(TElem& el, unsigned id) = 0;
    virtual void elDetach(TElem& el) = 0;
};

class TElem {
public:
    explicit TElem(const std::string& name = "");
    virtual ~TElem();
    TElem(const TElem&) = delete;
    TElem& operator=(const TElem&) = delete;

    const std::string& elName() const { return mName; }

    // Appends (or inserts at `id`) a field and owns it; returns its index. A field of the same
    // name replaces nothing: it is refused with TError.
    unsigned fldAdd(TFld* fld, int id = -1);
    void fldDel(unsigned id);
    unsigned fldSize() const;
    // Index of the named field; TError when missing, or -1 with `noex`.
    int fldId(const std::string& name, bool noex = false) const;
    bool fldPresent(const std::string& name) const;
    TFld& fldAt(unsigned id) const;
    void fldList(std::vector<std::string>& list) const;
    void fldClear();

    void userAtt(TElemUser* u);
    void userDet(TElemUser* u);

private:
    std::string mName;
    mutable ResMtx mRes;
    std::vector<std::unique_ptr<TFld>> mFlds;
    std::vector<TElemUser*> mUsers;
};

class TConfig;

// One live value of a stored record, of its field's type.
class TCfg {
public:
    enum ReqFlg {
        TransltText = 0x100,
        NoVal = 0x200,  // not stored
        Key = 0x400,    // part of the record's key
    };

    TCfg(TFld& fld, TConfig& owner);

    const std::string& name() const { return mFld->name(); }
    TFld& fld() const { return *mFld; }
    TConfig& owner() const { return *mOwner; }

    TVariant get() const;
    std::string getS() const;
    double getR() const;
    int64_t getI() const;
    bool getB() const;
    // Binds a number to the value: the reference always shows the stored value.
    int64_t& getId() { return mI; }
    double& getRd() { return mR; }
    char& getBd() { return mB; }

    // Sets the value converted to the field's type. When it changes, the owner's cfgChange is
    // asked; a false answer puts the previous value back.
    void set(const TVariant& v);
    void setS(const std::string& v) { set(TVariant(v)); }
    void setR(double v) { set(TVariant(v)); }
    void setI(int64_t v) { set(TVariant((long long)v)); }
    void setB(bool v) { set(TVariant(v)); }

    unsigned reqFlg() const { return mReqFlg; }
    void setReqFlg(unsigned f) { mReqFlg = f; }
    bool isKey() const { return mReqFlg & Key; }

    // Sets the value without asking the owner (loading from storage).
    void setRaw(const TVariant& v);

private:
    TFld* mFld;
    TConfig* mOwner;
    unsigned mReqFlg = 0;
    char mB = 0;  // beside mReqFlg: a record has a value for every field of its elements
    int64_t mI = 0;
    double mR = 0;
    std::string mS;
};

class TConfig : public TElemUser {
public:
    explicit TConfig(TElem* el = nullptr);
    ~TConfig() override;
    TConfig(const TConfig&) = delete;
    TConfig& operator=(const TConfig& src);  // copies the values of the fields both have

    // The live value of a field; TError when the record has no such field.
    TCfg& cfg(const std::string& id) const;
    TCfg* at(const std::string& id, bool noex = false) const;
    bool cfgPresent(const std::string& id) const;
    void cfgList(std::vector<std::string>& list) const;

    // Builds values for the fields of another element (appended after those it has).
    void addElem(TElem& el);
    void delElem(TElem& el);
    const std::vector<TElem*>& elems() const { return mElems; }

    // Told of every change of a value; false refuses it.
    virtual bool cfgChange(TCfg& /*co*/, const TVariant& /*pc*/) { return true; }

    // Page entries for every field below `path`, and get/set of "<path>/<FIELD>".
    void cntrCmdMake(XMLNode* opt, const std::string& path, int pos, const std::string& user = "root",
                     const std::string& grp = "root", int perm = 0664);
    // True when the request was on a field below `path` and has been served.
    bool cntrCmdProc(XMLNode* opt, const std::string& path, const std::string& user = "root",
                     const std::string& grp = "root", int perm = 0664);

    ResMtx& cfgRes() const { return mCfgRes; }

protected:
    void elFldAdded(TElem& el, unsigned id) override;
    void elFldDeleting(TElem& el, unsigned id) override;
    void elDetach(TElem& el) override;

private:
    mutable ResMtx mCfgRes;
    std::vector<TElem*> mElems;
    std::vector<std::unique_ptr<TCfg>> mCfgs;  // in element order, then field order
};

}  // namespace OSCADA
