// DMA CDB, odd-byte and misaligned scatter transfers over a scripted chip: the CDB placed for the DMA
// selection, which bytes go through the FIFO and which by DMA, the offsets they land at, the
// configuration bits of the synchronous cases, and the refusals before anything is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/program/scsi_chip_script.h"

namespace qs4::testing {
namespace {

using namespace reg;
using Bytes = std::vector<uint8_t>;

// Low status bits 7 are Message In; the two bytes are what the program finds in the FIFO, status
// 00 and then message 00, Command Complete.
const Irq kGood{.status = 0x87, .intstat = 0x08, .bytes = {0x00, 0x00}};
// The disconnect interrupt. It closes each script here that runs a command to its end.
const Irq kBusFree{.status = 0x80, .intstat = 0x20};

// Returns the values written to one port, oldest first. A register loaded several times gives
// several entries, so callers either take the first or compare the whole sequence; an empty result
// proves the port was never written.
Bytes writes_to(const ScriptedProgram& s, uint16_t port) {
    Bytes b;
    for (const PortAccess& a : s.host.port_log())
        if (a.is_write && a.port == port) b.push_back(a.value);
    return b;
}
Bytes memory(ScriptedProgram& s, FarPtr p, int n) {
    Bytes b;
    for (int k = 0; k < n; ++k) b.push_back(s.q.peekb(p + k));
    return b;
}

// With ATN an identify byte, 80, precedes the six CDB bytes, which makes 7 bytes; without ATN the
// CDB stands alone. The opcode follows the direction, 08 for read and 0A for write.
TEST(DmaCdb, PlacesTheCdbForTheDmaSelection) {
    struct Case {
        char atn;
        char rw;
        Irq selected;
        Bytes cdb;
        uint8_t select_cmd;
    } cases[] = {
        {'y', 'r', {.status = 0x91, .seq = 4, .intstat = 0x18}, {0x80, 0x08, 0x12, 0x34, 0x56, 0x01, 0x9A},
         kCmdSelectAtnDma},
        {'n', 'w', {.status = 0x90, .seq = 4, .intstat = 0x18, .count = 0}, {0x0A, 0x12, 0x34, 0x56, 0x01, 0x9A},
         kCmdSelectDma},
    };
    for (const Case& c : cases) {
        ScriptedProgram s;
        s.q.parms.atn = c.atn;
        // The selection ends in the data phase (low status bits 1 for in, 0 for out) and the data
        // transfer in phase 3, Status. The status and message bytes and the disconnect follow.
        s.chip.script({c.selected, {.status = 0x93, .intstat = 0x10}, kGood, kBusFree});
        s.run([&] { s.q.DMA_CDB(c.rw); });
        EXPECT_EQ(s.q.scsi_error, 0);
        EXPECT_EQ(memory(s, s.q.cdb, int(c.cdb.size())), c.cdb);
        // Both cases give 3, as 7 / 2 rounds down. The AT's DMA controller makes one transfer more
        // than its count, so 3 stands for four words, 8 bytes, enough for either length. The data
        // phase loads the same counters later, hence the look at the first write.
        const uint8_t n = uint8_t(c.cdb.size());
        // Channel 5 gets n / 2 words for the CDB; the chip's counter gets n.
        EXPECT_EQ(writes_to(s, atdma::kCh5Count).at(0), n / 2);
        EXPECT_EQ(writes_to(s, kTcLow).at(0), n);
        EXPECT_EQ(s.commands().at(0), c.select_cmd);
        EXPECT_EQ(s.commands().at(1), kCmdTransferInfoDma);
        EXPECT_EQ(s.q.abs_adrs, s.q.dmabyte.physical()) << "the data phase uses the buffer";
    }
}

// The empty port log shows that the length is tested before any register is touched, while the
// error is still reported through scsi_error.
TEST(DmaCdb, RefusesAZeroLength) {
    ScriptedProgram s;
    s.q.byte_count = 0;
    s.q.DMA_CDB('r');
    EXPECT_EQ(s.out(), "\nTransfer length 0 bytes: command not sent");
    EXPECT_TRUE(s.host.port_log().empty());
    EXPECT_EQ(s.q.scsi_error, 1);
}

// Fills offsets 0 to 512, one byte more than a block, because the odd-byte transfer starts at
// offset 1. The CDB is placed by hand since odd_byte is called directly. The read tests keep this
// write CDB too: the script, not the opcode, sets their bus phase.
struct OddProgram : ScriptedProgram {
    OddProgram() {
        for (int k = 0; k <= 512; ++k) q.pokeb(q.dmabyte + k, uint8_t(k * 7));
        const uint8_t write6[6] = {0x0A, 0x00, 0x01, 0x00, 0x01, 0x00};
        for (int k = 0; k < 6; ++k) q.pokeb(q.cdb + k, write6[k]);
    }
};

// The 512 bytes split as 1 + 510 + 1. Offset 1 goes through the FIFO, offsets 2 to 511 by DMA, and
// offset 512 through the FIFO again.
TEST(OddByte, WriteSendsTheOddBytesThroughTheFifoAndTheMiddleByDma) {
    OddProgram s;
    s.chip.script({{.status = 0x80, .seq = 4, .intstat = 0x18}, {.status = 0x80, .intstat = 0x10},
                   {.status = 0x90, .intstat = 0x10}, {.status = 0x83, .intstat = 0x10}, kGood, kBusFree});
    s.run([&] { s.q.odd_byte('w', 6); });
    EXPECT_EQ(s.q.scsi_error, 0);
    // Identify, six CDB bytes, then the two odd data bytes: 07 from offset 1, and 00 from offset
    // 512, since 512 * 7 = 3584 = 0E00h keeps its low byte.
    EXPECT_EQ(s.chip.fifo_writes, (Bytes{0x80, 0x0A, 0, 1, 0, 1, 0, uint8_t(1 * 7), uint8_t(512 * 7)}));
    // A 16-bit DMA channel moves words at even addresses, so the DMA part has to begin at offset 2
    // and not at 1.
    EXPECT_EQ(s.q.abs_adrs, s.q.dmabyte.physical() + 2);
    EXPECT_EQ(writes_to(s, kTcLow), (Bytes{0xFE, 0x01}));  // 510 for the middle, then 1 for the last byte
    EXPECT_EQ(writes_to(s, kConfig3), Bytes{}) << "no residual mode for writes";
    EXPECT_EQ(s.out(), "\nSelection with ATN ... complete\nData Out ... complete, first byte"
                       "\nData Out ... complete, DMA 510 bytes\nData Out ... complete, last byte"
                       "\nStatus and Message ... good\nDisconnected\n");
}

TEST(OddByte, WriteWithoutDmaSendsTheMiddleInChunks) {
    OddProgram s;
    s.q.parms.DMA = 'n';
    s.q.parms.sync_offset = 8;  // writes take no special synchronous case
    std::vector<Irq> irqs{{.status = 0x80, .seq = 4, .intstat = 0x18}, {.status = 0x80, .intstat = 0x10}};
    // The middle goes out in FIFO loads of 16 bytes: 31 * 16 = 496, which leaves 14 of the 510 for
    // the last chunk. Each load needs an interrupt of its own in the script.
    for (int k = 0; k < 31; ++k) irqs.push_back({.status = 0x80, .intstat = 0x10, .fifo = 0});
    irqs.push_back({.status = 0x80, .intstat = 0x10});  // the 14-byte chunk: phase 7, the data go on
    irqs.push_back({.status = 0x83, .intstat = 0x10});
    irqs.push_back(kGood);
    irqs.push_back(kBusFree);
    s.chip.script(irqs);
    s.run([&] { s.q.odd_byte('w', 6); });
    EXPECT_EQ(s.q.scsi_error, 0);
    // Identify and CDB, first byte, middle, last byte: 519 writes, so no data byte bypasses the
    // FIFO when DMA is off.
    EXPECT_EQ(s.chip.fifo_writes.size(), 7u + 1u + 510u + 1u);
    EXPECT_EQ(writes_to(s, kConfig2), Bytes{});
}

TEST(OddByte, AsynchronousReadFillsOffsetsOneToByteCount) {
    OddProgram s;
    s.q.parms.detail = 'n';
    // A marker at offset 0, which the read must leave alone; data landing one byte too low would
    // overwrite it.
    s.q.pokeb(s.q.dmabyte, 0x5A);
    s.chip.script({{.status = 0x81, .seq = 4, .intstat = 0x18}, {.status = 0x81, .intstat = 0x10, .bytes = {0xA1}},
                   {.status = 0x91, .intstat = 0x10}, {.status = 0x93, .intstat = 0x10, .bytes = {0xB2}}, kGood,
                   kBusFree});
    s.run([&] { s.q.odd_byte('r', 6); });
    EXPECT_EQ(s.q.scsi_error, 0);
    EXPECT_EQ(s.q.peekb(s.q.dmabyte), 0x5A);
    EXPECT_EQ(s.q.peekb(s.q.dmabyte + 1), 0xA1);
    EXPECT_EQ(s.q.peekb(s.q.dmabyte + 512), 0xB2);
    EXPECT_EQ(s.q.abs_adrs, s.q.dmabyte.physical() + 2);
}

// With a synchronous offset set, the read is a single DMA transfer instead of three parts. One
// filler byte goes in at the bottom of the FIFO to shift the data to the odd offset, so the
// counter is 512 + 1, and the final byte is fetched from the FIFO.
TEST(OddByte, SynchronousReadUsesFifoBottomAndResidualMode) {
    OddProgram s;
    s.q.parms.detail = 'n';
    s.q.parms.sync_offset = 8;
    s.q.config2_image = 0x00;
    s.q.config3_image = 0x08;
    s.chip.script({{.status = 0x81, .seq = 4, .intstat = 0x18},
                   {.status = 0x83, .intstat = 0x10, .fifo = 1, .count = 1, .bytes = {0xC3}}, kGood, kBusFree});
    s.run([&] { s.q.odd_byte('r', 6); });
    EXPECT_EQ(s.q.scsi_error, 0);
    EXPECT_EQ(writes_to(s, kConfig2), Bytes{0x80});
    // The residual bit 04 is added to the image value 08 for this transfer, giving 0C.
    EXPECT_EQ(writes_to(s, kConfig3), Bytes{0x0C});
    EXPECT_EQ(s.q.config3_image, 0x08) << "the image keeps its value";
    EXPECT_EQ(writes_to(s, kFifoBottom), Bytes{0x00});
    EXPECT_EQ(writes_to(s, kTcLow), Bytes{0x01});  // 513 = 0x0201
    EXPECT_EQ(writes_to(s, kTcMid), Bytes{0x02});
    EXPECT_EQ(s.out(), "complete\nData In ... complete, last byte = C3");
}

TEST(OddByte, RefusesLengthsWithoutAnEvenMiddlePart) {
    // Taking off the first and last byte must leave a non-empty, even middle: 2 leaves nothing and
    // 3 and 511 leave an odd count, while 4, the smallest accepted, leaves 2. The synchronous
    // setting shows that the check also guards the single-transfer path.
    for (uint16_t len : {0, 2, 3, 511, 16386}) {  // 16386: offset 16386 lies past the buffer
        OddProgram s;
        s.q.byte_count = len;
        s.q.parms.sync_offset = 8;
        s.q.odd_byte('r', 6);
        // The line ends: the automatic test's reason follows without a line break of its own.
        EXPECT_EQ(s.out(), "\nOdd-byte length " + std::to_string(len) + " refused: even, 4 to 16384 bytes\n");
        EXPECT_TRUE(s.host.port_log().empty()) << len;
        EXPECT_EQ(s.q.pause_flag, 1);
        EXPECT_EQ(s.q.scsi_error, 1);
    }
}

struct ScatterCase {
    uint32_t blkcount, blksize, offset;
    uint8_t rcb;
    std::string text;
    uint8_t test_error;
};

// Block count is checked first, then the chip revision, and a wrong revision ends the checks: the
// fourth case never reports its bad block size or offset. A bad count alone sets test_error to 1,
// a zero synchronous offset raises it to 2, and a wrong revision by itself leaves it at 0.
TEST(Esrb, PreconditionsAreReportedAndNothingIsSent) {
    const std::string hint = "\n  make corrections in (s)etup menu";
    const std::string nego = ", then (e)xecute a SCSI command\n  for Synchronous Negotiation\n";
    const std::string rev = "\n  ERROR! wrong version of chip.  RCB = 91,\n         ESRB only exists in versions 11 and A2";
    const ScatterCase cases[] = {
        {2, 512, 8, 0x11, "\n  ERROR! block count = 2; must be 3." + hint, 1},
        {3, 512, 0, 0x11, "\n  ERROR! synchronous offset = 0; must be synchronous (1-15)" + hint + nego, 2},
        {3, 512, 8, 0x91, rev, 0},
        {2, 1024, 0, 0x91, "\n  ERROR! block count = 2; must be 3." + rev, 1},
        {2, 1024, 0, 0xA2,
         "\n  ERROR! block count = 2; must be 3.\n  ERROR! block size = 1024; must be 512."
         "\n  ERROR! synchronous offset = 0; must be synchronous (1-15)" + hint + nego,
         2},
    };
    for (const ScatterCase& c : cases) {
        ScriptedProgram s;
        s.q.parms.detail = 'n';
        s.q.parms.blkcount = c.blkcount;
        s.q.parms.blksize = c.blksize;
        s.q.parms.sync_offset = c.offset;
        s.q.RCB = c.rcb;
        s.q.esrb();
        EXPECT_EQ(s.out(), c.text);
        EXPECT_EQ(s.q.test_error, c.test_error);
        EXPECT_EQ(s.q.scsi_error, 0) << "no step failed: no bus reset, no recovery";
        EXPECT_EQ(s.q.pause_flag, 1);
        EXPECT_TRUE(s.host.port_log().empty());
    }
}

// Each of the three blocks takes a first byte from the FIFO, a middle by DMA and a last byte from
// the FIFO. Two interrupts per block suffice, as the last byte is left over from the transfer that
// moves the middle.
TEST(Esrb, NinePiecesLandAtTheirOffsets) {
    ScriptedProgram s;
    s.q.parms.blkcount = 3;
    s.q.parms.sync_offset = 8;
    s.q.RCB = 0xA2;
    s.q.config3_image = 0x08;
    s.q.config4_image = 0x04;
    std::vector<Irq> irqs{{.status = 0x81, .seq = 4, .intstat = 0x18}};
    const uint8_t firsts[3] = {0x11, 0x22, 0x33}, lasts[3] = {0x44, 0x55, 0x66};
    for (int b = 0; b < 3; ++b) {
        irqs.push_back({.status = 0x81, .intstat = 0x10, .count = 1, .bytes = {firsts[b]}});
        // The target stays in Data In (1) between blocks and moves to Status (3) after the third.
        irqs.push_back({.status = uint8_t(b < 2 ? 0x81 : 0x83), .intstat = 0x10, .count = 1, .bytes = {lasts[b]}});
    }
    irqs.push_back(kGood);
    irqs.push_back(kBusFree);
    s.chip.script(irqs);
    s.run([&] { s.q.esrb(); });
    EXPECT_EQ(s.q.scsi_error, 0);
    EXPECT_EQ(memory(s, s.q.cdb, 6), (Bytes{0x08, 0x00, 0x01, 0x00, 0x03, 0x00}));
    // Block b, from 0, starts at offset 512 * b + 1, so its last byte belongs at 512 * (b + 1):
    // 512, then 1024. The third block's last byte is stored at offset 0 instead of 1536.
    const std::pair<int, uint8_t> landed[] = {{1, 0x11}, {512, 0x44}, {513, 0x22}, {1024, 0x55}, {1025, 0x33}, {0, 0x66}};
    for (auto [at, v] : landed) EXPECT_EQ(s.q.peekb(s.q.dmabyte + at), v) << at;
    EXPECT_EQ(writes_to(s, kConfig4), Bytes{0x05});
    EXPECT_EQ(writes_to(s, kConfig3), Bytes{0x0C});
    // Read with the low bytes below, the counter is loaded with 1 and then 01FFh = 511 for each
    // block, 512 in total.
    EXPECT_EQ(writes_to(s, kTcMid), (Bytes{0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(writes_to(s, kTcLow), (Bytes{1, 0xFF, 1, 0xFF, 1, 0xFF}));
    // The third block's DMA part starts at 2 * 512 + 2 = 1026, again an even offset.
    EXPECT_EQ(s.q.abs_adrs, s.q.dmabyte.physical() + 1026);
    EXPECT_EQ(s.out(), "\nMisaligned scatter/gather test\nSelection with ATN ... complete"
                       "\nData In, byte 1 ......... complete\nData In, byte 2-511 ..... complete"
                       "\nData In, byte 512 ....... complete"
                       "\nData In, byte 513 ....... complete\nData In, byte 514-1023 ... complete"
                       "\nData In, byte 1024 ....... complete"
                       "\nData In, byte 1025 ....... complete\nData In, byte 1025-1534 ... complete"
                       "\nData In; byte 1536 ........ complete"
                       "\nStatus and Message ... good\nDisconnected\n");
}

// The rejected x is echoed and the question repeated. The capital W is echoed as typed but stored
// in lower case.
TEST(Entries, ReadOrWriteIsAskedUntilTheAnswerFits) {
    ScriptedProgram s;
    s.q.parms.detail = 'n';
    s.host.keys("xW");
    s.run([&] { s.q.entry_dma_cdb(); });  // the selection then waits for ever: nothing scripted
    EXPECT_EQ(s.out(), "\nread or write ? x\nread or write ? W");
    EXPECT_EQ(s.q.looprw, 'w');
    EXPECT_EQ(s.commands().back(), kCmdSelectAtnDma);
}

// A six-byte CDB has one byte for the block count, so 12Ch (300) goes in as its low byte, 2C.
TEST(Entries, OddByteEntryWritesTheSixByteCdb) {
    ScriptedProgram s;
    s.q.parms.detail = 'n';
    s.q.parms.blkcount = 0x12C;
    s.host.keys("r");
    s.run([&] { s.q.entry_odd_byte(); });
    EXPECT_EQ(s.out(), "\nOdd-byte and Misaligned Boundry test\n\nread or write ? r");
    EXPECT_EQ(memory(s, s.q.cdb, 6), (Bytes{0x08, 0x00, 0x01, 0x00, 0x2C, 0x00}));
}

}  // namespace
}  // namespace qs4::testing
