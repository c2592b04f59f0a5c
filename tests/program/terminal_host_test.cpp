// The terminal host with keys piped in: key order, line editing, the end of the input, and the rule
// that holds typed-ahead keys back while the hardware is busy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
        restore();
        close(out_);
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
    EXPECT_EQ(h.kbhit(), 1);  // nothing left to wait for: the end of input shows at once
    EXPECT_THROW(h.getch(), qs4::EndOfInput);
}

TEST(TerminalHostPiped, IdleHardwareLetsTypedAheadKeysThrough) {
    PipedStdio io("z");
    qs4::testing::FakePlatform p;  // idle
    qs4::TerminalHost h(p);
    EXPECT_EQ(h.kbhit(), 1);
    EXPECT_EQ(h.getch(), 'z');
}

}  // namespace
