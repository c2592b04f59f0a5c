// The register dump and the chip self-tests over a small register file with a working FIFO and
// transfer counter, healthy or with one fault.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "controller/regs.h"
#include "host/test_host.h"
#include "tests/program/fake_platform.h"

namespace {

using qs4::PortAccess;
namespace reg = qs4::reg;

// Counts matches that do not overlap, since the search resumes behind the last match. `what` must
// not be empty: the position would then stop advancing and the loop would not end.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The FIFO (16 bytes, flags = bytes held) and the transfer counter (start count made current by a
// command with the DMA bit); everything else reads back what was written.
class FifoCounterChip : public qs4::testing::FakePlatform {
public:
    // Changes the reported count and leaves the bytes alone, so a test can fail the flags while
    // the data stays right.
    int flags_offset = 0;          // added to the FIFO Flags count
    // Applied when the counter is read; the stored counts stay whole. 0xFEFF makes 0x0100 read as
    // 0x0000.
    uint16_t counter_and = 0xFFFF; // counter bits that work
    // With 0x1F a written 0x10 reads back as 0x10; with 0x0F it reads back as 0x00.
    uint8_t config3_keeps = 0x1F;  // Configuration 3 bits that the chip keeps

    // The modelled registers still pass their read to the base class but drop its value and answer
    // from the state below. Reading the FIFO removes a byte, so reading it twice gives two
    // different bytes; an empty FIFO gives 0.
    uint8_t io_read(uint16_t port) override {
        switch (port) {
        case reg::kFifo: {
            FakePlatform::io_read(port);
            if (fifo.empty()) return 0;
            uint8_t v = fifo.front();
            fifo.pop_front();
            return v;
        }
        case reg::kFifoFlags:
            FakePlatform::io_read(port);
            return uint8_t((int(fifo.size()) + flags_offset) & reg::kFifoCountMask);
        // Both halves come from the current count, so a newly written start count stays invisible
        // until a command with the DMA bit loads it.
        case reg::kTcLow: FakePlatform::io_read(port); return uint8_t(current & counter_and);
        case reg::kTcMid: FakePlatform::io_read(port); return uint8_t((current & counter_and) >> 8);
        case reg::kConfig3: return uint8_t(FakePlatform::io_read(port) & config3_keeps);
        default: return FakePlatform::io_read(port);
        }
    }
    // The base class gets the value first, which is how the registers not modelled here can read
    // back what was written.
    void io_write(uint16_t port, uint8_t value) override {
        FakePlatform::io_write(port, value);
        // A seventeenth byte is dropped and the sixteen already held stay as they are.
        if (port == reg::kFifo && fifo.size() < 16) fifo.push_back(value);
        // Each write replaces one half and keeps the other, so the two bytes may come in either
        // order: 0x34 to the low port and 0x12 to the middle one give 0x1234.
        if (port == reg::kTcLow) start = uint16_t((start & 0xFF00) | value);
        if (port == reg::kTcMid) start = uint16_t((start & 0x00FF) | (value << 8));
        // The DMA bit alone decides the load, whatever the command; a flush is recognised by its
        // full value instead.
        if (port == reg::kCommand && (value & reg::kDmaBit)) current = start;
        if (port == reg::kCommand && value == reg::kCmdFlushFifo) fifo.clear();
    }

