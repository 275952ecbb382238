// The brightness module's identity, type object (its stored fields and the parameter type "std")
// and entry points.
#include "bright_module.h"

namespace Brightness {

TTpContr* mod = nullptr;

const DAQSkel::ModuleIdentity kIdentity{
    "Bright",
    "Brightness schedule",
    "Brightness schedule for lighting equipment.",
    "",
    "WSPrm_",
    nullptr,
    "Standard",
    "Acquisition schedule",
    "1 0 * * *",
    "Gather task priority",
    "2",
    true,
    false,
};

// Two records from 2019-01-01 to 2037-12-31: 60 percent at sunrise, 20 percent at sunset.
const char* const kDefaultData = "190101371231RO   060190101371231SO   020";
// The same dates, exact time 00:00, 50 percent.
const char* const kNewRecord = "190101371231HM000050";


void TTpContr::addCntrFields() {
    fldAdd(new TFld("LATITUDE", I18N("Широта"), TFld::Real, TFld::NoFlag, "16", "55.753215", "-180;180"));
    fldAdd(new TFld("LONGITUDE", I18N("Долгота"), TFld::Real, TFld::NoFlag, "16", "37.622504", "-180;180"));
    fldAdd(new TFld("TIMEZONE", I18N("Зона"), TFld::Real, TFld::NoFlag, "5", "3", "-11;14"));
}

void TTpContr::addPrmFields(TTypeParam& tp) {
    tp.fldAdd(new TFld("DATA", I18N("Data"), TFld::String, TFld::NoFlag, "400", kDefaultData));
    tp.fldAdd(new TFld("TWILIGHT", I18N("Сумерки"), TFld::String, TFld::NoFlag, "400", kDefaultData));
    tp.fldAdd(new TFld("RESULT", I18N("Результат расчёта"), TFld::String, TFld::NoFlag, "400", kDefaultData));
}

}  // namespace Brightness

DAQ_MODULE_ENTRY(Brightness::TTpContr, "Bright")
