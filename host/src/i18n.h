// Texts in the operator's language: gettext catalogues (.mo files made by msgfmt from each
// domain's en.po), looked up per thread, so that one station answers a browser in Russian and a
// `daqhost ctl` in English at the same time.
//
// A text's language is the request's when one is set on the thread (I18nScope: the attribute
// `lang` of a control request), else the station's own (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, in
// that order; C and POSIX mean the original texts). The original texts are the source: a domain
// has a catalogue per language it is translated into, and a text without an entry stays as it is.
//
// Catalogues are read from $DAQ_LOCALEDIR, else from share/locale beside the host library's
// folder (build/share/locale in a build, /usr/share/locale installed), else from the folder the
// library was built for; each is loaded once and kept for the life of the process.
//
// Threads: any thread; the catalogues are loaded under one mutex and never change afterwards.
#pragma once

#include <string>

namespace OSCADA {

// The language part of a locale name: "en_US.UTF-8" -> "en"; "" for C, POSIX and "".
std::string i18nLangOf(const std::string& locale);
// The language texts are shown in on this thread ("" for the original texts).
std::string i18nLang();

// Makes a text domain known to i18nShow (each module's, when the module is made).
void i18nAddDomain(const std::string& domain);

// `msgid` of `domain` in the thread's language; `msgid` itself when there is no entry. The text
// returned lives as long as the process.
const char* i18nText(const char* domain, const char* msgid);

// A text made earlier in the station's own language (a field's description, taken when its module
// loaded), shown in the thread's request language: found as an original text or as a translation
// in the station's language of any domain. Unchanged when no request language is set or the text
// is not in any catalogue.
std::string i18nShow(const std::string& text);

// Sets the thread's request language (a locale name or a language: "en", "ru_RU.UTF-8") for the
// scope's life; an empty one leaves the station's language.
class I18nScope {
public:
    explicit I18nScope(const std::string& lang);
    ~I18nScope();
    I18nScope(const I18nScope&) = delete;
    I18nScope& operator=(const I18nScope&) = delete;

private:
    std::string mPrev;
    bool mPrevSet;
};

}  // namespace OSCADA
