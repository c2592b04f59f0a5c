// SCSI codes the program sends and judges, as initiator and as target: operation codes, status bytes
// and messages. One place for them, as controller/regs.h is for the chip.
#pragma once

#include <cstdint>

namespace qs4::scsi {

// Operation codes (group 0: 6-byte CDB, group 1: 10-byte CDB).
inline constexpr uint8_t kOpTestUnitReady = 0x00;
inline constexpr uint8_t kOpRequestSense = 0x03;
inline constexpr uint8_t kOpRead6 = 0x08;
inline constexpr uint8_t kOpWrite6 = 0x0A;
inline constexpr uint8_t kOpRead10 = 0x28;
inline constexpr uint8_t kOpWrite10 = 0x2A;

// Status bytes.
inline constexpr uint8_t kStatusGood = 0x00;
inline constexpr uint8_t kStatusCheckCondition = 0x02;

// Messages.
inline constexpr uint8_t kMsgCommandComplete = 0x00;
inline constexpr uint8_t kMsgExtended = 0x01;
inline constexpr uint8_t kMsgSaveDataPointers = 0x02;
inline constexpr uint8_t kMsgDisconnect = 0x04;
inline constexpr uint8_t kMsgReject = 0x07;
inline constexpr uint8_t kMsgIdentify = 0x80;                 // identify, logical unit 0
inline constexpr uint8_t kIdentifyDisconnectPrivilege = 0x40;
// The synchronous data transfer request: 01 03 01 period-factor offset.
inline constexpr uint8_t kExtendedSdtrLength = 0x03;
inline constexpr uint8_t kExtendedSdtr = 0x01;
inline constexpr uint32_t kNsPerPeriodFactor = 4;  // the period factor counts units of 4 ns

// Fixed-format sense data: byte 7 is the additional sense length, 8 bytes come before the rest.
inline constexpr int kSenseLengthByte = 7;
inline constexpr int kSenseFirstBytes = 8;

}  // namespace qs4::scsi
