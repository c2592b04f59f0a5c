#include "bench/vcd_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

// Room kept at the end of a bounded file for the closing time mark and comment.
constexpr uint64_t kClosingRoom = 160;
// The closing time mark follows the last change by this much when nothing came after it: a reader that
// makes samples up to the last mark (and not at it) still sees the last change.
constexpr uint64_t kClosingStepNs = 1000;
// Cable events held back while a REQ waits for the initiator: one that keeps changing
// ATN meanwhile has the REQ drawn without its byte, rather than events held in memory without end.
constexpr size_t kHeldMax = 4096;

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
    file_.on_stop([this] { record_.kinds_changed(); });
    vcd_path_ = path;
    save_path_ = gtkwave_save_path(path);
    start();
    return true;
}

uint32_t VcdWriter::kinds() const {
    if (!file_.capturing() && !(file_.is_open() && !file_.limit_reached() && !file_.failed())) return 0;
    return kAllKinds;  // the cable's lines, and the last moment of the run from every event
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
    // The run ends here: a REQ still waiting, the present moment, and a closing time mark after the last
    // change: the last moment of the record, or a fixed step after the change when that was the last.
    if (holding_) draw_offer(nullptr);
    write_moment();
    if (!file_.limit_reached() && !file_.failed() && !closed_) {
        closed_ = true;
        const uint64_t end = last_event_ns_ > last_written_ns_ ? last_event_ns_ : last_written_ns_ + kClosingStepNs;
        std::string mark = "#";
        put_u64(mark, end);
        mark += '\n';
        file_.put(mark.data(), mark.size());
        last_written_ns_ = end;
    }
    file_.flush();
    write_save_file();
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
        // The lines as written stood until this moment: a time mark there closes what the file holds.
        std::string last = "#";
        put_u64(last, std::max(t, last_written_ns_ + 1));
        last += "\n$comment trace limit of ";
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
    closed_ = false;
    file_.put(buf, n);
}

// ---------------------------------------------------------------------------------------------------
// Events

void VcdWriter::event(const BusEvent& e) {
    if (!enabled() || file_.limit_reached() || file_.failed()) return;
    last_event_ns_ = std::max(last_event_ns_, e.time_ns);
    if (!is_cable_event(e.kind)) return;
    if (first_ != First::Done) follow_first_command(e);
    if (holding_) {
        if (e.kind == BusEvent::Kind::Bytes) {
            draw_offer(&e);
            draw_run(e);
            return;
        }
        // ATN or the like while the REQ waits; a phase change, bus free, RST or REQ's fall end the offer.
        const bool goes_on = e.kind != BusEvent::Kind::Phase && e.kind != BusEvent::Kind::Fault &&
                             e.kind != BusEvent::Kind::BusFree && e.kind != BusEvent::Kind::Reset &&
                             e.lines.has(line::kReq);
        if (goes_on && held_.size() < kHeldMax) {
            held_.push_back(e);
            return;
        }
        draw_offer(nullptr);
    }
    if (e.kind == BusEvent::Kind::Bytes) {
        draw_run(e);
        return;
    }
    if (e.kind == BusEvent::Kind::Lines && e.offer) {
        // In an in phase the target drives its byte on DB with REQ: it comes with the bytes that answer
        // the offer. What happens on the cable meanwhile waits for them, to be drawn in its place.
        holding_ = true;
        offer_ = e;
        return;
    }
    at(e.time_ns);
    lines_ = e.lines;
}

