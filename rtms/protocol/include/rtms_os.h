// rtms_os.h: one TCP connection to one RTMS Sx-300 radar traffic sensor.
//
// An rtmsOS object resolves the sensor's address, connects, sends the setup,
// self-test, time-set, info, class and sync requests one at a time, assembles
// the frames the sensor sends in a receive buffer and decodes them in place
// into records (setup, info, self test, head and foot of a data message, class
// answer) and twelve per-zone data vectors.
//
// Threads: the object has no locks. Its owner serialises every call, the
// readers of the decoded records included.
//
// Failures: no operation throws. Results are negative integers; the transport
// keeps a code (errorCode) with a text (errorText). rtmsProcess catches every
// exception raised inside a step, closes the connection and reports it.
//
// Time: every wall-clock reading goes through an rtmsClock, so a test can move
// time without sleeping. The 500-microsecond receive budget of a step is real
// time (a monotonic clock).
#ifndef RTMS_OS_H
#define RTMS_OS_H

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "rtms_frame.h"

namespace RTMS {

// The source of wall-clock time for an rtmsOS object.
class rtmsClock {
public:
    virtual ~rtmsClock() = default;
    // Seconds since the epoch.
    virtual time_t now() const = 0;
    // Local broken-down time of t (used by the time-set request).
    virtual void localTime(time_t t, struct tm &out) const;
    // The system clock (time, localtime_r); lives for the whole program.
    static const rtmsClock &system();
};

// Setup answer (0x41). All fields are zero until one arrives; a new
// connection clears them.
struct rtmsSetupRecord {
    uint16_t id = 0;
    uint8_t zones = 0;  // zones byte; bits 0-3 are the zone count
    uint16_t period = 0;
    uint8_t sens = 0;
    uint8_t flags = 0;  // bit 7 gap, bit 6 headway, bit 2 speed85, class code
    uint8_t s1flag = 0;
    uint8_t s1baud = 0;
    uint8_t s2flag = 0;
    uint8_t s2baud = 0;
    uint8_t prop = 0;
    uint8_t kept[3] = {0, 0, 0};
    uint8_t classes = 0;  // 2, 4, 6 or 0, derived from flags
};

// Info answer (0x40).
struct rtmsInfoRecord {
    uint16_t id = 0;
    uint8_t mcuRev = 0;
    uint8_t mcuBuild = 0;
    uint8_t mcuChk = 0;
    uint8_t dspChk = 0;
    uint8_t fpgaRel = 0;
    uint8_t model = 0;
    uint16_t serial = 0;  // "S/N"
    uint16_t hwConfig = 0;
    uint8_t modules = 0;
    uint8_t procRev = 0;
    uint8_t cpldVer = 0;
    uint8_t misc = 0;
};

// Self-test answer (0xCC).
struct rtmsSelfRecord {
    uint16_t id = 0;
    uint16_t result = 0;  // bit 9 amplifier ... bit 0 fpga
    uint8_t mcuRev = 0;
    uint8_t mcuBuild = 0;
    uint8_t mcuChk = 0;
    uint8_t dspChk = 0;
    uint8_t fpgaRel = 0;
};

// Head of a data message (0x80); clock fields are stored decoded from BCD.
struct rtmsHeadRecord {
    uint16_t id = 0;
    uint8_t number = 0;
    uint16_t page = 0;
    uint8_t status = 0;
    uint8_t seconds = 0;
    uint8_t minute = 0;
    uint8_t hour = 0;
    uint8_t dayWeek = 0;  // as received, not BCD
    uint8_t day = 0;
    uint8_t month = 0;
    uint8_t year = 0;
    uint8_t zones = 0;  // bits 0-3 zone count, bit 6 mounting
    uint8_t flags = 0;
    uint16_t period = 0;
    uint8_t volt = 0;
    uint8_t health = 0;
    uint8_t classes = 0;  // derived from flags
};

// Foot of a data message (0x81).
struct rtmsFootRecord {
    uint16_t id = 0;
    uint8_t number = 0;
};

// Class answer (0x57): the first min(6, N - 2) payload bytes.
struct rtmsClassRecord {
    uint16_t id = 0;
    uint8_t length = 0;
    uint8_t data[6] = {0, 0, 0, 0, 0, 0};
};

// What the request engine works from. Answer times are seconds since the
// epoch: 0 means the request is wanted, any other value that it is answered.
struct rtmsRequestState {
    uint16_t sensorAddr = 0xFFFF;  // address of the next request
    uint8_t pendingRequest = 0;    // mark of the request awaiting its answer
    time_t requestTime = 0;        // when it was sent, 0 when none
    time_t setupTime = 1;
    time_t selfTime = 1;
    time_t timeSetTime = 1;
    time_t infoTime = 1;
    time_t classTime = 1;
    time_t syncTime = 1;
};

// Storage index of the twelve per-zone data vectors (one element per zone).
// rtmsDataInt looks them up by name in an order of its own.
enum rtmsVector {
    VEC_VOLUME,
    VEC_CLASS0,  // derived at the foot: vehicles not counted in classes 1-5
    VEC_CLASS1,
    VEC_CLASS2,
    VEC_CLASS3,
    VEC_CLASS4,
    VEC_CLASS5,
    VEC_OCCUPANCY,
    VEC_SPEED,
    VEC_GAP,
    VEC_HEADWAY,
    VEC_SPEED85,
    VEC_COUNT
};

class rtmsOS {
public:
    // Reconnects are allowed only this long after a disconnect.
    static constexpr int kReconnectWindowSec = 10;
    // A pending request is given up when its answer has not come after
    // more than this many seconds, so the engine moves on.
    static constexpr int kRequestExpirySec = 5;
    // A connect whose handshake has not completed after this long fails (-3). The system's own
    // time-out is minutes for an address that never answers, and the owner holds its lock and
    // must see a stop request within seconds.
    static constexpr int kConnectTimeoutMs = 3000;
    // All waits for data of one rtmsProcess step share this budget.
    static constexpr long kStepBudgetUs = 500;
    // Size of the receive buffer in which frames are assembled.
    static constexpr unsigned kRxBufSize = 1500;

