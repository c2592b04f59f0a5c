// Start-up, register loading and channel 5 programming: the exact port writes, in order, and the
// values the program derives from the setup record and the chip revision.
#include <gtest/gtest.h>

#include <vector>

#include "program/qs4.h"
#include "controller/regs.h"
#include "host/test_host.h"
#include "tests/program/fake_platform.h"

namespace {

using qs4::PortAccess;
namespace reg = qs4::reg;
namespace atdma = qs4::atdma;

// Expected log entries are written as W(port, value) for a write and R(port, value) for a read, so
// a whole sequence can be compared with the recorded port log in one step.
PortAccess W(uint16_t port, uint8_t value) { return PortAccess{true, port, value}; }
PortAccess R(uint16_t port, uint8_t value) { return PortAccess{false, port, value}; }

// The program over a scripted register file that reports chip revision `rcb`.
struct Program {
    // The revision is scripted here because init() reads it back from TC High/ID; a test must
    // therefore choose it before start-up.
    explicit Program(uint8_t rcb = 0x00) : host(platform), q(host) {
        platform.script_reads(reg::kTcHighId, {rcb});
    }
    // Declaration order matters: host is built on platform and q on host, and C++ initialises
    // members in the order they are declared.
    qs4::testing::FakePlatform platform;
    qs4::TestHost host;
    qs4::Qs4 q;
};

// Compares the complete log, so an extra, missing or reordered access fails. The register bytes
// come from the defaults: timeout 153 is 0x99, and 512 bytes is 0x0200, sent as 0x00 then 0x02.
// The channel counts words, so the same 512 bytes appear there as 0x0100.
TEST(Init, ResetsReadsRevisionLoadsRegistersAndProgramsChannelInOrder) {
    Program p(0x42);  // a revision the program does not know
    p.q.init();
    const std::vector<PortAccess> expected{
        // Reset Chip, then the DMA NOP that must follow it.
        W(reg::kCommand, 0x02), W(reg::kCommand, 0x80),
        // Revision code through TC High/ID while Configuration 2 bit 6 is set.
        W(reg::kConfig2, 0x40), W(reg::kCommand, 0x80), R(reg::kTcHighId, 0x42), W(reg::kConfig2, 0x00),
        // load_regs with the defaults.
        W(0x109, 0x00), W(0x105, 0x99), W(0x100, 0x00), W(0x101, 0x02), W(0x104, 0x00), W(0x106, 0x05),
        W(0x107, 0x00), W(0x108, 0x06), W(0x10B, 0x00), W(0x10D, 0x00),
        // Channel 5 for 512 bytes from 2000:0000, memory to controller, single mode.
        W(0xD2, 0x01), W(0xD4, 0x05), W(0xD8, 0x00), W(0xC4, 0x00), W(0xC4, 0x00), W(0x8B, 0x02),
        W(0xD8, 0x00), W(0xC6, 0x00), W(0xC6, 0x01), W(0xD6, 0x49), W(0xD4, 0x01)};
    EXPECT_EQ(p.host.port_log(), expected);
    EXPECT_EQ(p.q.RCB, 0x42);
    EXPECT_EQ(p.q.config3_image, 0x00);
    EXPECT_EQ(p.q.byte_count, 512);
    EXPECT_EQ(p.q.abs_adrs, 0x20000u);
    EXPECT_EQ(p.q.dmabyte, qs4::PlatformHost::kDmaBuffer);
    EXPECT_EQ(p.q.cdb, qs4::PlatformHost::kDataArea);
    for (int k = 0; k < 512; ++k) ASSERT_EQ(p.q.peekb(p.q.dmabyte + k), 0x7F) << k;
    EXPECT_EQ(p.q.peekb(p.q.dmabyte + 512), 0x00);  // nothing beyond the transfer is filled
    // Start-up prints nothing itself. The DmaXferData tests rely on this when they compare the
    // transcript without clearing it after init().
    EXPECT_EQ(p.host.transcript(), "");
}

TEST(Init, WritesEveryDefault) {
    Program p;
    // Set before init() so that its survival below shows that start-up leaves this field alone,
    // while the other fields checked are given their defaults.
    p.q.parms.ESRB = 0x1234;  // not part of the defaults
    p.q.init();
    const qs4::Parms& s = p.q.parms;
    EXPECT_EQ(s.tid, 0u);
    EXPECT_EQ(s.mid, 6u);
    EXPECT_EQ(s.atn, uint32_t('y'));
    EXPECT_EQ(s.msg_byte, 0x80u);
    EXPECT_EQ(s.sync_offset, 0u);
    EXPECT_EQ(s.sync_period, 5u);
    EXPECT_EQ(s.blksize, 512u);
    EXPECT_EQ(s.blkcount, 1u);
    EXPECT_EQ(s.timeout, 153u);
    EXPECT_EQ(s.parity, uint32_t('n'));
    EXPECT_EQ(s.clock, 0u);
    EXPECT_EQ(s.burst, uint32_t('n'));
    EXPECT_EQ(s.detail, uint32_t('y'));
    EXPECT_EQ(s.FASTclk, uint32_t('n'));
    EXPECT_EQ(s.FAST_SCSI, uint32_t('n'));
    EXPECT_EQ(s.REQ_ACK, 0u);
    EXPECT_EQ(s.TCT, uint32_t('n'));
    EXPECT_EQ(s.ANE, uint32_t('n'));
    EXPECT_EQ(s.ESRB, 0x1234u);
    EXPECT_EQ(s.T8, uint32_t('n'));
    EXPECT_EQ(s.DMA, uint32_t('n'));
}

// State expected after start-up for one revision code: three 'y'/'n' fields of the setup record,
// then the Configuration 3 image and the value written to Configuration 4.
struct RevisionCase {
    uint8_t rcb;
    char fastclk, fast_scsi, ane;
    uint8_t config3, config4;
};

// The image bits add up: 0x08 for the fast clock and 0x10 for fast SCSI give 0x18 for revision
// 0x11. Active negation is the 0x04 in Configuration 4. Code 0x12 gets no adjustment although it
// is close to 0x11.
TEST(Init, ChipRevisionAdjustsClockAndFastScsi) {
    const RevisionCase cases[] = {
        {0x11, 'y', 'y', 'y', 0x18, 0x04},  // fast SCSI forces active negation
        {0x91, 'y', 'n', 'n', 0x08, 0x00},
        {0xA2, 'y', 'n', 'n', 0x08, 0x00},
        {0x12, 'n', 'n', 'n', 0x00, 0x00},
        {0x00, 'n', 'n', 'n', 0x00, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.rcb));
        Program p(c.rcb);
        p.q.init();
        EXPECT_EQ(p.q.parms.clock, 0u);
        EXPECT_EQ(p.q.parms.FASTclk, uint32_t(c.fastclk));
        EXPECT_EQ(p.q.parms.FAST_SCSI, uint32_t(c.fast_scsi));
        EXPECT_EQ(p.q.parms.ANE, uint32_t(c.ane));
        EXPECT_EQ(p.q.config3_image, c.config3);
        const auto cfg4 = p.host.port_log_between(reg::kConfig4, reg::kConfig4);
        ASSERT_EQ(cfg4.size(), 1u);
        EXPECT_EQ(cfg4[0].value, c.config4);
        // A nonzero config3_image is not sent to the chip during start-up; it is held in the
        // program's variable.
        EXPECT_TRUE(p.host.port_log_between(reg::kConfig3, reg::kConfig3).empty());  // never written
    }
}

