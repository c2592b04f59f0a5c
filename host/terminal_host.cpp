// The terminal host on POSIX standard input and output.
#include "host/terminal_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "host/keys.h"
#include "host/line_input.h"

namespace qs4 {

namespace detail {
volatile std::sig_atomic_t g_terminal_attention = 0;
}  // namespace detail

namespace {

// The terminal and the signal dispositions are one per process, and a signal handler gets no context:
// what the handlers need is kept here, the one piece of process-wide state of the program. The
// handlers only restore the terminal's settings, mark what happened and wake the host's wait (each of
// tcsetattr, sigaction, sigprocmask, kill, write and _exit is async-signal-safe); the host does the rest
// at its next service.
struct ProcessTerminal {
    struct termios saved {};  // the settings the terminal had
    struct termios raw {};    // the program's settings
    volatile sig_atomic_t raw_active = 0;     // the terminal has the program's settings now
    volatile sig_atomic_t ending_signal = 0;  // a signal asked the program to end
    volatile sig_atomic_t resumed = 0;        // the program went on after a stop
    int wake[2] = {-1, -1};                   // a byte here wakes a wait for a key
    bool atexit_registered = false;
    bool owned = false;  // a host has the handlers installed
    std::terminate_handler previous_terminate = nullptr;
};
ProcessTerminal g_terminal;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kJobSignals[] = {SIGTSTP, SIGCONT};
struct sigaction g_previous_ending[std::size(kEndingSignals)];
struct sigaction g_previous_crash[std::size(kCrashSignals)];
struct sigaction g_previous_job[std::size(kJobSignals)];

void restore_terminal() {
    if (g_terminal.raw_active) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.saved);
        g_terminal.raw_active = 0;
    }
}

void wake_host() {
    detail::g_terminal_attention = 1;
    if (g_terminal.wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(g_terminal.wake[1], &byte, 1);  // full pipe: already awake
    }
}

extern "C" void on_ending_signal(int sig) {
    const int saved_errno = errno;
    if (g_terminal.ending_signal != 0) {
        // Asked again before the program could end in order: end now. (A closed pipe repeats itself
        // on every write and does not count.)
        if (sig == SIGPIPE) return;
        restore_terminal();
        _exit(128 + sig);
    }
    g_terminal.ending_signal = sig;
    wake_host();
    errno = saved_errno;
}

void install(int sig, void (*handler)(int), struct sigaction* previous) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a signal ends the wait for a key (EINTR)
    sigaction(sig, &sa, previous);
}

extern "C" void on_stop(int) {
    // Ctrl-Z: the terminal as it was while the program is stopped, then stop as the default would.
    // Going on after it is on_continue's.
    const int saved_errno = errno;
    restore_terminal();
    struct sigaction ours;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, &ours);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    kill(getpid(), SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);  // the stop happens here; `fg` goes on after it
    sigaction(SIGTSTP, &ours, nullptr);
    errno = saved_errno;
}

extern "C" void on_continue(int) {
    // Going on after any stop (also SIGSTOP, which cannot be caught): the shell may have changed the
    // terminal's settings meanwhile; the host makes it raw again.
    const int saved_errno = errno;
    g_terminal.resumed = 1;
    wake_host();
    errno = saved_errno;
}

extern "C" void on_crash(int sig, siginfo_t* info, void*) {
    // A crash still gives the terminal back; then the fault takes its course as it would have: the
    // previous disposition is back, and a fault happens again as the instruction runs again, while a
    // signal that was sent (abort, kill) is sent again.
    restore_terminal();
    for (size_t k = 0; k < std::size(kCrashSignals); ++k)
        if (kCrashSignals[k] == sig) sigaction(sig, &g_previous_crash[k], nullptr);
    if (info == nullptr || info->si_code <= 0) raise(sig);
}

extern "C" void on_exit_restore() { restore_terminal(); }

[[noreturn]] void on_terminate() {
    restore_terminal();
    if (g_terminal.previous_terminate) g_terminal.previous_terminate();
    std::abort();
}

