// The terminal host with keys piped in: key order, line editing, the end of the input, the rule that
// holds typed-ahead keys back while the hardware is busy, escape sequences, the screen as the card
// shows it, a screen that cannot be written, and the clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "wiring/bench_platform.h"
#include "program/qs4.h"
#include "host/terminal_host.h"
#include "host/test_host.h"
#include "tests/program/fake_platform.h"
#include "tests/text_match.h"

namespace {

// Standard input from a file holding `keys`, standard output into a file, for one test.
class PipedStdio {
public:
    // Standard output into a temporary file, or into `output` (e.g. /dev/full).
    explicit PipedStdio(const std::string& keys, const char* output = nullptr) {
        std::fflush(stdout);
        char in_name[] = "/tmp/qs4_keysXXXXXX";
        char out_name[] = "/tmp/qs4_screenXXXXXX";
        const int in = mkstemp(in_name);
        out_ = output ? open(output, O_WRONLY) : mkstemp(out_name);
        unlink(in_name);
        if (!output) unlink(out_name);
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
    // 80 characters fill the line: the cursor is on the next one before Enter moves it on again.
    EXPECT_EQ(io.screen(), "12\b \b3\b \b4\nx" + std::string(79, '7') + "\n\n");
}

TEST(TerminalHostPiped, ClearScreenIsAFormFeedLine) {
    PipedStdio io("");
    qs4::testing::FakePlatform p;
    qs4::TerminalHost h(p);
    h.write_text("menu");
    h.clrscr();
    h.write_text("next");
    h.flush();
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

namespace {

// Standard error into a file for one test.
class CapturedStderr {
public:
    CapturedStderr() {
        char name[] = "/tmp/qs4_stderrXXXXXX";
        fd_ = mkstemp(name);
        unlink(name);
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
    }
    ~CapturedStderr() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(fd_);
    }
    std::string text() const {
        std::string s;
        char buf[1024];
        for (off_t at = 0;; at += ssize_t(sizeof buf)) {
            const ssize_t n = pread(fd_, buf, sizeof buf, at);
            if (n <= 0) break;
            s.append(buf, size_t(n));
        }
        return s;
    }

private:
    int fd_;
    int saved_;
};

// What a terminal at least 80 columns wide shows of `written` (which holds no tabs and wraps itself).
std::string shown_by_terminal(const std::string& written) {
    std::vector<std::string> lines(1);
    size_t col = 0;
    for (const char c : written) {
        std::string& line = lines.back();
        if (c == '\n') {
            lines.emplace_back();
            col = 0;
        } else if (c == '\r') {
            col = 0;
        } else if (c == '\b') {
            if (col > 0) --col;
        } else {
            if (line.size() <= col) line.resize(col + 1, ' ');
            line[col++] = c;
        }
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// The automatic test's header, as the program prints it: its tabs take the second date to the next
// line of the 80-column screen.
void print_autotest_header(qs4::Host& h) {
    h.write_text("\n\npass count      =            1 d");
    h.write_text("\tStart test on 12/22/2026");
    h.write_text("  at 09:30");
    h.write_text("\t\t\t\t\t\tcurrent loop  12/22/2026");
    h.write_text("  at 09:31");
    h.write_text("\n\t\t\t\t\t0 days  0 hours  1 minutes");
    h.write_text("\nprogress 1234\b\b\b\bX\rY\t|");
}

TEST(TerminalHostScreen, TabsAndTheEightiethColumnLookAsInTheTestHost) {
    std::string written;
    {
        PipedStdio io("");
        qs4::testing::FakePlatform p;
        qs4::TerminalHost h(p);
        print_autotest_header(h);
        h.flush();
        written = io.screen();
    }
    EXPECT_EQ(written.find('\t'), std::string::npos) << written;  // spaces, not the terminal's own tabs
    qs4::testing::FakePlatform p;
    qs4::TestHost scripted(p);
    print_autotest_header(scripted);
    EXPECT_EQ(shown_by_terminal(written), scripted.screen());
    const std::string expected = std::string("\n\n") +
        "pass count      =            1 d        Start test on 12/22/2026  at 09:30      \n" +
        std::string(40, ' ') + "current loop  12/22/2026  at 09:31\n" +
        std::string(40, ' ') + "0 days  0 hours  1 minutes\n" +
        "Y       |X234";
    EXPECT_EQ(scripted.screen(), expected);
}

TEST(TerminalHostKeys, AnEscapeSequenceIsOneKeyAndALoneEscapeIsAKey) {
    PipedStdio io("\x1b[A" "\x1bOP" "\x1b[15~" "\x1b[[A" "\x1b[1;5C" "x" "\x1b" "q" "\x1b");
    qs4::testing::FakePlatform p;
    qs4::TerminalHost h(p);
    EXPECT_EQ(h.getche(), 0);  // cursor up
    EXPECT_EQ(h.getch(), 0);   // F1
    EXPECT_EQ(h.getch(), 0);   // F5
    EXPECT_EQ(h.getch(), 0);   // F1 of the Linux console
    EXPECT_EQ(h.getche(), 0);  // Ctrl-Right
    EXPECT_EQ(h.getch(), 'x');
    EXPECT_EQ(h.getche(), 0x1B);  // Escape, then a key of its own
    EXPECT_EQ(h.getch(), 'q');
    EXPECT_EQ(h.getch(), 0x1B);   // Escape at the end of the input
    EXPECT_THROW(h.getch(), qs4::EndOfInput);
    EXPECT_EQ(io.screen(), "");  // nothing of them is echoed
}

// At the main menu a cursor key is one key without an entry: one "Invalid response", nothing raw.
TEST(TerminalHostKeys, ACursorKeyAtTheMenuGivesOneInvalidResponse) {
    PipedStdio io("\x1b[D\x1bOQq");
    bench::Bench b;
    qs4::BenchPlatform p(b);
    qs4::TerminalHost h(p);
    qs4::Qs4 q(h);
    q.run();
    h.finish();
    const std::string screen = io.screen();
    EXPECT_EQ(text_match::count_of(screen, "Invalid response"), 2u) << screen;
    EXPECT_EQ(screen.find('\x1b'), std::string::npos);
    EXPECT_EQ(screen.find("[D"), std::string::npos);
    EXPECT_EQ(screen.find("OQ"), std::string::npos);
}

TEST(TerminalHostScreen, AScreenThatCannotBeWrittenIsReportedOnceAndEndsTheProgram) {
    CapturedStderr err;
    PipedStdio io("k", "/dev/full");
    qs4::testing::FakePlatform p;
    qs4::TerminalHost h(p);
    h.write_text("menu");
    EXPECT_THROW(h.getch(), qs4::ScreenLost);  // the screen is written out before a key is read
    h.write_text("more");
    EXPECT_NO_THROW(h.flush());  // already reported: the rest is dropped
    EXPECT_EQ(err.text(), "qs4: cannot write the screen to standard output: No space left on device\n");
}

TEST(TerminalHostClock, FollowsThePlatformsTimeFromItsStart) {
    PipedStdio io("");
    qs4::testing::FakePlatform p;
    p.delay_ms(5'000);  // the platform's time before the host starts does not count
    qs4::TerminalHost h(p);
    h.start_clock(1797983970);  // 2026-12-22 23:59:30
    const int32_t start = h.time();
    p.delay_ms(45'250);
    qs4::Date d;
    qs4::Time t;
    h.getdate(d);
    h.gettime(t);
    EXPECT_EQ(h.time() - start, 45);
    EXPECT_EQ(d.da_year, 2026);
    EXPECT_EQ(d.da_mon, 12);
    EXPECT_EQ(d.da_day, 23);
    EXPECT_EQ(t.ti_hour, 0);
    EXPECT_EQ(t.ti_min, 0);
    EXPECT_EQ(t.ti_sec, 15);
    EXPECT_EQ(t.ti_hund, 25);
}

}  // namespace
