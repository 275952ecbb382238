// The events journal special module (see events.cpp).
#pragma once

#include <mutex>

#include "hostint.h"

namespace OSCADA {

class EventsJournal : public TSpecial {
public:
    explicit EventsJournal(const std::string& id = "RAZIDArozov");

    // Stores one event of up to seven texts; returns its number.
    int64_t add(const std::vector<std::string>& rec);
    // The newest `limit` events (all with 0), oldest first: number, time, then the seven texts.
    std::vector<std::vector<std::string>> list(size_t limit = 0);

    TVariant objFuncCall(const std::string& id, std::vector<TVariant>& prms, const std::string& user) override;
    void cntrCmdProc(XMLNode* opt) override;

private:
    std::mutex mMemM;
    std::vector<std::vector<TVariant>> mMem;  // without a station database
};

}  // namespace OSCADA
