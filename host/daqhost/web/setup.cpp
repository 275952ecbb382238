// Set-up from the browser: adding and deleting controllers and parameters (a deletion asks for
// a confirmation first), the lighting schedule editor (one form per record, usable while the
// schedule runs: it replaces the records through the controller's setBrightness function) and
// the sign-face preview drawn from the display fields' window geometry.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>

#include "app.h"
#include "lang.h"
#include "oscada/strfunc.h"

using OSCADA::s2i;
using OSCADA::XMLNode;

namespace daqweb {

namespace {

// A lighting schedule record is 20 characters: start YYMMDD, stop YYMMDD (years from 2000), the
// kind (HM an exact time, else a sun event code), HHMM or the shift in minutes right-aligned in
// 4, and the brightness in percent in 2 ("FF" for 100).
constexpr size_t kRecLen = 20;
// The limit is checked on adding alone: a schedule that already holds 20 records or more can still
// have its records saved or deleted, and the editor then leaves out the form for a new one.
constexpr size_t kMaxRecords = 20;
// These are the kinds recordFrom accepts, and the choices scheduleEditor falls back to when the
// station's own list cannot be had. Each is two characters long, because the kind fills positions
// 12 and 13 of a record.
const char* const kKinds[] = {"HM", "RO", "SO", "RC", "SC", "RN", "SN", "RA", "SA"};

// Plain strings, so that a refused form can be shown again with exactly what was typed, valid or
// not. The order of the members matters: scheduleEditor fills the struct by position.
struct Record {
    std::string from, to, kind, time, shift, pct;  // as the form shows them
};

// Needs a record of the full length, which recordsOf provides; substr throws on a much shorter
// one. For example "240320241031SO -3050" becomes 2024-03-20 to 2024-10-31, kind SO, shift "-30",
// brightness "50". The time or the shift that does not belong to the kind stays empty.
Record recordOf(const std::string& r) {
    Record o;
    auto date = [&](size_t p) {
        return "20" + r.substr(p, 2) + "-" + r.substr(p + 2, 2) + "-" + r.substr(p + 4, 2);
    };
    o.from = date(0);
    o.to = date(6);
    o.kind = r.substr(12, 2);
    if (o.kind == "HM")
        o.time = r.substr(14, 2) + ":" + r.substr(16, 2);
    else {
        o.shift = r.substr(14, 4);
        // Strips the padding. If the four characters are all blank, find_first_not_of returns npos
        // and the whole string goes, which recordFrom later reads as a shift of 0.
        o.shift.erase(0, o.shift.find_first_not_of(' '));
    }
    std::string b = r.substr(18, 2);
    // The field has two characters, so 100 cannot be written in digits and is stored as "FF".
    o.pct = b == "FF" ? "100" : std::to_string(s2i(b));
    return o;
}

// Cuts the text into whole records and leaves out a shorter tail: 40 characters give two records,
// 45 also give two, and empty text gives none.
std::vector<std::string> recordsOf(const std::string& data) {
    std::vector<std::string> v;
    for (size_t p = 0; p + kRecLen <= data.size(); p += kRecLen) v.push_back(data.substr(p, kRecLen));
    return v;
}

// An empty string counts as not numeric, so callers need no separate test for a missing field.
// Signs and blanks are refused too.
bool allDigits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// "2024-03-20" within the years the schedule holds, as YYMMDD; throws with the field's name.
std::string dateField(const std::string& v, const char* name) {
    // The length is tested first, which makes reading v[4] and v[7] valid. sscanf alone would be
    // too lenient, since %d takes signs, blanks and short numbers; the fixed dashes pin the
    // layout, and the count must be exactly 3 because a fourth conversion means trailing text.
    int y = 0, m = 0, d = 0;
    char tail = 0;
    if (v.size() != 10 || sscanf(v.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 || v[4] != '-' ||
        v[7] != '-')
        throw HttpError(400, trf("%s: a date such as 2024-03-20.", {name}));
    // The date inputs in scheduleEditor carry the same limits, but a request need not come from
    // that form, so they are enforced here as well.
    if (y < 2019 || y > 2037) throw HttpError(400, trf("%s: a year from 2019 to 2037.", {name}));
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is checked before it indexes mdays. The table gives February 29 days and the leap
    // test takes one away, so 2024-02-29 passes and 2023-02-29 is refused.
    if (m < 1 || m > 12 || d < 1 || d > (m == 2 && !leap ? 28 : mdays[m - 1]))
        throw HttpError(400, trf("%s: no such day.", {name}));
    // Writes exactly two digits for values from 0 to 99, which the checks above ensure: 2024-03-20
    // becomes "240320".
    auto two = [](int v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); };
    return two(y - 2000) + two(m) + two(d);
}

// The record a form describes, checked field by field.
std::string recordFrom(const std::vector<std::pair<std::string, std::string>>& f) {
    // The pieces are appended in the order of the record, each with a fixed width: 12 characters
    // of dates, 2 of kind, 4 of time or shift and 2 of brightness make kRecLen. A piece of another
    // width would shift every record behind it when the schedule is cut up again. The first field
    // that fails throws a 400.
    std::string r = dateField(formValue(f, "from"), tr("From")) + dateField(formValue(f, "to"), tr("To"));
    // The second date is compared with the first as text. That gives date order because both are
    // zero-filled YYMMDD in the same century. Equal dates pass, so a record may cover a single
    // day.
    if (r.substr(6) < r.substr(0, 6)) throw HttpError(400, tr("To: the record ends before it starts."));
    std::string kind = formValue(f, "kind");
    // The form's choices may come from the station, yet only the codes in kKinds are stored, which
    // also keeps this piece two characters wide.
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds))
        throw HttpError(400, trf("Kind: unknown kind '%s'.", {kind}));
    r += kind;
    if (kind == "HM") {
        std::string t = formValue(f, "time");
        // The length test comes first so that t[2] and both substr calls stay inside the string.
        // "07:30" is stored as "0730".
        if (t.size() != 5 || t[2] != ':' || !allDigits(t.substr(0, 2)) || !allDigits(t.substr(3)) ||
            s2i(t.substr(0, 2)) > 23 || s2i(t.substr(3)) > 59)
            throw HttpError(400, tr("Time: an exact time HH:MM, 00:00 to 23:59."));
        r += t.substr(0, 2) + t.substr(3);
    } else {
        std::string s = formValue(f, "shift");
        // An empty shift means none. The default also makes s[0] on the next line a real
        // character.
        if (s.empty()) s = "0";
        std::string d = s[0] == '-' || s[0] == '+' ? s.substr(1) : s;
        // The sign is taken off for the digit test, and at most three digits are let through
        // before the range is tested, so the conversion works on a small number.
        if (!allDigits(d) || d.size() > 3 || std::abs((int)s2i(s)) > 120)
            throw HttpError(400, tr("Shift: minutes from -120 to 120."));
        // Going through int drops a plus sign and leading zeros. The longest result is "-120" with
        // four characters, so the padding count below cannot go under zero; "-30" is stored as "
        // -30".
        std::string v = std::to_string((int)s2i(s));
        r += std::string(4 - v.size(), ' ') + v;
    }
    std::string p = formValue(f, "pct");
    // Digits only, which rules out negative values, and at most three of them before the number is
    // compared with 100.
    if (!allDigits(p) || p.size() > 3 || s2i(p) > 100)
        throw HttpError(400, tr("Brightness: a percentage from 0 to 100."));
    // Keeps the width at two: 5 becomes " 5", 50 stays "50" and 100 becomes "FF".
    r += s2i(p) == 100 ? std::string("FF") : (s2i(p) < 10 ? " " : "") + std::to_string(s2i(p));
    return r;
}

