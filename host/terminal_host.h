// The terminal host: the program's console and keyboard on the process's standard input and output.
//
// With a terminal on standard input the keyboard is raw (no line editing, no echo; Ctrl-C, Ctrl-\ and
// Ctrl-Z still act), and the terminal's settings come back on every way out: normal return, the end of
// the input, a signal, an exception, a crash. Ctrl-Z gives the terminal back while the program is
// stopped; `fg` makes it raw again and the program goes on where it was. With keys piped in, the
// terminal is not touched.
//
// Signals that end the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE) only mark the request and
// wake a wait for a key; the host's next service (every port access is one, so every program loop
// reaches it) throws Interrupted, and main ends the screen, writes out the bench's record and exits with
// 128 + signal. The same signal a second time before that ends the program at once.
//
// The screen is the card's 80-column text screen (host/screen.h): tabs are written as spaces and a
// line that reaches column 80 goes on at the start of the next, so a screen looks the same at a
// terminal, in a file and in a test. Screen text is written out when the program waits for a key, and
// about every millisecond of wall time while it runs; a write that fails is reported once and ends the
// program (ScreenLost; a closed pipe counts as SIGPIPE).
//
// Piped keys are typed ahead. A SCSI step that waits for an interrupt also ends on a key, so a piped
// key would abort every command that takes a little while. Piped keys therefore show through kbhit
// only when the program waits on idle hardware (such a wait could never end otherwise), or when the
// program has gone `typeahead_gate_ns` of hardware time without reading a key.
//
// Keys from a pipe or a file are taken by the hardware's (the bench's) time alone, never by when their
// bytes arrive: when the program looks for a key that a pipe has not delivered yet (at a prompt, or
// once the gate is open), it waits for the byte, or for the end of the input, and no bench time passes
// on any board meanwhile. The same keys therefore give the same screens and the same trace however
// fast they come and however loaded the machine is. Only keys typed at a terminal are taken as they
// come.
//
// On a bench shared with other boards, a program that waits at a terminal, or polls a controller that
// has nothing under way, steps aside (Platform::wait) so that the other boards go on, and looks at the
// terminal and at the signals again a slice of bench time at a time.
//
// "Waits on idle hardware" means more than "the hardware is idle": right after an interrupt the chip
// has nothing left to do either, and the interrupt check then looks at the keyboard once more. The
// program waits when it lets time pass on idle hardware (a delay), or asks kbhit many times in a row
// while the hardware stays idle. Only then does kbhit block briefly on the keyboard, so a wait does not
// burn a processor, and a wait that has already been answered costs nothing. Otherwise kbhit asks the
// terminal about once a millisecond of wall time, not at every check.
//
// Cursor and function keys arrive as escape sequences; each is one key (host/keys.h), never echoed.
#pragma once

#include <csignal>
#include <cstdint>
#include <deque>
#include <string>

#include "host/platform.h"
#include "host/screen.h"

namespace qs4 {

namespace detail {
// Set by the signal handlers: the host has something to do at its next service.
extern volatile std::sig_atomic_t g_terminal_attention;
}  // namespace detail

class TerminalHost : public PlatformHost {
public:
    explicit TerminalHost(Platform& platform, uint64_t typeahead_gate_ns = kTypeaheadGateNs);
    ~TerminalHost() override;
    TerminalHost(const TerminalHost&) = delete;
    TerminalHost& operator=(const TerminalHost&) = delete;

    uint8_t inportb(uint16_t port) override {
        attend();
        return PlatformHost::inportb(port);
    }
    void outportb(uint16_t port, uint8_t value) override {
        attend();
        PlatformHost::outportb(port, value);
    }
    void delay(unsigned ms) override {
        attend();
        PlatformHost::delay(ms);
    }
    void write_text(std::string_view text) override;
    void clrscr() override;
    int getch() override;
    int getche() override;
    int kbhit() override;
    std::string read_line() override;

    // Writes out the screen text given so far. Throws ScreenLost when the screen cannot be written (the
    // reason is on standard error), Interrupted for a closed pipe.
    void flush();
    // The program has ended: the last line is ended (at a terminal and to a pipe, so that the bench
    // report behind it starts a line of its own), and everything is written out
    // (throws as flush does).
    void finish();

    // A signal has asked the program to end, and the next service will throw Interrupted. Safe to
    // ask from anywhere (a wait of the platform's own in wall time gives up on it).
    static bool ending_requested();

private:
    void attend() {
        if (detail::g_terminal_attention) [[unlikely]] on_attention();
    }
    // A signal came: throws Interrupted, or makes the keyboard raw again after the program was stopped.
    void on_attention();
    // Reads what standard input has within `timeout_ms` (-1: until something comes). Sets eof_.
    void fill(int timeout_ms);
    // The next key, waiting for it; throws EndOfInput at the end of the input.
    int next_key();
    // At a terminal, no key yet: the other boards go on for a while, or the terminal is waited on.
    void wait_at_terminal();
    // kbhit for keys from a pipe or a file.
    int piped_kbhit(bool stuck);
    // Bytes of the escape sequence at the front of keys_ (waits a moment for the rest of it).
    size_t escape_length();
    // About once a millisecond of wall time: the terminal may be asked and the screen written out.
    // service_due reads the wall clock on every sixteenth call only, wall_due on every call.
    bool service_due();
    bool wall_due();

    bool keys_from_terminal_;
    bool screen_is_terminal_;
    bool raw_ = false;
    bool owns_signals_ = false;  // this host installed the signal handlers
    uint64_t typeahead_gate_ns_;
    uint64_t last_key_ns_;
    bool key_shown_ = false;  // kbhit has reported the next key (or the end of input)
    std::deque<char> keys_;
    bool eof_ = false;
    bool skip_lf_ = false;  // a line ended by '\r': a '\n' right after it belongs to the same Enter
    ScreenColumns columns_;
    std::string out_;            // screen text not yet written out
    bool screen_lost_ = false;   // a write failed: the rest is dropped
    int64_t last_service_ns_ = 0;
    static constexpr int kChecksPerClockRead = 16;
    int checks_since_service_ = 0;
};

}  // namespace qs4