void open_wake_pipe() {
    if (g_terminal.wake[0] >= 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;  // without it a signal still ends a wait through EINTR
    for (int fd : fds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    g_terminal.wake[0] = fds[0];
    g_terminal.wake[1] = fds[1];
}

void drain_wake_pipe() {
    if (g_terminal.wake[0] < 0) return;
    char buf[64];
    while (read(g_terminal.wake[0], buf, sizeof buf) > 0) {
    }
}

// Wall time for the keyboard check: the coarse clock costs a few nanoseconds and ticks every few
// milliseconds, which is what the check needs; where it ticks slower the precise one is taken.
int64_t wall_ns() {
    static const clockid_t clock = [] {
        struct timespec res {};
        return clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 && res.tv_sec == 0 && res.tv_nsec <= 4'000'000
                   ? CLOCK_MONOTONIC_COARSE
                   : CLOCK_MONOTONIC;
    }();
    struct timespec t {};
    clock_gettime(clock, &t);
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

constexpr int kIdlePollMs = 20;        // how long kbhit blocks when the hardware has nothing to do
// While the program waits at a terminal, or polls a quiet controller, on a bench shared with other
// boards, it steps aside for this much bench time at a time, then looks at the terminal and at the
// signals again.
constexpr uint64_t kSliceNs = 10'000'000;
constexpr int kEscapeWaitMs = 25;      // how long the rest of an escape sequence may take to come
constexpr int64_t kServiceNs = 1'000'000;  // ask the terminal and write out the screen this often
constexpr size_t kFlushBytes = 16384;  // screen text kept at most before it is written out

}  // namespace

TerminalHost::TerminalHost(Platform& platform, uint64_t typeahead_gate_ns)
    : PlatformHost(platform),
      keys_from_terminal_(isatty(STDIN_FILENO) == 1),
      screen_is_terminal_(isatty(STDOUT_FILENO) == 1),
      typeahead_gate_ns_(typeahead_gate_ns),
      last_key_ns_(platform.now_ns()) {
    set_attention_flag(&detail::g_terminal_attention);
    if (g_terminal.owned) return;  // another host has the terminal (not done by the program)
    g_terminal.owned = true;
    owns_signals_ = true;
    g_terminal.ending_signal = 0;
    g_terminal.resumed = 0;
    detail::g_terminal_attention = 0;
    open_wake_pipe();
    drain_wake_pipe();
    for (size_t k = 0; k < std::size(kEndingSignals); ++k)
        install(kEndingSignals[k], on_ending_signal, &g_previous_ending[k]);
    if (!g_terminal.atexit_registered) {
        std::atexit(on_exit_restore);
        g_terminal.atexit_registered = true;
    }
    g_terminal.previous_terminate = std::set_terminate(on_terminate);

    if (!keys_from_terminal_ || tcgetattr(STDIN_FILENO, &g_terminal.saved) != 0) return;
    g_terminal.raw = g_terminal.saved;
    g_terminal.raw.c_lflag &= ~tcflag_t(ICANON | ECHO);  // ISIG stays: Ctrl-C, Ctrl-\ and Ctrl-Z still act
    g_terminal.raw.c_cc[VMIN] = 1;
    g_terminal.raw.c_cc[VTIME] = 0;
    for (size_t k = 0; k < std::size(kCrashSignals); ++k) {
        struct sigaction sa {};
        sa.sa_sigaction = on_crash;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigaction(kCrashSignals[k], &sa, &g_previous_crash[k]);
    }
    install(SIGTSTP, on_stop, &g_previous_job[0]);
    install(SIGCONT, on_continue, &g_previous_job[1]);
    g_terminal.raw_active = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.raw) != 0) {
        // The keyboard stays as it was (line-buffered keys still work, only later).
        g_terminal.raw_active = 0;
        for (size_t k = 0; k < std::size(kCrashSignals); ++k) sigaction(kCrashSignals[k], &g_previous_crash[k], nullptr);
        for (size_t k = 0; k < std::size(kJobSignals); ++k) sigaction(kJobSignals[k], &g_previous_job[k], nullptr);
        return;
    }
    raw_ = true;
}

TerminalHost::~TerminalHost() {
    // The shell's prompt (and the bench's report) start on a line of their own, at a terminal and
    // after a pipe alike (`2>&1` puts the report behind the screen's last line).
    if (columns_.column() != 0) out_ += "\n";
    try {
        flush();
    } catch (...) {
        // Reported already (or a closed pipe): nothing more can be shown.
    }
    if (!owns_signals_) return;
    restore_terminal();
    if (raw_) {
        for (size_t k = 0; k < std::size(kJobSignals); ++k) sigaction(kJobSignals[k], &g_previous_job[k], nullptr);
        for (size_t k = 0; k < std::size(kCrashSignals); ++k) sigaction(kCrashSignals[k], &g_previous_crash[k], nullptr);
    }
    for (size_t k = 0; k < std::size(kEndingSignals); ++k) sigaction(kEndingSignals[k], &g_previous_ending[k], nullptr);
    std::set_terminate(g_terminal.previous_terminate);
    detail::g_terminal_attention = 0;
    g_terminal.owned = false;
}

