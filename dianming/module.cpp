// The sign module's identity, type object (the stored fields of signs and display fields) and
// entry points.
#include "dianming_module.h"

namespace Dianming {

// Page building and field enabling call I18N through this pointer with no null check, so it has to
// be set before either happens.
sfTpContr* mod = nullptr;

// The id "Dianming" given here is repeated in DAQ_MODULE_ENTRY at the end, and history paths such
// as DAQ.Dianming.s1.f1.VALUE carry it too, so these change together.
const DAQSkel::ModuleIdentity kIdentity = DAQSkel::calcIdentity(
    "Dianming", "Dianming communication", "Provides communication to Dianming equipments.", "DianmingPrm_",
    ":Dianming", "Standard");

// After the flag, the strings give length, default, then "min;max" for a number or the choices for
// a selection, with the choice labels last.
void sfTpContr::addCntrFields() {
    fldAdd(new TFld("WORKMODE", I18N("Режим работы"), TFld::String, TFld::Selectable, "1", "E", "E",
                    I18N("Эмуляция")));
    fldAdd(new TFld("ADDR", I18N("Адрес оборудования"), TFld::String, TFld::NoFlag, "30", "localhost"));
    fldAdd(new TFld("BUFFERSIZE", I18N("Buffer size"), TFld::Integer, TFld::NoFlag, "3", "20000",
                    "5000;10000000"));
    fldAdd(new TFld("WIDTH", I18N("Ширина экрана (пикс)"), TFld::Integer, TFld::NoFlag, "3", "20", "0;999"));
    fldAdd(new TFld("HEIGHT", I18N("Высота экрана (пикс)"), TFld::Integer, TFld::NoFlag, "3", "20", "0;999"));
    fldAdd(new TFld("TWILIGHT", I18N("Расписание"), TFld::String, TFld::NoFlag, "50", ""));
    fldAdd(new TFld("BRIGHTNESS", I18N("Коэффициент яркости (%)"), TFld::Integer, TFld::NoFlag, "3", "100",
                    "0;200"));
    fldAdd(new TFld("EVENTPATH", I18N("Объект событий"), TFld::String, TFld::NoFlag, "20", "RAZIDArozov"));
}

void sfTpContr::addPrmFields(TTypeParam& tp) {
    tp.fldAdd(new TFld("ORDER", I18N("Order display"), TFld::Integer, TFld::NoFlag, "2", "1", "1;99"));
    tp.fldAdd(new TFld("FLDTYPE", I18N("Тип поля"), TFld::String, TFld::Selectable, "1", "I", "S;T;t;X",
                       I18N("Знак;Табличка;Текст таблички;Текст")));
    // Scripts find a field by this name. An unnamed field cannot be listed in setValueAll, whose
    // list ends at its first empty item, yet the default clear still empties its request.
    tp.fldAdd(new TFld("FLDNAME", I18N("Имя поля"), TFld::String, TFld::NoFlag, "20", ""));
    // The page code removes this node by the same spelling, so a rename has to reach both places.
    tp.fldAdd(new TFld("FLDOEDER", I18N("Order in field"), TFld::Integer, TFld::NoFlag, "1", "1", "1;9"));
    tp.fldAdd(
        new TFld("WINLEFT", I18N("Левая координата окна"), TFld::Integer, TFld::NoFlag, "3", "0", "0;999"));
    tp.fldAdd(
        new TFld("WINTOP", I18N("Верхняя координата окна"), TFld::Integer, TFld::NoFlag, "3", "0", "0;999"));
    tp.fldAdd(new TFld("WINWIDTH", I18N("Ширина окна"), TFld::Integer, TFld::NoFlag, "3", "20", "0;999"));
    tp.fldAdd(new TFld("WINHEIGHT", I18N("Высота окна"), TFld::Integer, TFld::NoFlag, "3", "20", "0;999"));
    tp.fldAdd(new TFld("FILEPATH", I18N("Путь к файлам"), TFld::String, TFld::NoFlag, "40", ""));
    tp.fldAdd(new TFld("BLACK", I18N("Name of black file"), TFld::String, TFld::NoFlag, "20", ""));
    tp.fldAdd(new TFld("FONT", I18N("Шрифт"), TFld::String, TFld::NoFlag, "30", "Calibri;10;1"));
    // Holds "database:table". With "SQLite.img:signs", getDB returns "SQLite.img" and getTbl
    // returns "signs".
    tp.fldAdd(new TFld("DBMIME", I18N("БД изображений"), TFld::String, TFld::NoFlag, "50", ""));
}

}  // namespace Dianming

DAQ_MODULE_ENTRY(Dianming::sfTpContr, "Dianming")
