// The program's failure paths, each reached through a bench setting as an engineer gives it on the
// command line: a disk or a peer initiator that does on the cable what a faulty or older device does,
// and the screen that the program then shows (the failure dump of the phase that catches it, or its
// message). Each setting is also run without the fault, to show that the setting is what fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "controller/regs.h"
#include "host/test_host.h"
#include "tests/program/settled_bench.h"
#include "tests/program/bench_rig.h"

namespace qs4::testing {
namespace {

using Rig = BenchRig;

struct DumpCase {
    const char* setting;  // --disk-opt 0:SETTING
    uint32_t identify;    // the setup's identify byte (C0 grants disconnect)
    const char* code;     // the SCSI menu's operation code
    const char* dump;     // the start of what the screen shows from the failing phase on
};

// Each phase that checks what the target did after a step catches the disk that does something else.
TEST(FailurePaths, DisksThatMisbehaveAreCaughtByThePhaseThatChecksThem) {
    const DumpCase cases[] = {
        // After Command Complete and Message Accepted the target must free the bus; this one asks for
        // another command.
        {"stay-connected", 0x80, "0",
         "\nMessage Accepted Command ERROR isr(4)\n\n  Status Register    = 82   expected 80h"
         "\n  Interrupt Register = 10   expected 20h"},
        // After Save Data Pointers the target must stay in Message In (for its Disconnect); this one
        // goes straight to the data.
        {"save-only", 0xC0, "8",
         "\nclear ACK ...ERROR ! isr(9)\n  Status Register    = 81    expected 87 H"
         "\n  Interrupt Register = 10    expected 10 H"},
        // A reselection whose second byte is no identify message (bit 7 clear).
        {"bad-identify", 0xC0, "8",
         "\nDisconnected\nERROR isr(10)\n\n  Status Register    = 87   expected 87h"
         "\n  Interrupt Register = 0C   expected 0Ch\n  Sequence Step Reg  = 00"},
        // After the reselection the data phase of the other direction.
        {"wrong-data-phase", 0xC0, "8",
         "ERROR isr(11)\n\n  Status Register    = 80   expected 81h\n  Interrupt Register = 10   expected 10h"},
        {"wrong-data-phase", 0xC0, "a",
         "ERROR isr(12)\n\n  Status Register    = 81   expected 80h\n  Interrupt Register = 10   expected 10h"},
        // Select with ATN and Stop: a target that takes no message after the identify asks for the
        // command instead of staying in Message Out.
        {"ignore-atn", 0x80, "50",
         "\nSelect with ATN and stop ... ERROR isr(16)\n\n  Status Register    = 82   expected 86h"
         "\n  Interrupt Register = 18   expected 18h"},
        // A read whose data end early: the counter is not at zero when the target goes to Status.
        {"short-read=100", 0x80, "8",
         "\nData In ... ERROR isr(2)\n\n  Status Register    = 83   expected 93h\n  Interrupt Register = 10   expected 10h"},
        // Sense data that announce no more bytes although the target stays in Data In after eight:
        // the second transfer is not started (its count would be 0, that is 65536), row 2 judges.
        {"zero-sense-length", 0x80, "3",
         "extended replyERROR isr(2)\n\n  Status Register    = 91   expected 93h\n  Interrupt Register = 10   expected 10h"},
        // A target that goes bus free after the command bytes, without status: the selection ran to its
        // end (function complete with the disconnect), which is no time-out but the dump.
        {"drop-command", 0x80, "0",
         "\nSelection with ATN ... ERROR isr(5)\n\n  Status Register    = 80   expected 83h"
         "\n  Interrupt Register = 28   expected 18h\n  FIFO flags         = 00\n"},
        // The same target after the negotiation: the padded Test Unit Ready finds the bus free.
        {"drop-command", 0x80, "50",
         "\nCommand Out ... ERROR isr(19)\n  Status Register    = 80   expected 83h"
         "\n  Interrupt Register = 20   expected 10h\n  FIFO flags         = 00\n  Transfer Count   = 01FA"},
        // A target that takes no extended message rejects the SDTR at its first byte: Message In with
        // the rest of the request still in the chip's FIFO.
        {"reject-extended", 0x80, "50",
         "\nSDTR message ... ERROR isr(17)\n\n  Status Register    = 87   expected 87h"
         "\n  Interrupt Register = 10   expected 10h\n  FIFO flags         = 04   expected  0"},
    };
    for (const DumpCase& c : cases) {
        for (const bool with_fault : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.setting << " code " << c.code << (with_fault ? "" : " (without)"));
            Rig r(with_fault ? bench_options({"--disk-opt", std::string("0:") + c.setting}) : bench_options({}));
            r.q.parms.msg_byte = c.identify;
            if (std::string(c.code) == "50") {
                r.q.parms.sync_offset = 8;  // what the negotiation asks for
                r.q.load_regs();
            }
            r.menu(std::string(c.code) + "\n");
            EXPECT_FALSE(r.ended_waiting) << r.out();
            if (!with_fault) {
                EXPECT_TRUE(r.clean()) << r.out();
                continue;
            }
            EXPECT_EQ(r.q.scsi_error, 1);
            EXPECT_NE(r.out().find(c.dump), std::string::npos) << r.out();
        }
    }
}

// The identify check of the reselection: no Message Accepted for a byte that is no identify message,
// and no line that says the board was reselected.
TEST(FailurePaths, ReselectionWithoutIdentifyIsNotAccepted) {
    Rig r(bench_options({"--disk-opt", "0:bad-identify"}));
    r.q.parms.msg_byte = 0xC0;
    r.h.clear_port_log();
    r.menu("a\n");
    EXPECT_EQ(r.q.scsi_error, 1);
    EXPECT_EQ(r.q.temp2, 0x00);
    EXPECT_EQ(r.out().find("ReSelected by device"), std::string::npos) << r.out();
    // The last commands: Enable Selection/Reselection, and nothing after it.
    std::vector<uint8_t> commands;
    for (const PortAccess& a : r.h.port_log())
        if (a.is_write && a.port == reg::kCommand) commands.push_back(a.value);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), reg::kCmdEnableSelection);
}

