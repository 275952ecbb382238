#include "lang.h"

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
