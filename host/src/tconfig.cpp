// Stored structures: fields, elements and records of live values.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <locale>
#include <sstream>

#include "hostint.h"
#include "intern.h"

namespace OSCADA {

// ---- Values typed on a page ----

namespace {

// Strips spaces and tabs, not line breaks. Text of nothing but blanks gives an empty string.
std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Reads the whole text as one integer, blanks around it aside, and writes `v` only on success. In
// base 16 "0x1F" and "1F" both give 31, while "0x" alone is refused because nothing is left after
// the prefix.
bool pageInt(const std::string& text, int base, int64_t& v) {
    std::string t = trimmed(text);
    if (base == 16 && (t.compare(0, 2, "0x") == 0 || t.compare(0, 2, "0X") == 0)) t = t.substr(2);
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long r = strtoll(t.c_str(), &end, base);
    // Text without digits leaves `end` at its start, which is not the terminator since `t` is not
    // empty, so this test covers both "abc" and "12abc".
    if (*end || errno == ERANGE) return false;
    v = r;
    return true;
}

bool pageReal(const std::string& text, double& v) {
    std::string t = trimmed(text);
    if (t.empty()) return false;
    std::istringstream in(t);
    in.imbue(std::locale::classic());
    return (in >> v) && in.eof() && std::isfinite(v);
}

// The field (or a module's page entry) as an operator names it: its ID and, when it has one,
// its label.
std::string fieldName(const std::string& id, const std::string& d) {
    // A label that is empty or repeats the ID is left out; otherwise ID PRIOR with the label
    // Priority gives "Field 'PRIOR' (Priority)".
    return "Field '" + id + "'" + (d.empty() || d == id ? std::string() : " (" + d + ")");
}

// Why the page shows a field read-only, in the operator's terms.
std::string readOnlyReason(TCntrNode& node, const std::string& id, const std::string& label) {
    std::string what = label + " cannot be changed ";
    // An empty `next` also serves as a flag below: it tells that the field is neither the schedule
    // nor the priority.
    std::string next = id == "SCHEDULE" ? " (a new schedule takes effect at the next start)"
                       : id == "PRIOR"  ? " (a new priority takes effect at the next start)"
                                        : "";
    // The hint names every step that unlocks the field and brings the node back as it was. Only
    // the schedule and the priority are known to unlock at a stop; any other field locked on a
    // started controller may be locked while it is enabled (a place, a zone count), which a stop
    // leaves locked, so the hint takes the step that unlocks either.
    if (TController* cn = dynamic_cast<TController*>(&node)) {
        if (cn->startStat() && !next.empty())
            return what + "while the controller is started: stop it, change the field and start it again" +
                   next + ".";
        if (cn->startStat())
            return what +
                   "while the controller is enabled: disable it (which also stops it), change the field, then "
                   "enable it and start it again.";
        if (cn->enableStat())
            return what + "while the controller is enabled: disable it, change the field and enable it again.";
    }
    if (TParamContr* pn = dynamic_cast<TParamContr*>(&node)) {
        // The parameter's own state is tested before its controller's, so with both active the
        // advice is to disable the parameter.
        if (pn->enableStat())
            return what + "while the parameter is enabled: disable it, change the field and enable it again.";
        if (pn->owner().startStat())
            return what + "while the controller is started: stop it, change the field and start it again.";
    }
    return what + "now: the page shows it read-only.";
}

// A controller's SCHEDULE: a period in seconds above 0, or a valid cron expression. The split is
// the skeleton's: a text without a second space-separated word is a period.
void checkSchedule(const std::string& label, const std::string& v) {
    std::string err;
    // "10" has no second word and is checked as a period; "1 0 * * *" has one and goes to
    // cronValid(), which gets `err` for its reason. A period of "0" or "-5" is refused with the
    // one-word text.
    if (strSepParse(v, 1, ' ').empty()) {
        double per = 0;
        if (pageReal(v, per) && per > 0) return;
        err = "a one-word schedule is a period in seconds above 0";
    } else if (cronValid(v, &err))
        return;
    throw TError("TConfig",
                 "%s wants a period in seconds (such as 10 or 0.5) or a cron expression of five "
                 "fields (such as '1 0 * * *'), not '%s': %s.",
                 label.c_str(), v.c_str(), err.c_str());
}

// Empty items are kept, so "a;;c" gives three items and the lists of IDs and names stay aligned by
// index. Empty text gives one empty item.
std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> v;
    for (size_t b = 0;;) {
        size_t e = s.find(';', b);
        v.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) return v;
        b = e + 1;
    }
}