TEST(Init, SecondInitKeepsTheBufferAndRestoresDefaults) {
    Program p;
    p.q.init();
    const qs4::FarPtr first = p.q.dmabyte;
    // Both fields are moved off their defaults so that the second init() has something to restore.
    p.q.parms.tid = 5;
    p.q.parms.blksize = 1024;
    p.q.init();
    EXPECT_EQ(p.q.dmabyte, first);
    EXPECT_EQ(p.q.abs_adrs, 0x20000u);
    EXPECT_EQ(p.q.parms.tid, 0u);
    EXPECT_EQ(p.q.parms.blksize, 512u);
}

// A host with no memory to give: start-up reports it and touches nothing.
class NoMemoryHost : public qs4::TestHost {
public:
    using TestHost::TestHost;
    // Whatever size is asked for, the caller gets an empty far pointer, which start-up must treat
    // as a failed allocation.
    qs4::FarPtr malloc(uint32_t) override { return qs4::FarPtr{}; }
};

TEST(Init, WithoutBufferStopsWithAMessage) {
    qs4::testing::FakePlatform platform;
    NoMemoryHost host(platform);
    qs4::Qs4 q(host);
    host.keys("b");  // would show the buffer if the menu came up
    // No EndOfInput is caught here, so run() has to return by itself once the buffer is refused.
    q.run();
    EXPECT_NE(host.transcript().find("DMA buffer"), std::string::npos);
    EXPECT_EQ(host.transcript().find("Test Menu"), std::string::npos);
    // An empty log means the allocation is tried before the chip is reset or the DMA channel is
    // touched.
    EXPECT_TRUE(host.port_log().empty());
    EXPECT_EQ(host.keys_left(), 1u);
}

