/*
 * Turns calls from the web pages into XML control requests, hands them to the processing function
 * and turns error replies into HttpError. The shorthands build a request with make and pass it
 * through send, which adds the user and the language, checks the text, and parses the reply.
 * statusOfError then picks the HTTP status from the error's category and wording. Nothing is kept
 * between calls.
 */
#include "station.h"

#include "lang.h"
#include "oscada/terror.h"

using OSCADA::XMLNode;

namespace daqweb {

// The order of the tests decides. Access refusals come before the search for a missing thing, and
// both come before the fallback, so a write to a node that is not there gives 404 rather than 403.
// The wording is matched as text: a changed message would change the status.
int statusOfError(const std::string& text, const std::string& mcat, bool write) {
    // The host's access check throws under its own category; lookups say "... is not present."
    if (mcat == "ctl" && text.compare(0, 17, "Malformed request") == 0) return 400;
    if (mcat == "ctrChkNode" || text.compare(0, 17, "Permission denied") == 0) return 403;
    for (const char* missing : {"is not present", "has no command", "has no entry", "has no attributes",
                                "is not archived", "has no archive"})
        if (text.find(missing) != std::string::npos) return 404;
    return write ? 403 : 400;
}

XMLNode StationLink::make(const std::string& cmd, const std::string& node, const std::string& path) {
    XMLNode n(cmd);
    n.setAttr("node", node.empty() ? std::string(".") : node)
        ->setAttr("path", path.empty() ? std::string("/") : path);
    return n;
}

namespace {

// XML cannot carry control characters other than tab and line breaks, not even as references.
void checkText(const XMLNode& n) {
    std::vector<std::string> names;
    n.attrList(names);
    auto bad = [](const std::string& s) {
        for (unsigned char c : s)
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
        return false;
    };
    // Attribute names are checked as well as values, then the children in the same way, so a bad
    // character deep in a request is found before it is sent.
    for (auto& a : names)
        if (bad(a) || bad(n.attr(a))) throw HttpError(400, "A value holds control characters.");
    if (bad(n.text())) throw HttpError(400, "A value holds control characters.");
    for (size_t i = 0; i < n.childSize(); i++) checkText(*n.childGet(i));
}

}  // namespace

XMLNode StationLink::send(XMLNode req, const std::string& user, bool write) const {
    // Set here for every request, replacing a user the caller may have put in. checkText runs
    // after this, so the user and the language are checked too.
    req.setAttr("user", user);
    if (!requestLang().empty()) req.setAttr("lang", requestLang());
    checkText(req);
    std::string replyText = mProc(req.save());
    XMLNode rep;
    try {
        rep.load(replyText);
    } catch (OSCADA::TError& e) {
        throw HttpError(500, "The station's reply is not readable: " + e.mess);
    }
    // "2" marks an error reply; a reply with another value goes back to the caller as it is.
    if (rep.attr("rez") == "2") {
        std::string text = rep.text().empty() ? std::string("The station refused the request.") : rep.text();
        throw HttpError(statusOfError(text, rep.attr("mcat"), write), text);
    }
    return rep;
}

XMLNode StationLink::info(const std::string& node, const std::string& user) const {
    return send(make("info", node, "/"), user, false);
}

std::string StationLink::get(const std::string& node, const std::string& path,
                             const std::string& user) const {
    return send(make("get", node, path), user, false).text();
}

void StationLink::set(const std::string& node, const std::string& path, const std::string& val,
                      const std::string& user) const {
    XMLNode r = make("set", node, path);
    r.setText(val);
    send(r, user, true);
}

std::vector<std::pair<std::string, std::string>> StationLink::children(const std::string& node,
                                                                       const std::string& user) const {
    XMLNode rep = send(make("get", node, "/serv/nodes"), user, false);
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < rep.childSize(); i++) {
        XMLNode* e = rep.childGet(i);
        if (e->name() == "el") out.emplace_back(e->attr("grp"), e->attr("id"));
    }
    return out;
}

XMLNode StationLink::attrs(const std::string& node, const std::string& user) const {
    return send(make("get", node, "/serv/attr"), user, false);
}

}  // namespace daqweb