// The text starts with a space so it can follow the kind of value directly: limits 0 and 100 give
// " from 0 to 100", and a minimum alone gives " from 0 up".
std::string rangeText(const XMLNode& e) {
    std::string mn = e.attr("min"), mx = e.attr("max");
    if (mn.empty() && mx.empty()) return "";
    if (mx.empty()) return " from " + mn + " up";
    if (mn.empty()) return " up to " + mx;
    return " from " + mn + " to " + mx;
}

}  // namespace

// Case and surrounding blanks do not matter, so " On " is true. `val` is left as it was when the
// text is not recognised.
bool pageBool(const std::string& text, bool& val) {
    std::string t = asciiLower(trimmed(text));
    if (t == "1" || t == "true" || t == "yes" || t == "on")
        val = true;
    else if (t == "0" || t == "false" || t == "no" || t == "off")
        val = false;
    else
        return false;
    return true;
}

namespace {

// The check behind pageFieldValue and TCntrNode::ctrSetValue: the entry `id` (its label `descr`,
// null: the page's own) at the request's path, as the node's page shows it now.
std::string pageEntryValue(TCntrNode& node, XMLNode* opt, const std::string& id, const std::string* descr,
                           bool schedule) {
    // The checks run in order: the entry exists, it is writable, the text fits its type and range,
    // it is in the list, it is a valid schedule. Each failure throws, so a caller that stores only
    // the returned text keeps the old value.
    const std::string v = opt->text();
    // The entry as the node's page shows it now, with the module's refinements (access, range,
    // list). The page is asked as root: the caller's own rights were checked already.
    XMLNode info("info");
    info.setAttr("path", "/")->setAttr("user", "root");
    node.cntrCmd(&info);
    XMLNode* e = info.childSize() ? TCntrNode::ctrId(info.childGet(0), opt->attr("path"), true) : nullptr;
    // The label comes from the field if the caller has one, else from the page; if the entry is
    // absent as well, the message names just the ID.
    std::string label = fieldName(id, descr ? *descr : e ? e->attr("dscr") : std::string());
    if (!e) throw TError(node.nodePath().c_str(), "%s is not on the page now.", label.c_str());
    // A running task keeps the schedule it started with (its period and its cron text both), on
    // every module's page, so a schedule changes only at a start.
    TController* cntr = dynamic_cast<TController*>(&node);
    bool runningSchedule = schedule && cntr && cntr->startStat();
    // A started controller's schedule is refused even when the page shows the entry as writable.
    // An entry without access text reads as 0 and counts as read-only.
    if (runningSchedule || !(strtol(e->attr("acs").c_str(), nullptr, 8) & 0222))
        throw TError(node.nodePath().c_str(), "%s", readOnlyReason(node, id, label).c_str());

    // Builds the error without throwing it; each place of use throws the result.
    auto refuse = [&](const std::string& wants) {
        return TError(node.nodePath().c_str(), "%s wants %s, not '%s'.", label.c_str(), wants.c_str(),
                      v.c_str());
    };
    const std::string tp = e->attr("tp");
    std::string out = v;
    if (tp == "dec" || tp == "hex" || tp == "oct" || tp == "time") {
        int base = tp == "hex" ? 16 : (tp == "oct" ? 8 : 10);
        int64_t n = 0, mn = 0, mx = 0;
        bool ok = pageInt(v, base, n);
        // Limits are decimal on every page entry, whatever base the value is typed in. In a hex
        // field with a maximum of 255, "FF" passes and "100", which is 256, is refused. A limit
        // that is empty or cannot be read does not restrict.
        if (ok && !e->attr("min").empty() && pageInt(e->attr("min"), 10, mn) && n < mn) ok = false;
        if (ok && !e->attr("max").empty() && pageInt(e->attr("max"), 10, mx) && n > mx) ok = false;
        if (!ok)
            throw refuse(std::string(base == 16  ? "a hexadecimal integer"
                                     : base == 8 ? "an octal integer"
                                                 : "an integer") +
                         rangeText(*e));
        // The number is written out afresh, so "0x1F" typed in a hex field is returned as "31".
        out = i2s(n);
    } else if (tp == "real") {
        double r = 0, mn = 0, mx = 0;
        bool ok = pageReal(v, r);
        if (ok && !e->attr("min").empty() && pageReal(e->attr("min"), mn) && r < mn) ok = false;
        if (ok && !e->attr("max").empty() && pageReal(e->attr("max"), mx) && r > mx) ok = false;
        if (!ok) throw refuse("a number" + rangeText(*e));
        // The typed digits are kept instead of printing the number again, which could change its
        // precision.
        out = trimmed(v);
    } else if (tp == "bool") {
        bool b = false;
        if (!pageBool(v, b)) throw refuse("a boolean: 1 or 0 (also true/false, yes/no, on/off)");
        out = b ? "1" : "0";
    }
    // A list to choose from ("select"; "sel_ed" also takes other values).
    if (e->attr("dest") == "select" && (e->attrPresent("sel_id") || e->attrPresent("sel_list"))) {
        // Without separate IDs the names themselves are the values to choose from.
        std::string ids = e->attrPresent("sel_id") ? e->attr("sel_id") : e->attr("sel_list");
        std::string names = e->attr("sel_list"), offer;
        bool found = false;
        std::vector<std::string> idv = splitList(ids), nmv = splitList(names);
        // IDs are compared with the converted text, so "yes" in a boolean field matches the ID
        // "1". The same loop builds the offer for the error text, such as "0 (Off), 1 (On)".
        for (size_t i = 0; i < idv.size(); i++) {
            std::string nm = i < nmv.size() ? nmv[i] : "";
            offer += (i ? ", " : "") + idv[i] + (nm.empty() || nm == idv[i] ? "" : " (" + nm + ")");
            if (idv[i] == out) found = true;
        }
        if (!found) throw refuse("one of " + offer);
    }
    // The type checks above do not cover this: a schedule in a text field reaches this line as it
    // was typed.
    if (schedule && cntr) checkSchedule(label, v);
    return out;
}

}  // namespace