// The main menu's recovery (bus reset, chip reset, registers) frees the bus that a failed command left
// held, and the next command against the same disk, without disconnect privilege, works.
TEST(FailurePaths, MainMenuRecoversAfterTheWrongDataPhase) {
    bench::Bench b(bench_options({"--disk-opt", "0:wrong-data-phase"}));
    BenchPlatform p(b);
    TestHost h(p);
    Qs4 q(h);
    h.keys("sic0\rqe8\r");  // identify C0, then Read (6)
    h.keys_when("return to main menu", " ");
    h.keys_when(" ? ", "si80\rqe8\r");  // identify 80: no disconnection, no reselection
    h.keys_when("return to main menu", " ");
    h.keys_when(" ? ", "q");
    try {
        q.run();
    } catch (const EndOfInput&) {
        ADD_FAILURE() << "the script did not reach 'q'\n" << h.transcript();
    }
    const std::string& t = h.transcript();
    const size_t dump = t.find("ERROR isr(11)");
    ASSERT_NE(dump, std::string::npos) << t;
    EXPECT_NE(t.find("\nData In ... complete\nStatus and Message ... good\nDisconnected\n", dump), std::string::npos) << t;
}

struct PeriodCase {
    uint32_t period;     // the chip's period register after the negotiation of 200 ns, offset 8
    const char* code;    // the SCSI menu's operation code
    char dma;            // the setup's DMA for a write ('y': by DMA, 'n': through the FIFO)
    const char* dump;    // the start of the data phase's failure; null: the command is good
};

