#include "bench/vcd_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>

namespace bench {

namespace {

// Room kept at the end of a bounded file for the closing comment.
constexpr uint64_t kClosingRoom = 160;

// Identifier codes a, b, c, ...: none that a parser could take for a keyword ($) or a time (#).
char code_of(int signal) { return char('a' + signal); }

void put_u64(std::string& s, uint64_t v) {
    char b[20];
    char* p = b + sizeof b;
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v);
    s.append(p, size_t(b + sizeof b - p));
}

}  // namespace

const char* VcdWriter::signal_name(int s) {
    static const char* const kNames[kSignals] = {"BSY", "SEL", "RST", "ATN", "MSG", "C/D", "I/O", "REQ", "ACK",
                                                 "DB0", "DB1", "DB2", "DB3", "DB4", "DB5", "DB6", "DB7", "DBP"};
    return s >= 0 && s < kSignals ? kNames[s] : "?";
}

VcdWriter::~VcdWriter() {
    if (attached_) record_.remove_sink(this);
}

bool VcdWriter::open(const std::string& path, uint64_t limit_bytes) {
    if (!file_.open(path, limit_bytes)) return false;
    start();
    return true;
}

void VcdWriter::capture() {
    file_.capture();
    start();
}

// The header: the signals, the timescale, and every line released at time 0.
void VcdWriter::start() {
    if (!attached_) {
        record_.add_sink(this);
        attached_ = true;
    }
    if (started_) return;
    started_ = true;
    std::string h =
        "$version qs4 bench: the SCSI cable $end\n"
        "$comment 1: the line is asserted, 0: released; DBP is odd parity over DB7-0 $end\n"
        "$timescale 1 ns $end\n"
        "$scope module scsi $end\n";
    for (int s = 0; s < kSignals; ++s) {
        h += "$var wire 1 ";
        h += code_of(s);
        h += ' ';
        // C/D and I/O as the viewers take names: no slash.
        h += s == kCd ? "CD" : s == kIo ? "IO" : signal_name(s);
        h += " $end\n";
    }
    h += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (int s = 0; s < kSignals; ++s) {
        h += '0';
        h += code_of(s);
        h += '\n';
    }
    h += "$end\n";
    file_.put(h.data(), h.size());
}

void VcdWriter::flush() {
    if (!enabled()) return;
    // The run ends here: the present moment goes out, and the file runs to the last moment of the record.
    write_moment();
    if (!file_.limit_reached() && !file_.failed() && last_event_ns_ > last_written_ns_) {
        std::string mark = "#";
        put_u64(mark, last_event_ns_);
        mark += '\n';
        file_.put(mark.data(), mark.size());
        last_written_ns_ = last_event_ns_;
    }
    file_.flush();
}

// ---------------------------------------------------------------------------------------------------
// Moments

namespace {

// The lines as one word, a bit per signal in the waveform's order: BSY to ACK, DB0-DB7, DBP.
uint32_t signals_of(const Lines& l) {
    return uint32_t(l.mask & 0x1FF) | uint32_t(l.db) << VcdWriter::kDb0 |
           uint32_t(l.has(line::kDbp)) << VcdWriter::kDbp;
}

}  // namespace

void VcdWriter::at(uint64_t t) {
    if (t > moment_ns_) {
        write_moment();
        moment_ns_ = t;
    }
}

void VcdWriter::write_moment() {
    if (lines_ == written_ || file_.limit_reached() || file_.failed()) return;
    char buf[32 + 3 * kSignals];
    char* p = buf;
    // Never back in time: the same moment again adds its changes to those already written.
    const uint64_t t = std::max(moment_ns_, last_written_ns_);
    if (t > last_written_ns_) {
        *p++ = '#';
        p = std::to_chars(p, buf + 32, t).ptr;
        *p++ = '\n';
    }
    const uint32_t now = signals_of(lines_);
    for (uint32_t m = now ^ signals_of(written_); m; m &= m - 1) {
        const int s = std::countr_zero(m);
        *p++ = char('0' + ((now >> s) & 1));
        *p++ = code_of(s);
        *p++ = '\n';
    }
    const size_t n = size_t(p - buf);
    if (file_.is_open() && !file_.fits(n, kClosingRoom)) {
        std::string last = "$comment trace limit of ";
        put_u64(last, file_.limit());
        last += " bytes reached at ";
        put_u64(last, last_written_ns_);
        last += " ns: nothing after this moment is recorded $end\n";
        file_.keep(last.data(), last.size());
        file_.end_at_limit(last);
        return;
    }
    written_ = lines_;
    last_written_ns_ = t;
    file_.put(buf, n);
}

// ---------------------------------------------------------------------------------------------------
// Events

void VcdWriter::event(const BusEvent& e) {
    if (!enabled() || file_.limit_reached() || file_.failed()) return;
    last_event_ns_ = std::max(last_event_ns_, e.time_ns);
    if (!is_cable_event(e.kind)) return;
    if (e.kind == BusEvent::Kind::Bytes) {
        draw_run(e);
        return;
    }
    at(e.time_ns);
    lines_ = e.lines;
}

// The run's handshakes, edge by edge, in time order; then the lines as the run leaves them.
void VcdWriter::draw_run(const BusEvent& e) {
    if (e.count == 0 || !e.bytes) return;
    const Handshakes h = e.handshakes();
    bool atn_due = e.atn_changes;
    auto edge = [&](uint64_t t, uint16_t line_bit, bool value) {
        if (atn_due && e.atn_ns <= t) {
            at(e.atn_ns);
            lines_ = lines_.with(line::kAtn, e.atn);
            atn_due = false;
        }
        at(t);
        lines_ = lines_.with(line_bit, value);
    };
    uint64_t end = e.time_ns;
    for (uint32_t k = 0; k < e.count; ++k) {
        const Handshakes::Edges x = h.edges(k);
        const bool last = k + 1 == e.count;
        auto data = [&] {
            edge(x.db_ns, 0, false);
            lines_ = lines_.with_data(e.bytes[k], true, e.parity_error);
        };
        if (h.synchronous || h.target_sends) data();
        edge(x.req_ns, line::kReq, true);
        if (!h.synchronous && !h.target_sends) data();  // the initiator answers REQ with the byte
        edge(x.ack_ns, line::kAck, true);
        edge(x.req_off_ns, line::kReq, false);
        if (!(last && e.ack_held)) edge(x.ack_off_ns, line::kAck, false);
        end = last && e.ack_held ? x.req_off_ns : x.ack_off_ns;
    }
    if (atn_due) edge(e.atn_ns, 0, false);
    at(end);
    lines_ = e.lines;
}

}  // namespace bench
