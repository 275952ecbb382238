// XMLNode: tree operations, printing, and parsing through expat.
#include "oscada/xml.h"

#include <expat.h>

#include <algorithm>
#include <climits>

#include "oscada/terror.h"

namespace OSCADA {

namespace {

// Deeper documents are refused: control requests and page descriptions are a few levels deep,
// and the tree's copy, print and destruction recurse.
constexpr int kMaxDepth = 256;

bool isSpaceOnly(const std::string& s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

// Appends `s` escaped. In attributes the quote characters and the whitespace that a parser would
// normalise to spaces are written as references, so every value reads back unchanged. In text,
// a carriage return is written as a reference for the same reason.
void encodeTo(std::string& out, const std::string& s, bool attr) {
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                if (attr)
                    out += "&apos;";
                else
                    out += c;
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\n':
                if (attr)
                    out += "&#10;";
                else
                    out += c;
                break;
            case '\t':
                if (attr)
                    out += "&#9;";
                else
                    out += c;
                break;
            default:
                out += c;
        }
    }
}

}  // namespace

void xmlSaveTo(const XMLNode& n, std::string& out, bool pretty, int depth) {
    if (pretty) out.append(depth * 2, ' ');
    out += '<';
    out += n.name();
    for (const auto& a : n.mAttrs) {
        out += ' ';
        out += a.first;
        out += "=\"";
        encodeTo(out, a.second, true);
        out += '"';
    }
    if (n.text().empty() && !n.childSize()) {
        out += pretty ? "/>\n" : "/>";
        return;
    }
    out += '>';
    encodeTo(out, n.text(), false);
    // An element with text keeps its content unindented, so the text reads back exactly.
    bool indent = pretty && n.text().empty();
    if (indent) out += '\n';
    for (const auto& ch : n.mChildren) xmlSaveTo(*ch, out, indent, depth + 1);
    if (indent) out.append(depth * 2, ' ');
    out += "</";
    out += n.name();
    out += pretty ? ">\n" : ">";
}

// State of one parse: the open elements and the character data not yet given to one of them.
struct XMLParseCtx {
    XML_Parser parser = nullptr;
    size_t maxAttrs = 0, maxChildren = 0;
    XMLNode* root = nullptr;
    std::vector<XMLNode*> stack;
    std::string pending;
    std::string error;

    // Hands the pending character data to the innermost open element. A run that is only
    // whitespace and borders a child element is layout between children and is dropped.
    void flush(bool childFollows) {
        if (stack.empty()) {
            pending.clear();
            return;
        }
        XMLNode* cur = stack.back();
        if (!pending.empty() && !((childFollows || cur->childSize()) && isSpaceOnly(pending)))
            cur->mText += pending;
        pending.clear();
    }

    // A new element: checks the bounds, makes the node, takes its attributes.
    void start(const XML_Char* name, const XML_Char** atts);

    void fail(const std::string& msg) {
        if (error.empty()) error = msg;
        XML_StopParser(parser, XML_FALSE);
    }
};

void XMLParseCtx::start(const XML_Char* name, const XML_Char** atts) {
    XMLParseCtx& c = *this;
    if ((int)c.stack.size() >= kMaxDepth) {
        c.fail("elements nested deeper than " + std::to_string(kMaxDepth) + " levels");
        return;
    }
    size_t nAtts = 0;
    while (atts[2 * nAtts]) nAtts++;
    if (c.maxAttrs && nAtts > c.maxAttrs) {
        c.fail(std::string("element <") + name + "> has more than " + std::to_string(c.maxAttrs) +
               " attributes");
        return;
    }
    if (c.maxChildren && !c.stack.empty() && c.stack.back()->mChildren.size() >= c.maxChildren) {
        c.fail("element <" + c.stack.back()->mName + "> has more than " + std::to_string(c.maxChildren) +
               " child elements");
        return;
    }
    XMLNode* n;
    if (c.stack.empty()) {
        n = c.root;
        n->mName = name;
    } else {
        c.flush(true);
        n = c.stack.back()->childAdd(name);
    }
    // The parser has refused repeated names already: every attribute is appended as it is, with
    // no lookup. One given as "" is absent in this model (setAttr with "" removes).
    n->mAttrs.reserve(nAtts);
    for (size_t i = 0; i < nAtts; i++)
        if (atts[2 * i + 1][0]) n->mAttrs.emplace_back(atts[2 * i], atts[2 * i + 1]);
    c.stack.push_back(n);
}

