// The program's formatted output and number input, on top of the host's console and line input.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "program/qs4.h"

namespace qs4 {

void Qs4::printf(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (size_t(n) < sizeof small) {
        host_.write_text(std::string_view(small, size_t(n)));
    } else {
        std::string big(size_t(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, again);
        big.resize(size_t(n));
        host_.write_text(big);
    }
    va_end(again);
}

namespace {

int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses one number the way scanf's %d or %x does: leading blanks, an optional sign, an optional 0x
// before hexadecimal digits. Returns false when no digit follows. `end` is the index after the number.
bool parse_number(const std::string& line, bool hex, uint16_t& value, size_t& end) {
    size_t k = 0;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    bool negative = false;
    if (k < line.size() && (line[k] == '+' || line[k] == '-')) negative = line[k++] == '-';
    if (hex && k + 1 < line.size() && line[k] == '0' && (line[k + 1] == 'x' || line[k + 1] == 'X') &&
        k + 2 < line.size() && digit_value(line[k + 2], true) >= 0)
        k += 2;
    uint32_t v = 0;
    size_t first = k;
    for (int d; k < line.size() && (d = digit_value(line[k], hex)) >= 0; ++k) v = v * (hex ? 16 : 10) + uint32_t(d);
    if (k == first) return false;
    value = uint16_t(negative ? 0u - v : v);  // kept to 16 bits, as the program's int
    end = k;
    return true;
}

}  // namespace

// scanf of "%d%c", "%x%c" or "%x" into a 16-bit number. The whole line is consumed, so a line that
// holds no number leaves the target unchanged and nothing of it is read again by the next prompt.
template <typename T>
static bool scan_line(Qs4& q, const char* format, T& target, char& temp) {
    const std::string f(format);
    const bool hex = f.find('x') != std::string::npos;
    const bool with_char = f.find("%c") != std::string::npos;
    std::string line = q.host().read_line();
    uint16_t value = 0;
    size_t end = 0;
    if (!parse_number(line, hex, value, end)) return false;
    target = T(value);
    if (with_char) temp = end < line.size() ? line[end] : '\n';
    return true;
}

void Qs4::scanf(const char* format, uint32_t& target) {
    uint16_t v = uint16_t(target);
    if (scan_line(*this, format, v, temp)) target = (target & 0xFFFF0000u) | v;
}

void Qs4::scanf(const char* format, uint16_t& target) { scan_line(*this, format, target, temp); }

void Qs4::scanf(const char* format, int16_t& target) { scan_line(*this, format, target, temp); }

}  // namespace qs4
