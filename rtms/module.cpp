// The RTMS module's identity, type object, the controllers' stored fields and the entry points.
#include "rtms_module.h"

namespace RTMSMODULE {

// Starts null. The pages and the parameter builder call mod->I18N() with no check, so it must
// point to the module object before either runs.
rtmsTpContr* mod = nullptr;

const DAQSkel::ModuleIdentity kIdentity =
    DAQSkel::calcIdentity("RTMS", "RTMS communication", "Provides communication to RTMS equipments.",
                          "RTMSPrm_", ":RTMS", "Standart");

// After PRM_BD, SCHEDULE and PRIOR. Several fields pack more than one setting into a short text;
// the controller's accessors read and write them (settings.cpp, emulation.cpp).
void rtmsTpContr::addCntrFields() {
    fldAdd(
        new TFld("EMULATION", I18N("Emulation mode"), TFld::String, TFld::Selectable, "12", "0:90:60:20:30"));
    fldAdd(new TFld("ADDR", I18N("IP address:port"), TFld::String, TFld::NoFlag, "30", "localhost:300"));
    fldAdd(new TFld("IDRTMS", I18N("ID of the RTMS Sx-300 sensor"), TFld::Integer, TFld::NoFlag, "5", "0",
                    "0;65535"));
    // enable_() builds one parameter per zone, so 3 gives ZONE1 to ZONE3.
    fldAdd(new TFld("ZONES", I18N("Number of Zones"), TFld::Integer, TFld::NoFlag, "2", "1", "1;16"));
    // Values and names pair by position. The choice also decides which attributes a zone gets at
    // enable: 4 brings MEDIUM and LARGE but not REGULAR or EXLARGE.
    fldAdd(new TFld("CLASSES", I18N("Number of vehicle classes"), TFld::Integer, TFld::Selectable, "1", "6",
                    "2;4;6",
                    std::string(I18N("2 classes")) + ";" + I18N("4 classes") + ";" + I18N("6 classes")));
    fldAdd(new TFld("CONTDATA", I18N("Contain data"), TFld::String, TFld::NoFlag, "4", "0000"));
    fldAdd(new TFld("MSPERIOD", I18N("Seconds between message"), TFld::Integer, TFld::NoFlag, "5", "30",
                    "0;65535"));
    fldAdd(new TFld("MSLOST", I18N("Message lost"), TFld::String, TFld::NoFlag, "5", "2:5"));
    fldAdd(new TFld("SETTIME", I18N("Time synchronization"), TFld::String, TFld::NoFlag, "5", "111"));
    fldAdd(new TFld("SELFTEST", I18N("Self test request"), TFld::String, TFld::NoFlag, "5", "2"));
    fldAdd(new TFld("TIMERECON", I18N("Time reconnect"), TFld::Integer, TFld::NoFlag, "2", "5", "1;30"));
    fldAdd(new TFld("TIMERESP", I18N("Time response"), TFld::Integer, TFld::NoFlag, "1", "1", "0;9"));
    // The controller's page neither replaces nor removes this field and CLKSET, so both are edited
    // in the host's generic configuration area.
    fldAdd(new TFld("CLKWARN", I18N("Sensor clock: message past a drift of (s, 0 none)"), TFld::Integer,
                    TFld::NoFlag, "5", "5", "0;86400"));
    fldAdd(new TFld("CLKSET",
                    I18N("Sensor clock: set it past a drift of (s, 0 by SETTIME only), once an hour"),
                    TFld::Integer, TFld::NoFlag, "5", "0", "0;86400"));
    // Receives this type object, so the health fields join the same stored structure, after those
    // above.
    rtmsContr::addHealthFields(*this);
}

}  // namespace RTMSMODULE

// Stands outside the namespace, hence the qualified type name; the id is the same text kIdentity
// begins with.
DAQ_MODULE_ENTRY(RTMSMODULE::rtmsTpContr, "RTMS")