namespace {

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    static_cast<XMLParseCtx*>(data)->start(name, atts);
}

void XMLCALL onEnd(void* data, const XML_Char*) {
    XMLParseCtx& c = *static_cast<XMLParseCtx*>(data);
    c.flush(false);
    if (!c.stack.empty()) c.stack.pop_back();
}

void XMLCALL onText(void* data, const XML_Char* s, int len) {
    XMLParseCtx& c = *static_cast<XMLParseCtx*>(data);
    if (!c.stack.empty()) c.pending.append(s, len);
}

// The station's XML never has a document type: one (with the entities it may declare, external
// ones that would read files or internal ones that multiply) is refused, rather than parsed with
// its entity references silently left out.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XMLParseCtx*>(data)->fail("a document type declaration (<!DOCTYPE ...>) is not taken");
}

}  // namespace

XMLNode::XMLNode(const XMLNode& src) : mName(src.mName), mText(src.mText), mAttrs(src.mAttrs) {
    mChildren.reserve(src.mChildren.size());
    for (const auto& ch : src.mChildren) {
        mChildren.emplace_back(new XMLNode(*ch));
        mChildren.back()->mParent = this;
    }
}

XMLNode& XMLNode::operator=(const XMLNode& src) {
    if (this == &src) return *this;
    // Copy first: `src` may be a descendant of this node and would die with its children.
    XMLNode tmp(src);
    mName.swap(tmp.mName);
    mText.swap(tmp.mText);
    mAttrs.swap(tmp.mAttrs);
    mChildren.swap(tmp.mChildren);
    for (auto& ch : mChildren) ch->mParent = this;
    return *this;  // mParent stays: the node keeps its place in its own tree
}

std::string XMLNode::attr(const std::string& name) const {
    for (const auto& a : mAttrs)
        if (a.first == name) return a.second;
    return "";
}

bool XMLNode::attrPresent(const std::string& name) const {
    for (const auto& a : mAttrs)
        if (a.first == name) return true;
    return false;
}

XMLNode* XMLNode::setAttr(const std::string& name, const std::string& val) {
    for (auto it = mAttrs.begin(); it != mAttrs.end(); ++it) {
        if (it->first != name) continue;
        if (val.empty())
            mAttrs.erase(it);
        else
            it->second = val;
        return this;
    }
    if (!val.empty()) mAttrs.emplace_back(name, val);
    return this;
}

void XMLNode::attrList(std::vector<std::string>& names) const {
    names.clear();
    names.reserve(mAttrs.size());
    for (const auto& a : mAttrs) names.push_back(a.first);
}

XMLNode* XMLNode::childGet(size_t i) const {
    if (i >= mChildren.size())
        throw TError("XMLNode", "Child %zu of <%s> is not present (it has %zu).", i, mName.c_str(),
                     mChildren.size());
    return mChildren[i].get();
}

XMLNode* XMLNode::childGet(const std::string& name, int numb, bool noex) const {
    int found = 0;
    for (const auto& ch : mChildren)
        if (ch->mName == name && found++ == numb) return ch.get();
    if (noex) return nullptr;
    throw TError("XMLNode", "Child <%s> number %d of <%s> is not present.", name.c_str(), numb,
                 mName.c_str());
}

XMLNode* XMLNode::childGet(const std::string& attr, const std::string& val, bool) const {
    for (const auto& ch : mChildren)
        if (ch->attr(attr) == val) return ch.get();
    return nullptr;
}

