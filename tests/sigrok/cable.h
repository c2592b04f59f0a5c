// A SCSI cable drawn edge by edge, as an analyzer clipped on it would record it, and written as a VCD
// file (1 ns timescale) of BSY, SEL, RST, ATN, MSG, CD, IO, REQ, ACK, DB0-DB7 and, if wanted, DBP.
//
// The steps follow the SCSI-2 bus sequences (arbitration, selection and reselection, information
// phases with interlocked or synchronous REQ/ACK handshakes, bus reset), with the few knobs a test
// needs to break a rule on purpose: a REQ left asserted, an ACK with no REQ, REQs further ahead of
// the ACKs than the offset allows, a byte with the wrong parity. A real cable is active low; the
// file may be written either way.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace sigrok_test {

enum Line { kBsy, kSel, kRst, kAtn, kMsg, kCd, kIo, kReq, kAck, kDb0, kDbp = kDb0 + 8, kLines };

// The information phases as (MSG, C/D, I/O).
enum Phase : uint8_t {
    kDataOut = 0b000,
    kDataIn = 0b001,
    kCommand = 0b010,
    kStatus = 0b011,
    kReservedPhase = 0b100,
    kMessageOut = 0b110,
    kMessageIn = 0b111,
};

class Cable {
public:
    // Times of one step on the cable (ns): longer than the bus settle delay, so that every phase
    // the tests draw is held as a target holds it.
    static constexpr uint64_t kStep = 100;
    static constexpr uint64_t kSettle = 500;

    explicit Cable(bool active_low = true, bool parity_line = true) : active_low_(active_low), parity_line_(parity_line) {}

    uint64_t now() const { return now_; }
    Cable& wait(uint64_t ns) {
        now_ += ns;
        return *this;
    }
    void set(Line l, bool asserted) { edges_.push_back({now_, l, asserted}); }
    void set_at(uint64_t t, Line l, bool asserted) { edges_.push_back({t, l, asserted}); }

    // DB7-0 and DBP (odd parity, or the wrong one).
    void data_at(uint64_t t, uint8_t v, bool good_parity = true) {
        for (int b = 0; b < 8; ++b) set_at(t, Line(kDb0 + b), (v >> b) & 1);
        const bool odd_without_p = std::popcount(v) & 1;
        set_at(t, kDbp, odd_without_p != good_parity);
    }
    void data(uint8_t v, bool good_parity = true) { data_at(now_, v, good_parity); }
    void release_data() {
        for (int b = 0; b < 8; ++b) set(Line(kDb0 + b), false);
        set(kDbp, false);
    }

    // Bus free for `ns`.
    void bus_free(uint64_t ns = 2000) {
        for (int l = kBsy; l < kLines; ++l)
            if (l != kRst) set(Line(l), false);
        wait(ns);
    }

    // Arbitration: BSY with every ID of `ids` on DB; the losers let go, the highest asserts SEL.
    void arbitrate(const std::vector<int>& ids) {
        uint8_t mask = 0;
        for (int id : ids) mask |= uint8_t(1u << id);
        set(kBsy, true);
        for (int b = 0; b < 8; ++b) set(Line(kDb0 + b), (mask >> b) & 1);
        wait(2400);
        winner_ = *std::max_element(ids.begin(), ids.end());
        for (int b = 0; b < 8; ++b)
            if (b != winner_) set(Line(kDb0 + b), false);
        wait(kStep);
        set(kSel, true);
        wait(1200);
    }

    // After arbitration: the winner selects `other` (reselects, with I/O), which answers with BSY.
    void select(int other, bool atn, bool reselect = false) {
        data(uint8_t(1u << winner_ | 1u << other));
        if (reselect) set(kIo, true);
        if (atn) set(kAtn, true);
        wait(kStep * 2);
        set(kBsy, false);
        wait(kStep * 4);
        set(kBsy, true);  // the selected device answers
        wait(kStep * 2);
        set(kSel, false);
        release_data();
        wait(kStep * 2);
    }
    // Selection that nobody answers: SEL and the IDs dropped after the time-out.
    void select_unanswered(int other) {
        data(uint8_t(1u << winner_ | 1u << other));
        wait(kStep * 2);
        set(kBsy, false);
        wait(250000);
        set(kSel, false);
        release_data();
        wait(kStep * 2);
    }

