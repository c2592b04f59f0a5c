// The QS410 controller as the program sees it: sixteen 8-bit registers at ports 0x100-0x10F, the bits
// the program tests or sets, and every command byte it writes. The one place for these numbers.
#pragma once

#include <cstdint>

namespace qs4::reg {

inline constexpr uint16_t kBase = 0x100;

// Ports. Several offsets are one register for reading and another for writing.
inline constexpr uint16_t kTcLow = kBase + 0x00;        // R: current count low    W: start count low
inline constexpr uint16_t kTcMid = kBase + 0x01;        // R: current count middle W: start count middle
inline constexpr uint16_t kFifo = kBase + 0x02;         // R: take oldest byte     W: put one byte
inline constexpr uint16_t kCommand = kBase + 0x03;      // R: last command         W: start a command
inline constexpr uint16_t kStatus = kBase + 0x04;       // R: Status Register
inline constexpr uint16_t kDestId = kBase + 0x04;       // W: Destination ID Register
inline constexpr uint16_t kIntStatus = kBase + 0x05;    // R: Interrupt Status (read clears the interrupt)
inline constexpr uint16_t kTimeout = kBase + 0x05;      // W: selection time-out value
inline constexpr uint16_t kSeqStep = kBase + 0x06;      // R: Sequence Step (bits 2-0)
inline constexpr uint16_t kSyncPeriod = kBase + 0x06;   // W: Synchronous Transfer Period
inline constexpr uint16_t kFifoFlags = kBase + 0x07;    // R: FIFO Flags (bits 4-0: bytes in the FIFO)
inline constexpr uint16_t kSyncOffset = kBase + 0x07;   // W: Synchronous Offset (7-4 REQ/ACK, 3-0 offset)
inline constexpr uint16_t kConfig1 = kBase + 0x08;
inline constexpr uint16_t kClockFactor = kBase + 0x09;  // W only
inline constexpr uint16_t kTest = kBase + 0x0A;         // W only, never accessed
inline constexpr uint16_t kConfig2 = kBase + 0x0B;
inline constexpr uint16_t kConfig3 = kBase + 0x0C;
inline constexpr uint16_t kConfig4 = kBase + 0x0D;
inline constexpr uint16_t kTcHighId = kBase + 0x0E;     // TC High/ID Register
inline constexpr uint16_t kFifoBottom = kBase + 0x0F;   // W only: a byte at the bottom of the FIFO

// Status Register bits.
inline constexpr uint8_t kStatInterrupt = 0x80;
inline constexpr uint8_t kStatBit6 = 0x40;
inline constexpr uint8_t kStatParityError = 0x20;
inline constexpr uint8_t kStatCountZero = 0x10;
inline constexpr uint8_t kStatValidGroup = 0x08;
inline constexpr uint8_t kStatPhaseMask = 0x07;

// Bus phases in Status bits 2-0 (MSG, C/D, I/O).
inline constexpr uint8_t kPhaseDataOut = 0;
inline constexpr uint8_t kPhaseDataIn = 1;
inline constexpr uint8_t kPhaseCommand = 2;
inline constexpr uint8_t kPhaseStatus = 3;
inline constexpr uint8_t kPhaseMsgOut = 6;
inline constexpr uint8_t kPhaseMsgIn = 7;

// Interrupt Status Register bits.
inline constexpr uint8_t kIntScsiReset = 0x80;
inline constexpr uint8_t kIntBit6 = 0x40;
inline constexpr uint8_t kIntDisconnect = 0x20;
inline constexpr uint8_t kIntBusService = 0x10;
inline constexpr uint8_t kIntFunctionComplete = 0x08;
inline constexpr uint8_t kIntReselected = 0x04;
inline constexpr uint8_t kIntSelectedAtn = 0x02;
inline constexpr uint8_t kIntSelected = 0x01;

inline constexpr uint8_t kSeqMask = 0x07;
inline constexpr int kFifoDepth = 16;  // bytes the FIFO holds

// Chip revision codes read back through TC High/ID: 0x11, 0x91 and 0xA2 run from a 40 MHz input clock;
// 0x11 and 0xA2 have the ESRB bit (the misaligned scatter read); 0x11 does fast SCSI.
inline constexpr uint8_t kRevision11 = 0x11;
inline constexpr uint8_t kRevision91 = 0x91;
inline constexpr uint8_t kRevisionA2 = 0xA2;
inline constexpr uint8_t kFifoCountMask = 0x1F;

// Configuration register bits.
inline constexpr uint8_t kCfg1IdMask = 0x07;
inline constexpr uint8_t kCfg1Parity = 0x10;
inline constexpr uint8_t kCfg2ReadId = 0x40;       // TC High/ID reads the revision code
inline constexpr uint8_t kCfg2Bit7 = 0x80;         // set by the odd-byte synchronous read
inline constexpr uint8_t kCfg3T8 = 0x01;           // threshold 8
inline constexpr uint8_t kCfg3Burst = 0x03;        // burst sets bits 1 and 0
inline constexpr uint8_t kCfg3Residual = 0x04;     // residual byte mode
inline constexpr uint8_t kCfg3FastClk = 0x08;      // 40 MHz input clock
inline constexpr uint8_t kCfg3FastScsi = 0x10;     // SRB: synchronous above 5.0 MB/s
inline constexpr uint8_t kCfg4Esrb = 0x01;
inline constexpr uint8_t kCfg4Tct = 0x02;
inline constexpr uint8_t kCfg4Ane = 0x04;          // active negation

// Command bytes (bit 7 is the DMA bit). No other byte is ever written to the Command Register.
inline constexpr uint8_t kDmaBit = 0x80;
inline constexpr uint8_t kCmdFlushFifo = 0x01;
inline constexpr uint8_t kCmdResetChip = 0x02;
inline constexpr uint8_t kCmdResetBus = 0x03;
inline constexpr uint8_t kCmdTransferInfo = 0x10;
inline constexpr uint8_t kCmdInitiatorComplete = 0x11;
inline constexpr uint8_t kCmdMessageAccepted = 0x12;
inline constexpr uint8_t kCmdSendMessage = 0x20;
inline constexpr uint8_t kCmdSendData = 0x22;
inline constexpr uint8_t kCmdDisconnectSequence = 0x23;
inline constexpr uint8_t kCmdTerminateSequence = 0x24;
inline constexpr uint8_t kCmdDisconnect = 0x27;
inline constexpr uint8_t kCmdReceiveMessage = 0x28;
inline constexpr uint8_t kCmdReselect = 0x40;
inline constexpr uint8_t kCmdSelect = 0x41;
inline constexpr uint8_t kCmdSelectAtn = 0x42;
inline constexpr uint8_t kCmdSelectAtnStop = 0x43;
inline constexpr uint8_t kCmdEnableSelection = 0x44;
inline constexpr uint8_t kCmdNopDma = 0x80;
inline constexpr uint8_t kCmdTransferInfoDma = 0x90;
inline constexpr uint8_t kCmdTransferPadDma = 0x98;
inline constexpr uint8_t kCmdSendDataDma = 0xA2;
inline constexpr uint8_t kCmdReceiveDataDma = 0xAA;
inline constexpr uint8_t kCmdSelectDma = 0xC1;
inline constexpr uint8_t kCmdSelectAtnDma = 0xC2;

}  // namespace qs4::reg

// AT DMA controller (second 8237), channel 5, and its page register.
namespace qs4::atdma {

inline constexpr uint16_t kCh5Address = 0xC4;   // base address (word address), low then high
inline constexpr uint16_t kCh5Count = 0xC6;     // base word count, low then high
inline constexpr uint16_t kRequest = 0xD2;
inline constexpr uint16_t kSingleMask = 0xD4;
inline constexpr uint16_t kMode = 0xD6;
inline constexpr uint16_t kClearFlipFlop = 0xD8;
inline constexpr uint16_t kCh5Page = 0x8B;

inline constexpr uint8_t kClearRequestCh5 = 0x01;
inline constexpr uint8_t kMaskCh5 = 0x05;
inline constexpr uint8_t kUnmaskCh5 = 0x01;
// Mode bytes: demand or single mode, write transfer (controller to memory) or read transfer.
inline constexpr uint8_t kModeDemandWrite = 0x05;
inline constexpr uint8_t kModeDemandRead = 0x09;
inline constexpr uint8_t kModeSingleWrite = 0x45;
inline constexpr uint8_t kModeSingleRead = 0x49;

}  // namespace qs4::atdma
