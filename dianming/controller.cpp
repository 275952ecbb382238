// The sign controller: construction, start and stop, the task's output cycle, and the events it
// writes to the installation's events object.
#include <daq_addr.h>

#include "dianming_module.h"

namespace Dianming {

sfContr::sfContr(const std::string& id, const std::string& daq_db, TElem* cfgelem)
    : DAQSkel::ContrSkel<sfPrm>(id, daq_db, cfgelem, kIdentity) {
    // The buffer keeps the size BUFFERSIZE had when the object was made; a value outside the
    // field's range (a hand-edited store) is held to it.
    int sz = getBUfferSize();
    ioBuffer.resize((size_t)std::min(std::max(sz, 5000), 10000000));
}

sfContr::~sfContr() {
    // The host stops a controller before deleting it; a controller deleted while started still
    // ends its task through the usual stop.
    if (startStat()) {
        try {
            stop();
        } catch (TError& err) {
            if (Mess) Mess->put(err.cat.c_str(), TMess::Error, "%s", err.mess.c_str());
        }
    }
}

sfTpContr& sfContr::owner() const { return static_cast<sfTpContr&>(TController::owner()); }

void sfContr::setTwilight(const std::string& v) {
    cfg("TWILIGHT").setS(v);
    modif();
}

std::string sfContr::getDebugText() const {
    std::lock_guard<std::mutex> lk(debugMtx);
    return debugText;
}

void sfContr::start_() {
    checkEnabledPrms();
    schedulePeriod();
    // The first pass waits for the lock, so "mod_start" comes before the outputs of the run in
    // the journal.
    MtxAlloc res(enabledPrmsLock, true);
    taskStart();
    writeEvent("I", "mod_start", "", "", "", "");
}

void sfContr::stop_() {
    {
        std::lock_guard<std::mutex> lk(debugMtx);
        debugText.clear();
    }
    taskStop();
    writeEvent("I", "mod_stop", "", "", "", "");
}

// The sign's address, before the task counts as running: an address that cannot be used ends
// the task with its message and the controller waits for the operator.
bool sfContr::taskPrepare() {
    deviceAddress = sockaddr_in{};
    deviceAddress.sin_family = AF_INET;
    sockaddr_in addr{};
    // The shared resolver is thread-safe: two signs starting together never share its buffers.
    switch (DAQSkel::resolveIPv4(getAddr(), kDefPort, addr)) {
        case 0:
            break;
        case 1:
            throw TError(nodePath().c_str(), "%s", mod->I18N("Host is empty!"));
        default:
            throw TError(nodePath().c_str(), mod->I18N("Socket name '%s' error!"),
                         DAQSkel::splitAddr(getAddr()).host.c_str());
    }
    deviceAddress = addr;
    return true;
}

bool sfContr::taskBegin() {
    initialExchange = true;
    refreshDue = false;
    needOutputCount = 1;
    errorCode = kNoAnswer;
    workState = 1;
    // What the fields show is acquired again: their values are fresh.
    MtxAlloc res(enabledPrmsLock, true);
    for (AutoHD<sfPrm>& prm : enabledPrms) prm.at().vlStaleAll(false);
    return true;
}

DAQSkel::PassResult sfContr::pass() {
    ResAlloc pres(passRes, false);
    MtxAlloc res(enabledPrmsLock, true);
    int64_t now = TSYS::sysTm();

    refreshDue = getRefresh() && lastOutputTime && now > lastOutputTime + getRefresh();
    if (refreshDue || needOutputCount) {
        outputPending = true;
        needOutputCount = 0;
        refreshDue = false;
    }
    int64_t base = lastAnswerTime ? lastAnswerTime.load() : lastExchangeTime.load();
    // Strict and in whole seconds: with a keep-alive of 3 s an idle sign is exchanged with at
    // the first pass at least 4 s after the base.
    bool due = initialExchange || outputPending || (getKeepalive() && now > getKeepalive() + base);
    if (due) {
        workState = 2;
        // Only the emulated exchange exists; in any other mode the flags stay, so every
        // following pass is due again.
        if (isEmulation()) {
            lastExchangeTime = now;
            initialExchange = false;
            if (outputPending) {
                lastOutputTime = now;
                outputPending = false;
            }
            errorCode = 0;
            lastAnswerTime = 0;
            for (AutoHD<sfPrm>& prm : enabledPrms) prm.at().setValueCur(prm.at().getValueNew());
        }
    }
    passCount++;
    return DAQSkel::PassResult::Sleep;
}

void sfContr::taskEnd() {
    workState = 0;
    // No task drives the sign: what the fields say may no longer be what it shows.
    MtxAlloc res(enabledPrmsLock, true);
    for (AutoHD<sfPrm>& prm : enabledPrms) prm.at().vlStaleAll(true);
}

int sfContr::writeEvent(const std::string& cls, const std::string& code, const std::string& obj,
                        const std::string& t4, const std::string& t5, const std::string& t6) {
    AutoHD<TSpecial> ev = SYS->special().at().nodeAt(cfg("EVENTPATH").getS(), 0, '.', 0, true);
    if (ev.freeStat()) return -1;
    std::vector<TVariant> rec{std::string("Dianming/") + id(), cls, code, obj, t4, t5, t6};
    try {
        return (int)ev.at().objFuncCall("eventAdd", rec, "root").getI();
    } catch (TError& err) {
        Mess->put(nodePath().c_str(), TMess::Error, mod->I18N("The event '%s' is not written: %s"),
                  code.c_str(), err.mess.c_str());
    } catch (std::exception& err) {
        Mess->put(nodePath().c_str(), TMess::Error, mod->I18N("The event '%s' is not written: %s"),
                  code.c_str(), err.what());
    }
    return -2;
}

sfPrm* sfContr::fieldByName(const std::string& name) const {
    for (const AutoHD<sfPrm>& prm : enabledPrms)
        if (prm.at().getFldName() == name) return &prm.at();
    return nullptr;
}

}  // namespace Dianming