// "DAQ.a.b" gives "DAQ.a". A name without a dot has no parent and gives an empty string, which the
// callers use to refuse top-level nodes.
std::string parentOf(const std::string& node) {
    size_t d = node.rfind('.');
    return d == std::string::npos ? "" : node.substr(0, d);
}

}  // namespace

// Decides what the pages offer: forms, delete links and enabled inputs. setupAction does not ask
// it; its requests go out under who.user and the station's own access check answers them.
bool WebApp::mayChange(const Principal& who) const { return mMayWrite(who.user, "root", "DAQ", 0664); }

// Finds the message of a refused submission that belongs to this form, matched by both the node
// and the form's key. An empty result means there was no such refusal, and the callers use it as
// that flag before they read who.refused. `value` may be null when the refused value is not
// wanted.
std::string WebApp::refusalFor(const Principal& who, const std::string& node, const std::string& form,
                               std::string* value) {
    if (!who.refused || who.refused->node != node || who.refused->form != form) return "";
    if (value) *value = who.refused->value;
    return "<span class=\"err refusal\" role=\"alert\">" + html(who.refused->message) + "</span>";
}

// Gives an empty string to a user who may not change things. The key, "add:controller" or
// "add:parameter", has to match the one stored with a refusal, otherwise neither the message nor
// the typed ID and name come back.
std::string WebApp::addForm(const Principal& who, const std::string& parent, bool controller,
                            const std::string& back) {
    if (!mayChange(who)) return "";
    const char* what = controller ? "controller" : "parameter";
    std::string key = std::string("add:") + what, msg = refusalFor(who, parent, key), id, name;
    // N_ marks the text for translation without translating it; tr(label) below does that when the
    // form is built.
    const char* label = controller ? N_("New controller: ID") : N_("New parameter: ID");
    if (!msg.empty()) {
        id = formValue(who.refused->fields, "id");
        name = formValue(who.refused->fields, "name");
    }
    return "<form method=\"post\" action=\"/act/add\" class=\"fset add\">" + hidden(who, back) +
           "<input type=\"hidden\" name=\"node\" value=\"" + html(parent) +
           "\"><input type=\"hidden\" name=\"kind\" value=\"" + what + "\"><label>" + tr(label) +
           " <input name=\"id\" required maxlength=\"100\" value=\"" + html(id) + "\"></label><label>" +
           tr("Name") + " <input name=\"name\" value=\"" + html(name) +
           "\"></label><button type=\"submit\">" + tr("Add") + "</button>" + msg + "</form>";
}

