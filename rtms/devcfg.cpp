// Device configuration: "Load config from device". With the acquisition task not running, the
// controller connects to the sensor at ADDR with a connection of its own, asks for the setup
// (the only frame it sends) and copies the sensor's ID, zones, classes, message period and
// gap/headway/speed85 switches into its stored settings.
#include "rtms_module.h"

namespace RTMSMODULE {

int rtmsContr::setConfig() {
    std::string cat = nodePath();
    auto fail = [&](const char* text, int level = TMess::Error) {
        Mess->put(cat.c_str(), level, "%s", text);
    };

    // Takes the task slot: while it is held the acquisition task cannot start, and a second
    // configuration is refused.
    {
        std::lock_guard<std::mutex> hold(slotLock);
        // Every refusal leaves its own code for getError, not the previous failure's.
        if (taskRunning || taskOwned || configuring) {
            fail(mod->I18N("Configuration setting error: Task started"));
            mError = ErrBusy;
            return -1;
        }
        std::string addr = getAddr();
        if (TSYS::strSepParse(addr, 0, ':').empty() || TSYS::strSepParse(addr, 1, ':').empty()) {
            fail(mod->I18N("Configuration setting error: Incorrect address host:port"));
            mError = ErrAddress;
            return -2;
        }
        configuring = true;
        taskRunning = true;
    }
    std::string addr = getAddr();
    std::string host = TSYS::strSepParse(addr, 0, ':'), port = TSYS::strSepParse(addr, 1, ':');

    int rez = 0;
    try {
        auto conn = std::make_unique<RTMS::rtmsOS>(host.c_str(), (int)s2i(port), &hostClock);
        {
            MtxAlloc res(enabledPrmsLock, true);
            rtmsConn = std::move(conn);
        }
        Mess->put(cat.c_str(), TMess::Debug, "%s", mod->I18N("Configuration setting start"));
        time_t t0 = TSYS::sysTm();
        while (true) {
            MtxAlloc res(enabledPrmsLock, true);
            int r = rtmsConn ? rtmsConn->rtmsProcess() : -5;
            if (r < 0) {
                switch (r) {
                    case -9:
                        fail(mod->I18N("Configuration setting error: Disconnected"), TMess::Warning);
                        break;
                    case -8:
                        break;
                    case -6:
                        fail(TSYS::strMess(mod->I18N("Configuration setting error: \"%s\""),
                                           rtmsConn->exception())
                                 .c_str());
                        break;
                    case -5:
                        fail(mod->I18N("Configuration setting error: Unknown error"));
                        break;
                    case -3:
                        fail(mod->I18N("Configuration setting error: Connection error"));
                        break;
                    case -2:
                        fail(mod->I18N("Configuration setting error: Socket creation error"));
                        break;
                    case -1:
                        fail(mod->I18N("Configuration setting error: Socket not initialized"));
                        break;
                    default:
                        fail(mod->I18N("Configuration setting error: Unknown result rtmsProcess"));
                        break;
                }
                rez = r;
                break;
            }
            if (r == 0x41) {
                cfg("IDRTMS").setI(rtmsConn->rtmsDataInt("setup", "id"));
                cfg("ZONES").setI(rtmsConn->rtmsDataInt("setup", "zones"));
                cfg("CLASSES").setI(rtmsConn->rtmsDataInt("setup", "classes"));
                cfg("MSPERIOD").setI(rtmsConn->rtmsDataInt("setup", "period"));
                setGAP(i2s(rtmsConn->rtmsDataInt("setup", "gap")));
                setHeadway(i2s(rtmsConn->rtmsDataInt("setup", "headway")));
                setSpeed85(i2s(rtmsConn->rtmsDataInt("setup", "speed85")));
                modif();
                rez = 0x41;
                break;
            }
            if (TSYS::sysTm() > t0 + kConfigTimeoutSec) {
                fail(mod->I18N("Configuration setting error: Timeout"));
                rez = ErrTimeout;
                break;
            }
        }
    } catch (TError& err) {
        Mess->put(err.cat.c_str(), TMess::Error, "%s", err.mess.c_str());
        rez = ErrHost;
    }
    if (rez < 0) mError = rez;
    {
        MtxAlloc res(enabledPrmsLock, true);
        rtmsConn.reset();
    }
    std::lock_guard<std::mutex> hold(slotLock);
    configuring = false;
    taskRunning = false;
    return rez;
}

}  // namespace RTMSMODULE