    // Sets the initial state and calls rtmsInit(host, port). The object is
    // usable even when the host does not resolve (rtmsProcess answers -1).
    // clock: null for the system clock; otherwise it must outlive the object.
    rtmsOS(const char *host, int port, const rtmsClock *clock = nullptr);
    // Disconnects and frees everything the object owns.
    virtual ~rtmsOS();

    rtmsOS(const rtmsOS &) = delete;
    rtmsOS &operator=(const rtmsOS &) = delete;

    // ---- Codec (no socket) ----------------------------------------------

    // Validates and decodes the frame at buf[0]; length is the number of
    // bytes available. Returns the type code (0x10-0x18, 0x1A, 0x1C, 0x1E,
    // 0x1F, 0x40, 0x41, 0x49, 0x57, 0x5F, 0x80, 0x81, 0xCC), 0 for an ignored
    // or unknown type (and for 0x49 with no time-set request pending), -1 for
    // an incomplete frame, -2 for a corrupt one (start mark, length byte
    // outside 2..249, checksum), -4 for a foot that does not fit the head.
    // -1 and -2 change nothing. Never reads outside buf[0 .. length); an
    // answer shorter than its layout gives 0 for the fields it lacks.
    int readFrame(const uint8_t *buf, unsigned length);

    // Stores a data payload of length bytes (2 per zone, big-endian) into vec.
    // 0 on success, -1 when the head's zone count is 0, -2 when length is not
    // twice the zone count (vec unchanged on failure).
    int setDataVector(std::vector<uint16_t> &vec, const uint8_t *data, unsigned length);

    // Element index of vec; a negative index is returned as it is, -2 past
    // the end.
    int getDataVector(const std::vector<uint16_t> &vec, int index) const;
    // The same with the index as decimal text; a text that is not made only
    // of digits 0-9 gives -1, an empty text the first element.
    int getDataVector(const std::vector<uint16_t> &vec, const char *index) const;

