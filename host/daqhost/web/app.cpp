// WebApp: routing, authentication, CSRF checks and the form actions of the pages.
#include "app.h"

#include <microhttpd.h>

#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "assets.h"
#include "lang.h"

using OSCADA::XMLNode;

namespace daqweb {

// ---- Helpers ----

std::string html(const std::string& s) { return OSCADA::XMLNode::encode(s); }

// Works on bytes, not characters, so a UTF-8 letter becomes one %XX group per byte. The unsigned
// type keeps bytes above 0x7F positive, which both isalnum and the table index below need.
std::string urlEncode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            o += c;
        else {
            o += '%';
            // High four bits first, then the low four: '/' is 0x2F, so hex[2] and hex[15] give
            // "%2F".
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    return o;
}

// Plus signs are turned into spaces before the escapes are resolved, so an escaped plus survives:
// "a+b%2Bc" becomes "a b+c".
std::string urlDecode(const std::string& s) {
    std::string t = s;
    for (char& c : t)
        if (c == '+') c = ' ';
    // The library's own decoder; it never lengthens the text.
    t.push_back('\0');
    // The decoder works in place on NUL-terminated text, hence the NUL appended above. It returns
    // the new length without the terminator, and the resize cuts off both the NUL and the leftover
    // tail.
    size_t n = MHD_http_unescape(&t[0]);
    t.resize(n);
    return t;
}

// Splits at '&' and '=' before decoding, so an escaped %26 or %3D stays inside its value. Order
// and repeated names are kept, empty items are dropped, and a name without '=' gets an empty
// value: "a=1&&b" gives ("a","1") and ("b","").
std::vector<std::pair<std::string, std::string>> parseForm(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t b = 0;
    // After the last item b is size() + 1, which ends the loop. With b equal to size() (an empty
    // body or a trailing '&') substr still works and yields an empty item, which is skipped.
    while (b <= body.size()) {
        size_t e = body.find('&', b);
        if (e == std::string::npos) e = body.size();
        std::string item = body.substr(b, e - b);
        if (!item.empty()) {
            size_t eq = item.find('=');
            out.emplace_back(urlDecode(item.substr(0, eq)),
                             eq == std::string::npos ? std::string() : urlDecode(item.substr(eq + 1)));
        }
        b = e + 1;
    }
    return out;
}

// The first match wins. An absent field and an empty one both give "", so callers cannot tell them
// apart.
std::string formValue(const std::vector<std::pair<std::string, std::string>>& f, const std::string& name) {
    for (auto& kv : f)
        if (kv.first == name) return kv.second;
    return "";
}

// The lookup is exact and the map's keys are in lower case, so `name` must be passed in lower case
// too.
std::string HttpRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string HttpRequest::arg(const std::string& name) const {
    for (auto& kv : query)
        if (kv.first == name) return kv.second;
    return "";
}

std::vector<std::string> HttpRequest::args(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& kv : query)
        if (kv.first == name) out.push_back(kv.second);
    return out;
}

