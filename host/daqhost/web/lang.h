// The language of the web page: the browser's choice (the switch on every page, kept in a cookie),
// else its Accept-Language, else the station's own. The station answers each control request of
// the page in it (the request's `lang`), so labels and messages of the modules follow the page.
//
// The page's own texts (navigation, headings, table headers, buttons, state words, messages, the
// script's texts, the charts' labels) are English in the sources and are shown through tr() in the
// page's language: the text domain daq_web, whose catalogues (web/po/LANG.po) the build compiles
// and the host's catalogue reader loads, as each module's own.
//
// Threads: the language is per server thread, set for one HTTP request by RequestLang.
#pragma once

#include <initializer_list>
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

// The language the page's own texts are shown in: the request's, else the station's own ("" for
// the original English).
std::string pageLang();

// A page text in the page's language; the text itself when its catalogue has no entry. The text
// returned lives as long as the process.
const char* tr(const char* msgid);
// A page text with each %s filled, in order, with the next of `args` (the values are put in as
// they are; the translation keeps the places' order).
std::string trf(const char* msgid, std::initializer_list<std::string> args);
// Marks a text for the catalogue where it is kept in a table and translated where it is shown.
#ifndef N_
#define N_(text) text
#endif

// The texts the page's script shows, as a JSON object from the English text to the page's one
// (an empty object for English), for the page to carry.
std::string scriptTexts();

// The Set-Cookie value that keeps a language chosen with ?lang=.
std::string langCookie(const std::string& lang);

// The switch shown in every page's header: the languages as links to the same page.
std::string langSwitchHtml();

}  // namespace daqweb
