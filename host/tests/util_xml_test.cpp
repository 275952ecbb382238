// Tests of XMLNode: tree operations, printing and parsing (round trips, text rules, bad input).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oscada/terror.h"
#include "oscada/xml.h"

using namespace OSCADA;

namespace {

// A tree with everything that must survive printing and parsing.
XMLNode sampleTree() {
    XMLNode r("get");
    // The %2f sequences must come back as they are: XML gives them no meaning, so neither printing
    // nor parsing may decode them.
    r.setAttr("path", "/sub_DAQ/mod_RTMS/cntr_c1/%2fcntr%2fcfg%2fADDR")->setAttr("user", "root");
    r.childAdd("el")->setText("a < b & c > \"d\" 'e'");
    r.childAdd("ru")->setText("Привет, мир: яркость")->setAttr("dscr", "Описание");
    XMLNode* deep = r.childAdd("l1")->childAdd("l2")->childAdd("l3");
    // A parser turns a literal newline, tab or carriage return in an attribute value into a space,
    // so these survive only if they are printed as character references.
    deep->setAttr("q", "it's \"quoted\" <&>")->setAttr("ws", "line1\nline2\tend\r");
    deep->setText("  spaced\n  text  ");
    r.childAdd("empty");
    // Blank text in an element without children is content, unlike blank layout between children,
    // and must not be dropped.
    r.childAdd("ws")->setText("   ");
    return r;
}

TEST(XMLNode, RoundTripKeepsEverything) {
    XMLNode r = sampleTree();
    for (bool pretty : {false, true}) {
        SCOPED_TRACE(pretty ? "pretty" : "compact");
        XMLNode back;
        back.load(r.save(pretty));
        // Both sides are printed compactly, so indentation that leaked into the texts during the
        // pretty pass would show up as a difference.
        EXPECT_EQ(back.save(), r.save());
        EXPECT_EQ(back.attr("path"), "/sub_DAQ/mod_RTMS/cntr_c1/%2fcntr%2fcfg%2fADDR");
        EXPECT_EQ(back.childGet("ru")->text(), "Привет, мир: яркость");
        EXPECT_EQ(back.childGet("ru")->attr("dscr"), "Описание");
        const XMLNode* l3 = back.childGet("l1")->childGet("l2")->childGet("l3");
        EXPECT_EQ(l3->attr("q"), "it's \"quoted\" <&>");
        EXPECT_EQ(l3->attr("ws"), "line1\nline2\tend\r");
        EXPECT_EQ(l3->text(), "  spaced\n  text  ");
        // Three steps up from l3 must reach the very object that load() was called on, not some
        // temporary root used while parsing.
        EXPECT_EQ(l3->parent()->parent()->parent(), &back);
        EXPECT_EQ(back.childGet("ws")->text(), "   ");
    }
}

TEST(XMLNode, PrintedForm) {
    XMLNode r("a");
    r.setAttr("x", "1")->setAttr("y", "<\"'&>");
    r.setText("t&<>\"'");
    r.childAdd("b");
    // An apostrophe is escaped in an attribute value but left plain in text, and an element's text
    // is printed before its children.
    EXPECT_EQ(r.save(), "<a x=\"1\" y=\"&lt;&quot;&apos;&amp;&gt;\">t&amp;&lt;&gt;&quot;'<b/></a>");

    XMLNode p("info");
    p.childAdd("el")->childAdd("fld")->setAttr("id", "ADDR");
    p.childAdd("el")->setText("x");
    // An element holding just text stays on one line, because line breaks added inside it would be
    // read back as part of the text.
    EXPECT_EQ(p.save(true), "<info>\n  <el>\n    <fld id=\"ADDR\"/>\n  </el>\n  <el>x</el>\n</info>\n");
    EXPECT_EQ(XMLNode::encode("a&b<c>\"'"), "a&amp;b&lt;c&gt;&quot;&apos;");
}

TEST(XMLNode, ParsedTextRules) {
    XMLNode n;
    // The root has three text runs: "  hi & bye  ", the blank one between b and c, and "\n
    // tail\n". The blank one is dropped and the other two are joined.
    n.load(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<a x='1' y=\"&lt;&amp;\">  hi &amp; bye  <b/>\n  <c>t&#1055;&#x41;</c>\n tail\n</a>\n");
    EXPECT_EQ(n.name(), "a");
    EXPECT_EQ(n.attr("y"), "<&");
    // Mixed text is kept as is; a run that is only layout between children is dropped.
    EXPECT_EQ(n.text(), "  hi & bye  \n tail\n");
    ASSERT_EQ(n.childSize(), 2u);
    // Decimal 1055 is the Cyrillic letter and hexadecimal 41 is a Latin A. Both references are
    // joined to the plain "t" before them.
    EXPECT_EQ(n.childGet(1)->text(), "tПA");

    n.load("<a><![CDATA[<x> & y]]></a>");
    EXPECT_EQ(n.text(), "<x> & y");
    n.load("<a>\n  <b>1</b>\n  <b>2</b>\n</a>");
    EXPECT_EQ(n.text(), "");
    // The number counts among children of the given name, from 0, so 1 is the second b.
    EXPECT_EQ(n.childGet("b", 1)->text(), "2");
}

TEST(XMLNode, EntitiesAreContained) {
    XMLNode n;
    // An external entity is never fetched, nor left out silently: a document type is refused,
    // and the node stays as it was.
    n.setText("before");
    // Caught by hand instead of with EXPECT_THROW, because the message is checked too.
    try {
        n.load("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>[&e;]</a>");
        ADD_FAILURE() << "loaded as " << n.save();
    } catch (TError& e) {
        EXPECT_NE(e.mess.find("a document type declaration (<!DOCTYPE ...>) is not taken"), std::string::npos)
            << e.mess;
    }
    EXPECT_EQ(n.text(), "before");
    // Exponential entity expansion is cut off with an error.
    std::string doc = "<!DOCTYPE a [<!ENTITY e0 \"lollollollollollollollollollol\">";
    // Every level refers ten times to the one below, so a full expansion of e9 would hold 10^9
    // copies of the e0 text.
    for (int i = 1; i <= 9; ++i) {
        doc += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) doc += "&e" + std::to_string(i - 1) + ";";
        doc += "\">";
    }
    doc += "]><a>&e9;</a>";
    EXPECT_THROW(n.load(doc), TError);
}