    // Public so that a test can leave bytes in the FIFO before the program runs.
    std::deque<uint8_t> fifo;
    uint16_t start = 0;
    uint16_t current = 0;
};

struct SelfTest : ::testing::Test {
    // The program is initialised first and both logs are emptied afterwards, so the exact
    // transcripts and log positions in the tests begin with the call under test. The members are
    // declared in the order they depend on each other: chip, host, program.
    SelfTest() : host(chip), q(host) { q.init(); host.clear_transcript(); host.clear_port_log(); }
    FifoCounterChip chip;
    qs4::TestHost host;
    qs4::Qs4 q;
};

TEST_F(SelfTest, FifoPassesOnAWorkingFifo) {
    q.FIFO_Test();
    EXPECT_EQ(host.transcript(), "\n\nTesting FIFO ............................. pass");
    EXPECT_EQ(q.test_error, 0);
    // The 256 byte values go through in 16 passes of 16. Each value is written once and read once,
    // giving 512 FIFO accesses, and the flags are read once per byte.
    EXPECT_EQ(host.port_log_between(reg::kFifo, reg::kFifo).size(), 512u);
    EXPECT_EQ(host.port_log_between(reg::kFifoFlags, reg::kFifoFlags).size(), 256u);
    // Each pass: sixteen writes, then flags and byte read in turn.
    const auto& log = host.port_log();
    EXPECT_EQ(log[15], (PortAccess{true, reg::kFifo, 0x0F}));
    // The flags are read before the byte is taken out, so the count runs from 16 down to 1 within
    // a pass, not from 15 to 0.
    EXPECT_EQ(log[16], (PortAccess{false, reg::kFifoFlags, 16}));
    EXPECT_EQ(log[17], (PortAccess{false, reg::kFifo, 0x00}));
    EXPECT_EQ(log.back(), (PortAccess{false, reg::kFifo, 0xFF}));
}

TEST_F(SelfTest, FifoFlagsOneLowFailsEveryByteAlthoughTheBytesAreRight) {
    chip.flags_offset = -1;
    q.FIFO_Test();
    const std::string& t = host.transcript();
    EXPECT_EQ(q.test_error, 1);
    // A wrong count is an error by itself, so all 16 x 16 steps are reported although each byte
    // matches. The first step of a pass shows 15 for 16 and the last shows 0 for 1.
    EXPECT_EQ(count_of(t, "\nERROR  FIFO  = "), 256u);
    EXPECT_NE(t.find("\nERROR  FIFO  = 00 h  should be 00 h\n       flags = 15 d  should be 16 d\n"), std::string::npos);
    EXPECT_NE(t.find("\nERROR  FIFO  = ff h  should be ff h\n       flags = 00 d  should be 01 d\n"), std::string::npos);
    EXPECT_EQ(t.substr(t.size() - 4), "FAIL");
}

TEST_F(SelfTest, BytesLeftInTheFifoShiftTheFirstPass) {
    // The two old bytes leave room for 14 of the first sixteen writes, so the first pass reads EE,
    // EE, 00 and on to 0D. Its sixteen reads empty the FIFO, and the next pass lines up again.
    chip.fifo = {0xEE, 0xEE};
    q.FIFO_Test();
    EXPECT_EQ(q.test_error, 1);
    EXPECT_NE(host.transcript().find("\nERROR  FIFO  = ee h  should be 00 h"), std::string::npos);
}

TEST_F(SelfTest, FailingTestsWithoutDetailPrintOnlyTheVerdict) {
    q.parms.detail = 'n';
    chip.flags_offset = 1;
    q.FIFO_Test();
    EXPECT_EQ(host.transcript(), "\n\nTesting FIFO ............................. FAIL");
    host.clear_transcript();
    // The FIFO fault stays set, which does not matter here because the counter test leaves the
    // FIFO ports alone.
    chip.counter_and = 0x0000;
    q.x_count_test();
    EXPECT_EQ(host.transcript(), "\nTesting Transfer Counter ................. FAIL");
    EXPECT_EQ(q.test_error, 1);
}

TEST_F(SelfTest, CounterPassesOnAWorkingCounter) {
    // Cleared so that the 1 expected below must come from the test itself.
    q.pause_flag = 0;
    q.x_count_test();
    EXPECT_EQ(host.transcript(), "\nTesting Transfer Counter ................. pass");
    EXPECT_EQ(q.test_error, 0);
    EXPECT_EQ(q.pause_flag, 1);
    EXPECT_EQ(q.x_count, 0);  // ran through to the wrap
    const auto& log = host.port_log();
    // Counts 1 to 65535 are tried with five accesses each. Zero is not tried: reaching it by the
    // 16-bit wrap is what ends the loop.
    ASSERT_EQ(log.size(), 5u * 65535u);
    // The command has to stand between the writes and the reads, because it makes the start count
    // current; without it the reads would return the previous count.
    const std::vector<PortAccess> first{{true, 0x100, 0x01}, {true, 0x101, 0x00}, {true, 0x103, 0x80},
                                        {false, 0x101, 0x00}, {false, 0x100, 0x01}};
    EXPECT_EQ(std::vector<PortAccess>(log.begin(), log.begin() + 5), first);
    // The last round begins five entries from the end, so this is its second write, the upper byte
    // of 0xFFFF.
    EXPECT_EQ(log[log.size() - 4], (PortAccess{true, 0x101, 0xFF}));
}

TEST_F(SelfTest, CounterStuckFailsEveryCount) {
    chip.counter_and = 0x0000;
    q.x_count_test();
    const std::string& t = host.transcript();
    // A counter that reads 0 matches none of the tried counts, as 0 is not among them.
    EXPECT_EQ(count_of(t, "\nERROR  Counter value = "), 65535u);
    EXPECT_NE(t.find("\nERROR  Counter value = 0000    expected 0001"), std::string::npos);
    EXPECT_NE(t.find("\nERROR  Counter value = 0000    expected FFFF"), std::string::npos);
    host.clear_transcript();
    chip.counter_and = 0xFEFF;  // bit 8 dead
    q.x_count_test();
    // Half of the 65536 possible values have bit 8 set, and 0 is not one of them, so 32768 of the
    // tried counts fail. The first is 0x0100, read as 0x0000.
    EXPECT_EQ(count_of(host.transcript(), "\nERROR  Counter value = "), 32768u);
    EXPECT_NE(host.transcript().find("\nERROR  Counter value = 0000    expected 0100"), std::string::npos);
}

TEST_F(SelfTest, RegisterDumpReadsEachReadableRegisterOnceInOrder) {
    // Two bytes make the side effect visible: the dump's FIFO read takes 5A, and the flags, read
    // later, count just the 33 that remains.
    chip.fifo = {0x5A, 0x33};
    host.keys("k");
    q.read_regs();
    const std::string& t = host.transcript();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // dump begins with this text.
    EXPECT_EQ(t.rfind("\f\n\nThe current QS410 register contents are: \n"
                      "\n00  Transfer Counter                 =   ",
                      0),
              0u);
    EXPECT_NE(t.find("\n02  FIFO                             =   5A"), std::string::npos);
    EXPECT_NE(t.find("\n07  FIFO Flags                       =   01"), std::string::npos);  // one byte left
    EXPECT_NE(t.find("\n09  Clock Conversion Factor              write only"
                     "\n0A  Test Register                        write only"),
              std::string::npos);
    EXPECT_NE(t.find("\n0E  TC High/ID Register              =   "), std::string::npos);
    EXPECT_NE(t.find("\n0F  FIFO Bottom Register                 write only\n\nHit any key to return to menuk"),
              std::string::npos);
    std::vector<uint16_t> reads;
    for (const auto& a : host.port_log()) {
        EXPECT_FALSE(a.is_write);
        reads.push_back(a.port);
    }
    // Ports 0x109, 0x10A and 0x10F are missing because the dump prints them as write only and does
    // not read them. The FIFO at 0x102 must appear once, as another read would lose a byte.
    const std::vector<uint16_t> order{0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106,
                                      0x107, 0x108, 0x10B, 0x10C, 0x10D, 0x10E};
    EXPECT_EQ(reads, order);
    // The key that answers the prompt is left in this field.
    EXPECT_EQ(q.temp, 'k');
}

TEST_F(SelfTest, SrbEntriesShowWhatConfiguration3KeptThenPause) {
    struct Case {
        uint8_t keeps;
        const char* text;
    } cases[] = {{0x1F, "\nWrote SRB to 1 = 10\nWrote SRB to 0 = 00"}, {0x0F, "\nWrote SRB to 1 = 00\nWrote SRB to 0 = 00"}};
    for (const auto& c : cases) {
        // Each case needs its own chip, host and program, because the run drives the whole menu
        // and its log is counted from the start.
        FifoCounterChip chip2;
        chip2.config3_keeps = c.keeps;
        qs4::TestHost h(chip2);
        qs4::Qs4 prog(h);
        h.keys("v");
        // The space answers the pause and the w picks the next entry. After the last space no keys
        // are left, so the end of input stops the menu loop.
        h.keys_when("main menu", " w");
        h.keys_when("main menu", " ");
        try {
            prog.run();
        } catch (const qs4::EndOfInput&) {
        }
        std::string shown;
        const std::string& t = h.transcript();
        for (size_t at = t.find("\nWrote SRB"); at != std::string::npos; at = t.find("\nWrote SRB", at + 1))
            shown += t.substr(at, 20);
        EXPECT_EQ(shown, c.text);
        const auto cfg3 = h.port_log_between(reg::kConfig3, reg::kConfig3);
        // Each entry writes Configuration 3 and reads it back, so two entries give four accesses
        // with the writes at 0 and 2. The exact count also shows that nothing else in the run
        // touches the register.
        ASSERT_EQ(cfg3.size(), 4u);
        EXPECT_EQ(cfg3[0], (PortAccess{true, reg::kConfig3, 0x10}));
        EXPECT_EQ(cfg3[2], (PortAccess{true, reg::kConfig3, 0x00}));
        EXPECT_EQ(count_of(t, "\nhit any key to return to main menu"), 2u);
    }
}

TEST_F(SelfTest, HiddenRegisterTestThenCounterTestAndPause) {
    // The letter is upper case, and the c is held for the prompt between the register part and the
    // counter test.
    host.keys("T");
    host.keys_when("hit any key to continue", "c");
    host.keys_when("hit any key to return to main menu", " ");
    try {
        q.run();
    } catch (const qs4::EndOfInput&) {
    }
    const std::string& t = host.transcript();
    // The text is matched as one piece, which fixes the order of the steps. This chip does not tie
    // the high byte to Configuration 2, so AA and 55 both read back. The closing form feed belongs
    // to the menu being drawn again.
    EXPECT_NE(t.find("T\nConfig2 = 40\nHigh Byte = 00\nHigh Byte after 0xaa write = AA"
                     "config2 after 0x00 write = 00\nHigh Byte after 0x55 write = 55\n\nhit any key to continue"
                     "\nTesting Transfer Counter ................. pass\nhit any key to return to main menu\f"),
              std::string::npos)
        << t;
    // Leftover keys would mean that an expected prompt did not appear.
    EXPECT_EQ(host.keys_left(), 0u);
}

// ---- On the bench's chip model --------------------------------------------------------------------

struct BenchFaultCase {
    const char* what;
    bench::ChipFaults faults;
    const char* fifo_verdict;
    const char* counter_verdict;
};

TEST(SelfTestOnTheBench, VerdictsFollowTheChipsFaults) {
    // Each fault may change just one verdict. The tests run through both values of each bit, so a
    // stuck bit shows either way: with FIFO bit 3 at 1 the byte 00 reads 08, with counter bit 15
    // at 0 the count 8000 reads 0000, and with counter bit 0 at 1 the count 2 reads 3.
    const BenchFaultCase cases[] = {
        {"healthy chip", {}, "pass", "pass"},
        {"FIFO bit 3 stuck at 1", {.fifo_bit_stuck = 3, .fifo_bit_stuck_value = 1}, "FAIL", "pass"},
        {"FIFO bit 0 stuck at 0", {.fifo_bit_stuck = 0, .fifo_bit_stuck_value = 0}, "FAIL", "pass"},
        {"FIFO flags one low", {.fifo_count_offset = -1}, "FAIL", "pass"},
        {"counter bit 15 stuck at 0", {.counter_bit_stuck = 15, .counter_bit_stuck_value = 0}, "pass", "FAIL"},
        {"counter bit 0 stuck at 1", {.counter_bit_stuck = 0, .counter_bit_stuck_value = 1}, "pass", "FAIL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bench::BenchConfig config;
        config.chip.faults = c.faults;
        bench::Bench b(config);
        qs4::BenchPlatform p(b);
        qs4::TestHost h(p);
        qs4::Qs4 q(h);
        q.init();
        // Without the error details a failing test prints just its title and verdict, so the whole
        // transcript can be compared for faulty chips too.
        q.parms.detail = 'n';
        h.clear_transcript();
        q.FIFO_Test();
        EXPECT_EQ(h.transcript(), std::string("\n\nTesting FIFO ............................. ") + c.fifo_verdict);
        h.clear_transcript();
        q.x_count_test();
        EXPECT_EQ(h.transcript(), std::string("\nTesting Transfer Counter ................. ") + c.counter_verdict);
    }
}

TEST(SelfTestOnTheBench, MenuEntriesOnTheDefaultBench) {
    bench::Bench b;
    qs4::BenchPlatform p(b);
    qs4::TestHost h(p);
    qs4::Qs4 q(h);
    // The register dump comes last because it shows what the earlier entries left behind. Its own
    // prompt takes the k, and the q then leaves the menu, so the run returns normally and no end
    // of input has to be caught.
    h.keys("f");
    h.keys_when("return to main menu", " x");
    h.keys_when("return to main menu", " v");
    h.keys_when("return to main menu", " w");
    h.keys_when("return to main menu", " r");
    h.keys_when("return to menu", "kq");
    q.run();
    const std::string& t = h.transcript();
    EXPECT_NE(t.find("Testing FIFO ............................. pass"), std::string::npos);
    EXPECT_NE(t.find("Testing Transfer Counter ................. pass"), std::string::npos);
    EXPECT_NE(t.find("\nWrote SRB to 1 = 10"), std::string::npos);  // revision 11 keeps bit 4
    EXPECT_NE(t.find("\nWrote SRB to 0 = 00"), std::string::npos);
    // Zero because the w entry, run just before the dump, wrote 0x00 over the 0x10 from the v
    // entry.
    EXPECT_NE(t.find("\n0C  Configuration 3 Register         =   00"), std::string::npos);
    EXPECT_NE(t.find("\n08  Configuration 1 Register         =   06"), std::string::npos);
    EXPECT_EQ(h.keys_left(), 0u);
}

}  // namespace
