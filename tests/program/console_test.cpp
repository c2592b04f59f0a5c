// The main menu loop, the setup menu and the buffer display, driven by scripted keys over a scripted
// register file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "controller/regs.h"
#include "host/test_host.h"
#include "tests/program/fake_platform.h"
#include "tests/program/settled_bench.h"
#include "tests/text_match.h"

namespace {

using qs4::PortAccess;
namespace reg = qs4::reg;

PortAccess W(uint16_t port, uint8_t value) { return PortAccess{true, port, value}; }

using text_match::count_of;

constexpr const char* kInvalidKey =
    "\n\nInvalid response.  Enter a case sensitive letter from the menu.\n\n ? ";

// The program over a scripted register file that reports chip revision 11.
struct Bed {
    explicit Bed(uint8_t rcb = 0x11) : host(platform), q(host) { platform.script_reads(reg::kTcHighId, {rcb}); }
    // Runs the program until the scripted keys run out.
    void run() {
        try {
            q.run();
        } catch (const qs4::EndOfInput&) {
        }
    }
    // Runs only the setup menu (after start-up) with these keys.
    void setup(const std::string& keys) {
        q.init();
        host.clear_transcript();
        host.clear_port_log();
        host.keys(keys);
        try {
            q.setup();
        } catch (const qs4::EndOfInput&) {
            ended = true;
        }
    }
    // Shows the buffer (page n filled with 0xA0 + n) with `bytes` as the transfer length.
    void show(uint16_t bytes, const std::string& keys) {
        q.init();
        for (int k = 0; k < 1024; ++k) q.pokeb(q.dmabyte + k, uint8_t(k / 256 + 0xA0));
        q.byte_count = bytes;
        host.clear_transcript();
        host.keys(keys);
        q.dumpbuf();
    }
    std::vector<PortAccess> writes() const {
        std::vector<PortAccess> out;
        for (const auto& a : host.port_log())
            if (a.is_write) out.push_back(a);
        return out;
    }
    qs4::testing::FakePlatform platform;
    qs4::TestHost host;
    qs4::Qs4 q;
    bool ended = false;
};

struct Console : ::testing::Test, Bed {};
using SetupMenu = Console;
using BufferDisplay = Console;

TEST_F(Console, MenuShowsBufferAddressAndRevision) {
    host.keys("q");
    run();
    const std::string& t = host.transcript();
    EXPECT_EQ(t.rfind("\f\n\n DMA start address = 020000\t\t\tchip revision = 11\n\n     *****", 0), 0u);
    EXPECT_NE(t.find("\n  w .................... Wr/Rd 0 to SRB, config3 bit4\n\n ? q"), std::string::npos);
    EXPECT_EQ(host.clrscr_count(), 1);
    EXPECT_EQ(count_of(t, "\n  "), 20u);  // the twenty entry lines
}

TEST_F(Console, QuitEndsAtOnceWithoutTouchingTheController) {
    host.keys("qb");
    q.run();  // returns normally
    EXPECT_EQ(host.keys_left(), 1u);
    // After start-up only the drain's Status read.
    const auto& log = host.port_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), (PortAccess{false, reg::kStatus, 0x00}));
}

TEST_F(Console, InvalidKeysAnswerWithoutRedrawing) {
    host.keys("BZ\x1bq");
    run();
    const std::string& t = host.transcript();
    EXPECT_EQ(host.clrscr_count(), 1);
    EXPECT_NE(t.find(std::string(" ? B") + kInvalidKey + "Z" + kInvalidKey + "\x1b" + kInvalidKey + "q"),
              std::string::npos);
}

