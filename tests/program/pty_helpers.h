// Reading a pseudo-terminal's master side and looking at the terminal's settings, for the tests that
// run the terminal host or build/qs4 at a terminal.
#pragma once

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace qs4::testing {

// Reads until `text` has appeared; false if the other side has gone (or, as a safety net for a broken
// build, nothing came for a long while).
inline bool read_until(int fd, std::string& out, const std::string& text) {
    char buf[512];
    while (out.find(text) == std::string::npos) {
        struct pollfd pfd {fd, POLLIN, 0};
        if (poll(&pfd, 1, 20'000) <= 0) return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        out.append(buf, size_t(n));
    }
    return true;
}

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