// The target agreed to 200 ns; the program then sets a faster period. On a cable the target misses the
// chip's pulses: the write's data phase stops after one offset window with status bit 6, and the
// listing names the cause. A read is paced by the target's REQs and the chip takes it whatever its
// register; a slower period only makes the write slower.
TEST(FailurePaths, WriteFasterThanTheTargetAgreedToFailsItsDataPhase) {
    const PeriodCase cases[] = {
        {4, "a", 'n', "\nnon-DMA Data Out ... ERROR isr(20)\n  Status Register    = C0   expected 80h"
                      "\n  Interrupt Register = 10   expected 10h\n  FIFO flags         = 08   expected 00 "},
        {4, "a", 'y', "\nData Out ... ERROR isr(2)\n\n  Status Register    = C0   expected 93h"
                      "\n  Interrupt Register = 10   expected 10h"},
        {7, "2a", 'y', "\nData Out ... ERROR isr(2)\n\n  Status Register    = C0   expected 93h"},
        {4, "8", 'n', nullptr},
        {8, "a", 'n', nullptr},
        {12, "a", 'y', nullptr},
    };
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "period " << c.period << " code " << c.code << " DMA " << c.dma);
        Rig r(bench_options({}));
        r.b.trace().capture();
        r.q.parms.sync_offset = 8;
        r.q.parms.sync_period = 8;  // 200 ns at 40 MHz
        r.q.load_regs();
        r.menu("50\n");
        ASSERT_TRUE(r.clean()) << r.out();
        ASSERT_EQ(r.b.disk(0)->agreement(6).period_ns, 200u);
        r.h.clear_transcript();
        r.q.parms.sync_period = c.period;
        r.q.parms.DMA = uint32_t(c.dma);
        r.q.load_regs();
        r.menu(std::string(c.code) + "\n");
        EXPECT_FALSE(r.ended_waiting) << r.out();
        const std::string cause = "handshakes out of step: board 6 sends at " + std::to_string(c.period * 25) +
                                  " ns, faster than the 200 ns disk 0 agreed to, the data phase stops";
        if (!c.dump) {
            EXPECT_TRUE(r.clean()) << r.out();
            EXPECT_EQ(r.b.trace().text().find("out of step"), std::string::npos) << r.b.trace().text();
            continue;
        }
        EXPECT_EQ(r.q.scsi_error, 1);
        EXPECT_NE(r.out().find(c.dump), std::string::npos) << r.out();
        EXPECT_NE(r.b.trace().text().find("disk 0    " + cause), std::string::npos) << r.b.trace().text();
    }
}

struct ReplyCase {
    std::vector<std::string> args;
    const char* expected;  // the negotiation's last lines
};

// A target whose SDTR reply has a larger offset or a shorter period than asked: the program refuses
// it with the message of the limit it breaks, and sets nothing up.
TEST(FailurePaths, SdtrReplyOutsideTheChipsLimitsIsRefused) {
    const ReplyCase cases[] = {
        {{"--disk-opt", "0:reply-offset=20"},
         "\n  SDTR message received  03 01 1F 14\n  ERROR!  Synchronous Offset out of range"},
        {{"--disk-opt", "0:reply-period=48"},
         "\n  SDTR message received  03 01 0C 08\nERROR! Synchronous Period too small"
         "\n  100ns minimum with a 40MHz clock\n  period = 48 ns"},
        {{"--chip", "42", "--disk-opt", "0:reply-period=196"},  // a 25 MHz chip, asking for 200 ns
         "\n  SDTR message received  03 01 31 08\nERROR! Synchronous Period too small"
         "\n  200ns is the smallest permisible period with a 25MHz clock\n  period = 196 ns"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.args.back());
        Rig r(bench_options(c.args));
        r.q.parms.sync_offset = 8;  // period 5 cycles: 125 ns asked at 40 MHz, 200 ns at 25 MHz
        r.q.load_regs();
        r.h.clear_port_log();
        r.menu("50\n");
        EXPECT_EQ(r.q.scsi_error, 1);
        EXPECT_FALSE(r.ended_waiting);
        const std::string expected = c.expected;
        ASSERT_GE(r.out().size(), expected.size());
        EXPECT_EQ(r.out().substr(r.out().size() - expected.size()), expected) << r.out();
        // Nothing loaded: the period register was not written.
        for (const PortAccess& a : r.h.port_log()) EXPECT_FALSE(a.is_write && a.port == reg::kSyncPeriod);
    }
}

