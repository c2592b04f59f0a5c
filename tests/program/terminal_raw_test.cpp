// The terminal host on a real terminal (a pseudo-terminal): the keyboard goes raw while the host
// lives, and the terminal's settings come back on every way out.
#include <gtest/gtest.h>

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

namespace {

// Normal: the host goes out of scope. Exception: an exception unwinds through it. Terminate: an
// exception nobody catches, so nothing unwinds.
enum class Ending { Normal, Signal, Exception, Terminate };

struct TerminalRun {
    bool raw_while_running = false;
    bool isig_kept = false;
    bool restored = false;
    int exit_code = -1;     // or -signal
    std::string output;
};

// Reads from the terminal's master side until `text` has appeared (or the child has gone).
bool read_until(int master, std::string& out, const std::string& text) {
    char buf[256];
    while (out.find(text) == std::string::npos) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return false;
        out.append(buf, size_t(n));
    }
    return true;
}

TerminalRun run_on_terminal(Ending ending, int signal_number = 0) {
    TerminalRun r;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // The child: a host on the terminal, told to leave in the chosen way.
        qs4::testing::FakePlatform platform;
        auto session = [&] {
            qs4::TerminalHost host(platform);
            host.write_text("ready\n");
            const int key = host.getch();  // waits on the terminal
            if (key == 'x') throw std::runtime_error("unhandled");
            host.write_text(std::string("got ") + char(key) + "\n");
        };
        if (ending == Ending::Terminate) {
            [&]() noexcept { session(); }();  // the throw ends in std::terminate
        }
        try {
            session();
        } catch (const std::exception&) {
            std::fflush(stdout);
            _exit(3);
        }
        std::fflush(stdout);
        _exit(0);
    }
    std::string out;
    if (!read_until(master, out, "ready")) return r;
    struct termios t;
    tcgetattr(master, &t);
    r.raw_while_running = !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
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
    }
    int status = 0;
    waitpid(pid, &status, 0);
    tcgetattr(master, &t);
    r.restored = (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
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
    EXPECT_TRUE(r.isig_kept);  // Ctrl-C still interrupts
    EXPECT_TRUE(r.restored);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output.find("k", r.output.find("ready") + 5), r.output.find("got k") + 4);  // no echo
}

TEST(TerminalHostRaw, SignalsRestoreTheTerminalAndExitWithTheirStatus) {
    const struct {
        int sig;
        int code;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sig);
        const TerminalRun r = run_on_terminal(Ending::Signal, c.sig);
        EXPECT_TRUE(r.raw_while_running);
        EXPECT_TRUE(r.restored);
        EXPECT_EQ(r.exit_code, c.code);
    }
}

TEST(TerminalHostRaw, ExceptionsRestoreTheTerminal) {
    const struct {
        Ending ending;
        int code;
    } cases[] = {{Ending::Exception, 3}, {Ending::Terminate, -SIGABRT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const TerminalRun r = run_on_terminal(c.ending);
        EXPECT_TRUE(r.raw_while_running);
        EXPECT_TRUE(r.restored);
        EXPECT_EQ(r.exit_code, c.code);
    }
}

}  // namespace
