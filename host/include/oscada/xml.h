// XMLNode: one element of an XML tree with its attributes, text and children. Control requests,
// their replies and page descriptions are trees of these. A node owns its children; pointers to
// children stay valid until the child is deleted or the tree is cleared.
// Not thread-safe: one tree is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace OSCADA {

class XMLNode {
public:
    explicit XMLNode(const std::string& name = "") : mName(name) {}
    XMLNode(const XMLNode& src);
    XMLNode& operator=(const XMLNode& src);
    ~XMLNode() = default;

    const std::string& name() const { return mName; }
    XMLNode* setName(const std::string& s) {
        mName = s;
        return this;
    }

    // Text content (the concatenated character data of the element).
    const std::string& text() const { return mText; }
    XMLNode* setText(const std::string& s) {
        mText = s;
        return this;
    }

    // Attributes: attr() of a missing attribute is "".
    std::string attr(const std::string& name) const;
    bool attrPresent(const std::string& name) const;
    // Sets an attribute; an empty value removes it. Returns this node for chaining.
    XMLNode* setAttr(const std::string& name, const std::string& val);
    void attrList(std::vector<std::string>& names) const;
    void attrClear() { mAttrs.clear(); }

    // Children.
    size_t childSize() const { return mChildren.size(); }
    XMLNode* childGet(size_t i) const;  // throws on a bad index
    XMLNode* childGet(const std::string& name, int numb = 0, bool noex = false) const;
    // Finds a child by the value of one of its attributes; nullptr when none (whatever `noex`).
    XMLNode* childGet(const std::string& attr, const std::string& val, bool noex = false) const;
    XMLNode* childAdd(const std::string& name = "");
    XMLNode* childAdd(const XMLNode& node);                    // appends a copy
    XMLNode* childIns(int pos, const std::string& name = "");  // pos < 0 appends
    void childDel(size_t i);
    void childDel(XMLNode* child);
    void childClear(const std::string& name = "");  // "" removes all
    int childIndex(const XMLNode* child) const;     // -1 when not a child
    XMLNode* parent() const { return mParent; }

    // Removes name, text, attributes and children.
    XMLNode* clear();

    // Prints the tree as XML text; with `pretty` children are indented one per line (an element
    // with text is printed on one line, so its text reads back unchanged). Newlines, tabs and
    // carriage returns in attribute values are written as character references.
    std::string save(bool pretty = false) const;
    // Parses XML text into this node (replacing what it held; the node keeps its parent). Text is
    // the element's character data as is, except that runs of only whitespace beside child
    // elements (indentation) are dropped; entities are decoded, external ones never loaded, and
    // an attribute given as "" is left out (as setAttr does). Throws TError("XMLNode", ...) with
    // the parser's message and line on malformed input, nesting deeper than 256 elements, an
    // element with more than `maxAttrs` attributes or more than `maxChildren` children (0: no
    // bound), and then leaves the node unchanged. Time and memory are linear in the text's size.
    static constexpr size_t kMaxAttrs = 256;
    static constexpr size_t kMaxChildren = 65536;
    void load(const std::string& xml, size_t maxAttrs = kMaxAttrs, size_t maxChildren = kMaxChildren);

    // Escapes &, <, >, " and ' for attribute or text content.
    static std::string encode(const std::string& s);

private:
    friend struct XMLParseCtx;
    friend void xmlSaveTo(const XMLNode& n, std::string& out, bool pretty, int depth);

    std::string mName, mText;
    std::vector<std::pair<std::string, std::string>> mAttrs;
    std::vector<std::unique_ptr<XMLNode>> mChildren;
    XMLNode* mParent = nullptr;
};

}  // namespace OSCADA
