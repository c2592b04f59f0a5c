// Reading a pseudo-terminal's master side (read_until, with the rest of a program's run) and looking at the terminal's settings, for the tests that
// run the terminal host or build/qs4 at a terminal.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <string>

#include "tests/program_run.h"  // read_until

namespace qs4::testing {

// The keyboard as the host sets it: keys one at a time, not echoed.
inline bool is_raw(int fd) {
    struct termios t;
    tcgetattr(fd, &t);
    return !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
}

// The terminal as the shell wants it back: line mode, echo.
inline bool is_sane(int fd) {
    struct termios t;
    tcgetattr(fd, &t);
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

}  // namespace qs4::testing
