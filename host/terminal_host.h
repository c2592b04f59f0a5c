// The terminal host: the program's console and keyboard on the process's standard input and output.
//
// With a terminal on standard input the keyboard is raw (no line editing, no echo; Ctrl-C still
// interrupts), and the terminal's settings come back on every way out: normal return, the end of the
// input, Ctrl-C, SIGTERM, SIGHUP, an exception. With keys piped in, the terminal is not touched.
//
// Piped keys are typed ahead. A SCSI step that waits for an interrupt also ends on a key, so a piped
// key would abort every command that takes a little while. Piped keys therefore show through kbhit
// only when the program waits on idle hardware (such a wait could never end otherwise), or when the
// program has gone `typeahead_gate_ns` of hardware time without reading a key.
//
// "Waits on idle hardware" means more than "the hardware is idle": right after an interrupt the chip
// has nothing left to do either, and the interrupt check then looks at the keyboard once more. The
// program waits when it lets time pass on idle hardware (a delay), or asks kbhit many times in a row
// while the hardware stays idle. Only then does kbhit block briefly on the keyboard, so a wait does not
// burn a processor, and a wait that has already been answered costs nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "host/platform.h"

namespace qs4 {

class TerminalHost : public PlatformHost {
public:
    // Long enough for a whole pass of the automatic test (about 71 s of bench time) to run.
    static constexpr uint64_t kTypeaheadGateNs = 120'000'000'000ULL;  // 120 s of hardware time

    explicit TerminalHost(Platform& platform, uint64_t typeahead_gate_ns = kTypeaheadGateNs);
    ~TerminalHost() override;
    TerminalHost(const TerminalHost&) = delete;
    TerminalHost& operator=(const TerminalHost&) = delete;

    void write_text(std::string_view text) override;
    void clrscr() override;
    int getch() override;
    int getche() override;
    int kbhit() override;
    std::string read_line() override;
    void getdate(Date& d) override;
    void gettime(Time& t) override;
    int32_t time() override;

    static constexpr size_t kLineMax = 80;  // characters kept by read_line

private:
    // Reads what standard input has within `timeout_ms` (-1: until something comes). Sets eof_.
    void fill(int timeout_ms);
    // The next key, waiting for it; throws EndOfInput at the end of the input.
    int next_key();

    bool keys_from_terminal_;
    bool screen_is_terminal_;
    bool raw_ = false;
    uint64_t typeahead_gate_ns_;
    uint64_t last_key_ns_;
    bool key_shown_ = false;  // kbhit has reported the next key (or the end of input)
    std::deque<char> keys_;
    bool eof_ = false;
    bool skip_lf_ = false;  // a line ended by '\r': a '\n' right after it belongs to the same Enter
    bool at_line_start_ = true;  // the last character written was a line end (or nothing was)
};

}  // namespace qs4
