// The connection and request engine against a loopback TCP peer played by
// the test itself. Time is a FakeClock: the reconnect window and the expiry
// of a pending request are crossed without sleeping.
//
// "Nothing was sent" is shown by order rather than by waiting: the peer reads
// the next request the object sends, which must be the one expected.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "rtms_os.h"
#include "rtms_test_util.h"

using namespace rtmstest;
using RTMS::rtmsOS;

namespace {

const Bytes kSetupReqFFFF = {0xFF, 0xAA, 0xC1, 0x02, 0xFF, 0xFF, 0x01, 0xFE};

// The request of type t to address a, as the sensor should see it.
Bytes request(uint8_t t, uint16_t a = 0x0012) { return frameOf(t, a); }

Bytes setupAnswer(uint16_t id) {
    return frameOf(0x41, id, {0, 0, 0x02, 0, 60, 5, 0x3B, 0, 0, 0, 0, 0, 0, 0, 0});
}

int openFds() {
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
    LoopbackPeer p;
    return p.port();  // the listener closes when p goes
}

struct Engine : ::testing::Test {
    FakeClock clock;
    LoopbackPeer peer;
    rtmsOS os{"127.0.0.1", peer.port(), &clock};

    // First step: connect, have the setup request sent, accept it.
    void connectAndExpectSetup(const Bytes &setupReq = kSetupReqFFFF) {
        ASSERT_EQ(os.rtmsProcess(), 0);
        ASSERT_TRUE(os.isConnected());
        ASSERT_TRUE(peer.accept());
        ASSERT_EQ(peer.read(setupReq.size()), setupReq);
    }
    // Answers the setup so the engine moves on to what is armed.
    void answerSetup(uint16_t id = 0x0012) {
        peer.send(setupAnswer(id));
        ASSERT_EQ(stepUntilResult(os), 0x41);
    }
};

}  // namespace

TEST_F(Engine, FirstStepSendsSetupAndNothingWhilePending) {
    connectAndExpectSetup();
    EXPECT_EQ(os.requestState().pendingRequest, 0x41);
    os.getRequestSelf();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(os.rtmsProcess(), 0);  // pending: nothing sent
    answerSetup();
    EXPECT_EQ(os.rtmsProcess(), 0);
    // The very next bytes are the self-test request to the reported ID: the
    // steps before sent nothing.
    EXPECT_EQ(peer.read(8), request(0x4C));
}

TEST_F(Engine, RequestOrderOneAtATime) {
    connectAndExpectSetup();
    os.getRequestSync();
    os.getRequestClass();
    os.getRequestInfo();
    os.getRequestTime();
    os.getRequestSelf();
    answerSetup();

    // Sent at 2023-11-14 22:13:21 UTC (a Tuesday): BCD, the clock twice.
    const Bytes timeReq = frameOf(
        0x49, 0x0012, {0x21, 0x13, 0x22, 0x02, 0x14, 0x11, 0x23, 0x21, 0x13, 0x22, 0x00, 0x14, 0x11, 0x23});
    const struct {
        Bytes sent;
        uint8_t mark;
        Bytes answer;
        int result;
    } order[] = {
        {request(0x4C), 0xCC, frameOf(0xCC, 0x12, {0, 0, 1, 2, 3, 4, 5}), 0xCC},
        {timeReq, 0x49, frameOf(0x49, 0x12), 0x49},
        {request(0xC0), 0x40, frameOf(0x40, 0x12, Bytes(14, 1)), 0x40},
        {request(0xD7), 0x57, frameOf(0x57, 0x12, {1, 2, 3, 4, 5, 6}), 0x57},
        {request(0x4E), 0x4E, frameOf(0x1C, 0x12), 0x1C},
    };
    for (const auto &o : order) {
        EXPECT_EQ(os.rtmsProcess(), 0);
        EXPECT_EQ(peer.read(o.sent.size()), o.sent) << int(o.mark);
        EXPECT_EQ(os.requestState().pendingRequest, o.mark);
        EXPECT_EQ(os.rtmsProcess(), 0);  // still pending: nothing more
        clock.t += 1;
        peer.send(o.answer);
        EXPECT_EQ(stepUntilResult(os), o.result) << int(o.mark);
        EXPECT_EQ(os.requestState().pendingRequest, 0) << int(o.mark);
    }
    const auto &s = os.requestState();
    EXPECT_EQ(s.selfTime, 1700000001);
    EXPECT_EQ(s.timeSetTime, 1700000002);
    EXPECT_EQ(s.infoTime, 1700000003);
    EXPECT_EQ(s.classTime, 1700000004);
    EXPECT_EQ(s.syncTime, 1700000005);

    // All answered: arming one again sends just that one.
    os.getRequestInfo();
    EXPECT_EQ(os.rtmsProcess(), 0);
    EXPECT_EQ(peer.read(8), request(0xC0));
}

