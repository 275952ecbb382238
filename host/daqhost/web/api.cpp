// The JSON API under /api/: what the pages show, for tools.
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app.h"
#include "oscada/strfunc.h"

using nlohmann::json;
using OSCADA::XMLNode;

namespace daqweb {

namespace {

// Builds every successful answer of the API: compact JSON on one line, with "no-store" so that
// caches do not hand out old station values.
HttpResponse jsonResponse(const json& j, int status = 200) {
    HttpResponse r;
    r.status = status;
    r.type = "application/json";
    // Station texts are not checked for UTF-8: a bad byte becomes U+FFFD instead of failing.
    r.body = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// An empty argument counts as missing, and the 400 answer names it.
std::string need(const HttpRequest& req, const char* name) {
    std::string v = req.arg(name);
    if (v.empty()) throw HttpError(400, std::string("The query needs ") + name + ".");
    return v;
}

// Returns the node unchanged, so that the check can wrap the place where the argument is read and
// a malformed node is refused before any request to the station is made.
std::string nodeArg(const std::string& node) {
    if (!validNodeText(node)) throw HttpError(400, "Malformed node '" + node + "'.");
    return node;
}

// Only the leading '/' is checked here; whether the page exists is left to the station's answer.
std::string pathArg(const std::string& path) {
    if (path.empty() || path[0] != '/')
        throw HttpError(400, "Malformed page path '" + path + "': it starts with '/'.");
    return path;
}

// Turns the parser's exception into a 400 answer, and insists on an object because the callers
// look their fields up by name.
json bodyOf(const HttpRequest& req) {
    json j;
    try {
        j = json::parse(req.body);
    } catch (const json::exception& e) {
        throw HttpError(400, std::string("Malformed JSON body: ") + e.what());
    }
    if (!j.is_object()) throw HttpError(400, "The JSON body is an object.");
    return j;
}

// Gives a JSON scalar as the text the station takes: true becomes "1", 12.5 becomes "12.5". Null
// counts as missing, but an empty string is a given value, so "set" can write an empty text.
// Arrays and objects are refused.
std::string text(const json& j, const char* name, bool required = true) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) {
        if (required) throw HttpError(400, std::string("The body needs \"") + name + "\".");
        return "";
    }
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "1" : "0";
    if (it->is_number()) return it->dump();
    throw HttpError(400, std::string("\"") + name + "\" is a string, a number or a boolean.");
}

// Converts a node and, by recursion, everything below it. "attrs", "text" and "children" are left
// out when empty, so a reader must take a missing key as empty.
json xmlToJson(const XMLNode& n) {
    json j;
    j["tag"] = n.name();
    std::vector<std::string> an;
    n.attrList(an);
    if (!an.empty()) {
        json a = json::object();
        for (auto& k : an) a[k] = n.attr(k);
        j["attrs"] = a;
    }
    if (!n.text().empty()) j["text"] = n.text();
    if (n.childSize()) {
        json c = json::array();
        for (size_t i = 0; i < n.childSize(); i++) c.push_back(xmlToJson(*n.childGet(i)));
        j["children"] = c;
    }
    return j;
}

// Values stay strings as the station wrote them; only the time becomes a number. Children other
// than "a" elements are passed over.
json attrsJson(const XMLNode& rep) {
    json a = json::array();
    for (size_t i = 0; i < rep.childSize(); i++) {
        XMLNode* e = rep.childGet(i);
        if (e->name() != "a") continue;
        a.push_back({{"id", e->attr("id")},
                     {"name", e->attr("nm")},
                     {"type", e->attr("tp")},
                     {"value", e->text()},
                     {"time", OSCADA::s2i(e->attr("tm"))},
                     {"access", e->attr("acs")}});
        // Quality and unit where the station reports them.
        if (e->attrPresent("quality")) a.back()["quality"] = e->attr("quality");
        if (e->attrPresent("unit")) a.back()["unit"] = e->attr("unit");
    }
    return a;
}

}  // namespace