// The field supplies the label, and the name SCHEDULE turns on the schedule rules, which take
// effect when the node is a controller.
std::string pageFieldValue(TCntrNode& node, XMLNode* opt, TCfg& c) {
    return pageEntryValue(node, opt, c.name(), &c.fld().descr(), c.name() == "SCHEDULE");
}

std::string TCntrNode::ctrSetValue(XMLNode* opt) {
    std::string path = opt->attr("path");
    // The last path item names the entry: "/area/x" gives "x". Without a '/' rfind() returns npos,
    // adding 1 wraps it to 0, and the whole path is used. The label is taken from the page and no
    // schedule rule applies.
    return pageEntryValue(*this, opt, path.substr(path.rfind('/') + 1), nullptr, false);
}

// ---- TFld ----

namespace {

// Covers the same members as Def::operator==. Equal definitions must hash alike, or the pool would
// keep them as separate entries.
struct FldDefHash {
    size_t operator()(const TFld::Def& d) const {
        std::hash<std::string> hs;
        size_t h = hs(d.name);
        for (const std::string* s : {&d.descr, &d.def, &d.vals, &d.selNames, &d.res}) h = h * 31 + hs(*s);
        // The length is cast to unsigned before it is widened; otherwise a negative one would fill
        // the upper bits and blur the type and flags placed there.
        return h * 31 + (size_t(d.type) << 40 ^ size_t(d.flg) << 8 ^ size_t(unsigned(d.len)));
    }
};

// Every field definition of the station (see TFld::Def). Never destroyed: a field may be made or
// dropped by a static object's destructor at exit.
InternPool<TFld::Def, FldDefHash>& fldDefs() {
    // Made at the first call, so a static field in another source file finds the pool ready
    // whatever the order of initialisation.
    static auto* pool = new InternPool<TFld::Def, FldDefHash>();
    return *pool;
}

}  // namespace

// A member added to Def has to be compared here too. Otherwise two fields that differ just in that
// member would share one definition, and one of them would show the other's value.
bool TFld::Def::operator==(const Def& o) const {
    return type == o.type && flg == o.flg && len == o.len && name == o.name && descr == o.descr && def == o.def &&
           vals == o.vals && selNames == o.selNames && res == o.res;
}

