// Verdicts through the whole program on the bench: a command the program refuses to send is a failed
// command (the entry's recovery, the automatic test's verdict); no automatic-test case says "pass" for
// what did not happen (a write the target refused, a sweep the target ran asynchronously, a failure
// that is no refusal of a fast rate); the scatter read notices a byte that never came; a rejected
// synchronous negotiation ends on lines that say so; and the recovery's bus reset ends an agreed
// synchronous offset, saying so, but keeps one the operator typed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "controller/regs.h"
#include "host/test_host.h"
#include "tests/program/bench_rig.h"
#include "tests/program/settled_bench.h"
#include "tests/text_match.h"

namespace {

using qs4::EndOfInput;
using qs4::PortAccess;
using qs4::Qs4;
using qs4::TestHost;
namespace reg = qs4::reg;

constexpr const char* kPause = "\nhit any key to return to main menu";
constexpr const char* kPrompt = "\n\nspace bar to continue or q to quit";
constexpr const char* kAgreementEnded = "\nBus reset: the synchronous agreement ended; offset set to 0 (asynchronous)";
constexpr const char* kSecondPass = "\n\npass count      =            1 d";

// The program from its start, on a bench, with keys given step by step: each step's keys come once
// the screen shows its text after the previous step's.
class Program {
public:
    explicit Program(const bench::BenchConfig& cfg = {})
        : b_(cfg), p_(b_), h_(p_), q_(h_) {
        p_.set_deadline_ns(b_.now_ns() + 600'000'000'000);  // a run still going then has missed its stop
    }
    // Keys available at once (the first step: the program reads them from its first menu on).
    Program& keys(const std::string& k) {
        h_.keys(k);
        return *this;
    }
    Program& then(const std::string& text, const std::string& k) {
        h_.keys_when(text, k);
        return *this;
    }
    // Runs the program until it quits; false if the keys ran out first.
    bool run() {
        try {
            q_.run();
            return true;
        } catch (const EndOfInput&) {
            return false;
        }
    }
    const std::string& out() const { return h_.transcript(); }
    // The text from the first `from` on (empty if it never appeared).
    std::string after(const std::string& from) const {
        const size_t at = out().find(from);
        return at == std::string::npos ? std::string() : out().substr(at);
    }
    std::vector<uint8_t> commands() const {
        std::vector<uint8_t> c;
        for (const PortAccess& a : h_.port_log())
            if (a.is_write && a.port == reg::kCommand) c.push_back(a.value);
        return c;
    }
    bool recovered() const {
        const std::vector<uint8_t> c = commands();
        const std::vector<uint8_t> recovery{reg::kCmdResetBus, reg::kCmdResetChip, reg::kCmdNopDma};
        return std::search(c.begin(), c.end(), recovery.begin(), recovery.end()) != c.end();
    }
    size_t keys_left() const { return h_.keys_left(); }
    Qs4& q() { return q_; }

private:
    bench::Bench b_;
    qs4::testing::SettledBench p_;
    TestHost h_;
    Qs4 q_;
};

using qs4::testing::bench_options;
using text_match::count_of;

// Block count 0 (the setup allows it): every entry that would move data refuses its command with a
// line that says why. A refused command has failed, and the main menu recovers the chip as after any
// failed command; the scatter read's setup errors are no failed step and leave the chip alone.
TEST(RefusedCommand, SaysWhyAndTheMainMenuRecoversAfterAFailedCommand) {
    struct Case {
        const char* keys;
        std::string refusal;
        bool failed;
    } cases[] = {
        {"e8\n", "\n\n ? 8\r\n\nTransfer length 0 bytes: command not sent", true},
        {"e2a\n", "\n\n ? 2a\r\n\nTransfer length 0 bytes: command not sent", true},
        {"l", "\fLoop Read/Write Test...\nTransfer length 0 bytes: command not sent", true},
        {"cw", "read or write ? w\nTransfer length 0 bytes: command not sent", true},
        {"or", "read or write ? r\nOdd-byte length 0 refused: even, 4 to 16384 bytes\n" + std::string(kPause), true},
        {"O", "\n  ERROR! block count = 0; must be 3.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Program p;
        p.keys("sB0\rq").then("Set-Up Menu", "").then("Test Menu", c.keys).then(kPause, " ").then(" ? ", "q");
        EXPECT_TRUE(p.run()) << p.out();
        EXPECT_EQ(p.keys_left(), 0u);
        const std::string entry = p.after(c.refusal);
        ASSERT_FALSE(entry.empty()) << p.out();
        EXPECT_EQ(entry.find("Selection"), std::string::npos) << "nothing is sent after the refusal";
        EXPECT_EQ(count_of(entry, kPause), 1u);
        EXPECT_EQ(p.recovered(), c.failed);
    }
}

// The keys "sB0\rq4 q": block count 0, then the automatic test. The asynchronous and DMA-CDB cases move no
// data, so neither says "pass": each fails with the refusal and its own error line and the prompt.
TEST(RefusedCommand, AutomaticTestCasesThatMoveNoDataFail) {
    Program p;
    p.keys("sB0\rq4").then(kPrompt, " ").then(kPrompt, "q");
    EXPECT_FALSE(p.run()) << "the keys end at the main menu";
    EXPECT_EQ(p.keys_left(), 0u);
    EXPECT_NE(p.out().find("\nInitiator Asynchronous test .............. \nTransfer length 0 bytes: command not sent"
                           "\n  ERROR in sending data!" + std::string(kPrompt)),
              std::string::npos)
        << p.out();
    EXPECT_NE(p.out().find("\nDMA the CDB Test ......................... \nTransfer length 0 bytes: command not sent"
                           "\n  ERROR! in sending data" + std::string(kPrompt)),
              std::string::npos)
        << p.out();
    const std::string cases = p.after("\nInitiator Asynchronous test");
    EXPECT_EQ(cases.find("pass"), std::string::npos) << cases;
    EXPECT_EQ(cases.find("All tests complete"), std::string::npos);
    EXPECT_TRUE(p.recovered()) << "the run quit with the failure standing";
}

// A whole pass with block count 0: all four SCSI cases of the block count fail with their reasons; the
// scatter case sets three blocks of 512 itself, so it passes, and as the last case of the pass it lets
// the next pass begin.
TEST(RefusedCommand, EveryCaseOfTheBlockCountFailsInAWholePass) {
    Program p;
    p.keys("sB0\rq4");
    for (int k = 0; k < 4; ++k) p.then(kPrompt, " ");
    p.then("pass count      =            1 d", "x").then(kPrompt, "q").then(" ? ", "q");
    EXPECT_TRUE(p.run()) << p.out();
    const std::string pass = p.after("\nInitiator Asynchronous test");
    EXPECT_NE(pass.find("\nOdd Byte and Misaligned Boundary Test .... \nOdd-byte length 0 refused: even, 4 to 16384 "
                        "bytes\nERROR! in sending data" + std::string(kPrompt)),
              std::string::npos)
        << pass;
    EXPECT_NE(pass.find(" Period = 0875  Offset = 15 \nTransfer length 0 bytes: command not sent"
                        "\n  ERROR in sending data!" + std::string(kPrompt)),
              std::string::npos)
        << pass;
    const std::string first = pass.substr(0, pass.find("\nMisaligned Scatter/Gather"));
    EXPECT_EQ(first.find("pass"), std::string::npos) << first;
    EXPECT_EQ(count_of(first, kPrompt), 4u);
    EXPECT_NE(pass.find("\nMisaligned Scatter/Gather"), std::string::npos);
}

// The progress field of a synchronous case after its first pair, 875 ns with offset 15.
std::string first_pair(const char* title) {
    return std::string(title) + std::string(28, ' ') + std::string(28, '\b') + " Period = 0875  Offset = 15 ";
}

// A target that answers every SDTR with offset 0 (--disk-opt 0:max-offset=0) agrees to asynchronous
// transfers only. Both synchronous cases end at their first pair with a line that says so and no
// verdict word; nothing failed, so the next pass begins.
TEST(SynchronousSweep, TargetThatAgreesOnlyToAsynchronousTransferGetsNoPass) {
    Program p(bench_options({"--disk-opt", "0:max-offset=0"}));
    p.keys("4").then(kSecondPass, "x").then(kPrompt, "q").then(" ? ", "q");
    EXPECT_TRUE(p.run()) << p.out();
    const std::string sweeps = p.after("\nInitiator Synchronous test");
    const std::string async_only = "\n  Target agreed to asynchronous transfer only";
    EXPECT_EQ(sweeps.substr(0, sweeps.find('\f')),  // up to the next pass's screen
              first_pair("\nInitiator Synchronous test ...") + async_only +
                  first_pair("\nMisaligned Scatter/Gather ....") + async_only);
    EXPECT_NE(sweeps.find(kSecondPass), std::string::npos);
}

// The excuse for a failed negotiation at 200 ns or less covers only what it names: the target refused
// the fast rate with Message Reject, and the exchange closed. A key that breaks the negotiation at
// 200 ns fails the case as any failure does.
TEST(SynchronousSweep, FastRateExcuseIsOnlyForARefusedRate) {
    struct Case {
        std::vector<std::string> args;
        bool key;          // a key once the negotiation at 200 ns has started
        std::string ends;  // the case's last words
        uint8_t test_error, scsi_error;
    } cases[] = {
        {{"--disk-opt", "0:reject-below=225"}, false, "\n  Target cannot support FAST SCSI transfer rate", 0, 0},
        {{}, true, "\n\n  failed synchronous negotiation", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        qs4::testing::BenchRig r(bench_options(c.args));
        if (c.key) {
            r.h.keys_when(" Period = 0225  Offset = 01 ", "");
            r.h.keys_when("Select with ATN and stop ... ", "k");
        }
        r.run([&] { r.q.synch_test(0); });
        EXPECT_FALSE(r.ended_waiting);
        EXPECT_EQ(r.q.test_error, c.test_error);
        EXPECT_EQ(r.q.scsi_error, c.scsi_error);
        const std::string& t = r.out();
        ASSERT_GE(t.size(), c.ends.size());
        EXPECT_EQ(t.substr(t.size() - c.ends.size()), c.ends) << t.substr(t.rfind(" Period"));
        EXPECT_EQ(count_of(t, "FAST SCSI"), c.key ? 0u : 1u);
        EXPECT_EQ(count_of(t, "Keyboard hit while waiting for interrupt: isr(16)"), c.key ? 1u : 0u);
        EXPECT_EQ(t.find("ERROR isr"), std::string::npos) << "the sweep down to 225 ns passes";
    }
}

// A key during a case's write leaves the target connected in its data phase. After the space bar the
// bus is reset before the next case, which drops the agreement the reset ended and says so; the
// scatter case then runs and passes instead of failing at its selection for the last case's fault.
TEST(FailedCase, TargetLeftConnectedIsReleasedBeforeTheNextCase) {
    Program p;
    p.keys("4")
        .then(" Period = 0200  Offset = 15 ", "k")
        .then(kPrompt, " ")
        .then(kSecondPass, "x")
        .then(kPrompt, "q")
        .then(" ? ", "q");
    EXPECT_TRUE(p.run()) << p.out();
    const std::string failed = p.after(" Period = 0200  Offset = 15 ");
    EXPECT_TRUE(text_match::in_order(failed, {"Keyboard hit while waiting for interrupt: isr(0)",
                                              "\n  ERROR in sending data!", kPrompt, kAgreementEnded,
                                              "\nMisaligned Scatter/Gather", "............ pass", kSecondPass}));
    const std::string scatter = failed.substr(0, failed.find(kSecondPass)).substr(failed.find(kPrompt));
    EXPECT_EQ(scatter.find("ERROR"), std::string::npos) << scatter;
}

// A disk whose medium is write protected after one write: the SCSI menu's, of the pattern the
// asynchronous case writes. Every case's write then takes its data and ends in CHECK CONDITION; each
// case fails there, with the status on its line, and none says "pass" (the asynchronous case's read
// back would have found its own pattern on the medium). The SCSI menu only reports the status, and
// Request Sense shows DATA PROTECT, write protected.
TEST(CheckCondition, WritesTheTargetRefusedFailEveryCaseThatWrote) {
    Program p(bench_options({"--disk-opt", "0:write-protect-after=1"}));
    p.keys("i10\re0a\n").then(kPause, " ").then(" ? ", "4");
    for (int k = 0; k < 5; ++k) p.then(kPrompt, " ");
    p.then("All tests complete", "")
        .then(kPause, " ")
        .then(" ? ", "e0a\n")
        .then(kPause, " ")
        .then(" ? ", "e3\n")
        .then(kPause, " ")
        .then(" ? ", "q");
    EXPECT_TRUE(p.run()) << p.out();
    EXPECT_EQ(p.keys_left(), 0u);
    const std::string check = "status = 02 CHECK CONDITION";
    const std::string prompt = kPrompt;
    const std::string cases = p.after("\nInitiator Asynchronous test");
    EXPECT_TRUE(text_match::in_order(cases, {
        ("\nInitiator Asynchronous test .............. " + check + "\n  ERROR in sending data!" + prompt).c_str(),
        ("\nDMA the CDB Test ......................... " + check + "\n  ERROR! in sending data" + prompt).c_str(),
        ("\nOdd Byte and Misaligned Boundary Test .... " + check + "\nERROR! in sending data" + prompt).c_str(),
        (first_pair("\nInitiator Synchronous test ...") + check + "\n  ERROR in sending data!" + prompt).c_str(),
        (first_pair("\nMisaligned Scatter/Gather ....") + check + "\n  ERROR in sending data!" + prompt).c_str(),
        "\n\n\n All tests complete"}));
    const std::string run = cases.substr(0, cases.find("All tests complete"));
    EXPECT_EQ(run.find("pass"), std::string::npos) << run;
    EXPECT_EQ(run.find("FAIL"), std::string::npos) << "nothing was read back to compare";
    // The automatic test has left verbose mode off: the status is all the write says.
    const std::string menu = p.after("All tests complete");
    EXPECT_TRUE(text_match::in_order(menu, {"\n\n ? 0a\r\n", (check + kPause).c_str(), "\n\n ? 3\r\n",
                                            "\nRequest Sense  (display buffer memory to see sense data)\n", kPause}));
    EXPECT_EQ(menu.find("ERROR"), std::string::npos) << menu;
    EXPECT_FALSE(p.recovered()) << "no step failed";
    EXPECT_EQ(p.q().peekb(p.q().dmabyte + 2), 0x07);   // sense key DATA PROTECT
    EXPECT_EQ(p.q().peekb(p.q().dmabyte + 12), 0x27);  // write protected
}

// A disk whose read ends one byte short of the scatter read's 1536 (--disk-opt 0:short-read=1535). The
// last piece's counter and phase look right, but the byte it holds back in the FIFO never came: its
// check fails with the dump, and no label says that byte 1536 came.
TEST(ScatterRead, OneByteShortFailsTheLastPieceWithItsDump) {
    Program p(bench_options({"--disk-opt", "0:short-read=1535"}));
    p.keys("sB3\ro8\rqe50\n").then(kPause, " ").then(" ? ", "O").then(kPause, " ").then(" ? ", "q");
    EXPECT_TRUE(p.run()) << p.out();
    const std::string read = p.after("\nOdd-byte and Misaligned Boundry during scatter");
    EXPECT_TRUE(text_match::in_order(read, {"\nData In, byte 1025 ....... complete",
                                            "\nData In, byte 1025-1534 ... ERROR isr(24)"
                                            "\n  Status Register    = 83   expected 83h"
                                            "\n  Interrupt Register = 10   expected 10h"
                                            "\n  FIFO flags         = 00   expected  1"
                                            "\n  Transfer Count   = 0001   expected  1",
                                            kAgreementEnded, kPause}));
    EXPECT_EQ(read.find("Data In; byte 1536"), std::string::npos) << read;
    EXPECT_TRUE(p.recovered());
}

// After an agreement at offset 8 a command fails (a time-out at an absent target); the recovery's bus
// reset ends the agreement, so the setup goes back to offset 0 and says so, and the next Read of the
// disk that had agreed runs asynchronously instead of failing in its data phase.
TEST(BusReset, EndsTheAgreementAndTheNextCommandRuns) {
    Program p;
    p.keys("so8\rqe50\n")
        .then(kPause, " ")
        .then(" ? ", "st5\rqe8\n")
        .then(kPause, " ")
        .then(" ? ", "st0\rqe8\n")
        .then(kPause, " ")
        .then(" ? ", "se")  // the setup shows the offset; 'e' is no setup key
        .then("Invalid response", "q")
        .then(" ? ", "q");
    EXPECT_TRUE(p.run()) << p.out();
    EXPECT_EQ(p.keys_left(), 0u);
    EXPECT_NE(p.out().find("\n  Synchronous Offset Register set to: 8\n"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("Timeout\n\n\n\n\nBus reset: the synchronous agreement ended; offset set to 0 "
                           "(asynchronous)" + std::string(kPause)),
              std::string::npos)
        << p.out();
    // The entry after the one that failed: from the second pause to the third.
    const std::string& t = p.out();
    const size_t second = t.find(kPause, t.find(kPause) + 1);
    const size_t third = t.find(kPause, second + 1);
    ASSERT_NE(third, std::string::npos) << t;
    const std::string next = t.substr(second + 1, third - second - 1);
    EXPECT_NE(next.find("\n\n ? 8\r\n"), std::string::npos) << next;
    EXPECT_EQ(next.find("ERROR"), std::string::npos) << next;
    EXPECT_NE(next.find("\nStatus and Message ... good\nDisconnected\n"), std::string::npos) << next;
    EXPECT_NE(t.find("\n  o - synchronous offset .................    0", third), std::string::npos);
    EXPECT_EQ(p.q().parms.sync_offset, 0u);
}

// An offset the operator typed was agreed with no target: the recovery after a failed command keeps it
// and says nothing about an agreement, whether the command failed on the bus (a negotiation with an
// absent disk: `printf 'so8\rqe50\r sqq' | build/qs4 --no-disk 0`) or was refused before it.
TEST(BusReset, KeepsAnOffsetTheOperatorTyped) {
    struct Case {
        std::vector<std::string> args;
        const char* keys;
        const char* failure;
    } cases[] = {
        {{"--no-disk", "0"}, "so8\rqe50\r", "Timeout, cannot select device"},
        {{}, "so8\rB0\rqe8\r", "Transfer length 0 bytes: command not sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Program p(bench_options(c.args));
        p.keys(c.keys).then(kPause, " ").then(" ? ", "s").then("Set-Up Menu", "q").then(" ? ", "q");
        EXPECT_TRUE(p.run()) << p.out();
        EXPECT_EQ(p.keys_left(), 0u);
        EXPECT_TRUE(text_match::in_order(p.out(), {c.failure, kPause, "\n  o - synchronous offset .................    8"}));
        EXPECT_TRUE(p.recovered());
        EXPECT_EQ(p.out().find("agreement"), std::string::npos) << p.out();
        EXPECT_EQ(p.q().parms.sync_offset, 8u);
    }
}

// In target mode the peer initiator agrees to offset 8, then sends a message the board does not
// support: target mode ends failed, and the recovery's bus reset ends that agreement too.
TEST(BusReset, EndsAnAgreementMadeInTargetMode) {
    Program p(bench_options({"--peer-script", "sdtr,tur,wdtr"}));
    p.keys("t").then("\n\nhit any key to continue", "c").then(" ? ", "s").then("Set-Up Menu", "q").then(" ? ", "q");
    EXPECT_TRUE(p.run()) << p.out();
    EXPECT_TRUE(text_match::in_order(p.out(), {"Unsupported Message", kAgreementEnded,
                                               "\n  o - synchronous offset .................    0"}));
    EXPECT_EQ(p.q().parms.sync_offset, 0u);
}

// In target mode a bus reset from the peer ends an agreement, not an offset the operator typed.
TEST(BusReset, TargetModeKeepsAnOffsetTheOperatorTyped) {
    Program p(bench_options({"--peer-script", "reset,tur"}));
    p.keys("so8\rqt")
        .then("\n SCSI Reset Detected", "")
        .then("number IO's", "k")
        .then(" ? ", "s")
        .then("Set-Up Menu", "q")
        .then(" ? ", "q");
    EXPECT_TRUE(p.run()) << p.out();
    EXPECT_TRUE(text_match::in_order(p.out(), {"\n SCSI Reset Detected", "Test Unit Ready", "good",
                                               "\n  o - synchronous offset .................    8"}));
    EXPECT_EQ(p.q().parms.sync_offset, 8u);
}

// Target 2 agrees to offset 8, then target 0 rejects the request. The screen
// ends saying the negotiation failed and the bus is free; Request Sense and Read then work on target 0,
// and a Read of target 2, whose agreement the recovery's bus reset ended, works too.
TEST(RejectedNegotiation, EndsOnItsFailureAndTheNextCommandsWork) {
    bench::BenchConfig cfg;
    cfg.disks = {bench::DiskConfig{.id = 0, .reject_sdtr = true}, bench::DiskConfig{.id = 2}};
    Program p(cfg);
    p.keys("st2\ro8\rqe50\n")
        .then(kPause, " ")
        .then(" ? ", "st0\rqe50\n")
        .then(kPause, " ")
        .then(" ? ", "e3\n")
        .then(kPause, " ")
        .then(" ? ", "e8\n")
        .then(kPause, " ")
        .then(" ? ", "st2\rqe8\n")
        .then(kPause, " ")
        .then(" ? ", "q");
    EXPECT_TRUE(p.run()) << p.out();
    EXPECT_EQ(p.keys_left(), 0u);
    const std::string rejected = p.after("07h Message Reject");
    ASSERT_FALSE(rejected.empty()) << p.out();
    EXPECT_EQ(rejected.substr(0, rejected.find(kPause) + std::string(kPause).size()),
              "07h Message Reject\n  Synchronous Offset Register set to: 0 (asynchronous)"
              "\n\nTest Unit Ready\n\nCommand Out ... complete\nStatus and Message ... good"
              "\nDisconnected\n\nSynchronous negotiation FAILED (Message Reject); the bus is released\n" +
                  std::string(kPause));
    const std::string later = rejected.substr(rejected.find(kPause));
    EXPECT_EQ(later.find("ERROR"), std::string::npos) << later;
    EXPECT_EQ(count_of(later, "\nStatus and Message ... good\nDisconnected\n" + std::string(kPause)), 3u) << later;
    EXPECT_EQ(later.find("Bus reset: the synchronous agreement ended"), std::string::npos)
        << "the rejection has already set offset 0";
}

// A key that breaks the wait for a reply byte: the keyboard-abort dump, the byte still acknowledged,
// the exchange ends with the chip's next interrupt, and after the recovery the next command runs. The
// reply was never taken, so the offset stays the one the operator typed, and no agreement is said to
// end.
TEST(RejectedNegotiation, KeyDuringTheReplyEndsTheExchangeAndTheNextCommandRuns) {
    Program p;
    p.keys("so8\rqe50\n")
        .then("Message in ... ", "k")
        .then(kPause, " ")
        .then(" ? ", "e0\n")
        .then(kPause, " ")
        .then(" ? ", "q");
    EXPECT_TRUE(p.run()) << p.out();
    EXPECT_EQ(p.keys_left(), 0u);
    EXPECT_NE(p.out().find("Keyboard hit while waiting for interrupt: isr(18)"), std::string::npos) << p.out();
    EXPECT_EQ(p.out().find("agreement"), std::string::npos) << p.out();
    const std::string next = p.after("\n\n ? 0\r\n");
    EXPECT_EQ(next.find("ERROR"), std::string::npos) << next;
    EXPECT_NE(next.find("\nStatus and Message ... good\nDisconnected\n"), std::string::npos) << next;
    EXPECT_EQ(p.q().parms.sync_offset, 8u);
}

}  // namespace