// Picks a branch by `what`, the name after /api/. A branch settles the method first, then checks
// its arguments, then asks the station on behalf of `who`. Errors leave as HttpError exceptions,
// so a return always carries a success.
HttpResponse WebApp::api(const HttpRequest& req, const Principal& who, const std::string& what) {
    const bool post = req.method == "POST";
    // Everything but POST counts as reading here.
    auto onlyGet = [&] {
        if (post) throw HttpError(405, "/api/" + what + " is read with GET.");
    };
    // Checks the right to write before parsing, so a refusal there comes ahead of any complaint
    // about the JSON. The returned body is known to be an object.
    auto onlyPost = [&]() -> json {
        if (!post) throw HttpError(405, "/api/" + what + " is written with POST and a JSON body.");
        checkWrite(req, who, false);
        return bodyOf(req);
    };

    if (what == "tree") {
        onlyGet();
        std::string node = nodeArg(req.arg("node").empty() ? "." : req.arg("node"));
        int depth = req.arg("depth").empty() ? 4 : (int)OSCADA::s2i(req.arg("depth"));
        // The limit matters because each node above the last level costs a request of its own for
        // its children.
        if (depth < 1 || depth > 6) throw HttpError(400, "depth is 1..6.");
        // A std::function, since the lambda has to call itself. `d` is the number of levels still
        // to list: at 1 the children are named but not opened.
        std::function<json(const std::string&, int)> walk = [&](const std::string& n, int d) {
            json kids = json::array();
            for (auto& c : mLink.children(n, who.user)) {
                // Attributes are listed by /api/attrs.
                if (c.first == "a_") continue;
                // The root "." adds no prefix: its child "DAQ" is the node "DAQ", and a child "X"
                // of that is "DAQ.X".
                std::string cn = (n == "." ? "" : n + ".") + c.second;
                json k{{"id", c.second}, {"group", c.first}, {"node", cn}};
                if (d > 1) {
                    try {
                        // A child that cannot be listed gets an "error" text and the rest of the
                        // tree is still returned. A failure at the starting node is not caught
                        // here and fails the whole request.
                        k["children"] = walk(cn, d - 1);
                    } catch (const HttpError& e) {
                        k["error"] = e.what();
                    }
                }
                kids.push_back(k);
            }
            return kids;
        };
        return jsonResponse({{"node", node}, {"children", walk(node, depth)}});
    }
    if (what == "page") {
        onlyGet();
        std::string node = nodeArg(need(req, "node"));
        XMLNode r = StationLink::make("info", node, req.arg("page").empty() ? "/" : pathArg(req.arg("page")));
        XMLNode rep = mLink.send(r, who.user, false);
        // The page is the first child of the reply; "page" is null when the reply has none.
        return jsonResponse(
            {{"node", node}, {"page", rep.childSize() ? xmlToJson(*rep.childGet(0)) : json()}});
    }
    if (what == "get") {
        onlyGet();
        std::string node = nodeArg(need(req, "node")), path = pathArg(need(req, "path"));
        XMLNode rep = mLink.send(StationLink::make("get", node, path), who.user, false);
        json j{{"node", node}, {"path", path}, {"value", rep.text()}};
        // A reply with child elements, such as a list, carries them in "items" beside the plain
        // text in "value".
        if (rep.childSize()) {
            json items = json::array();
            for (size_t i = 0; i < rep.childSize(); i++) items.push_back(xmlToJson(*rep.childGet(i)));
            j["items"] = items;
        }
        return jsonResponse(j);
    }
    if (what == "set") {
        json b = onlyPost();
        std::string node = nodeArg(text(b, "node")), path = pathArg(text(b, "path"));
        // The value passes through text(), so a JSON true is written as "1".
        mLink.set(node, path, text(b, "value"), who.user);
        return jsonResponse({{"ok", true}});
    }
    if (what == "state") {
        json b = onlyPost();
        std::string node = nodeArg(text(b, "node")), st = text(b, "state");
        // Only these four words get through to the node's /serv/state entry.
        if (st != "start" && st != "stop" && st != "enable" && st != "disable")
            throw HttpError(400, "state is start, stop, enable or disable.");
        mLink.set(node, "/serv/state", st, who.user);
        return jsonResponse({{"ok", true}});
    }
    if (what == "call") {
        json b = onlyPost();
        std::string node = nodeArg(text(b, "node")), fnc = text(b, "function");
        XMLNode r = StationLink::make("call", node, "/serv/func");
        r.setAttr("fnc", fnc);
        auto args = b.find("args");
        // Missing or null "args" calls the function without arguments; otherwise the order of the
        // array is the order of the arguments.
        if (args != b.end() && !args->is_null()) {
            if (!args->is_array()) throw HttpError(400, "\"args\" is an array.");
            for (auto& a : *args) {
                XMLNode* x = r.childAdd("arg");
                // The integer test has to come before the general number test, which integers pass
                // too: 3 is sent as "int", 3.0 as "real".
                if (a.is_boolean())
                    x->setAttr("tp", "bool")->setText(a.get<bool>() ? "1" : "0");
                else if (a.is_number_integer())
                    x->setAttr("tp", "int")->setText(a.dump());
                else if (a.is_number())
                    x->setAttr("tp", "real")->setText(a.dump());
                else if (a.is_string())
                    x->setAttr("tp", "str")->setText(a.get<std::string>());
                else
                    throw HttpError(400, "An argument is a string, a number or a boolean.");
            }
        }
        XMLNode rep = mLink.send(r, who.user, true);
        return jsonResponse({{"type", rep.attr("tp")}, {"value", rep.text()}});
    }
    if (what == "attrs") {
        // This name serves both methods, so GET is answered first and what follows is the write.
        if (!post) {
            std::string node = nodeArg(need(req, "node"));
            return jsonResponse({{"node", node}, {"attrs", attrsJson(mLink.attrs(node, who.user))}});
        }
        json b = onlyPost();
        std::string node = nodeArg(text(b, "node"));
        auto vals = b.find("attrs");
        if (vals == b.end() || !vals->is_object() || vals->empty())
            throw HttpError(400, "\"attrs\" is an object of attribute IDs and values.");
        XMLNode r = StationLink::make("set", node, "/serv/attr");
        // All values are converted before the single send, so one bad value stops the request
        // before anything is written.
        for (auto it = vals->begin(); it != vals->end(); ++it) {
            // Wrapped in an object of its own so that text() can convert it; null, arrays and
            // nested objects are refused as in the other branches.
            json one{{"v", it.value()}};
            r.childAdd("a")->setAttr("id", it.key())->setText(text(one, "v"));
        }
        mLink.send(r, who.user, true);
        return jsonResponse({{"ok", true}});
    }
    if (what == "messages") {
        onlyGet();
        // Takes the same filter arguments as "events", through filterOf(); numeric fields become
        // JSON numbers, the others stay strings.
        json a = json::array();
        for (auto& m : messages(who, filterOf(req)))
            a.push_back({{"time", OSCADA::s2i(m["tm"])},
                         {"usec", OSCADA::s2i(m["utm"])},
                         {"level", OSCADA::s2i(m["lev"])},
                         {"category", m["cat"]},
                         {"text", m["text"]}});
        return jsonResponse({{"messages", a}});
    }
    if (what == "events") {
        onlyGet();
        json a = json::array();
        for (auto& e : events(who, filterOf(req)))
            a.push_back({{"id", OSCADA::s2i(e["id"])},
                         {"time", OSCADA::s2i(e["tm"])},
                         {"source", e["src"]},
                         {"class", e["class"]},
                         {"code", e["code"]},
                         {"object", e["obj"]},
                         {"texts", {e["t5"], e["t6"], e["t7"]}}});
        return jsonResponse({{"events", a}});
    }
    if (what == "history") {
        onlyGet();
        std::string node = nodeArg(need(req, "node")), attr = need(req, "attr");
        // Reads a whole number of at most 12 digits, which keeps the conversion clear of overflow;
        // a sign is refused as a non-digit. The default is returned without the range check, which
        // is how `step` can be 0, meaning no steps, though a given step must be at least 1.
        auto num = [&](const char* name, long long def, long long lo, long long hi) {
            std::string v = req.arg(name);
            if (v.empty()) return def;
            if (v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos ||
                OSCADA::s2i(v) < lo || OSCADA::s2i(v) > hi)
                throw HttpError(400, std::string("Malformed ") + name + " '" + v + "'.");
            return (long long)OSCADA::s2i(v);
        };
        long long seconds = num("seconds", 3600, 1, 366LL * 86400), step = num("step", 0, 1, 366LL * 86400);
        // The station's history is asked for in microseconds, the query gives seconds:
        // seconds=3600 sets "beg" to 3600000000 before "end", which is now.
        long long end = (long long)std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        XMLNode r = StationLink::make("get", "DAQ", "/serv/hist");
        r.setAttr("arch", node + "." + attr)
            ->setAttr("beg", std::to_string(end - seconds * 1000000LL))
            ->setAttr("end", std::to_string(end));
        // Steps: each attribute's natural aggregate (vehicles summed, speed weighted by volume),
        // or with stats=1 the plain count, mean, min, max and last.
        std::string stats = req.arg("stats");
        if (!stats.empty() && stats != "0" && stats != "1") throw HttpError(400, "Malformed stats '" + stats + "'.");
        // Without a step the stored values themselves are asked for, and `stats` has no effect.
        // step=60 is sent as 60000000.
        if (step)
            r.setAttr("step", std::to_string(step * 1000000LL))->setAttr("agg", stats == "1" ? "stats" : "natural");
        XMLNode rep;
        try {
            rep = mLink.send(r, who.user, false);
        } catch (const HttpError& e) {
            // A station without history answers that the page has no such entry.
            if (e.status == 404 && std::string(e.what()).find("/serv/hist") != std::string::npos)
                throw HttpError(404, "This station keeps no history of attribute values.");
            // Any other failure keeps its own status and text.
            throw;
        }
        // One row a line, fields separated by tabs: time and value (time alone for a value
        // written unset), or in steps time, count, mean, min, max and last.
        bool steps = rep.attr("rows") == "steps";
        // When not empty, it selects the natural row layout below and is passed on as "aggregate".
        std::string natural = rep.attr("agg");
        // Undoes the backslash escapes of one field. It must run after the rows are cut, or an
        // escaped tab or line break inside a value would be taken for a separator. Any other
        // escaped character stands for itself, so a doubled backslash gives one, and a lone
        // backslash at the end is kept.
        auto unescape = [](const std::string& t) {
            std::string o;
            for (size_t i = 0; i < t.size(); i++) {
                if (t[i] != '\\' || i + 1 == t.size()) {
                    o += t[i];
                    continue;
                }
                char c = t[++i];
                o += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
            }
            return o;
        };
        json vals = json::array();
        const std::string& rows = rep.text();
        for (size_t b = 0; b < rows.size();) {
            size_t e = rows.find('\n', b);
            // The last row may lack its line break.
            if (e == std::string::npos) e = rows.size();
            std::vector<std::string> f;
            for (size_t p = b;;) {
                size_t t = rows.find('\t', p);
                // A tab past `e` belongs to a later row, so the field ends with the row. Empty
                // fields are kept to hold the positions: "5", tab, tab, "7" gives three fields.
                if (t == std::string::npos || t > e) t = e;
                f.push_back(rows.substr(p, t - p));
                if (t == e) break;
                p = t + 1;
            }
            b = e + 1;
            // The cutting loop always adds at least one field, so f[0] exists even for an empty
            // row.
            if (f[0].empty()) continue;
            json one{{"tm", OSCADA::s2i(f[0])}};
            if (!steps)
                one["value"] = f.size() > 1 ? json(unescape(f[1])) : json();
            else if (!natural.empty()) {
                // count, value (the aggregate), quality (share of set values), last
                one["count"] = f.size() > 1 ? OSCADA::s2i(f[1]) : 0;
                // An empty aggregate becomes null, while "count" still tells how many values the
                // step had. The fields 1000, 4, 12.5, 1, 13 give tm 1000, count 4, value "12.5",
                // quality 1 and last "13".
                one["value"] = f.size() > 2 && !f[2].empty() ? json(unescape(f[2])) : json();
                if (f.size() > 3 && !f[3].empty()) one["quality"] = OSCADA::s2r(f[3]);
                if (f.size() > 4 && !f[4].empty()) one["last"] = unescape(f[4]);
            } else {
                one["count"] = f.size() > 1 ? OSCADA::s2i(f[1]) : 0;
                static const char* names[] = {"mean", "min", "max", "last"};
                // The names match fields 2 to 5; a field that is missing or empty leaves its key
                // out.
                for (size_t k = 0; k < 4; k++)
                    if (f.size() > k + 2 && !f[k + 2].empty()) one[names[k]] = unescape(f[k + 2]);
                // Gives these rows a "value" as well, so a client can read the same key in every
                // layout: the mean, else the last value, else null.
                one["value"] = one.contains("mean")   ? one["mean"]
                               : one.contains("last") ? one["last"]
                                                      : json();
            }
            vals.push_back(one);
        }
        json res{{"node", node}, {"attr", attr}, {"type", rep.attr("tp")}, {"values", vals}};
        if (!natural.empty()) res["aggregate"] = natural;
        if (rep.attrPresent("unit")) res["unit"] = rep.attr("unit");
        return jsonResponse(res);
    }
    if (what == "live") {
        onlyGet();
        auto gets = req.args("get");
        auto nodes = req.args("attrs");
        auto states = req.args("state");
        // The three kinds share one limit: 1500 "get" and 600 "attrs" together are refused.
        if (gets.size() + nodes.size() + states.size() > 2000)
            throw HttpError(400, "At most 2000 values at once.");
        // Controllers' state at a glance (NODE in dot form, DAQ.MODULE.ID).
        json st = json::object();
        for (auto& n : states) {
            std::string node = nodeArg(n);
            // Cuts the module out from between the first two dots: "DAQ.MODULE.ID" has them at 3
            // and 10, which gives "MODULE". With fewer dots the module is passed as "".
            size_t a = node.find('.'), b = a == std::string::npos ? a : node.find('.', a + 1);
            CntrGlance gl = glance(who, node, b == std::string::npos ? "" : node.substr(a + 1, b - a - 1));
            st[n] = {{"state", stateWord(gl.state)}, {"detail", gl.detail}};
        }
        json g = json::object(), at = json::object();
        for (auto& k : gets) {
            // Splits at the first '/', which stays with the path: "DAQ.M.C/a/b" is node "DAQ.M.C"
            // and path "/a/b". A key without a node or a path fails the whole request.
            size_t sl = k.find('/');
            if (sl == std::string::npos || sl == 0)
                throw HttpError(400, "Malformed value '" + k + "': NODE/PATH.");
            std::string node = nodeArg(k.substr(0, sl));
            try {
                g[k] = mLink.get(node, k.substr(sl), who.user);
            } catch (const HttpError& e) {
                // A value that cannot be read becomes null, so one missing node does not cost the
                // page all its other values.
                g[k] = nullptr;
            }
        }
        for (auto& n : nodes) {
            json one = json::object();
            try {
                XMLNode rep = mLink.attrs(nodeArg(n), who.user);
                for (size_t i = 0; i < rep.childSize(); i++) {
                    XMLNode* e = rep.childGet(i);
                    one[e->attr("id")] = {{"value", e->text()}, {"tm", OSCADA::s2i(e->attr("tm"))}};
                    if (e->attrPresent("quality")) one[e->attr("id")]["quality"] = e->attr("quality");
                }
            } catch (const HttpError& e) {
                // nodeArg() is called inside the try, so its 400 is passed on here. Other failures
                // leave an empty object for the node.
                if (e.status == 400) throw;
            }
            at[n] = one;
        }
        // "get" and "attrs" are there even when empty; "state" only when it was asked for. Results
        // are keyed by the text of the request, so a client finds them by what it sent.
        json out{{"get", g}, {"attrs", at}};
        if (!states.empty()) out["state"] = st;
        return jsonResponse(out);
    }
    // Reached when no branch above took the name, since each of them returns or throws.
    throw HttpError(404, "No API /api/" + what + ".");
}

}  // namespace daqweb
