// The terminal host on POSIX standard input and output.
#include "host/terminal_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

namespace qs4 {

namespace {

// The terminal is one per process, and a signal handler or an atexit function gets no context: the
// settings to restore are kept here, the one piece of process-wide state of the program. They are
// written when the keyboard goes raw and read by every way out.
struct TerminalRestore {
    struct termios saved;
    volatile sig_atomic_t active = 0;
    bool atexit_registered = false;
    std::terminate_handler previous_terminate = nullptr;
    struct sigaction previous[3];
};
TerminalRestore g_restore;

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

void restore_terminal() {
    if (g_restore.active) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_restore.saved);
        g_restore.active = 0;
    }
}

extern "C" void on_signal(int sig) {
    restore_terminal();  // tcsetattr is async-signal-safe
    _exit(128 + sig);    // 130 Ctrl-C, 143 SIGTERM, 129 SIGHUP
}

extern "C" void on_exit_restore() { restore_terminal(); }

[[noreturn]] void on_terminate() {
    restore_terminal();
    if (g_restore.previous_terminate) g_restore.previous_terminate();
    std::abort();
}

constexpr int kIdlePollMs = 20;  // how long kbhit blocks when the hardware has nothing to do
constexpr char kBackspace = '\b';
constexpr char kDelete = 0x7F;

}  // namespace

TerminalHost::TerminalHost(Platform& platform, uint64_t typeahead_gate_ns)
    : PlatformHost(platform),
      keys_from_terminal_(isatty(STDIN_FILENO) == 1),
      screen_is_terminal_(isatty(STDOUT_FILENO) == 1),
      typeahead_gate_ns_(typeahead_gate_ns),
      last_key_ns_(platform.now_ns()) {
    if (!keys_from_terminal_ || g_restore.active) return;
    struct termios raw;
    if (tcgetattr(STDIN_FILENO, &g_restore.saved) != 0) return;
    raw = g_restore.saved;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);  // ISIG stays: Ctrl-C still ends the program
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (!g_restore.atexit_registered) {
        std::atexit(on_exit_restore);
        g_restore.atexit_registered = true;
    }
    g_restore.previous_terminate = std::set_terminate(on_terminate);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int k = 0; k < 3; ++k) sigaction(kSignals[k], &sa, &g_restore.previous[k]);
    g_restore.active = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        // The keyboard stays as it was (line-buffered keys still work, only later).
        g_restore.active = 0;
        for (int k = 0; k < 3; ++k) sigaction(kSignals[k], &g_restore.previous[k], nullptr);
        std::set_terminate(g_restore.previous_terminate);
        return;
    }
    raw_ = true;
}

TerminalHost::~TerminalHost() {
    // The shell's prompt (and the bench's report) start on a line of their own.
    if (screen_is_terminal_ && !at_line_start_) std::fputs("\n", stdout);
    std::fflush(stdout);
    if (!raw_) return;
    restore_terminal();
    for (int k = 0; k < 3; ++k) sigaction(kSignals[k], &g_restore.previous[k], nullptr);
    std::set_terminate(g_restore.previous_terminate);
}

void TerminalHost::write_text(std::string_view text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    at_line_start_ = text.back() == '\n';
}

void TerminalHost::clrscr() {
    if (screen_is_terminal_) {
        std::fputs("\033[2J\033[H", stdout);
        at_line_start_ = true;
    } else {
        write_text("\f\n");
    }
}

void TerminalHost::fill(int timeout_ms) {
    if (eof_) return;
    std::fflush(stdout);
    struct pollfd pfd {STDIN_FILENO, POLLIN, 0};
    // A wait for the keyboard lets another board's program go on meanwhile.
    if (timeout_ms != 0) platform().leave();
    int n = poll(&pfd, 1, timeout_ms);
    if (timeout_ms != 0) platform().rejoin();
    if (n < 0) {
        if (errno == EINTR) return;
        eof_ = true;
        return;
    }
    if (n == 0) return;
    char buf[4096];
    ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    if (got > 0)
        keys_.insert(keys_.end(), buf, buf + got);
    else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        eof_ = true;  // the pipe closed, or the terminal hung up
}

int TerminalHost::next_key() {
    std::fflush(stdout);
    for (;;) {
        while (keys_.empty()) {
            if (eof_) throw EndOfInput{};
            fill(-1);
        }
        char c = keys_.front();
        keys_.pop_front();
        if (skip_lf_) {
            skip_lf_ = false;
            if (c == '\n') continue;
        }
        last_key_ns_ = platform().now_ns();
        key_shown_ = false;
        key_taken();
        return static_cast<unsigned char>(c);
    }
}

int TerminalHost::getch() { return next_key(); }

int TerminalHost::getche() {
    int c = next_key();
    const char ch = char(c);
    write_text(std::string_view(&ch, 1));
    return c;
}

int TerminalHost::kbhit() {
    std::fflush(stdout);
    const bool stuck = keyboard_check_waits();
    if (!keys_from_terminal_ && !key_shown_) {
        // Typed-ahead keys wait until the program waits on idle hardware, or until it has gone a long
        // while without asking for a key. Once shown, a key stays shown until it is read, as a key in
        // the keyboard buffer does.
        const uint64_t now = platform().now_ns();
        if (!stuck && now - last_key_ns_ < typeahead_gate_ns_) return 0;
    }
    if (keys_.empty() && !eof_) fill(stuck ? kIdlePollMs : 0);
    if (skip_lf_ && !keys_.empty() && keys_.front() == '\n') {
        keys_.pop_front();
        skip_lf_ = false;
        if (keys_.empty() && !eof_) fill(0);
    }
    key_shown_ = !keys_.empty() || eof_;  // at the end of input the next read ends the program
    return key_shown_ ? 1 : 0;
}

std::string TerminalHost::read_line() {
    std::string line;
    for (;;) {
        const int c = next_key();
        if (c == '\r' || c == '\n') {
            skip_lf_ = c == '\r';
            write_text("\n");
            return line;
        }
        if (c == kBackspace || c == kDelete) {
            if (!line.empty()) {
                line.pop_back();
                write_text("\b \b");
            }
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) continue;  // other control keys do not edit the line
        if (line.size() >= kLineMax) continue;               // overlong: the rest is dropped, unechoed
        line.push_back(char(c));
        const char ch = char(c);
        write_text(std::string_view(&ch, 1));
    }
}

void TerminalHost::getdate(Date& d) {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    d.da_year = uint16_t(local.tm_year + 1900);
    d.da_mon = uint8_t(local.tm_mon + 1);
    d.da_day = uint8_t(local.tm_mday);
}

void TerminalHost::gettime(Time& t) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    std::time_t now = tv.tv_sec;
    struct tm local {};
    localtime_r(&now, &local);
    t.ti_hour = uint8_t(local.tm_hour);
    t.ti_min = uint8_t(local.tm_min);
    t.ti_sec = uint8_t(local.tm_sec);
    t.ti_hund = uint8_t(tv.tv_usec / 10000);
}

int32_t TerminalHost::time() { return int32_t(std::time(nullptr)); }

}  // namespace qs4