// A confirmation answers the time set and the sync; any other pending
// request is dropped unanswered and sent again.
TEST_F(Engine, ConfirmationDropsOtherPendingRequests) {
    connectAndExpectSetup();
    peer.send(frameOf(0x1C, 0x12));
    EXPECT_EQ(stepUntilResult(os), 0x1C);
    EXPECT_EQ(os.requestState().pendingRequest, 0);
    EXPECT_EQ(os.requestState().setupTime, 0);
    EXPECT_EQ(os.rtmsProcess(), 0);
    EXPECT_EQ(peer.read(8), kSetupReqFFFF);

    answerSetup();
    os.getRequestTime();
    EXPECT_EQ(os.rtmsProcess(), 0);
    EXPECT_EQ(peer.read(22).size(), 22u);
    peer.send(frameOf(0x1C, 0x12));
    EXPECT_EQ(stepUntilResult(os), 0x1C);
    EXPECT_EQ(os.requestState().timeSetTime, clock.t);
}

TEST_F(Engine, PendingRequestExpires) {
    connectAndExpectSetup();
    clock.t += RTMS::rtmsOS::kRequestExpirySec;
    EXPECT_EQ(os.rtmsProcess(), 0);
    EXPECT_EQ(os.requestState().pendingRequest, 0x41);  // not yet
    clock.t += 1;
    EXPECT_EQ(os.rtmsProcess(), 0);  // given up; nothing sent in this step
    EXPECT_EQ(os.requestState().pendingRequest, 0);
    EXPECT_EQ(os.rtmsProcess(), 0);  // wanted again
    EXPECT_EQ(peer.read(8), kSetupReqFFFF);
    EXPECT_EQ(os.requestState().requestTime, clock.t);

    // A clock that steps back does not hold the request for the length of
    // the step.
    clock.t -= 3600;
    EXPECT_EQ(os.rtmsProcess(), 0);
    EXPECT_EQ(os.requestState().pendingRequest, 0);
}

TEST_F(Engine, GarbageBeforeAFrame) {
    connectAndExpectSetup();
    peer.send(cat({{0x00, 0x12, 0xFF, 0x00}, setupAnswer(0x0012)}));
    EXPECT_EQ(stepUntilResult(os), 0x41);
    EXPECT_EQ(os.bufferedBytes(), 0u);
    EXPECT_EQ(os.requestState().sensorAddr, 0x0012);

    // A lone FF is kept (it may start a frame); FF 00 is not a start.
    peer.send({0xFF});
    for (int i = 0; i < 2000 && os.bufferedBytes() == 0; ++i) ASSERT_EQ(os.rtmsProcess(), 0);
    EXPECT_EQ(os.bufferedBytes(), 1u);
    peer.send({0x00});
    for (int i = 0; i < 2000 && os.bufferedBytes() != 0; ++i) ASSERT_EQ(os.rtmsProcess(), 0);
    EXPECT_EQ(os.bufferedBytes(), 0u);
}