TEST_F(Console, PendingInterruptsAreDrainedOneReadEach) {
    // Status shows the interrupt bit on three reads, then stays clear.
    platform.script_reads(reg::kStatus, {0x80, 0x91, 0x87, 0x00});
    platform.script_reads(reg::kIntStatus, {0x20, 0x10, 0x18, 0x00});
    host.keys("j");
    run();
    EXPECT_NE(host.transcript().find("jINTERRUPT INTERRUPT INTERRUPT \f"), std::string::npos);
    std::vector<PortAccess> reads;
    for (const auto& a : host.port_log())
        if (!a.is_write && (a.port == reg::kStatus || a.port == reg::kIntStatus)) reads.push_back(a);
    const std::vector<PortAccess> expected{
        {false, reg::kStatus, 0x80}, {false, reg::kIntStatus, 0x20}, {false, reg::kStatus, 0x91},
        {false, reg::kIntStatus, 0x10}, {false, reg::kStatus, 0x87}, {false, reg::kIntStatus, 0x18},
        {false, reg::kStatus, 0x00}};
    EXPECT_EQ(reads, expected);
    EXPECT_EQ(q.status, 0x00);
    EXPECT_EQ(q.intstat, 0x18);
}

TEST_F(Console, FailedStepIsFollowedByRecoveryThenThePause) {
    // Test Unit Ready from the SCSI command menu; the key typed ahead aborts its first wait.
    host.keys("e");
    host.keys_when(" ? ", "0\r");
    host.keys_when("Test Unit Ready Command", "k");
    host.keys_when("hit any key to return to main menu", " ");
    run();
    EXPECT_EQ(host.keys_left(), 0u);
    EXPECT_EQ(q.pause_flag, 0);
    EXPECT_EQ(host.clrscr_count(), 3);  // main menu, SCSI menu, main menu again
    // The last writes: Reset SCSI Bus, Reset Chip, DMA NOP, then the ten of load_regs.
    const auto w = writes();
    ASSERT_GE(w.size(), 13u);
    const std::vector<PortAccess> tail(w.end() - 13, w.end());
    const std::vector<PortAccess> expected{
        W(0x103, 0x03), W(0x103, 0x02), W(0x103, 0x80), W(0x109, 0x00), W(0x105, 0x99), W(0x100, 0x00),
        W(0x101, 0x02), W(0x104, 0x00), W(0x106, 0x05), W(0x107, 0x00), W(0x108, 0x06), W(0x10B, 0x00),
        W(0x10D, 0x04)};
    EXPECT_EQ(tail, expected);
    // The pause comes after the recovery's output, then the menu is drawn with the error cleared.
    const std::string& t = host.transcript();
    EXPECT_LT(t.find("Test Unit Ready Command"), t.find("\nhit any key to return to main menu"));
    EXPECT_EQ(q.scsi_error, 0);
}

TEST_F(Console, EntriesThatAskForIt_WaitForAKeyBeforeTheMenu) {
    host.keys("v");
    host.keys_when("hit any key to return to main menu", " w");  // the pause takes the space
    host.keys_when("hit any key to return to main menu", " ");
    run();
    const std::string& t = host.transcript();
    EXPECT_NE(t.find("v\nWrote SRB to 1 = 10\nhit any key to return to main menu\f"), std::string::npos);
    EXPECT_NE(t.find("w\nWrote SRB to 0 = 00\nhit any key to return to main menu\f"), std::string::npos);
    EXPECT_EQ(host.clrscr_count(), 3);
    // No failed step: no recovery.
    for (const auto& a : writes()) EXPECT_FALSE(a.port == reg::kCommand && a.value == reg::kCmdResetBus);
}

