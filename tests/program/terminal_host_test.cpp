// The terminal host with keys piped in: key order, line editing, the end of the input, and the rule
// that holds typed-ahead keys back while the hardware is busy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench.h"
#include "console/bench_platform.h"
#include "console/qs4.h"
#include "host/terminal_host.h"
#include "tests/program/fake_platform.h"

namespace {

// Standard input from a file holding `keys`, standard output into a file, for one test.
class PipedStdio {
public:
    explicit PipedStdio(const std::string& keys) {
        std::fflush(stdout);
        char in_name[] = "/tmp/qs4_keysXXXXXX";
        char out_name[] = "/tmp/qs4_screenXXXXXX";
        const int in = mkstemp(in_name);
        out_ = mkstemp(out_name);
        unlink(in_name);
        unlink(out_name);
        if (write(in, keys.data(), keys.size()) != ssize_t(keys.size())) std::abort();
        lseek(in, 0, SEEK_SET);
        saved_in_ = dup(STDIN_FILENO);
        saved_out_ = dup(STDOUT_FILENO);
        dup2(in, STDIN_FILENO);
        dup2(out_, STDOUT_FILENO);
        close(in);
    }
    ~PipedStdio() {
        const std::string captured = screen();
        restore();
        close(out_);
        // Failure messages written while standard output was captured went into the file.
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- captured output ---\n%s\n", captured.c_str());
    }
    // What was written to standard output so far.
    std::string screen() {
        std::fflush(stdout);
        std::string s;
        char buf[4096];
        for (off_t at = 0;; at += 4096) {
            ssize_t n = pread(out_, buf, sizeof buf, at);
            if (n <= 0) break;
            s.append(buf, size_t(n));
        }
        return s;
    }

private:
    void restore() {
        if (saved_in_ < 0) return;
        std::fflush(stdout);
        dup2(saved_in_, STDIN_FILENO);
        dup2(saved_out_, STDOUT_FILENO);
        close(saved_in_);
        close(saved_out_);
        saved_in_ = -1;
    }
    int out_;
    int saved_in_ = -1;
    int saved_out_ = -1;
};

TEST(TerminalHostPiped, KeysComeInOrderAndTheEndOfInputEndsTheProgram) {
    PipedStdio io("ab");
    qs4::testing::FakePlatform p;
    qs4::TerminalHost h(p);
    EXPECT_EQ(h.getch(), 'a');
    EXPECT_EQ(h.getche(), 'b');
    EXPECT_THROW(h.getch(), qs4::EndOfInput);
    EXPECT_THROW(h.getche(), qs4::EndOfInput);
    EXPECT_THROW(h.read_line(), qs4::EndOfInput);
    static_cast<qs4::Host&>(h).delay(1);  // a wait on idle hardware
    EXPECT_EQ(h.kbhit(), 1);  // the end of input shows as a key: the read that follows ends the program
    EXPECT_EQ(io.screen(), "b");
}

TEST(TerminalHostPiped, ReadLineEditsCutsAndTakesCrLfAsOneEnter) {
    const std::string overlong(100, '7');
    PipedStdio io("12\b3\x7f" "4\r\nx" + overlong + "\nq");
    qs4::testing::FakePlatform p;
    qs4::TerminalHost h(p);
    EXPECT_EQ(h.read_line(), "14");
    EXPECT_EQ(h.read_line(), "x" + std::string(79, '7'));
    EXPECT_EQ(h.getch(), 'q');  // the '\n' after '\r' was part of the first Enter
    EXPECT_EQ(io.screen(), "12\b \b3\b \b4\nx" + std::string(79, '7') + "\n");
}

TEST(TerminalHostPiped, ClearScreenIsAFormFeedLine) {
    PipedStdio io("");
    qs4::testing::FakePlatform p;
    qs4::TerminalHost h(p);
    h.write_text("menu");
    h.clrscr();
    h.write_text("next");
    EXPECT_EQ(io.screen(), "menu\f\nnext");
}

TEST(TerminalHostPiped, TypedAheadKeysWaitWhileTheHardwareWorks) {
    PipedStdio io("xy");
    qs4::testing::FakePlatform p;
    p.set_idle(false);
    qs4::TerminalHost h(p, 10'000'000'000ULL);
    EXPECT_EQ(h.getch(), 'x');  // a key read: the 10 s start here
    EXPECT_EQ(h.kbhit(), 0);    // 'y' is buffered, but a SCSI wait must not take it as an abort
    p.delay_ms(9'999);
    EXPECT_EQ(h.kbhit(), 0);
    p.delay_ms(1);
    EXPECT_EQ(h.kbhit(), 1);  // 10 s of hardware time without a key read
    EXPECT_EQ(h.kbhit(), 1);  // and kbhit does not consume it
    EXPECT_EQ(h.getch(), 'y');
    EXPECT_EQ(h.kbhit(), 0);
    p.set_idle(true);
    qs4::Host& program_view = h;
    program_view.delay(1);    // the program lets time pass on idle hardware: a wait without end
    EXPECT_EQ(h.kbhit(), 1);  // so the end of input shows at once
    EXPECT_THROW(h.getch(), qs4::EndOfInput);
}

TEST(TerminalHostPiped, AShownKeyStaysShownUntilRead) {
    PipedStdio io("k");
    qs4::testing::FakePlatform p;  // idle
    qs4::TerminalHost h(p);
    static_cast<qs4::Host&>(h).delay(1);  // a wait on idle hardware shows the key
    EXPECT_EQ(h.kbhit(), 1);
    p.set_idle(false);        // the program starts a command: the hardware works again
    EXPECT_EQ(h.kbhit(), 1);  // a key in the keyboard buffer does not go away until it is read
    EXPECT_EQ(h.getch(), 'k');
}

TEST(TerminalHostPiped, AWaitOnIdleHardwareLetsTypedAheadKeysThrough) {
    PipedStdio io("zy");
    qs4::testing::FakePlatform p;  // idle
    qs4::TerminalHost h(p);
    // Idle hardware alone is not a wait: right after an interrupt the chip has nothing scheduled
    // either, and the interrupt check asks the keyboard once more before it judges the registers.
    EXPECT_EQ(h.kbhit(), 0);
    // A delay on idle hardware is a wait that cannot end by itself.
    static_cast<qs4::Host&>(h).delay(1);
    EXPECT_EQ(h.kbhit(), 1);
    EXPECT_EQ(h.getch(), 'z');
    // So is a long run of polls on idle hardware (a loop that does not delay).
    int polls = 0;
    while (h.kbhit() == 0 && polls < 1000) ++polls;
    EXPECT_GT(polls, 0);
    EXPECT_LT(polls, 1000);
    EXPECT_EQ(h.getch(), 'y');
    // Hardware at work ends the run.
    p.set_idle(false);
    EXPECT_EQ(h.kbhit(), 0);
}

// Piped keys on the bench: a command runs to its end although the keys after it are all there at once,
// and the pause and the menu take them.
TEST(TerminalHostPiped, PipedKeysDoNotAbortACommandOnTheBench) {
    PipedStdio io("e0\r e8\r q");
    bench::Bench b;
    qs4::BenchPlatform p(b);
    qs4::TerminalHost h(p);
    qs4::Qs4 q(h);
    q.run();  // 'q' ends it
    const std::string screen = io.screen();
    EXPECT_EQ(screen.find("Keyboard hit"), std::string::npos) << screen;
    size_t first = screen.find("Status and Message ... good");
    ASSERT_NE(first, std::string::npos) << screen;
    EXPECT_NE(screen.find("Status and Message ... good", first + 1), std::string::npos);  // the Read too
    EXPECT_NE(screen.find("Data In ... complete"), std::string::npos);
}

}  // namespace
