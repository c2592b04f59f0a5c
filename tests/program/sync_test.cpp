// Synchronous negotiation over a scripted chip: the request as sent, the reply taken byte by byte, the
// conversion of the agreed period into clock cycles for both input clocks, the range checks, Message
// Reject, and the closing Test Unit Ready made of Transfer Pad bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/program/scsi_chip_script.h"

namespace qs4::testing {
namespace {

using namespace reg;
using Bytes = std::vector<uint8_t>;

// The chip's side of a negotiation: the selection stops in Message Out, the request goes out, and the
// target's reply comes one byte per Transfer Information, each acknowledged. `then_phase` is where the
// target goes after the last byte.
std::vector<Irq> negotiation(const Bytes& reply, uint8_t then_phase) {
    std::vector<Irq> irqs{{.status = 0x86, .seq = 1, .intstat = 0x18}, {.status = 0x87, .intstat = 0x10, .fifo = 0}};
    for (size_t k = 0; k < reply.size(); ++k) {
        irqs.push_back({.status = 0x87, .intstat = 0x08, .bytes = {reply[k]}});
        const bool last = k + 1 == reply.size();
        irqs.push_back({.status = uint8_t(0x80 | (last ? then_phase : kPhaseMsgIn)), .intstat = 0x10});
    }
    return irqs;
}
// The Test Unit Ready that follows in Command phase.
const std::vector<Irq> kPaddedTur{{.status = 0x83, .intstat = 0x10},
                                  {.status = 0x87, .intstat = 0x08, .bytes = {0x00, 0x00}},
                                  {.status = 0x80, .intstat = 0x20}};

struct SyncProgram : ScriptedProgram {
    SyncProgram(char fastclk, bool verbose) {
        q.parms.FASTclk = fastclk;
        q.parms.detail = verbose ? 'y' : 'n';
        q.parms.FAST_SCSI = 'n';
        q.parms.sync_offset = 0;
        q.parms.sync_period = 0;
    }
};

TEST(SyncNego, SendsIdentifyAndTheRequestedPeriodFactor) {
    const std::pair<uint16_t, uint8_t> cases[] = {{200, 0x32}, {125, 0x1F}, {100, 0x19}};
    for (auto [period, factor] : cases) {
        SyncProgram s('n', false);
        s.run([&] { s.q.sync_nego(period, 8); });  // the selection never ends: nothing scripted
        EXPECT_EQ(s.chip.fifo_writes, (Bytes{0x80, 0x01, 0x03, 0x01, factor, 0x08}));
        EXPECT_EQ(s.commands(), (Bytes{kCmdFlushFifo, kCmdSelectAtnStop}));
        EXPECT_EQ(s.q.pause_flag, 1);
    }
}

struct Conversion {
    char fastclk;
    uint8_t factor;
    uint8_t offset;
    bool ok;
    uint32_t period_reg;
    char fast_scsi;
};

TEST(SyncNego, AgreedPeriodBecomesClockCyclesOrIsRefused) {
    const Conversion cases[] = {
        {'y', 0x19, 8, true, 4, 'y'},  {'y', 0x1F, 8, true, 5, 'y'},   {'y', 0x25, 8, true, 6, 'y'},
        {'y', 0x31, 8, true, 8, 'y'},  {'y', 0x32, 8, true, 8, 'n'},   {'y', 0x3E, 8, true, 10, 'n'},
        {'y', 0x4B, 8, true, 12, 'n'}, {'y', 0x64, 8, true, 16, 'n'},  {'y', 0xC5, 8, true, 0, 'n'},
        {'y', 0xFF, 8, true, 9, 'n'},  {'y', 0x18, 8, false, 0, 'n'},  {'n', 0x32, 0, true, 5, 'n'},
        {'n', 0x3E, 8, true, 6, 'n'},  {'n', 0x4B, 8, true, 7, 'n'},   {'n', 0x64, 8, true, 10, 'n'},
        {'n', 0xC5, 8, true, 19, 'n'}, {'n', 0x31, 8, false, 0, 'n'},  {'y', 0x32, 15, true, 8, 'n'},
    };
    for (const Conversion& c : cases) {
        SyncProgram s(c.fastclk, false);
        s.chip.script(negotiation({0x01, 0x03, 0x01, c.factor, c.offset}, kPhaseCommand));
        if (c.ok) s.chip.script(kPaddedTur);
        s.run([&] { s.q.sync_nego(200, 8); });
        SCOPED_TRACE(::testing::Message() << c.fastclk << " factor " << int(c.factor));
        EXPECT_EQ(s.q.scsi_error, c.ok ? 0 : 1);
        EXPECT_EQ(s.q.parms.sync_offset, c.offset) << "the offset is stored before the period is tested";
        EXPECT_EQ(s.q.parms.FAST_SCSI, uint32_t(c.fast_scsi));
        if (c.ok) {
            EXPECT_EQ(s.q.parms.sync_period, c.period_reg);
            EXPECT_EQ(s.chip.irqs_left(), 0u) << "the Test Unit Ready ran to the disconnect";
        } else {
            EXPECT_EQ(s.q.parms.sync_period, 0u);
            EXPECT_EQ(s.out(), std::string("\nERROR! Synchronous Period too small") +
                                   (c.fastclk == 'n' ? "\n  200ns is the smallest permisible period with a 25MHz clock"
                                                     : "\n  100ns minimum with a 40MHz clock") +
                                   "\n  period = " + std::to_string(c.factor * 4) + " ns");
        }
    }
}

TEST(SyncNego, VerboseSuccessShowsTheReplyTheRegistersAndThePaddedTestUnitReady) {
    SyncProgram s('n', true);
    s.chip.script(negotiation({0x01, 0x03, 0x01, 0x32, 0x08}, kPhaseCommand));
    s.chip.script(kPaddedTur);
    s.run([&] { s.q.sync_nego(200, 8); });
    EXPECT_EQ(s.q.scsi_error, 0);
    EXPECT_EQ(s.out(), "\n\nSelect with ATN and stop ... complete\nSDTR message ... sent\nMessage in ... "
                       "01h 03h 01h 32h 08h \n  SDTR message received  03 01 32 08"
                       "\n  Period: 200nS   Offset: 8\n  Synchronous Transfer Period Register set to: 5"
                       "\n  Synchronous Offset Register set to: 8\n"
                       "\n\nTest Unit Ready\n\nCommand Out ... complete\nStatus and Message ... good\nDisconnected\n");
    const Bytes all = s.commands();
    const Bytes tail(all.end() - 8, all.end());
    EXPECT_EQ(tail, (Bytes{kCmdMessageAccepted, kCmdFlushFifo, kCmdTransferPadDma, kCmdFlushFifo,
                           kCmdInitiatorComplete, kCmdNopDma, kCmdFlushFifo, kCmdMessageAccepted}));
}

// Offsets the four-bit offset field cannot hold are refused (16 would load offset 0 and a changed
// REQ/ACK timing nibble).
TEST(SyncNego, OffsetAboveFifteenIsRefusedAndNothingLoaded) {
    for (uint8_t offset : {16, 17, 0xFF}) {
        SyncProgram s('y', false);
        s.chip.script(negotiation({0x01, 0x03, 0x01, 0x32, offset}, kPhaseCommand));
        s.run([&] { s.q.sync_nego(200, 8); });
        EXPECT_EQ(s.out(), "\n  ERROR!  Synchronous Offset out of range");
        EXPECT_EQ(s.q.scsi_error, 1);
        EXPECT_EQ(s.q.parms.sync_offset, 0u);
        EXPECT_EQ(s.chip.irqs_left(), 0u);
    }
}

TEST(SyncNego, OtherRepliesRejectOrChangeNothing) {
    struct Case {
        Bytes reply;
        uint8_t error;
    } cases[] = {
        {{0x07}, 1},                          // Message Reject: silent outside verbose mode
        {{0x07, 0x01, 0x03}, 1},
        {{0x02}, 0},                          // anything else leaves the record alone
        {{0x01, 0x03, 0x02, 0x32, 0x08}, 0},  // an extended message that is not SDTR
    };
    for (const Case& c : cases) {
        SyncProgram s('y', false);
        s.chip.script(negotiation(c.reply, kPhaseStatus));
        s.run([&] { s.q.sync_nego(200, 8); });
        EXPECT_EQ(s.q.scsi_error, c.error);
        EXPECT_EQ(s.out(), "");
        EXPECT_EQ(s.q.parms.sync_offset, 0u);
    }
}

TEST(SyncNego, NoTestUnitReadyWhenTheTargetDoesNotAskForACommand) {
    SyncProgram s('y', false);
    s.chip.script(negotiation({0x01, 0x03, 0x01, 0x32, 0x08}, kPhaseStatus));
    s.run([&] { s.q.sync_nego(200, 8); });
    EXPECT_EQ(s.q.scsi_error, 0);
    EXPECT_EQ(s.q.parms.sync_offset, 8u);
    EXPECT_EQ(s.commands().back(), kCmdMessageAccepted);
}

TEST(SyncNego, ShortReplyIsNotCompletedByBytesOfAnEarlierOne) {
    SyncProgram s('y', false);
    const uint8_t earlier[5] = {0x01, 0x03, 0x01, 0x19, 0x0F};
    std::copy(earlier, earlier + 5, s.q.SDTR_in);
    s.chip.script(negotiation({0x01}, kPhaseStatus));
    s.run([&] { s.q.sync_nego(200, 8); });
    EXPECT_EQ(s.q.scsi_error, 0);
    EXPECT_EQ(s.q.parms.sync_offset, 0u);
    EXPECT_EQ(s.q.parms.sync_period, 0u);
}

TEST(SyncNego, FifoCountAboveSixteenDoesNotOverrunTheReplyBuffer) {
    SyncProgram s('y', false);
    s.q.RCB = 0x11;
    std::vector<Irq> irqs = negotiation({0x01, 0x03, 0x01, 0x32, 0x08}, kPhaseStatus);
    irqs.back().fifo = 0x1F;  // a FIFO Flags fault: 31 bytes claimed
    s.chip.script(irqs);
    s.run([&] { s.q.sync_nego(200, 8); });
    EXPECT_EQ(s.q.RCB, 0x11);
    EXPECT_EQ(s.q.SDTR_in[4], 0x08);
    EXPECT_EQ(s.q.parms.sync_offset, 8u);
}

// A reply byte that fails its check is acknowledged all the same, and the exchange ends with the
// chip's next interrupt: here the illegal-command interrupt for a Message Accepted on a free bus.
TEST(SyncNego, FailedReplyCheckIsAcknowledgedAndEndsTheExchange) {
    SyncProgram s('y', false);
    std::vector<Irq> irqs = negotiation({0x01, 0x03, 0x01, 0x32, 0x08}, kPhaseCommand);
    irqs[2] = {.status = 0x80, .intstat = 0x20};  // the target went away instead of sending its reply
    irqs.resize(3);
    irqs.push_back({.status = 0xC0, .intstat = 0x40});
    s.chip.script(irqs);
    s.run([&] { s.q.sync_nego(200, 8); });
    EXPECT_EQ(s.q.scsi_error, 1);
    EXPECT_FALSE(s.ended_waiting);
    EXPECT_EQ(s.chip.irqs_left(), 0u);
    EXPECT_EQ(s.q.intstat, 0x40);
    EXPECT_EQ(s.commands().back(), kCmdMessageAccepted);
    EXPECT_EQ(s.q.parms.sync_offset, 0u);
}

}  // namespace
}  // namespace qs4::testing
