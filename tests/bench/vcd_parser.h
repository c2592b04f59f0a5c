// A reader of Value Change Dump files for the tests, strict where the bench's waveform must be: the
// header declares one-bit wires and a timescale, and every time mark comes later than the one before.
// It gives the changes and what each line was at any moment.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench::testing {

struct Vcd {
    struct Change {
        uint64_t t;
        int signal;
        bool value;
    };

    std::string error;  // empty: well formed and in time order
    std::string timescale;
    std::vector<std::string> names;  // in the order declared
    std::vector<Change> changes;     // after the initial values, in file order
    std::vector<bool> initial;
    std::vector<std::string> comments;  // in the value changes
    uint64_t end_ns = 0;                // the last time mark

    int index(const std::string& name) const {
        for (size_t k = 0; k < names.size(); ++k)
            if (names[k] == name) return int(k);
        return -1;
    }
    // The line after every change up to and including `t`.
    bool at(int signal, uint64_t t) const {
        bool v = initial.at(size_t(signal));
        for (const Change& c : changes) {
            if (c.t > t) break;
            if (c.signal == signal) v = c.value;
        }
        return v;
    }
    bool at(const std::string& name, uint64_t t) const { return at(index(name), t); }
    // DB7-0 as a byte at `t`.
    uint8_t db(uint64_t t) const {
        uint8_t v = 0;
        for (int b = 0; b < 8; ++b)
            if (at("DB" + std::to_string(b), t)) v |= uint8_t(1u << b);
        return v;
    }
    // The moments a line goes from 0 to 1 (rising) or 1 to 0.
    std::vector<uint64_t> edges(const std::string& name, bool rising) const {
        const int s = index(name);
        std::vector<uint64_t> out;
        bool v = initial.at(size_t(s));
        for (const Change& c : changes) {
            if (c.signal != s) continue;
            if (c.value != v && c.value == rising) out.push_back(c.t);
            v = c.value;
        }
        return out;
    }
};

inline Vcd parse_vcd(const std::string& text) {
    Vcd v;
    std::istringstream in(text);
    std::map<std::string, int> codes;
    std::string tok;
    auto fail = [&v](const std::string& why) {
        if (v.error.empty()) v.error = why;
    };
    auto skip_to_end = [&in](std::string* words) {
        std::string w;
        while (in >> w && w != "$end")
            if (words) *words += (words->empty() ? "" : " ") + w;
    };
    // The header.
    bool defined = false;
    while (!defined && in >> tok) {
        if (tok == "$timescale") {
            skip_to_end(&v.timescale);
        } else if (tok == "$var") {
            std::string type, width, code, name, end;
            in >> type >> width >> code >> name >> end;
            if (type != "wire" || width != "1" || end != "$end") fail("a $var that is not a one-bit wire: " + name);
            if (codes.count(code)) fail("identifier code used twice: " + code);
            codes[code] = int(v.names.size());
            v.names.push_back(name);
        } else if (tok == "$enddefinitions") {
            skip_to_end(nullptr);
            defined = true;
        } else if (tok == "$version" || tok == "$comment" || tok == "$date" || tok == "$scope" || tok == "$upscope") {
            skip_to_end(nullptr);
        } else {
            fail("unexpected in the header: " + tok);
        }
    }
    if (!defined) fail("no $enddefinitions");
    if (v.timescale.empty()) fail("no $timescale");
    v.initial.assign(v.names.size(), false);
    std::vector<bool> given(v.names.size(), false);
    bool have_time = false, in_dumpvars = false;
    uint64_t now = 0;
    while (in >> tok) {
        if (tok[0] == '#') {
            uint64_t t = 0;
            try {
                t = std::stoull(tok.substr(1));
            } catch (...) {
                fail("a time mark that is not a number: " + tok);
                continue;
            }
            if (have_time && t <= now) fail("time goes back or stands: #" + std::to_string(now) + " then " + tok);
            have_time = true;
            now = t;
            v.end_ns = t;
        } else if (tok == "$dumpvars") {
            in_dumpvars = true;
        } else if (tok == "$end") {
            if (!in_dumpvars) fail("$end without a section");
            in_dumpvars = false;
        } else if (tok == "$comment") {
            std::string words;
            skip_to_end(&words);
            v.comments.push_back(words);
        } else if (tok[0] == '0' || tok[0] == '1') {
            const auto c = codes.find(tok.substr(1));
            if (c == codes.end()) {
                fail("a change of an undeclared code: " + tok);
                continue;
            }
            if (!have_time) fail("a change before the first time mark");
            if (in_dumpvars) {
                v.initial[size_t(c->second)] = tok[0] == '1';
                given[size_t(c->second)] = true;
            } else {
                v.changes.push_back({now, c->second, tok[0] == '1'});
            }
        } else {
            fail("unexpected in the value changes: " + tok);
        }
    }
    if (std::find(given.begin(), given.end(), false) != given.end()) fail("a line without an initial value");
    return v;
}

}  // namespace bench::testing
