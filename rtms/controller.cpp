// The RTMS controller: start and stop of its task.
#include "rtms_module.h"

namespace RTMSMODULE {

rtmsContr::rtmsContr(const std::string& id, const std::string& daq_db, TElem* cfgelem)
    : DAQSkel::ContrSkel<rtmsPrm, double>(id, daq_db, cfgelem, kIdentity) {}

rtmsContr::~rtmsContr() = default;

rtmsTpContr& rtmsContr::owner() const { return static_cast<rtmsTpContr&>(TController::owner()); }

void rtmsContr::start_() {
    checkEnabledPrms();
    schedulePeriod();
    taskStart();
}

void rtmsContr::stop_() { taskStop(); }

}  // namespace RTMSMODULE
