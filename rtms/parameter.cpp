// The RTMS parameter.
#include "rtms_module.h"

namespace RTMSMODULE {

rtmsPrm::rtmsPrm(const std::string& id, TTypeParam* tp) : DAQSkel::PrmSkel<rtmsContr>(id, tp), pEl("") {}

rtmsPrm::~rtmsPrm() { nodeDelAll(); }

void rtmsPrm::postEnable(int flag) {
    TParamContr::postEnable(flag);
    // An enable that finds pEl still attached from an earlier one must not attach it a second
    // time.
    if (!vlElemPresent(&pEl)) vlElemAtt(&pEl);
}

void rtmsPrm::postDisable(int flag) { TParamContr::postDisable(flag); }

}  // namespace RTMSMODULE