// A disk that agrees once and rejects the next request: the second negotiation fails and says so,
// the board goes back to asynchronous transfers, and data move again as the disk now does.
TEST(FailurePaths, DiskThatAgreesThenRejectsLeavesTheBoardAsynchronous) {
    Rig r(bench_options({"--disk-opt", "0:reject-sdtr-after=1"}));
    r.q.parms.detail = 'n';
    r.run([&] { r.q.sync_nego(200, 8); });
    ASSERT_TRUE(r.clean()) << r.out();
    EXPECT_EQ(r.q.parms.sync_offset, 8u);
    EXPECT_EQ(r.b.disk(0)->agreement(6).offset, 8);

    r.q.parms.detail = 'y';
    r.run([&] { r.q.sync_nego(200, 8); });
    EXPECT_EQ(r.q.scsi_error, 1);
    EXPECT_NE(r.out().find("Message Reject\n  Synchronous Offset Register set to: 0 (asynchronous)"), std::string::npos)
        << r.out();
    EXPECT_NE(r.out().find("\nSynchronous negotiation FAILED (Message Reject); the bus is released\n"),
              std::string::npos)
        << r.out();
    EXPECT_EQ(r.q.parms.sync_offset, 0u);
    EXPECT_EQ(r.b.disk(0)->agreement(6).offset, 0);

    r.q.parms.detail = 'n';
    r.h.clear_transcript();
    r.fill(0x5A, 512);
    r.menu("a\n");
    EXPECT_TRUE(r.clean()) << r.out();
    r.fill(0, 512);
    r.menu("8\n");
    EXPECT_TRUE(r.clean()) << r.out();
    EXPECT_EQ(r.buffer(512), pattern(0x5A, 512));
}

// The misaligned scatter read against a disk whose read ends inside the last of its three blocks: the
// last segment finds the target in Status with more than the one byte left in the counter.
TEST(FailurePaths, ScatterReadThatEndsEarlyFailsItsLastSegment) {
    for (const bool with_fault : {true, false}) {
        SCOPED_TRACE(with_fault);
        Rig r(with_fault ? bench_options({"--disk-opt", "0:short-read=1400"}) : bench_options({}));
        r.q.parms.detail = 'n';
        r.run([&] { r.q.sync_nego(200, 8); });
        ASSERT_TRUE(r.clean()) << r.out();
        r.q.parms.blkcount = 3;
        r.q.load_regs();
        r.h.clear_transcript();
        r.run([&] { r.q.entry_scatter_read(); });
        EXPECT_FALSE(r.ended_waiting);
        if (!with_fault) {
            EXPECT_TRUE(r.clean()) << r.out();
            continue;
        }
        EXPECT_EQ(r.q.scsi_error, 1);
        EXPECT_EQ(r.out().find("isr(23)"), std::string::npos) << "the first eight segments pass\n" << r.out();
        EXPECT_NE(r.out().find("ERROR isr(24)\n  Status Register    = 83   expected 83h"
                               "\n  Interrupt Register = 10   expected 10h"),
                  std::string::npos)
            << r.out();
        EXPECT_NE(r.q.x_count, 1);
        EXPECT_NE(r.out().find("\n  Transfer Count   = 0089   expected  1"), std::string::npos) << r.out();
    }
}