    // Element index of the data vector name ("volume", "class0" .. "class5",
    // "occupancy", "speed85", "speed", "gap", "headway", matched ignoring case
    // by prefix: the first characters of name, as many as the vector name
    // has). -1 for a null name, a negative index or no match, -2 past the end.
    int rtmsDataInt(const char *name, int index) const;
    // A field of a decoded record ("setup", "info", "self", "head", "foot",
    // matched whole ignoring case) by key (matched ignoring case by prefix,
    // keys tried in a fixed order), or, when record names a data vector, the
    // element whose index is the decimal text key. Flags give 0 or 1.
    // -1 when either is null or nothing matches, -2 past the end of a vector.
    int rtmsDataInt(const char *record, const char *key) const;

    // Additive 16-bit checksum of len bytes (not a CRC).
    static uint16_t calcCRC(const uint8_t *data, unsigned len);
    static uint8_t bcd_uint8(uint8_t b);
    static uint8_t uint8_bcd(uint8_t v);  // v in 0..99
    // Value of a text made only of the digits 0-9 (empty gives 0);
    // 0xFFFFFFFF for a null text, any other character or a value that does
    // not fit in 32 bits.
    static uint32_t str2uint(const char *text);

    // Zone count (bits 0-3 of the zones byte) of the setup record / head.
    int RequestSetupZones() const;
    int RequestHeadZones() const;

    // ---- Transport -------------------------------------------------------

    // (Re)targets the object: disconnects when a socket is open, keeps a copy
    // of host, stores port when it is 1..65535 (otherwise it stays as it
    // was) and resolves host (IPv4). 0, or -1 with errCode 2 when host does
    // not resolve.
    int rtmsInit(const char *host, int port);
    // 1 already connected, 0 connected now, -1 no host text or port unset,
    // -2 socket creation failed (errCode 1), -3 connect failed (errCode 3),
    // -8 the reconnect window after the last disconnect has passed.
    // Connect waits at most kConnectTimeoutMs for the handshake.
    int rtmsConnect();
    // The same in two halves, for an owner that must not hold its lock while a handshake
    // waits. connectDial changes nothing of the object (it reads the address and the reconnect
    // window), so it may run without the owner's lock when only the calling thread ever changes
    // the object; rtmsConnect(dial) then takes its outcome exactly as rtmsConnect() would have
    // (and owns the dialled socket from then on).
    struct Dial {
        int result = 0;  // 1 already connected, 0 connected, or rtmsConnect's negative result
        int fd = -1;     // the dialled socket (also after a failed handshake), -1 when none
    };
    Dial connectDial() const;
    int rtmsConnect(Dial &dial);
    // Closes the socket (if any) and opens the reconnect window. Always 0.
    int rtmsDisconnect();
    // Reads into buf: up to tries + 1 readiness waits of readWaitMs each
    // (0: a poll), stopping once at least want bytes came. Bytes read (0 when
    // the peer closed or nothing came), -1 not connected (errCode 99), size 0
    // or read failure, or the negative result of a failed wait.
    int rtmsRead(uint8_t *buf, unsigned size, unsigned want, int tries);
    // One write call. 0 when it succeeded, -1 otherwise (errCode 99 when not
    // connected). A partial write is not resumed.
    int rtmsWrite(const uint8_t *buf, unsigned length);
    // Readiness wait of rtmsRead in milliseconds: a value >= 0 replaces it, a
    // negative one only queries. Returns the previous value.
    int TimeoutConnect(int ms);
    // Text of errorCode: "No error", "Error on opening socket", "No such
    // host", "Error on connect to host", "Order error", "Unknown error".
    const char *errorText() const;
    // Text of the last library exception caught by rtmsProcess; "" when none.
    const char *exception() const;

    // ---- Requests --------------------------------------------------------

    // Build a request to the current sensorAddr and send it: rtmsWrite's
    // result (0 or -1). They do not touch the pending state.
    int doRequestSetup();
    int doRequestSelf();
    int doRequestTime();  // local time of the clock at the moment of sending
    int doRequestInfo();
    int doRequestClass();
    int doRequestSync();

    // Arm a request: the engine sends it again (once) when its turn comes.
    // The setup request is armed by every connect.
    void getRequestSelf();
    void getRequestInfo();
    void getRequestTime();
    void getRequestClass();
    void getRequestSync();