// The request stays after the host has gone (until the next host starts), for the waits of the bench's
// last moments (a logout from a real target).
bool TerminalHost::ending_requested() { return g_terminal.ending_signal != 0; }

void TerminalHost::on_attention() {
    if (!owns_signals_) return;
    detail::g_terminal_attention = 0;  // before the flags are read: a signal from now on is seen next time
    drain_wake_pipe();
    if (g_terminal.resumed) {
        // Going on after a stop: raw again (after a SIGSTOP, which is not caught, the shell may have
        // changed the settings too). In the background this stops the program until `fg`, as it should.
        g_terminal.resumed = 0;
        if (raw_) {
            tcsetattr(STDIN_FILENO, TCSANOW, &g_terminal.raw);
            g_terminal.raw_active = 1;
        }
    }
    if (g_terminal.ending_signal) throw Interrupted{g_terminal.ending_signal};
}

void TerminalHost::write_text(std::string_view text) {
    attend();
    columns_.render(text, out_);
    if (out_.size() >= kFlushBytes) flush();
}

void TerminalHost::clrscr() {
    attend();
    out_ += screen_is_terminal_ ? "\033[2J\033[H" : "\f\n";
    columns_.home();
}

void TerminalHost::flush() {
    if (screen_lost_) out_.clear();
    size_t done = 0;
    while (done < out_.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, out_.data() + done, out_.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        const int error = n < 0 ? errno : EIO;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // Standard output was left non-blocking by whoever started us: wait until it takes more.
            struct pollfd pfd {STDOUT_FILENO, POLLOUT, 0};
            poll(&pfd, 1, -1);
            continue;
        }
        out_.clear();
        screen_lost_ = true;
        if (error == EPIPE) throw Interrupted{SIGPIPE};  // nobody reads the screen any more
        std::fprintf(stderr, "qs4: cannot write the screen to standard output: %s\n", std::strerror(error));
        throw ScreenLost{};
    }
    out_.clear();
}

void TerminalHost::finish() {
    if (columns_.column() != 0) {
        out_ += "\n";
        columns_.home();
    }
    flush();
}

void TerminalHost::fill(int timeout_ms) {
    if (eof_) return;
    struct pollfd pfd[2] = {{STDIN_FILENO, POLLIN, 0}, {g_terminal.wake[0], POLLIN, 0}};
    const int n = poll(pfd, owns_signals_ && g_terminal.wake[0] >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
        if (errno == EINTR) {
            attend();
            return;
        }
        eof_ = true;
        return;
    }
    attend();
    if (n == 0 || pfd[0].revents == 0) return;
    if (pfd[0].revents & POLLNVAL) {
        eof_ = true;  // no standard input at all
        return;
    }
    char buf[4096];
    const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    if (got > 0)
        keys_.insert(keys_.end(), buf, buf + got);
    else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        eof_ = true;  // the pipe closed, or the terminal hung up
}

size_t TerminalHost::escape_length() {
    for (;;) {
        const KeyScan scan = TerminalKeys::scan_front(keys_);
        if (scan.complete || eof_) return scan.length;
        const size_t before = keys_.size();
        // From a pipe the rest of a sequence counts whenever it arrives: the key is what the bytes say.
        // A terminal's comes at once or not at all.
        fill(keys_from_terminal_ ? kEscapeWaitMs : -1);
        if (keys_from_terminal_ && keys_.size() == before) return scan.length;  // the key is what there is
    }
}

void TerminalHost::wait_at_terminal() {
    fill(0);
    if (!keys_.empty() || eof_) return;
    // The other boards go on meanwhile, a slice of bench time at a time; when none of them can, the
    // terminal alone is waited on.
    if (platform().wait(Wait::Key, platform().now_ns() + kSliceNs) == WaitEnd::Still) fill(-1);
    attend();
}

