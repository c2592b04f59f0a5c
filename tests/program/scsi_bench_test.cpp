// Whole initiator commands through the program and the simulated bench: the nominal commands of the
// SCSI menu in both modes, data written and read back, sense data, disconnect and reselection,
// time-out, CHECK CONDITION, synchronous negotiation, keyboard abort, the loop test, DMA CDB, odd-byte
// and misaligned scatter transfers, and what the cable saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "tests/program/scsi_chip_script.h"
#include "tests/program/bench_rig.h"
#include "tests/text_match.h"

namespace qs4::testing {
namespace {

using Block = std::array<uint8_t, bench::DiskTarget::kBlockSize>;

// Replaces the whole disk list of the default configuration and leaves its other settings alone. A
// disk that is not named here is absent from the bus, which is how the loop test gets a bench
// without target 2.
bench::BenchConfig with_disks(std::vector<bench::DiskConfig> disks) {
    bench::BenchConfig c;
    c.disks = std::move(disks);
    return c;
}

using Rig = BenchRig;

// Runs each code on a bench of its own, so that no setting, data or connection from one command
// can help the next. The verbose cases are held to their last line, the quiet ones to their entire
// output after the typed code.
TEST(BenchCommands, MenuCommandsRunToTheDisconnect) {
    struct Case {
        const char* code;
        char verbose;
        char dma;
    } cases[] = {
        {"0", 'y', 'n'},  {"3", 'y', 'n'},  {"8", 'y', 'n'},  {"a", 'y', 'n'},  {"a", 'y', 'y'},
        {"28", 'y', 'n'}, {"2a", 'y', 'n'}, {"2a", 'y', 'y'}, {"50", 'y', 'n'}, {"0", 'n', 'n'},
        {"3", 'n', 'n'},  {"8", 'n', 'n'},  {"a", 'n', 'y'},  {"a", 'n', 'n'},  {"28", 'n', 'n'},
        {"2a", 'n', 'y'}, {"50", 'n', 'n'},
    };
    for (const Case& c : cases) {
        Rig r;
        r.q.parms.detail = c.verbose;
        r.q.parms.DMA = c.dma;
        r.menu(std::string(c.code) + "\n");
        SCOPED_TRACE(::testing::Message() << c.code << " verbose " << c.verbose << " DMA " << c.dma << "\n"
                                          << r.out());
        EXPECT_TRUE(r.clean());
        if (c.verbose == 'y') {
            const std::string end = "\nDisconnected\n";
            // Without this check a shorter output would make the subtraction below wrap round, and
            // substr would throw instead of the test failing with its trace.
            ASSERT_GE(r.out().size(), end.size());
            EXPECT_EQ(r.out().substr(r.out().size() - end.size()), end);
        } else {
            // Quiet: only the titles that every mode shows follow the typed code.
            const std::string code = c.code;
            // Skips the prompt, the code and its echoed line end: three characters for " ? ", two
            // for the carriage return and newline, and the code's own length. For "28" that is 5 +
            // 2 = 7 characters.
            const std::string after = r.out().substr(r.out().find(" ? " + code + "\r\n") + 5 + code.size());
            // Codes not named here must print nothing at all in quiet mode, so a stray message
            // from a read or a write fails the comparison.
            const char* expected = code == "0"    ? "\nTest Unit Ready Command\n"
                                   : code == "3"  ? "\nRequest Sense  (display buffer memory to see sense data)\n"
                                                    "extended reply"
                                   : code == "50" ? "\n\nSynchronous Negotiation"
                                                  : "";
            EXPECT_EQ(after, expected);
        }
        EXPECT_EQ(r.q.pause_flag, 1);
    }
}

// Writes two blocks with each write command, with and without DMA, then looks at them twice:
// directly in the disk's memory, and through a read command into the same buffer.
TEST(BenchCommands, DataWrittenIsReadBack) {
    const std::pair<const char*, char> writes[] = {{"a\n", 'y'}, {"a\n", 'n'}, {"2a\n", 'y'}, {"2a\n", 'n'}};
    for (auto [code, dma] : writes) {
        SCOPED_TRACE(::testing::Message() << code << " DMA " << dma);
        Rig r;
        r.q.parms.detail = 'n';
        r.q.parms.DMA = dma;
        r.q.parms.blkcount = 2;
        // The block count is set before load_regs, as in the other tests that change it for a
        // transfer. Tests that change only detail or DMA make no such call.
        r.q.load_regs();
        r.fill(0x30, 1024);
        r.menu(code);
        EXPECT_TRUE(r.clean()) << r.out();
        Block expected;
        // The second block continues the pattern of the first. 512 is two full turns of a byte, so
        // byte 0 of block 257 is 30h again and byte 1 is 31h.
        for (int k = 0; k < 512; ++k) expected[size_t(k)] = uint8_t(0x30 + 512 + k);
        EXPECT_EQ(r.b.disk(0)->block(257), expected);

        // Puts another pattern over the buffer, one that starts at 0 instead of 30h. Data left
        // from the write could otherwise pass for data read back.
        r.fill(0, 1024);
        r.h.clear_transcript();
        r.menu("8\n");  // Read (6) of block 256, two blocks
        EXPECT_TRUE(r.clean()) << r.out();
        EXPECT_EQ(r.buffer(0, 1024), pattern(0x30, 1024));
    }
}

// The reply comes in two parts: eight bytes first, then as many as byte 7 announces. With 10 in
// byte 7 the total is 8 + 10 = 18, and the screen names the second part.
TEST(BenchCommands, RequestSenseTakesTheExtendedReply) {
    Rig r;
    r.q.parms.detail = 'n';
    r.menu("3\n");
    EXPECT_TRUE(r.clean()) << r.out();
    EXPECT_NE(r.out().find("extended reply"), std::string::npos);
    EXPECT_EQ(r.q.peekb(r.q.dmabyte + 0), 0x70);  // fixed-format, current error
    EXPECT_EQ(r.q.peekb(r.q.dmabyte + 7), 10);    // 18 bytes in all
}

// The counterpart of the test above: a target that has only eight bytes of sense data must end the
// command cleanly, with no attempt at a second part.
TEST(BenchCommands, ShortSenseEndsAfterEightBytes) {
    Rig r(with_disks({{.id = 0, .short_sense = true}}));
    r.q.parms.detail = 'y';
    r.menu("3\n");
    EXPECT_TRUE(r.clean()) << r.out();
    EXPECT_EQ(r.out().find("extended reply"), std::string::npos);
}

// Tries a read and a write, since the data phase after the reselection runs in opposite
// directions. The privilege is bit 40h of the identify message, added to the 80h that marks the
// message and names LUN 0.
TEST(BenchCommands, DisconnectAndReselectionBeforeTheData) {
    for (const char* code : {"8\n", "a\n"}) {
        Rig r;
        r.q.parms.msg_byte = 0xC0;  // identify with disconnect privilege
        r.menu(code);
        EXPECT_TRUE(r.clean()) << r.out();
        EXPECT_NE(r.out().find(" ... Save Data Pointers\nclear ACK ...message accepted"), std::string::npos);
        EXPECT_NE(r.out().find(" ... Disconnect Message\nDisconnected\n\nReSelected by device "), std::string::npos)
            << r.out();
        // The target identifies itself with a plain 80h when it comes back: the privilege bit
        // belongs to the initiator's message.
        EXPECT_NE(r.out().find("ID Message = 80\nfunction complete"), std::string::npos) << r.out();
    }
}

// Nothing answers at ID 5, so the command has to end by the chip's selection time-out. The output
// is compared at its end only, because the menu's own text comes before it.
TEST(BenchCommands, AbsentTargetTimesOut) {
    Rig r;
    r.q.parms.tid = 5;
    r.q.load_regs();
    r.menu("8\n");
    EXPECT_EQ(r.q.scsi_error, 1);
    EXPECT_FALSE(r.ended_waiting);
    const std::string end = "\nSelection with ATN ... Timeout\n\n\n\n";
    EXPECT_EQ(r.out().substr(r.out().size() - end.size()), end);
}

// The target completes the command and returns status 02, so the transfer itself has worked. The
// program shows the status but leaves scsi_error at 0; a caller that wants to know about the
// condition cannot learn it from that flag.
TEST(BenchCommands, CheckConditionIsReportedNotFailed) {
    Rig r(with_disks({{.id = 0, .always_check = true}}));
    r.q.parms.detail = 'n';
    r.menu("0\n");
    EXPECT_EQ(r.q.scsi_error, 0);
    EXPECT_NE(r.out().find("status = 02 CHECK CONDITION"), std::string::npos);
    EXPECT_FALSE(r.ended_waiting);
}

TEST(BenchCommands, UnsupportedMessageInsteadOfDisconnectEndsTheCommand) {
    Rig r(with_disks({{.id = 0, .unsupported_message = true}}));
    r.q.parms.detail = 'n';
    // The same privilege makes the target disconnect in the reselection test above. Here its
    // unsupported message takes that place, and the program gives up on the command.
    r.q.parms.msg_byte = 0xC0;
    r.menu("8\n");
    EXPECT_EQ(r.q.scsi_error, 1);
    EXPECT_NE(r.out().find(" ... received unsupported message = "), std::string::npos) << r.out();
}

TEST(BenchCommands, KeyTypedAheadAbortsTheWait) {
    Rig r;
    r.q.parms.detail = 'n';
    // The menu takes the code up to the newline. The 'k' stays in the input and is found by the
    // first interrupt wait, which keeps it in temp and fails the command.
    r.menu("8\nk");
    EXPECT_EQ(r.q.scsi_error, 1);
    EXPECT_EQ(r.q.temp, 'k');
    EXPECT_NE(r.out().find("\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(1)"), std::string::npos);
    // The dump shows the command that was under way: READ (6), block 000100h = 256, one block,
    // control byte 0.
    EXPECT_NE(r.out().find("\nCDB = 08 00 01 00 01 00"), std::string::npos);
}

TEST(BenchSync, NegotiationAgreesAndLoadsTheRegisters) {
    Rig r;
    r.q.parms.detail = 'n';
    // Calls the routine directly instead of typing a menu entry, so the period and the offset are
    // the test's own.
    r.run([&] { r.q.sync_nego(200, 8); });
    EXPECT_TRUE(r.clean()) << r.out();
    EXPECT_EQ(r.q.parms.sync_offset, 8u);
    // One cycle at 40 MHz lasts 25 ns, and 200 / 25 = 8.
    EXPECT_EQ(r.q.parms.sync_period, 8u);  // 200 ns at 40 MHz
    // The target keeps an agreement for each initiator; the board is ID 6. Both ends have to hold
    // the same offset, or the data phases below would not match.
    EXPECT_EQ(r.b.disk(0)->agreement(6).offset, 8);

    // The agreement holds: a read and a write run synchronously.
    r.fill(0x55, 512);
    r.h.clear_transcript();
    r.menu("a\n");
    EXPECT_TRUE(r.clean()) << r.out();
    r.fill(0, 512);
    r.menu("8\n");
    EXPECT_TRUE(r.clean()) << r.out();
    EXPECT_EQ(r.buffer(0, 512), pattern(0x55, 512));
}

// Four ways a negotiation can end, compared with the exact screen text. The two cases with
// max_offset 20 mark the boundary: a request for 16 fails and one for 15 is agreed, although the
// target's own limit lies above both.
TEST(BenchSync, RejectedAndOutOfRangeRepliesFail) {
    struct Case {
        bench::DiskConfig disk;
        uint16_t period, offset;
        char fastclk;
        const char* text;
        uint32_t offset_after;
    } cases[] = {
        {{.id = 0, .reject_sdtr = true}, 200, 8, 'y', "", 0},
        {{.id = 0, .max_offset = 20}, 200, 16, 'y', "\n  ERROR!  Synchronous Offset out of range", 0},
        {{.id = 0, .max_offset = 20}, 200, 15, 'y', "", 15},
        {{.id = 0}, 100, 8, 'n',
         "\nERROR! Synchronous Period too small\n  200ns is the smallest permisible period with a 25MHz clock"
         "\n  period = 100 ns",
         8},
    };
    for (const Case& c : cases) {
        Rig r(with_disks({c.disk}));
        r.q.parms.detail = 'n';
        // Set by hand to choose the clock the program reckons with. With 'n', 100 ns is below the
        // 200 ns minimum, and the request fails with its offset of 8 still in the parameters.
        r.q.parms.FASTclk = c.fastclk;
        r.run([&] { r.q.sync_nego(c.period, c.offset); });
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(r.out(), c.text);
        // An offset of 15 marks the one case that succeeds. The offset alone does not tell success
        // in general, since the last case fails and still leaves 8.
        EXPECT_EQ(r.q.scsi_error, c.offset_after == 15 ? 0 : 1);
        EXPECT_EQ(r.q.parms.sync_offset, c.offset_after);
        EXPECT_FALSE(r.ended_waiting);
    }
}

// The last write to the Synchronous Offset Register since the port log was cleared (-1: none).
int last_offset_register_write(const TestHost& h) {
    // An int, so that -1 for no write stays apart from a write of 0, which is the very value the
    // test below expects.
    int v = -1;
    // Goes through the whole log without stopping at a match, so a later write replaces an earlier
    // one and the result is what the chip was left with.
    for (const PortAccess& a : h.port_log())
        if (a.is_write && a.port == reg::kSyncOffset) v = a.value;
    return v;
}

// A target that refuses the request with Message Reject then asks for a command. The negotiation
// fails, and the screen ends saying so; the padded Test Unit Ready still ends the connection, so the
// next selection is not refused by a chip that is still connected. Message Reject means asynchronous
// transfers: an offset left from an earlier agreement is dropped and the chip loaded with offset 0,
// so the next data phase runs as the target does.
TEST(BenchSync, RejectedRequestSaysSoReleasesTheBusAndGoesAsynchronous) {
    // The recovery must not depend on the messages: the same offset, register and follow-up
    // commands are checked with and without them.
    for (char verbose : {'y', 'n'}) {
        SCOPED_TRACE(verbose);
        Rig r(with_disks({{.id = 0, .reject_sdtr = true}}));
        r.q.parms.detail = verbose;
        r.q.parms.sync_offset = 8;  // as from an earlier agreement
        r.q.load_regs();
        // Drops the writes made while the old offset was set up. What the log holds afterwards
        // comes from the negotiation alone.
        r.h.clear_port_log();
        r.run([&] { r.q.sync_nego(200, 8); });
        EXPECT_EQ(r.q.scsi_error, 1);
        EXPECT_FALSE(r.ended_waiting);
        EXPECT_EQ(r.q.parms.sync_offset, 0u);
        EXPECT_EQ(last_offset_register_write(r.h), 0);
        if (verbose == 'y') {
            EXPECT_EQ(r.out(), "\n\nSelect with ATN and stop ... complete\nSDTR message ... sent\nMessage in ... 07h "
                               "Message Reject\n  Synchronous Offset Register set to: 0 (asynchronous)"
                               "\n\nTest Unit Ready\n\nCommand Out ... complete"
                               "\nStatus and Message ... good\nDisconnected\n"
                               "\nSynchronous negotiation FAILED (Message Reject); the bus is released\n");
        } else {
            EXPECT_EQ(r.out(), "");  // quiet: nothing at all, so nothing that reads as success
        }
        // No bus reset in between: the connection has ended, and data move asynchronously.
        r.h.clear_transcript();
        // A Test Unit Ready first shows that a new selection works at all; the write and the read
        // after it then show that both directions agree on asynchronous transfer.
        r.run([&] { r.q.tur(); });
        EXPECT_TRUE(r.clean()) << r.out();
        // Starts at 21h while the refill before the read starts at 0, so the final comparison can
        // succeed only with data that came back from the disk.
        r.fill(0x21, 512);
        r.menu("a\n");
        EXPECT_TRUE(r.clean()) << r.out();
        r.fill(0, 512);
        r.menu("8\n");
        EXPECT_TRUE(r.clean()) << r.out();
        EXPECT_EQ(r.buffer(0, 512), pattern(0x21, 512));
    }
}

// The first pass writes the buffer to target 2 and the second reads target 0, so two passes are
// enough to see both halves of the copy. The key must not come earlier, or the read would never
// happen.
TEST(BenchLoop, CopiesBlocksFromTargetZeroToTargetTwo) {
    Rig r;
    Block on_zero;
    // A0h XOR the index gives A0, A1, A2 and so on, different at every index from the incrementing
    // bytes that the first pass writes. The two checks below therefore cannot be satisfied by the
    // same data.
    for (size_t k = 0; k < on_zero.size(); ++k) on_zero[k] = uint8_t(0xA0 ^ k);
    r.b.disk(0)->set_block(256, on_zero);
    // Stop after the second pass: once its data have come in, the next disconnect releases a key.
    r.h.keys_when("Data In ... complete", "");
    // Scripted keys are released in order. The empty entry before this one only holds it back: the
    // disconnect of the first pass comes before any data have come in and so releases nothing.
    r.h.keys_when("\nDisconnected\n", "x");
    r.run([&] { r.q.loop_rw_test(); });
    EXPECT_EQ(r.q.scsi_error, 0) << r.out();
    // The loop changes the target ID as it goes, and a stop after the read leaves it at the target
    // of that pass.
    EXPECT_EQ(r.q.parms.tid, 0u);
    // The loop notices the key without taking it. A loop that took it would leave the user at a
    // pause that needs a second key.
    EXPECT_EQ(r.h.keys_left(), 1u) << "the key is left for the main menu's pause";
    Block incrementing;
    for (size_t k = 0; k < incrementing.size(); ++k) incrementing[k] = uint8_t(k);
    EXPECT_EQ(r.b.disk(2)->block(256), incrementing) << "pass 1 wrote the filled buffer to target 2";
    EXPECT_EQ(r.buffer(0, 512), std::vector<uint8_t>(on_zero.begin(), on_zero.end())) << "pass 2 read target 0";
    EXPECT_NE(r.out().find("\fLoop Read/Write Test..."), std::string::npos);
}

// The error has to end the loop at once, with tid still naming the target that failed instead of
// moving on to target 0.
TEST(BenchLoop, FailingPassEndsTheLoopAtItsTarget) {
    Rig r(with_disks({{.id = 0}}));  // no target 2: the first pass times out
    r.q.parms.detail = 'n';
    r.run([&] { r.q.loop_rw_test(); });
    EXPECT_EQ(r.q.scsi_error, 1);
    EXPECT_EQ(r.q.parms.tid, 2u);
    EXPECT_FALSE(r.ended_waiting);
}

TEST(BenchSpecial, DmaCdbReadsAndWrites) {
    // The CDB addresses block 0x123456.
    for (char atn : {'y', 'n'}) {
        // The capacity must exceed the block address in the CDB: 123456h is below 200000h. The
        // write and the read both go to that block.
        Rig r(with_disks({{.id = 0, .capacity_blocks = 0x200000}}));
        r.q.parms.detail = 'n';
        r.q.parms.atn = atn;
        r.fill(0x11, 512);
        r.h.keys("w");
        r.run([&] { r.q.entry_dma_cdb(); });
        EXPECT_TRUE(r.clean()) << r.out();
        // The pattern starts at 11h and rises by one, so byte 5 is 11h + 5 = 16h.
        EXPECT_EQ(r.b.disk(0)->block(0x123456)[5], 0x16);
        r.fill(0, 512);
        r.h.keys("r");
        r.run([&] { r.q.entry_dma_cdb(); });
        EXPECT_TRUE(r.clean()) << r.out();
        EXPECT_EQ(r.buffer(0, 512), pattern(0x11, 512)) << atn;
    }
}

// Writes 512 bytes from an odd address and reads them back to the same place. The synchronous read
// ends differently from the asynchronous one, so the two have separate expectations below.
TEST(BenchSpecial, OddByteRoundTripAsynchronousAndSynchronous) {
    const std::pair<bool, char> modes[] = {{false, 'n'}, {false, 'y'}, {true, 'n'}, {true, 'y'}};
    for (auto [sync, dma] : modes) {
        SCOPED_TRACE(::testing::Message() << "sync " << sync << " DMA " << dma);
        Rig r;
        r.q.parms.detail = 'n';
        r.q.parms.DMA = dma;
        if (sync) {
            r.run([&] { r.q.sync_nego(200, 8); });
            ASSERT_TRUE(r.clean()) << r.out();
        }
        r.fill(0x40, 513);  // offsets 1 to 512 go out
        r.h.keys("w");
        r.run([&] { r.q.entry_odd_byte(); });
        EXPECT_TRUE(r.clean()) << r.out();
        std::vector<uint8_t> sent = r.buffer(1, 512);
        // The buffer's offset 0 holds 40h and is not sent. The first byte on the disk must be the
        // one from offset 1, 41h.
        EXPECT_EQ(r.b.disk(0)->block(256)[0], 0x41);

        // Marks all 513 bytes, including the one in front of the transfer. A byte stored one place
        // too low would replace the mark at offset 0.
        for (int k = 0; k <= 512; ++k) r.q.pokeb(r.q.dmabyte + k, 0xEE);
        r.h.clear_transcript();
        r.h.keys("r");
        r.run([&] { r.q.entry_odd_byte(); });
        EXPECT_TRUE(r.clean()) << r.out();
        // The asynchronous read puts all 512 bytes back in memory from offset 1 on, and the mark
        // in front of them stays.
        if (!sync) {
            EXPECT_EQ(r.buffer(1, 512), sent);
            EXPECT_EQ(r.q.peekb(r.q.dmabyte), 0xEE);
        } else {
            EXPECT_EQ(r.buffer(0, 1), std::vector<uint8_t>{0xEE}) << "offset 0 keeps its own value";
            // In the synchronous read the buffer is compared for 511 bytes only. The last one is
            // checked on the screen, where the program reports it by value.
            EXPECT_EQ(r.buffer(1, 511), std::vector<uint8_t>(sent.begin(), sent.end() - 1));
            char last[64];
            // The last byte comes from offset 512, and 40h + 512 is 40h again in a byte, so the
            // line ends in 40.
            std::snprintf(last, sizeof last, "\nData In ... complete, last byte = %02X", sent.back());
            EXPECT_NE(r.out().find(last), std::string::npos) << r.out();
        }
    }
}

// Fills three blocks with one continuous pattern, so that a byte put in the wrong place shows in
// the buffer. The synchronous agreement comes first, as the entry is tried here with an offset in
// force.
TEST(BenchSpecial, ScatterReadPutsEveryStreamByteInPlace) {
    Rig r;
    r.q.parms.detail = 'n';
    r.run([&] { r.q.sync_nego(200, 8); });
    ASSERT_TRUE(r.clean()) << r.out();
    for (uint32_t b = 0; b < 3; ++b) {
        Block blk;
        for (size_t k = 0; k < blk.size(); ++k) blk[k] = uint8_t(0x20 + b * 512 + k);
        r.b.disk(0)->set_block(256 + b, blk);
    }
    // Three blocks of 512 make the 1536 bytes that the comparison below covers.
    r.q.parms.blkcount = 3;
    r.q.load_regs();
    r.h.clear_transcript();
    r.run([&] { r.q.entry_scatter_read(); });
    EXPECT_TRUE(r.clean()) << r.out();
    // Stream byte n (from 1, value 0x20 + n - 1) lands at offset n; byte 1536 at offset 0.
    EXPECT_EQ(r.buffer(0, 1536), pattern(0x1F, 1536));
}

// The entry has to refuse an unsuitable chip before it does anything to it. The offset is set by
// hand, without a negotiation, so no command needs to run before the refusal.
TEST(BenchSpecial, ScatterReadNeedsARevisionWithEsrb) {
    bench::BenchConfig c;
    c.chip.revision = 0x91;
    Rig r(c);
    r.q.parms.blkcount = 3;
    r.q.parms.sync_offset = 8;
    r.run([&] { r.q.entry_scatter_read(); });
    EXPECT_EQ(r.out(), "\nOdd-byte and Misaligned Boundry during scatter\n\nMisaligned scatter/gather test"
                       "\n  ERROR! wrong version of chip.  RCB = 91,\n         ESRB only exists in versions 11 and A2");
    // No register access is recorded, so the decision rests on the revision the program already
    // holds.
    EXPECT_TRUE(r.h.port_log().empty());
    EXPECT_EQ(r.q.test_error, 0);
    EXPECT_EQ(r.q.scsi_error, 0) << "no step failed: no bus reset, no recovery";
}

TEST(BenchTrace, CableShowsTheCommandPhases) {
    Rig r;
    // Capture is switched on before the command, so that the text holds the transaction from its
    // selection on.
    r.b.trace().capture();
    r.q.parms.detail = 'n';
    r.menu("8\n");
    ASSERT_TRUE(r.clean()) << r.out();
    const std::string& t = r.b.trace().text();
    // The order is the point of this check: each phase must follow the one before it, from
    // selection to bus free. The CDB bytes 00 01 00 give LBA 256, and the count of 1 gives the 512
    // bytes of data.
    EXPECT_TRUE(text_match::in_order(t, {
        "board 6   SELECTION of ID 0, ATN", "disk 0    answers ID 6", "IDENTIFY LUN 0",
        "COMMAND  08 00 01 00 01 00  READ (6) LBA 256, 1 block", "disk 0    DATA IN  512 bytes",
        "disk 0    STATUS  00 GOOD", "disk 0    MESSAGE IN  00  COMMAND COMPLETE", "disk 0    BUS FREE",
    }));
}

// The scatter read and the odd-byte synchronous read leave their configuration bits set in the chip;
// an ordinary synchronous read of whole blocks still runs after them.
TEST(BenchSpecial, ConfigurationBitsLeftSetDoNotSpoilTheNextRead) {
    // One bench serves the whole test on purpose. A new one for each read would start with a fresh
    // chip and hide whatever the special reads leave behind.
    Rig r;
    r.q.parms.detail = 'n';
    r.run([&] { r.q.sync_nego(200, 8); });
    r.q.parms.blkcount = 3;
    r.q.load_regs();
    r.run([&] { r.q.entry_scatter_read(); });
    ASSERT_TRUE(r.clean()) << r.out();
    r.menu("8\n");
    EXPECT_TRUE(r.clean()) << r.out();
    r.h.keys("r");
    r.run([&] { r.q.entry_odd_byte(); });
    ASSERT_TRUE(r.clean()) << r.out();
    // A ten-byte read follows the odd-byte entry, where a six-byte read followed the scatter
    // entry, so both ordinary read commands are tried. The agreement from the start of the test is
    // not renewed in between.
    r.menu("28\n");
    EXPECT_TRUE(r.clean()) << r.out();
}

// Both cases differ from the expected status in bit 5, the parity bit. B3h less 20h is the
// expected 93h; A1h less 20h is 81h, which fits the pattern 100X 000X.
TEST(BenchCommands, ParityFaultIsShownInTheDump) {
    struct Case {
        const char* what;
        std::string expected;
    } cases[] = {{"e", "ERROR isr(2)\n\n  Status Register    = B3   expected 93h  PARITY ERROR"},
                 {"o", "Parity ERROR isr(7)ERROR isr(7)\n\n  Status Register    = A1   expected 100X 000X b  PARITY ERROR"}};
    for (const Case& c : cases) {
        Rig r(with_disks({{.id = 0, .parity_fault = true}}));
        r.q.parms.detail = 'n';
        // Parity checking is chosen here and loaded into the chip before the read, since the
        // faulty parity has to be noticed by the chip.
        r.q.parms.parity = 'y';
        r.q.load_regs();
        // 'e' sends an ordinary read through the menu, 'o' reads through the odd-byte entry. The
        // two wait for interrupts at different places, which shows in the isr numbers of the
        // expected text.
        if (c.what[0] == 'e') {
            r.menu("8\n");
        } else {
            r.h.keys("r");
            r.run([&] { r.q.entry_odd_byte(); });
        }
        EXPECT_EQ(r.q.scsi_error, 1);
        EXPECT_NE(r.out().find(c.expected), std::string::npos) << r.out();
    }
}

// Through the main menu: the entry runs, pauses, and after a failure the bus and the chip are reset.
TEST(BenchMainMenu, ReadThenTimeOutWithRecovery) {
    bench::BenchConfig c;
    c.disks = {{.id = 0}};
    // Built by hand from bench, platform, host and program, because this test runs the program's
    // own main loop instead of single commands. Each object refers to the one before it, so the
    // order of the declarations matters.
    bench::Bench b(c);
    BenchPlatform p(b);
    TestHost h(p);
    Qs4 q(h);
    h.keys("e8\n");
    h.keys_when("return to main menu", " ");
    // Each entry waits for its text and for the entries before it. This one therefore answers the
    // main menu that follows the first pause, not the prompt at which "e8" was taken.
    h.keys_when(" ? ", "l");  // the loop's first pass writes to the absent target 2
    h.keys_when("return to main menu", " ");
    h.keys_when(" ? ", "q");
    try {
        // Returns when the program takes 'q'. If the script runs dry earlier, the host throws, and
        // the transcript shows where the program stood.
        q.run();
    } catch (const EndOfInput&) {
        ADD_FAILURE() << "the script did not reach 'q'\n" << h.transcript();
    }
    const std::string& t = h.transcript();
    EXPECT_NE(t.find("\nStatus and Message ... good\nDisconnected\n\nhit any key to return to main menu"),
              std::string::npos) << t;
    EXPECT_NE(t.find("\fLoop Read/Write Test...\nSelection with ATN ... Timeout\n\n\n\n"), std::string::npos) << t;
    std::vector<uint8_t> commands;
    for (const PortAccess& a : h.port_log())
        if (a.is_write && a.port == reg::kCommand) commands.push_back(a.value);
    // Bus reset, chip reset and DMA NOP have to follow one another with no other chip command
    // between them. Writes to other registers are left out of the list above and may lie in
    // between.
    const std::vector<uint8_t> recovery{reg::kCmdResetBus, reg::kCmdResetChip, reg::kCmdNopDma};
    EXPECT_NE(std::search(commands.begin(), commands.end(), recovery.begin(), recovery.end()), commands.end());
    // Every scripted key was released and taken, so the run went through both pauses and the last
    // menu.
    EXPECT_EQ(h.keys_left(), 0u);
}

// A chip with a 25 MHz input clock: 200 ns is five cycles, and the agreement carries data both ways.
TEST(BenchSync, TwentyFiveMegahertzChipAgreesOnFiveCycles) {
    bench::BenchConfig c;
    c.chip.revision = 0x42;
    Rig r(c);
    r.q.parms.detail = 'n';
    // The program must have found the slower clock by itself. Otherwise the numbers below would be
    // worked out for the wrong chip.
    ASSERT_EQ(r.q.parms.FASTclk, uint32_t('n'));
    r.run([&] { r.q.sync_nego(200, 15); });
    EXPECT_TRUE(r.clean()) << r.out();
    // One cycle at 25 MHz lasts 40 ns, and 200 / 40 = 5. The same period takes 8 cycles on the 40
    // MHz chip.
    EXPECT_EQ(r.q.parms.sync_period, 5u);
    EXPECT_EQ(r.q.parms.sync_offset, 15u);
    // Four blocks give 2048 bytes each way, far more than the offset of 15, so the transfer has to
    // keep going on acknowledgements.
    r.q.parms.blkcount = 4;
    r.q.load_regs();
    r.fill(0x77, 2048);
    r.menu("2a\n");
    EXPECT_TRUE(r.clean()) << r.out();
    r.fill(0, 2048);
    r.menu("28\n");
    EXPECT_TRUE(r.clean()) << r.out();
    EXPECT_EQ(r.buffer(0, 2048), pattern(0x77, 2048));
}

// With disconnect privilege every special transfer first takes Save Data Pointers, Disconnect and the
// reselection, then runs its data phase as usual.
TEST(BenchSpecial, SpecialTransfersAfterDisconnectAndReselection) {
    Rig r(with_disks({{.id = 0, .capacity_blocks = 0x200000}}));
    r.q.parms.detail = 'n';
    r.run([&] { r.q.sync_nego(200, 8); });
    ASSERT_TRUE(r.clean()) << r.out();
    // The privilege is granted only after the negotiation, so the negotiation itself runs without
    // a disconnect. The agreement then has to survive the disconnect in each of the steps.
    r.q.parms.msg_byte = 0xC0;
    // The first letter picks the entry: 'c' for the DMA CDB, 'o' for the odd byte, 'O' for the
    // scatter read. What follows is typed as keys, 'w' to write or 'r' to read.
    const char* steps[] = {"cw", "cr", "ow", "or", "O"};
    for (const char* step : steps) {
        r.h.clear_transcript();
        r.q.parms.detail = 'y';
        // The scatter read works on three blocks, the others on one. The count changes between
        // steps, so the registers are loaded again for each.
        r.q.parms.blkcount = step[0] == 'O' ? 3 : 1;
        r.q.load_regs();
        // For "O" this is the empty string: the scatter read asks for no direction.
        r.h.keys(step + 1);
        r.run([&] {
            if (step[0] == 'c') r.q.entry_dma_cdb();
            else if (step[0] == 'o') r.q.entry_odd_byte();
            else r.q.entry_scatter_read();
        });
        EXPECT_TRUE(r.clean()) << step << "\n" << r.out();
        // A clean end alone would not show that the target ever let go of the bus, so the
        // reselection is looked for on the screen as well.
        EXPECT_NE(r.out().find("ReSelected by device"), std::string::npos) << step << "\n" << r.out();
    }
}

}  // namespace
}  // namespace qs4::testing
