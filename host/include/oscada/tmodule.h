// TModule: a loadable module of a subsystem, and TSubSYS, a subsystem holding modules.
// A module file exports two plain C functions: `module(int index)`, which names the module at
// that index (an empty record past the last), and `attach(const SAt&, const std::string& source)`,
// which creates the module object when the record matches.
#pragma once

#include <string>
#include <vector>

#include "tcntrnode.h"

namespace OSCADA {

class TSubSYS;

class TModule : public TCntrNode {
public:
    // A module's identity: ID, subsystem type ("DAQ") and the subsystem interface version.
    struct SAt {
        SAt(const std::string& iid = "", const std::string& itype = "", int itver = 0)
            : id(iid), type(itype), tVer(itver) {}
        bool operator==(const SAt& o) const { return id == o.id && type == o.type && tVer == o.tVer; }
        std::string id, type;
        int tVer;
    };

    explicit TModule(const std::string& id);
    ~TModule() override;

    std::string nodeName() const override { return mId; }
    const std::string& modId() const { return mId; }
    std::string modName() const { return mName; }

    void modInfoMainSet(const std::string& name, const std::string& type, const std::string& ver,
                        const std::string& author, const std::string& descr, const std::string& license,
                        const std::string& source);
    // One item of the module information: "Module", "Name", "Type", "Version", "Author",
    // "Description", "License", "Source".
    std::string modInfo(const std::string& name) const;
    void modInfo(std::vector<std::string>& list) const;

    // Translates a text through the module's own text domain ("daq_" + the module ID in lower
    // case). The result lives as long as the module (or is `mess` itself).
    const char* I18N(const char* mess, const char* mLang = nullptr) const;
    const std::string& textDomain() const { return mDomain; }

    TSubSYS& owner() const;
    std::string objName() override;
    void cntrCmdProc(XMLNode* opt) override;

protected:
    std::string mId, mName, mType, mVers, mAuthor, mDescr, mLicense, mSource;

private:
    std::string mDomain;
};

class TSubSYS : public TCntrNode {
public:
    TSubSYS(const std::string& id, const std::string& name);

    std::string nodeName() const override { return mId; }
    const std::string& subId() const { return mId; }
    const std::string& subName() const { return mName; }

    void modList(std::vector<std::string>& list) const { chldList(mMod, list); }
    bool modPresent(const std::string& id) const { return chldPresent(mMod, id); }
    // Takes ownership of a module object and enables it (its postEnable runs).
    void modAdd(TModule* mod);
    // Deletes a module object (a DAQ type deletes its controllers first).
    virtual void modDel(const std::string& id);
    AutoHD<TModule> modAt(const std::string& id) const;

    void cntrCmdProc(XMLNode* opt) override;

protected:
    int8_t mMod;

private:
    std::string mId, mName;
};

}  // namespace OSCADA