// Compares the whole name, so asking for "daqsess80" does not match "daqsess8080". The value is
// returned as sent, without decoding, and may itself contain '=' because only the first one splits
// the item.
std::string HttpRequest::cookie(const std::string& name) const {
    std::string c = header("cookie");
    size_t b = 0;
    while (b < c.size()) {
        size_t e = c.find(';', b);
        if (e == std::string::npos) e = c.size();
        std::string item = c.substr(b, e - b);
        size_t s = item.find_first_not_of(' ');
        // Browsers separate cookies with "; ", so each item after the first begins with a space
        // that would spoil the name comparison.
        if (s != std::string::npos) item = item.substr(s);
        size_t eq = item.find('=');
        if (eq != std::string::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
        b = e + 1;
    }
    return "";
}

// Anything unsuitable becomes "/" instead of an error. A second '/' or a backslash is refused
// because browsers read "//name/x" and "/\name/x" as addresses on another host.
std::string safeBack(const std::string& back) {
    if (back.size() < 1 || back[0] != '/' || (back.size() > 1 && (back[1] == '/' || back[1] == '\\')))
        return "/";
    // The result goes into a Location header, where a line break would end the header. Browsers
    // also drop tabs and line breaks from an address, which could turn "/", tab, "/name" into
    // "//name".
    for (unsigned char c : back)
        if (c < 0x20 || c == 0x7F) return "/";
    return back;
}

// A lone "." has to be accepted up front, since the loop below would see it as empty items.
bool validNodeText(const std::string& node) {
    if (node == ".") return true;
    if (node.empty() || node.size() > 1000) return false;
    size_t b = 0;
    while (true) {
        size_t e = node.find('.', b);
        if (e == std::string::npos) e = node.size();
        // An empty item means a leading, trailing or doubled dot. For "A." the first round sets b
        // to 2, the search then finds nothing, e becomes 2 as well, and the text is refused.
        if (e == b) return false;
        b = e + 1;
        if (e == node.size()) break;
    }
    for (unsigned char c : node)
        if (c < 0x20 || c == '/' || c == 0x7F) return false;
    return true;
}

HttpResponse errorResponse(int status, const std::string& text, bool json) {
    HttpResponse r;
    r.status = status;
    if (json) {
        r.type = "application/json";
        nlohmann::json j{{"error", text}, {"status", status}};
        // Error texts can quote parts of the request, which need not be valid UTF-8. With the
        // replace handler bad bytes become replacement characters; the default handler would throw
        // while the error is being reported.
        r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } else {
        r.body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + std::to_string(status) +
                 "</title><link rel=\"stylesheet\" href=\"/static/style.css\"></head><body><main><h1>" +
                 std::to_string(status) + "</h1><p class=\"err\">" + html(text) + "</p><p><a href=\"/\">" +
                 tr("The station") + "</a></p></main></body></html>\n";
    }
    return r;
}

namespace {

// Status 303 makes the browser fetch the target with GET, so reloading the page after a form does
// not send the form again. `to` enters the header unchanged: the caller must have checked or
// encoded it.
HttpResponse redirect(const std::string& to) {
    HttpResponse r;
    r.status = 303;
    r.headers.emplace_back("Location", to);
    r.body = "<a href=\"" + html(to) + "\">" + html(to) + "</a>\n";
    return r;
}

bool startsWith(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

// Browsers keep cookies per host, not per port: each station on a machine names its session
// cookie after the port it is reached on, so logging in to one does not log out of another.
// Over HTTPS the name has the "__Host-" prefix: browsers keep such a cookie only when it was set
// over HTTPS by this very host (no Domain, Path=/), so nothing served over plain HTTP or from
// another name can plant or override it.
std::string cookieName(const HttpRequest& req, bool secure) {
    std::string host = req.header("host");
    size_t c = host.rfind(':');
    // "station:8080" gives "8080" and the cookie name "daqsess8080". A bare "[::1]" gives "1]",
    // which is not a number, so the port is cleared and the name is plain "daqsess".
    std::string port = c == std::string::npos ? "" : host.substr(c + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        port.clear();
    return std::string(secure ? "__Host-" : "") + "daqsess" + port;
}

// Setting, reading and clearing must all arrive at the same name through cookieName, or the
// browser would keep the old cookie. Clearing sends an empty value with Max-Age=0, which makes the
// browser delete it. HttpOnly hides the token from page scripts.
std::string sessionCookie(const HttpRequest& req, const std::string& tok, bool secure, bool clear = false) {
    return cookieName(req, secure) + "=" + (clear ? std::string() : tok) + "; Path=/; HttpOnly; SameSite=Strict" +
           (secure ? "; Secure" : "") + (clear ? "; Max-Age=0" : "");
}

// "2024-03-20T12:30" or "2024-03-20T12:30:15" in local time to seconds; -1 when malformed.
long long localTimeOf(const std::string& s) {
    // Zeroed because strptime fills only the fields it parses: without a seconds part, tm_sec has
    // to be 0 already.
    struct tm t {};
    const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M", &t);
    if (!end) return -1;
    if (*end == ':') {
        end = strptime(end, ":%S", &t);
        if (!end) return -1;
    }
    // Text left over after the time makes the whole value malformed.
    if (*end) return -1;
    // -1 lets mktime work out whether daylight saving time applies on that date; the 0 left by the
    // initialiser would put summer times off by the daylight saving shift.
    t.tm_isdst = -1;
    return (long long)mktime(&t);
}

}  // namespace

// ---- WebApp ----

WebApp::WebApp(StationLink link, AccessCheck mayWrite, Options opt)
    : mLink(std::move(link)), mMayWrite(std::move(mayWrite)), mOpt(std::move(opt)) {}

// Compares the bare name with the configured list, after dropping the port, the letter case and
// one final dot: "Station.:8080" is looked up as "station".
bool WebApp::hostAllowed(const HttpRequest& req) const {
    if (mOpt.hosts.empty()) return true;
    std::string h = req.header("host");
    // "name:port", "1.2.3.4:port", "[::1]:port" or without the port.
    if (!h.empty() && h[0] == '[') {
        // The brackets stay, so an IPv6 entry in the list must be written with them, as "[::1]".
        // An address with no closing bracket becomes empty text.
        size_t e = h.find(']');
        h = e == std::string::npos ? std::string() : h.substr(0, e + 1);
    } else if (size_t c = h.rfind(':'); c != std::string::npos)
        h.resize(c);
    for (char& ch : h) ch = (char)tolower((unsigned char)ch);
    if (!h.empty() && h.back() == '.') h.pop_back();  // "localhost." is "localhost"
    for (auto& n : mOpt.hosts)
        if (n == h) return true;
    return false;
}

std::optional<std::string> WebApp::checkLogin(const HttpRequest& req, const std::string& login,
                                              const std::string& password) {
    // "token" has this special meaning only while no credentials are configured; otherwise it is
    // an ordinary login name, checked like the others.
    const bool token = login == "token" && mOpt.creds.empty();
    const std::string counted = token ? std::string() : login;  // the start token: by address only
    // Asked before the password is looked at, so even a correct one is refused during the wait.
    // The wait is in microseconds and is rounded up to whole seconds for the message: 1500000
    // gives 2, and the shortest wait gives 1 instead of 0.
    if (int64_t w = mThrottle.waitFor(counted, req.peer))
        throw HttpError(429, "Too many failed logins: try again in " + std::to_string((w + 999999) / 1000000) +
                                 " s.");
    std::optional<std::string> u;
    if (token) {
        // The test for an empty start token matters: without it an empty password could equal an
        // unset token.
        if (!mOpt.startToken.empty() && sameSecret(password, mOpt.startToken)) u = mOpt.startUser;
    } else if (!mOpt.creds.empty())
        u = mOpt.creds.check(login, password);
    // Every check that gets past the wait is reported to the throttle, under the same name and
    // address that waitFor was asked about.
    if (u)
        mThrottle.succeeded(counted, req.peer);
    else
        mThrottle.failed(counted, req.peer);
    return u;
}

// Tries the session cookie, then a Bearer token, then Basic credentials, and fills `who` only on
// success. An unknown or ended session falls through to the other two. The 429 that checkLogin may
// throw is not caught here; handleInLang turns it into the answer.
bool WebApp::authenticate(const HttpRequest& req, Principal& who) {
    std::string tok = req.cookie(cookieName(req, mOpt.secureCookies));
    if (!tok.empty()) {
        if (auto s = mSessions.find(tok)) {
            who = Principal{s->login, s->user, s->csrf, tok, true, nullptr};
            return true;
        }
    }
    std::string auth = req.header("authorization");
    if (startsWith(auth, "Bearer ") && !mOpt.startToken.empty()) {
        if (checkLogin(req, "token", auth.substr(7))) {
            // No CSRF secret and viaSession false: this is how checkWrite recognises a tool and
            // asks for a JSON body instead of the page's secret.
            who = Principal{"token", mOpt.startUser, "", "", false, nullptr};
            return true;
        }
        // A wrong Bearer token ends the attempt here, without trying Basic credentials.
        return false;
    }
    if (req.basicAuth && !mOpt.creds.empty()) {
        if (auto u = checkLogin(req, req.basicLogin, req.basicPassword)) {
            who = Principal{req.basicLogin, *u, "", "", false, nullptr};
            return true;
        }
    }
    return false;
}

// Returns quietly when the write may go on and throws HttpError otherwise, so callers must run it
// before they change anything. `form` is true for page forms and false for a JSON body.
void WebApp::checkWrite(const HttpRequest& req, const Principal& who, bool form) {
    // A browser names the page a write comes from; one from another site is refused whatever
    // credentials it carries.
    std::string origin = req.header("origin"), host = req.header("host");
    if (!origin.empty() && origin != "null") {
        size_t sch = origin.find("://");
        if (sch == std::string::npos || origin.substr(sch + 3) != host)
            throw HttpError(403, "Cross-site request refused (origin " + origin + ").");
    } else if (origin == "null")
        throw HttpError(403, "Cross-site request refused (origin null).");
    if (who.viaSession) {
        // A script's fetch carries the secret in this header. Only a page form may carry it in the
        // body instead, as the field "csrf".
        std::string tok = req.header("x-csrf-token");
        if (form && tok.empty()) tok = formValue(parseForm(req.body), "csrf");
        // A page's form gets the message in the page's language; the API's stays as it is written.
        auto refuse = [form](const char* m) { return HttpError(403, form ? tr(m) : m); };
        if (tok.empty())
            throw refuse(
                N_("This page's secret did not come with the write: its script must run, or log in again."));
        if (!sameSecret(tok, who.csrf))
            throw refuse(
                N_("The form is stale or did not come from this station: reload the page and try again."));
        return;
    }
    // Tools (Basic or Bearer credentials): a JSON body, which no other site's form can send.
    std::string ct = req.header("content-type");
    if (form || !startsWith(ct, "application/json"))
        throw HttpError(form ? 403 : 400,
                        form ? "Page forms need a logged-in session."
                             : "A write needs a JSON body (Content-Type: application/json).");
}

// Also serves as the answer to a failed login, with the message in `error` and the matching
// status. The fields offered follow the same test of the credentials as doLogin, so the two must
// stay in step.
HttpResponse WebApp::loginPage(const HttpRequest& req, const std::string& error, int status) {
    // The first visit has the return address in the query; after a failed attempt it comes back in
    // the posted form's hidden field. Taking either keeps the user's destination across retries.
    std::string back =
        safeBack(req.arg("back").empty() ? formValue(parseForm(req.body), "back") : req.arg("back"));
    std::string b =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" +
        html(trf("Log in: %s", {mOpt.stationName})) +
        "</title><link rel=\"stylesheet\" href=\"/static/style.css\"></head><body><main class=\"login\">"
        "<h1>" +
        html(mOpt.stationName) + "</h1>";
    if (!error.empty()) b += "<p class=\"err\" id=\"login-error\">" + html(error) + "</p>";
    b += "<form method=\"post\" action=\"/login\"><input type=\"hidden\" name=\"back\" value=\"" +
         html(back) + "\">";
    if (mOpt.creds.empty())
        b += "<p>" +
             std::string(tr("Open the address the station printed when it started, or enter its token.")) +
             "</p><label>" + tr("Token") +
             " <input name=\"token\" type=\"password\" autocomplete=\"off\"></label>";
    else
        b += "<label>" + std::string(tr("Login")) +
             " <input name=\"login\" autocomplete=\"username\"></label><label>" + tr("Password") +
             " <input name=\"password\" type=\"password\" autocomplete=\"current-password\"></label>";
    b += "<button type=\"submit\">" + std::string(tr("Log in")) + "</button></form></main></body></html>\n";
    HttpResponse r;
    r.status = status;
    r.body = b;
    return r;
}

// No session exists yet, so checkWrite cannot be used and the origin is compared here. An origin
// of "null" has no "://" and is refused as well.
HttpResponse WebApp::doLogin(const HttpRequest& req) {
    auto f = parseForm(req.body);
    std::string origin = req.header("origin");
    if (!origin.empty()) {
        size_t sch = origin.find("://");
        if (sch == std::string::npos || origin.substr(sch + 3) != req.header("host"))
            return errorResponse(403, "Cross-site login refused.", false);
    }
    std::string login, user;
    if (mOpt.creds.empty()) {
        // A GET is the address the station printed, with the token in its query; a POST is the
        // login form.
        std::string tok = req.method == "GET" ? req.arg("token") : formValue(f, "token");
        // Caught here so that the 429 wait message appears on the login page, beside the form,
        // instead of on the plain error page.
        try {
            if (mOpt.startToken.empty() || !checkLogin(req, "token", tok))
                return loginPage(req, tr("That token is not this station's."), 401);
        } catch (const HttpError& e) {
            return loginPage(req, e.what(), e.status);
        }
        login = "token";
        user = mOpt.startUser;
    } else {
        login = formValue(f, "login");
        std::optional<std::string> u;
        try {
            u = checkLogin(req, login, formValue(f, "password"));
        } catch (const HttpError& e) {
            return loginPage(req, e.what(), e.status);
        }
        if (!u) return loginPage(req, tr("Login or password is wrong."), 401);
        user = *u;
    }
    std::string back = safeBack(req.method == "GET" ? req.arg("back") : formValue(f, "back"));
    // An old fragment is cut off because the secret is appended as the new one: "/node/A#x"
    // becomes "/node/A#csrf=...".
    back = back.substr(0, back.find('#'));
    std::string tok = mSessions.open(login, user);
    // open returns only the token, so the new session is looked up again for its CSRF secret.
    auto s = mSessions.find(tok);
    // The page's secret (the session's CSRF token) goes to the page's script in the fragment,
    // which the browser keeps to itself; the cookie alone cannot write.
    HttpResponse r = redirect(back + "#csrf=" + (s ? s->csrf : std::string()));
    r.headers.emplace_back("Set-Cookie", sessionCookie(req, tok, mOpt.secureCookies));
    return r;
}

// The check comes first, so another site cannot log the user out, and a tool without a session
// gets 403. The session is closed on the station as well as in the browser, so a kept copy of the
// cookie stops working.
HttpResponse WebApp::doLogout(const HttpRequest& req, const Principal& who) {
    checkWrite(req, who, true);
    mSessions.close(who.sessionToken);
    HttpResponse r = redirect("/login");
    r.headers.emplace_back("Set-Cookie", sessionCookie(req, "", mOpt.secureCookies, true));
    return r;
}

// Runs one page form. Success redirects to `back`; a refusal inside the try block draws the
// originating page again. The write check and the node check stand before that block, so their
// errors go to handleInLang's plain error page.
HttpResponse WebApp::formAction(const HttpRequest& req, const Principal& who, const std::string& act) {
    checkWrite(req, who, true);
    auto f = parseForm(req.body);
    std::string node = formValue(f, "node"), back = safeBack(formValue(f, "back"));
    if (!validNodeText(node)) throw HttpError(400, "Malformed node '" + node + "'.");
    // Names the form a refusal belongs to. Actions that can appear many times on a page add a
    // path, attribute, kind or number to it, so that the message lands beside the right one.
    std::string form = act;
    try {
        // Takes `back` by reference and may change it, so the redirect must use the value left
        // after the call.
        if (setupAction(act, f, who, back)) return redirect(back);
        if (act == "set") {
            std::string path = formValue(f, "path"), val = formValue(f, "value"), tp = formValue(f, "tp");
            form = "set:" + path;
            if (path.empty() || path[0] != '/') throw HttpError(400, "Malformed page path '" + path + "'.");
            // Browser date fields send local date text, while the station is given seconds since
            // 1970. An empty value passes through unconverted.
            if (tp == "time" && !val.empty()) {
                long long t = localTimeOf(val);
                if (t < 0) throw HttpError(400, "Malformed date and time '" + val + "'.");
                val = std::to_string(t);
            }
            mLink.set(node, path, val, who.user);
        } else if (act == "state") {
            std::string st = formValue(f, "state");
            if (st != "start" && st != "stop" && st != "enable" && st != "disable")
                throw HttpError(400, "Unknown state '" + st + "'.");
            mLink.set(node, "/serv/state", st, who.user);
        } else if (act == "attr") {
            std::string id = formValue(f, "attr");
            form = "attr:" + id;
            if (id.empty()) throw HttpError(400, "No attribute named.");
            // An attribute is written by its id in a child element of the request, not by a page
            // path as in "set".
            XMLNode r = StationLink::make("set", node, "/serv/attr");
            r.childAdd("a")->setAttr("id", id)->setText(formValue(f, "value"));
            mLink.send(r, who.user, true);
        } else
            throw HttpError(404, "No action '" + act + "'.");
    } catch (const HttpError& e) {
        // The page the form came from, drawn again with what was typed and the station's
        // message beside the form.
        if (act == "add") form = "add:" + formValue(f, "kind");
        if (act == "record") form = "record:" + formValue(f, "n");
        // The page functions receive only a Principal, so the refusal travels inside a copy of it;
        // `who` itself is const and stays as it was.
        auto ref = std::make_shared<Refusal>();
        ref->node = node;
        ref->path = formValue(f, "path");
        ref->form = form;
        ref->value = formValue(f, "value");
        ref->message = e.what();
        ref->fields = f;
        Principal again = who;
        again.refused = ref;
        HttpResponse r;
        // Only the path decides which page to draw: "/node/A.B?x=1" gives "/node/A.B".
        std::string page = back.substr(0, back.find('?'));
        // Only the station page and node pages can be drawn again here. For another `back` the
        // error is thrown on and handleInLang answers with the plain error page.
        if (page == "/")
            r = stationPage(again);
        else if (page.compare(0, 6, "/node/") == 0 && validNodeText(urlDecode(page.substr(6))))
            r = nodePage(req, again, urlDecode(page.substr(6)));
        else
            throw;
        // The page is drawn in full, but its status still tells that the write failed.
        r.status = e.status;
        return r;
    }
    return redirect(back);
}

HttpResponse WebApp::handle(const HttpRequest& req) {
    // The station answers this request's control requests in the page's language.
    RequestLang lang(pageLangOf(req));
    HttpResponse r = handleInLang(req);
    // Only an explicit ?lang= that led to a page language is stored, so the choice holds for later
    // requests that do not name one.
    if (!req.arg("lang").empty() && !requestLang().empty())
        r.headers.emplace_back("Set-Cookie", langCookie(requestLang()));
    return r;
}

// The order of the tests matters: host name, body size and method are checked for every request,
// then static files and the login page are served, and everything after that needs a known user.
// Errors thrown on the way become responses here, in JSON for /api/ and as a page otherwise.
HttpResponse WebApp::handleInLang(const HttpRequest& req) {
    const bool isApi = startsWith(req.path, "/api/");
    try {
        if (!hostAllowed(req))
            throw HttpError(421, "This station does not answer to the host name '" + req.header("host") +
                                     "' (add a name with --http-host NAME).");
        if (req.body.size() > kBodyLimit)
            throw HttpError(413, "Request body too large (limit " + std::to_string(kBodyLimit) + " bytes).");
        if (req.method != "GET" && req.method != "HEAD" && req.method != "POST")
            throw HttpError(405, "Method " + req.method + " is not served here.");
        // Served before authentication because the login page itself needs the stylesheet.
        if (startsWith(req.path, "/static/")) {
            HttpResponse r;
            if (!staticAsset(req.path, r.type, r.body)) throw HttpError(404, "No file " + req.path + ".");
            r.headers.emplace_back("Cache-Control", "max-age=300");
            return r;
        }
        // Must come before authentication: a visitor who is not logged in is redirected here and
        // would otherwise be redirected without end.
        if (req.path == "/login") {
            if (req.method == "POST" || !req.arg("token").empty()) return doLogin(req);
            return loginPage(req, "", 200);
        }
        Principal who;
        if (!authenticate(req, who)) {
            if (isApi) {
                HttpResponse r = errorResponse(401,
                                               "Log in first: Basic credentials, the start token as a "
                                               "Bearer token, or a session.",
                                               true);
                // Offered only when there are credentials to check; with the start token alone, a
                // browser's password prompt could not succeed.
                if (!mOpt.creds.empty())
                    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"daqhost\"");
                return r;
            }
            // Credentials that were sent and refused get a 401, so a tool sees the failure instead
            // of following a redirect to a login form.
            if (req.basicAuth || !req.header("authorization").empty())
                return loginPage(req, tr("Those credentials are not accepted."), 401);
            // The address is rebuilt with its names and values encoded, then encoded once more as
            // a single query value: /history with a=1 becomes back=%2Fhistory%3Fa%3D1. The second
            // pass keeps its '&' from splitting the login page's own query.
            std::string back = req.path;
            if (!req.query.empty()) {
                back += "?";
                for (size_t i = 0; i < req.query.size(); i++)
                    back +=
                        (i ? "&" : "") + urlEncode(req.query[i].first) + "=" + urlEncode(req.query[i].second);
            }
            return redirect("/login?back=" + urlEncode(back));
        }
        // The API does its own routing and gets the path without the five characters of "/api/".
        if (isApi) return api(req, who, req.path.substr(5));
        if (req.path == "/logout" && req.method == "POST") return doLogout(req, who);
        if (startsWith(req.path, "/act/") && req.method == "POST")
            return formAction(req, who, req.path.substr(5));
        // No POST gets past this line, so the pages below are reached only by GET and HEAD. A GET
        // of /logout or /act/ matches none of them and ends as 404.
        if (req.method == "POST") throw HttpError(405, "Nothing to post to " + req.path + ".");
        if (req.path == "/") return stationPage(who);
        if (startsWith(req.path, "/node/")) return nodePage(req, who, urlDecode(req.path.substr(6)));
        if (req.path == "/history") return historyPage(req, who);
        if (req.path == "/history.csv") return historyCsv(req, who);
        if (req.path == "/confirm-delete") return confirmDelete(req, who);
        if (req.path == "/messages") return messagesPage(req, who);
        if (req.path == "/events") return eventsPage(req, who);
        if (req.path == "/sun.svg") return sunSvg(req, who);
        throw HttpError(404, "No page " + req.path + " on this station.");
    } catch (const HttpError& e) {
        return errorResponse(e.status, e.what(), isApi);
    } catch (const std::exception& e) {
        return errorResponse(500, std::string("Internal error: ") + e.what(), isApi);
    }
}

}  // namespace daqweb
