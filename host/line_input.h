// A line typed at the keyboard, edited as the program's line input edits it on every host: each key is
// echoed as it is typed; Backspace (08h) or Delete (7Fh) takes back the last one; other control keys do
// not edit the line; 80 characters are kept and the rest of an overlong line is dropped unechoed. Enter
// (CR or LF) ends the line; the caller echoes the line break and, after a CR, drops an LF that follows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qs4 {

inline constexpr size_t kLineMax = 80;

// `next_key()` gives the keys one at a time; `echo(text)` shows what the line editor writes. Returns
// the line; `ended_by` is the key that ended it.
template <typename NextKey, typename Echo>
std::string edit_line(NextKey&& next_key, Echo&& echo, int& ended_by) {
    constexpr int kBackspace = '\b';
    constexpr int kDelete = 0x7F;
    std::string line;
    for (;;) {
        const int c = next_key();
        if (c == '\r' || c == '\n') {
            ended_by = c;
            return line;
        }
        if (c == kBackspace || c == kDelete) {
            if (!line.empty()) {
                line.pop_back();
                echo(std::string_view("\b \b"));
            }
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) continue;
        if (line.size() >= kLineMax) continue;
        line.push_back(char(c));
        echo(std::string_view(&line.back(), 1));
    }
}

}  // namespace qs4