// Leads to a page that only asks. The deletion itself is a POST from there, so following this link
// changes nothing.
std::string WebApp::deleteLink(const Principal& who, const std::string& node) {
    if (!mayChange(who)) return "";
    return "<a class=\"button danger\" href=\"/confirm-delete?node=" + html(urlEncode(node)) + "\">" +
           tr("Delete…") + "</a>";
}

HttpResponse WebApp::confirmDelete(const HttpRequest& req, const Principal& who) {
    std::string node = req.arg("node");
    // A node without a parent, such as "DAQ" itself, is refused here already, as setupAction would
    // refuse it later.
    if (!validNodeText(node) || node == "." || parentOf(node).empty())
        throw HttpError(400, "Malformed node '" + node + "'.");
    XMLNode info = mLink.info(node, who.user);  // 404 for a node that is not there
    // The first element of the node's page tells what kind of node it is. A reply without children
    // or with another name gets the general question instead of an error.
    const XMLNode* root = info.childSize() ? info.childGet(0) : nullptr;
    bool cntr = root && root->name() == "oscada_cntr";
    const char* ask =
        cntr ? N_("Delete the controller %s, its parameters and its stored record? This cannot be undone.")
        : root && root->name() == "oscada_prm"
            ? N_("Delete the parameter %s and its stored record? This cannot be undone.")
            : N_("Delete the node %s and its stored record? This cannot be undone.");
    // The question is inserted as markup because of the <strong> element, so the node's name is
    // escaped before it goes in. The return address is the parent's page, since the node's own
    // page is gone after the deletion.
    std::string b = "<div class=\"confirm\"><p>" + trf(ask, {"<strong>" + html(node) + "</strong>"}) +
                    "</p><form method=\"post\" action=\"/act/del\" class=\"inline\">" +
                    hidden(who, "/node/" + urlEncode(parentOf(node))) +
                    "<input type=\"hidden\" name=\"node\" value=\"" + html(node) +
                    "\"><input type=\"hidden\" name=\"confirm\" value=\"yes\"><button type=\"submit\" "
                    "class=\"stop\">" +
                    tr("Delete") + "</button></form> <a class=\"button\" href=\"/node/" +
                    html(urlEncode(node)) + "\">" + tr("Cancel") + "</a></div>";
    HttpResponse r;
    r.body = layout(who, trf("Delete %s?", {node}), b);
    return r;
}