// Default-made fields share the one empty definition of the pool.
TFld::TFld() : mD(fldDefs().get(Def())) {}

TFld::TFld(const char* name, const std::string& descr, Type type, unsigned flg, const char* valLen,
           const char* valDef, const std::string& vals, const std::string& nSel, const char* res) {
    // Null pointers become empty text, and a null length becomes 0, for which cntrCmdMake() puts
    // no length on the page.
    Def d;
    d.name = name ? name : "";
    d.descr = descr;
    d.type = type;
    d.flg = flg;
    d.len = valLen ? (int)s2i(valLen) : 0;
    d.def = valDef ? valDef : "";
    d.vals = vals;
    d.selNames = nSel;
    d.res = res ? res : "";
    mD = fldDefs().get(std::move(d));
}

template <class F>
void TFld::change(F f) {
    // The definition may be shared by other fields, so it is copied, changed and looked up in the
    // pool again. Writing through `mD` would change every field that has the same definition.
    Def d = *mD;
    f(d);
    mD = fldDefs().get(std::move(d));
}

// Each setter swaps the whole definition, so a reference to a definition's text should not be kept
// across one of these calls.
void TFld::setDescr(const std::string& s) { change([&](Def& d) { d.descr = s; }); }
void TFld::setFlg(unsigned f) { change([&](Def& d) { d.flg = f; }); }
void TFld::setLen(int l) { change([&](Def& d) { d.len = l; }); }
void TFld::setDef(const std::string& s) { change([&](Def& d) { d.def = s; }); }
void TFld::setValues(const std::string& s) { change([&](Def& d) { d.vals = s; }); }
void TFld::setSelNames(const std::string& s) { change([&](Def& d) { d.selNames = s; }); }

// The default is kept as text and converted to the field's type here; a new TCfg takes its first
// value from this.
TVariant TFld::defVal() const {
    switch (mD->type) {
        case Boolean: return TVariant(!mD->def.empty() && s2i(mD->def) != 0);
        case Integer: return TVariant((long long)s2i(mD->def));
        case Real: return TVariant(s2r(mD->def));
        default: return TVariant(mD->def);
    }
}

// These are the type words pageEntryValue() tests, so the two must stay in step. HexDec wins when
// both number flags are set, and "str" passes there without a type check.
const char* TFld::pageType() const {
    switch (mD->type) {
        case Boolean: return "bool";
        case Integer: return (mD->flg & HexDec) ? "hex" : ((mD->flg & OctDec) ? "oct" : "dec");
        case Real: return "real";
        default: return "str";
    }
}

// ---- TElem ----

TElem::TElem(const std::string& name) : mName(name) {}

TElem::~TElem() {
    std::vector<TElemUser*> users;
    {
        MtxAlloc res(mRes, true);
        users.swap(mUsers);
    }
    // The users are called without the lock but while the fields still exist, since elDetach()
    // goes through them to find the values to drop. Members are destroyed after this body ends.
    for (TElemUser* u : users) u->elDetach(*this);
}

// Takes over `fld`: when the name is already present, `hold` deletes it as the exception leaves. A
// negative index, or one past the end, appends.
unsigned TElem::fldAdd(TFld* fld, int id) {
    std::unique_ptr<TFld> hold(fld);
    MtxAlloc res(mRes, true);
    for (auto& f : mFlds)
        if (f->name() == fld->name())
            throw TError("TElem", "Field '%s' is already present in '%s'.", fld->name().c_str(), mName.c_str());
    unsigned pos = (id < 0 || (size_t)id > mFlds.size()) ? mFlds.size() : (unsigned)id;
    mFlds.insert(mFlds.begin() + pos, std::move(hold));
    // Told after the insertion, because elFldAdded() reads the field back through fldAt(pos). That
    // locks mRes again on the same thread, so the mutex must be recursive.
    for (TElemUser* u : mUsers) u->elFldAdded(*this, pos);
    return pos;
}

void TElem::fldDel(unsigned id) {
    MtxAlloc res(mRes, true);
    if (id >= mFlds.size()) throw TError("TElem", "Field index %u is out of range.", id);
    // Told before the field is erased: each user finds its value by the field's address, and that
    // value points to the field.
    for (TElemUser* u : mUsers) u->elFldDeleting(*this, id);
    mFlds.erase(mFlds.begin() + id);
}

