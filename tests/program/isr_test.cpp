// The interrupt wait and check: the wait, the snapshot order, the verdict of every phase row, the
// time-out rule, the keyboard abort, and the failure dumps byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/program/scsi_chip_script.h"

namespace qs4::testing {
namespace {

using namespace reg;

// Runs isr() against one scripted interrupt at a time and compares the error flag, the port
// traffic and the text. Tests that walk a table build a new ScriptedProgram per row, because
// scsi_error and the output carry over from one check to the next.
class IsrTest : public ::testing::Test {
protected:
    IsrTest() { set_configs(s); }
    // Static and given its target, so that rows with their own program can be set up like the
    // fixture's. The four values are the ones tail() prints; change both together.
    static void set_configs(ScriptedProgram& p) {
        p.chip.set_reg(kConfig1, 0x16);
        p.chip.set_reg(kConfig2, 0x00);
        p.chip.set_reg(kConfig3, 0x08);
        p.chip.set_reg(kConfig4, 0x04);
    }
    // Raises `irq` at once and checks it under `phase`.
    void check(int16_t phase, Irq irq) {
        s.chip.script({irq});
        // No chip command comes before isr() here, so the interrupt is made pending by hand and
        // the first Status poll finds it.
        s.chip.raise_next();
        s.run([&] { s.q.isr(phase); });
    }
    // Builds the five dump lines that most failure rows share. Just the command varies; the
    // configuration values are those of set_configs(). The text is 130 characters, well within the
    // buffer.
    static std::string tail(uint8_t command) {
        char b[256];
        std::snprintf(b, sizeof b,
                      "\n  Command Register   = %02X\n  Config 1 register  = 16\n  Config 2 register  = 00"
                      "\n  Config 3 register  = 08\n  Config 4 register  = 04",
                      command);
        return b;
    }
    ScriptedProgram s;
};

TEST_F(IsrTest, WaitPollsKeyboardThenStatusWithOneMillisecondPauses) {
    s.chip.script({{.status = 0x81, .seq = 4, .intstat = 0x18}});
    // Polls one and two find nothing and are each followed by a pause; the third finds the
    // interrupt. Three polls therefore give two delays.
    s.chip.raise_after_polls(3);
    s.run([&] { s.q.isr(1); });
    EXPECT_EQ(s.chip.delays(), 2);
    EXPECT_EQ(s.q.scsi_error, 0);
}

TEST_F(IsrTest, SnapshotReadsRegistersInOrderAndMasks) {
    // The high bits are noise to be masked off: 0xFC keeps its low three bits, 4, and 0xE0 becomes
    // a FIFO count of 0. The transfer count is joined from mid 0x12 and low 0x34.
    check(1, {.status = 0x81, .seq = 0xFC, .intstat = 0x18, .fifo = 0xE0, .count = 0x1234});
    std::vector<uint16_t> reads;
    // Order matters: on this kind of chip, reading Interrupt Status releases the interrupt and can
    // clear Status and Sequence Step, so those two must be read before it.
    for (const PortAccess& a : s.host.port_log())
        if (!a.is_write) reads.push_back(a.port);
    // The wait's Status read, then Status, Sequence Step, Interrupt Status, FIFO Flags, TC mid, TC low.
    EXPECT_EQ(reads, (std::vector<uint16_t>{kStatus, kStatus, kSeqStep, kIntStatus, kFifoFlags, kTcMid, kTcLow}));
    EXPECT_EQ(s.q.seq, 4);
    EXPECT_EQ(s.q.fifo_flags, 0);
    EXPECT_EQ(s.q.x_count, 0x1234);
}

// One interrupt judged under one phase row. The success text is compared just for accepted rows.
struct Verdict {
    int16_t phase;
    Irq irq;
    bool ok;
    const char* success_text;  // verbose output on success
};

TEST_F(IsrTest, EveryRowAcceptsItsValuesAndRejectsOthers) {
    // Accepted and rejected values stand side by side to pin down each mask. Phase 0 takes 0x80
    // and 0x87, so the phase code is ignored, but not 0xC0. Phase 7 takes 0x90 and 0x81 but
    // neither 0x83 nor 0x88, and needs interrupt bit 4: 0x18 passes, 0x08 fails. Phase 14 wants a
    // zero count while the target stays in Data Out, so 0x90 with count 2 fails, yet 0x97 with
    // count 2 passes.
    const Verdict cases[] = {
        {0, {.status = 0x80, .seq = 4, .intstat = 0x18}, true, "complete"},
        {0, {.status = 0x87, .seq = 4, .intstat = 0x18}, true, "complete"},
        {0, {.status = 0x80, .seq = 3, .intstat = 0x18}, false, ""},
        {0, {.status = 0xC0, .seq = 4, .intstat = 0x18}, false, ""},
        {1, {.status = 0x81, .seq = 4, .intstat = 0x18}, true, "complete"},
        {1, {.status = 0x80, .seq = 4, .intstat = 0x18}, false, ""},
        {2, {.status = 0x93, .intstat = 0x10}, true, "complete"},
        {2, {.status = 0x83, .intstat = 0x10}, false, ""},
        {4, {.status = 0x80, .intstat = 0x20}, true, "\nDisconnected\n"},
        {4, {.status = 0x80, .intstat = 0x28}, false, ""},
        {5, {.status = 0x83, .seq = 2, .intstat = 0x18}, true, "complete"},
        {7, {.status = 0x90, .intstat = 0x18}, true, ""},
        {7, {.status = 0x81, .intstat = 0x10}, true, ""},
        {7, {.status = 0x83, .intstat = 0x10}, false, ""},
        {7, {.status = 0x88, .intstat = 0x10}, false, ""},
        {7, {.status = 0x80, .intstat = 0x08}, false, ""},
        {9, {.status = 0x87, .intstat = 0x10}, true, "message accepted"},
        {9, {.status = 0x87, .intstat = 0x08}, false, ""},
        {11, {.status = 0x81, .intstat = 0x10}, true, "\nfunction complete"},
        {12, {.status = 0x80, .intstat = 0x10}, true, "\nfunction complete"},
        {12, {.status = 0x81, .intstat = 0x10}, false, ""},
        {13, {.status = 0x83, .intstat = 0x10, .fifo = 1, .count = 1}, true, "complete"},
        {13, {.status = 0x83, .intstat = 0x10, .fifo = 1, .count = 2}, false, ""},
        {14, {.status = 0x90, .seq = 4, .intstat = 0x18, .count = 0}, true, "complete"},
        {14, {.status = 0x90, .seq = 4, .intstat = 0x18, .count = 2}, false, ""},
        {14, {.status = 0x97, .seq = 4, .intstat = 0x18, .count = 2}, true, "complete"},
        {15, {.status = 0x91, .seq = 4, .intstat = 0x18, .count = 5}, true, "complete"},
        {16, {.status = 0x86, .seq = 1, .intstat = 0x18}, true, "complete"},
        {16, {.status = 0x86, .seq = 2, .intstat = 0x18}, false, ""},
        {17, {.status = 0x87, .intstat = 0x10, .fifo = 0}, true, "sent"},
        {17, {.status = 0x87, .intstat = 0x10, .fifo = 1}, false, ""},
        {18, {.status = 0x87, .intstat = 0x08}, true, ""},
        {19, {.status = 0x83, .intstat = 0x10}, true, "complete"},
        {20, {.status = 0x80, .intstat = 0x10, .fifo = 0}, true, ""},
        {20, {.status = 0x80, .intstat = 0x10, .fifo = 3}, false, ""},
        {21, {.status = 0x83, .intstat = 0x10}, true, "complete"},
        {23, {.status = 0x81, .intstat = 0x10, .fifo = 1, .count = 1}, true, "complete"},
        {23, {.status = 0x81, .intstat = 0x10, .fifo = 1, .count = 0}, false, ""},
        {23, {.status = 0x81, .intstat = 0x10, .fifo = 0, .count = 1}, false, ""},  // no byte held back
        {24, {.status = 0x83, .intstat = 0x10, .fifo = 1, .count = 1}, true, "complete"},
        {24, {.status = 0x83, .intstat = 0x10, .fifo = 0, .count = 1}, false, ""},
        {52, {.status = 0x91, .intstat = 0x08}, true, "complete"},
        {52, {.status = 0x92, .intstat = 0x08}, false, ""},
        {53, {.status = 0x93, .intstat = 0x08}, true, "complete"},
        {53, {.status = 0x97, .intstat = 0x08}, true, "complete"},
        {53, {.status = 0x98, .intstat = 0x08}, false, ""},
        {54, {.status = 0x45, .seq = 2, .intstat = 0x28}, true, "good\nDisconnected"},
        {54, {.status = 0x80, .seq = 1, .intstat = 0x28}, false, ""},
        {55, {.status = 0x97, .intstat = 0x08}, true, "complete"},
        {55, {.status = 0x86, .intstat = 0x08}, false, ""},
        {56, {.status = 0x80, .intstat = 0x08}, true, "complete"},
        {57, {.status = 0x96, .intstat = 0x18}, true, ""},
        {57, {.status = 0x86, .intstat = 0x08}, true, ""},
        {57, {.status = 0x87, .intstat = 0x18}, false, ""},
    };
    for (const Verdict& c : cases) {
        // A new program per row, since one rejected row would leave scsi_error set for all that
        // follow.
        ScriptedProgram p;
        p.chip.script({c.irq});
        p.chip.raise_next();
        p.run([&] { p.q.isr(c.phase); });
        // The cast makes the status print as a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(::testing::Message() << "phase " << c.phase << " status " << int(c.irq.status));
        EXPECT_EQ(p.q.scsi_error, c.ok ? 0 : 1);
        // A rejected row is just searched for "isr(", which the failure texts share; the exact
        // dumps have their own test.
        if (c.ok) EXPECT_EQ(p.out(), c.success_text);
        else EXPECT_NE(p.out().find("isr("), std::string::npos);
    }
}

// Both checks succeed and write to the same output. Phase 2 is silenced by detail 'n' and phase 13
// is not, so exactly one "complete" remains; two would read "completecomplete".
TEST_F(IsrTest, QuietModeStillShowsAlwaysTexts) {
    s.q.parms.detail = 'n';
    check(2, {.status = 0x93, .intstat = 0x10});
    check(13, {.status = 0x83, .intstat = 0x10, .fifo = 1, .count = 1});
    EXPECT_EQ(s.out(), "complete");
}

TEST_F(IsrTest, DisconnectOnlyAfterSelectionIsATimeOutWithoutDump) {
    // The selection rows, each with its own wording. A disconnect alone, 0x20, means that no
    // device answered.
    const std::pair<int16_t, const char*> rows[] = {
        {0, "Timeout\n\n\n\n"}, {1, "Timeout\n\n\n\n"}, {5, "Timeout\n\n\n\n"}, {14, "Timeout\n\n\n\n"},
        {15, "Timeout\n\n\n\n"}, {16, "Timeout, cannot select device\n\n"}, {56, "  Time Out"}};
    for (auto [phase, text] : rows) {
        ScriptedProgram p;
        // One byte is planted in the FIFO so that a dump, which would read it out, can be
        // detected.
        p.chip.script({{.status = 0x80, .intstat = 0x20, .bytes = {0x55}}});
        p.chip.raise_next();
        p.run([&] { p.q.isr(phase); });
        EXPECT_EQ(p.out(), text) << phase;
        EXPECT_EQ(p.q.scsi_error, 1);
        EXPECT_EQ(p.chip.fifo_size(), 1u) << "the FIFO is not read";
    }
    // Disconnect together with function complete is no time-out.
    check(0, {.status = 0x80, .intstat = 0x28});
    // rfind() from position 0 can match just at the start, which makes this a "starts with" test.
    EXPECT_EQ(s.out().rfind("ERROR isr(0)\n", 0), 0u);
}

// The expected text is head, then tail(command), then after. The split keeps the shared command
// and configuration lines out of the table.
struct DumpCase {
    int16_t phase;
    Irq irq;
    // Put into the chip's Command register before the check and expected back in the dump.
    uint8_t command;
    std::string head;   // everything before the command and configuration lines
    std::string after;  // everything after them
};

TEST_F(IsrTest, FailureDumpsFollowTheirRowsByteForByte) {
    // The two label lines the heads have in common, each opening with a line break. A head that
    // already ends in one therefore shows an empty line before Status.
    const std::string st = "\n  Status Register    = ";
    const std::string in = "\n  Interrupt Register = ";
    // Spacing and wording differ from row to row and are part of what is tested, so do not even
    // them out. The FIFO flags follow the number of scripted bytes unless a count is given. The
    // dump reads as many bytes as the flags announced, and an empty FIFO reads 00: phase 10 has
    // already taken 41 and 00 as ID bytes, so its two dump bytes are 00 00, and phase 20 claims
    // two bytes that were not supplied.
    const DumpCase cases[] = {
        {0, {.status = 0x81, .seq = 3, .intstat = 0x18, .count = 5, .bytes = {0xAA, 0xBB}}, 0x42,
         "ERROR isr(0)\n" + st + "81   expected 80h" + in + "18   expected 18h" +
             "\n  Sequence Step Reg  = 03   expected 04h\n  FIFO flags         = 02\n  Transfer Count     = 0005",
         "\n  FIFO contents = AA BB "},
        // Phase 3 with three bytes: status and message byte stay FF and the dump lists the FIFO.
        {3, {.status = 0x87, .intstat = 0x08, .bytes = {0x00, 0x00, 0x00}}, 0x11,
         "ERROR isr(3)\n" + st + "87   expected 87h" + in + "08   expected 08h" +
             "\n  Status Byte        = FF   expected 00\n  Message Byte       = FF   expected 00" +
             "\n  FIFO flags         = 03\n  Transfer Count     = 0000",
         "\n  FIFO contents = 00 00 00 "},
        {7, {.status = 0xA0, .intstat = 0x10}, 0x10,
         "Parity ERROR isr(7)ERROR isr(7)\n" + st + "A0   expected 100X 000X b  PARITY ERROR" + in +
             "10   expected XXX1 XXXX b\n  FIFO flags         = 00\n  Transfer Count     = 0000",
         ""},
        {10, {.status = 0x87, .seq = 4, .intstat = 0x0C, .bytes = {0x41, 0x00}}, 0x44,
         "ERROR isr(10)\n" + st + "87   expected 87h" + in + "0C   expected 0Ch" +
             "\n  Sequence Step Reg  = 04\n  FIFO flags         = 02\n  Transfer Count     = 0000",
         "\n  FIFO contents = 00 00 "},
        {13, {.status = 0x83, .intstat = 0x10, .fifo = 0, .count = 2}, 0x90,
         "ERROR isr(13)\n" + st + "83   expected   83h" + in + "10   expected   10h" +
             "\n  FIFO flags         = 00   expected    1\n  Transfer Count     = 0002 expected 0001",
         "\n  FIFO contents      = \n"},
        {14, {.status = 0x90, .seq = 4, .intstat = 0x18, .count = 2}, 0xC2,
         "ERROR isr(14)\n" + st + "90   expected 90h" + in + "18   expected 18h" +
             "\n  Sequence Step Reg  = 04   expected 04h\n  FIFO flags         = 00   expected  0" +
             "\n  Transfer Count     = 0002   expected 0",
         ""},
        {15, {.status = 0x81, .seq = 2, .intstat = 0x18, .bytes = {0x12}}, 0xC1,
         "ERROR isr(15)\n" + st + "81   expected 91h" + in + "18   expected 18h" +
             "\n  Sequence Step Reg  = 02   expected 04h\n  FIFO flags         = 01   expected  0" +
             "\n  Transfer Count     = 0000",
         "  FIFO contents      = 12 \n"},
        {18, {.status = 0x83, .intstat = 0x10}, 0x10,
         "ERROR isr(18)\n  Status Register    = 83   expected 87h" + in + "10   expected 08h" +
             "\n  FIFO flags         = 00   expected  0\n  Transfer Count   = 0000",
         ""},
        {20, {.status = 0x80, .intstat = 0x10, .fifo = 2}, 0x10,
         "ERROR isr(20)" + st + "80   expected 80h" + in + "10   expected 10h" +
             "\n  FIFO flags         = 02   expected 00 \n  Transfer Count   = 0000",
         "\n  FIFO contents = 00 00 "},
        {54, {.status = 0x80, .seq = 1, .intstat = 0x28}, 0x24,
         "ERROR !  isr(54)" + st + "80" + in + "28    expected 28 H" +
             "\n  Sequence Step      = 01    expected 02 H\n  FIFO flags         = 00\n  Transfer Count     = 0000",
         ""},
        {57, {.status = 0x87, .seq = 2, .intstat = 0x18, .count = 0x10, .bytes = {0x07}}, 0x28,
         "ERROR!  isr(57)" + st + "87    expected 86H" + in + "18    expected 18H or 08H" +
             "\n  Sequence Step      = 02\n  FIFO flags         = 01\n  Transfer Count    = 0010",
         "  FIFO contents = 07 "},
    };
    for (const DumpCase& c : cases) {
        ScriptedProgram p;
        // The fixture's constructor configured just its own program; without this call the Config
        // lines would not match tail().
        set_configs(p);
        p.chip.set_reg(kCommand, c.command);
        p.chip.script({c.irq});
        p.chip.raise_next();
        p.run([&] { p.q.isr(c.phase); });
        // The whole output is compared, so an extra line or space fails too.
        EXPECT_EQ(p.out(), c.head + tail(c.command) + c.after) << "phase " << c.phase;
        EXPECT_EQ(p.q.scsi_error, 1);
        EXPECT_EQ(p.chip.fifo_size(), 0u) << "the dump empties the FIFO";
    }
}

// Phase 8 prints Transfer Count between the command and the Config lines, so tail() does not fit
// and the text is written out in full.
TEST_F(IsrTest, MessageByteDumpPutsTheCommandLineBeforeTheCount) {
    s.chip.set_reg(kCommand, 0x10);
    // The phase is wrong, 1 for 7, and so is the cause, 0x10 for 0x08.
    check(8, {.status = 0x81, .intstat = 0x10, .count = 3});
    EXPECT_EQ(s.out(), "ERROR ! isr(8)\n  Status Register    = 81    expected 87 H"
                       "\n  Interrupt Register = 10    expected 08 H\n  FIFO flags         = 00"
                       "\n  Command Register   = 10\n  Transfer Count     = 0003"
                       "\n  Config 1 register  = 16\n  Config 2 register  = 00"
                       "\n  Config 3 register  = 08\n  Config 4 register  = 04");
}

// The key and the interrupt are both ready when isr() starts. The wait looks at the keyboard
// first, so even a valid selection result is given up.
TEST_F(IsrTest, KeyWinsOverAPendingInterruptAndShowsTheAbortDump) {
    s.host.keys("k");
    s.chip.set_reg(kCommand, 0x42);
    // Sixteen different values show the length and the order of the CDB dump.
    for (int k = 0; k < 16; ++k) s.q.pokeb(s.q.cdb + k, uint8_t(k));
    // Status 0xA1 is Data In with bit 5, the parity error, which the abort dump names as well.
    check(1, {.status = 0xA1, .seq = 4, .intstat = 0x18, .count = 0x1234, .bytes = {0x01, 0x02}});
    EXPECT_EQ(s.out(),
              "\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(1)"
              "\n  Status Register    = A1  PARITY ERROR\n  Interrupt Register = 18"
              "\n  Sequence Step Reg  = 04\n  FIFO flags         = 02\n  Transfer Count     = 1234" +
                  tail(0x42) +
                  "\n  FIFO contents =  01 02"
                  "\nCDB = 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    EXPECT_EQ(s.q.scsi_error, 1);
    EXPECT_EQ(s.q.pause_flag, 1);
    // The key is taken from the keyboard and kept in temp.
    EXPECT_EQ(s.q.temp, 'k');
    EXPECT_EQ(s.chip.irqs_left(), 0u) << "the interrupt is cleared and lost";
}

TEST_F(IsrTest, UndefinedPhaseStillConsumesOneInterrupt) {
    // Numbers between, after and below the defined rows: 22 and 25 lie next to 21, 23 and 24, 51
    // comes before 52, 58 after 57, and -1 is negative. The wait comes before the phase is looked
    // up, so a bad number still uses up an interrupt.
    for (int16_t phase : {22, 25, 51, 58, -1}) {
        ScriptedProgram p;
        p.chip.script({{.status = 0x80, .intstat = 0x10}});
        p.chip.raise_next();
        p.run([&] { p.q.isr(phase); });
        EXPECT_EQ(p.out(), "\nInput argument error to isr().  phase = " + std::to_string(phase));
        EXPECT_EQ(p.q.scsi_error, 1);
        EXPECT_EQ(p.chip.irqs_left(), 0u);
    }
}

// isr() sets the flag but does not clear it on success, so a failure early in a command is still
// visible after its later steps. select() is what resets it.
TEST_F(IsrTest, EarlierErrorStaysSetAfterASuccess) {
    s.q.scsi_error = 1;
    check(2, {.status = 0x93, .intstat = 0x10});
    EXPECT_EQ(s.q.scsi_error, 1);
}

TEST_F(IsrTest, DataPhaseEndWritesNopWithDmaOnlyOnSuccess) {
    check(2, {.status = 0x93, .intstat = 0x10});
    EXPECT_EQ(s.commands(), std::vector<uint8_t>{kCmdNopDma});
    // Drops the first check's NOP from the log, so that the empty list below speaks for the second
    // check alone.
    s.host.clear_port_log();
    // Terminal count is set, but code 1 says the target is still in Data In and not yet in Status.
    check(2, {.status = 0x91, .intstat = 0x10});
    EXPECT_TRUE(s.commands().empty());
}

TEST_F(IsrTest, StatusPhaseTakesStatusAndMessageBytes) {
    // Both bytes zero: the one result reported as "good".
    check(3, {.status = 0x87, .intstat = 0x08, .bytes = {0x00, 0x00}});
    EXPECT_EQ(s.out(), "good");
    EXPECT_EQ(s.q.scsi_error, 0);

    // Output adds up across checks, so it is emptied before each new comparison.
    s.host.clear_transcript();
    s.q.parms.detail = 'n';
    // Status byte 0x02 passes, and its text appears even with detail 'n'.
    check(3, {.status = 0x87, .intstat = 0x08, .bytes = {0x02, 0x00}});
    EXPECT_EQ(s.out(), "status = 02 CHECK CONDITION");
    EXPECT_EQ(s.q.scsi_error, 0) << "CHECK CONDITION is reported, not a failure";
    EXPECT_EQ(s.q.statbyte, 0x02);

    s.host.clear_transcript();
    // Must stay the last check here: BUSY fails, and the error it sets would spoil the zero checks
    // above.
    check(3, {.status = 0x87, .intstat = 0x08, .bytes = {0x08, 0x00}});  // BUSY
    EXPECT_EQ(s.out().rfind("ERROR isr(3)\n", 0), 0u);
    EXPECT_EQ(s.q.scsi_error, 1);
}

TEST_F(IsrTest, MessageInByteIsTakenAfterTheSuccessText) {
    // 0x04 is the Disconnect message, but isr() does not act on it; it moves the byte from the
    // FIFO to temp1 and reports success.
    check(8, {.status = 0x87, .intstat = 0x08, .bytes = {0x04}});
    EXPECT_EQ(s.out(), "complete");
    EXPECT_EQ(s.q.temp1, 0x04);
    EXPECT_EQ(s.chip.fifo_size(), 0u);
}

TEST_F(IsrTest, ReselectionTakesIdBytesAndAcceptsTheIdentify) {
    // 0x41 is printed as the device and 0x80 as the ID message. Bit 7 of the second byte makes it
    // an Identify, and then isr() itself writes Message Accepted.
    check(10, {.status = 0x87, .intstat = 0x0C, .bytes = {0x41, 0x80}});
    EXPECT_EQ(s.q.scsi_error, 0);
    EXPECT_EQ(s.commands(), std::vector<uint8_t>{kCmdMessageAccepted});
    EXPECT_EQ(s.out(), "\nReSelected by device 41  ID Message = 80");
    // Without bit 7 the second byte is no Identify: the dump follows and nothing is accepted.
    ScriptedProgram p;
    // A separate program, so that the command list does not hold the acceptance from the first
    // half.
    p.chip.script({{.status = 0x87, .intstat = 0x0C, .bytes = {0x41, 0x00}}});
    p.chip.raise_next();
    p.run([&] { p.q.isr(10); });
    EXPECT_EQ(p.q.scsi_error, 1);
    EXPECT_TRUE(p.commands().empty());
}

// Phase 6 judges the first eight sense bytes. Status 0x91 means the count ran out while the target
// is still in Data In, so isr() takes the additional length from byte 7, starts a second DMA
// transfer behind the first eight bytes and checks its end as phase 2.
TEST_F(IsrTest, SenseDataExtendedReplyFetchesTheAnnouncedBytes) {
    s.q.pokeb(s.q.dmabyte + 7, 10);  // additional sense length
    s.chip.script({{.status = 0x91, .intstat = 0x10}, {.status = 0x93, .intstat = 0x10}});
    // Just the first interrupt is raised by hand; the second answers the transfer command that
    // isr() writes.
    s.chip.raise_next();
    s.run([&] { s.q.isr(6); });
    EXPECT_EQ(s.out(), "extended reply\nData In ... complete");
    EXPECT_EQ(s.q.scsi_error, 0);
    // The second part lands directly after the eight bytes already read.
    EXPECT_EQ(s.q.abs_adrs, s.q.dmabyte.physical() + 8);
    std::vector<PortAccess> count_writes;
    for (const PortAccess& a : s.host.port_log_between(kTcLow, kTcMid))
        if (a.is_write) count_writes.push_back(a);
    // The count is written low byte first: 10 is 0x0A in the low register and 0 in the mid one.
    EXPECT_EQ(count_writes, (std::vector<PortAccess>{{true, kTcLow, 10}, {true, kTcMid, 0}}));
    EXPECT_EQ(s.commands(), (std::vector<uint8_t>{kCmdTransferInfoDma, kCmdNopDma}));

    // All sense data in the first eight bytes: complete, NOP with DMA, no second transfer.
    ScriptedProgram p;
    // With 0x93 the target has already moved to Status, so there is nothing left to fetch.
    p.chip.script({{.status = 0x93, .intstat = 0x10}});
    p.chip.raise_next();
    p.run([&] { p.q.isr(6); });
    EXPECT_EQ(p.out(), "complete");
    EXPECT_EQ(p.commands(), std::vector<uint8_t>{kCmdNopDma});
}

// The target stays in Data In, yet byte 7 announces no more bytes. isr() then starts no transfer
// and judges the same interrupt by the phase 2 row, which wants 0x93 and fails on 0x91.
TEST_F(IsrTest, SenseDataWithNothingMoreAnnouncedStartsNoTransfer) {
    s.q.pokeb(s.q.dmabyte + 7, 0);
    s.chip.script({{.status = 0x91, .intstat = 0x10}});
    s.chip.raise_next();
    s.run([&] { s.q.isr(6); });
    EXPECT_EQ(s.q.scsi_error, 1);
    EXPECT_TRUE(s.commands().empty()) << "no DMA transfer with a zero count";
    // "extended reply" is printed before the length is looked at, so the phase 2 dump follows it
    // on the same line.
    EXPECT_EQ(s.out().rfind("extended replyERROR isr(2)\n\n  Status Register    = 91   expected 93h", 0), 0u);
    // Just one interrupt is scripted; a second wait would have had nothing to end it.
    EXPECT_FALSE(s.ended_waiting);
}

}  // namespace
}  // namespace qs4::testing