// Returns true when the action was one of its own and false to leave it to the caller. Failures
// leave as HttpError. `back` is replaced after adding and deleting, where another page makes
// sense, and is left alone for a record.
bool WebApp::setupAction(const std::string& act, const std::vector<std::pair<std::string, std::string>>& f,
                         const Principal& who, std::string& back) {
    std::string node = formValue(f, "node");
    if (act == "add") {
        std::string id = formValue(f, "id");
        if (id.empty()) throw HttpError(400, tr("The new child needs an ID."));
        XMLNode r = StationLink::make("add", node, "/serv/child");
        r.setAttr("id", id)->setText(formValue(f, "name"));
        mLink.send(r, who.user, true);
        // The user lands on the page of the new child, which exists once the request above has
        // returned without throwing.
        back = "/node/" + urlEncode(node + "." + id);
        return true;
    }
    if (act == "del") {
        // The "yes" comes from the hidden field on the page of confirmDelete, so a POST that did
        // not pass through that question is refused.
        if (formValue(f, "confirm") != "yes") throw HttpError(400, tr("A deletion needs its confirmation."));
        std::string parent = parentOf(node);
        if (parent.empty()) throw HttpError(400, tr("Only controllers and parameters are deleted here."));
        XMLNode r = StationLink::make("del", parent, "/serv/child");
        // The request goes to the parent and names the child by its last part: for "DAQ.a.b" it is
        // sent to "DAQ.a" with the ID "b".
        r.setAttr("id", node.substr(parent.size() + 1));
        mLink.send(r, who.user, true);
        // A controller's parent is "DAQ", and after deleting one the user returns to the start
        // page; after a parameter, to its controller.
        back = parent == "DAQ" ? "/" : "/node/" + urlEncode(parent);
        return true;
    }
    if (act == "record") {
        // The records as the form saw them: a schedule changed meanwhile (another operator, a
        // script) is not overwritten with a stale copy.
        std::string cntr = parentOf(node), op = formValue(f, "op");
        std::string data = mLink.get(node, "/prm/cfg/DATA", who.user);
        if (data != formValue(f, "was"))
            throw HttpError(
                409, tr("The schedule changed meanwhile; it is shown as it is now: make the change again."));
        std::vector<std::string> recs = recordsOf(data);
        std::string n = formValue(f, "n");
        // Anything that is not a short number, such as the "new" of the empty form, becomes an
        // index past the end, so that save and delete fall through to the refusal below.
        size_t i = allDigits(n) && n.size() < 4 ? (size_t)s2i(n) : recs.size() + 1;
        if (op == "add") {
            if (recs.size() >= kMaxRecords)
                throw HttpError(400,
                                trf("A schedule holds at most %s records.", {std::to_string(kMaxRecords)}));
            recs.push_back(recordFrom(f));
        } else if (op == "save" && i < recs.size())
            recs[i] = recordFrom(f);
        else if (op == "delete" && i < recs.size()) {
            // The editor hides the delete button on the last record; this is the check that holds
            // for a request made without it.
            if (recs.size() <= 1) throw HttpError(400, tr("The schedule keeps at least one record."));
            recs.erase(recs.begin() + i);
        } else
            throw HttpError(400, trf("No record %s to %s.", {n, op}));
        // The schedule is replaced as a whole, so the records not touched are sent again in their
        // old order. Nothing has been sent up to here: a field refused by recordFrom leaves the
        // stored schedule as it was.
        std::string out;
        for (auto& r : recs) out += r;
        XMLNode r = StationLink::make("call", cntr, "/serv/func");
        r.setAttr("fnc", "setBrightness");
        // The arguments go by position: first the parameter's ID without the controller's part,
        // then the new schedule text.
        r.childAdd("arg")->setAttr("tp", "str")->setText(node.substr(cntr.size() + 1));
        r.childAdd("arg")->setAttr("tp", "str")->setText(out);
        mLink.send(r, who.user, true);
        return true;
    }
    return false;
}