unsigned TElem::fldSize() const {
    MtxAlloc res(mRes, true);
    return mFlds.size();
}

// The index holds until the next field is added or deleted, while the name stays a stable way to
// find the field.
int TElem::fldId(const std::string& name, bool noex) const {
    MtxAlloc res(mRes, true);
    for (size_t i = 0; i < mFlds.size(); i++)
        if (mFlds[i]->name() == name) return i;
    if (noex) return -1;
    throw TError("TElem", "Field '%s' is not present in '%s'.", name.c_str(), mName.c_str());
}

bool TElem::fldPresent(const std::string& name) const { return fldId(name, true) >= 0; }

TFld& TElem::fldAt(unsigned id) const {
    MtxAlloc res(mRes, true);
    if (id >= mFlds.size()) throw TError("TElem", "Field index %u is out of range.", id);
    // The list holds pointers, so the reference survives adding or deleting other fields and ends
    // when this one is deleted.
    return *mFlds[id];
}

void TElem::fldList(std::vector<std::string>& list) const {
    list.clear();
    MtxAlloc res(mRes, true);
    for (auto& f : mFlds) list.push_back(f->name());
}

void TElem::fldClear() {
    // The lock is held over the whole loop, so other threads see either all fields or none. Going
    // through fldDel() lets the users drop their values one by one.
    MtxAlloc res(mRes, true);
    while (!mFlds.empty()) fldDel(mFlds.size() - 1);
}

void TElem::userAtt(TElemUser* u) {
    MtxAlloc res(mRes, true);
    // A user is listed once however often it attaches, otherwise a new field would give it two
    // values.
    if (std::find(mUsers.begin(), mUsers.end(), u) == mUsers.end()) mUsers.push_back(u);
}

void TElem::userDet(TElemUser* u) {
    MtxAlloc res(mRes, true);
    mUsers.erase(std::remove(mUsers.begin(), mUsers.end(), u), mUsers.end());
}

// ---- TCfg ----

TCfg::TCfg(TFld& fld, TConfig& owner) : mFld(&fld), mOwner(&owner) { setRaw(fld.defVal()); }

TVariant TCfg::get() const {
    // The owner's lock keeps another thread from rewriting the value, above all the string, while
    // it is copied.
    MtxAlloc res(mOwner->cfgRes(), true);
    switch (mFld->type()) {
        case TFld::Boolean: return TVariant((bool)mB);
        case TFld::Integer: return TVariant((long long)mI);
        case TFld::Real: return TVariant(mR);
        default: return TVariant(mS);
    }
}

std::string TCfg::getS() const {
    TVariant v = get();
    // Booleans come out as "1" or "0", the same form pageEntryValue() returns for storing.
    if (mFld->type() == TFld::Boolean) return v.getB() ? "1" : "0";
    return v.getS();
}
double TCfg::getR() const { return get().getR(); }
int64_t TCfg::getI() const { return get().getI(); }
// Exactly 1 counts as true, so whatever else getB() may return reads as false.
bool TCfg::getB() const { return get().getB() == 1; }

// Converts to the field's type and stores, without asking the owner. The constructor uses it for
// the default, and set() uses it both to store and to undo.
void TCfg::setRaw(const TVariant& v) {
    MtxAlloc res(mOwner->cfgRes(), true);
    switch (mFld->type()) {
        case TFld::Boolean: {
            // Booleans take "1"/"0" and numbers; "true"/"false" from people too.
            if (v.type() == TVariant::String) {
                std::string s = v.getS();
                // These words are matched in lower case; any other text is read as a number, where
                // nonzero means true.
                mB = (s == "true" || s == "on" || s == "yes") ? 1 : (s2i(s) != 0);
            } else
                mB = v.getB() == 1;
            mI = mB;
            break;
        }
        case TFld::Integer: mI = v.getI(); break;
        case TFld::Real: mR = v.getR(); break;
        default: mS = v.getS(); break;
    }
}

// Stores the new value first, then asks the owner through cfgChange(), and puts the old value back
// if that returns false or throws. A false is a silent refusal: a caller that needs to know must
// read the value again.
void TCfg::set(const TVariant& v) {
    MtxAlloc res(mOwner->cfgRes(), true);
    TVariant prev = get();
    setRaw(v);
    // Compared after conversion, so a new text that converts to the number already held does not
    // reach cfgChange().
    if (get() == prev) return;
    bool ok = false;
    try {
        // The owner already sees the new value in this object and gets the old one as `prev`.
        ok = mOwner->cfgChange(*this, prev);
    } catch (...) {
        setRaw(prev);
        throw;
    }
    if (!ok) setRaw(prev);
}

