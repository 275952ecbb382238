// rtms_frame.h: the byte layout of RTMS Sx-300 sensor frames, both directions.
//
// Everything the codec, the connection engine and the tools share about the
// bytes on the wire lives here, and nothing else: no state, no functions
// beyond constexpr helpers.
//
// Frame (every multi-byte field big-endian, high byte first):
//
//   offset  width  content
//   0       1      start mark 0xFF
//   1       1      start mark 0xAA
//   2       1      message type
//   3       1      length N: bytes from offset 4 up to, not including, the checksum
//   4       2      sensor address (requests) or sensor ID (answers)
//   6       N - 2  payload
//   N + 4   2      checksum: 16-bit sum, modulo 65536, of the N bytes at 4 .. N+3
//
// A frame is N + 6 bytes; the smallest is 8 bytes (N = 2, no payload). N is one
// byte, but a frame with N above 249 or below 2 is corrupt.
//
// Example: setup request to address 0xFFFF is FF AA C1 02 FF FF 01 FE.
#ifndef RTMS_FRAME_H
#define RTMS_FRAME_H

#include <cstdint>

namespace RTMS {
namespace frame {

// --- Envelope --------------------------------------------------------------
constexpr uint8_t kStart0 = 0xFF;
constexpr uint8_t kStart1 = 0xAA;

constexpr unsigned kOffStart = 0;
constexpr unsigned kOffType = 2;
constexpr unsigned kOffLength = 3;
constexpr unsigned kOffAddr = 4;  // 2 bytes
constexpr unsigned kOffPayload = 6;

constexpr unsigned kOverhead = 6;                       // start marks, type, length, checksum
constexpr unsigned kMinLength = 2;                      // N of a frame with no payload
constexpr unsigned kMaxLength = 249;                    // largest N accepted
constexpr unsigned kMinFrame = kMinLength + kOverhead;  // 8
constexpr unsigned kMaxFrame = kMaxLength + kOverhead;  // 255

// Total size of a frame whose length byte is n.
constexpr unsigned frameSize(unsigned n) { return n + kOverhead; }
// Offset of the checksum of a frame whose length byte is n.
constexpr unsigned checksumOffset(unsigned n) { return n + 4; }

// --- Frames sent (requests) ------------------------------------------------
// Every request but the time set carries no payload (N = 2).
constexpr uint8_t kReqSetup = 0xC1;
constexpr uint8_t kReqSelf = 0x4C;
constexpr uint8_t kReqTime = 0x49;
constexpr uint8_t kReqInfo = 0xC0;
constexpr uint8_t kReqClass = 0xD7;
constexpr uint8_t kReqSync = 0x4E;

// The mark a request leaves pending: the type of the answer that clears it.
constexpr uint8_t kMarkSetup = 0x41;
constexpr uint8_t kMarkSelf = 0xCC;
constexpr uint8_t kMarkTime = 0x49;
constexpr uint8_t kMarkInfo = 0x40;
constexpr uint8_t kMarkClass = 0x57;
constexpr uint8_t kMarkSync = 0x4E;

// Time-set request: N = 16, a 22-byte frame. BCD = ((v / 10) << 4) + v % 10.
constexpr unsigned kTimeLength = 16;
constexpr unsigned kTimeFrame = frameSize(kTimeLength);
constexpr unsigned kTimeSec = 6;      // seconds, BCD
constexpr unsigned kTimeMin = 7;      // minutes, BCD
constexpr unsigned kTimeHour = 8;     // hours 0-23, BCD
constexpr unsigned kTimeWeekDay = 9;  // 0 = Sunday .. 6 = Saturday, plain
constexpr unsigned kTimeDay = 10;     // day of month, BCD
constexpr unsigned kTimeMonth = 11;   // 1-12, BCD
constexpr unsigned kTimeYear = 12;    // year - 2000, BCD
constexpr unsigned kTimeSec2 = 13;    // seconds again, BCD
constexpr unsigned kTimeMin2 = 14;    // minutes again, BCD
constexpr unsigned kTimeHour2 = 15;   // hours again, BCD
constexpr unsigned kTimeZero = 16;    // always 0
constexpr unsigned kTimeDay2 = 17;    // day of month again, BCD
constexpr unsigned kTimeMonth2 = 18;  // month again, BCD
constexpr unsigned kTimeYear2 = 19;   // year - 2000 again, BCD

// --- Frames received -------------------------------------------------------
// Data frames: 2 bytes per zone (big-endian), zone 0 first.
constexpr uint8_t kVolume = 0x10;
constexpr uint8_t kOccupancy = 0x11;
constexpr uint8_t kSpeed = 0x12;
constexpr uint8_t kGap = 0x13;
constexpr uint8_t kClass1 = 0x14;
constexpr uint8_t kClass2 = 0x15;
constexpr uint8_t kClass3 = 0x16;
constexpr uint8_t kClass4 = 0x17;
constexpr uint8_t kClass5 = 0x18;
constexpr uint8_t kHeadway = 0x1E;
constexpr uint8_t kSpeed85 = 0x1F;

constexpr uint8_t kRequestReset = 0x1A;  // payload not read
constexpr uint8_t kConfirm = 0x1C;       // payload not read
constexpr uint8_t kInfoAnswer = 0x40;
constexpr uint8_t kSetupAnswer = 0x41;
constexpr uint8_t kTimeConfirm = 0x49;  // payload not read
constexpr uint8_t kClassAnswer = 0x57;  // up to 6 payload bytes kept
constexpr uint8_t kNoEffect = 0x5F;
constexpr uint8_t kHead = 0x80;
constexpr uint8_t kFoot = 0x81;
constexpr uint8_t kSelfAnswer = 0xCC;

// Setup answer (0x41).
constexpr unsigned kSetupId = 4;      // 2 bytes; offsets 6-7 are not read
constexpr unsigned kSetupZones = 8;   // bits 0-3: zone count
constexpr unsigned kSetupPeriod = 9;  // 2 bytes
constexpr unsigned kSetupSens = 11;
constexpr unsigned kSetupFlags = 12;  // see flag bits below
constexpr unsigned kSetupS1Flag = 13;
constexpr unsigned kSetupS1Baud = 14;
constexpr unsigned kSetupS2Flag = 15;
constexpr unsigned kSetupS2Baud = 16;
constexpr unsigned kSetupProp = 17;
constexpr unsigned kSetupKept = 18;  // 3 bytes kept, not exposed
constexpr unsigned kSetupEnd = 21;

// Info answer (0x40).
constexpr unsigned kInfoId = 4;  // 2 bytes
constexpr unsigned kInfoMcuRev = 6;
constexpr unsigned kInfoMcuBuild = 7;
constexpr unsigned kInfoMcuChk = 8;
constexpr unsigned kInfoDspChk = 9;
constexpr unsigned kInfoFpgaRel = 10;
constexpr unsigned kInfoModel = 11;
constexpr unsigned kInfoSerial = 12;    // 2 bytes
constexpr unsigned kInfoHwConfig = 14;  // 2 bytes
constexpr unsigned kInfoModules = 16;
constexpr unsigned kInfoProcRev = 17;
constexpr unsigned kInfoCpldVer = 18;
constexpr unsigned kInfoMisc = 19;
constexpr unsigned kInfoEnd = 20;

// Self-test answer (0xCC).
constexpr unsigned kSelfId = 4;      // 2 bytes
constexpr unsigned kSelfResult = 6;  // 2 bytes, bits below
constexpr unsigned kSelfMcuRev = 8;
constexpr unsigned kSelfMcuBuild = 9;
constexpr unsigned kSelfMcuChk = 10;
constexpr unsigned kSelfDspChk = 11;
constexpr unsigned kSelfFpgaRel = 12;
constexpr unsigned kSelfEnd = 13;

// Self-test result bits (1 = set).
constexpr unsigned kBitAmplifier = 9;
constexpr unsigned kBitMicrowave = 8;
constexpr unsigned kBitProgMem = 7;
constexpr unsigned kBitFlashMem = 6;
constexpr unsigned kBitRtClock = 5;
constexpr unsigned kBitRamMem = 4;
constexpr unsigned kBitPower = 3;
constexpr unsigned kBitDigital = 2;
constexpr unsigned kBitVarGain = 1;
constexpr unsigned kBitFpga = 0;

// Head of a data message (0x80). Clock fields are BCD except the day of week.
constexpr unsigned kHeadId = 4;  // 2 bytes
constexpr unsigned kHeadNumber = 6;
constexpr unsigned kHeadPage = 7;    // 2 bytes
constexpr unsigned kHeadStatus = 9;  // status bits below
constexpr unsigned kHeadSeconds = 10;
constexpr unsigned kHeadMinute = 11;
constexpr unsigned kHeadHour = 12;
constexpr unsigned kHeadWeekDay = 13;  // plain number
constexpr unsigned kHeadDay = 14;
constexpr unsigned kHeadMonth = 15;
constexpr unsigned kHeadYear = 16;
constexpr unsigned kHeadZones = 17;   // bits 0-3 zone count, bit 6 mounting
constexpr unsigned kHeadFlags = 18;   // same flag bits as the setup answer
constexpr unsigned kHeadPeriod = 19;  // 2 bytes
constexpr unsigned kHeadVolt = 21;
constexpr unsigned kHeadHealth = 22;
constexpr unsigned kHeadEnd = 23;

// Head status bits.
constexpr unsigned kBitFifoMemory = 7;
constexpr unsigned kBitDualLoop = 6;
constexpr unsigned kBit6ftEmul = 5;
constexpr unsigned kBitHighZ = 4;
constexpr unsigned kBitStoreMemory = 3;
constexpr unsigned kBitTimeStamp = 2;
constexpr unsigned kBitContactClosure = 1;
constexpr unsigned kBitMeasureType = 0;

// Foot of a data message (0x81).
constexpr unsigned kFootId = 4;  // 2 bytes
constexpr unsigned kFootNumber = 6;
constexpr unsigned kFootEnd = 7;

// Zones byte (setup answer and head).
constexpr uint8_t kZoneCountMask = 0x0F;
constexpr unsigned kBitMounting = 6;
constexpr unsigned kMaxZones = 15;

// Flags byte (setup answer and head): bit 7 gap, bit 6 headway, bit 2 speed85;
// bits 0, 1, 3, 4, 5 hold the class code.
constexpr unsigned kBitGap = 7;
constexpr unsigned kBitHeadway = 6;
constexpr unsigned kBitSpeed85 = 2;
constexpr uint8_t kClassCodeMask = 0x3B;
constexpr uint8_t kClassCode2 = 0x08;
constexpr uint8_t kClassCode4 = 0x38;
constexpr uint8_t kClassCode6 = 0x3B;

// Class count of a flags byte: 2, 4, 6, or 0 for any other class code.
constexpr unsigned classCount(uint8_t flags) {
    return (flags & kClassCodeMask) == kClassCode2   ? 2
           : (flags & kClassCodeMask) == kClassCode4 ? 4
           : (flags & kClassCodeMask) == kClassCode6 ? 6
                                                     : 0;
}

// Class answer (0x57): at most this many payload bytes are kept.
constexpr unsigned kClassKept = 6;

}  // namespace frame
}  // namespace RTMS

#endif  // RTMS_FRAME_H
