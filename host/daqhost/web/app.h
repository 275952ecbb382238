// WebApp: the station's web pages and JSON API, independent of the HTTP library. The server
// (server.h) turns each HTTP request into an HttpRequest and sends back the HttpResponse;
// tests call handle() directly.
//
// Pages (HTML, no script needed to read or write; a small script refreshes values every second):
//   /                    the station: modules, controllers with state, start and stop
//   /node/NODE           a controller or parameter (NODE in dot form): its page as the control
//                        interface describes it, with the module's view (zones, sign fields,
//                        lighting) and live attributes
//   /messages, /events   the message log and the events journal, with filters
//   /sun.svg?node=NODE   a year of sun events for a lighting controller's place
// API (JSON) under /api/: see the README. Writes are POST: from pages a form with the session's
// CSRF token, from tools a JSON body (Content-Type application/json).
//
// Threads: handle() may run on several server threads at once; the members are constant after
// construction or guarded (Sessions, LoginThrottle).
//
// The session's CSRF token is the page's secret: it is never part of a page. The login's redirect
// hands it to the page's script in the URL fragment (which no request carries), the script keeps it
// in the browser's storage for this station's origin (scheme, host and port) and adds it to every
// form and fetch (assets.cpp). Browsers send cookies to every port of a host, so another program
// on this machine may receive the session cookie; with the cookie alone it can read pages as the
// session's user but write nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth.h"
#include "glance.h"
#include "station.h"