int TerminalHost::next_key() {
    attend();
    flush();  // the screen is complete while the program waits for a key
    for (;;) {
        while (keys_.empty()) {
            if (eof_) throw EndOfInput{};
            // A piped key holds up the whole bench until it comes: no bench time passes on any board
            // meanwhile, so when the bytes arrive changes nothing.
            if (keys_from_terminal_) wait_at_terminal();
            else fill(-1);
        }
        const char c = keys_.front();
        if (skip_lf_) {
            skip_lf_ = false;
            if (c == '\n') {
                keys_.pop_front();
                continue;
            }
        }
        const size_t length = c == TerminalKeys::kEscape ? escape_length() : 1;
        keys_.erase(keys_.begin(), keys_.begin() + std::ptrdiff_t(length));
        last_key_ns_ = platform().now_ns();
        key_shown_ = false;
        key_taken();
        return TerminalKeys::value(c, length);
    }
}

int TerminalHost::getch() { return next_key(); }

int TerminalHost::getche() {
    const int c = next_key();
    const char ch = char(c);
    write_text(std::string_view(&ch, 1));  // a key without a character shows nothing
    return c;
}

bool TerminalHost::service_due() {
    // The wall clock is read on every sixteenth check only: even a program that does nothing but ask
    // the keyboard asks it far more often than once a microsecond.
    if (++checks_since_service_ < kChecksPerClockRead) return false;
    checks_since_service_ = 0;
    return wall_due();
}

bool TerminalHost::wall_due() {
    const int64_t now = wall_ns();
    if (now - last_service_ns_ < kServiceNs) return false;
    last_service_ns_ = now;
    return true;
}

int TerminalHost::kbhit() {
    attend();
    const bool stuck = keyboard_check_waits();
    if (!keys_from_terminal_) return piped_kbhit(stuck);
    if (stuck) {
        flush();
        if (keys_.empty()) {
            // Nothing on the bench can change: the other boards' typed-ahead keys show too, and the
            // terminal is waited on for a moment, unless another board has something to do now.
            platform().wait(Wait::Key, kNoMoment);
            attend();
            fill(platform().idle() ? kIdlePollMs : 0);
        }
    } else if (keys_.empty() && waits_on_others()) {
        flush();
        platform().wait(Wait::Key, platform().now_ns() + kSliceNs);
        attend();
        if (wall_due()) fill(0);
    } else if (service_due()) {
        // A key typed at the terminal is seen within about a millisecond; the checks in between cost
        // no system call.
        flush();
        if (keys_.empty()) fill(0);
    }
    if (skip_lf_ && !keys_.empty() && keys_.front() == '\n') {
        keys_.pop_front();
        skip_lf_ = false;
        if (keys_.empty()) fill(0);
    }
    key_shown_ = !keys_.empty() || eof_;  // at the end of input the next read ends the program
    return key_shown_ ? 1 : 0;
}

int TerminalHost::piped_kbhit(bool stuck) {
    if (!key_shown_) {
        // Typed-ahead keys wait until the program waits on idle hardware, or until it has gone a long
        // while without asking for a key. Once shown, a key stays shown until it is read, as a key in
        // the keyboard buffer does.
        const uint64_t gate_ns = last_key_ns_ + typeahead_gate_ns_;
        bool open = platform().now_ns() >= gate_ns;
        if (!open && (stuck || waits_on_others())) {
            // On a shared bench the program steps aside until its controller interrupts, the whole
            // bench stands still (alone, a wait on idle hardware is that at once) or the gate opens;
            // it looks at the signals a slice of bench time at a time.
            flush();
            const WaitEnd end = platform().wait(Wait::Key, std::min(gate_ns, platform().now_ns() + kSliceNs));
            attend();
            open = end == WaitEnd::Still || platform().now_ns() >= gate_ns;
        }
        if (!open) {
            if (service_due()) flush();
            return 0;
        }
    }
    // The gate is open: the next key counts whenever its byte arrives, so the program waits for it (or
    // for the end of the input). The same keys give the same screens and trace however fast they come.
    flush();
    for (;;) {
        while (keys_.empty() && !eof_) fill(-1);
        if (!skip_lf_ || keys_.empty() || keys_.front() != '\n') break;
        keys_.pop_front();
        skip_lf_ = false;
    }
    key_shown_ = true;  // a key, or the end of input: the next read ends the program
    return 1;
}

std::string TerminalHost::read_line() {
    int ended_by = 0;
    std::string line = edit_line([this] { return next_key(); }, [this](std::string_view t) { write_text(t); }, ended_by);
    skip_lf_ = ended_by == '\r';
    write_text("\n");
    return line;
}

}  // namespace qs4