// The setup's block size against a disk of the same block size: Write (10) and Read (10) of two
// blocks go through whole, and the medium holds them block by block. Against a disk of 512-byte
// blocks the same read gets half its bytes and fails.
TEST(FailurePaths, SetupBlockSizeAgainstADiskThatMatchesIt) {
    struct Case {
        const char* block_size;  // the setup's and the disk's
        int bytes;
    };
    for (const Case& c : {Case{"1024", 1024}, Case{"256", 256}, Case{"4096", 4096}}) {
        SCOPED_TRACE(c.block_size);
        bench::Bench b(bench_options({"--disk-opt", std::string("0:block-size=") + c.block_size}));
        BenchPlatform p(b);
        TestHost h(p);
        Qs4 q(h);
        std::vector<uint8_t> sent;  // the decrementing pattern from 35h
        for (int k = 0; k < 2 * c.bytes; ++k) sent.push_back(uint8_t(0x35 - k));
        // Block size, block count 2; the buffer filled; Write (10).
        h.keys(std::string("sb") + c.block_size + "\r2\rqd35\re2a\r");
        h.keys_when("return to main menu", " ");
        h.keys_when(" ? ", "j");  // overwrite the buffer with 00 FF
        h.keys_when(" ? ", "e28\r");
        h.keys_when("return to main menu", " ");
        h.keys_when(" ? ", "q");
        try {
            q.run();
        } catch (const EndOfInput&) {
            ADD_FAILURE() << "the script did not reach 'q'\n" << h.transcript();
        }
        EXPECT_EQ(h.transcript().find("ERROR"), std::string::npos) << h.transcript();
        EXPECT_EQ(q.byte_count, 2 * c.bytes);
        const bench::MemoryUnit* unit = b.disk(0)->memory_unit();
        ASSERT_NE(unit, nullptr);
        // Write (10) at block 256: two blocks of the disk's size, each a half of the buffer.
        EXPECT_EQ(unit->block(256), std::vector<uint8_t>(sent.begin(), sent.begin() + c.bytes));
        EXPECT_EQ(unit->block(257), std::vector<uint8_t>(sent.begin() + c.bytes, sent.end()));
        EXPECT_EQ(unit->allocated_blocks(), 2u);
        std::vector<uint8_t> read;
        for (int k = 0; k < 2 * c.bytes; ++k) read.push_back(q.peekb(q.dmabyte + k));
        EXPECT_EQ(read, sent);
    }

    Rig r(bench_options({}));  // 512-byte blocks on the disk, 1024 in the setup
    r.q.parms.detail = 'n';
    r.q.parms.blksize = 1024;
    r.q.parms.blkcount = 2;
    r.q.load_regs();
    r.menu("28\n");
    EXPECT_EQ(r.q.scsi_error, 1);
    EXPECT_NE(r.out().find("ERROR isr(2)\n\n  Status Register    = 83   expected 93h"), std::string::npos) << r.out();
}

// ---- Target mode: the peer initiator selects the board ----------------------------------------------

class TargetFailure : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& args) {
        b = std::make_unique<bench::Bench>(bench_options(args));
        p = std::make_unique<SettledBench>(*b);
        h = std::make_unique<TestHost>(*p);
        q = std::make_unique<Qs4>(*h);
        q->init();
    }
    // Target mode from the main menu's entry: `gate` is the text after which the operator presses a
    // key (the end of target mode), and a failure then waits for one more.
    void serve_until(const char* gate) {
        h->keys_when(gate, "k");
        h->keys_when("\n\nhit any key to continue", "c");
        try {
            q->entry_target_mode();
        } catch (const EndOfInput&) {
            ended_by_input = true;
        }
    }
    const bench::PeerInitiator::Counts& peer() { return b->peer()->counts(); }

    std::unique_ptr<bench::Bench> b;
    std::unique_ptr<SettledBench> p;
    std::unique_ptr<TestHost> h;
    std::unique_ptr<Qs4> q;
    bool ended_by_input = false;
};

// Messages under ATN that the board does not support: a wide transfer request, and an SDTR whose
// length byte leaves out the offset. The board lists every byte it took and leaves target mode.
TEST_F(TargetFailure, UnsupportedMessagesUnderAtnEndTargetMode) {
    const std::pair<const char*, const char*> cases[] = {
        {"tur,wdtr", "\n  ERROR! Unsupported Message 41 80 01 02 03 01 "},
        {"tur,short-sdtr", "\n  ERROR! Unsupported Message 41 80 01 02 01 32 "},
    };
    for (auto [script, text] : cases) {
        SCOPED_TRACE(script);
        start({"--peer-script", script});
        serve_until("Unsupported Message");
        EXPECT_FALSE(ended_by_input) << h->transcript();
        EXPECT_EQ(q->scsi_error, 1);
        EXPECT_NE(h->transcript().find(std::string(text) + "\n\nhit any key to continue"), std::string::npos)
            << h->transcript();
        EXPECT_EQ(q->iocount, 1u);
        EXPECT_EQ(peer().good, 1u);  // the Test Unit Ready; the message got no answer
        EXPECT_TRUE(b->peer()->command_in_progress());
    }
}

