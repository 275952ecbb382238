// The special subsystem: modules of the station that are neither acquisition nor storage, found
// by their path below it and used through their script functions (objFuncCall).
#pragma once

#include "tmodule.h"

namespace OSCADA {

class TSpecial : public TModule {
public:
    explicit TSpecial(const std::string& id) : TModule(id) {}
    std::string objName() override;
};

class TSpecialS : public TSubSYS {
public:
    TSpecialS() : TSubSYS("Special", "Specials") {}
    AutoHD<TSpecial> at(const std::string& id) const { return modAt(id); }
};

}  // namespace OSCADA
