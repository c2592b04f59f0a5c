// Verdicts through the whole program on the bench: a command the program refuses to send is a failed
// command (the entry's recovery, the automatic test's verdict), a rejected synchronous negotiation ends
// on lines that say so, and after the bus reset of a recovery the next command runs, because the reset
// ended every synchronous agreement.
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

using text_match::count_of;

// Block count 0 (the setup allows it): every entry that would move data refuses its command with a
// line that says why, and the main menu then recovers the chip as after any failed command.
TEST(RefusedCommand, FailsTheEntryAndTheMainMenuRecovers) {
    struct Case {
        const char* keys;
        const char* refusal;
    } cases[] = {
        {"e8\n", "\n\n ? 8\r\n\nTransfer length 0 bytes: command not sent"},
        {"e2a\n", "\n\n ? 2a\r\n\nTransfer length 0 bytes: command not sent"},
        {"l", "\fLoop Read/Write Test...\nTransfer length 0 bytes: command not sent"},
        {"cw", "read or write ? w\nTransfer length 0 bytes: command not sent"},
        {"or", "read or write ? r\nOdd-byte test needs an even transfer length of at least 4 bytes, not 0: "
               "command not sent"},
        {"O", "\n  ERROR! block count = 0; must be 3."},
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
        EXPECT_TRUE(p.recovered());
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
    EXPECT_NE(pass.find("\nOdd Byte and Misaligned Boundary Test .... \nOdd-byte test needs an even transfer length "
                        "of at least 4 bytes, not 0: command not sentERROR! in sending data" +
                        std::string(kPrompt)),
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

// A target that agrees only to asynchronous transfers (offset 0): the scatter read refuses to run, and
// the case fails on that refusal instead of comparing a buffer nothing was read into.
TEST(RefusedCommand, ScatterReadRefusedForOffsetZeroFailsItsCase) {
    bench::BenchConfig cfg;
    for (bench::DiskConfig& d : cfg.disks) d.max_offset = 0;
    Program p(cfg);
    p.keys("4").then(kPrompt, "q").then(" ? ", "q");  // no pause after quitting the run
    EXPECT_TRUE(p.run()) << p.out();
    const std::string scatter = p.after("\nMisaligned Scatter/Gather");
    EXPECT_NE(scatter.find("\n  ERROR! synchronous offset = 0; must be synchronous (1-15)"
                           "\n  make corrections in (s)etup menu, then (e)xecute a SCSI command"
                           "\n  for Synchronous Negotiation\n\n  ERROR in reading data!" +
                           std::string(kPrompt)),
              std::string::npos)
        << scatter;
    EXPECT_EQ(scatter.find("Data In not equal"), std::string::npos);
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
              "\n\nTest Unit Ready to release the bus\n\nCommand Out ... complete\nStatus and Message ... good"
              "\nDisconnected\n\nSynchronous negotiation FAILED (Message Reject); the bus is released\n" +
                  std::string(kPause));
    const std::string later = rejected.substr(rejected.find(kPause));
    EXPECT_EQ(later.find("ERROR"), std::string::npos) << later;
    EXPECT_EQ(count_of(later, "\nStatus and Message ... good\nDisconnected\n" + std::string(kPause)), 3u) << later;
    EXPECT_EQ(later.find("Bus reset: the synchronous agreement ended"), std::string::npos)
        << "the rejection has already set offset 0";
}

// A key that breaks the wait for a reply byte: the keyboard-abort dump, the byte still acknowledged,
// the exchange ends with the chip's next interrupt, and after the recovery the next command runs.
TEST(RejectedNegotiation, KeyDuringTheReplyEndsTheExchangeAndTheNextCommandRuns) {
    Program p;
    p.keys("so8\rqe50\n")
        .then("Message in ... ", "k")
        .then(kPause, " ")
        .then(" ? ", "e8\n")
        .then(kPause, " ")
        .then(" ? ", "q");
    EXPECT_TRUE(p.run()) << p.out();
    EXPECT_EQ(p.keys_left(), 0u);
    EXPECT_NE(p.out().find("Keyboard hit while waiting for interrupt: isr(18)"), std::string::npos) << p.out();
    const std::string read = p.after("\n\n ? 8\r\n");
    EXPECT_EQ(read.find("ERROR"), std::string::npos) << read;
    EXPECT_NE(read.find("\nStatus and Message ... good\nDisconnected\n"), std::string::npos) << read;
}

}  // namespace