TEST(XMLNode, MalformedInputIsRefused) {
    std::string deep;
    // The tags are properly closed, so depth is the sole reason to refuse this document.
    for (int i = 0; i < 300; ++i) deep += "<d>";
    for (int i = 0; i < 300; ++i) deep += "</d>";
    // A megabyte of attributes, or of children, on one element.
    std::string manyAttrs = "<get";
    // The names are numbered to be distinct. Otherwise the duplicate attribute error would come
    // before the limit on their count.
    for (int i = 0; i < 131072; ++i) manyAttrs += " a" + std::to_string(i) + "=\"1\"";
    manyAttrs += "/>";
    std::string manyChildren = "<get>";
    for (int i = 0; i < 200000; ++i) manyChildren += "<a/>";
    manyChildren += "</get>";
    struct Case {
        std::string xml;
        // A piece of the expected message, not the whole of it.
        const char* err;
    };
    const Case cases[] = {
        {"", "line 1"},
        {"<a>", "line 1"},
        {"<a>\n\n<b></a>", "line 3: mismatched tag"},
        {"garbage", "syntax error"},
        {"<a x=1/>", "not well-formed"},
        {"<a>&nope;</a>", "undefined entity"},
        {"<a/><b/>", "junk after document element"},
        {"<a>\xff\xfe</a>", "not well-formed"},
        {deep, "deeper than 256 levels"},
        {manyAttrs, "element <get> has more than 256 attributes"},
        {manyChildren, "element <get> has more than 65536 child elements"},
        {"<a x=\"1\" x=\"2\"/>", "duplicate attribute"},
    };
    for (const auto& c : cases) {
        XMLNode n("keep");
        // Gives the node content, so that a failed load that cleared or partly filled it would be
        // noticed.
        n.setAttr("k", "v");
        try {
            n.load(c.xml);
            // Cut to 40 characters, as some of these documents are about a megabyte long.
            ADD_FAILURE() << "accepted: " << c.xml.substr(0, 40);
        } catch (const TError& e) {
            EXPECT_EQ(e.cat, "XMLNode");
            EXPECT_NE(e.mess.find("Parse error at line"), std::string::npos) << e.mess;
            EXPECT_NE(e.mess.find(c.err), std::string::npos) << c.xml.substr(0, 40) << " gave: " << e.mess;
        }
        // A failed parse leaves the node as it was.
        EXPECT_EQ(n.save(), "<keep k=\"v\"/>");
    }
    // Exactly at the limit is still fine.
    std::string ok;
    for (int i = 0; i < 256; ++i) ok += "<d>";
    for (int i = 0; i < 256; ++i) ok += "</d>";
    XMLNode n;
    EXPECT_NO_THROW(n.load(ok));
    std::string attrs = "<get";
    for (int i = 0; i < 256; ++i) attrs += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    EXPECT_NO_THROW(n.load(attrs + "/>"));
    EXPECT_EQ(n.attr("a255"), "255");
    std::string children = "<get>";
    // A text run follows each child, which shows that text does not count towards the limit on
    // children: 65536 elements pass, and their texts join into 65536 letters.
    for (int i = 0; i < 65536; ++i) children += "<a/>t";
    EXPECT_NO_THROW(n.load(children + "</get>"));
    EXPECT_EQ(n.childSize(), 65536u);
    EXPECT_EQ(n.text(), std::string(65536, 't'));
    // A caller may lift the bound on children (the station's own long replies).
    EXPECT_NO_THROW(n.load(manyChildren, XMLNode::kMaxAttrs, 0));
    // The same document was refused above under the default limit. Here 0 as the last argument
    // means no limit on children, while the attribute limit stays at kMaxAttrs.
    EXPECT_EQ(n.childSize(), 200000u);
}

