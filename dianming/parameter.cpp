// The display field: requested and output values, the attribute VALUE that publishes the output,
// and the images database and table of DBMIME.
#include "dianming_module.h"

namespace Dianming {

sfPrm::sfPrm(const std::string& id, TTypeParam* tp) : DAQSkel::PrmSkel<sfContr>(id, tp), valueElem("") {}

sfPrm::~sfPrm() { nodeDelAll(); }

void sfPrm::postEnable(int flag) {
    TParamContr::postEnable(flag);
    if (!vlElemPresent(&valueElem)) vlElemAtt(&valueElem);
    if (!valueElem.fldPresent("VALUE"))
        valueElem.fldAdd(new TFld("VALUE", mod->I18N("Вывод"), TFld::String, TFld::NoWrite));
    // The output's history: archived by default, a value for every change (the cycle rewrites
    // VALUE at every exchange, also when it stays the same).
    vlArchDefault("VALUE", true);
}

void sfPrm::postDisable(int flag) {
    TParamContr::postDisable(flag);
    try {
        if (vlPresent("VALUE")) valueElem.fldDel(valueElem.fldId("VALUE"));
    } catch (TError& err) {
        Mess->put(err.cat.c_str(), TMess::Warning, "%s", err.mess.c_str());
    }
}

std::string sfPrm::getDB() const { return TSYS::strSepParse(cfg("DBMIME").getS(), 0, ':'); }
std::string sfPrm::getTbl() const { return TSYS::strSepParse(cfg("DBMIME").getS(), 1, ':'); }
void sfPrm::setDB(const std::string& db) { cfg("DBMIME").setS(db + ":" + getTbl()); }
void sfPrm::setTbl(const std::string& tbl) { cfg("DBMIME").setS(getDB() + ":" + tbl); }

std::string sfPrm::getValueNew() const {
    MtxAlloc res(owner().enabledPrmsLock, true);
    return valueNew;
}

std::string sfPrm::getValueCur() const {
    MtxAlloc res(owner().enabledPrmsLock, true);
    return valueCur;
}

void sfPrm::setValueNew(const std::string& v) {
    MtxAlloc res(owner().enabledPrmsLock, true);
    bool changed = v != valueCur;
    valueNew = v;
    if (changed) owner().setNeedOutput();
}

void sfPrm::setValueCur(const std::string& v) {
    MtxAlloc res(owner().enabledPrmsLock, true);
    // The event's text is stored in the journal as written.
    if (v != valueCur)
        owner().writeEvent("I", "setval", id(), "", "value=" + v, "Значение " + v);  // untranslated
    valueCur = v;
    // The attribute stays read-only for users: the field writes it as the system. (Lifting the
    // no-write flag around a user write would let a concurrent user write through.)
    if (vlPresent("VALUE")) vlAt("VALUE").at().setS(v, 0, true);
}

}  // namespace Dianming
