// The request engine and the step that the owner calls over and over:
// connect when needed, send at most one request, assemble and decode at most
// one frame from the receive buffer within a 500-microsecond budget.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "rtms_os.h"

namespace RTMS {

using namespace frame;

// ---- Request builders ---------------------------------------------------

int rtmsOS::sendRequest(uint8_t type, const uint8_t *payload, unsigned payloadLen) {
    uint8_t f[kMaxFrame];
    const unsigned n = payloadLen + 2;
    f[kOffStart] = kStart0;
    f[kOffStart + 1] = kStart1;
    f[kOffType] = type;
    f[kOffLength] = uint8_t(n);
    f[kOffAddr] = uint8_t(req.sensorAddr >> 8);
    f[kOffAddr + 1] = uint8_t(req.sensorAddr);
    if (payloadLen) std::memcpy(f + kOffPayload, payload, payloadLen);
    const uint16_t sum = calcCRC(f + kOffAddr, n);
    f[checksumOffset(n)] = uint8_t(sum >> 8);
    f[checksumOffset(n) + 1] = uint8_t(sum);
    return rtmsWrite(f, frameSize(n));
}

int rtmsOS::doRequestSetup() { return sendRequest(kReqSetup, nullptr, 0); }
int rtmsOS::doRequestSelf() { return sendRequest(kReqSelf, nullptr, 0); }
int rtmsOS::doRequestInfo() { return sendRequest(kReqInfo, nullptr, 0); }
int rtmsOS::doRequestClass() { return sendRequest(kReqClass, nullptr, 0); }
int rtmsOS::doRequestSync() { return sendRequest(kReqSync, nullptr, 0); }

int rtmsOS::doRequestTime() {
    struct tm t;
    clock->localTime(clock->now(), t);
    // Two BCD digits each; a clock outside 2000-2099 keeps its last two
    // digits of the year rather than producing a non-BCD byte.
    auto bcd = [](int v) { return uint8_bcd(uint8_t(((v % 100) + 100) % 100)); };
    const int year = t.tm_year + 1900 - 2000;
    uint8_t p[kTimeLength - 2];
    auto at = [&p](unsigned off) -> uint8_t & { return p[off - kOffPayload]; };
    at(kTimeSec) = bcd(t.tm_sec);
    at(kTimeMin) = bcd(t.tm_min);
    at(kTimeHour) = bcd(t.tm_hour);
    at(kTimeWeekDay) = uint8_t(t.tm_wday);
    at(kTimeDay) = bcd(t.tm_mday);
    at(kTimeMonth) = bcd(t.tm_mon + 1);
    at(kTimeYear) = bcd(year);
    at(kTimeSec2) = bcd(t.tm_sec);
    at(kTimeMin2) = bcd(t.tm_min);
    at(kTimeHour2) = bcd(t.tm_hour);
    at(kTimeZero) = 0;
    at(kTimeDay2) = bcd(t.tm_mday);
    at(kTimeMonth2) = bcd(t.tm_mon + 1);
    at(kTimeYear2) = bcd(year);
    return sendRequest(kReqTime, p, sizeof(p));
}

// ---- Arming -------------------------------------------------------------

void rtmsOS::getRequestSelf() { req.selfTime = 0; }
void rtmsOS::getRequestInfo() { req.infoTime = 0; }
void rtmsOS::getRequestTime() { req.timeSetTime = 0; }
void rtmsOS::getRequestClass() { req.classTime = 0; }
void rtmsOS::getRequestSync() { req.syncTime = 0; }

// ---- The step -----------------------------------------------------------

int rtmsOS::requestStep() {
    const time_t now = clock->now();
    if (req.requestTime != 0 || req.pendingRequest != 0) {
        // One request at a time. A half-set pending state is cleared; a
        // request whose answer has not come in time is given up (a clock
        // that stepped back counts as expired too, or the wait could last
        // as long as the step back).
        const bool both = req.requestTime != 0 && req.pendingRequest != 0;
        const bool expired = both && (now < req.requestTime || now - req.requestTime > kRequestExpirySec);
        if (!both || expired) {
            req.pendingRequest = 0;
            req.requestTime = 0;
        }
        return 0;
    }

    struct Order {
        time_t rtmsRequestState::*answered;
        int (rtmsOS::*send)();
        uint8_t mark;
    };
    static const Order order[] = {
        {&rtmsRequestState::setupTime, &rtmsOS::doRequestSetup, kMarkSetup},
        {&rtmsRequestState::selfTime, &rtmsOS::doRequestSelf, kMarkSelf},
        {&rtmsRequestState::timeSetTime, &rtmsOS::doRequestTime, kMarkTime},
        {&rtmsRequestState::infoTime, &rtmsOS::doRequestInfo, kMarkInfo},
        {&rtmsRequestState::classTime, &rtmsOS::doRequestClass, kMarkClass},
        {&rtmsRequestState::syncTime, &rtmsOS::doRequestSync, kMarkSync},
    };
    for (const auto &o : order) {
        if (req.*o.answered != 0) continue;
        if ((this->*o.send)() < 0) return -9;
        req.pendingRequest = o.mark;
        req.requestTime = now;
        return 0;
    }
    return 0;
}

void rtmsOS::dropFront(unsigned count) {
    if (count >= rxFill) {
        std::memset(rxBuf, 0, rxFill);
        rxFill = 0;
        return;
    }
    std::memmove(rxBuf, rxBuf + count, rxFill - count);
    std::memset(rxBuf + rxFill - count, 0, count);
    rxFill -= count;
}

void rtmsOS::syncToStart() {
    while (rxFill >= 2 && !(rxBuf[0] == kStart0 && rxBuf[1] == kStart1)) {
        const void *ff = std::memchr(rxBuf + 1, kStart0, rxFill - 1);
        if (!ff) {
            dropFront(rxFill);
            return;
        }
        dropFront(unsigned(static_cast<const uint8_t *>(ff) - rxBuf));
    }
}

int rtmsOS::assembleFrame() {
    for (;;) {
        syncToStart();
        if (rxFill < 2) return -1;
        if (rxFill <= kOffLength) {
            rxWant = kMinFrame - rxFill;
            return -1;
        }
        const unsigned n = rxBuf[kOffLength];
        if (n > kMaxLength || n < kMinLength) {
            // No frame has this length: drop the start mark and look for the
            // next one rather than wait for bytes that may never come.
            dropFront(2);
            continue;
        }
        const unsigned total = frameSize(n);
        if (total > rxFill) {
            rxWant = total - rxFill;
            return -1;
        }
        return int(total);
    }
}

int rtmsOS::receiveStep() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::microseconds(stepBudgetUs);
    for (bool first = true;; first = false) {
        // A complete frame left by an earlier read is decoded before waiting:
        // frames that arrive together must not pile up one read per frame.
        const int total = assembleFrame();
        if (total > 0) {
            int r = readFrame(rxBuf, unsigned(total));
            if (r < 0) r = 0;  // incomplete, corrupt or unfit frames are dropped
            dropFront(unsigned(total));
            return r;
        }
        if (rxFill >= kRxBufSize) return -9;

        // Wait for bytes within what is left of the budget (at least one poll).
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
            if (left.count() < 0) {
                if (!first) return 0;
                left = std::chrono::nanoseconds(0);
            }
            timespec ts{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
            pollfd p{sock, POLLIN, 0};
            const int w = ::ppoll(&p, 1, &ts, nullptr);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return -9;
            if (w == 0) return 0;  // the buffer keeps what it holds
            break;
        }
        const int n = rtmsRead(rxBuf + rxFill, kRxBufSize - rxFill, rxWant, 3);
        if (n < 1) return -9;  // peer closed, read failed or buffer full
        rxFill += unsigned(n);
    }
}

long rtmsOS::setStepBudgetUs(long us) {
    const long prev = stepBudgetUs;
    stepBudgetUs = us < 0 ? 0 : us;
    return prev;
}

int rtmsOS::stepBody() {
    if (!connected) {
        if (!initialised) return -1;
        const int r = rtmsConnect();
        if (r < 0) return r;
    }
    if (requestStep() < 0) {
        rtmsDisconnect();
        return -9;
    }
    const int r = receiveStep();
    if (r == -9) rtmsDisconnect();
    return r;
}

int rtmsOS::rtmsProcess() {
    try {
        return stepBody();
    } catch (const std::exception &e) {
        try {
            excText = e.what();
        } catch (...) {
            excText.clear();
        }
        rtmsDisconnect();
        return -6;
    } catch (...) {
        rtmsDisconnect();
        return -5;
    }
}

}  // namespace RTMS
