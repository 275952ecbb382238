// TCntrNode: every object of the station is a node of one tree, rooted at the station (SYS).
// A node has a name, a parent, and groups of children (each group with a path prefix such as
// "mod_" or "cntr_"); it answers control requests, script function calls, and can be loaded from
// and saved to the station database. AutoHD is a counted handle to a node: a node deleted from
// the tree stays alive until its last handle is released, so a handle never dangles.
// Children lists are guarded by the node itself; every operation here is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "resalloc.h"
#include "terror.h"
#include "tvariant.h"
#include "xml.h"

namespace OSCADA {

class TCntrNode;

// A counted reference to a node: while one exists, the node stays alive, and the last one to go
// deletes it. A node is counted from the moment it is put into the tree (chldAdd) or taken by an
// owner (adopt); one that never is (the root, a node on the stack) is never deleted by
// references, and a reference to it holds nothing. The count is the node's own (no separate
// block per node: a station has hundreds of thousands of attributes and archives).
class NodeRef {
public:
    NodeRef() = default;
    // A reference to `n` when it is counted and not already going; else an empty one.
    static NodeRef to(TCntrNode* n);
    // Takes a new node, not counted yet, as its first owner.
    static NodeRef adopt(TCntrNode* n);
    NodeRef(const NodeRef& o);
    NodeRef(NodeRef&& o) noexcept : mP(o.mP) { o.mP = nullptr; }
    NodeRef& operator=(NodeRef o) noexcept {
        std::swap(mP, o.mP);
        return *this;
    }
    ~NodeRef();
    TCntrNode* get() const { return mP; }

private:
    TCntrNode* mP = nullptr;
};

// Counted handle to a node of type T (or to nothing). Converting between handle types casts
// dynamically: a node that is not a T gives an empty handle.
template <class T>
class AutoHD {
public:
    AutoHD() = default;
    AutoHD(T* node) { setNode(node); }
    template <class O>
    AutoHD(const AutoHD<O>& h, bool = false) {
        if (!h.freeStat()) {
            mNode = dynamic_cast<T*>(&h.at());
            if (mNode) mHold = h.hold();
        }
    }

    T& at() const {
        if (!mNode) throw TError("AutoHD", "The handle is empty.");
        return *mNode;
    }
    T* operator->() const { return &at(); }
    bool freeStat() const { return mNode == nullptr; }
    void free() {
        mNode = nullptr;
        mHold = NodeRef();
    }
    bool operator==(const AutoHD& o) const { return mNode == o.mNode; }

    const NodeRef& hold() const { return mHold; }

private:
    void setNode(T* node);
    T* mNode = nullptr;
    NodeRef mHold;  // empty for a node that no one owns by count (the root)
};

class TCntrNode {
public:
    // Flags of postEnable/preDisable/postDisable and of deletion.
    enum Flag {
        NodeConnect = 0x01,         // postEnable: the node was just attached
        NodeRestore = 0x02,         // postEnable: attached while the station loads
        NodeRemove = 0x01,          // deletion: remove the stored record too
        NodeRemoveOnlyStor = 0x02,  // deletion: only the stored record
    };
    enum ModifFlag { Self = 0x01, Child = 0x02, All = 0x03 };

    explicit TCntrNode(TCntrNode* prev = nullptr);
    virtual ~TCntrNode();
    TCntrNode(const TCntrNode&) = delete;

    // Copies the node's configuration (what a "copy" of an object means); the base copies nothing.
    virtual TCntrNode& operator=(const TCntrNode& node);

    virtual std::string nodeName() const = 0;
    // Node path from the root: "/sub_DAQ/mod_RTMS/cntr_c1" by default, or with a separator the
    // plain names "DAQ.RTMS.c1". With `from_root` false the root-most name is left out of the
    // separated form.
    std::string nodePath(char sep = 0, bool from_root = true) const;
    TCntrNode* nodePrev(bool noex = false) const;
    // Finds a node below this one. `path` is in the prefixed form ("/mod_RTMS/cntr_c1") when
    // `sep` is 0, else plain names separated by `sep` ("RTMS.c1"). Throws TError when nothing
    // is there, or returns an empty handle with `noex`.
    AutoHD<TCntrNode> nodeAt(const std::string& path, int lev = 0, char sep = 0, int off = 0,
                             bool noex = false) const;
    // Deletes every child object (the stored records stay).
    void nodeDelAll();

    // Changed since the last save.
    void modif(bool save = false);
    bool isModify(int mflg = All) const { return mModif & mflg; }
    void modifClr(bool children = false);
    // Saves this node and its changed children in one database transaction.
    void save();

    // The control interface. `opt` is the request; its "path" attribute holds the page path
    // here. Errors reach the caller as TError.
    void cntrCmd(XMLNode* opt);
    virtual void cntrCmdProc(XMLNode* opt);