TEST_F(Engine, FrameSplitAcrossReads) {
    connectAndExpectSetup();
    const Bytes f = setupAnswer(0x0012);
    peer.send(Bytes(f.begin(), f.begin() + 5));
    for (int i = 0; i < 2000 && os.bufferedBytes() < 5; ++i) ASSERT_EQ(os.rtmsProcess(), 0);
    EXPECT_EQ(os.bufferedBytes(), 5u);
    EXPECT_EQ(os.wantedBytes(), f.size() - 5);
    EXPECT_EQ(os.requestState().pendingRequest, 0x41);
    peer.send(Bytes(f.begin() + 5, f.end()));
    EXPECT_EQ(stepUntilResult(os), 0x41);
    EXPECT_EQ(os.bufferedBytes(), 0u);
}

// Frames that arrive together are decoded one per step without waiting for
// new bytes; otherwise they pile up until the buffer overflows.
TEST_F(Engine, FramesArrivingTogetherAreAllDecoded) {
    connectAndExpectSetup();
    answerSetup();
    Bytes message = headFrame(2);
    const uint8_t data[] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x1E, 0x1F};
    for (uint8_t t : data) message = cat({message, frameOf(t, 0x12, {0, t, 1, t})});
    message = cat({message, footFrame()});
    const Bytes several = cat({message, message, message, message, message});
    peer.send(several);

    int results[5 * 13];
    int n = 0;
    results[n++] = stepUntilResult(os);  // the head, after the bytes came in
    // Everything arrived in one read: all the rest is in the buffer.
    ASSERT_EQ(os.bufferedBytes(), several.size() - headFrame(2).size());
    while (n < 5 * 13) results[n++] = os.rtmsProcess();  // no new bytes needed
    for (int m = 0; m < 5; ++m) {
        EXPECT_EQ(results[m * 13], 0x80);
        for (int i = 0; i < 11; ++i) EXPECT_EQ(results[m * 13 + 1 + i], data[i]);
        EXPECT_EQ(results[m * 13 + 12], 0x81);
    }
    EXPECT_EQ(os.bufferedBytes(), 0u);
    // Every class is above the volume here, so class0 is the volume.
    EXPECT_EQ(os.rtmsDataInt("class0", "0"), 0x10);
    EXPECT_EQ(os.rtmsDataInt("class0", "1"), 0x110);
    EXPECT_EQ(os.rtmsDataInt("speed", "1"), 0x112);
    EXPECT_TRUE(os.isConnected());
}

// A length byte outside 2..249 cannot start a frame: the start mark is
// dropped at once and the good frame behind it decodes.
TEST_F(Engine, ImpossibleLengthDoesNotStallTheStream) {
    connectAndExpectSetup();
    for (uint8_t len : {uint8_t(0xFA), uint8_t(0xFF), uint8_t(0x00), uint8_t(0x01)}) {
        peer.send(cat({{0xFF, 0xAA, 0x10, len, 0x00}, frameOf(0x5F, 1)}));
        EXPECT_EQ(stepUntilResult(os), 0x5F) << int(len);
        EXPECT_EQ(os.bufferedBytes(), 0u) << int(len);
    }
}

// A frame that fails its checksum is consumed and dropped; the next one
// decodes in the next step.
TEST_F(Engine, CorruptFrameCostsOnlyItself) {
    connectAndExpectSetup();
    Bytes bad = frameOf(0x5F, 1, {1, 2, 3});
    bad.back() ^= 1;
    peer.send(cat({bad, frameOf(0x1A, 1)}));
    for (int i = 0; i < 2000 && os.bufferedBytes() == 0; ++i) ASSERT_EQ(os.rtmsProcess(), 0);
    EXPECT_EQ(os.bufferedBytes(), 8u);  // the bad frame went, the good one waits
    EXPECT_EQ(os.rtmsProcess(), 0x1A);
}

