// The terminal host on a real terminal (a pseudo-terminal): the keyboard goes raw while the host
// lives, and the terminal's settings come back on every way out, and while the program is stopped.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "host/terminal_host.h"
#include "tests/program/fake_platform.h"
#include "tests/program/pty_helpers.h"

namespace {

using qs4::testing::is_raw;
using qs4::testing::is_sane;
using qs4::testing::read_until;

// Normal: the host goes out of scope. Exception: an exception unwinds through it. Terminate: an
// exception nobody catches, so nothing unwinds. Crash: the program faults.
enum class Ending { Normal, Signal, Exception, Terminate, Crash };

struct TerminalRun {
    bool raw_while_running = false;
    bool isig_kept = false;
    bool restored = false;
    int exit_code = -1;     // or -signal
    std::string output;
};

// In the child: a host on the terminal that waits for a key and says what it got; 'x' throws.
void host_session(Ending ending) {
    qs4::testing::FakePlatform platform;
    auto session = [&] {
        qs4::TerminalHost host(platform);
        host.write_text("ready\n");
        const int key = host.getch();  // waits on the terminal
        if (key == 'x') throw std::runtime_error("unhandled");
        if (key == 'c') raise(SIGSEGV);  // a crash
        host.write_text(std::string("got ") + char(key) + "\n");
    };
    if (ending == Ending::Terminate) {
        [&]() noexcept { session(); }();  // the throw ends in std::terminate
    }
    try {
        session();
    } catch (const qs4::Interrupted& stop) {
        std::fflush(stdout);
        _exit(128 + stop.signal);  // as main ends after a signal
    } catch (const std::exception&) {
        std::fflush(stdout);
        _exit(3);
    }
    std::fflush(stdout);
    _exit(0);
}

TerminalRun run_on_terminal(Ending ending, int signal_number = 0) {
    TerminalRun r;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (ending == Ending::Crash) signal(SIGSEGV, SIG_DFL);
        host_session(ending);
    }
    std::string out;
    if (!read_until(master, out, "ready")) return r;
    struct termios t;
    tcgetattr(master, &t);
    r.raw_while_running = is_raw(master);
    r.isig_kept = (t.c_lflag & ISIG) != 0;
    switch (ending) {
    case Ending::Normal:
        if (write(master, "k", 1) != 1) return r;
        read_until(master, out, "got k");
        break;
    case Ending::Signal:
        kill(pid, signal_number);
        break;
    case Ending::Exception:
    case Ending::Terminate:
        if (write(master, "x", 1) != 1) return r;
        break;
    case Ending::Crash:
        if (write(master, "c", 1) != 1) return r;
        break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.restored = is_sane(master);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    char buf[256];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    r.output = out;
    close(master);
    return r;
}

TEST(TerminalHostRaw, KeyboardIsRawWhileRunningAndRestoredOnReturn) {
    const TerminalRun r = run_on_terminal(Ending::Normal);
    EXPECT_TRUE(r.raw_while_running);
    EXPECT_TRUE(r.isig_kept);  // Ctrl-C, Ctrl-\ and Ctrl-Z still act
    EXPECT_TRUE(r.restored);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.find("k", r.output.find("ready") + 5), r.output.find("got k") + 4);  // no echo
}

// A signal ends the wait for a key: the host throws, and the program ends in order.
TEST(TerminalHostRaw, SignalsEndTheWaitAndTheTerminalComesBack) {
    const struct {
        int sig;
        int code;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}, {SIGQUIT, 131}, {SIGPIPE, 141}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        const TerminalRun r = run_on_terminal(Ending::Signal, c.sig);
        EXPECT_TRUE(r.raw_while_running);
        EXPECT_TRUE(r.restored);
        EXPECT_EQ(r.exit_code, c.code);
    }
}

TEST(TerminalHostRaw, ExceptionsAndCrashesRestoreTheTerminal) {
    const struct {
        Ending ending;
        int code;
    } cases[] = {{Ending::Exception, 3}, {Ending::Terminate, -SIGABRT}, {Ending::Crash, -SIGSEGV}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const TerminalRun r = run_on_terminal(c.ending);
        EXPECT_TRUE(r.raw_while_running);
        EXPECT_TRUE(r.restored);
        EXPECT_EQ(r.exit_code, c.code);
    }
}

// Ctrl-Z, then fg, as a shell does it: the program runs in a process group of its own in the
// foreground; the "shell" (the terminal's first process) sees the stop, looks at the terminal, gives
// the terminal back to the program and lets it go on.
TEST(TerminalHostRaw, CtrlZGivesTheTerminalBackAndFgMakesItRawAgain) {
    int master = -1;
    const pid_t shell = forkpty(&master, nullptr, nullptr, nullptr);
    if (shell == 0) {
        signal(SIGTTOU, SIG_IGN);  // the shell sets the foreground group from the background
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            // Until the shell has put us in front (a broken shell side ends the test, not hangs it).
            for (int tries = 0; tcgetpgrp(STDIN_FILENO) != getpgrp(); ++tries) {
                if (tries == 20'000) _exit(91);
                usleep(1000);
            }
            signal(SIGTTOU, SIG_DFL);
            host_session(Ending::Normal);
        }
        setpgid(job, job);
        tcsetpgrp(STDIN_FILENO, job);
        int status = 0;
        waitpid(job, &status, WUNTRACED);
        if (!WIFSTOPPED(status)) _exit(90);
        std::printf("stopped, terminal %s\n", is_sane(STDIN_FILENO) ? "sane" : "raw");
        std::fflush(stdout);
        tcsetpgrp(STDIN_FILENO, job);  // fg
        kill(-job, SIGCONT);
        waitpid(job, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
    }
    std::string out;
    ASSERT_TRUE(read_until(master, out, "ready")) << out;
    EXPECT_TRUE(is_raw(master));
    ASSERT_EQ(write(master, "\x1a", 1), 1);  // Ctrl-Z
    ASSERT_TRUE(read_until(master, out, "stopped, terminal ")) << out;
    ASSERT_TRUE(read_until(master, out, "\n")) << out;
    EXPECT_NE(out.find("stopped, terminal sane"), std::string::npos) << out;
    // After fg the program makes the keyboard raw again, once it runs.
    for (int tries = 0; !is_raw(master) && tries < 10'000; ++tries) usleep(1000);
    EXPECT_TRUE(is_raw(master));
    const size_t before_key = out.size();
    ASSERT_EQ(write(master, "k", 1), 1);  // a key acts at once, without Enter, and shows once
    EXPECT_TRUE(read_until(master, out, "got k")) << out;
    EXPECT_EQ(out.find('k', before_key), out.find("got k") + 4) << out;
    int status = 0;
    waitpid(shell, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(is_sane(master));
    close(master);
}

}  // namespace
