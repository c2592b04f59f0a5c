// Keys as a terminal sends them. A cursor or function key arrives as an escape sequence (ESC [ A,
// ESC O P, ESC [ 1 5 ~, the Linux console's ESC [ [ A); each is one key to the program, one that no
// menu has an entry for. ESC followed by anything else, or by nothing, is the Escape key itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace qs4 {

struct KeyScan {
    size_t length;  // bytes of the first key
    bool complete;  // false: more bytes may still belong to it (wait a moment for them, then take it)
};

class TerminalKeys {
public:
    static constexpr char kEscape = 0x1B;
    // What getch returns for a cursor or function key: 0, as the PC's keyboard gives for a key that has
    // no character (the program has no entry for it anywhere).
    static constexpr int kNoCharacter = 0;
    // A sequence longer than this is cut there (a terminal sends none this long).
    static constexpr size_t kMaxSequence = 32;

    // The first key of `bytes` (not empty).
    static KeyScan scan(std::string_view bytes) {
        const size_t n = bytes.size();
        if (bytes[0] != kEscape) return {1, true};
        if (n == 1) return {1, false};
        const char second = bytes[1];
        if (second == 'O') return n >= 3 ? KeyScan{3, true} : KeyScan{2, false};  // SS3: one final byte
        if (second != '[') return {1, true};  // Escape, then a key of its own
        // CSI: parameter and intermediate bytes (0x20-0x3F), then one final byte (0x40-0x7E). The Linux
        // console's function keys put one more '[' in front of the final letter.
        size_t k = 2;
        if (k < n && bytes[k] == '[') {
            ++k;
            return k < n ? KeyScan{k + 1, true} : KeyScan{k, false};
        }
        for (; k < n && k < kMaxSequence; ++k) {
            const unsigned char c = static_cast<unsigned char>(bytes[k]);
            if (c >= 0x40 && c <= 0x7E) return {k + 1, true};
            if (c < 0x20 || c > 0x3F) return {k, true};  // not part of a sequence: it ends before it
        }
        return {k, k >= kMaxSequence};
    }

    // The first key of a queue of bytes (not empty), looking no further than a sequence can reach.
    template <typename Queue>
    static KeyScan scan_front(const Queue& keys) {
        char head[kMaxSequence];
        size_t n = 0;
        for (auto it = keys.begin(); it != keys.end() && n < kMaxSequence; ++it) head[n++] = *it;
        return scan(std::string_view(head, n));
    }

    // The key that `length` bytes starting with `first` make.
    static int value(char first, size_t length) {
        return length > 1 ? kNoCharacter : static_cast<unsigned char>(first);
    }
};

}  // namespace qs4