// The target's REQ that waited for the initiator, and what happened on the cable meanwhile, in time
// order: in an in phase its byte on DB from the offer on (when `bytes` moved it; without, DB as the
// lines had it), then REQ a moment later.
void VcdWriter::draw_offer(const BusEvent* bytes) {
    holding_ = false;
    const uint64_t req_ns = offer_.handshakes().edges_from(offer_.time_ns).req_ns;
    const bool drives = bytes && bytes->count && bytes->bytes && is_in_phase(offer_.phase);
    auto driven = [&](const Lines& l) { return drives ? l.with_data(bytes->bytes[0], true, bytes->parity_error) : l; };
    at(offer_.time_ns);
    lines_ = driven(offer_.lines.with(line::kReq, false));
    size_t k = 0;
    for (; k < held_.size() && held_[k].time_ns < req_ns; ++k) {
        at(held_[k].time_ns);
        lines_ = driven(held_[k].lines.with(line::kReq, false));
    }
    at(req_ns);
    lines_ = lines_.with(line::kReq, true);
    for (; k < held_.size(); ++k) {
        at(held_[k].time_ns);
        lines_ = driven(held_[k].lines);
    }
    held_.clear();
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

// ---------------------------------------------------------------------------------------------------
// The GTKWave save file

namespace bench {

// The first command: from the arbitration (or the selection) of the connection that carries its CDB,
// to the bus free after its status byte (a command that disconnects goes on in a later connection),
// or RST.
void VcdWriter::follow_first_command(const BusEvent& e) {
    switch (e.kind) {
        case BusEvent::Kind::Arbitration:
        case BusEvent::Kind::Selection:
            if (!has_candidate_) candidate_ns_ = e.time_ns;
            has_candidate_ = true;
            break;
        case BusEvent::Kind::Bytes:
            if (first_ == First::None && e.phase == Phase::Command) {
                first_ = First::Command;
                first_from_ns_ = has_candidate_ ? candidate_ns_ : e.time_ns;
            }
            if (first_ == First::Command && e.phase == Phase::Status) status_seen_ = true;
            break;
        case BusEvent::Kind::BusFree:
        case BusEvent::Kind::Reset:
            has_candidate_ = false;
            if (first_ == First::Command && (status_seen_ || e.kind == BusEvent::Kind::Reset)) {
                first_ = First::Done;
                first_to_ns_ = e.time_ns;
            }
            break;
        case BusEvent::Kind::TimedOut: has_candidate_ = false; break;
        default: break;
    }
}

uint64_t VcdWriter::view_from_ns() const { return first_ == First::None ? 0 : first_from_ns_; }

uint64_t VcdWriter::view_to_ns() const {
    const uint64_t end = std::max(last_event_ns_, last_written_ns_);
    const uint64_t to = first_ == First::Done ? first_to_ns_ : end;
    // What the file holds, when its limit cut it short.
    return file_.limit_reached() ? std::min(to, last_written_ns_) : to;
}

namespace {

// `path` from the root, as GTKWave takes it from any working directory (links not resolved: the save
// file and the waveform stay side by side).
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return path;
    std::string out = std::string(cwd) + "/" + path;
    std::free(cwd);
    return out;
}

}  // namespace

void VcdWriter::write_save_file() {
    if (save_path_.empty()) return;
    const std::string text =
        gtkwave_save_text(absolute(vcd_path_), absolute(save_path_), view_from_ns(), view_to_ns());
    std::FILE* f = std::fopen(save_path_.c_str(), "w");
    if (!f) {
        save_error_ = std::strerror(errno);
        return;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const int error = errno;
    if (std::fclose(f) != 0 && written) save_error_ = std::strerror(errno);
    else if (!written) save_error_ = std::strerror(error);
    else save_error_.clear();
}

std::string gtkwave_save_path(const std::string& vcd_path) {
    struct stat st {};
    // A file not made yet will be a regular one.
    if (vcd_path.empty() || (stat(vcd_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) return {};
    const size_t slash = vcd_path.rfind('/');
    const size_t dot = vcd_path.rfind('.');
    const bool has_vcd = dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
                         vcd_path.compare(dot, std::string::npos, ".vcd") == 0;
    return (has_vcd ? vcd_path.substr(0, dot) : vcd_path) + ".gtkw";
}

// The traces' flags as GTKWave writes them: one-bit lines in binary (28: right-justified, binary), the
// data bus in hexadecimal (22), a group's opening and closing marks (800200, 1000200: blank rows). The
// data bus is DB7-DB0 combined into one vector, as GTKWave's "combine" writes it: #{name} then its
// bits, the most significant first.
std::string gtkwave_save_text(const std::string& dumpfile, const std::string& savefile, uint64_t from_ns,
                              uint64_t to_ns) {
    constexpr int kWidthPx = 1400, kHeightPx = 720, kSstPx = 180, kSignalsPx = 170;
    constexpr double kWavePx = kWidthPx - kSstPx - kSignalsPx - 30;  // the wave pane, less the borders
    const uint64_t span = std::max<uint64_t>(to_ns > from_ns ? to_ns - from_ns : 0, 100);
    const uint64_t margin = span / 20;  // a little room on either side
    const uint64_t start = from_ns > margin ? from_ns - margin : 0;
    // GTKWave's zoom z shows 2^-z time units in a frame of 200 pixels.
    const double zoom = -std::log2(200.0 * double(span + 2 * margin) / kWavePx);
    char line[256];
    std::string s;
    std::snprintf(line, sizeof line, "[*] qs4 bench: the SCSI cable, from %llu ns to %llu ns\n",
                  (unsigned long long)from_ns, (unsigned long long)to_ns);
    s += line;
    s += "[dumpfile] \"" + dumpfile + "\"\n";
    s += "[savefile] \"" + savefile + "\"\n";
    std::snprintf(line, sizeof line, "[timestart] %llu\n[size] %d %d\n[pos] -1 -1\n", (unsigned long long)start,
                  kWidthPx, kHeightPx);
    s += line;
    std::snprintf(line, sizeof line, "*%.6f %llu", zoom, (unsigned long long)from_ns);
    s += line;
    for (int k = 0; k < 26; ++k) s += " -1";  // the named markers A-Z: none
    s += "\n";
    std::snprintf(line, sizeof line, "[treeopen] scsi.\n[sst_width] %d\n[signals_width] %d\n[sst_expanded] 0\n",
                  kSstPx, kSignalsPx);
    s += line;
    s += "[sst_vpaned_height] 200\n";
    s += "@800200\n-control\n@28\n";
    for (const char* n : {"BSY", "SEL", "RST", "ATN", "MSG", "CD", "IO", "REQ", "ACK"}) s += std::string("scsi.") + n + "\n";
    s += "@1000200\n-control\n";
    s += "@800200\n-data\n@22\n#{scsi.DB[7:0]}";
    for (int b = 7; b >= 0; --b) s += " scsi.DB" + std::to_string(b);
    s += "\n@28\nscsi.DBP\n@1000200\n-data\n";
    s += "[pattern_trace] 1\n[pattern_trace] 0\n";
    return s;
}

}  // namespace bench
