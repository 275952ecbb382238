// The packed controller settings: CONTDATA, SETTIME and SELFTEST hold one character per setting,
// MSLOST two ":"-separated numbers. Reading past the end of a stored text gives "0", so a short
// or empty text reads as every setting off.
#include "rtms_module.h"

namespace RTMSMODULE {

std::string rtmsContr::getCFGCHAR(const std::string& id, unsigned index) const {
    std::string text = cfg(id).getS();
    return index < text.size() ? text.substr(index, 1) : std::string("0");
}

void rtmsContr::setCFGCHAR(const std::string& id, unsigned width, unsigned pos, const std::string& v) {
    std::lock_guard<std::mutex> hold(settingsLock);
    std::string text;
    for (unsigned i = 0; i < width; i++)
        // An empty value still takes its position, so the settings after it keep theirs.
        text += (i == pos) ? (v.empty() ? '0' : v[0]) : getCFGCHAR(id, i)[0];
    cfg(id).setS(text);
    modif();
}

std::string rtmsContr::getMessLostWarning() const { return TSYS::strSepParse(cfg("MSLOST").getS(), 0, ':'); }

std::string rtmsContr::getMessLostError() const { return TSYS::strSepParse(cfg("MSLOST").getS(), 1, ':'); }

// The counts are whole numbers (the page offers error counts up to 20), so the setters keep the
// whole value rather than its first character.
void rtmsContr::setMessLostWarning(const std::string& v) {
    std::lock_guard<std::mutex> hold(settingsLock);
    cfg("MSLOST").setS(v + ":" + getMessLostError());
    modif();
}

void rtmsContr::setMessLostError(const std::string& v) {
    std::lock_guard<std::mutex> hold(settingsLock);
    cfg("MSLOST").setS(getMessLostWarning() + ":" + v);
    modif();
}

}  // namespace RTMSMODULE
