#include "lang.h"

#include <nlohmann/json.hpp>

#include "glance.h"
#include "i18n.h"

namespace daqweb {

// Each language under its own name.
const PageLang kPageLangs[2] = {{"en", "English"}, {"ru", "Русский"}};  // untranslated

namespace {

thread_local std::string tLang;

const char* kCookie = "daqlang";

// A language the page offers, from a tag such as "ru-RU" or "en"; "" otherwise.
std::string offered(std::string tag) {
    tag = tag.substr(0, tag.find_first_of("-_;"));
    for (char& c : tag)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (const PageLang& l : kPageLangs)
        if (tag == l.code) return tag;
    return "";
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

std::string pageLangOf(const HttpRequest& req) {
    if (std::string l = offered(req.arg("lang")); !l.empty()) return l;
    if (std::string l = offered(req.cookie(kCookie)); !l.empty()) return l;
    // The first offered language of the browser's list (its order is the browser's preference;
    // weights are rarely out of order and are not weighed here).
    std::string al = req.header("accept-language");
    for (size_t pos = 0; pos <= al.size();) {
        size_t comma = al.find(',', pos);
        std::string l =
            offered(trim(al.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
        if (!l.empty()) return l;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return "";
}

RequestLang::RequestLang(const std::string& lang) : mPrev(tLang) { tLang = lang; }
RequestLang::~RequestLang() { tLang = mPrev; }

const std::string& requestLang() { return tLang; }

std::string pageLang() { return tLang.empty() ? OSCADA::i18nLang() : tLang; }

const char* tr(const char* msgid) {
    if (tLang.empty()) return OSCADA::i18nText("daq_web", msgid);
    OSCADA::I18nScope in(tLang);
    return OSCADA::i18nText("daq_web", msgid);
}

std::string trf(const char* msgid, std::initializer_list<std::string> args) {
    std::string f = tr(msgid), o;
    auto a = args.begin();
    for (size_t i = 0; i < f.size(); i++) {
        if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == 's' && a != args.end()) {
            o += *a++;
            i++;
        } else
            o += f[i];
    }
    return o;
}

namespace {

// What the page's script (assets.cpp) writes into a page: state and quality words, ages, the
// live mark, the buttons it turns, the chart note, the centre link's states.
const char* const kScriptTexts[] = {
    N_("running"),
    N_("connecting"),
    N_("stale"),
    N_("error"),
    N_("stopped"),
    N_("disabled"),
    N_("good"),
    N_("bad"),
    N_("Start"),
    N_("Stop"),
    N_("%s s"),
    N_("%s min"),
    N_("%s h %s min"),
    N_("%s d"),
    N_("%s old"),
    N_("live %s"),
    N_("not updated"),
    N_("Charts of archived attributes show the last hour from the station's history; the others, the "
       "values seen since this page opened."),
    N_("online"),
    N_("waiting for the primary host"),
    N_("error %s"),
    N_("no data message for %s"),
    N_("no data message in time")};

}  // namespace

std::string scriptTexts() {
    nlohmann::json j = nlohmann::json::object();
    for (const char* t : kScriptTexts)
        if (const char* s = tr(t); std::string(s) != t) j[t] = s;
    // The failures a controller's state names (its detail "error N: text").
    for (int code = -20; code < 0; code++)
        if (std::string e = rtmsErrorText(code), s = tr(e.c_str()); s != e) j[e] = s;
    return j.dump();
}

std::string langCookie(const std::string& lang) {
    return std::string(kCookie) + "=" + lang + "; Path=/; Max-Age=31536000; SameSite=Strict";
}

std::string langSwitchHtml() {
    std::string b = "<span class=\"lang\">";
    for (const PageLang& l : kPageLangs) {
        if (tLang == l.code)
            b += std::string("<b>") + l.name + "</b>";
        else
            b += std::string("<a href=\"?lang=") + l.code + "\" hreflang=\"" + l.code + "\">" + l.name +
                 "</a>";
        b += " ";
    }
    return b + "</span>";
}

}  // namespace daqweb
