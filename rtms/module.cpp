// The RTMS module's identity, type object and entry points.
#include "rtms_module.h"

namespace RTMSMODULE {

rtmsTpContr* mod = nullptr;

const DAQSkel::ModuleIdentity kIdentity{
    "RTMS",
    "RTMS communication",
    "Provides communication to RTMS equipments.",
    "system",
    "RTMSPrm_",
    ":RTMS",
    "Standart",
    "Schedule of the calculation",
    "1",
    "Calculate task priority",
    "3",
    false,
    true,
};

rtmsTpContr::rtmsTpContr(const std::string& source) : DAQSkel::TypeSkel<rtmsContr>(kIdentity, source) { mod = this; }

rtmsTpContr::~rtmsTpContr() {
    if (mod == this) mod = nullptr;
}

}  // namespace RTMSMODULE

DAQ_MODULE_ENTRY(RTMSMODULE::rtmsTpContr, "RTMS")