namespace daqweb {

struct HttpRequest {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> query;  // in order, repeated keys kept
    std::map<std::string, std::string> headers;              // names in lower case
    bool basicAuth = false;                                  // Basic credentials came with it
    std::string basicLogin, basicPassword;
    std::string peer;  // the client's address ("127.0.0.1"), "" when unknown
    std::string cookie(const std::string& name) const;
    std::string header(const std::string& name) const;
    std::string arg(const std::string& name) const;  // first query value, "" when none
    std::vector<std::string> args(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string type = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A page form's write that the station refused: the page is drawn again with what was typed
// and the station's message beside the field (path "" for a form that is no field's).
struct Refusal {
    std::string node, path, form, value, message;
    std::vector<std::pair<std::string, std::string>> fields;  // everything the form sent
};

// The user a request runs as, and how it was established; `refused` is set while a page is
// drawn again after a refused write of this request (one request, one thread).
struct Principal {
    std::string login, user, csrf, sessionToken;
    bool viaSession = false;
    std::shared_ptr<const Refusal> refused;
};

class WebApp {
public:
    // Whether a station user may write an entry (owner, group, octal permissions): decides only
    // whether a page offers an input; the write itself is checked by the station.
    using AccessCheck = std::function<bool(const std::string& user, const std::string& own,
                                           const std::string& grp, int perm)>;

    struct Options {
        Credentials creds;       // empty: the start token alone logs in
        std::string startToken;  // "" when credentials are configured
        std::string startUser = "root";
        std::string stationName = "Station";
        std::string eventsNode = "Special.RAZIDArozov";
        bool secureCookies = false;  // served over TLS
        // The host names (and address literals) a request's Host header may name, lower case; a
        // request for any other name is refused, so a name that an attacker's DNS points at the
        // station (DNS rebinding) gets nothing. Empty: any name (tests of the pages alone).
        std::vector<std::string> hosts;
    };

    WebApp(StationLink link, AccessCheck mayWrite, Options opt);

    HttpResponse handle(const HttpRequest& req);
    HttpResponse handleInLang(const HttpRequest& req);

    static constexpr size_t kBodyLimit = 1048576;  // as the control socket's request limit

private:
    // Authentication.
    bool authenticate(const HttpRequest& req, Principal& who);
    bool hostAllowed(const HttpRequest& req) const;
    // The user of `login` when `password` matches, through the back-off on failed logins:
    // HttpError 429 while the login or the client's address has to wait.
    std::optional<std::string> checkLogin(const HttpRequest& req, const std::string& login,
                                          const std::string& password);
    HttpResponse loginPage(const HttpRequest& req, const std::string& error, int status);
    HttpResponse doLogin(const HttpRequest& req);
    HttpResponse doLogout(const HttpRequest& req, const Principal& who);
    void checkWrite(const HttpRequest& req, const Principal& who, bool form);

    // Pages (pages.cpp).
    HttpResponse stationPage(const Principal& who);
    std::string centreSection(const Principal& who);
    HttpResponse nodePage(const HttpRequest& req, const Principal& who, const std::string& node);
    HttpResponse messagesPage(const HttpRequest& req, const Principal& who);
    HttpResponse eventsPage(const HttpRequest& req, const Principal& who);
    HttpResponse sunSvg(const HttpRequest& req, const Principal& who);
    HttpResponse formAction(const HttpRequest& req, const Principal& who, const std::string& act);
    std::string layout(const Principal& who, const std::string& title, const std::string& body);
    std::string infoHtml(const Principal& who, const std::string& node, const OSCADA::XMLNode& root,
                         const std::string& back);
    std::string entryHtml(const Principal& who, const std::string& node, const OSCADA::XMLNode& e,
                          const std::string& path, const std::string& back, int depth);
    // A module's view of a controller; `compact` for the station page (no year chart, no
    // common data).
    std::string moduleView(const Principal& who, const std::string& node, const std::string& module,
                           bool compact = false, const std::string& back = "");
    std::string rtmsView(const Principal& who, const std::string& node, bool compact);
    std::string signView(const Principal& who, const std::string& node, const std::string& back,
                         bool compact);
    std::string lightingView(const Principal& who, const std::string& node, bool compact);
    std::string attrsHtml(const Principal& who, const std::string& node);
    std::string hidden(const Principal& who, const std::string& back);
    // Whether the user may change the tree (add, delete, start, stop, call): the access the
    // station's own entries for these have (0664 root:DAQ).
    bool mayChange(const Principal& who) const;
    // A controller's state at a glance, from its flags and status (and, for RTMS, its codes
    // where the user may call the module's functions).
    // `status` and `running`, when given, get what it read (so a page reads them once).
    CntrGlance glance(const Principal& who, const std::string& node, const std::string& module,
                      bool awaitsData = false, std::string* status = nullptr, std::string* running = nullptr);
    // The station's message beside a form that it refused, and the value to show in it.
    std::string refusalFor(const Principal& who, const std::string& node, const std::string& form,
                           std::string* value = nullptr);

    // History and charts (trends.cpp).
    struct HistQuery {
        std::string base, patterns, range, stepText;
        int64_t from = 0, to = 0, step = 0;  // seconds since 1970; step 0: every value
        // Steps as count, mean, min, max and last (as `ctl history --stats`), else each
        // attribute's own aggregate (a count's sum, a speed's mean over the vehicles, ...).
        bool stats = false;
    };
    struct HistAttr {
        std::string name, unit, type;  // dot path of the attribute
    };
    HistQuery histQueryOf(const HttpRequest& req);
    std::vector<HistAttr> expandAttrs(const Principal& who, const HistQuery& q);
    OSCADA::XMLNode histReply(const Principal& who, const std::string& attr, const HistQuery& q);
    std::string historyChart(const Principal& who, const HistQuery& q, const std::vector<HistAttr>& attrs,
                             const std::string& title, std::vector<OSCADA::XMLNode>* replies,
                             std::vector<std::string>* errors);
    std::string rangeForm(const std::string& action, const HistQuery& q, bool withAttrs);
    HttpResponse historyPage(const HttpRequest& req, const Principal& who);
    HttpResponse historyCsv(const HttpRequest& req, const Principal& who);
    std::string zoneTrends(const Principal& who, const std::string& node, const std::string& range);
    std::string dayProfile(const Principal& who, const std::string& cntr, const std::string& result);

    // Set-up from the browser (setup.cpp).
    std::string addForm(const Principal& who, const std::string& parent, bool controller,
                        const std::string& back);
    std::string deleteLink(const Principal& who, const std::string& node);
    HttpResponse confirmDelete(const HttpRequest& req, const Principal& who);
    // The form actions add, del and record; false when `act` is none of them.
    bool setupAction(const std::string& act, const std::vector<std::pair<std::string, std::string>>& f,
                     const Principal& who, std::string& back);
    std::string scheduleEditor(const Principal& who, const std::string& prm, const std::string& back);
    std::string signFace(const Principal& who, const std::string& node);

    // API (api.cpp).
    HttpResponse api(const HttpRequest& req, const Principal& who, const std::string& what);

    // Data shared by pages and API.
    struct Filter {
        int level = 0;
        std::string category, source, code;
        long long since = 0, until = 0;
        size_t limit = 200;
    };
    Filter filterOf(const HttpRequest& req);
    std::vector<std::map<std::string, std::string>> messages(const Principal& who, const Filter& f);
    std::vector<std::map<std::string, std::string>> events(const Principal& who, const Filter& f);
    std::string sunSvgText(const Principal& who, const std::string& node, int year);

    StationLink mLink;
    AccessCheck mMayWrite;
    Options mOpt;
    Sessions mSessions;
    LoginThrottle mThrottle;
};

// Small helpers shared by the parts.
std::string html(const std::string& s);       // escapes for text and attribute values
std::string urlEncode(const std::string& s);  // for a query value
std::string urlDecode(const std::string& s);  // '+' is a space
std::vector<std::pair<std::string, std::string>> parseForm(const std::string& body);
std::string formValue(const std::vector<std::pair<std::string, std::string>>& f, const std::string& name);
HttpResponse errorResponse(int status, const std::string& text, bool json);
// A back link must stay on this server: a path starting with one '/'.
std::string safeBack(const std::string& back);
// Node path in dot form checked for shape (non-empty items without '/' or control characters).
bool validNodeText(const std::string& node);

}  // namespace daqweb