    void phase(Phase p) {
        if (phase_ == kMessageOut && p != kMessageOut) set(kAtn, false);
        phase_ = p;
        set(kMsg, p & 0b100);
        set(kCd, p & 0b010);
        set(kIo, p & 0b001);
        wait(kSettle);
    }

    // One interlocked handshake in the current phase: the target's REQ, the byte driven by the
    // sender, the initiator's ACK.
    void byte(uint8_t v, bool good_parity = true) {
        const bool in = phase_ & 0b001;
        if (in) {
            data(v, good_parity);
            wait(kStep);
        }
        set(kReq, true);
        wait(kStep);
        if (!in) {
            data(v, good_parity);
            wait(kStep);
        }
        set(kAck, true);
        wait(kStep);
        set(kReq, false);
        wait(kStep);
        set(kAck, false);
        wait(kStep);
    }
    void bytes(const std::vector<uint8_t>& v) {
        for (uint8_t b : v) byte(b);
    }

    // Synchronous transfer in the current data phase: a REQ pulse every period, and the ACK pulses
    // behind them so that `ahead` REQs are outstanding at most. Data in are driven with each REQ,
    // data out with each ACK.
    void synchronous(const std::vector<uint8_t>& v, int ahead) {
        const bool in = phase_ & 0b001;
        const uint64_t period = 200, t0 = now_;
        for (size_t k = 0; k < v.size(); ++k) {
            const uint64_t req = t0 + k * period, ack = req + uint64_t(ahead - 1) * period + period / 2;
            if (in) data_at(req, v[k]);
            set_at(req + 20, kReq, true);
            set_at(req + 120, kReq, false);
            if (!in) data_at(ack, v[k]);
            set_at(ack + 20, kAck, true);
            set_at(ack + 120, kAck, false);
        }
        now_ = t0 + (v.size() + size_t(ahead)) * period;
    }

    void reset_pulse() {
        set(kRst, true);
        wait(25000);
        set(kRst, false);
        bus_free();
    }

    // The VCD text: the lines released at time 0, then every change in time order.
    std::string vcd() const {
        static const char* const kNames[kLines] = {"BSY", "SEL", "RST", "ATN", "MSG", "CD",  "IO",  "REQ", "ACK",
                                                   "DB0", "DB1", "DB2", "DB3", "DB4", "DB5", "DB6", "DB7", "DBP"};
        const int lines = parity_line_ ? kLines : kDbp;
        std::string s = "$timescale 1 ns $end\n$scope module cable $end\n";
        for (int l = 0; l < lines; ++l) s += "$var wire 1 " + std::string(1, char('a' + l)) + " " + kNames[l] + " $end\n";
        s += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
        for (int l = 0; l < lines; ++l) s += level(false) + std::string(1, char('a' + l)) + "\n";
        s += "$end\n";
        std::vector<Edge> edges = edges_;
        std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.t < b.t; });
        bool value[kLines] = {};
        uint64_t written = 0;
        for (const Edge& e : edges) {
            if (e.line >= lines || value[e.line] == e.asserted) continue;
            value[e.line] = e.asserted;
            if (e.t != written) s += "#" + std::to_string(e.t) + "\n", written = e.t;
            s += level(e.asserted) + std::string(1, char('a' + e.line)) + "\n";
        }
        // A time mark past the last change, so that a reader that samples up to the last mark sees it.
        s += "#" + std::to_string(std::max(now_, written) + 1000) + "\n";
        return s;
    }

private:
    struct Edge {
        uint64_t t;
        Line line;
        bool asserted;
    };
    std::string level(bool asserted) const { return asserted != active_low_ ? "1" : "0"; }

    bool active_low_;
    bool parity_line_;
    uint64_t now_ = 0;
    int winner_ = 7;
    Phase phase_ = kDataOut;
    std::vector<Edge> edges_;
};

}  // namespace sigrok_test
