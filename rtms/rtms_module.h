// rtms_module: controllers reading RTMS Sx-300 radar traffic sensors, and their parameters.
#pragma once

#include <daq_skeleton.h>

namespace RTMSMODULE {

using namespace OSCADA;

class rtmsTpContr;
class rtmsContr;

extern rtmsTpContr* mod;
extern const DAQSkel::ModuleIdentity kIdentity;

// A parameter of an RTMS controller; its attributes live in its own element.
class rtmsPrm : public DAQSkel::PrmSkel<rtmsContr> {
public:
    rtmsPrm(const std::string& id, TTypeParam* tp);
    ~rtmsPrm() override;

    TElem& elem() { return pEl; }

protected:
    void postEnable(int flag) override;
    void postDisable(int flag) override;

private:
    TElem pEl;
};

class rtmsContr : public DAQSkel::ContrSkel<rtmsPrm, double> {
public:
    rtmsContr(const std::string& id, const std::string& daq_db, TElem* cfgelem);
    ~rtmsContr() override;

    rtmsTpContr& owner() const;

protected:
    void start_() override;
    void stop_() override;
    void postDisable(int flag) override { TController::postDisable(flag); }
    void redntDataUpdate() override { TController::redntDataUpdate(); }
};

class rtmsTpContr : public DAQSkel::TypeSkel<rtmsContr> {
public:
    explicit rtmsTpContr(const std::string& source);
    ~rtmsTpContr() override;
};

}  // namespace RTMSMODULE
