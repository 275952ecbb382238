// Catalogue lookups for texts in the operator's language (see i18n.h).
#include "i18n.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#ifndef DAQ_LOCALEDIR
#define DAQ_LOCALEDIR "/usr/share/locale"
#endif

namespace OSCADA {

namespace {

// One domain's texts in one language: original -> translation, and translation -> original.
struct Catalogue {
    std::unordered_map<std::string, std::string> to, from;
};

thread_local std::string tLang;
thread_local bool tLangSet = false;

std::mutex gMx;  // guards gCats, gDomains and gDir (the catalogues themselves never change once loaded)
std::map<std::pair<std::string, std::string>, std::unique_ptr<Catalogue>> gCats;  // (lang, domain)
std::vector<std::string> gDomains;  // every domain asked for so far
std::string gDir;

bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string localeDir() {
    if (!gDir.empty()) return gDir;
    if (const char* e = getenv("DAQ_LOCALEDIR"); e && *e) return gDir = e;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&i18nLangOf), &info) && info.dli_fname) {
        std::string lib = info.dli_fname;
        size_t slash = lib.rfind('/');
        std::string dir =
            (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) + "/../share/locale";
        if (isDir(dir)) return gDir = dir;
    }
    return gDir = DAQ_LOCALEDIR;
}

uint32_t word(const std::string& b, size_t off, bool swap) {
    if (off + 4 > b.size()) return 0;
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return swap ? __builtin_bswap32(v) : v;
}

// Reads a .mo file; an unreadable or damaged one gives an empty catalogue.
std::unique_ptr<Catalogue> load(const std::string& file) {
    auto cat = std::make_unique<Catalogue>();
    std::ifstream in(file, std::ios::binary);
    if (!in) return cat;
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 20) return cat;
    uint32_t magic = word(b, 0, false);
    bool swap = magic == 0xde120495u;
    if (!swap && magic != 0x950412deu) return cat;
    uint32_t n = word(b, 8, swap), orig = word(b, 12, swap), trans = word(b, 16, swap);
    auto str = [&](uint32_t table, uint32_t i, std::string& out) {
        size_t at = size_t(table) + size_t(i) * 8;
        uint32_t len = word(b, at, swap), off = word(b, at + 4, swap);
        if (at + 8 > b.size() || size_t(off) + len > b.size()) return false;
        out.assign(b.data() + off, len);
        return true;
    };
    for (uint32_t i = 0; i < n; i++) {
        std::string o, t;
        if (!str(orig, i, o) || !str(trans, i, t)) break;
        if (o.empty() || t.empty()) continue;  // the header
        // Plural forms: the singular stands for the entry.
        o = o.substr(0, o.find('\0'));
        t = t.substr(0, t.find('\0'));
        cat->from.emplace(t, o);
        cat->to.emplace(std::move(o), std::move(t));
    }
    return cat;
}

// The catalogue of `domain` in `lang` (loaded on first use); null for the original texts.
const Catalogue* catalogue(const std::string& lang, const std::string& domain) {
    if (lang.empty()) return nullptr;
    std::lock_guard<std::mutex> lk(gMx);
    auto key = std::make_pair(lang, domain);
    auto it = gCats.find(key);
    if (it == gCats.end()) {
        it = gCats.emplace(key, load(localeDir() + "/" + lang + "/LC_MESSAGES/" + domain + ".mo")).first;
    }
    return it->second.get();
}

const std::string& stationLang() {
    static const std::string lang = [] {
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* e = getenv(v);
            if (!e || !*e) continue;
            // LANGUAGE may list several ("en:ru"): the first one counts.
            std::string s = e;
            return i18nLangOf(s.substr(0, s.find(':')));
        }
        return std::string();
    }();
    return lang;
}

}  // namespace

std::string i18nLangOf(const std::string& locale) {
    std::string l = locale.substr(0, locale.find_first_of("_.@"));
    if (l == "C" || l == "POSIX") return "";
    for (char& c : l)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (char c : l)
        if (c < 'a' || c > 'z') return "";  // a language is letters only; anything else is no path part
    return l;
}

void i18nAddDomain(const std::string& domain) {
    std::lock_guard<std::mutex> lk(gMx);
    if (std::find(gDomains.begin(), gDomains.end(), domain) == gDomains.end()) gDomains.push_back(domain);
}

std::string i18nLang() { return tLangSet ? tLang : stationLang(); }

const char* i18nText(const char* domain, const char* msgid) {
    if (!msgid || !*msgid) return msgid;
    const Catalogue* cat = catalogue(i18nLang(), domain ? domain : "daqhost");
    if (!cat) return msgid;
    auto it = cat->to.find(msgid);
    return it == cat->to.end() ? msgid : it->second.c_str();
}

std::string i18nShow(const std::string& text) {
    if (!tLangSet || tLang == stationLang() || text.empty()) return text;
    std::vector<std::string> domains;
    {
        std::lock_guard<std::mutex> lk(gMx);
        domains = gDomains;
    }
    // The original text: as it is, or found from its translation in the station's language.
    std::string orig = text;
    if (!stationLang().empty())
        for (const std::string& d : domains)
            if (const Catalogue* c = catalogue(stationLang(), d)) {
                auto it = c->from.find(text);
                if (it != c->from.end()) {
                    orig = it->second;
                    break;
                }
            }
    if (tLang.empty()) return orig;
    for (const std::string& d : domains)
        if (const Catalogue* c = catalogue(tLang, d)) {
            auto it = c->to.find(orig);
            if (it != c->to.end()) return it->second;
        }
    return orig;
}

I18nScope::I18nScope(const std::string& lang) : mPrev(tLang), mPrevSet(tLangSet) {
    if (lang.empty()) return;
    tLang = i18nLangOf(lang);
    tLangSet = true;
}

I18nScope::~I18nScope() {
    tLang = mPrev;
    tLangSet = mPrevSet;
}

}  // namespace OSCADA
