// The language of the web page: the browser's choice (the switch on every page, kept in a cookie),
// else its Accept-Language, else the station's own. The station answers each control request of
// the page in it (the request's `lang`), so labels and messages of the modules follow the page.
//
// Threads: the language is per server thread, set for one HTTP request by RequestLang.
#pragma once

#include <string>

#include "app.h"

namespace daqweb {

// The languages the page offers (code, name shown on the switch).
struct PageLang {
    const char* code;
    const char* name;
};
extern const PageLang kPageLangs[2];

// "en", "ru" or "" (the station's own) for a request: ?lang=, then the cookie, then Accept-Language.
std::string pageLangOf(const HttpRequest& req);

// Sets the language of the control requests made while it lives on this thread.
class RequestLang {
public:
    explicit RequestLang(const std::string& lang);
    ~RequestLang();
    RequestLang(const RequestLang&) = delete;
    RequestLang& operator=(const RequestLang&) = delete;

private:
    std::string mPrev;
};

// The language of this thread's HTTP request ("" for the station's own).
const std::string& requestLang();

// The Set-Cookie value that keeps a language chosen with ?lang=.
std::string langCookie(const std::string& lang);

// The switch shown in every page's header: the languages as links to the same page.
std::string langSwitchHtml();

}  // namespace daqweb