    // Page helpers. ctrMkNode adds (or refines, when it exists) the entry at `req` of an info
    // reply; nothing is added, and nullptr returned, when the requesting user may not read it or
    // its area is missing. `n_attr` pairs of attribute name and value follow.
    static XMLNode* ctrMkNode(const char* n_nd, XMLNode* nd, int pos, const char* req,
                              const std::string& dscr, int perm = 0444, const char* user = "root",
                              const char* grp = "root", int n_attr = 0, ...);
    static bool ctrRemoveNode(XMLNode* nd, const char* path);
    static XMLNode* ctrId(XMLNode* root, const std::string& path, bool noex = false);
    // True when the request is command `cmd`; throws TError when it is but the requesting user
    // lacks the access `mode` (4 read, 2 write) to an entry of `perm`, `user`, `grp`.
    static bool ctrChkNode(XMLNode* nd, const char* cmd = "get", int perm = 0444,
                           const char* user = "root", const char* grp = "root", char mode = 4);

    // The value of a "set" request on an entry of this node's own page (a module's entry as much
    // as a stored field): the request's text checked against what the page shows for the entry
    // now (written at all, type, range, list to choose from), the generic page's checks. Returns
    // the value to store (a boolean as 1 or 0, a number without spaces); TError naming the entry
    // and what it takes otherwise.
    std::string ctrSetValue(XMLNode* opt);

    // Script functions of the node; the base knows none and throws TError.
    virtual TVariant objFuncCall(const std::string& id, std::vector<TVariant>& prms,
                                 const std::string& user);
    virtual std::string objName();

    // Children groups.
    int8_t grpSize() const;
    int8_t grpId(const std::string& prefix) const;
    std::string grpPrefix(int8_t igr) const;
    void chldList(int8_t igr, std::vector<std::string>& list) const;
    bool chldPresent(int8_t igr, const std::string& name) const;
    AutoHD<TCntrNode> chldAt(int8_t igr, const std::string& name, bool noex = false) const;

protected:
    // The reason given for a request that nothing on this node served: no such entry on its page,
    // an entry that does not take the command, or attributes asked of a node without any.
    std::string noCommandText(XMLNode* opt);

    // Life-cycle hooks: after attaching to the parent, before and after detaching.
    virtual void postEnable(int /*flag*/) {}
    virtual void preDisable(int /*flag*/) {}
    virtual void postDisable(int /*flag*/) {}

    // Storage hooks: load_ runs before the host reads the node's stored fields (throwing an
    // empty TError skips the node); save_ writes the node's own record.
    virtual void load_() {}
    virtual void save_() {}

    // Control requests the host serves for every node below the "/serv" page: child nodes
    // (list, add, delete), state changes, script calls.
    virtual void chldAddReq(const std::string& id, const std::string& name, const std::string& type);
    virtual void chldDelReq(const std::string& id);
    virtual void stateReq(const std::string& state);

    int8_t grpAdd(const std::string& prefix);
    // Attaches a new child (taking ownership), then calls its postEnable(NodeConnect).
    void chldAdd(int8_t igr, TCntrNode* node, int pos = -1);
    // Detaches and releases a child: preDisable(flag), removal, postDisable(flag).
    void chldDel(int8_t igr, const std::string& name, int flag = 0);

    void setNodePrev(TCntrNode* prev) { mPrev = prev; }

private:
    friend class StationStore;
    void saveTree(std::vector<TCntrNode*>& saved);

    struct Group {
        std::string prefix;
        // The children in their order, each with its name, and their positions in `order` sorted
        // by name (for lookups). Flat: a station has thousands of children per controller, and a
        // tree map's node per child was a good part of their memory.
        struct Child {
            std::string name;
            NodeRef node;
        };
        std::vector<Child> order;
        std::vector<uint32_t> byName;
        // The position in `order` of the child `name`, or -1.
        int find(const std::string& name) const;
        void insert(size_t pos, const std::string& name, NodeRef node);
        void erase(const std::string& name);
    };

    // The groups and their lock. Most nodes (attributes, archives) have no children: they get no
    // groups and no lock of their own, which halves the size of such a node.
    struct Children {
        mutable ResMtx mx;  // guards groups
        std::vector<Group> groups;
    };
    // Null until the first grpAdd (in the node's constructor, as a rule), then fixed: the node owns
    // it and deletes it when destroyed. Atomic so that a late grpAdd is safe beside readers.
    Children* children() const { return mCh.load(std::memory_order_acquire); }
    Children& childrenMake();

    friend class NodeRef;
    TCntrNode* mPrev;
    std::atomic<Children*> mCh{nullptr};
    std::atomic<int> mModif{0};
    mutable std::atomic<int> mRefs{0};  // the NodeRefs to this node (0: not counted, or going)
};

inline NodeRef NodeRef::to(TCntrNode* n) {
    NodeRef r;
    if (!n) return r;
    int c = n->mRefs.load(std::memory_order_relaxed);
    while (c > 0 && !n->mRefs.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) {
    }
    if (c > 0) r.mP = n;
    return r;
}

inline NodeRef NodeRef::adopt(TCntrNode* n) {
    NodeRef r;
    if (n) n->mRefs.fetch_add(1, std::memory_order_relaxed);
    r.mP = n;
    return r;
}

inline NodeRef::NodeRef(const NodeRef& o) : mP(o.mP) {
    if (mP) mP->mRefs.fetch_add(1, std::memory_order_relaxed);
}

inline NodeRef::~NodeRef() {
    if (mP && mP->mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete mP;
}

template <class T>
void AutoHD<T>::setNode(T* node) {
    mNode = node;
    mHold = NodeRef::to(static_cast<TCntrNode*>(node));
}

}  // namespace OSCADA
