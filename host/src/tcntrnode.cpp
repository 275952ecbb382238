// The node tree, the page helpers and the generic control requests of every node.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <locale>
#include <sstream>

#include "hostint.h"
#include "i18n.h"

namespace OSCADA {

namespace {

// The non-empty items of a path split at `sep` ("/a//b/" gives a, b).
std::vector<std::string> pathItems(const std::string& path, char sep = '/') {
    // strSepParse() gets `off` and moves it past the item it returns, so the loop walks the text
    // once and stops when the offset reaches the end.
    std::vector<std::string> out;
    for (int off = 0; off < (int)path.size();) {
        std::string it = strSepParse(path, 0, sep, &off);
        if (!it.empty()) out.push_back(it);
    }
    return out;
}

// Both '/' and '.' separate items in node paths, so an ID holding one could not be found again by
// nodeAt(). The limit of 100 counts bytes, not letters. The bytes are read as unsigned, so UTF-8
// text above 0x7F passes instead of looking like a negative control character.
bool validNodeId(const std::string& id) {
    if (id.empty() || id.size() > 100) return false;
    for (unsigned char c : id)
        if (c < 0x20 || c == '/' || c == '.' || c == 0x7F) return false;
    // Blanks at either end would make IDs that look alike (or like nothing) in every list.
    return id.front() != ' ' && id.back() != ' ';
}

// The items of a node path split at `sep`, empty ones kept. The prefixed form ("/sub_DAQ/...")
// may begin and end with its '/'; "" is no item at all.
std::vector<std::string> nodePathItems(const std::string& path, char sep) {
    // With '/' the path "/a//b/" splits into "", a, "", b, "" and loses its two outer items,
    // leaving a, "", b. The inner empty item stays, so that nodeAt() can refuse it. A lone "/"
    // ends as no items, which means the starting node itself.
    std::vector<std::string> out;
    if (path.empty()) return out;
    for (size_t b = 0;;) {
        size_t e = path.find(sep, b);
        out.push_back(path.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    // For any other separator the outer empty items are kept, so nodeAt() refuses ".DAQ" as well
    // as "DAQ.".
    if (sep == '/') {
        if (!out.empty() && out.front().empty()) out.erase(out.begin());
        if (!out.empty() && out.back().empty()) out.pop_back();
    }
    return out;
}

// The result is octal text such as "0664". noCommandText() and pageEntryValue() read it back with
// strtol() in base 8 to look at the write bits.
std::string accessText(int perm) { return strMess("%04o", perm & 07777); }

// One argument of a script call from its type name and text. A text that is not of the type is
// refused: a call with a silently changed argument would do something the caller did not ask.
TVariant funcArg(const std::string& tp, const std::string& text, size_t pos) {
    // An argument without a type name counts as a string and is passed on unchanged.
    if (tp.empty() || tp == "str" || tp == "string") return TVariant(text);
    const char* p = text.c_str();
    char* end = nullptr;
    // strtoll() sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    if (tp == "int") {
        // strtoll() would skip leading blanks by itself. Empty or blank-led text bypasses the
        // call, `end` stays null and the test below refuses it. For "5x" `end` stops at the x,
        // which is refused too.
        long long v = text.empty() || isspace((unsigned char)text[0]) ? 0 : strtoll(p, &end, 10);
        if (end && end != p && !*end && errno != ERANGE) return TVariant(v);
        throw TError("ctl", "Argument %zu '%s' is not a 64-bit integer.", pos, text.c_str());
    }
    if (tp == "real") {
        // Read in the C locale whatever the station's, as the client writes it.
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        double v = 0;
        // eof() holds here when the number used up the whole text, so "1.5x" and "1.5 " are both
        // refused. Like the integer case, text that begins with a blank is not read at all.
        if (!text.empty() && !isspace((unsigned char)text[0]) && (in >> v) && in.eof() && std::isfinite(v))
            return TVariant(v);
        throw TError("ctl", "Argument %zu '%s' is not a real number.", pos, text.c_str());
    }
    if (tp == "bool") {
        // The match is exact and case-sensitive: "True" or "yes" ends in the error below, unlike
        // in pageBool(), which serves values typed on a page.
        if (text == "1" || text == "true") return TVariant(true);
        if (text == "0" || text == "false") return TVariant(false);
        throw TError("ctl", "Argument %zu '%s' is not a boolean (1, 0, true or false).", pos, text.c_str());
    }
    throw TError("ctl", "Argument %zu has the unknown type '%s' (int, real, bool or str).", pos, tp.c_str());
}

}  // namespace

// This sets the link upwards and nothing else. The parent finds the node once chldAdd() has put it
// in a group.
TCntrNode::TCntrNode(TCntrNode* prev) : mPrev(prev) {}

// A node that never got a group has a null pointer here, and deleting null does nothing.
TCntrNode::~TCntrNode() { delete mCh.load(); }

// The child table is made on first need, so a leaf node carries just a null pointer. No lock
// guards this step: threads may each build a table, and the atomic exchange lets one of them win.
TCntrNode::Children& TCntrNode::childrenMake() {
    if (Children* c = children()) return *c;
    auto made = std::make_unique<Children>();
    Children* none = nullptr;
    // On success the pointer is released from `made`, since the node owns it now. On failure the
    // exchange writes the winner's pointer into `none`, and `made` frees the losing table on
    // return.
    if (mCh.compare_exchange_strong(none, made.get(), std::memory_order_acq_rel)) return *made.release();
    return *none;  // another thread made them first
}

// Assignment copies nothing at this level: the node keeps its own parent, children and change
// flags whatever the source holds.
TCntrNode& TCntrNode::operator=(const TCntrNode&) { return *this; }

std::string TCntrNode::objName() { return "TCntrNode"; }

TCntrNode* TCntrNode::nodePrev(bool noex) const {
    if (!mPrev && !noex) throw TError(nodeName().c_str(), "The node has no parent.");
    return mPrev;
}

// Climbs to the root collecting names, leaf first, then joins them in reverse. With a separator
// the names stand alone, as in "DAQ.Bright"; with `sep` 0 each name gets its group's prefix, as in
// "/sub_DAQ/...".
std::string TCntrNode::nodePath(char sep, bool from_root) const {
    (void)from_root;
    std::vector<std::string> items;
    const TCntrNode* n = this;
    while (n->mPrev) {
        const TCntrNode* p = n->mPrev;
        std::string pref;
        if (const Children* c = p->children()) {
            // The parent's lock is held for this one lookup and released before the climb goes on,
            // so two levels are not locked together by this loop.
            MtxAlloc res(c->mx, true);
            for (const Group& g : c->groups) {
                int at = g.find(n->nodeName());
                // The pointer is compared as well as the name, because two groups of one parent
                // may hold children of the same name under different prefixes.
                if (at >= 0 && g.order[at].node.get() == n) { pref = g.prefix; break; }
            }
        }
        items.push_back(sep ? n->nodeName() : pref + n->nodeName());
        n = p;
    }
    // A detached node (not the station) still names itself.
    if (n == this && n != SYS) items.push_back(nodeName());
    std::string out;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (sep) {
            if (!out.empty()) out += sep;
            out += *it;
        } else
            out += "/" + *it;
    }
    // The root gives "/" in the prefixed form and "" with a separator; noCommandText() relies on
    // the empty one to say "the station".
    if (!sep && out.empty()) out = "/";
    return out;
}

// Looks up one item per level, starting at this node. A path without items gives this node itself.
// With `noex` an empty item or a missing node returns an empty handle instead of throwing.
AutoHD<TCntrNode> TCntrNode::nodeAt(const std::string& path, int, char sep, int off, bool noex) const {
    // An offset at or past the end leaves an empty path; substr() would throw for one past it.
    std::string rest = off > 0 ? (size_t)off < path.size() ? path.substr(off) : "" : path;
    std::vector<std::string> items = nodePathItems(rest, sep ? sep : '/');
    for (const std::string& it : items) {
        if (!it.empty()) continue;
        // "DAQ..Bright" or "....." must not quietly become "DAQ.Bright" or the station.
        if (noex) return AutoHD<TCntrNode>();
        throw TError(nodePath().c_str(),
                     "Node path '%s' has an empty item: name every node, separated by one '%c'.",
                     path.c_str(), sep ? sep : '/');
    }

    AutoHD<TCntrNode> cur(const_cast<TCntrNode*>(this));
    for (const std::string& it : items) {
        AutoHD<TCntrNode> next;
        TCntrNode& n = cur.at();
        if (const Children* c = n.children()) {
            // The handle to the found child is made while this lock is held, before another thread
            // can take the child out of the group.
            MtxAlloc res(c->mx, true);
            for (const Group& g : c->groups) {
                std::string name = it;
                if (!sep) {
                    // Without a separator the item must begin with the group's prefix, which is
                    // cut off before the search: "sub_DAQ" becomes "DAQ" in a group with the
                    // prefix "sub_". With a separator the groups are tried in the order they were
                    // added and the first one with the name wins.
                    if (it.compare(0, g.prefix.size(), g.prefix) != 0) continue;
                    name = it.substr(g.prefix.size());
                }
                int at = g.find(name);
                if (at >= 0) { next = AutoHD<TCntrNode>(g.order[at].node.get()); break; }
            }
        }
        if (next.freeStat()) {
            if (noex) return AutoHD<TCntrNode>();
            throw TError(nodePath().c_str(), "Node '%s' is not present.", path.c_str());
        }
        cur = next;
    }
    return cur;
}

// Each group is emptied from a copy of its names, since chldDel() changes the group while the loop
// runs. An exception from chldDel(), such as a child's refusal in preDisable(), ends the pass and
// leaves the remaining children in place.
void TCntrNode::nodeDelAll() {
    for (int8_t g = 0; g < grpSize(); g++) {
        std::vector<std::string> ls;
        chldList(g, ls);
        for (const std::string& id : ls) chldDel(g, id);
    }
}

// Marks this node as changed and all its ancestors as having a change below them. saveTree()
// descends through the Child mark, so a changed node under an unmarked parent would not be
// reached.
void TCntrNode::modif(bool) {
    mModif |= Self;
    for (TCntrNode* p = mPrev; p; p = p->mPrev) p->mModif |= Child;
}

void TCntrNode::modifClr(bool children) {
    // Without `children` the Child mark stays, so changed nodes further down can still be found by
    // the next save. Marks on the ancestors are not touched in either case.
    mModif &= ~Self;
    if (!children) return;
    mModif = 0;
    for (int8_t g = 0; g < grpSize(); g++) {
        std::vector<std::string> ls;
        chldList(g, ls);
        for (const std::string& id : ls) {
            AutoHD<TCntrNode> ch = chldAt(g, id);
            ch.at().modifClr(true);
        }
    }
}

// Writes a node before its children and goes down only where the marks lead. Every visited node is
// added to `saved` first, so that save() can mark them all again if the whole transaction fails.
void TCntrNode::saveTree(std::vector<TCntrNode*>& saved) {
    // The marks are read and cleared in one atomic step before writing. A change made during
    // save_() sets them anew and is kept for the next save; clearing them afterwards would lose
    // it.
    int was = mModif.fetch_and(0);
    saved.push_back(this);
    if (was & Self) {
        // One node that cannot be written (a bad stored value, a broken table) keeps its
        // previous record and stays changed for the next save; the others are saved.
        try {
            StationStore::get()->inSavepoint([&] { save_(); });
        } catch (std::exception& e) {
            // The marks were cleared above, so this sets them again here and on the ancestors,
            // giving the next save a way down to this node.
            modif();
            const TError* te = dynamic_cast<const TError*>(&e);
            std::string cat = te && !te->cat.empty() ? te->cat : nodePath();
            if (Mess) Mess->put(cat.c_str(), TMess::Error, "Not saved: %s", te ? te->mess.c_str() : e.what());
        }
    }
    if (!(was & Child)) return;
    for (int8_t g = 0; g < grpSize(); g++) {
        std::vector<std::string> ls;
        chldList(g, ls);
        for (const std::string& id : ls) {
            // A child deleted since the list was copied gives an empty handle and is skipped.
            AutoHD<TCntrNode> ch = chldAt(g, id, true);
            if (!ch.freeStat() && ch.at().isModify()) ch.at().saveTree(saved);
        }
    }
}

void TCntrNode::save() {
    StationStore* st = StationStore::get();
    if (!st) return;
    modif();  // an explicit save writes this node even when it did not change
    std::vector<TCntrNode*> saved;
    try {
        // Errors of save_() derived from std::exception end inside saveTree(), so one bad node
        // does not stop the rest. What reaches the handler below concerns the whole pass.
        st->inTransaction([&] { saveTree(saved); });
    } catch (...) {
        // Nothing was written: mark everything again so the next save retries it.
        for (TCntrNode* n : saved) n->modif();
        throw;
    }
}

// `order` keeps the children in display order, and `byName` holds indexes into it sorted by name.
// With order pump, fan, lamp, byName is 1, 2, 0: the binary search for "lamp" lands on the entry
// 2, which is returned. An absent name gives -1.
int TCntrNode::Group::find(const std::string& name) const {
    auto it = std::lower_bound(byName.begin(), byName.end(), name,
                               [this](uint32_t i, const std::string& n) { return order[i].name < n; });
    return it != byName.end() && order[*it].name == name ? int(*it) : -1;
}

// Needs a `pos` no greater than the size and a name not yet in the group; chldAdd() checks both.
// Inserting door at 1 into pump, fan, lamp turns byName 1, 2, 0 into 2, 3, 0 and then into 1, 2,
// 3, 0.
void TCntrNode::Group::insert(size_t pos, const std::string& name, NodeRef node) {
    order.insert(order.begin() + pos, Child{name, std::move(node)});
    // The indexes must be shifted before the search below, because its comparison reads names in
    // `order` through them.
    for (uint32_t& i : byName)
        if (i >= pos) i++;
    auto it = std::lower_bound(byName.begin(), byName.end(), name,
                               [this](uint32_t i, const std::string& n) { return order[i].name < n; });
    byName.insert(it, uint32_t(pos));
}

void TCntrNode::Group::erase(const std::string& name) {
    int at = find(name);
    if (at < 0) return;
    // The index entry goes first, then the higher indexes drop by one, so byName matches `order`
    // again once the child is erased. Releasing the child comes last; a caller that still needs
    // the node must hold its own reference.
    byName.erase(std::find(byName.begin(), byName.end(), uint32_t(at)));
    for (uint32_t& i : byName)
        if (i > uint32_t(at)) i--;
    order.erase(order.begin() + at);
}

// Adding a prefix twice returns the first index, so the call can be repeated. The index is what
// the chld methods take as `igr`; it and grpSize() are int8_t, which bounds a node to 127 groups.
int8_t TCntrNode::grpAdd(const std::string& prefix) {
    Children& c = childrenMake();
    MtxAlloc res(c.mx, true);
    for (size_t i = 0; i < c.groups.size(); i++)
        if (c.groups[i].prefix == prefix) return i;
    c.groups.push_back(Group{prefix, {}, {}});
    return c.groups.size() - 1;
}

int8_t TCntrNode::grpSize() const {
    const Children* c = children();
    if (!c) return 0;
    MtxAlloc res(c->mx, true);
    return c->groups.size();
}

// The -1 for an unknown prefix may be passed on: the chld methods treat it as a group that is not
// there.
int8_t TCntrNode::grpId(const std::string& prefix) const {
    const Children* c = children();
    if (!c) return -1;
    MtxAlloc res(c->mx, true);
    for (size_t i = 0; i < c->groups.size(); i++)
        if (c->groups[i].prefix == prefix) return i;
    return -1;
}

// An index out of range also gives "", which looks the same as a group whose prefix is empty.
std::string TCntrNode::grpPrefix(int8_t igr) const {
    const Children* c = children();
    if (!c) return "";
    MtxAlloc res(c->mx, true);
    if (igr < 0 || (size_t)igr >= c->groups.size()) return "";
    return c->groups[igr].prefix;
}

// Copies the names in display order, so callers can loop, delete or call back into the tree
// without holding the lock. A listed child may be gone by the time it is looked up.
void TCntrNode::chldList(int8_t igr, std::vector<std::string>& list) const {
    list.clear();
    const Children* c = children();
    if (!c) return;
    MtxAlloc res(c->mx, true);
    if (igr < 0 || (size_t)igr >= c->groups.size()) return;
    list.reserve(c->groups[igr].order.size());
    for (const Group::Child& ch : c->groups[igr].order) list.push_back(ch.name);
}

// The answer may be outdated once the lock is released. To use the child afterwards, take a handle
// with chldAt() and `noex` instead.
bool TCntrNode::chldPresent(int8_t igr, const std::string& name) const {
    const Children* c = children();
    if (!c) return false;
    MtxAlloc res(c->mx, true);
    if (igr < 0 || (size_t)igr >= c->groups.size()) return false;
    return c->groups[igr].find(name) >= 0;
}

AutoHD<TCntrNode> TCntrNode::chldAt(int8_t igr, const std::string& name, bool noex) const {
    if (const Children* c = children()) {
        MtxAlloc res(c->mx, true);
        if (igr >= 0 && (size_t)igr < c->groups.size()) {
            const Group& g = c->groups[igr];
            int at = g.find(name);
            if (at >= 0) return AutoHD<TCntrNode>(g.order[at].node.get());
        }
    }
    if (noex) return AutoHD<TCntrNode>();
    throw TError(nodePath().c_str(), "Node '%s' is not present.", name.c_str());
}

// Takes over `node` whatever the outcome, so a caller must not delete it after an exception. The
// name is checked first, the child is inserted under the lock, and postEnable() runs last; if that
// throws, the insertion is undone and the error passed on.
void TCntrNode::chldAdd(int8_t igr, TCntrNode* node, int pos) {
    // Held here too: a child refused below, or by its postEnable, is deleted when this goes.
    NodeRef hold = NodeRef::adopt(node);
    if (!validNodeId(node->nodeName())) {
        // Shown with its control characters as \xNN, so the message itself stays sendable.
        std::string shown;
        for (unsigned char c : node->nodeName())
            shown += (c < 0x20 || c == 0x7F) ? strMess("\\x%02X", c) : std::string(1, (char)c);
        throw TError(nodePath().c_str(),
                     "Invalid identifier '%s': it must be 1..100 characters without '.', "
                     "'/' and control characters, and not begin or end with a space.",
                     shown.c_str());
    }
    {
        // The group must exist already: this method does not create the table, grpAdd() does.
        Children* c = children();
        if (!c) throw TError(nodePath().c_str(), "Children group %d is not present.", igr);
        MtxAlloc res(c->mx, true);
        if (igr < 0 || (size_t)igr >= c->groups.size())
            throw TError(nodePath().c_str(), "Children group %d is not present.", igr);
        Group& g = c->groups[igr];
        if (g.find(node->nodeName()) >= 0)
            throw TError(nodePath().c_str(), "Node '%s' is already present.", node->nodeName().c_str());
        // A negative position, or one past the end, appends. The group gets a copy of the
        // reference, and `hold` keeps its own for the undo below.
        g.insert(pos < 0 || (size_t)pos >= g.order.size() ? g.order.size() : (size_t)pos, node->nodeName(), hold);
        node->mPrev = this;
    }
    try {
        // Called after the lock is released and with the parent set, so the child can already
        // build its path and other threads can already find it.
        node->postEnable(NodeConnect);
    } catch (...) {
        Children& c = *children();
        MtxAlloc res(c.mx, true);
        // The group is fetched again by its index, because a reference kept from before could
        // dangle if grpAdd() had grown the vector meanwhile.
        Group& g = c.groups[igr];
        g.erase(node->nodeName());
        // The group's reference is gone after erase(), so `hold` is what keeps the node valid for
        // this write.
        node->mPrev = nullptr;
        throw;
    }
}

// The handle taken first keeps the child usable after the group has dropped it, until the last
// line here.
void TCntrNode::chldDel(int8_t igr, const std::string& name, int flag) {
    AutoHD<TCntrNode> node = chldAt(igr, name);
    // Runs while the child is still in the tree, so an exception thrown here leaves everything as
    // it was.
    node.at().preDisable(flag);
    {
        Children& c = *children();
        MtxAlloc res(c.mx, true);
        Group& g = c.groups[igr];
        g.erase(name);
    }
    try {
        // The child is already out of the group, so a TError is logged and does not stop the
        // deletion.
        node.at().postDisable(flag);
    } catch (TError& err) {
        if (Mess) Mess->put(err.cat.c_str(), TMess::Error, "%s", err.mess.c_str());
    }
    // The parent link is cleared last, so postDisable() can still reach the parent and build a
    // path. The prefixed form of that path lacks the child's prefix by then, since the group no
    // longer lists it.
    node.at().mPrev = nullptr;
}

// ---- Control interface ----

void TCntrNode::cntrCmd(XMLNode* opt) { cntrCmdProc(opt); }

// Matches the `id` attributes of nested elements, one path item per level. The root's own id is
// not looked at, and a path without items returns the root.
XMLNode* TCntrNode::ctrId(XMLNode* root, const std::string& path, bool noex) {
    std::vector<std::string> items = pathItems(path);
    XMLNode* cur = root;
    for (const std::string& it : items) {
        XMLNode* next = nullptr;
        for (size_t i = 0; cur && i < cur->childSize(); i++)
            if (cur->childGet(i)->attr("id") == it) { next = cur->childGet(i); break; }
        if (!next) {
            if (noex) return nullptr;
            throw TError("ctrId", "Page entry '%s' is not present.", path.c_str());
        }
        cur = next;
    }
    return cur;
}

// Makes the page entry at `req`, or updates the one already there, so a later call can refine an
// earlier entry. Returns null when the user has no read access or the container is absent, and
// callers must check for it.
XMLNode* TCntrNode::ctrMkNode(const char* n_nd, XMLNode* nd, int pos, const char* req, const std::string& dscr,
                              int perm, const char* user, const char* grp, int n_attr, ...) {
    if (!nd || !req) return nullptr;
    std::string reqUser = nd->attr("user");
    if (reqUser.empty()) reqUser = "root";
    if (SYS && !SYS->security().at().access(reqUser, SEC_RD, user, grp, perm)) return nullptr;

    std::vector<std::string> items = pathItems(req);
    XMLNode* obj = nullptr;
    bool existed = false;
    if (items.empty()) {
        // The page's root element.
        obj = nd->childSize() ? nd->childGet(0) : nullptr;
        existed = obj != nullptr;
        if (!obj) obj = nd->childAdd(n_nd);
        else obj->setName(n_nd);
    } else {
        // Entries hang below the page's root element, so the call for "/" has to come before any
        // other.
        if (!nd->childSize()) return nullptr;
        XMLNode* parent = nd->childGet(0);
        for (size_t i = 0; i + 1 < items.size() && parent; i++) {
            XMLNode* next = nullptr;
            for (size_t c = 0; c < parent->childSize(); c++)
                if (parent->childGet(c)->attr("id") == items[i]) { next = parent->childGet(c); break; }
            parent = next;
        }
        // A container that was not made, for instance because the user may not read it, quietly
        // drops the entries under it as well.
        if (!parent) return nullptr;
        for (size_t c = 0; c < parent->childSize(); c++)
            if (parent->childGet(c)->attr("id") == items.back()) { obj = parent->childGet(c); break; }
        existed = obj != nullptr;
        if (!obj) obj = parent->childIns(pos, n_nd);
        else obj->setName(n_nd);
        obj->setAttr("id", items.back());
    }
    // Labels in the requester's language, whichever module made them.
    if (!(existed && dscr == EVAL_STR)) obj->setAttr("dscr", i18nShow(dscr));
    // Access is written on every call, also for an existing entry, so the last call for a path
    // decides whether pageEntryValue() sees it as writable.
    obj->setAttr("acs", accessText(perm));
    obj->setAttr("own", user ? user : "root");
    obj->setAttr("grp", grp ? grp : "root");

    va_list ap;
    va_start(ap, n_attr);
    // `n_attr` counts name and value pairs, and both must be passed as const char*, not
    // std::string. A null in either one skips that pair, but both arguments are still consumed.
    for (int i = 0; i < n_attr; i++) {
        const char* an = va_arg(ap, const char*);
        const char* av = va_arg(ap, const char*);
        if (an && av) obj->setAttr(an, av);
    }
    va_end(ap);
    return obj;
}

// Returns false when the path is missing or names the page's root element, which is not removed.
bool TCntrNode::ctrRemoveNode(XMLNode* nd, const char* path) {
    if (!nd || !nd->childSize()) return false;
    XMLNode* obj = ctrId(nd->childGet(0), path, true);
    if (!obj || !obj->parent() || obj == nd->childGet(0)) return false;
    obj->parent()->childDel(obj);
    return true;
}

// There are three outcomes: false when the command has another name, so the caller can try its
// next case; true when it is allowed; an exception when the user lacks the right.
bool TCntrNode::ctrChkNode(XMLNode* nd, const char* cmd, int perm, const char* user, const char* grp, char mode) {
    if (nd->name() != cmd) return false;
    std::string reqUser = nd->attr("user");
    if (reqUser.empty()) reqUser = "root";
    if (SYS && !SYS->security().at().access(reqUser, mode, user, grp, perm))
        throw TError("ctrChkNode", "Permission denied: user '%s' may not %s '%s'.", reqUser.c_str(),
                     (mode & SEC_WR) ? "write" : ((mode & SEC_XT) ? "run" : "read"), nd->attr("path").c_str());
    return true;
}

// What is wrong with a request nothing on this node served, in the operator's terms.
std::string TCntrNode::noCommandText(XMLNode* opt) {
    std::string path = opt->attr("path"), cmd = opt->name(), me = nodePath('.');
    if (me.empty()) me = "the station";
    if (path == "/serv/attr")
        return me +
               " has no attributes: attributes belong to parameters, so name a parameter "
               "(such as DAQ.Bright.lighting.schedule).";
    // Builds the node's own page as root, so entries the caller may not read are found too and the
    // message can tell a missing entry from an unsuitable command. A TError while building counts
    // as no entry.
    XMLNode info("info");
    info.setAttr("path", "/")->setAttr("user", "root");
    XMLNode* e = nullptr;
    try {
        cntrCmd(&info);
        e = info.childSize() ? ctrId(info.childGet(0), path, true) : nullptr;
    } catch (TError&) {
    }
    if (!e) return "The page of " + me + " has no entry '" + path + "'.";
    // The access text is octal: "0444" has none of the write bits 0222, while "0664" has two of
    // them.
    if (cmd == "set" && !(strtol(e->attr("acs").c_str(), nullptr, 8) & 0222))
        return "Entry '" + path + "' of " + me + " is read-only.";
    return "Entry '" + path + "' of " + me + " does not take the command '" + cmd + "'.";
}

TVariant TCntrNode::objFuncCall(const std::string& id, std::vector<TVariant>&, const std::string&) {
    throw TError(nodePath().c_str(), "Function '%s' is not present.", id.c_str());
}

void TCntrNode::chldAddReq(const std::string&, const std::string&, const std::string&) {
    throw TError(nodePath().c_str(), "This node does not take new children.");
}

void TCntrNode::chldDelReq(const std::string&) {
    throw TError(nodePath().c_str(), "This node does not let its children be deleted.");
}

void TCntrNode::stateReq(const std::string& state) {
    throw TError(nodePath().c_str(), "State '%s' is not known to this node.", state.c_str());
}

// The request element carries the answer back: its children, text or attributes are filled in
// place. A path and command pair that no branch takes ends in the error text of noCommandText().
void TCntrNode::cntrCmdProc(XMLNode* opt) {
    if (opt->name() == "info") {
        // The root entry is added only to a page that is still empty, so one already begun keeps
        // its own.
        if (!opt->childSize()) ctrMkNode("oscada_node", opt, -1, "/", nodeName(), 0444);
        return;
    }
    std::string a_path = opt->attr("path");
    // The path must be tested first. ctrChkNode() throws when access is denied, so asking it
    // before the path matched would refuse requests meant for another branch.
    if (a_path == "/serv/nodes" && ctrChkNode(opt, "get", 0444, "root", "root", SEC_RD)) {
        for (int8_t g = 0; g < grpSize(); g++) {
            std::vector<std::string> ls;
            chldList(g, ls);
            std::string pref = grpPrefix(g);
            for (const std::string& id : ls) {
                AutoHD<TCntrNode> ch = chldAt(g, id, true);
                if (ch.freeStat()) continue;
                // What an operator reads: the child's own name and, for controllers and
                // parameters, its state.
                std::string name, state;
                TCntrNode* n = &ch.at();
                if (auto* c = dynamic_cast<TController*>(n)) {
                    name = c->name();
                    // Started is tested before enabled, so a controller that is both is listed as
                    // started.
                    state = c->startStat() ? "started" : c->enableStat() ? "enabled" : "disabled";
                } else if (auto* p = dynamic_cast<TParamContr*>(n)) {
                    name = p->name();
                    state = p->enableStat() ? "enabled" : "disabled";
                } else if (auto* m = dynamic_cast<TModule*>(n))
                    name = m->modName();
                else if (auto* s = dynamic_cast<TSubSYS*>(n))
                    name = s->subName();
                // `grp` is the group's prefix, so `grp` followed by `id` is the child's item in
                // the prefixed node path.
                opt->childAdd("el")
                    ->setAttr("id", id)
                    ->setAttr("grp", pref)
                    ->setAttr("dscr", name)
                    ->setAttr("state", state);
            }
        }
    } else if (a_path == "/serv/child" && ctrChkNode(opt, "add", 0664, "root", "DAQ", SEC_WR)) {
        chldAddReq(opt->attr("id"), opt->text(), opt->attr("type"));
    } else if (a_path == "/serv/child" && ctrChkNode(opt, "del", 0664, "root", "DAQ", SEC_WR)) {
        chldDelReq(opt->attr("id"));
    } else if (a_path == "/serv/state" && ctrChkNode(opt, "set", 0664, "root", "DAQ", SEC_WR)) {
        stateReq(opt->text());
    } else if (a_path == "/serv/save" && ctrChkNode(opt, "set", 0660, "root", "DAQ", SEC_WR)) {
        save();
    } else if (a_path == "/serv/func" && ctrChkNode(opt, "call", 0664, "root", "DAQ", SEC_WR)) {
        std::vector<TVariant> args;
        for (size_t i = 0; i < opt->childSize(); i++) {
            XMLNode* a = opt->childGet(i);
            if (a->name() != "arg") continue;
            // Positions in error texts count from 1 and cover just the "arg" elements. All
            // arguments are converted before the call, so one bad argument means the function does
            // not run.
            args.push_back(funcArg(a->attr("tp"), a->text(), args.size() + 1));
        }
        std::string user = opt->attr("user");
        TVariant rez = objFuncCall(opt->attr("fnc"), args, user.empty() ? "root" : user);
        // The arguments are removed after the call, because the same element now carries the
        // result.
        opt->childClear();
        // Indexed by the result's type number, so the order must follow the types of TVariant.
        static const char* tpNames[] = {"none", "bool", "int", "real", "str"};
        opt->setAttr("tp", tpNames[rez.type()]);
        opt->setText(rez.isNull() ? "" : rez.getS());
    } else
        throw TError(nodePath().c_str(), "%s", noCommandText(opt).c_str());
}

}  // namespace OSCADA