    // One step: connect if needed, send at most one request, then assemble
    // and decode at most one frame, waiting at most kStepBudgetUs for data.
    // Results: a decoded frame's type code; 0 nothing complete within the
    // budget, or an ignored or corrupt frame; -1 not initialised or no host
    // or port; -2 socket creation; -3 connect; -5 unexpected failure; -6
    // library exception (text in exception()); -8 reconnect window passed;
    // -9 send, wait or read failed, peer closed, or buffer full (the
    // connection is closed). A complete frame already in the buffer is
    // decoded before waiting for new bytes.
    int rtmsProcess();

    // ---- Read-only views -------------------------------------------------

    const rtmsSetupRecord &setupRecord() const { return setup; }
    const rtmsInfoRecord &infoRecord() const { return info; }
    const rtmsSelfRecord &selfRecord() const { return self; }
    const rtmsHeadRecord &headRecord() const { return head; }
    const rtmsFootRecord &footRecord() const { return foot; }
    const rtmsClassRecord &classRecord() const { return klass; }
    const std::vector<uint16_t> &dataVector(rtmsVector v) const { return vectors[v]; }
    const rtmsRequestState &requestState() const { return req; }

    bool isInitialised() const { return initialised; }
    bool isConnected() const { return connected; }
    int socketFd() const { return sock; }
    int errorCode() const { return errCode; }
    int port() const { return portNo; }
    const char *host() const { return hostText.empty() ? nullptr : hostText.c_str(); }
    time_t disconnectTime() const { return discTime; }
    unsigned bufferedBytes() const { return rxFill; }
    unsigned wantedBytes() const { return rxWant; }

    // For fuzzers and benchmarks that feed the receive path without a TCP
    // peer: takes ownership of an already connected stream socket fd and
    // starts a connection on it exactly as rtmsConnect does after a
    // successful connect (setup request armed, buffer empty). Any open socket
    // is disconnected first. Returns 0, or -1 for a negative fd.
    int TEST_adoptSocket(int fd);
    // The receive budget of a step in microseconds (0: one poll that does
    // not wait; an owner that waits on socketFd() itself between steps needs
    // no budget). Returns the previous value.
    long setStepBudgetUs(long us);
    // For fuzzers: the same.
    long TEST_setStepBudgetUs(long us) { return setStepBudgetUs(us); }

private:
    // Codec helpers (codec.cpp).
    void decodeSetup(const uint8_t *f, unsigned end);
    void decodeInfo(const uint8_t *f, unsigned end);
    void decodeSelf(const uint8_t *f, unsigned end);
    void decodeHead(const uint8_t *f, unsigned end);
    int decodeFoot(const uint8_t *f, unsigned end);
    void decodeClass(const uint8_t *f, unsigned end);
    void decodeConfirm(time_t now);
    std::vector<uint16_t> *dataVectorOf(uint8_t type);

    // Engine helpers (engine.cpp).
    int sendRequest(uint8_t type, const uint8_t *payload, unsigned payloadLen);
    int requestStep();    // 0, or -9 when a send failed
    int receiveStep();    // the result of the receive part of a step
    int assembleFrame();  // >= 0 length of a complete frame at rxBuf, -1 need more
    void dropFront(unsigned count);
    void syncToStart();
    void startConnection(int fd);
    int stepBody();

    // Decoded records and vectors (frames received).
    rtmsSetupRecord setup;
    rtmsInfoRecord info;
    rtmsSelfRecord self;
    rtmsHeadRecord head;
    rtmsFootRecord foot;
    rtmsClassRecord klass;
    std::vector<uint16_t> vectors[VEC_COUNT];

    // Request state (frames sent, answers received).
    rtmsRequestState req;

    // Transport.
    const rtmsClock *clock;
    std::string hostText;
    int portNo = 0;
    sockaddr_in sockAddr{};
    int sock = -1;
    bool initialised = false;
    bool connected = false;
    int errCode = 0;
    time_t discTime = 0;
    int reconnectWindow = kReconnectWindowSec;
    int readWaitMs = 0;
    long stepBudgetUs = kStepBudgetUs;
    uint8_t rxBuf[kRxBufSize];
    unsigned rxFill = 0;
    unsigned rxWant = frame::kMinFrame;
    std::string excText;
};

}  // namespace RTMS

#endif  // RTMS_OS_H