// The peer's SDTR request with offset 16 is the largest the board takes (it answers with 8, and the
// data of that agreement compare); 17 is refused with the board's range message.
TEST_F(TargetFailure, SdtrRequestOffsetSixteenIsAnsweredSeventeenIsOutOfRange) {
    start({"--peer-sdtr", "200:16", "--peer-script", "sdtr,write6,read6"});
    serve_until("number IO's =        2 h");
    EXPECT_EQ(q->scsi_error, 0) << h->transcript();
    EXPECT_EQ(q->parms.sync_offset, 8u);
    EXPECT_EQ(b->peer()->agreement(6).offset, 8);
    EXPECT_EQ(peer().good, 2u);
    EXPECT_EQ(peer().miscompare + peer().errors, 0u);

    start({"--peer-sdtr", "200:17", "--peer-script", "sdtr,write6,read6"});
    q->parms.detail = 'n';
    serve_until("out of range");
    EXPECT_FALSE(ended_by_input) << h->transcript();
    EXPECT_EQ(q->scsi_error, 1);
    EXPECT_NE(h->transcript().find("\n  ERROR! Offset out of range (zero minimum 16 maximum)\n\nhit any key to continue"),
              std::string::npos)
        << h->transcript();
    EXPECT_EQ(q->parms.sync_offset, 0u);
    EXPECT_EQ(peer().sdtr_agreed, 0u);
}

// A Request Sense whose allocation length is under the board's eight bytes gets no more than it
// allocated (0 asks for four); the peer counts anything else as an error.
TEST_F(TargetFailure, RequestSenseAllocationLengthUnderEight) {
    const std::pair<const char*, unsigned> cases[] = {{"4", 4}, {"0", 4}, {"7", 7}, {"1", 1}, {"8", 8}, {"255", 8}};
    for (auto [length, bytes] : cases) {
        SCOPED_TRACE(length);
        start({"--peer-sense-length", length, "--peer-script", "sense,tur"});
        b->trace().capture();
        serve_until("number IO's =        2 h");
        EXPECT_EQ(q->scsi_error, 0) << h->transcript();
        EXPECT_EQ(peer().good, 2u);
        EXPECT_EQ(peer().errors + peer().miscompare, 0u);
        const std::string phase = "board 6   DATA IN  " + std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
        EXPECT_NE(b->trace().text().find(phase), std::string::npos) << phase << "\n" << b->trace().text();
    }
}

// A peer that does not negotiate again after a bus reset transfers asynchronously, as SCSI has it
// after a reset: the board, which dropped its agreement at the reset, serves it asynchronously, and
// the data compare. A peer that negotiates again agrees anew.
TEST_F(TargetFailure, PeerThatSkipsRenegotiatingAfterAResetIsServedAsynchronously) {
    for (const bool once : {true, false}) {
        SCOPED_TRACE(once);
        std::vector<std::string> args{"--peer-script", "sdtr,write6,read6,reset,write6,read6"};
        if (once) args.push_back("--peer-sdtr-once");
        start(args);
        serve_until("number IO's =        4 h");
        EXPECT_EQ(q->scsi_error, 0) << h->transcript();
        EXPECT_NE(h->transcript().find("\n SCSI Reset Detected"), std::string::npos);
        EXPECT_EQ(peer().good, 4u);
        EXPECT_EQ(peer().miscompare + peer().errors + peer().aborted, 0u);
        EXPECT_EQ(peer().sdtr_sent, once ? 1u : 2u);
        EXPECT_EQ(q->parms.sync_offset, once ? 0u : 8u);
        EXPECT_EQ(b->peer()->agreement(6).offset, once ? 0 : 8);
    }
}

struct PeerFaultCase {
    std::vector<std::string> fault;  // the peer's --peer-opt settings
    const char* script;              // its --peer-script
    bool parity;                     // the board's parity checking
    std::string shown;               // what the board's screen shows before "hit any key to continue"
};