// Draws one form per record and, if there is room, one for a new record. If the schedule cannot be
// read, the message takes the editor's place and the rest of the page is still built.
std::string WebApp::scheduleEditor(const Principal& who, const std::string& prm, const std::string& back) {
    std::string data;
    try {
        data = mLink.get(prm, "/prm/cfg/DATA", who.user);
    } catch (const HttpError& e) {
        return "<p class=\"err\">" + html(e.what()) + "</p>";
    }
    // The kinds' names as the module's own page offers them.
    std::vector<std::pair<std::string, std::string>> kinds;
    try {
        XMLNode info = mLink.send(StationLink::make("info", prm, "/prm/cfg"), who.user, false);
        // Searches the page tree depth first for the field "tp0". It is a std::function because it
        // calls itself. The pointer it returns points into `info` and is used only while that
        // lives.
        std::function<const XMLNode*(const XMLNode&)> find = [&](const XMLNode& n) -> const XMLNode* {
            if (n.name() == "fld" && n.attr("id") == "tp0") return &n;
            for (size_t i = 0; i < n.childSize(); i++)
                if (const XMLNode* f = find(*n.childGet(i))) return f;
            return nullptr;
        };
        if (const XMLNode* e = find(info)) {
            std::string ids = e->attr("sel_id"), names = e->attr("sel_list");
            size_t a = 0, b = 0;
            // Walks the codes and the names side by side, both separated by semicolons, and pairs
            // them by position. The walk stops as soon as either list runs out.
            for (;;) {
                size_t ea = ids.find(';', a), eb = names.find(';', b);
                kinds.emplace_back(ids.substr(a, ea == std::string::npos ? ea : ea - a),
                                   names.substr(b, eb == std::string::npos ? eb : eb - b));
                if (ea == std::string::npos || eb == std::string::npos) break;
                a = ea + 1;
                b = eb + 1;
            }
        }
    } catch (const HttpError&) {
    }
    // Reached when the page was refused or has no such field: the codes then serve as their own
    // names, and the editor stays usable.
    if (kinds.empty())
        for (const char* k : kKinds) kinds.emplace_back(k, k);
    bool edit = mayChange(who);
    std::vector<std::string> recs = recordsOf(data);
    std::string o =
        "<div class=\"records\" data-prm=\"" + html(prm) + "\"><h4>" + tr("Schedule records") + "</h4>";
    // `n` is the zero-based index or "new" and is part of the key a refusal is matched by. After a
    // refusal the form shows what the user typed instead of the stored record, so the input can be
    // corrected.
    auto one = [&](const Record& rec, const std::string& n, bool isNew) {
        std::string key = "record:" + n, msg = refusalFor(who, prm, key);
        Record r = rec;
        if (!msg.empty()) {
            auto& fs = who.refused->fields;
            r = {formValue(fs, "from"), formValue(fs, "to"),    formValue(fs, "kind"),
                 formValue(fs, "time"), formValue(fs, "shift"), formValue(fs, "pct")};
        }
        std::string ro = edit ? "" : " disabled";
        // A user who may not change the schedule reads it in the same layout, without a form.
        std::string s = std::string(edit ? "<form method=\"post\" action=\"/act/record\"" : "<div") +
                        " class=\"record" + (isNew ? " new" : "") + "\" data-record=\"" + html(n) + "\">" +
                        hidden(who, back) + "<input type=\"hidden\" name=\"node\" value=\"" + html(prm) +
                        "\"><input type=\"hidden\" name=\"n\" value=\"" + html(n) +
                        "\"><input type=\"hidden\" name=\"was\" value=\"" + html(data) +
                        "\"><span class=\"no\">" +
                        (isNew ? std::string(tr("New")) : std::to_string(s2i(n) + 1)) + "</span>";
        s += "<label>" + std::string(tr("From")) +
             " <input type=\"date\" name=\"from\" min=\"2019-01-01\" max=\"2037-12-31\" value=\"" +
             html(r.from) + "\"" + ro + "></label>";
        s += "<label>" + std::string(tr("To")) +
             " <input type=\"date\" name=\"to\" min=\"2019-01-01\" max=\"2037-12-31\" value=\"" + html(r.to) +
             "\"" + ro + "></label>";
        s += "<label>" + std::string(tr("Kind")) + " <select name=\"kind\"" + ro + ">";
        for (auto& k : kinds)
            s += "<option value=\"" + html(k.first) + "\"" + (k.first == r.kind ? " selected" : "") + ">" +
                 html(k.second) + "</option>";
        // Time and shift are both shown whatever the kind is. recordFrom reads the one that fits
        // the kind and ignores the other.
        s += "</select></label><label title=\"" + html(tr("for an exact time")) + "\">" + tr("Time") +
             " <input type=\"time\" name=\"time\" value=\"" + html(r.time) + "\"" + ro +
             "></label><label title=\"" + html(tr("minutes after (before, negative) the sun event")) + "\">" +
             tr("Shift, min") + " <input type=\"number\" name=\"shift\" min=\"-120\" max=\"120\" value=\"" +
             html(r.shift) + "\"" + ro + "></label><label>" + tr("Brightness, %") +
             " <input type=\"number\" name=\"pct\" min=\"0\" max=\"100\" value=\"" + html(r.pct) + "\"" + ro +
             "></label>";
        if (edit) {
            // The buttons share the name "op", so the one pressed tells setupAction what to do.
            if (isNew)
                s += "<button type=\"submit\" name=\"op\" value=\"add\">" + std::string(tr("Add record")) +
                     "</button>";
            else {
                s += "<button type=\"submit\" name=\"op\" value=\"save\">" + std::string(tr("Save")) +
                     "</button>";
                if (recs.size() > 1)
                    s += "<button type=\"submit\" name=\"op\" value=\"delete\" class=\"stop\">" +
                         std::string(tr("Delete")) + "</button>";
            }
        }
        return s + msg + (edit ? "</form>" : "</div>");
    };
    for (size_t i = 0; i < recs.size(); i++) o += one(recordOf(recs[i]), std::to_string(i), false);
    if (recs.empty()) o += "<p class=\"muted\">" + std::string(tr("No records.")) + "</p>";
    if (edit && recs.size() < kMaxRecords) {
        time_t now = time(nullptr);
        struct tm lt {};
        localtime_r(&now, &lt);
        char today[16];
        strftime(today, sizeof(today), "%Y-%m-%d", &lt);
        // Given in the order of the members of Record: from today, by the server's local date, to
        // the last date dateField accepts, at exactly 00:00 with 50 percent.
        o += one({today, "2037-12-31", "HM", "00:00", "", "50"}, "new", true);
    }
    return o + "</div>";
}