TEST_F(Console, ResetKeepsTheBufferAddressAndRestoresTheDefaults) {
    host.keys("s");
    host.keys_when(" ? ", "t");
    host.keys_when("(0-7) ? ", "5\r");
    host.keys_when(" ? ", "q");
    host.keys_when(" ? ", "R");
    host.keys_when(" ? ", "s");
    host.keys_when(" ? ", "q");
    run();
    EXPECT_EQ(q.parms.tid, 0u);
    const std::string& t = host.transcript();
    EXPECT_EQ(count_of(t, "DMA start address = 020000"), 4u);
    EXPECT_NE(t.find("Target ID ..........................    5"), std::string::npos);
    // The setup menu after 'R' shows the default again.
    const size_t reset = t.find(" ? R");
    ASSERT_NE(reset, std::string::npos);
    EXPECT_NE(t.find("Target ID ..........................    0", reset), std::string::npos);
    // 'R' is Reset SCSI Bus followed by the whole start-up (which begins with Reset Chip).
    const auto w = writes();
    bool found = false;
    for (size_t k = 0; k + 1 < w.size(); ++k)
        if (w[k] == W(0x103, 0x03) && w[k + 1] == W(0x103, 0x02)) found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(host.clrscr_count(), 7);  // four main menus, three setup menus: no pause after 'R'
}

// ---- Setup menu ----------------------------------------------------------------------------------

struct NumberCase {
    const char* keys;       // after the setup key
    uint32_t qs4::Parms::*field;
    uint32_t expected;
    int prompts;            // times the prompt was shown
    const char* prompt;
};