// The faults a real initiator shows, each caught by the target-mode step that checks what it did. The
// same script without the fault is served without a failure.
TEST_F(TargetFailure, PeerInitiatorFaultsAreCaughtByTheTargetModeStepsThatCheckThem) {
    const std::string st = "\n  Status Register    = ", in = "\n  Interrupt Register = ";
    const PeerFaultCase cases[] = {
        // ATN raised for a message: the board's command ends with bus service.
        {{"atn-at=data-in"}, "sense", false,
         "Request Sense Data In ... ERROR ! isr(52)" + st + "91    expected 90 H" + in + "18    expected 08 H"},
        {{"atn-at=data-out"}, "write6", false,
         "\nData Out ... ERROR ! isr(53)" + st + "90    expected 90 H" + in + "18    expected 08 H"},
        {{"atn-at=status"}, "tur", false,
         "\nStatus and Message ... ERROR !  isr(54)" + st + "83" + in + "18    expected 28 H"
         "\n  Sequence Step      = 01    expected 02 H"},
        {{"atn-at=message-in"}, "write10d", false,
         "\nMessage In: Save Data pointers and Disconnect Message ... ERROR !  isr(54)" + st + "87" + in +
             "18    expected 28 H"},
        {{"atn-at=message-in"}, "sdtr,tur", false,
         "\nMessage In; SDTR message ... ERROR ! isr(55)" + st + "87    expected 87 or 97 H" + in +
             "18    expected 08 H"},
        {{"atn-at=reselection"}, "read10d", false,
         "\n\nReSelect ... ERROR!  isr(56)" + st + "87    expected 97 or 87 H" + in + "18    expected 08 H"
         "\n  Sequence Step      = 04"},
        // The rejection of the SDTR reply comes late, after its last ACK: the board has gone on, and
        // the bus service interrupt waits for its next look at the chip.
        {{"atn-at=message-in", "atn-late"}, "sdtr,tur", false,
         "\nInterrupt detected, but not Selection or Reselection" + st + "80" + in + "10"
         "\n  Sequence Step      = 00\n  FIFO Flags         = 00\n  Command Register   = 44"},
        // ATN dropped late after the identify: the board asks for another message, and the peer,
        // which has none, sends NO OPERATION.
        {{"atn-late"}, "tur", false, "\n  ERROR! Unsupported Message 41 80 08 "},
        // A reselection answered late (past the board's 250 ms selection time-out) or never.
        {{"reselect=300000"}, "read10d", false, "\n\nReSelect ...   Time Out"},
        {{"reselect=never"}, "write10d", false, "\n\nReSelect ...   Time Out"},
        // Bytes with a parity error, caught with parity checking on.
        {{"parity-error"}, "sdtr,tur", true,
         "\nMessage Out ... ERROR!  isr(57)" + st + "A6    expected 86H  PARITY ERROR" + in + "08    expected 18H or 08H"},
        {{"parity-error"}, "write6", true, "\nData Out ... ERROR ! isr(53)" + st + "B0    expected 90 H  PARITY ERROR"},
        // RST in the middle of a command.
        {{"reset-at=message-out"}, "sdtr,tur", false,
         "\nMessage Out ... ERROR!  isr(57)" + st + "80    expected 86H" + in + "80    expected 18H or 08H"},
        {{"reset-at=status"}, "tur", false,
         "\nStatus and Message ... ERROR !  isr(54)" + st + "80" + in + "80    expected 28 H"},
        {{"reset-at=message-in"}, "sdtr,tur", false,
         "\nMessage In; SDTR message ... ERROR ! isr(55)" + st + "80    expected 87 or 97 H" + in + "80    expected 08 H"},
        {{"reset-at=data-in"}, "sense", false,
         "Request Sense Data In ... ERROR ! isr(52)" + st + "80    expected 90 H" + in + "80    expected 08 H"},
        {{"reset-at=reselection"}, "read10d", false,
         "\n\nReSelect ... ERROR!  isr(56)" + st + "80    expected 97 or 87 H" + in + "80    expected 08 H"},
    };
    for (const PeerFaultCase& c : cases) {
        for (const bool with_fault : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.fault[0] << (c.fault.size() > 1 ? " " + c.fault[1] : "")
                                              << " " << c.script << (with_fault ? "" : " (without)"));
            std::vector<std::string> args{"--peer-script", c.script};
            if (with_fault)
                for (const std::string& f : c.fault) args.insert(args.end(), {"--peer-opt", f});
            start(args);
            ended_by_input = false;
            if (c.parity) {
                q->parms.parity = 'y';
                q->load_regs();
            }
            p->set_deadline_ns(b->now_ns() + 1'000'000'000);  // a board still serving by then counts as idle
            h->keys_when("\n\nhit any key to continue", "k");
            try {
                q->entry_target_mode();
            } catch (const EndOfInput&) {
                ended_by_input = true;
            }
            const std::string& t = h->transcript();
            if (!with_fault) {
                EXPECT_EQ(q->scsi_error, 0) << t;
                EXPECT_GE(q->iocount, 2u) << t;
                EXPECT_EQ(peer().errors + peer().miscompare + peer().aborted, 0u) << t;
                continue;
            }
            EXPECT_FALSE(ended_by_input) << t;
            EXPECT_EQ(q->scsi_error, 1);
            const size_t at = t.find(c.shown);
            ASSERT_NE(at, std::string::npos) << t;
            EXPECT_NE(t.find("\n\nhit any key to continue", at), std::string::npos) << t;
        }
    }
}