// A node whose size fields cannot be read gives an empty string, so the page simply has no
// preview.
std::string WebApp::signFace(const Principal& who, const std::string& node) {
    int w = 0, h = 0;
    try {
        w = (int)s2i(mLink.get(node, "/cntr/cfg/WIDTH", who.user));
        h = (int)s2i(mLink.get(node, "/cntr/cfg/HEIGHT", who.user));
    } catch (const HttpError&) {
        return "";
    }
    // Also keeps zero out of the divisions by w and h further down.
    if (w <= 0 || h <= 0)
        return "<p class=\"muted\">" + std::string(tr("The sign's screen size (WIDTH, HEIGHT) is not set.")) +
               "</p>";
    std::string body;
    for (auto& c : mLink.children(node, who.user)) {
        if (c.first != "prm_") continue;
        std::string p = node + "." + c.second;
        int x, y, ww, hh;
        std::string val, type;
        // One unreadable field skips the whole child, so parameters without a window are left out
        // of the drawing.
        try {
            x = (int)s2i(mLink.get(p, "/prm/cfg/WINLEFT", who.user));
            y = (int)s2i(mLink.get(p, "/prm/cfg/WINTOP", who.user));
            ww = (int)s2i(mLink.get(p, "/prm/cfg/WINWIDTH", who.user));
            hh = (int)s2i(mLink.get(p, "/prm/cfg/WINHEIGHT", who.user));
            val = mLink.get(p, "/prm/cfg/VALUE", who.user);
            type = mLink.get(p, "/prm/cfg/FLDTYPE", who.user);
        } catch (const HttpError&) {
            continue;
        }
        // A window partly off the screen is drawn where it is and marked.
        bool off = x < 0 || y < 0 || x + ww > w || y + hh > h;
        // The text takes 70 percent of the window's height unless it would be too wide, counting
        // about 1/1.6 of the font size per character. A window of 64×16 gives 11.2 for 4
        // characters and 6.4 for 16. The length is held between 1 and 40, which avoids dividing by
        // zero and keeps long values from shrinking further.
        double fs = std::max(
            1.0, std::min(hh * 0.7, ww * 1.6 / std::max<size_t>(1, std::min<size_t>(val.size(), 40))));
        auto num = [](double v) {
            char t[32];
            snprintf(t, sizeof(t), "%.1f", v);
            return std::string(t);
        };
        body += std::string("<g class=\"window") + (off ? " off" : "") + "\" data-field=\"" + html(c.second) +
                "\"><rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
                std::to_string(ww) + "\" height=\"" + std::to_string(hh) + "\"/><text x=\"" +
                num(x + ww / 2.0) + "\" y=\"" + num(y + hh / 2.0 + fs * 0.35) + "\" font-size=\"" + num(fs) +
                "\"";
        body += " data-get=\"" + html(p + "/prm/cfg/VALUE") + "\">" + html(val) + "</text><title>" +
                html(trf("%s (%s): %s×%s at %s,%s", {c.second, type, std::to_string(ww), std::to_string(hh),
                                                     std::to_string(x), std::to_string(y)})) +
                "</title></g>";
    }
    // Enlarges a small sign to fit 480×240 but does not shrink a large one: 96×32 is scaled by 5
    // to 480×160. The viewBox stays in sign pixels, so the windows are placed by their own
    // coordinates.
    double scale = std::max(1.0, std::min(480.0 / w, 240.0 / h));
    char head[256];
    snprintf(
        head, sizeof(head),
        "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"signface\" viewBox=\"0 0 %d %d\" width=\"%.0f\" "
        "height=\"%.0f\"><rect class=\"screen\" width=\"%d\" height=\"%d\"/>",
        w, h, w * scale, h * scale, w, h);
    return "<h3>" + std::string(tr("Sign face")) + "</h3><div class=\"signbox\">" + std::string(head) + body +
           "</svg><p class=\"muted\">" +
           html(trf("%s × %s pixels; each window shows what it outputs now.",
                    {std::to_string(w), std::to_string(h)})) +
           "</p></div>";
}

}  // namespace daqweb
