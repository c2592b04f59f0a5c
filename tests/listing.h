// Reading the bus listing (--trace) as the tests read it: its lines, each line's columns (time, delta,
// device, event) as the listing writes them, "   time us   delta us  who       event", and the bytes a
// Command line lists.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace listing {

struct Line {
    uint64_t time_ns = 0;
    int64_t delta_ns = 0;  // negative for a line whose time comes before the line above it ("-" delta)
    std::string who;       // "board 6", "disk 0", "peer 7", "cable"
    std::string event;     // the decoded meaning
};

// The text's lines, without their ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// One line of the listing read into its columns: false for anything else (the column heads, the line
// that closes a file at its size limit, a torn line).
inline bool parse_line(const std::string& text, Line& line) {
    static const std::regex kLine(R"(^ *([0-9]+)\.([0-9]{3}) +([-+])([0-9]+)\.([0-9]{3})  (\S+ \S+|cable) +(.*)$)");
    std::smatch m;
    if (!std::regex_match(text, m, kLine)) return false;
    line.time_ns = std::stoull(m[1]) * 1000 + std::stoull(m[2]);
    const int64_t delta = int64_t(std::stoull(m[4]) * 1000 + std::stoull(m[5]));
    line.delta_ns = m[3] == "-" ? -delta : delta;
    line.who = m[6];
    line.event = m[7];
    return true;
}

// The listing's lines after its column heads; a line that does not read as one is a failure.
inline std::vector<Line> parse(const std::string& text) {
    std::vector<Line> out;
    std::istringstream in(text);
    std::string l;
    std::getline(in, l);  // the column heads
    while (std::getline(in, l)) {
        Line line;
        if (!parse_line(l, line)) {
            ADD_FAILURE() << "not a line of the listing: " << l;
            continue;
        }
        out.push_back(line);
    }
    return out;
}

// The event column of a line: what follows the time, the delta and the device.
inline std::string event_of(const std::string& text) {
    Line line;
    return parse_line(text, line) ? line.event : "(not a line of the listing: " + text + ")";
}

// The time column of a line, in nanoseconds (a failure, and 0, for what is no line of the listing).
inline uint64_t time_ns_of(const std::string& text) {
    Line line;
    if (!parse_line(text, line)) ADD_FAILURE() << "not a line of the listing: " << text;
    return line.time_ns;
}

// Bytes written in hex, a space between them ("08 00 01").
inline std::vector<uint8_t> hex_bytes(const std::string& s) {
    std::vector<uint8_t> out;
    std::istringstream in(s);
    for (std::string h; in >> h;) out.push_back(uint8_t(std::stoul(h, nullptr, 16)));
    return out;
}

// The CDBs of the listing's Command lines ("COMMAND  08 00 01 00 01 00  READ (6) ..."), in order.
inline std::vector<std::vector<uint8_t>> cdbs(const std::vector<Line>& lines) {
    std::vector<std::vector<uint8_t>> out;
    for (const Line& l : lines) {
        if (l.event.rfind("COMMAND  ", 0) != 0) continue;
        const size_t end = l.event.find("  ", 9);
        out.push_back(hex_bytes(l.event.substr(9, end - 9)));
    }
    return out;
}

}  // namespace listing