// A reselection answered late but within the board's selection time-out is served, only later; the
// time-out register decides how late is too late (255 gives some 418 ms at 40 MHz).
TEST_F(TargetFailure, LateAnswerToTheReselectionWithinTheTimeOutIsServed) {
    struct Case {
        const char* delay_us;
        uint32_t timeout;
    };
    for (const Case& c : {Case{"100000", 153}, Case{"300000", 255}}) {
        SCOPED_TRACE(c.delay_us);
        start({"--peer-script", "read10d,write10d", "--peer-opt", std::string("reselect=") + c.delay_us});
        q->parms.timeout = c.timeout;
        q->load_regs();
        serve_until("number IO's =        2 h");
        EXPECT_EQ(q->scsi_error, 0) << h->transcript();
        EXPECT_EQ(peer().good, 2u);
        EXPECT_EQ(h->transcript().find("Time Out"), std::string::npos);
    }
}

// A peer that drops ATN right after the identify of its SDTR: the board, as a target may, takes that
// as the end of the messages and serves the command that follows (the padded Test Unit Ready); the
// SDTR never comes, so nothing is agreed and the peer counts its negotiation as ended without a reply.
TEST_F(TargetFailure, PeerThatDropsAtnEarlyIsServedWithoutANegotiation) {
    start({"--peer-script", "sdtr,tur", "--peer-opt", "atn-early"});
    serve_until("number IO's =        2 h");
    const std::string& t = h->transcript();
    EXPECT_EQ(q->scsi_error, 0) << t;
    EXPECT_EQ(t.find("SDTR message"), std::string::npos) << t;
    EXPECT_EQ(q->parms.sync_offset, 0u);
    EXPECT_EQ(b->peer()->agreement(6).offset, 0);
    EXPECT_EQ(peer().sdtr_agreed, 0u);
    EXPECT_GE(peer().aborted, 1u);  // each SDTR ended without a reply
    EXPECT_GE(peer().good, 1u);     // the Test Unit Ready
    EXPECT_EQ(peer().errors + peer().miscompare, 0u);
}

// A peer whose transfer stops after 100 bytes of a Write (6) (its count ran out, or it went off the
// cable): the board's data phase never ends, and only a key would end its wait (as on a real cable);
// the counter holds the bytes still to come.
TEST_F(TargetFailure, PeerThatStopsInTheDataPhaseLeavesTheBoardWaiting) {
    start({"--peer-script", "write6", "--peer-opt", "stop-after=100"});
    p->set_deadline_ns(b->now_ns() + 1'000'000'000);
    try {
        q->entry_target_mode();
    } catch (const EndOfInput&) {
        ended_by_input = true;
    }
    EXPECT_TRUE(ended_by_input);
    const std::string& t = h->transcript();
    EXPECT_EQ(t.substr(t.size() - 14), "\nData Out ... ") << t;
    EXPECT_EQ(b->chip().current_count(), 512u - 100u);
    EXPECT_TRUE(b->peer()->command_in_progress());
}

}  // namespace
}  // namespace qs4::testing