// ---- TConfig ----

TConfig::TConfig(TElem* el) {
    if (el) addElem(*el);
}

TConfig::~TConfig() {
    // Stops the elements from calling an object that is gone. An element destroyed earlier has
    // taken itself out of mElems through elDetach(), so the pointers left here are valid.
    for (TElem* el : mElems) el->userDet(this);
}

// Copies by field name: fields this record lacks are skipped and key fields keep their value, so
// the copy retains its own identity. Each value goes through set(), so cfgChange() may refuse some
// and accept others.
TConfig& TConfig::operator=(const TConfig& src) {
    if (this == &src) return *this;
    std::vector<std::string> ls;
    src.cfgList(ls);
    for (const std::string& id : ls) {
        TCfg* d = at(id, true);
        if (!d || d->isKey()) continue;
        d->set(src.cfg(id).get());
    }
    return *this;
}

// The pointer is valid until its field is deleted or its element detached, since both destroy the
// TCfg.
TCfg* TConfig::at(const std::string& id, bool noex) const {
    MtxAlloc res(mCfgRes, true);
    for (auto& c : mCfgs)
        if (c->name() == id) return c.get();
    if (noex) return nullptr;
    throw TError("TConfig", "Field '%s' is not present.", id.c_str());
}

TCfg& TConfig::cfg(const std::string& id) const { return *at(id); }

bool TConfig::cfgPresent(const std::string& id) const { return at(id, true) != nullptr; }

void TConfig::cfgList(std::vector<std::string>& list) const {
    list.clear();
    MtxAlloc res(mCfgRes, true);
    for (auto& c : mCfgs) list.push_back(c->name());
}

void TConfig::addElem(TElem& el) {
    MtxAlloc res(mCfgRes, true);
    // Adding an element a second time does nothing; it would double every value.
    if (std::find(mElems.begin(), mElems.end(), &el) != mElems.end()) return;
    mElems.push_back(&el);
    el.userAtt(this);
    // Values are appended in field order, which gives the layout elFldAdded() counts on: all
    // values of the first element, then those of the next.
    for (unsigned i = 0; i < el.fldSize(); i++) mCfgs.push_back(std::make_unique<TCfg>(el.fldAt(i), *this));
}

void TConfig::delElem(TElem& el) {
    MtxAlloc res(mCfgRes, true);
    auto it = std::find(mElems.begin(), mElems.end(), &el);
    if (it == mElems.end()) return;
    // Both sides are undone: the element forgets this record, then elDetach() drops the values
    // while the fields still exist.
    el.userDet(this);
    elDetach(el);
}

void TConfig::elFldAdded(TElem& el, unsigned id) {
    MtxAlloc res(mCfgRes, true);
    // Keep the values in element order, then field order.
    size_t pos = 0;
    // Adds up the sizes of the elements in front. With elements of 3 and 4 fields, a field added
    // at index 1 of the second gets position 3 + 1 = 4.
    for (TElem* e : mElems) {
        if (e == &el) {
            pos += id;
            break;
        }
        pos += e->fldSize();
    }
    pos = std::min(pos, mCfgs.size());
    mCfgs.insert(mCfgs.begin() + pos, std::make_unique<TCfg>(el.fldAt(id), *this));
}

void TConfig::elFldDeleting(TElem& el, unsigned id) {
    MtxAlloc res(mCfgRes, true);
    TFld* f = &el.fldAt(id);
    // The match is by the field's address, not its name, because two attached elements may have
    // fields of the same name.
    for (auto it = mCfgs.begin(); it != mCfgs.end(); ++it)
        if (&(*it)->fld() == f) { mCfgs.erase(it); break; }
}