XMLNode* XMLNode::childAdd(const std::string& name) { return childIns(-1, name); }

XMLNode* XMLNode::childAdd(const XMLNode& node) {
    mChildren.emplace_back(new XMLNode(node));
    mChildren.back()->mParent = this;
    return mChildren.back().get();
}

XMLNode* XMLNode::childIns(int pos, const std::string& name) {
    auto n = std::make_unique<XMLNode>(name);
    n->mParent = this;
    XMLNode* raw = n.get();
    if (pos < 0 || (size_t)pos >= mChildren.size())
        mChildren.push_back(std::move(n));
    else
        mChildren.insert(mChildren.begin() + pos, std::move(n));
    return raw;
}

void XMLNode::childDel(size_t i) {
    if (i >= mChildren.size())
        throw TError("XMLNode", "Child %zu of <%s> is not present (it has %zu).", i, mName.c_str(),
                     mChildren.size());
    mChildren.erase(mChildren.begin() + i);
}

void XMLNode::childDel(XMLNode* child) {
    int i = childIndex(child);
    if (i >= 0) mChildren.erase(mChildren.begin() + i);
}

void XMLNode::childClear(const std::string& name) {
    if (name.empty()) {
        mChildren.clear();
        return;
    }
    for (size_t i = 0; i < mChildren.size();) {
        if (mChildren[i]->mName == name)
            mChildren.erase(mChildren.begin() + i);
        else
            ++i;
    }
}

int XMLNode::childIndex(const XMLNode* child) const {
    for (size_t i = 0; i < mChildren.size(); ++i)
        if (mChildren[i].get() == child) return (int)i;
    return -1;
}

XMLNode* XMLNode::clear() {
    mName.clear();
    mText.clear();
    mAttrs.clear();
    mChildren.clear();
    return this;
}

std::string XMLNode::save(bool pretty) const {
    std::string out;
    xmlSaveTo(*this, out, pretty, 0);
    return out;
}

void XMLNode::load(const std::string& xml, size_t maxAttrs, size_t maxChildren) {
    // Parsed into a separate tree, so a failure leaves this node as it was.
    XMLNode tree;
    XMLParseCtx c;
    c.root = &tree;
    c.maxAttrs = maxAttrs;
    c.maxChildren = maxChildren;
    // A document type is refused (onDoctype), so no entity is ever declared: external entities
    // are never loaded and nothing expands.
    c.parser = XML_ParserCreate("UTF-8");
    if (!c.parser) throw TError("XMLNode", "Cannot create the XML parser.");
    XML_SetUserData(c.parser, &c);
    XML_SetElementHandler(c.parser, onStart, onEnd);
    XML_SetCharacterDataHandler(c.parser, onText);
    XML_SetStartDoctypeDeclHandler(c.parser, onDoctype);

    // expat takes an int length: feed very large texts in pieces.
    const size_t chunk = 1 << 30;
    size_t pos = 0;
    XML_Status st = XML_STATUS_OK;
    do {
        size_t len = std::min(chunk, xml.size() - pos);
        bool last = pos + len >= xml.size();
        st = XML_Parse(c.parser, xml.data() + pos, (int)len, last);
        pos += len;
        if (last) break;
    } while (st == XML_STATUS_OK);

    if (st != XML_STATUS_OK || !c.error.empty()) {
        unsigned long line = XML_GetCurrentLineNumber(c.parser);
        std::string why = c.error.empty() ? XML_ErrorString(XML_GetErrorCode(c.parser)) : c.error;
        XML_ParserFree(c.parser);
        throw TError("XMLNode", "Parse error at line %lu: %s", line, why.c_str());
    }
    XML_ParserFree(c.parser);

    mName.swap(tree.mName);
    mText.swap(tree.mText);
    mAttrs.swap(tree.mAttrs);
    mChildren.swap(tree.mChildren);
    for (auto& ch : mChildren) ch->mParent = this;
}

std::string XMLNode::encode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    encodeTo(out, s, true);
    return out;
}

}  // namespace OSCADA
