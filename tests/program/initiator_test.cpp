// The initiator phase primitives over a scripted chip: the bytes and commands of a selection, the
// programmed-I/O chunks and their checks, the Message In exchanges, and the refusal of data lengths the
// DMA buffer cannot hold.
#include <gtest/gtest.h>

#include <vector>

#include "tests/program/scsi_chip_script.h"

namespace qs4::testing {
namespace {

using namespace reg;
using Bytes = std::vector<uint8_t>;

// The low three Status bits hold the SCSI phase code: 0x81 is Data In, 0x80 Data Out, 0x87 Message
// In. Sequence step 4 with interrupt status 0x18 is what isr() takes as a finished selection, so
// these three differ just in the phase the target enters next.
const Irq kSelectedDataIn{.status = 0x81, .seq = 4, .intstat = 0x18};
const Irq kSelectedDataOut{.status = 0x80, .seq = 4, .intstat = 0x18};
const Irq kSelectedMsgIn{.status = 0x87, .seq = 4, .intstat = 0x18};
// 0x93 is the Status phase code 3 plus bit 4, the terminal count. isr(2) needs both, and rejects
// 0x83.
const Irq kDmaDone{.status = 0x93, .intstat = 0x10};
// The two FIFO bytes are the status byte and then the message byte; zero in both is reported as
// "good".
const Irq kGood{.status = 0x87, .intstat = 0x08, .bytes = {0x00, 0x00}};
const Irq kBusFree{.status = 0x80, .intstat = 0x20};
// Code 0 means the target still wants data. The FIFO count is spelled out because phase 20 fails
// when bytes are left over.
const Irq kChunkMore{.status = 0x80, .intstat = 0x10, .fifo = 0};  // phases 20 and 7
const Irq kChunkLast{.status = 0x83, .intstat = 0x10};             // phase 21
// The interrupt that answers Transfer Information in Message In: function complete, with the
// message waiting in the FIFO.
Irq message_byte(uint8_t m) { return {.status = 0x87, .intstat = 0x08, .bytes = {m}}; }

void put_cdb(ScriptedProgram& s, const Bytes& b) {
    // The CDB lives in the program's own memory, where select() picks it up, so it is poked there
    // byte by byte.
    for (size_t k = 0; k < b.size(); ++k) s.q.pokeb(s.q.cdb + int(k), b[k]);
}

// select() loads the FIFO, writes the command and returns without waiting. That is why no
// interrupt is scripted and the text stops before "complete".
TEST(Select, LoadsIdentifyAndCdbIntoTheFifoBeforeTheSelectCommand) {
    struct Case {
        char atn;
        Bytes fifo;
        Bytes commands;
        const char* text;
    } cases[] = {
        {'y', {0x80, 0x08, 0, 1, 0, 1, 0}, {kCmdFlushFifo, kCmdSelectAtn}, "\nSelection with ATN ... "},
        {'n', {0x08, 0, 1, 0, 1, 0}, {kCmdFlushFifo, kCmdSelect}, "\nSelection without ATN ... "},
    };
    for (const Case& c : cases) {
        ScriptedProgram s;
        s.q.parms.atn = c.atn;
        // A stale error is planted to show that select() clears it; isr() leaves an earlier error
        // set.
        s.q.scsi_error = 1;
        put_cdb(s, {0x08, 0, 1, 0, 1, 0});
        s.q.select(6);
        EXPECT_EQ(s.q.scsi_error, 0);
        EXPECT_EQ(s.chip.fifo_writes, c.fifo);
        EXPECT_EQ(s.commands(), c.commands);
        EXPECT_EQ(s.out(), c.text);
    }
}

TEST(DataDriver, ReadRunsSelectionDmaStatusAndDisconnect) {
    ScriptedProgram s;
    put_cdb(s, {0x08, 0, 1, 0, 1, 0});
    // One interrupt per step, in the order of the waits. An extra or dropped wait would put each
    // later interrupt under the wrong phase check.
    s.chip.script({kSelectedDataIn, kDmaDone, kGood, kBusFree});
    s.run([&] { s.q.DATA_DRIVER('r', 6, 512); });
    EXPECT_EQ(s.q.scsi_error, 0);
    EXPECT_EQ(s.q.pause_flag, 1);
    EXPECT_EQ(s.commands(), (Bytes{kCmdFlushFifo, kCmdSelectAtn, kCmdTransferInfoDma, kCmdNopDma, kCmdFlushFifo,
                                   kCmdInitiatorComplete, kCmdFlushFifo, kCmdMessageAccepted}));
    EXPECT_EQ(s.out(), "\nSelection with ATN ... complete\nData In ... complete\nStatus and Message ... good"
                       "\nDisconnected\n");
}

TEST(DataDriver, QuietWriteWithoutDmaGoesThroughTheFifo) {
    ScriptedProgram s;
    s.q.parms.detail = 'n';
    s.q.parms.DMA = 'n';
    // The fixed byte_count is what tells the last chunk from the others: 20 bytes go as 16 and 4,
    // so the first chunk is checked as "more" and the second as "last".
    s.q.byte_count = 20;
    s.chip.script({kSelectedDataOut, kChunkMore, kChunkLast, kGood, kBusFree});
    s.run([&] { s.q.DATA_DRIVER('w', 6, 20); });
    EXPECT_EQ(s.q.scsi_error, 0);
    EXPECT_EQ(s.out(), "");
    // Seven bytes belong to the selection: the Identify byte and the six CDB bytes.
    EXPECT_EQ(s.chip.fifo_writes.size(), 7u + 20u);
}

// The FIFO loads between Transfer Information commands.
std::vector<int> chunks(const ScriptedProgram& s) {
    std::vector<int> sizes;
    int n = 0;
    for (const PortAccess& a : s.host.port_log()) {
        if (!a.is_write) continue;
        if (a.port == kFifo) ++n;
        // The DMA form of the command is another value and closes no chunk. FIFO bytes of a
        // selection would be counted into the first chunk, so use this where nonDMA_xfer_data()
        // runs alone.
        if (a.port == kCommand && a.value == kCmdTransferInfo) {
            sizes.push_back(n);
            n = 0;
        }
    }
    return sizes;
}

TEST(NonDmaDataOut, SendsSixteenByteChunksAndChecksTheLastAgainstTheWholeLength) {
    struct Case {
        // count is what this call sends, byte_count the length of the whole data phase. When the
        // bytes sent reach byte_count the last check is phase 21, otherwise phase 7: 10 of 512
        // must still end in Data Out.
        uint16_t count;
        uint16_t byte_count;
        std::vector<Irq> irqs;
        std::vector<int> sizes;
    } cases[] = {
        {16, 16, {kChunkLast}, {16}},
        {17, 17, {kChunkMore, kChunkLast}, {16, 1}},
        {40, 40, {kChunkMore, kChunkMore, kChunkLast}, {16, 16, 8}},
        {0, 0, {kChunkLast}, {0}},      // an empty FIFO is still sent and checked (phase 21)
        {0, 512, {kChunkMore}, {0}},    // phase 7: the data phase goes on
        {10, 512, {kChunkMore}, {10}},  // the caller sends the rest itself
    };
    for (const Case& c : cases) {
        ScriptedProgram s;
        s.q.byte_count = c.byte_count;
        // Values start at 1 and rise, so a lost, repeated or swapped byte shows in the FIFO
        // comparison.
        for (int k = 0; k < c.count; ++k) s.q.pokeb(s.q.dmabyte + k, uint8_t(k + 1));
        s.chip.script(c.irqs);
        s.run([&] { s.q.nonDMA_xfer_data(s.q.dmabyte, c.count, 'w'); });
        SCOPED_TRACE(c.count);
        EXPECT_EQ(s.q.scsi_error, 0);
        EXPECT_EQ(chunks(s), c.sizes);
        // Each chunk waits for exactly one interrupt; a leftover would mean a skipped check.
        EXPECT_EQ(s.chip.irqs_left(), 0u);
        Bytes expected;
        for (int k = 0; k < c.count; ++k) expected.push_back(uint8_t(k + 1));
        EXPECT_EQ(s.chip.fifo_writes, expected);
    }
}

TEST(NonDmaDataOut, RefusesDataIn) {
    ScriptedProgram s;
    s.q.nonDMA_xfer_data(s.q.dmabyte, 16, 'r');
    EXPECT_EQ(s.out(), "\nERROR! non-DMA Data In not supported !");
    EXPECT_EQ(s.q.scsi_error, 1);
    // The direction is refused before the first port access, so the chip's state is untouched.
    EXPECT_TRUE(s.host.port_log().empty());
}

TEST(MessageIn, SaveDataPointersAndDisconnectThenDataAfterReselection) {
    ScriptedProgram s;
    // Selection ends in Message In, 0x02 is read and accepted, then 0x04 is read and accepted and
    // the bus goes free. The target reselects with ID bytes 41 and C0, whose bit 7 marks an
    // Identify, and the data phase, status and final disconnect follow as usual.
    s.chip.script({kSelectedMsgIn, message_byte(0x02), {.status = 0x87, .intstat = 0x10}, message_byte(0x04),
                   kBusFree, {.status = 0x87, .intstat = 0x0C, .bytes = {0x41, 0xC0}},
                   {.status = 0x80, .intstat = 0x10}, {.status = 0x93, .intstat = 0x10}, kGood, kBusFree});
    s.run([&] { s.q.DATA_DRIVER('w', 6, 512); });
    EXPECT_EQ(s.q.scsi_error, 0);
    EXPECT_EQ(s.commands(),
              (Bytes{kCmdFlushFifo, kCmdSelectAtn, kCmdTransferInfo, kCmdMessageAccepted, kCmdTransferInfo,
                     kCmdMessageAccepted, kCmdEnableSelection, kCmdMessageAccepted, kCmdTransferInfoDma, kCmdNopDma,
                     kCmdFlushFifo, kCmdInitiatorComplete, kCmdFlushFifo, kCmdMessageAccepted}));
    EXPECT_EQ(s.q.abs_adrs, s.q.dmabyte.physical()) << "the data phase starts again at the buffer";
    EXPECT_EQ(s.out(), "\nSelection with ATN ... complete"
                       "\nMessage In ... complete ... Save Data Pointers\nclear ACK ...message accepted"
                       "\nMessage In ... complete ... Disconnect Message\nDisconnected\n"
                       "\nReSelected by device 41  ID Message = C0\nfunction complete"
                       "\nData Out ... complete\nStatus and Message ... good\nDisconnected\n");
}

TEST(MessageIn, UnsupportedMessageEndsTheCommandWithoutAcceptingIt) {
    ScriptedProgram s;
    s.q.parms.detail = 'n';
    s.chip.script({kSelectedMsgIn, message_byte(0x07)});
    s.run([&] { s.q.DATA_DRIVER('r', 6, 512); });
    EXPECT_EQ(s.q.scsi_error, 1);
    EXPECT_EQ(s.out(), " ... received unsupported message = 07 hex");
    // Ending on Transfer Information shows that Message Accepted was not sent for 0x07.
    EXPECT_EQ(s.commands().back(), kCmdTransferInfo);
}

TEST(MessageIn, FailedReselectionDoesNotWaitForTheDataPhase) {
    ScriptedProgram s;
    s.q.parms.detail = 'n';
    // The second ID byte is 0x00, without bit 7, so reselection fails. The last interrupt would
    // satisfy the Data In check and is there to catch a wait that should not happen.
    s.chip.script({message_byte(0x04), kBusFree, {.status = 0x87, .intstat = 0x0C, .bytes = {0x41, 0x00}},
                   {.status = 0x81, .intstat = 0x10}});
    s.run([&] { s.q.Message_In('r'); });
    EXPECT_EQ(s.q.scsi_error, 1);
    // The Data In interrupt is still queued.
    EXPECT_EQ(s.chip.irqs_left(), 1u);
    EXPECT_EQ(s.commands().back(), kCmdEnableSelection);
}

TEST(DataDriver, RefusesLengthsTheBufferCannotHoldBeforeSelecting) {
    // The two values just outside the accepted range of 1 to 16384. Both texts appear although
    // detail is 'n'.
    const std::pair<uint16_t, const char*> cases[] = {
        {0, "\nTransfer length 0 bytes: command not sent"},
        {16385, "\nTransfer length 16385 bytes is more than the 16384-byte buffer: command not sent"},
    };
    for (auto [len, text] : cases) {
        ScriptedProgram s;
        s.q.parms.detail = 'n';
        s.run([&] { s.q.DATA_DRIVER('r', 6, len); });
        EXPECT_EQ(s.out(), text);
        EXPECT_TRUE(s.host.port_log().empty());
        EXPECT_EQ(s.q.pause_flag, 1);
        EXPECT_EQ(s.q.scsi_error, 1) << "a command refused has failed, as one whose step failed";
    }
}

}  // namespace
}  // namespace qs4::testing