// Reached from delElem() and from the element's destructor. In both cases the element has already
// dropped this record from its users, so that is not repeated here.
void TConfig::elDetach(TElem& el) {
    MtxAlloc res(mCfgRes, true);
    mElems.erase(std::remove(mElems.begin(), mElems.end(), &el), mElems.end());
    for (unsigned i = 0; i < el.fldSize(); i++) {
        TFld* f = &el.fldAt(i);
        mCfgs.erase(std::remove_if(mCfgs.begin(), mCfgs.end(), [f](const std::unique_ptr<TCfg>& c) {
                        return &c->fld() == f;
                    }),
                    mCfgs.end());
    }
}

// Puts one entry per field on the page, with the limits and lists that pageEntryValue() later
// checks a new value against. A change to the attributes here changes what is accepted there.
void TConfig::cntrCmdMake(XMLNode* opt, const std::string& path, int pos, const std::string& user,
                          const std::string& grp, int perm) {
    std::vector<std::string> ls;
    cfgList(ls);
    for (const std::string& id : ls) {
        TCfg& c = cfg(id);
        if (c.reqFlg() & TCfg::NoVal) continue;
        TFld& f = c.fld();
        int p = perm;
        // Key and NoWrite fields lose the write bits, so 0664 becomes 0444. cntrCmdProc() applies
        // the same rule, which keeps the page and the set command in agreement.
        if ((f.flg() & TFld::NoWrite) || c.isKey()) p &= ~0222;
        XMLNode* n = TCntrNode::ctrMkNode("fld", opt, pos < 0 ? -1 : pos++, (path + "/" + id).c_str(), f.descr(),
                                          p, user.c_str(), grp.c_str(), 1, "tp", f.pageType());
        // Null means that the user may not read the field or that its container is not on the
        // page.
        if (!n) continue;
        if (f.len() > 0) n->setAttr("len", i2s(f.len()));
        if (f.flg() & (TFld::Selectable | TFld::SelEdit)) {
            // SelEdit wins when both flags are set, and its "sel_ed" entry also takes values
            // outside the list.
            n->setAttr("dest", (f.flg() & TFld::SelEdit) ? "sel_ed" : "select");
            if (!f.values().empty()) n->setAttr("sel_id", f.values());
            // Without names the values serve as their own labels.
            n->setAttr("sel_list", f.selNames().empty() ? f.values() : f.selNames());
        } else if ((f.type() == TFld::Integer || f.type() == TFld::Real) && !f.values().empty()) {
            // For a number outside the list kinds the values text is "min;max": "0;100" gives the
            // limits 0 and 100. An empty part leaves that side open.
            n->setAttr("min", strSepParse(f.values(), 0, ';'));
            n->setAttr("max", strSepParse(f.values(), 1, ';'));
        }
        if (f.flg() & TFld::FullText) n->setAttr("rows", "4");
    }
}

// Returns false when the path is not a field of this record or the command is neither get nor set,
// so the caller can go on with its other entries. A denied access or a refused value throws.
bool TConfig::cntrCmdProc(XMLNode* opt, const std::string& path, const std::string& user, const std::string& grp,
                          int perm) {
    std::string a_path = opt->attr("path");
    // The slash belongs to the comparison, so the path "/cfg" does not also claim "/cfg2/x".
    if (a_path.compare(0, path.size() + 1, path + "/") != 0) return false;
    std::string id = a_path.substr(path.size() + 1);
    TCfg* c = at(id, true);
    if (!c) return false;
    int p = perm;
    // Worked out again for each request, because a client can send a set without having read the
    // page.
    if ((c->fld().flg() & TFld::NoWrite) || c->isKey()) p &= ~0222;
    if (TCntrNode::ctrChkNode(opt, "get", p, user.c_str(), grp.c_str(), SEC_RD))
        opt->setText(c->getS());
    else if (TCntrNode::ctrChkNode(opt, "set", p, user.c_str(), grp.c_str(), SEC_WR)) {
        // Tested apart from the access bits, so the refusal does not depend on how access() judges
        // the user.
        if ((c->fld().flg() & TFld::NoWrite) || c->isKey())
            throw TError("TConfig", "Field '%s' is read-only.", id.c_str());
        // Checked against what the node's page declares for the field; a refused value leaves the
        // stored one as it was.
        TCntrNode* node = dynamic_cast<TCntrNode*>(this);
        // A record that is not a tree node has no page to check against, so its text goes to the
        // field as sent.
        c->setS(node ? pageFieldValue(*node, opt, *c) : opt->text());
    } else
        return false;
    return true;
}

}  // namespace OSCADA