TEST(XMLNode, AttributesAndChildren) {
    XMLNode n("n");
    n.setAttr("a", "1")->setAttr("b", "2")->setAttr("c", "3");
    // Setting an existing name replaces its value and keeps its place, so the list below is a, c.
    n.setAttr("a", "10");
    n.setAttr("b", "");  // an empty value removes the attribute
    std::vector<std::string> names;
    n.attrList(names);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(n.attrPresent("b"));
    EXPECT_EQ(n.attr("missing"), "");

    XMLNode* x = n.childAdd("x");
    XMLNode* z = n.childAdd("z");
    // Inserting at 0 moves x to index 1. With the next insertion the order is w, x, z, end.
    XMLNode* first = n.childIns(0, "w");
    n.childIns(99, "end");  // past the end appends
    EXPECT_EQ(n.childIndex(first), 0);
    EXPECT_EQ(n.childIndex(x), 1);
    EXPECT_EQ(n.childIndex(&n), -1);
    z->setAttr("id", "Z");
    // Two texts search by attribute name and value, whereas a text with a number searches by
    // element name and position.
    EXPECT_EQ(n.childGet("id", "Z"), z);
    EXPECT_EQ(n.childGet("id", "nope"), nullptr);
    // The third argument makes a missing child return null. Without it the same lookup throws.
    EXPECT_EQ(n.childGet("x", 1, true), nullptr);
    EXPECT_THROW(n.childGet("x", 1), TError);
    EXPECT_THROW(n.childGet(9), TError);
    EXPECT_THROW(n.childDel(9), TError);

    n.childDel(x);
    n.childDel(x);  // no longer a child: nothing happens
    EXPECT_EQ(n.childSize(), 3u);
    n.childAdd("w");
    // Removes both w children, the inserted one and the one just appended, leaving z and end.
    n.childClear("w");
    EXPECT_EQ(n.save(), "<n a=\"10\" c=\"3\"><z id=\"Z\"/><end/></n>");
    // The cast is needed because a literal 0 is also a null pointer constant and would fit the
    // overload taking a node pointer.
    n.childDel((size_t)0);
    EXPECT_EQ(n.childGet(0)->name(), "end");
    n.clear();
    EXPECT_EQ(n.name(), "");
    EXPECT_EQ(n.childSize(), 0u);
}

TEST(XMLNode, CopiesAreDeepAndIndependent) {
    XMLNode src = sampleTree();
    XMLNode copy(src);
    EXPECT_EQ(copy.save(), src.save());
    // A copy starts as a root of its own, and the parent links inside it must lead to its own
    // nodes, not to those of the source.
    EXPECT_EQ(copy.parent(), nullptr);
    XMLNode* l2 = copy.childGet("l1")->childGet("l2");
    EXPECT_EQ(l2->parent(), copy.childGet("l1"));
    EXPECT_EQ(copy.childGet("l1")->parent(), &copy);
    l2->setAttr("changed", "1");
    EXPECT_FALSE(src.childGet("l1")->childGet("l2")->attrPresent("changed"));

    // childAdd of a node appends a copy with its parent set.
    XMLNode holder("h");
    XMLNode* added = holder.childAdd(src);
    EXPECT_EQ(added->parent(), &holder);
    EXPECT_EQ(added->childGet("l1")->parent(), added);

    // Assignment keeps the target's place in its tree, also from one of its own descendants.
    XMLNode* inner = holder.childGet(0);
    *inner = *inner->childGet("l1");
    // The assigned node was a child of inner and is gone once inner takes its content, so that
    // content must be secured before the old children are released.
    EXPECT_EQ(inner->parent(), &holder);
    EXPECT_EQ(inner->name(), "l1");
    EXPECT_EQ(inner->childGet(0)->parent(), inner);
    // Compared with the l1 of src, which still exists because holder received a deep copy.
    EXPECT_EQ(holder.save(), "<h>" + src.childGet("l1")->save() + "</h>");
}

}  // namespace