TEST_F(Engine, PeerClosesThenReconnectWindow) {
    connectAndExpectSetup();
    answerSetup();
    const time_t drop = clock.t;
    peer.closeClient();
    EXPECT_EQ(stepUntilResult(os), -9);
    EXPECT_FALSE(os.isConnected());
    EXPECT_EQ(os.socketFd(), -1);
    EXPECT_EQ(os.disconnectTime(), drop);

    // Within the window: reconnects, setup first again (to the known ID).
    clock.t = drop + 3;
    EXPECT_EQ(os.rtmsProcess(), 0);
    EXPECT_TRUE(os.isConnected());
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.read(8), request(0xC1));
    EXPECT_EQ(os.rtmsDataInt("setup", "zones"), 0);  // cleared by the new connection

    // Dropped again: the window opens anew from this drop, then closes for good.
    peer.closeClient();
    EXPECT_EQ(stepUntilResult(os), -9);
    const time_t drop2 = clock.t;
    clock.t = drop2 + 11;
    EXPECT_EQ(os.rtmsProcess(), -8);
    clock.t = drop2 + 12;
    EXPECT_EQ(os.rtmsProcess(), -8);
    clock.t = drop2 + 3600;
    EXPECT_EQ(os.rtmsProcess(), -8);
    EXPECT_FALSE(os.isConnected());
}

// A sensor that comes back within the window in another class mode: the new connection's first
// message is decoded from its own frames only (class0 = volume - class1 here, as it sent no
// class2..class5), not with the class frames of the old connection.
TEST_F(Engine, ANewConnectionStartsWithNoFramesOfTheOldOne) {
    connectAndExpectSetup();
    answerSetup();
    auto zoneFrame = [](uint8_t t, uint16_t v) { return frameOf(t, 0x12, {uint8_t(v >> 8), uint8_t(v)}); };
    Bytes six = headFrame(1);
    six = cat({six, zoneFrame(0x10, 60)});
    for (uint8_t t = 0x14; t <= 0x18; ++t) six = cat({six, zoneFrame(t, 5)});
    peer.send(cat({six, footFrame()}));
    int r;
    while ((r = stepUntilResult(os)) != 0x81) ASSERT_GT(r, 0);
    EXPECT_EQ(os.rtmsDataInt("class0", "0"), 35);
    EXPECT_EQ(os.rtmsDataInt("class2", "0"), 5);

    peer.closeClient();
    EXPECT_EQ(stepUntilResult(os), -9);
    clock.t += 3;
    EXPECT_EQ(os.rtmsProcess(), 0);
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(os.rtmsDataInt("head", "number"), 0);
    peer.send(cat({headFrame(1), zoneFrame(0x10, 33), zoneFrame(0x14, 8), footFrame()}));
    while ((r = stepUntilResult(os)) != 0x81) ASSERT_GT(r, 0);
    EXPECT_EQ(os.rtmsDataInt("class0", "0"), 25);
    EXPECT_EQ(os.rtmsDataInt("class2", "0"), 0);
    EXPECT_EQ(os.rtmsDataInt("class5", "0"), 0);
}

TEST_F(Engine, ReconnectAtTheEdgeOfTheWindow) {
    connectAndExpectSetup();
    peer.closeClient();
    EXPECT_EQ(stepUntilResult(os), -9);
    clock.t += RTMS::rtmsOS::kReconnectWindowSec;
    EXPECT_EQ(os.rtmsProcess(), 0);
    EXPECT_TRUE(os.isConnected());
}

TEST(EngineAddress, HostThatDoesNotResolve) {
    FakeClock clock;
    rtmsOS os("no such host.invalid", 4000, &clock);
    EXPECT_FALSE(os.isInitialised());
    EXPECT_STREQ(os.errorText(), "No such host");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(os.rtmsProcess(), -1);
    EXPECT_STREQ(os.errorText(), "No such host");
    EXPECT_EQ(os.rtmsConnect(), -1);  // nothing to connect to, not 0.0.0.0

    rtmsOS none(nullptr, 4000, &clock);
    EXPECT_EQ(none.rtmsProcess(), -1);
    EXPECT_EQ(none.host(), nullptr);
}