// One variation on the default setup record. The Configuration 3 value is kept apart from the
// writes because load_regs only updates its image.
struct LoadCase {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(qs4::Parms&);
    std::vector<PortAccess> writes;  // the ten writes of load_regs
    uint8_t config3;
};

TEST(LoadRegs, WritesTheSetupRecordInOrder) {
    const LoadCase cases[] = {
        {"defaults", [](qs4::Parms&) {},
         {W(0x109, 0x00), W(0x105, 0x99), W(0x100, 0x00), W(0x101, 0x02), W(0x104, 0x00), W(0x106, 0x05),
          W(0x107, 0x00), W(0x108, 0x06), W(0x10B, 0x00), W(0x10D, 0x00)},
         0x00},
        {"parity with own ID 7",
         [](qs4::Parms& s) {
             // Parity contributes 0x10 and the own ID fills the low bits, so ID 7 gives 0x17 where
             // the defaults give 0x06.
             s.parity = 'y';
             s.mid = 7;
         },
         {W(0x109, 0x00), W(0x105, 0x99), W(0x100, 0x00), W(0x101, 0x02), W(0x104, 0x00), W(0x106, 0x05),
          W(0x107, 0x00), W(0x108, 0x17), W(0x10B, 0x00), W(0x10D, 0x00)},
         0x00},
        {"4096 x 4, offset and REQ/ACK packed, low bytes of large values",
         [](qs4::Parms& s) {
             // 4096 * 4 is 16384, or 0x4000, so the counter bytes are 0x00 and 0x40.
             s.blksize = 4096;
             s.blkcount = 4;
             // REQ_ACK goes in the high nibble and the offset in the low one: 2 and 8 pack to
             // 0x28.
             s.REQ_ACK = 2;
             s.sync_offset = 8;
             // 300 is 0x12C, and the 8-bit register receives 0x2C.
             s.timeout = 300;
             s.tid = 3;
             s.sync_period = 35;
             s.clock = 5;
         },
         {W(0x109, 0x05), W(0x105, 0x2C), W(0x100, 0x00), W(0x101, 0x40), W(0x104, 0x03), W(0x106, 0x23),
          W(0x107, 0x28), W(0x108, 0x06), W(0x10B, 0x00), W(0x10D, 0x00)},
         0x00},
        {"REQ/ACK and offset both 15",
         [](qs4::Parms& s) {
             s.REQ_ACK = 15;
             s.sync_offset = 15;
         },
         {W(0x109, 0x00), W(0x105, 0x99), W(0x100, 0x00), W(0x101, 0x02), W(0x104, 0x00), W(0x106, 0x05),
          W(0x107, 0xFF), W(0x108, 0x06), W(0x10B, 0x00), W(0x10D, 0x00)},
         0x00},
        {"TCT and active negation",
         [](qs4::Parms& s) {
             // TCT adds 0x02 and active negation 0x04, giving 0x06 in Configuration 4.
             s.TCT = 'y';
             s.ANE = 'y';
         },
         {W(0x109, 0x00), W(0x105, 0x99), W(0x100, 0x00), W(0x101, 0x02), W(0x104, 0x00), W(0x106, 0x05),
          W(0x107, 0x00), W(0x108, 0x06), W(0x10B, 0x00), W(0x10D, 0x06)},
         0x00},
        {"burst alone", [](qs4::Parms& s) { s.burst = 'y'; },
         {W(0x109, 0x00), W(0x105, 0x99), W(0x100, 0x00), W(0x101, 0x02), W(0x104, 0x00), W(0x106, 0x05),
          W(0x107, 0x00), W(0x108, 0x06), W(0x10B, 0x00), W(0x10D, 0x00)},
         0x03},
        {"burst and threshold 8",
         [](qs4::Parms& s) {
             // Burst alone already yields 0x03, so asking for threshold 8 as well changes nothing.
             s.burst = 'y';
             s.T8 = 'y';
         },
         {W(0x109, 0x00), W(0x105, 0x99), W(0x100, 0x00), W(0x101, 0x02), W(0x104, 0x00), W(0x106, 0x05),
          W(0x107, 0x00), W(0x108, 0x06), W(0x10B, 0x00), W(0x10D, 0x00)},
         0x03},
        {"threshold 8, fast clock", [](qs4::Parms& s) {
             // Without burst, the threshold gives 0x01 and the fast clock 0x08, together 0x09.
             s.T8 = 'y';
             s.FASTclk = 'y';
         },
         {W(0x109, 0x00), W(0x105, 0x99), W(0x100, 0x00), W(0x101, 0x02), W(0x104, 0x00), W(0x106, 0x05),
          W(0x107, 0x00), W(0x108, 0x06), W(0x10B, 0x00), W(0x10D, 0x00)},
         0x09},
        {"upper-case Y is not yes", [](qs4::Parms& s) {
             // load_regs compares with lower-case 'y' only. The setup menu folds its answers to
             // lower case before storing them, so code that fills the record directly must do the
             // same.
             s.parity = 'Y';
             s.burst = 'Y';
         },
         {W(0x109, 0x00), W(0x105, 0x99), W(0x100, 0x00), W(0x101, 0x02), W(0x104, 0x00), W(0x106, 0x05),
          W(0x107, 0x00), W(0x108, 0x06), W(0x10B, 0x00), W(0x10D, 0x00)},
         0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Program p;
        p.q.init();
        // The change has to follow init(), which would overwrite it with the defaults. Clearing
        // the log afterwards leaves just the writes of load_regs to compare.
        c.change(p.q.parms);
        p.host.clear_port_log();
        p.q.load_regs();
        EXPECT_EQ(p.host.port_log(), c.writes);
        EXPECT_EQ(p.q.config3_image, c.config3);
        EXPECT_EQ(p.q.config2_image, 0x00);
    }
}

// load_regs modifies the setup record itself: fast SCSI sets ANE to 'y', and turning fast SCSI off
// again does not undo that. The second load therefore still sends 0x04 to Configuration 4.
TEST(LoadRegs, FastScsiForcesActiveNegationWhichStays) {
    Program p;
    p.q.init();
    p.q.parms.FAST_SCSI = 'y';
    p.q.load_regs();
    EXPECT_EQ(p.q.parms.ANE, uint32_t('y'));
    EXPECT_EQ(p.q.config3_image, 0x10);
    EXPECT_EQ(p.q.config4_image, 0x04);
    p.q.parms.FAST_SCSI = 'n';
    p.host.clear_port_log();
    p.q.load_regs();
    EXPECT_EQ(p.q.parms.ANE, uint32_t('y'));
    EXPECT_EQ(p.host.port_log().back(), W(reg::kConfig4, 0x04));
}

TEST(LoadRegs, ByteCountKeepsTheLow16BitsOfTheProduct) {
    Program p;
    p.q.init();
    // Set directly in the record, since the setup menu limits the product to 16384 and could not
    // produce this overflow.
    p.q.parms.blksize = 4096;
    p.q.parms.blkcount = 17;  // 69632 = 0x11000
    p.q.load_regs();
    EXPECT_EQ(p.q.byte_count, 0x1000);
}

// The physical address is seg * 16 + off. ms is that address shifted right by 16; md and ls are
// the high and low bytes of the address halved. For 1234:0010 this is 0x12350, page 0x01, and word
// address 0x91A8. Bit 16 shows up in both the page and the top of the word address.
struct AddressCase {
    qs4::FarPtr ptr;
    uint32_t abs;
    uint8_t ms, md, ls;
};

TEST(CalcAbsAdrs, SplitsThePhysicalAddressForPageAndWordAddress) {
    const AddressCase cases[] = {
        {{0x1234, 0x0010}, 0x12350, 0x01, 0x91, 0xA8},
        {{0x9ABC, 0xFFF0}, 0xAABB0, 0x0A, 0x55, 0xD8},
        {{0x2000, 0x0000}, 0x20000, 0x02, 0x00, 0x00},
        {{0x2000, 0x0202}, 0x20202, 0x02, 0x01, 0x01},
        {{0xFFFF, 0xFFFF}, 0x10FFEF, 0x10, 0x7F, 0xF7},  // past 1 MiB: the page gets bit 20
    };
    for (const auto& c : cases) {
        Program p;
        p.q.calc_abs_adrs(c.ptr);
        SCOPED_TRACE(c.abs);
        EXPECT_EQ(p.q.seg, c.ptr.seg);
        EXPECT_EQ(p.q.off, c.ptr.off);
        EXPECT_EQ(p.q.abs_adrs, c.abs);
        EXPECT_EQ(p.q.msB, c.ms);
        EXPECT_EQ(p.q.mdB, c.md);
        EXPECT_EQ(p.q.lsB, c.ls);
    }
}

// The count is numbytes / 2 and the 8237 moves one word more than it is given. For 7 bytes the
// count is 3, so four words move and the odd byte is covered. In the mode byte, 0x40 selects
// single mode and is dropped for burst, 0x04 writes memory, 0x08 reads it, and 0x01 is the channel
// within its controller.
struct DmaCase {
    uint32_t numbytes;
    char rw;
    char burst;
    uint8_t count_low, count_high, mode;
};

TEST(InitIBMdma, ProgramsChannel5InOrder) {
    const DmaCase cases[] = {
        {512, 'w', 'n', 0x00, 0x01, 0x49},
        {7, 'w', 'n', 0x03, 0x00, 0x49},  // an odd last byte rides on the extra word
        {6, 'w', 'n', 0x03, 0x00, 0x49},
        {0x1FE, 'r', 'n', 0xFF, 0x00, 0x45},
        {16384, 'r', 'y', 0x00, 0x20, 0x05},
        {512, 'w', 'y', 0x00, 0x01, 0x09},
        {512, 'R', 'n', 0x00, 0x01, 0x49},  // only lower-case 'r' reads into memory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.numbytes << " " << c.rw << " burst " << c.burst);
        Program p;
        p.q.parms.burst = uint32_t(c.burst);
        p.q.initIBMdma(qs4::FarPtr{0x1234, 0x0010}, c.numbytes, c.rw);
        // The channel is masked with 0x05 before its registers change and released with 0x01 at
        // the end. The flip-flop is cleared before the address and again before the count, so that
        // the low byte of each pair is taken first.
        const std::vector<PortAccess> expected{
            W(atdma::kRequest, 0x01),       W(atdma::kSingleMask, 0x05),    W(atdma::kClearFlipFlop, 0x00),
            W(atdma::kCh5Address, 0xA8),    W(atdma::kCh5Address, 0x91),    W(atdma::kCh5Page, 0x01),
            W(atdma::kClearFlipFlop, 0x00), W(atdma::kCh5Count, c.count_low), W(atdma::kCh5Count, c.count_high),
            W(atdma::kMode, c.mode),        W(atdma::kSingleMask, 0x01)};
        EXPECT_EQ(p.host.port_log(), expected);
    }
}

TEST(DmaXferData, ProgramsChannelThenCounterThenStartsTransferInformation) {
    Program p;
    p.q.init();
    p.host.clear_port_log();
    p.q.dma_xfer_data(p.q.dmabyte + 2, 0x1FE, 'r');
    const auto w = p.host.port_log();
    // Eleven channel writes, two counter bytes and one command. The channel is unmasked at index
    // 10, before the command at index 13 starts the chip, so it is ready for the first request.
    ASSERT_EQ(w.size(), 14u);
    EXPECT_EQ(w[3], W(atdma::kCh5Address, 0x01));  // 2000:0002 is word 0x0001
    EXPECT_EQ(w[9], W(atdma::kMode, 0x45));
    EXPECT_EQ(w[10], W(atdma::kSingleMask, 0x01));
    EXPECT_EQ(w[11], W(reg::kTcLow, 0xFE));
    EXPECT_EQ(w[12], W(reg::kTcMid, 0x01));
    EXPECT_EQ(w[13], W(reg::kCommand, 0x90));
    EXPECT_EQ(p.host.transcript(), "\nData In ... ");
    // The address variables now describe this transfer, not the start of the buffer.
    EXPECT_EQ(p.q.abs_adrs, 0x20002u);
}

TEST(DmaXferData, VerboseTextFollowsDirectionAndDetail) {
    Program p;
    p.q.init();
    p.q.dma_xfer_data(p.q.dmabyte, 8, 'w');
    EXPECT_EQ(p.host.transcript(), "\nData Out ... ");
    p.host.clear_transcript();
    p.q.parms.detail = 'n';
    p.q.dma_xfer_data(p.q.dmabyte, 8, 'r');
    EXPECT_EQ(p.host.transcript(), "");
}

// Expected bytes are samples at chosen offsets. An entry of 0xAA marks a byte the fill must not
// have touched.
struct FillCase {
    char pattern;
    uint16_t start;
    uint32_t blksize, blkcount;
    std::vector<std::pair<int, uint8_t>> bytes;  // offset, value
    uint16_t byte_count;
};

// Values wrap at 8 bits and only the low byte of the start counts: 0x1FE begins at 0xFE, and
// offset 511 holds 0xFD. Counting down from 0xFF reaches 0x00 at offset 255 and starts over. The
// 5-byte case ends an alternating fill on an odd length.
TEST(Fillbuff, PatternsCoverExactlyTheTransfer) {
    const FillCase cases[] = {
        {'i', 0x1FE, 512, 1, {{0, 0xFE}, {1, 0xFF}, {2, 0x00}, {3, 0x01}, {511, 0xFD}, {512, 0xAA}}, 512},
        {'d', 0xFF, 512, 1, {{0, 0xFF}, {1, 0xFE}, {255, 0x00}, {256, 0xFF}, {511, 0x00}, {512, 0xAA}}, 512},
        {'j', 0, 5, 1, {{0, 0x00}, {1, 0xFF}, {2, 0x00}, {3, 0xFF}, {4, 0x00}, {5, 0xAA}}, 5},
        {'n', 0, 100, 2, {{0, 0x7F}, {199, 0x7F}, {200, 0xAA}}, 200},
        {'x', 0, 4096, 4, {{0, 0xAA}, {1, 0xAA}}, 16384},  // unknown pattern: only byte_count changes
        {'i', 0x05, 4096, 4, {{0, 0x05}, {16383, 0x04}, {16384, 0xAA}}, 16384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pattern << " start " << c.start << " " << c.blksize << "x" << c.blkcount);
        Program p;
        p.q.init();
        // Covers the largest transfer, 16384 bytes, plus one guard byte. It must come after
        // init(), which sets up the buffer and fills the first 512 bytes with 0x7F.
        for (int k = 0; k < 16385; ++k) p.q.pokeb(p.q.dmabyte + k, 0xAA);
        p.q.parms.blksize = c.blksize;
        p.q.parms.blkcount = c.blkcount;
        // load_regs is not called in between, so fillbuff has to work out byte_count from the
        // block size and count itself.
        p.q.fillbuff(uint8_t(c.pattern), c.start);
        EXPECT_EQ(p.q.byte_count, c.byte_count);
        for (const auto& [offset, value] : c.bytes) EXPECT_EQ(p.q.peekb(p.q.dmabyte + offset), value) << offset;
    }
}

}  // namespace
