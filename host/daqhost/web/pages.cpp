// The HTML pages: the station, a node's page as the control interface describes it, the modules'
// views, messages and events.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

#include "app.h"
#include "charts.h"
#include "lang.h"
#include "oscada/strfunc.h"

using OSCADA::XMLNode;

using OSCADA::s2i;

namespace daqweb {

namespace {

// Turns seconds since 1970 into the station's local time. Without seconds the text has the form
// that datetime-local inputs use and that filterOf reads back, so the two formats must change
// together. The buffer starts empty, so a time that localtime_r cannot convert gives an empty
// string.
std::string localTime(long long t, bool withSec = true) {
    time_t tt = (time_t)t;
    struct tm lt {};
    char buf[40] = "";
    if (localtime_r(&tt, &lt))
        strftime(buf, sizeof(buf), withSec ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%dT%H:%M", &lt);
    return buf;
}

// The fields of a list; none for an empty one.
std::vector<std::string> splitList(const std::string& s, char sep = ';') {
    return s.empty() ? std::vector<std::string>{} : OSCADA::strSplit(s, sep);
}

// The access text is octal: "0664" becomes 0664, so the masks in this code (0222, 2) can be
// applied to it directly. An empty or unreadable text gives 0, which means no write bit at all.
int permOf(const std::string& acs) { return (int)strtol(acs.c_str(), nullptr, 8); }

// The node is URL-encoded first and HTML-escaped after that, because it sits in a URL that itself
// sits in an attribute. The visible text needs the HTML escape only.
std::string nodeLink(const std::string& node, const std::string& text) {
    return "<a href=\"/node/" + html(urlEncode(node)) + "\">" + html(text) + "</a>";
}

// The result is encoded for a URL but not escaped for HTML, unlike in nodeLink. It is passed
// around as the `back` value, which hidden() escapes when it writes the form, and escaping here as
// well would do it twice.
std::string nodeHref(const std::string& node) { return "/node/" + urlEncode(node); }

// "DAQ.RTMS.c1" -> {"DAQ", "RTMS", "c1"}
std::vector<std::string> items(const std::string& node) {
    // The root is written as a lone dot and has no items. Without this case its name would be
    // taken for a separator.
    return node == "." ? std::vector<std::string>{} : splitList(node, '.');
}

// The entry of a page description at `path` ("/prm/cfg/FLDTYPE"), or nullptr.
const XMLNode* entryAt(const XMLNode& root, const std::string& path) {
    // Walks down one id per path part, comparing the "id" attributes of the children. Once a part
    // has no match, `cur` is null and the loop condition keeps it null for the remaining parts.
    // The path must not be empty, since substr(1) throws on an empty string.
    const XMLNode* cur = &root;
    for (const std::string& id : splitList(path.substr(1), '/')) {
        const XMLNode* next = nullptr;
        for (size_t i = 0; cur && i < cur->childSize() && !next; i++)
            if (cur->childGet(i)->attr("id") == id) next = cur->childGet(i);
        cur = next;
    }
    // A path of just "/" has no parts, so the walk never leaves the root. That counts as no entry.
    return cur == &root ? nullptr : cur;
}

// "ZONE12" passes, while "ZONE" (no number) and "ZONE1A" do not. rtmsView relies on this when it
// sorts zones by the number after the fourth character.
bool isZoneId(const std::string& id) {
    return id.size() > 4 && id.compare(0, 4, "ZONE") == 0 &&
           id.find_first_not_of("0123456789", 4) == std::string::npos;
}

// The path starts with a slash, so plain joining gives for example "DAQ.RTMS.c1/cntr/st/status".
// The result is escaped here and can go straight into a data-get attribute.
std::string liveGet(const std::string& node, const std::string& path) { return html(node + path); }

}  // namespace

// Gathers what glanceOf needs to name a controller's state. The optional outputs are filled as the
// reads succeed, so a caller can print the status and run state without asking for them again. A
// failed read does not throw: it comes back as the Error state with the message as its detail.
CntrGlance WebApp::glance(const Principal& who, const std::string& node, const std::string& module,
                          bool awaitsData, std::string* statusOut, std::string* runOut) {
    bool en = false, run = false;
    std::string status;
    try {
        status = mLink.get(node, "/cntr/st/status", who.user);
        if (statusOut) *statusOut = status;
        std::string r = mLink.get(node, "/cntr/st/run_st", who.user);
        if (runOut) *runOut = r;
        run = r == "1";
        en = mLink.get(node, "/cntr/st/en_st", who.user) == "1";
    } catch (const HttpError& e) {
        // The error text replaces the status only when there is none. If the status was read and
        // the run state then failed, the caller keeps the real status, and its run output stays as
        // it was before the call, which callers treat as "not known".
        if (statusOut && statusOut->empty()) *statusOut = e.what();
        CntrGlance g;
        g.state = CntrState::Error;
        g.detail = e.what();
        return g;
    }
    // These starting values stand for "no acquisition status known". They go to glanceOf unchanged
    // for other modules, for a controller that is not enabled and for a user who may not make
    // changes.
    int sc = -1, ec = 0;
    // The RTMS module tells where its acquisition is; its functions are for users who may call.
    if (module == "RTMS" && en && mayChange(who)) {
        // Both calls go through one request node, with only the function name replaced in between.
        try {
            XMLNode r = StationLink::make("call", node, "/serv/func");
            r.setAttr("fnc", "getStatus");
            sc = (int)s2i(mLink.send(r, who.user, true).text());
            r.setAttr("fnc", "getError");
            ec = (int)s2i(mLink.send(r, who.user, true).text());
        } catch (const HttpError&) {
            // If the second call fails, the status from the first is dropped too, so glanceOf
            // never gets a status without the error code that belongs to it.
            sc = -1;
        }
    }
    return glanceOf(en, run, status, sc, ec, awaitsData);
}

// The session's CSRF token is not part of the page: the page's script adds it to the form.
std::string WebApp::hidden(const Principal&, const std::string& back) {
    return "<input type=\"hidden\" name=\"back\" value=\"" + html(back) + "\">";
}

// Puts the common frame around a page. The title is escaped here, but the body goes in as it is,
// so each caller must have escaped every value inside it.
std::string WebApp::layout(const Principal& who, const std::string& title, const std::string& body) {
    std::string b = "<!DOCTYPE html><html lang=\"" + std::string(pageLang().empty() ? "en" : pageLang()) +
                    "\"><head><meta charset=\"utf-8\">"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
                    html(title) + " - " + html(mOpt.stationName) +
                    "</title><link rel=\"stylesheet\" href=\"/static/style.css\"></head><body data-texts=\"" +
                    html(scriptTexts()) + "\"><header><nav><a href=\"/\">" + tr("Station") +
                    "</a><a href=\"/messages\">" + tr("Messages") + "</a><a href=\"/events\">" +
                    tr("Events") + "</a><a href=\"/history\">" + tr("History") +
                    "</a><span class=\"live\" id=\"live-state\"></span>" + langSwitchHtml() +
                    "<span class=\"who\">" + html(who.user) +
                    (who.login != who.user ? " (" + html(who.login) + ")" : std::string()) + "</span>";
    // The log out form appears only for a user who came in through a session; a principal
    // identified in another way has no session here to end.
    if (who.viaSession)
        b += "<form method=\"post\" action=\"/logout\" class=\"inline\">" + hidden(who, "/") +
             "<button type=\"submit\">" + tr("Log out") + "</button></form>";
    // When the request carries a refused action, its message stands at the top of whatever page is
    // drawn. The form of the field concerned can show it as well, through refusalFor.
    std::string banner;
    if (who.refused)
        banner = "<p class=\"err refused-banner\" role=\"alert\">" +
                 html(trf("Not done: %s", {who.refused->message})) + "</p>";
    b += "</nav></header><main><h1>" + html(title) + "</h1>" + banner + body +
         "</main><script src=\"/static/live.js\"></script></body></html>\n";
    return b;
}

// ---- The station ----

// How many started controllers of one module show their view on the station page.
constexpr int kOverviewMax = 6;

// The names of the centre link's rows, as the page shows them (the rows come from the link).
[[maybe_unused]] const char* const kCentreRows[] = {N_("state"),        N_("broker"),
                                                    N_("group"),        N_("node"),
                                                    N_("primary"),      N_("bdSeq"),
                                                    N_("seq"),          N_("sent"),
                                                    N_("values_live"),  N_("values_historical"),
                                                    N_("backlog"),      N_("backlog_since"),
                                                    N_("delay_since"),  N_("delay_p50_ms"),
                                                    N_("delay_p99_ms"), N_("delay_max_ms"),
                                                    N_("commands"),     N_("commands_refused"),
                                                    N_("last_error"),   N_("last_error_time")};

// The link to a traffic centre (the node Special.Centre, when the station runs with --mqtt): the
// same rows as `daqhost ctl mqtt`.
std::string WebApp::centreSection(const Principal& who) {
    XMLNode st;
    try {
        st = mLink.send(StationLink::make("get", "Special.Centre", "/serv/status"), who.user, false);
    } catch (const HttpError&) {
        return "";  // no link, or not for this user
    }
    std::string b = "<section class=\"centre\" id=\"centre\"><h2>" +
                    nodeLink("Special.Centre", tr("Traffic centre link")) +
                    "</h2><table class=\"centre\"><tbody>";
    for (size_t i = 0; i < st.childSize(); i++) {
        const XMLNode* v = st.childGet(i);
        // Its rows' names are the link's own words; the page shows them, and the state's value,
        // in the page's language (the live refresh translates the state through the page's texts).
        bool words = v->attr("id") == "state";
        b += "<tr><th>" + html(tr(v->attr("id").c_str())) + "</th><td data-get=\"" +
             liveGet("Special.Centre", "/centre/" + v->attr("id")) + "\"" + (words ? " data-words" : "") +
             ">" + html(words ? tr(v->text().c_str()) : v->text()) + "</td></tr>";
    }
    return b + "</tbody></table></section>";
}

// Builds the page module by module. A failed read becomes an error line at its place: if the
// module list fails, `mods` stays empty and the rest of the page still appears, and if one
// module's controller list fails, only that module's section is cut short.
HttpResponse WebApp::stationPage(const Principal& who) {
    std::string b;
    std::vector<std::pair<std::string, std::string>> mods;
    try {
        mods = mLink.children("DAQ", who.user);
    } catch (const HttpError& e) {
        b += "<p class=\"err\">" + html(e.what()) + "</p>";
    }
    for (auto& m : mods) {
        // Each child is a pair of group prefix and id. Only the "mod_" group holds modules, and
        // the id without the prefix is what node addresses use.
        if (m.first != "mod_") continue;
        std::string mnode = "DAQ." + m.second;
        b += "<section class=\"module\"><h2>" + nodeLink(mnode, m.second) + "</h2>";
        XMLNode list;
        try {
            list = mLink.send(StationLink::make("get", mnode, "/cntr/cntr"), who.user, false);
        } catch (const HttpError& e) {
            b += "<p class=\"err\">" + html(e.what()) + "</p></section>";
            // The section has just been closed in the error text, so the loop must go on to the
            // next module here; falling through would add a table outside it.
            continue;
        }
        if (!list.childSize()) {
            b += "<p>" + std::string(tr("No controllers.")) + "</p>" + addForm(who, mnode, true, "/") +
                 "</section>";
            continue;
        }
        std::string overview;
        // Counted anew for each module, so a module with many started controllers does not take
        // the places of the next one.
        int shown = 0;
        b += std::string("<table class=\"cntrs\"><thead><tr><th>") + tr("Controller") + "</th><th>" +
             tr("Name") + "</th><th>" + tr("State") + "</th><th>" + tr("Status") +
             "</th><th></th></tr></thead><tbody>";
        for (size_t i = 0; i < list.childSize(); i++) {
            XMLNode* el = list.childGet(i);
            std::string id = el->attr("id"), cnode = mnode + "." + id;
            std::string status, run, lastMsg;
            // An RTMS controller's last message: the time of its common data.
            int64_t last = 0;
            // Takes the newest time among the attributes of COMMON. Times are in microseconds,
            // hence the division by 1000000 before localTime. A failed read leaves `last` at 0,
            // which is shown as "none" and also tells glance below that data is still awaited.
            if (m.second == "RTMS") {
                try {
                    XMLNode rep = mLink.attrs(cnode + ".COMMON", who.user);
                    for (size_t k = 0; k < rep.childSize(); k++)
                        last = std::max<int64_t>(last, s2i(rep.childGet(k)->attr("tm")));
                } catch (const HttpError&) {
                }
                lastMsg = " <span class=\"lastmsg\">" +
                          html(trf("last message %s", {last ? localTime(last / 1000000) : tr("none")})) +
                          "</span>";
            }
            // This call also fills `status` and `run`, which the rest of the row uses, so it must
            // come before the cells are written.
            CntrGlance g = glance(who, cnode, m.second, m.second == "RTMS" && !last, &status, &run);
            b += "<tr id=\"c-" + html(cnode) + "\" class=\"st-row-" + stateWord(g.state) + "\"><td>" +
                 nodeLink(cnode, id) + "</td><td>" + html(el->text()) + "</td><td class=\"state\">" +
                 stateBadge(g, cnode) + lastMsg + "</td><td class=\"status\" data-get=\"" +
                 liveGet(cnode, "/cntr/st/status") + "\">" + html(status) + "</td><td>";
            // An empty `run` means that the run state could not be read. No button is drawn then,
            // because it would not be known whether to offer a stop or a start.
            if (!run.empty() && mayChange(who)) {
                bool started = run == "1";
                b += "<form method=\"post\" action=\"/act/state\" class=\"inline\">" + hidden(who, "/") +
                     "<input type=\"hidden\" name=\"node\" value=\"" + html(cnode) +
                     "\"><input type=\"hidden\" name=\"state\" value=\"" + (started ? "stop" : "start") +
                     "\"><button type=\"submit\" class=\"" + (started ? "stop" : "start") + "\">" +
                     tr(started ? "Stop" : "Start") + "</button></form>";
            }
            b += "</td></tr>";
            // The first few started controllers show their module's view here too.
            if (run == "1" && shown < kOverviewMax) {
                // Only views that have content count towards the limit, so a controller without
                // one takes no place. The view is the compact one, and its forms lead back to the
                // station page.
                std::string v = moduleView(who, cnode, m.second, true, "/");
                if (!v.empty()) {
                    overview += "<div class=\"overview\" id=\"o-" + html(cnode) + "\"><h3>" +
                                nodeLink(cnode, el->text()) + "</h3>" + v + "</div>";
                    shown++;
                }
            }
        }
        b += "</tbody></table>" + addForm(who, mnode, true, "/") + overview + "</section>";
    }
    b += centreSection(who);
    HttpResponse r;
    r.body = layout(who, mOpt.stationName, b);
    return r;
}

// ---- A node's page ----

std::string WebApp::entryHtml(const Principal& who, const std::string& node, const XMLNode& e,
                              const std::string& path, const std::string& back, int depth) {
    // Draws one entry of a page description. An area becomes a whole section and calls this method
    // for its children; a command, list, table or field becomes one table row, which the caller
    // must put inside a table. Each row ends its value cell with the marker <!--c-->, which the
    // area case needs to join rows.
    const std::string& kind = e.name();
    std::string dscr = e.attr("dscr"), acs = e.attr("acs"), own = e.attr("own"), grp = e.attr("grp");
    // The mask keeps the write bits of owner, group and others. With "0444" nothing is left and
    // mMayWrite is not even asked; with "0664" the bits 0220 are left and mMayWrite decides for
    // this user.
    int perm = permOf(acs);
    // An entry without any write bit is read-only for everybody, root included.
    bool writable = (perm & 0222) && mMayWrite(who.user, own, grp, perm);
    std::string acsText = "<span class=\"acs\" title=\"" + std::string(tr("access")) + "\">" +
                          html(acs + " " + own + ":" + grp) + "</span>";
    std::string o;
    if (kind == "area") {
        // Heading levels follow the nesting and stop at four: depth 0 gives h2, depth 1 gives h3,
        // and depth 2 or more gives h4.
        int h = std::min(depth + 2, 4);
        o += "<section class=\"area\" id=\"a" + html(path) + "\"><h" + std::to_string(h) + ">" + html(dscr) +
             "</h" + std::to_string(h) + "><table class=\"fields\"><tbody>";
        // Nested areas are collected apart and put after the table, since a section cannot stand
        // between table rows. `last` holds back the newest row, because a following entry may
        // still have to be added to it.
        std::string sub, rows, last;
        for (size_t i = 0; i < e.childSize(); i++) {
            const XMLNode& c = *e.childGet(i);
            std::string cp = path + "/" + c.attr("id");
            if (c.name() == "area") {
                sub += entryHtml(who, node, c, cp, back, depth + 1);
                continue;
            }
            std::string row = entryHtml(who, node, c, cp, back, depth + 1);
            // An entry labelled "<EVAL>" continues the row before it (a record's fields on one line).
            size_t mk = last.find("<!--c-->"), cb = row.find("</th><td>"), ce = row.find("<!--c-->");
            if (c.attr("dscr") == "<EVAL>" && mk != std::string::npos && cb != std::string::npos &&
                ce != std::string::npos) {
                // Copies the content of the value cell, which starts 9 characters after `cb`, the
                // length of "</th><td>". It goes in front of the marker of the held row, so the
                // marker stays last and further continuations line up in order. The joined entry's
                // own label and access text are dropped. With no held row yet, the entry stays a
                // row of its own.
                last.insert(mk, "<span class=\"cont\">" + row.substr(cb + 9, ce - cb - 9) + "</span>");
                continue;
            }
            rows += last;
            last = row;
        }
        // The held row has not been added to `rows` yet, so it must be written here or the last
        // entry of the area would be lost.
        o += rows + last + "</tbody></table>" + sub + "</section>";
        return o;
    }
    // The form is left open on purpose: the command and field cases below add their own inputs and
    // button and then close it. The hidden node and path tell the handler what to set.
    std::string formHead = "<form method=\"post\" action=\"/act/set\" class=\"fset\">" + hidden(who, back) +
                           "<input type=\"hidden\" name=\"node\" value=\"" + html(node) +
                           "\"><input type=\"hidden\" name=\"path\" value=\"" + html(path) + "\">";
    if (kind == "comm") {
        o += "<tr><th>" + html(dscr) + "</th><td>";
        if (writable)
            o += formHead + "<button type=\"submit\">" + html(dscr) + "</button></form>";
        else
            o += "<span class=\"muted\">" + std::string(tr("(not allowed)")) + "</span>";
        o += "<!--c--></td><td>" + acsText + "</td></tr>";
        return o;
    }
    // The page description holds only the heading of a list or table, so the content is fetched
    // separately. A failure is shown in this cell alone and the other entries of the page are not
    // affected.
    if (kind == "list" || kind == "table") {
        XMLNode rep;
        std::string err;
        try {
            rep = mLink.send(StationLink::make("get", node, path), who.user, false);
        } catch (const HttpError& ex) {
            err = ex.what();
        }
        o += "<tr><th>" + html(dscr) + "</th><td>";
        if (!err.empty())
            o += "<span class=\"err\">" + html(err) + "</span>";
        else if (kind == "list") {
            // Such a list names child nodes, so its items become links. The child's address is the
            // node, a dot and the id, except under the root, where the lone dot must not become
            // part of the address.
            bool br = e.attr("tp") == "br" && !e.attr("br_pref").empty();
            o += "<ul class=\"list\">";
            for (size_t i = 0; i < rep.childSize(); i++) {
                XMLNode* el = rep.childGet(i);
                // An item without an id is identified by its text. The label then avoids saying
                // the same thing twice: id "c1" with text "Loop" gives "c1: Loop", while an empty
                // text or one equal to the id gives just the id.
                std::string id = el->attr("id").empty() ? el->text() : el->attr("id");
                std::string label =
                    el->text().empty() ? id : (el->text() == id ? id : id + ": " + el->text());
                o += "<li>" + (br ? nodeLink((node == "." ? "" : node + ".") + id, label) : html(label)) +
                     "</li>";
            }
            if (!rep.childSize()) o += "<li class=\"muted\">" + std::string(tr("(none)")) + "</li>";
            o += "</ul>";
        } else {
            // Rows need not have the same attributes. The columns are the union over all rows, in
            // the order in which each name is first met, so every row is then written with the
            // same set of cells.
            std::vector<std::string> cols;
            for (size_t i = 0; i < rep.childSize(); i++) {
                std::vector<std::string> an;
                rep.childGet(i)->attrList(an);
                for (auto& a : an)
                    if (std::find(cols.begin(), cols.end(), a) == cols.end()) cols.push_back(a);
            }
            o += "<table class=\"data\"><thead><tr>";
            for (auto& c : cols) o += "<th>" + html(c) + "</th>";
            o += "</tr></thead><tbody>";
            for (size_t i = 0; i < rep.childSize(); i++) {
                o += "<tr>";
                // "tm" is the host's name for a time in seconds since 1970 (events, messages):
                // shown in the station's local time.
                for (auto& c : cols) {
                    const std::string& v = rep.childGet(i)->attr(c);
                    // Only a value made of digits is converted. Anything else in a "tm" column is
                    // printed as it came, rather than being read as a number.
                    bool tm = c == "tm" && !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
                    o += "<td>" + html(tm ? localTime(s2i(v)) : v) + "</td>";
                }
                o += "</tr>";
            }
            o += "</tbody></table>";
        }
        o += "<!--c--></td><td>" + acsText + "</td></tr>";
        return o;
    }
    // An entry of another kind yields an empty string, so it adds nothing to the table around it.
    if (kind != "fld") return o;

    std::string tp = e.attr("tp"), val, err;
    try {
        val = mLink.get(node, path, who.user);
    } catch (const HttpError& ex) {
        err = ex.what();
    }
    // A refused write of this field keeps what was typed, with the station's message beside it.
    std::string refusal = refusalFor(who, node, "set:" + path, &val);
    // Decided after refusalFor, because that call may have put the typed text into `val`. Typed
    // text with a line break then gets a text area too, where a one-line input would lose the
    // break.
    bool multi = !e.attr("rows").empty() || val.find('\n') != std::string::npos;
    o += "<tr><th title=\"" + html(e.attr("help")) + "\">" + html(dscr) + "</th><td>";
    if (!err.empty()) {
        o += "<span class=\"err\">" + html(err) + "</span>";
    } else if (writable) {
        o += formHead + "<input type=\"hidden\" name=\"tp\" value=\"" + html(tp) + "\">";
        // Two parallel lists separated by semicolons: the names to show and the values to store.
        // Entry i of one belongs to entry i of the other.
        std::vector<std::string> names = splitList(e.attr("sel_list")), ids = splitList(e.attr("sel_id"));
        // The choices can also come from another path of the same node, whose items add names but
        // no ids. If that read fails, the field is still offered with whatever names the
        // description gave.
        if (!e.attr("select").empty()) {
            try {
                XMLNode sel = mLink.send(StationLink::make("get", node, e.attr("select")), who.user, false);
                for (size_t i = 0; i < sel.childSize(); i++) names.push_back(sel.childGet(i)->text());
            } catch (const HttpError&) {
            }
        }
        // The loops below index `ids` with positions in `names`, so the lengths must agree. When
        // they differ, for instance when names were just added from the other path, each name
        // serves as its own value.
        if (ids.size() != names.size()) ids = names;
        std::string dest = e.attr("dest");
        if (tp == "bool") {
            // In the form, anything other than "1" counts as no, so one of the two options is
            // selected whatever the value is.
            o += "<select name=\"value\"><option value=\"1\"" + std::string(val == "1" ? " selected" : "") +
                 ">" + tr("yes") + "</option><option value=\"0\"" + (val != "1" ? " selected" : "") + ">" +
                 tr("no") + "</option></select>";
        } else if (dest == "select" && !names.empty()) {
            o += "<select name=\"value\">";
            bool found = false;
            for (size_t i = 0; i < names.size(); i++) {
                bool s = ids[i] == val;
                found |= s;
                o += "<option value=\"" + html(ids[i]) + "\"" + (s ? " selected" : "") + ">" +
                     html(names[i]) + "</option>";
            }
            // A current value that is not among the choices is added as a selected option. Without
            // it the browser would preselect the first choice, and pressing the button would store
            // that one unasked.
            if (!found) o += "<option value=\"" + html(val) + "\" selected>" + html(val) + "</option>";
            o += "</select>";
        } else if (tp == "time") {
            // Normally `val` is a number of seconds and must be converted for the input. After a
            // refusal it holds what the user typed, which is already text for this input and must
            // not be read as a number.
            o += "<input type=\"datetime-local\" name=\"value\" value=\"" +
                 html(refusal.empty() ? localTime(s2i(val), false) : val) + "\">";
        } else if (multi) {
            o += "<textarea name=\"value\" rows=\"" + html(e.attr("rows").empty() ? "4" : e.attr("rows")) +
                 "\">" + html(val) + "</textarea>";
        } else {
            // The input and its list of suggestions find each other by this id. Hashing the path
            // gives an id without slashes that is the same in both places and differs between the
            // fields of a page, barring a hash collision.
            std::string listId = "dl" + std::to_string(std::hash<std::string>()(path));
            o += "<input name=\"value\" value=\"" + html(val) + "\"" +
                 (names.empty() ? std::string() : " list=\"" + listId + "\"") + ">";
            if (!names.empty()) {
                o += "<datalist id=\"" + listId + "\">";
                for (size_t i = 0; i < names.size(); i++)
                    o += "<option value=\"" + html(ids[i]) + "\">" + html(names[i]) + "</option>";
                o += "</datalist>";
            }
        }
        // `refusal` is ready-made HTML, so it goes in unescaped; it is empty when no write of this
        // field was refused.
        o += "<button type=\"submit\">" + std::string(tr("Set")) + "</button>" + refusal + "</form>";
    } else {
        std::string shown = val;
        std::vector<std::string> names = splitList(e.attr("sel_list")), ids = splitList(e.attr("sel_id"));
        // A read-only field shows the name that belongs to its stored value. The loop stops at the
        // shorter list, so lists of unequal length are not read past their end, and a value
        // without a match is shown as it is.
        for (size_t i = 0; i < names.size() && i < ids.size(); i++)
            if (ids[i] == val) shown = names[i];
        if (tp == "bool") shown = val == "1" ? tr("yes") : val == "0" ? tr("no") : val;
        if (tp == "time" && !val.empty()) shown = localTime(s2i(val));
        // Times and yes/no values are shown here in converted form, while the path yields the raw
        // value. They therefore get no data-get attribute.
        std::string live =
            tp == "time" || tp == "bool" ? std::string() : " data-get=\"" + liveGet(node, path) + "\"";
        o += multi ? "<pre class=\"val\"" + live + ">" + html(shown) + "</pre>"
                   : "<span class=\"val\"" + live + ">" + html(shown) + "</span>";
    }
    o += "<!--c--></td><td>" + acsText + "</td></tr>";
    return o;
}

std::string WebApp::infoHtml(const Principal& who, const std::string& node, const XMLNode& rep,
                             const std::string& back) {
    // The reply wraps the page description: its first child is the page's root entry, and the
    // entries to draw are that one's children.
    const XMLNode* root = rep.childSize() ? rep.childGet(0) : nullptr;
    if (!root) return "<p class=\"muted\">" + std::string(tr("(no page entries)")) + "</p>";
    std::string o;
    for (size_t i = 0; i < root->childSize(); i++) {
        const XMLNode& c = *root->childGet(i);
        // Attributes have their own live table on a parameter's page.
        if (c.attr("id") == "val") continue;
        std::string p = "/" + c.attr("id");
        // entryHtml returns a complete section for an area but a bare row for anything else, so
        // such a row gets a table of its own here.
        if (c.name() == "area")
            o += entryHtml(who, node, c, p, back, 0);
        else
            o += "<table class=\"fields\"><tbody>" + entryHtml(who, node, c, p, back, 0) + "</tbody></table>";
    }
    return o;
}

std::string WebApp::attrsHtml(const Principal& who, const std::string& node) {
    XMLNode rep;
    try {
        rep = mLink.attrs(node, who.user);
    } catch (const HttpError& e) {
        return "<p class=\"err\">" + html(e.what()) + "</p>";
    }
    if (!rep.childSize()) return "<p class=\"muted\">" + std::string(tr("No attributes.")) + "</p>";
    std::string back = nodeHref(node);
    // Quality as the station reports it, else from the state of the parameter's controller.
    std::vector<std::string> it = items(node);
    // Stays Running for a node that is not a controller's parameter, so that no controller state
    // lowers the quality of its values.
    CntrState cst = CntrState::Running;
    std::string cntr;
    // A parameter's address has four items. For "DAQ.RTMS.c1.ZONE1" the controller is
    // "DAQ.RTMS.c1" and the module, which glance needs, is "RTMS".
    if (it.size() == 4 && it[0] == "DAQ") {
        cntr = it[0] + "." + it[1] + "." + it[2];
        cst = glance(who, cntr, it[1]).state;
    }
    // In microseconds, the unit of the attributes' "tm", because ageText gets both.
    int64_t now = (int64_t)time(nullptr) * 1000000;
    std::string o = "<table class=\"attrs\" data-attrs=\"" + html(node) + "\"" +
                    (cntr.empty() ? std::string() : " data-cntr=\"" + html(cntr) + "\"") +
                    "><thead><tr><th>" + tr("Attribute") + "</th><th>" + tr("Description") + "</th><th>" +
                    tr("Value") + "</th><th>" + tr("Type") + "</th><th>" + tr("Time") + "</th><th>" +
                    tr("Last hour") + "</th></tr></thead><tbody>";
    for (size_t i = 0; i < rep.childSize(); i++) {
        XMLNode* a = rep.childGet(i);
        if (a->name() != "a") continue;
        std::string id = a->attr("id"), tp = a->attr("tp");
        long long tm = s2i(a->attr("tm"));
        bool num = tp == "int" || tp == "real";
        std::string q = valueQuality(a->attr("quality"), cst, tm);
        // The quality becomes a class on the row and on the value cell. Values that are not good
        // also get a tooltip with the quality's name and, if the value has a time, its age. A time
        // of 0 means that there is none, so neither an age nor a date is printed.
        o +=
            "<tr class=\"q-" + q + "\"><td>" + html(id) + "</td><td>" + html(a->attr("nm")) +
            "</td><td class=\"v q-" + q + "\" data-attr=\"" + html(id) + "\"" +
            (q == "good"
                 ? std::string()
                 : " title=\"" +
                       html(tr(q.c_str()) + (tm ? ", " + trf("%s old", {ageText(tm, now)}) : std::string())) +
                       "\"") +
            ">" + html(a->text()) + "</td><td>" +
            html(tp + (a->attr("unit").empty() ? "" : ", " + a->attr("unit"))) +
            "</td><td class=\"t\" data-attr-tm=\"" + html(id) + "\">" +
            (tm ? html(localTime(tm / 1000000)) : std::string()) + "</td><td>";
        // The row's sparkline, and its chart with axes and ranges on the history page.
        if (num)
            o += "<svg class=\"chart\" data-chart=\"" + html(id) +
                 "\" viewBox=\"0 0 240 48\" preserveAspectRatio=\"none\"><polyline points=\"\"/></svg> <a "
                 "class=\"tochart\" href=\"/history?attrs=" +
                 html(urlEncode(node + "." + id)) + "&amp;range=24h\">" + tr("chart") + "</a>";
        // Requires the write bit for others, the lowest digit's 2: "0666" gets a form, "0664" does
        // not, since 4 & 2 is 0. The owner and group passed to mMayWrite are fixed to root and
        // DAQ.
        if (permOf(a->attr("acs")) & 2 && mMayWrite(who.user, "root", "DAQ", permOf(a->attr("acs")))) {
            // `typed` starts as the current value, and refusalFor may replace it with what the
            // user entered before a refusal. The value cell above keeps showing the actual value.
            std::string typed = a->text(), refusal = refusalFor(who, node, "attr:" + id, &typed);
            o += "<form method=\"post\" action=\"/act/attr\" class=\"fset\">" + hidden(who, back) +
                 "<input type=\"hidden\" name=\"node\" value=\"" + html(node) +
                 "\"><input type=\"hidden\" name=\"attr\" value=\"" + html(id) +
                 "\"><input name=\"value\" value=\"" + html(typed) + "\"><button type=\"submit\">" +
                 tr("Set") + "</button>" + refusal + "</form>";
        }
        o += "</td></tr>";
    }
    o += "</tbody></table><p class=\"muted\" id=\"chart-note\">" +
         std::string(tr(
             "Charts show the values seen since this page opened (the station keeps no history of them).")) +
         "</p>";
    return o;
}

// Chooses what to show from the kind of the node, which is the name of the description's root
// entry, and ends with the description's own entries for every kind. If the description itself
// cannot be read, the error leaves this method and no page is built.
HttpResponse WebApp::nodePage(const HttpRequest& req, const Principal& who, const std::string& node) {
    // The name is checked before it is used in any request or link of this page.
    if (!validNodeText(node)) throw HttpError(400, "Malformed node '" + node + "'.");
    if (node == ".") {
        // The root has no page of its own here; status 303 sends the browser to the station page
        // with a GET.
        HttpResponse r;
        r.status = 303;
        r.headers.emplace_back("Location", "/");
        return r;
    }
    XMLNode info = mLink.info(node, who.user);
    const XMLNode* root = info.childSize() ? info.childGet(0) : nullptr;
    std::string kind = root ? root->name() : "";
    std::vector<std::string> it = items(node);
    std::string title = root && !root->attr("dscr").empty() ? root->attr("dscr") : node;
    std::string back = nodeHref(node);

    std::string b = "<p class=\"crumbs\"><a href=\"/\">" + std::string(tr("Station")) + "</a>";
    std::string acc;
    // Builds the address piece by piece: for "DAQ.RTMS.c1" it links "DAQ", then "DAQ.RTMS", and
    // writes the final "c1" as plain text because that is the page being shown.
    for (size_t i = 0; i < it.size(); i++) {
        acc += (i ? "." : "") + it[i];
        b += " / " + (i + 1 < it.size() ? nodeLink(acc, it[i]) : html(it[i]));
    }
    b += "</p>";
    if (kind == "oscada_cntr") {
        // A failed read leaves the text empty. An empty run state hides the start and stop button
        // further down, and an empty alarm is shown as "none". A run state that was already read
        // is kept when only the alarm fails.
        std::string run, alarm;
        try {
            run = mLink.get(node, "/cntr/st/run_st", who.user);
            alarm = mLink.get(node, "/cntr/st/alarm", who.user);
        } catch (const HttpError&) {
        }
        // Stays empty for a controller outside DAQ or at another depth, and then no module view is
        // drawn.
        std::string module = it.size() == 3 && it[0] == "DAQ" ? it[1] : "";
        // A running acquisition whose values have no time yet is still connecting.
        bool awaits = false;
        // The newest time over all zones, in microseconds. A zone that cannot be read is skipped,
        // so 0 remains only if no zone gave a time. It feeds both the awaited-data flag and the
        // last message text.
        int64_t last = 0;
        if (module == "RTMS") {
            for (auto& c : mLink.children(node, who.user)) {
                if (c.first != "prm_" || !isZoneId(c.second)) continue;
                try {
                    XMLNode rep = mLink.attrs(node + "." + c.second, who.user);
                    for (size_t i = 0; i < rep.childSize(); i++)
                        last = std::max<int64_t>(last, s2i(rep.childGet(i)->attr("tm")));
                } catch (const HttpError&) {
                }
            }
            awaits = !last;
        }
        CntrGlance g = glance(who, node, module, awaits);
        b += "<div class=\"state\">" + stateBadge(g, node) + " <span class=\"status\" data-get=\"" +
             liveGet(node, "/cntr/st/status") + "\">";
        try {
            b += html(mLink.get(node, "/cntr/st/status", who.user));
        } catch (const HttpError& e) {
            b += html(e.what());
        }
        b += "</span>";
        if (module == "RTMS")
            b += " <span class=\"lastmsg\">" +
                 html(trf("Last message: %s",
                          {last ? localTime(last / 1000000) : tr("none since the start")})) +
                 "</span>";
        b += " <span class=\"alarm\">" + html(trf("Last alarm: %s", {alarm.empty() ? tr("none") : alarm})) +
             "</span>";
        if (!run.empty() && mayChange(who)) {
            bool started = run == "1";
            b += " <form method=\"post\" action=\"/act/state\" class=\"inline\">" + hidden(who, back) +
                 "<input type=\"hidden\" name=\"node\" value=\"" + html(node) +
                 "\"><input type=\"hidden\" name=\"state\" value=\"" + (started ? "stop" : "start") +
                 "\"><button type=\"submit\" class=\"" + (started ? "stop" : "start") + "\">" +
                 tr(started ? "Stop" : "Start") + "</button></form>";
        }
        b += " " + deleteLink(who, node) + "</div>";
        if (!module.empty()) {
            b += moduleView(who, node, module);
            if (module == "RTMS") {
                // Only the four known ranges get through to zoneTrends. A missing or other value
                // becomes "6h" without an error.
                std::string range = req.arg("range");
                if (range != "1h" && range != "6h" && range != "24h" && range != "7d") range = "6h";
                b += zoneTrends(who, node, range);
            }
        }
        // The form can come back empty, and the heading is then left out with it. The same check
        // is made for controllers below.
        std::string add = addForm(who, node, false, back);
        if (!add.empty())
            b +=
                "<section class=\"area\"><h2>" + std::string(tr("Parameters")) + "</h2>" + add + "</section>";
    } else if (kind == "oscada_prm") {
        b += "<p class=\"actions\">" + deleteLink(who, node) + "</p>";
        b += "<section class=\"area\"><h2>" + std::string(tr("Attributes")) + "</h2>" + attrsHtml(who, node) +
             "</section>";
    } else if (it.size() == 2 && it[0] == "DAQ") {
        std::string add = addForm(who, node, true, back);
        if (!add.empty())
            b += "<section class=\"area\"><h2>" + std::string(tr("Controllers")) + "</h2>" + add +
                 "</section>";
    }
    b += infoHtml(who, node, info, back);
    HttpResponse r;
    r.body = layout(who, title, b);
    return r;
}

// ---- Module views ----

std::string WebApp::moduleView(const Principal& who, const std::string& node, const std::string& module,
                               bool compact, const std::string& back) {
    // Picks the view by the module's name. An empty result means that the module has none, which
    // stationPage uses to leave it out of its overview. With no `back` given, the sign forms
    // return to the controller's own page.
    if (module == "RTMS") return rtmsView(who, node, compact);
    if (module == "Dianming") return signView(who, node, back.empty() ? nodeHref(node) : back, compact);
    if (module == "Bright") return lightingView(who, node, compact);
    return "";
}

std::string WebApp::rtmsView(const Principal& who, const std::string& node, bool compact) {
    std::vector<std::string> zones, others;
    for (auto& c : mLink.children(node, who.user))
        if (c.first == "prm_") (isZoneId(c.second) ? zones : others).push_back(c.second);
    // Sorts by number, not by text: ZONE2 comes before ZONE10, which a plain comparison of strings
    // would turn round.
    std::sort(zones.begin(), zones.end(),
              [](const std::string& a, const std::string& b) { return s2i(a.substr(4)) < s2i(b.substr(4)); });
    std::string o = "<section class=\"view rtms\"><h2>" + std::string(tr("Zones")) + "</h2>";
    if (zones.empty())
        return o + "<p class=\"muted\">" + tr("No zones: the controller makes them when it is enabled.") +
               "</p></section>";
    std::vector<XMLNode> reps;
    std::vector<std::pair<std::string, std::string>> cols;  // id, description
    for (auto& z : zones) {
        XMLNode rep;
        try {
            rep = mLink.attrs(node + "." + z, who.user);
        } catch (const HttpError&) {
        }
        // Collects the columns over all zones, so an attribute that only one zone has still gets a
        // column. The order is that of first appearance, and NUMBER is left out.
        for (size_t i = 0; i < rep.childSize(); i++) {
            XMLNode* a = rep.childGet(i);
            if (a->attr("id") == "NUMBER") continue;
            bool have = false;
            for (auto& c : cols) have |= c.first == a->attr("id");
            if (!have) cols.emplace_back(a->attr("id"), a->attr("nm"));
        }
        // Added even when the read failed, as an empty node. `reps` must stay parallel to `zones`,
        // because the rows below use one index for both.
        reps.push_back(rep);
    }
    // Each value's quality: the station's own where it reports one, else from the controller's
    // state (a sensor that sends nothing leaves its last values, which are then stale).
    int64_t last = 0;
    for (auto& rep : reps)
        for (size_t i = 0; i < rep.childSize(); i++)
            last = std::max<int64_t>(last, s2i(rep.childGet(i)->attr("tm")));
    // Without a time in any zone the controller counts as still awaiting data. The resulting state
    // is used for every value that follows.
    CntrGlance g = glance(who, node, "RTMS", !last);
    int64_t now = (int64_t)time(nullptr) * 1000000;
    o +=
        "<table class=\"zones data\" data-cntr=\"" + html(node) + "\"><thead><tr><th>" + tr("Zone") + "</th>";
    // The unit is the first one found among the zones, so the heading has it even if the first
    // zone could not be read or lacks that attribute.
    for (auto& c : cols) {
        std::string unit;
        for (auto& rep : reps)
            if (XMLNode* a = rep.childGet("id", c.first, true); a && unit.empty()) unit = a->attr("unit");
        o += "<th title=\"" + html(c.second) + "\">" + html(c.first) +
             (unit.empty() ? std::string() : " <span class=\"unit\">" + html(unit) + "</span>") + "</th>";
    }
    o += "<th>" + std::string(tr("Age")) + "</th></tr></thead><tbody>";
    for (size_t z = 0; z < zones.size(); z++) {
        int64_t zt = 0;
        std::string zq = "good";
        o += "<tr data-attrs=\"" + html(node + "." + zones[z]) + "\"><td>" +
             nodeLink(node + "." + zones[z], zones[z]) + "</td>";
        for (auto& c : cols) {
            XMLNode* a = reps[z].childGet("id", c.first, true);
            // An attribute that this zone does not have counts as good with time 0, so it affects
            // neither the quality nor the age of the row.
            int64_t tm = a ? s2i(a->attr("tm")) : 0;
            std::string q = a ? valueQuality(a->attr("quality"), g.state, tm) : "good";
            zt = std::max(zt, tm);
            // The row takes over the quality of its cells: good only if all are good, and once bad
            // it stays bad. Otherwise the last quality that is not good wins, so good, stale, good
            // gives stale.
            if (q != "good" && zq != "bad") zq = q;
            o += "<td data-attr=\"" + html(c.first) + "\" class=\"q-" + q + "\"" +
                 (q == "good" ? std::string()
                              : " title=\"" +
                                    html(tr(q.c_str()) +
                                         (tm ? ", " + trf("%s old", {ageText(tm, now)}) : std::string())) +
                                    "\"") +
                 ">" + (a ? html(a->text()) : std::string()) +
                 (q == "bad" ? " <span class=\"qmark\">" + std::string(tr("bad")) + "</span>" : "") + "</td>";
        }
        // Shows the age of the newest value in the row, with the row's quality in brackets unless
        // it is good. With no time at all it says that there is no value yet, instead of an age
        // counted from 1970.
        o += "<td class=\"age q-" + zq + "\" data-attr-age=\"" + html(cols.empty() ? "" : cols[0].first) +
             "\">" +
             (zt ? html(ageText(zt, now)) + (zq == "good" ? "" : " (" + std::string(tr(zq.c_str())) + ")")
                 : std::string(tr("no value yet"))) +
             "</td></tr>";
    }
    o += "</tbody></table>";
    // Of the parameters that are not zones only COMMON is shown, and only in the full view.
    for (auto& p : others)
        if (p == "COMMON" && !compact)
            o += "<h3>" + std::string(tr("Common data")) + "</h3>" + attrsHtml(who, node + "." + p);
    return o + "</section>";
}

std::string WebApp::signView(const Principal& who, const std::string& node, const std::string& back,
                             bool compact) {
    std::string o = "<section class=\"view sign\"><h2>" + std::string(tr("Sign fields")) + "</h2>";
    std::string rows;
    for (auto& c : mLink.children(node, who.user)) {
        if (c.first != "prm_") continue;
        std::string p = node + "." + c.second, req, out, name, type;
        try {
            // Both the requested and the current value must be readable. This is how display
            // fields are told from the controller's other parameters: there is no check of the
            // parameter's type.
            req = mLink.get(p, "/prm/cfg/VALUENEW", who.user);
            out = mLink.get(p, "/prm/cfg/VALUE", who.user);
        } catch (const HttpError&) {
            continue;  // not a display field (or not readable for this user)
        }
        try {
            name = mLink.get(p, "/prm/cfg/FLDNAME", who.user);
        } catch (const HttpError&) {
        }
        // Stays false if the description cannot be read, so no request form is offered without
        // known access rights. The name, type and description are extras whose failure still
        // leaves the row in place.
        bool mayRequest = false;
        try {
            type = mLink.get(p, "/prm/cfg/FLDTYPE", who.user);
            // The kind's name as the field's page offers it.
            XMLNode info = mLink.info(p, who.user);
            const XMLNode* e = info.childSize() ? entryAt(*info.childGet(0), "/prm/cfg/FLDTYPE") : nullptr;
            const XMLNode* rq = info.childSize() ? entryAt(*info.childGet(0), "/prm/cfg/VALUENEW") : nullptr;
            // The same rule that entryHtml applies to a field: at least one write bit must be set,
            // and this user must be allowed to use it.
            mayRequest = rq && (permOf(rq->attr("acs")) & 0222) &&
                         mMayWrite(who.user, rq->attr("own"), rq->attr("grp"), permOf(rq->attr("acs")));
            if (e) {
                std::vector<std::string> names = splitList(e->attr("sel_list")),
                                         ids = splitList(e->attr("sel_id"));
                for (size_t i = 0; i < names.size() && i < ids.size(); i++)
                    if (ids[i] == type) type = names[i];
            }
        } catch (const HttpError&) {
        }
        // The key matches the one entryHtml builds from "set:" and the path, so a refused request
        // is found from either page. `typed` fills only the input; the requested column keeps
        // showing the station's value.
        std::string typed = req, refusal = refusalFor(who, p, "set:/prm/cfg/VALUENEW", &typed);
        rows += "<tr data-field=\"" + html(c.second) + "\"><td>" + nodeLink(p, c.second) + "</td><td>" +
                html(name) + "</td><td>" + html(type) + "</td><td class=\"req\" data-get=\"" +
                liveGet(p, "/prm/cfg/VALUENEW") + "\">" + html(req) + "</td><td class=\"out\" data-get=\"" +
                liveGet(p, "/prm/cfg/VALUE") + "\">" + html(out) + "</td>";
        if (mayRequest)
            rows +=
                "<td><form method=\"post\" action=\"/act/set\" class=\"fset\">" + hidden(who, back) +
                "<input type=\"hidden\" name=\"node\" value=\"" + html(p) +
                "\"><input type=\"hidden\" name=\"path\" value=\"/prm/cfg/VALUENEW\"><input name=\"value\" "
                "value=\"" +
                html(typed) + "\" aria-label=\"" + html(trf("value for %s", {c.second})) +
                "\"><button type=\"submit\">" + tr("Request") + "</button>" + refusal + "</form></td>";
        rows += "</tr>";
    }
    if (rows.empty()) return o + "<p class=\"muted\">" + tr("No display fields.") + "</p></section>";
    // The table is put together last, from rows already built, so that the empty case above can
    // return a message instead of a bare heading. The drawing of the sign face belongs to the full
    // view only.
    return o + "<table class=\"fields-sign data\"><thead><tr><th>" + tr("Field") + "</th><th>" + tr("Name") +
           "</th><th>" + tr("Type") + "</th><th>" + tr("Requested") + "</th><th>" + tr("Output") + "</th>" +
           (mayChange(who) ? "<th>" + std::string(tr("Request a value")) + "</th>" : "") +
           "</tr></thead><tbody>" + rows + "</tbody></table>" +
           (compact ? std::string() : signFace(who, node)) + "</section>";
}

std::string WebApp::lightingView(const Principal& who, const std::string& node, bool compact) {
    std::string o = "<section class=\"view lighting\"><h2>" + std::string(tr("Lighting")) + "</h2>";
    for (auto& c : mLink.children(node, who.user)) {
        if (c.first != "prm_") continue;
        std::string p = node + "." + c.second, tw, res;
        try {
            // A parameter counts as a schedule only if both texts can be read; others are skipped
            // without a message.
            tw = mLink.get(p, "/prm/cfg/TWILIGHT", who.user);
            res = mLink.get(p, "/prm/cfg/RESULT", who.user);
        } catch (const HttpError&) {
            continue;
        }
        o += "<div class=\"schedule\"><h3>" + nodeLink(p, c.second) + "</h3><div class=\"cols\"><div><h4>" +
             tr("Twilight report") + "</h4><pre class=\"twilight\" data-get=\"" +
             liveGet(p, "/prm/cfg/TWILIGHT") + "\">" + html(tw) + "</pre></div><div><h4>" +
             tr("Day schedule") +
             "</h4><table class=\"data dayschedule\" "
             "data-format=\"schedule\" data-get=\"" +
             liveGet(p, "/prm/cfg/RESULT") +
             "\">"
             "<thead><tr><th>" +
             tr("From") + "</th><th>" + tr("To") + "</th><th>" + tr("Time") + "</th><th>" + tr("Brightness") +
             "</th></tr></thead><tbody>";
        // The result has one period per line, with its fields separated by semicolons: from, to,
        // time and brightness. Lines with fewer than four fields are skipped, which keeps the
        // indexing below within bounds.
        for (auto& line : splitList(res, '\n')) {
            auto f = splitList(line, ';');
            if (f.size() < 4) continue;
            // Brightness runs up to 255 and is also given as a whole percentage, rounded down: 128
            // * 100 / 255 is 50, and 255 gives 100.
            o += "<tr><td>" + html(f[0]) + "</td><td>" + html(f[1]) + "</td><td>" + html(f[2]) + "</td><td>" +
                 html(f[3]) + " <span class=\"muted\">(" + std::to_string((int)(s2i(f[3]) * 100 / 255)) +
                 " %)</span></td></tr>";
        }
        o += "</tbody></table></div></div>";
        if (!compact)
            o += "<h4>" + std::string(tr("Day profile")) + "</h4>" + dayProfile(who, node, res) +
                 scheduleEditor(who, p, nodeHref(node));
        o += "</div>";
    }
    // The compact view ends here, so the station page does not draw the chart of a whole year for
    // each controller.
    if (compact) return o + "</section>";
    time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    // tm_year counts from 1900. The year is that of the station's local time, so it changes at
    // local midnight.
    int year = lt.tm_year + 1900;
    // The opening tags are part of the same expression as the chart, so if the chart throws,
    // nothing of it has been added to `o` and the error paragraph stands alone.
    try {
        o += "<h3>" + html(trf("Sun events of %s", {std::to_string(year)})) + "</h3><div class=\"sun\">" +
             sunSvgText(who, node, year) + "</div><p><a href=\"/sun.svg?node=" + html(urlEncode(node)) +
             "&amp;year=" + std::to_string(year) + "\">" + tr("The chart as a file") + "</a></p>";
    } catch (const HttpError& e) {
        o += "<p class=\"err\">" + html(e.what()) + "</p>";
    }
    return o + "</section>";
}

// ---- Messages and events ----

WebApp::Filter WebApp::filterOf(const HttpRequest& req) {
    Filter f;
    // Reads a whole number within limits. A missing argument gives the default. Trailing
    // characters, as in "12x", or a value out of range end in status 400; a number too large for
    // strtoll is cut to the type's limit and so fails the range check.
    auto num = [&](const char* name, long long lo, long long hi, long long def) {
        std::string v = req.arg(name);
        if (v.empty()) return def;
        char* end = nullptr;
        long long n = strtoll(v.c_str(), &end, 10);
        if (*end || n < lo || n > hi)
            throw HttpError(400, std::string("Malformed ") + name + " '" + v + "'.");
        return n;
    };
    // Accepts seconds since 1970 or local time as a datetime-local input sends it, with or without
    // seconds. A missing argument gives 0, which the rest of the code reads as "no limit".
    auto when = [&](const char* name) -> long long {
        std::string v = req.arg(name);
        if (v.empty()) return 0;
        if (v.find_first_not_of("0123456789") == std::string::npos) return s2i(v);
        struct tm t {};
        const char* end = strptime(v.c_str(), "%Y-%m-%dT%H:%M", &t);
        if (end && *end == ':') end = strptime(end, ":%S", &t);
        if (!end || *end)
            throw HttpError(400,
                            std::string("Malformed ") + name + " '" + v + "' (seconds or YYYY-MM-DDTHH:MM).");
        // Lets mktime find out whether daylight saving time applied at that moment. The zero from
        // the initialiser would claim that it did not, and summer times could come out an hour
        // off.
        t.tm_isdst = -1;
        return (long long)mktime(&t);
    };
    f.level = (int)num("level", 0, 7, 0);
    f.limit = (size_t)num("limit", 1, 10000, 200);
    f.category = req.arg("category");
    f.source = req.arg("source");
    f.code = req.arg("code");
    f.since = when("since");
    f.until = when("until");
    // `minutes` takes precedence over `since`: 60 gives the time one hour ago. The upper limit of
    // 525600 minutes is 365 days.
    if (!req.arg("minutes").empty()) f.since = (long long)time(nullptr) - 60 * num("minutes", 1, 525600, 60);
    return f;
}

std::vector<std::map<std::string, std::string>> WebApp::messages(const Principal& who, const Filter& f) {
    XMLNode r = StationLink::make("get", ".", "/mess/view");
    r.setAttr("lev", std::to_string(f.level))->setAttr("cat", f.category);
    if (f.since) r.setAttr("tm", std::to_string(f.since));
    // The count is sent along only when there is no end time. Otherwise the station would limit
    // the messages before the later ones are removed below, and too few or none of the wanted ones
    // might remain.
    if (!f.until) r.setAttr("limit", std::to_string(f.limit));
    XMLNode rep = mLink.send(r, who.user, false);
    std::vector<std::map<std::string, std::string>> out;
    for (size_t i = 0; i < rep.childSize(); i++) {
        XMLNode* m = rep.childGet(i);
        if (f.until && s2i(m->attr("tm")) > f.until) continue;
        out.push_back({{"tm", m->attr("tm")},
                       {"utm", m->attr("utm")},
                       {"lev", m->attr("lev")},
                       {"cat", m->attr("cat")},
                       {"text", m->text()}});
    }
    // Keeps the records at the end of the reply: with 250 found and a limit of 200, the first 50
    // go. This takes the newest to be last, as messagesPage does when it walks the list backwards.
    if (out.size() > f.limit) out.erase(out.begin(), out.end() - f.limit);
    return out;
}

std::vector<std::map<std::string, std::string>> WebApp::events(const Principal& who, const Filter& f) {
    // The journal filters by time, source and code itself and answers its newest matches; an end
    // of the time range is applied here, to a wider window of them.
    XMLNode r = StationLink::make("get", mOpt.eventsNode, "/ev/list");
    if (f.since) r.setAttr("tm", std::to_string(f.since));
    // With an end time the journal is asked for up to 100000 records, because some of them are
    // filtered out afterwards. The wanted number is then enforced on the result, from the end as
    // in messages().
    r.setAttr("src", f.source)
        ->setAttr("code", f.code)
        ->setAttr("limit", std::to_string(f.until ? 100000 : f.limit));
    XMLNode rep = mLink.send(r, who.user, false);
    static const char* cols[] = {"id", "tm", "src", "class", "code", "obj", "t5", "t6", "t7"};
    std::vector<std::map<std::string, std::string>> out;
    for (size_t i = 0; i < rep.childSize(); i++) {
        XMLNode* e = rep.childGet(i);
        if (f.until && s2i(e->attr("tm")) > f.until) continue;
        std::map<std::string, std::string> m;
        // Every record gets all nine keys, whether or not the journal filled them, so users of the
        // result need not check for a missing one.
        for (const char* c : cols) m[c] = e->attr(c);
        out.push_back(std::move(m));
    }
    if (out.size() > f.limit) out.erase(out.begin(), out.end() - f.limit);
    return out;
}

HttpResponse WebApp::messagesPage(const HttpRequest& req, const Principal& who) {
    Filter f = filterOf(req);
    auto recs = messages(who, f);
    std::string b = std::string("<form method=\"get\" action=\"/messages\" class=\"filter\"><label>") +
                    tr("Level at least") + " <select name=\"level\">";
    // The names are only marked for translation here. The array is static and shared by all
    // requests, while the language can differ between them, so tr is applied later, for each page.
    static const char* levNames[] = {N_("debug"), N_("info"),     N_("notice"), N_("warning"),
                                     N_("error"), N_("critical"), N_("alert"),  N_("emergency")};
    std::string levs[8];
    for (int i = 0; i < 8; i++) levs[i] = std::to_string(i) + " " + tr(levNames[i]);
    for (int i = 0; i < 8; i++)
        b += "<option value=\"" + std::to_string(i) + "\"" + (i == f.level ? " selected" : "") + ">" +
             html(levs[i]) + "</option>";
    // The form shows the filter as it was applied, not as it was typed: a request with `minutes`
    // comes back with the computed start time in the From input.
    b += "</select></label><label>" + std::string(tr("Category")) + " <input name=\"category\" value=\"" +
         html(f.category) + "\" placeholder=\"/sub_DAQ/mod_Bright*\"></label><label>" + tr("From") +
         " <input type=\"datetime-local\" name=\"since\" value=\"" +
         (f.since ? html(localTime(f.since, false)) : std::string()) + "\"></label><label>" + tr("To") +
         " <input type=\"datetime-local\" name=\"until\" value=\"" +
         (f.until ? html(localTime(f.until, false)) : std::string()) + "\"></label><label>" + tr("At most") +
         " <input name=\"limit\" size=\"5\" value=\"" + std::to_string(f.limit) +
         "\"></label><button type=\"submit\">" + tr("Show") + "</button></form>";
    b += std::string("<table class=\"data messages\"><thead><tr><th>") + tr("Time") + "</th><th>" +
         tr("Level") + "</th><th>" + tr("Category") + "</th><th>" + tr("Message") +
         "</th></tr></thead><tbody>";
    // Walks backwards so that the newest message is at the top.
    for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
        auto& m = *it;
        int lev = (int)s2i(m["lev"]);
        // The class keeps the level as received, while the name is looked up with the level
        // limited to 0 to 7, the size of the table. A level of 9 would be shown under the last
        // name.
        b += "<tr class=\"lev" + std::to_string(lev) + "\"><td>" + html(localTime(s2i(m["tm"]))) +
             "</td><td>" + html(levs[std::min(std::max(lev, 0), 7)]) + "</td><td>" + html(m["cat"]) +
             "</td><td>" + html(m["text"]) + "</td></tr>";
    }
    b += "</tbody></table>";
    if (recs.empty()) b += "<p class=\"muted\">" + std::string(tr("No messages match.")) + "</p>";
    HttpResponse r;
    r.body = layout(who, tr("Messages"), b);
    return r;
}

HttpResponse WebApp::eventsPage(const HttpRequest& req, const Principal& who) {
    Filter f = filterOf(req);
    std::string b = std::string("<form method=\"get\" action=\"/events\" class=\"filter\"><label>") +
                    tr("Source") + " <input name=\"source\" value=\"" + html(f.source) +
                    "\" placeholder=\"Dianming/*\"></label><label>" + tr("Code") +
                    " <input name=\"code\" value=\"" + html(f.code) +
                    "\" placeholder=\"setval\"></label><label>" + tr("From") +
                    " <input type=\"datetime-local\" name=\"since\" value=\"" +
                    (f.since ? html(localTime(f.since, false)) : std::string()) + "\"></label><label>" +
                    tr("To") + " <input type=\"datetime-local\" name=\"until\" value=\"" +
                    (f.until ? html(localTime(f.until, false)) : std::string()) + "\"></label><label>" +
                    tr("At most") + " <input name=\"limit\" size=\"5\" value=\"" + std::to_string(f.limit) +
                    "\"></label><button type=\"submit\">" + tr("Show") + "</button></form>";
    std::vector<std::map<std::string, std::string>> evs;
    try {
        evs = events(who, f);
    } catch (const HttpError& e) {
        // Status 404 means that there is no events journal, and the page then appears with a note
        // and an empty table. Other errors are passed on, so they are not mistaken for a missing
        // journal.
        if (e.status != 404) throw;
        b += "<p class=\"err\">" + html(trf("No events journal: %s", {e.what()})) + "</p>";
    }
    b += "<table class=\"data events\"><thead><tr>";
    for (const char* h :
         {N_("No"), N_("Time"), N_("Source"), N_("Class"), N_("Code"), N_("Object"), N_("Data"), N_("Text")})
        b += "<th>" + std::string(tr(h)) + "</th>";
    b += "</tr></thead><tbody>";
    for (auto it = evs.rbegin(); it != evs.rend(); ++it) {
        auto& e = *it;
        // Two fields share the Data column. The space is added only when both have text, so a
        // single one has no stray blank: "a" and "b" give "a b", "a" alone gives "a".
        std::string data = e["t5"] + (e["t5"].empty() || e["t6"].empty() ? "" : " ") + e["t6"];
        b += "<tr><td>" + html(e["id"]) + "</td><td>" + html(localTime(s2i(e["tm"]))) + "</td><td>" +
             html(e["src"]) + "</td><td>" + html(e["class"]) + "</td><td>" + html(e["code"]) + "</td><td>" +
             html(e["obj"]) + "</td><td>" + html(data) + "</td><td>" + html(e["t7"]) + "</td></tr>";
    }
    b += "</tbody></table>";
    if (evs.empty()) b += "<p class=\"muted\">" + std::string(tr("No events match.")) + "</p>";
    HttpResponse r;
    r.body = layout(who, tr("Events"), b);
    return r;
}

}  // namespace daqweb