TEST(EngineAddress, PortOutOfRange) {
    FakeClock clock;
    for (int port : {0, -1, 65536, 70000}) {
        rtmsOS os("127.0.0.1", port, &clock);
        EXPECT_TRUE(os.isInitialised()) << port;
        EXPECT_EQ(os.port(), 0) << port;
        EXPECT_EQ(os.rtmsProcess(), -1) << port;
    }
    // Re-targeting keeps a valid port when the new one is out of range.
    LoopbackPeer peer;
    rtmsOS os("127.0.0.1", peer.port(), &clock);
    EXPECT_EQ(os.rtmsInit("localhost", 0), 0);
    EXPECT_EQ(os.port(), peer.port());
    EXPECT_EQ(os.rtmsProcess(), 0);
    EXPECT_TRUE(peer.accept());
}

// Refused connections: -3 every time, and no descriptor is left behind by
// the retries.
TEST(EngineAddress, RefusedConnectLeaksNoDescriptor) {
    FakeClock clock;
    rtmsOS os("127.0.0.1", closedPort(), &clock);
    EXPECT_EQ(os.rtmsProcess(), -3);
    EXPECT_STREQ(os.errorText(), "Error on connect to host");
    EXPECT_FALSE(os.isConnected());
    const int fds = openFds();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(os.rtmsProcess(), -3);
    EXPECT_EQ(openFds(), fds);
    os.rtmsDisconnect();
    EXPECT_EQ(openFds(), fds - 1);
}

// Descriptor 0 is a socket like any other: disconnect closes it.
TEST(EngineAddress, SocketOnDescriptorZeroIsClosed) {
    FakeClock clock;
    LoopbackPeer peer;
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    {
        rtmsOS os("127.0.0.1", peer.port(), &clock);
        const int r = os.rtmsProcess();
        const int fd = os.socketFd();
        os.rtmsDisconnect();
        const bool closed = ::fcntl(0, F_GETFD) == -1;
        ::dup2(saved, 0);
        ::close(saved);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(fd, 0);
        EXPECT_TRUE(closed);
    }
}

TEST(EngineAddress, ReadAndWriteWhileClosed) {
    FakeClock clock;
    rtmsOS os("127.0.0.1", 4000, &clock);
    uint8_t b[8] = {};
    EXPECT_EQ(os.rtmsRead(b, sizeof(b), 8, 3), -1);
    EXPECT_EQ(os.errorCode(), 99);
    EXPECT_STREQ(os.errorText(), "Order error");
    EXPECT_EQ(os.rtmsWrite(b, sizeof(b)), -1);
    EXPECT_EQ(os.doRequestSetup(), -1);
    EXPECT_EQ(os.errorCode(), 99);
    EXPECT_EQ(os.rtmsDisconnect(), 0);
    EXPECT_STREQ(os.errorText(), "No error");
    EXPECT_EQ(os.TimeoutConnect(-1), 0);
    EXPECT_EQ(os.TimeoutConnect(20), 0);
    EXPECT_EQ(os.TimeoutConnect(-1), 20);
}

// Exceptions inside a step never escape: a library exception gives -6 with
// its text, anything else -5; both close the connection.
TEST_F(Engine, ExceptionsInsideAStep) {
    connectAndExpectSetup();
    EXPECT_STREQ(os.exception(), "");
    clock.throwAfter = 0;
    EXPECT_EQ(os.rtmsProcess(), -6);
    EXPECT_STREQ(os.exception(), "clock failure");
    EXPECT_FALSE(os.isConnected());

    EXPECT_EQ(os.rtmsProcess(), 0);
    ASSERT_TRUE(peer.accept());
    clock.throwStd = false;
    clock.throwAfter = 0;
    EXPECT_EQ(os.rtmsProcess(), -5);
    EXPECT_FALSE(os.isConnected());
    EXPECT_STREQ(os.exception(), "clock failure");  // only library exceptions replace it
}
