#include "bench/vcd_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>

namespace bench {

namespace {

constexpr uint64_t kNever = UINT64_MAX;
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

bool odd_parity(uint8_t value) { return (std::popcount(value) & 1) == 0; }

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
    // The run ends here: what is drawn goes out as it stands, up to the last moment of the record.
    arbitration_pending_ = ack_tentative_ = false;
    commit(kNever);
    if (!file_.limit_reached() && last_event_ns_ > last_written_ns_) {
        group_.clear();
        group_ += '#';
        put_u64(group_, last_event_ns_);
        group_ += '\n';
        file_.put(group_.data(), group_.size());
        last_written_ns_ = last_event_ns_;
    }
    file_.flush();
}

// ---------------------------------------------------------------------------------------------------
// Edges

void VcdWriter::set(uint64_t t, int signal, bool value) {
    const Edge e{t, uint8_t(signal), uint8_t(value)};
    if (pending_.size() == head_ || pending_.back().t <= t) {
        pending_.push_back(e);
        return;
    }
    auto at = std::upper_bound(pending_.begin() + long(head_), pending_.end(), t,
                               [](uint64_t time, const Edge& x) { return time < x.t; });
    pending_.insert(at, e);
}

void VcdWriter::set_db(uint64_t t, uint8_t value, bool parity_driven, bool parity_error) {
    const uint8_t changed = uint8_t(value ^ db_drawn_);
    for (int b = 0; b < 8; ++b)
        if (changed & (1u << b)) set(t, kDb0 + b, (value >> b) & 1);
    db_drawn_ = value;
    const bool p = parity_driven && (odd_parity(value) != parity_error);
    if (p != dbp_drawn_) set(t, kDbp, p);
    dbp_drawn_ = p;
}

void VcdWriter::release_all(uint64_t t, bool rst_too) {
    for (int s = kBsy; s <= kAck; ++s)
        if (s != kRst || rst_too) set(t, s, false);
    set_db(t, 0, false);
}

uint64_t VcdWriter::hold() const {
    uint64_t h = kNever;
    if (arbitration_pending_) h = std::min(h, arbitration_ns_);
    if (ack_tentative_) h = std::min(h, ack_tentative_ns_);
    return h;
}

void VcdWriter::commit(uint64_t limit) {
    size_t i = head_;
    while (i < pending_.size() && pending_[i].t < limit && !file_.limit_reached() && !file_.failed()) {
        const uint64_t t = pending_[i].t;
        uint32_t touched = 0;
        size_t j = i;
        for (; j < pending_.size() && pending_[j].t == t; ++j) {
            next_[pending_[j].signal] = pending_[j].value;
            touched |= 1u << pending_[j].signal;
        }
        i = j;
        // One moment: its time mark, then the lines that change (a line set and set back is no change).
        char buf[32 + 3 * kSignals];
        char* p = buf;
        // Never back in time: the same moment again adds its changes to those already written.
        const uint64_t at = std::max(t, last_written_ns_);
        if (at > last_written_ns_) {
            *p++ = '#';
            p = std::to_chars(p, buf + 32, at).ptr;
            *p++ = '\n';
        }
        char* const changes = p;
        for (uint32_t m = touched; m; m &= m - 1) {
            const int sig = std::countr_zero(m);
            if (next_[sig] == written_[sig]) continue;
            *p++ = char('0' + next_[sig]);
            *p++ = code_of(sig);
            *p++ = '\n';
        }
        if (p == changes) continue;  // nothing changes at this moment after all
        const size_t n = size_t(p - buf);
        if (file_.is_open() && !file_.fits(n, kClosingRoom)) {
            std::string last = "$comment trace limit of ";
            put_u64(last, file_.limit());
            last += " bytes reached at ";
            put_u64(last, last_written_ns_);
            last += " ns: nothing after this moment is recorded $end\n";
            file_.keep(last.data(), last.size());
            file_.end_at_limit(last);
            break;
        }
        for (uint32_t m = touched; m; m &= m - 1) written_[std::countr_zero(m)] = next_[std::countr_zero(m)];
        last_written_ns_ = at;
        file_.put(buf, n);
    }
    head_ = i;
    if (head_ == pending_.size()) {
        pending_.clear();
        head_ = 0;
    } else if (head_ > 4096 && head_ * 2 > pending_.size()) {
        pending_.erase(pending_.begin(), pending_.begin() + long(head_));
        head_ = 0;
    }
}

// ---------------------------------------------------------------------------------------------------
// Events

void VcdWriter::event(const BusEvent& e) {
    if (!enabled() || file_.limit_reached() || file_.failed()) return;
    last_event_ns_ = std::max(last_event_ns_, e.time_ns);
    // The initiator holds ACK on the byte just drawn, or goes on: anything else on the cable (or a
    // later moment) settles it.
    if (ack_tentative_ && e.kind != BusEvent::Kind::AckHeld && (is_cable_event(e.kind) || e.time_ns > ack_tentative_ns_))
        ack_tentative_ = false;
    if (arbitration_pending_ && is_cable_event(e.kind) && e.kind != BusEvent::Kind::Selection) arbitration_pending_ = false;
    commit(std::min(e.time_ns, hold()));

    const uint64_t t = e.time_ns;
    switch (e.kind) {
        case BusEvent::Kind::Arbitration:
            set(t, kBsy, true);
            set_db(t, e.mask, false);  // parity is not valid while several IDs are on the lines
            arbitration_pending_ = true;
            arbitration_ns_ = t;
            break;
        case BusEvent::Kind::Selection: draw_selection(e); break;
        case BusEvent::Kind::Answered:
            set(t, kBsy, true);
            set(t, kSel, false);
            set_db(t, 0, false);
            break;
        case BusEvent::Kind::TimedOut:
            set(t, kSel, false);
            set(t, kAtn, false);
            set(t, kIo, false);
            set_db(t, 0, false);
            break;
        case BusEvent::Kind::Phase: {
            const uint8_t bits = phase_bits(e.phase);
            set(t, kMsg, bits & 4);
            set(t, kCd, bits & 2);
            set(t, kIo, bits & 1);
            set(t, kReq, false);
            set_db(t, 0, false);
            break;
        }
        case BusEvent::Kind::Bytes: draw_bytes(e); break;
        case BusEvent::Kind::Atn: set(t, kAtn, e.atn); break;
        case BusEvent::Kind::AckHeld:
            if (ack_tentative_) {
                // ACK stays up from the byte's handshake on: its fall is taken back.
                for (size_t k = pending_.size(); k > head_; --k) {
                    const Edge& x = pending_[k - 1];
                    if (x.signal == kAck && x.value == 0 && x.t == ack_tentative_ns_) {
                        pending_.erase(pending_.begin() + long(k - 1));
                        break;
                    }
                }
                ack_tentative_ = false;
            } else {
                set(t, kAck, true);
            }
            break;
        case BusEvent::Kind::AckReleased: set(t, kAck, false); break;
        case BusEvent::Kind::Fault: set(t, kReq, true); break;
        case BusEvent::Kind::BusFree: release_all(t, false); break;
        case BusEvent::Kind::Reset: {
            // A reset within a reset: RST stays up until the later end.
            pending_.erase(std::remove_if(pending_.begin() + long(head_), pending_.end(),
                                          [](const Edge& x) { return x.signal == kRst && x.value == 0; }),
                           pending_.end());
            release_all(t, false);
            set(t, kRst, true);
            set(t + e.duration_ns, kRst, false);
            break;
        }
        case BusEvent::Kind::ChipCommand:
        case BusEvent::Kind::Interrupt:
        case BusEvent::Kind::Note: break;
    }
}

// Arbitration won at ta, the destination asked at ts: SEL at the middle, both IDs and ATN at three
// quarters, BSY released at seven eighths of the time between.
void VcdWriter::draw_selection(const BusEvent& e) {
    const uint64_t ts = e.time_ns;
    const uint64_t ta = arbitration_pending_ && arbitration_ns_ <= ts ? arbitration_ns_ : ts;
    arbitration_pending_ = false;
    const uint64_t w = ts - ta;
    const uint8_t own = uint8_t(1u << (e.id & 7));
    const uint8_t both = uint8_t(own | (1u << (e.peer & 7)));
    set(ta + w / 2, kSel, true);
    set_db(ta + w / 2, own, false);
    set_db(ta + 3 * w / 4, both, true);
    if (e.reselection) set(ta + 3 * w / 4, kIo, true);
    else if (e.atn) set(ta + 3 * w / 4, kAtn, true);
    set(ta + 7 * w / 8, kBsy, false);
}

void VcdWriter::draw_bytes(const BusEvent& e) {
    if (e.count == 0 || !e.bytes) return;
    const bool in = is_in_phase(e.phase);
    const bool sync = e.offset > 0 && is_data_phase(e.phase);
    const uint64_t p = e.byte_ns;
    for (uint32_t k = 0; k < e.count; ++k) {
        const uint64_t ts = e.time_ns + k * p;
        const uint8_t b = e.bytes[k];
        if (sync) {
            set_db(ts, b, true, e.parity_error);
            set(ts + p / 4, kReq, true);
            set(ts + p / 2, kAck, true);
            set(ts + 3 * p / 4, kReq, false);
            set(ts + p, kAck, false);
        } else if (in) {
            set_db(ts, b, true, e.parity_error);
            set(ts + p / 5, kReq, true);
            set(ts + 2 * p / 5, kAck, true);
            set(ts + 3 * p / 5, kReq, false);
            set(ts + 4 * p / 5, kAck, false);
        } else {
            set(ts + p / 5, kReq, true);
            set_db(ts + 3 * p / 10, b, true, e.parity_error);
            set(ts + 2 * p / 5, kAck, true);
            set(ts + 3 * p / 5, kReq, false);
            set(ts + 4 * p / 5, kAck, false);
        }
    }
    if (e.phase == Phase::MsgIn && !sync) {
        ack_tentative_ = true;
        ack_tentative_ns_ = e.time_ns + (e.count - 1) * p + 4 * p / 5;
    }
}

}  // namespace bench
