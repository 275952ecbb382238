// Modules and subsystems.
#include <cctype>

#include "hostint.h"
#include "i18n.h"

namespace OSCADA {

// Implements modules and the subsystems that hold them, both as nodes of the control tree. A
// module derives its translation domain from its id, keeps descriptive strings and serves them by
// name. A subsystem keeps its modules in one child group and finds them there by id. In both,
// cntrCmdProc answers an "info" request by describing the node's pages; otherwise it serves the
// value at the request's path or hands the request to TCntrNode.
TModule::TModule(const std::string& id) : mId(id) {
    mDomain = "daq_";
    // An id "ModBus" gives the domain "daq_modbus". The cast matters because tolower is undefined
    // for negative char values.
    for (char c : id) mDomain += (char)tolower((unsigned char)c);
    i18nAddDomain(mDomain);
}

TModule::~TModule() = default;

void TModule::modInfoMainSet(const std::string& name, const std::string& type, const std::string& ver,
                             const std::string& author, const std::string& descr, const std::string& license,
                             const std::string& source) {
    mName = name;
    mType = type;
    mVers = ver;
    mAuthor = author;
    mDescr = descr;
    mLicense = license;
    mSource = source;
}

// An unknown name gives an empty string, the same as a field never set.
std::string TModule::modInfo(const std::string& name) const {
    if (name == "Module") return mId;
    if (name == "Name") return mName;
    if (name == "Type") return mType;
    if (name == "Version") return mVers;
    if (name == "Author") return mAuthor;
    if (name == "Description") return mDescr;
    if (name == "License") return mLicense;
    if (name == "Source") return mSource;
    return "";
}

// Replaces the caller's list. Each name here must also be handled by modInfo(name), since
// cntrCmdProc builds a field from it and later reads that field by the same name.
void TModule::modInfo(std::vector<std::string>& list) const {
    list = {"Module", "Name", "Type", "Version", "Author", "Description", "License", "Source"};
}

const char* TModule::I18N(const char* mess, const char*) const { return i18nText(mDomain.c_str(), mess); }

// Valid only while the module hangs under a TSubSYS, as the cast result is dereferenced directly.
TSubSYS& TModule::owner() const { return *dynamic_cast<TSubSYS*>(nodePrev()); }

std::string TModule::objName() { return "TModule"; }

void TModule::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        ctrMkNode("oscada_module", opt, -1, "/", "Module: " + mId, 0444);
        if (ctrMkNode("area", opt, -1, "/help", "Help", 0444) &&
            ctrMkNode("area", opt, -1, "/help/m_inf", "Module information", 0444)) {
            std::vector<std::string> ls;
            modInfo(ls);
            for (const std::string& it : ls)
                ctrMkNode("fld", opt, -1, ("/help/m_inf/" + it).c_str(), it, 0444, "root", "root", 1, "tp", "str");
        }
        return;
    }
    std::string a_path = opt->attr("path");
    // The prefix is 12 characters long, so "/help/m_inf/Version" leaves "Version" for modInfo.
    if (a_path.compare(0, 12, "/help/m_inf/") == 0 && ctrChkNode(opt, "get", 0444))
        opt->setText(modInfo(a_path.substr(12)));
    else
        TCntrNode::cntrCmdProc(opt);
}

// ---- TSubSYS ----

TSubSYS::TSubSYS(const std::string& id, const std::string& name) : mId(id), mName(name) { mMod = grpAdd("mod_"); }

void TSubSYS::modAdd(TModule* mod) { chldAdd(mMod, mod); }

void TSubSYS::modDel(const std::string& id) { chldDel(mMod, id); }

AutoHD<TModule> TSubSYS::modAt(const std::string& id) const {
    AutoHD<TCntrNode> n = chldAt(mMod, id, true);
    // An absent module becomes an error here, so callers can use the handle without testing it.
    if (n.freeStat()) throw TError(nodePath().c_str(), "Module '%s' is not present.", id.c_str());
    return n;
}

void TSubSYS::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        ctrMkNode("oscada_subsys", opt, -1, "/", "Subsystem: " + mName, 0444);
        if (ctrMkNode("area", opt, -1, "/mod", "Modules", 0444))
            ctrMkNode("list", opt, -1, "/mod/br", "Modules", 0444, "root", "root", 3, "tp", "br", "idm", "1",
                      "br_pref", "mod_");
        return;
    }
    std::string a_path = opt->attr("path");
    if (a_path == "/mod/br" && ctrChkNode(opt, "get", 0444)) {
        std::vector<std::string> ls;
        modList(ls);
        // Each id is looked up anew, so a module removed after modList ends the request with
        // modAt's error.
        for (const std::string& id : ls) opt->childAdd("el")->setAttr("id", id)->setText(modAt(id).at().modName());
    } else
        TCntrNode::cntrCmdProc(opt);
}

}  // namespace OSCADA