TEST_F(SetupMenu, NumberQuestionsRepeatUntilInRange) {
    const NumberCase cases[] = {
        {"b4097\r4096\r5\r4\rq", &qs4::Parms::blksize, 4096, 2, "(4096 max) ? "},
        {"b4097\r4096\r5\r4\rq", &qs4::Parms::blkcount, 4, 2, "(4 max) ? "},
        {"b0\r512\r32\rq", &qs4::Parms::blksize, 512, 2, "(4096 max) ? "},  // 0 would divide the limit
        {"b1000\r16\rq", &qs4::Parms::blkcount, 16, 1, "(16 max) ? "},
        {"B33\r32\rq", &qs4::Parms::blkcount, 32, 2, "(32 max) ? "},
        {"B-1\r2\rq", &qs4::Parms::blkcount, 2, 2, "(32 max) ? "},  // -1 is 65535
        {"z1\r8\r0\rq", &qs4::Parms::clock, 0, 3, "(0,2,3,4,5,6,7)"},
        {"z7\rq", &qs4::Parms::clock, 7, 1, "(0,2,3,4,5,6,7)"},
        {"p3\r36\r4\rq", &qs4::Parms::sync_period, 4, 3, "(4-35) ? "},
        {"p35\rq", &qs4::Parms::sync_period, 35, 1, "(4-35) ? "},
        {"o16\r15\rq", &qs4::Parms::sync_offset, 15, 2, "(0-15) ? "},
        {"m8\r7\rq", &qs4::Parms::mid, 7, 2, "this machine in decimal ? "},
        {"t8\r-1\r3\rq", &qs4::Parms::tid, 3, 3, "(0-7) ? "},
        {"116\r12\rq", &qs4::Parms::REQ_ACK, 12, 2, "nibble (hex) ? "},
        {"1a\rq", &qs4::Parms::REQ_ACK, 0, 1, "nibble (hex) ? "},  // not a decimal number: unchanged
        {"r300\rq", &qs4::Parms::timeout, 300, 1, "Timeout register ?"},
        {"i1f\rq", &qs4::Parms::msg_byte, 0x1F, 1, "Byte in hex ? "},
        {"izz\rq", &qs4::Parms::msg_byte, 0x80, 1, "Byte in hex ? "},
        {"ay0xC0\rq", &qs4::Parms::msg_byte, 0xC0, 1, "byte in hex ?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Bed bed(0x00);
        bed.setup(c.keys);
        qs4::Qs4& prog = bed.q;
        qs4::TestHost& h = bed.host;
        EXPECT_EQ(prog.parms.*(c.field), c.expected);
        const std::string& t = h.transcript();
        if (c.field == &qs4::Parms::blkcount) {  // the limit line comes with every block-count prompt
            EXPECT_EQ(count_of(t, "\n Block Size * Block Count = 16384 bytes maximum"), size_t(c.prompts));
        }
        EXPECT_EQ(count_of(t, c.prompt), size_t(c.prompts));
        EXPECT_EQ(h.keys_left(), 0u);
    }
}

TEST_F(SetupMenu, EndOfInputEndsARepeatingPrompt) {
    setup("p99\r");
    EXPECT_TRUE(ended);
    EXPECT_EQ(q.parms.sync_period, 99u);  // kept as typed; the menu never returned to load it
}

TEST_F(SetupMenu, NonNumbersLeaveTheFieldAndReadANewLineEachTime) {
    // 3 is refused; the lines without a number leave 3 in the field, so the prompt comes again, each
    // time for a new line, until 6 is typed.
    setup("p3\rabc\r\r6\rq");
    EXPECT_FALSE(ended);
    EXPECT_EQ(q.parms.sync_period, 6u);
    EXPECT_EQ(count_of(host.transcript(), "(4-35) ? "), 4u);
    EXPECT_EQ(host.keys_left(), 0u);
}

TEST_F(SetupMenu, BlockSizeAndCountShowTheirTotal) {
    setup("b4096\r4\rq");
    EXPECT_NE(host.transcript().find("block size (bytes per block)........ 4096"), std::string::npos);
    EXPECT_NE(host.transcript().find("blocks to transfer)....    4\t  total bytes: 16384"), std::string::npos);
    // Leaving loads the registers: 16384 bytes is 0x4000.
    const auto tc = host.port_log_between(reg::kTcLow, reg::kTcMid);
    ASSERT_EQ(tc.size(), 2u);
    EXPECT_EQ(tc[1], W(reg::kTcMid, 0x40));
}

struct YesNoCase {
    const char* keys;
    uint32_t qs4::Parms::*field;
    char expected;
    int questions;
    const char* question;
};

TEST_F(SetupMenu, YesNoQuestionsFoldCaseAndRepeat) {
    const YesNoCase cases[] = {
        {"cxYq", &qs4::Parms::parity, 'y', 2, "Parity Checking ? "},
        {"DNq", &qs4::Parms::DMA, 'n', 1, "Data Phase ? "},
        {"Ay\rq", &qs4::Parms::ANE, 'y', 1, "Negation  (y/n) ?"},  // the '\r' is an invalid menu key
        {"8?yq", &qs4::Parms::burst, 'y', 2, "Burst Mode (y or n) ? "},
        {"fyq", &qs4::Parms::FAST_SCSI, 'y', 1, "5.0 MB/s (y or n) ? "},
        {"anq", &qs4::Parms::atn, 'n', 1, "Attention  (y/n) ?"},
        {"vnq", &qs4::Parms::detail, 'n', 1, "Verbose mode during SCSI (y/n) ? "},
        {"vxq", &qs4::Parms::detail, 'y', 1, "Verbose mode during SCSI (y/n) ? "},  // asked once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        Bed bed(0x00);
        bed.setup(c.keys);
        qs4::Qs4& prog = bed.q;
        qs4::TestHost& h = bed.host;
        EXPECT_EQ(prog.parms.*(c.field), uint32_t(c.expected));
        EXPECT_EQ(count_of(h.transcript(), c.question), size_t(c.questions));
        EXPECT_EQ(h.keys_left(), 0u);
    }
}

TEST_F(SetupMenu, AttentionOffDoesNotAskForTheMessageByte) {
    setup("anq");
    EXPECT_EQ(host.transcript().find("ID Message byte in hex"), std::string::npos);
}

TEST_F(SetupMenu, DetailKeptOnAWrongKey) {
    setup("vxq");
    EXPECT_NE(host.transcript().find("(y/n) ? x\n\nDetail setting not changed\f"), std::string::npos);
    EXPECT_NE(host.transcript().find("Detailed Messages to CRT ...........    y"), std::string::npos);
}

TEST_F(SetupMenu, ClockFollowsTheFortyMegahertzAnswerAtOnce) {
    setup("Fnz");
    EXPECT_EQ(q.parms.clock, 5u);
    EXPECT_NE(host.screen().find("clock conversion factor ............    5"), std::string::npos);
    Bed again;
    again.setup("Fyq");
    EXPECT_EQ(again.q.parms.clock, 0u);
    EXPECT_EQ(again.q.parms.FASTclk, uint32_t('y'));
}

TEST_F(SetupMenu, InvalidKeyKeepsTheMenuOnScreen) {
    setup("Xq");
    EXPECT_EQ(host.clrscr_count(), 1);
    EXPECT_NE(host.transcript().find(" ? XInvalid response.  Enter a case sensitive letter from the menu.\n ? q"),
              std::string::npos);
}

TEST_F(SetupMenu, FastScsiShowsActiveNegationNextTime) {
    setup("fnq");
    EXPECT_EQ(q.parms.ANE, uint32_t('y'));  // revision 11 made FAST_SCSI 'y' at start-up
    Bed other(0x00);
    other.setup("fyqq");
    EXPECT_EQ(other.q.parms.ANE, uint32_t('y'));
    host.clear_transcript();
    host.keys("q");
    q.setup();
    EXPECT_NE(host.transcript().find("Active Negation Enable.............     y"), std::string::npos);
}

TEST_F(SetupMenu, NothingReachesTheControllerUntilTheMenuIsLeft) {
    setup("t3\ro4\rp");
    EXPECT_TRUE(ended);
    EXPECT_TRUE(host.port_log().empty());
    Bed leave;
    leave.setup("t3\ro4\rq");
    const auto w = leave.writes();
    ASSERT_EQ(w.size(), 10u);
    EXPECT_EQ(w[4], W(reg::kDestId, 3));
    EXPECT_EQ(w[6], W(reg::kSyncOffset, 4));
}

// ---- Buffer display and fills ----------------------------------------------------------------------

struct PagingCase {
    uint16_t bytes;
    const char* keys;
    std::vector<int> pages_left;  // the numbers shown, page by page
    size_t keys_left;
};

TEST_F(BufferDisplay, DumpShowsWholePagesUntilQuitOrTheLast) {
    const PagingCase cases[] = {
        {512, "  ", {1, 0}, 0},
        {512, "x ", {1, 0}, 0},  // any key goes on
        {100, " ", {0}, 0},      // at least one page
        {600, "   ", {1, 0}, 1}, // the bytes after the last whole page are not shown
        {1024, "aQz", {3, 2}, 1},  // 'Q' stops like 'q'
        {0, " ", {0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Bed b;
        b.show(c.bytes, c.keys);
        const std::string& t = b.host.transcript();
        EXPECT_EQ(count_of(t, " pages left.  \n space bar to continue or q to quit"), c.pages_left.size());
        for (size_t p = 0; p < c.pages_left.size(); ++p)
            EXPECT_NE(t.find("\n\n   " + std::to_string(c.pages_left[p]) + " pages left.  "), std::string::npos);
        EXPECT_EQ(b.host.keys_left(), c.keys_left);
        EXPECT_EQ(b.host.clrscr_count(), 1);
    }
}

TEST_F(BufferDisplay, PageLayoutIsSixteenRowsOfSixteenBytes) {
    show(512, "  ");
    const std::string& t = host.transcript();
    std::string row0;
    for (int k = 0; k < 16; ++k) row0 += "A0  ";
    std::string row1;
    for (int k = 0; k < 16; ++k) row1 += "A1  ";
    EXPECT_EQ(t.rfind("\f\n\n\n" + row0 + "\n" + row0, 0), 0u);
    EXPECT_NE(t.find("\n\n\n" + row1 + "\n"), std::string::npos);  // page 1 starts at offset 256
    EXPECT_EQ(count_of(t, "\n" + row0), 16u);
    EXPECT_EQ(count_of(t, "\n" + row1), 16u);
}

TEST_F(BufferDisplay, FillEntriesTakeTheStartInHex) {
    host.keys("i");
    host.keys_when("starting value in hex ? ", "1fe\r");
    host.keys("d");
    host.keys_when("starting value in hex ? ", "zz\r");  // not a number: the last value stays
    run();
    const std::string& t = host.transcript();
    EXPECT_NE(t.find("i\n Initialize memory buffer with an incrementing pattern\n Enter starting value in hex ? 1fe\r\n\f"),
              std::string::npos);
    EXPECT_NE(t.find("d\n Initialize memory buffer with an decrementing pattern"), std::string::npos);
    EXPECT_EQ(q.j, 0x1FE);
    // Decrementing from FE (the low byte of 1fe).
    EXPECT_EQ(q.peekb(q.dmabyte), 0xFE);
    EXPECT_EQ(q.peekb(q.dmabyte + 1), 0xFD);
    EXPECT_EQ(q.peekb(q.dmabyte + 511), 0xFF);
    EXPECT_EQ(host.clrscr_count(), 3);  // no pause after a fill
}

TEST_F(BufferDisplay, AlternatingFill) {
    host.keys("j");
    run();
    EXPECT_EQ(q.peekb(q.dmabyte), 0x00);
    EXPECT_EQ(q.peekb(q.dmabyte + 1), 0xFF);
    EXPECT_EQ(q.peekb(q.dmabyte + 511), 0xFF);
    EXPECT_EQ(q.peekb(q.dmabyte + 512), 0x00);  // beyond the transfer: untouched
}

// ---- On the bench --------------------------------------------------------------------------------

TEST(MainMenuOnTheBench, HeaderShowsTheRevisionOfEachChip) {
    for (uint8_t revision : {0x11, 0x91, 0xA2, 0x42}) {
        bench::BenchConfig config;
        config.chip.revision = revision;
        bench::Bench b(config);
        qs4::BenchPlatform p(b);
        qs4::TestHost h(p);
        qs4::Qs4 q(h);
        h.keys("q");
        q.run();
        char header[80];
        std::snprintf(header, sizeof header, "\n\n DMA start address = 020000\t\t\tchip revision = %02X", revision);
        EXPECT_EQ(h.transcript().rfind(std::string("\f") + header, 0), 0u) << int(revision);
    }
}

TEST(MainMenuOnTheBench, SelectionTimeOutIsRecoveredWithTheCurrentSetup) {
    bench::Bench b;
    qs4::testing::SettledBench p(b);  // a wait for the chip does not end the script early
    qs4::TestHost h(p);
    qs4::Qs4 q(h);
    h.keys("st5\rq");  // no device at ID 5
    h.keys_when(" ? ", "e");
    h.keys_when(" ? ", "0\r");
    h.keys_when("hit any key to return to main menu", " q");
    q.run();
    const std::string& t = h.transcript();
    const size_t timeout = t.find("Selection with ATN ... Timeout");
    ASSERT_NE(timeout, std::string::npos) << t;
    EXPECT_LT(timeout, t.find("\nhit any key to return to main menu"));
    std::vector<PortAccess> w;
    for (const auto& a : h.port_log())
        if (a.is_write) w.push_back(a);
    ASSERT_GE(w.size(), 13u);
    const std::vector<PortAccess> tail(w.end() - 13, w.end());
    const std::vector<PortAccess> expected{
        W(0x103, 0x03), W(0x103, 0x02), W(0x103, 0x80), W(0x109, 0x00), W(0x105, 0x99), W(0x100, 0x00),
        W(0x101, 0x02), W(0x104, 0x05), W(0x106, 0x05), W(0x107, 0x00), W(0x108, 0x06), W(0x10B, 0x00),
        W(0x10D, 0x04)};
    EXPECT_EQ(tail, expected);
    EXPECT_EQ(q.parms.tid, 5u);  // the recovery keeps the setup
    EXPECT_EQ(h.keys_left(), 0u);
}

}  // namespace
