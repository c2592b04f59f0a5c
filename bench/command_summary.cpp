/*
 * Turns the stream of bus events into per-target tables of commands and of sense data. event()
 * keeps the connection's initiator and target, and that pair selects the slot of commands_ that
 * the bytes fill. When a command ends, its slot is added to a row in rows_, and a CHECK CONDITION
 * leaves a mark in pending_sense_ that the next command to end on the same nexus settles into
 * sense_. An Answered event must come before a connection's bytes, since without a valid pair they
 * count only as parity errors. rows(), sense(), report() and csv() read this state without
 * changing it, so they can be called repeatedly.
 */
#include "bench/command_summary.h"

#include <scsi/sg_lib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bench/bus_trace.h"
#include "bench/scsi_codes.h"

namespace bench {

namespace {

// Guards the indexing of the 8 by 8 tables; the -1 that stands for no connection fails it too.
bool valid_id(int id) { return id >= 0 && id < 8; }

// A null or empty kind falls back to "ID": "disk" with 0 gives "disk 0", an empty kind with 3
// gives "ID 3".
std::string label(const char* who, int id) { return std::string(who && *who ? who : "ID") + " " + std::to_string(id); }

// The operation code's name, as the listing gives it for a CDB of that code alone.
std::string command_name(uint8_t opcode) { return decode_cdb(&opcode, 1); }

// The data rate with three decimals, or `none` when no data moved.
std::string rate(const CommandSummary::Row& r, const char* none) {
    // Tests the time, not the byte count, because the time is the divisor. For example, 512 bytes
    // in 102400 ns print as 5.000.
    if (!r.data_ns) return none;
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", r.rate_mb_s());
    return text;
}

// A CSV field, quoted where it holds a separator, a quote or a line break.
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    // Quotes inside the field are doubled, so a"b becomes "a""b".
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

// The record is given this object's address, and the destructor takes it back through the same
// reference, so the record must outlive the summary.
CommandSummary::CommandSummary(BusRecord& record) : record_(record) { record_.add_sink(this); }

CommandSummary::~CommandSummary() { record_.remove_sink(this); }

// These are the kinds event() has a case for; the two lists have to change together.
uint32_t CommandSummary::kinds() const {
    using K = BusEvent::Kind;
    return kind_bit(K::Selection) | kind_bit(K::Answered) | kind_bit(K::Phase) | kind_bit(K::Bytes) |
           kind_bit(K::BusFree) | kind_bit(K::Reset);
}

void CommandSummary::event(const BusEvent& e) {
    switch (e.kind) {
        case BusEvent::Kind::Selection:
            // Kept until the Answered event, which needs it to tell which of its two IDs is the
            // initiator.
            reselection_ = e.reselection;
            selection_ns_ = e.time_ns;
            if (e.reselection) target_who_ = e.who;
            return;
        case BusEvent::Kind::Answered:
            // A selection's answer comes from the target, a reselection's from the initiator.
            initiator_ = reselection_ ? e.id : e.peer;
            // Both directions give the same nexus: if 6 selects 0, the answer has id 0 and peer 6;
            // if 0 reselects 6, it has id 6 and peer 0. Either way the initiator is 6 and the
            // target 0, so the command's slot is found again.
            target_ = reselection_ ? e.peer : e.id;
            if (!reselection_) target_who_ = e.who;
            connection_has_cdb_ = false;
            message_.clear();
            // A disconnection holds only until the nexus is connected again. Left set, the flag
            // would make bus_free() keep the command open after a connection that ended without a
            // new DISCONNECT.
            if (valid_id(initiator_) && valid_id(target_)) commands_[initiator_][target_].disconnected = false;
            return;
        case BusEvent::Kind::Phase:
            target_who_ = e.who;
            message_.clear();
            // A phase event ends the data phase before it, so the time between two data phases
            // stays out of the data rate.
            if (valid_id(initiator_) && valid_id(target_)) close_data(commands_[initiator_][target_]);
            return;
        case BusEvent::Kind::Bytes: bytes(e); return;
        case BusEvent::Kind::BusFree: bus_free(e.time_ns); return;
        case BusEvent::Kind::Reset:
            for (int i = 0; i < kIds; ++i)
                for (int t = 0; t < kIds; ++t) {
                    // Ending the command comes first because it can itself leave a CHECK CONDITION
                    // pending, which the next step then counts as not fetched.
                    if (commands_[i][t].active) end_command(i, t, e.time_ns);
                    // The sense held for a nexus is lost at RST.
                    if (pending_sense_[i][t].pending) {
                        sense_outcome(t, pending_sense_[i][t].who, false, nullptr, 0);
                        pending_sense_[i][t].pending = false;
                    }
                }
            initiator_ = target_ = -1;
            return;
        default: return;
    }
}

void CommandSummary::bytes(const BusEvent& e) {
    // Counted ahead of the nexus check, so bytes outside a known connection are included. The mask
    // keeps the index within the eight counters.
    if (e.parity_error && e.phase != Phase::BusFree) parity_errors_[phase_bits(e.phase) & 7] += e.count;
    if (!valid_id(initiator_) || !valid_id(target_) || e.count == 0) return;
    Command& c = commands_[initiator_][target_];
    const Handshakes h = e.handshakes();
    switch (e.phase) {
        case Phase::Command:
            // The first CDB byte of the connection, or the next CDB of a target that stayed connected
            // after its command completed, starts a command; the CDB's other bytes follow it.
            if (!connection_has_cdb_ || c.completed || c.has_status) {
                // The slot is reset here, which clears completed and has_status; with
                // connection_has_cdb_ set as well, later events with bytes of the same CDB do not
                // start another command.
                start_command(initiator_, target_, e.bytes[0], e.time_ns);
                connection_has_cdb_ = true;
            }
            return;
        case Phase::DataIn:
        case Phase::DataOut:
            if (!c.active) return;
            // One data phase may arrive as several Bytes events: the first sets its start, and
            // each one moves its end.
            if (!c.in_data) {
                c.in_data = true;
                c.data_from_ns = e.time_ns;
            }
            c.data_to_ns = h.start_ns(e.count);
            if (c.opcode == uint8_t(scsi::Op::RequestSense) && e.phase == Phase::DataIn)
                for (uint32_t k = 0; k < e.count && c.bytes + k < kSenseKept; ++k) c.sense[c.bytes + k] = e.bytes[k];
            // Must follow the copy above, which uses the old total as its offset. Sense data
            // arriving as 8 and then 10 bytes fill places 0 to 7 and 8 to 13; the total is then 18
            // and sense_count stops at 14.
            c.bytes += e.count;
            c.sense_count = size_t(std::min<uint64_t>(c.bytes, kSenseKept));
            return;
        case Phase::Status:
            if (!c.active) return;
            c.has_status = true;
            c.status = e.bytes[0];
            return;
        case Phase::MsgIn:
            // Whole messages: an extended message's bytes are no message codes of their own.
            for (uint32_t k = 0; k < e.count; ++k) {
                message_.push_back(e.bytes[k]);
                const size_t length = scsi::message_length(message_.data(), message_.size());
                // An incomplete message stays in message_, so it can be finished by a later event
                // of the same phase.
                if (length == 0 || message_.size() < length) continue;
                const uint8_t code = message_[0];
                message_.clear();
                // Tested only after the message has been taken off, so message boundaries stay
                // right even with no command under way.
                if (!c.active) continue;
                if (code == scsi::kCommandComplete || code == scsi::kLinkedCommandComplete ||
                    code == scsi::kLinkedCommandCompleteWithFlag) {
                    c.completed = true;
                    // The time of this message byte, not of the event's start; start_command()
                    // uses it as the end when another CDB follows without a bus free.
                    c.complete_ns = h.start_ns(k);
                } else if (code == scsi::kDisconnect) {
                    c.disconnected = true;
                }
            }
            return;
        default: return;
    }
}

// A command under way on the nexus ends where the new one's CDB begins (at its COMMAND COMPLETE, if it
// had one).
void CommandSummary::start_command(int initiator, int target, uint8_t opcode, uint64_t cdb_ns) {
    Command& c = commands_[initiator][target];
    if (c.active) end_command(initiator, target, c.completed ? c.complete_ns : cdb_ns);
    c = Command{};
    c.active = true;
    c.opcode = opcode;
    c.who = target_who_;
    c.start_ns = selection_ns_;
}

// Does nothing when no data phase is open, so the phase change, the bus free and the command's end
// can each call it without counting a span twice.
void CommandSummary::close_data(Command& c) {
    if (!c.in_data) return;
    c.in_data = false;
    c.data_ns += c.data_to_ns - c.data_from_ns;
}

// Only a command that disconnected and has not completed survives a bus free. One dropped without
// status or message ends here as well, and is counted under other.
void CommandSummary::bus_free(uint64_t t) {
    if (valid_id(initiator_) && valid_id(target_)) {
        Command& c = commands_[initiator_][target_];
        close_data(c);
        // A command that disconnected goes on at its reselection.
        if (c.active && !(c.disconnected && !c.completed)) end_command(initiator_, target_, t);
    }
    initiator_ = target_ = -1;
    message_.clear();
}

// Adds the command to its row and then settles sense. The slot keeps its contents, with only
// active cleared, until start_command() resets it.
void CommandSummary::end_command(int initiator, int target, uint64_t end_ns) {
    Command& c = commands_[initiator][target];
    close_data(c);
    c.active = false;
    Row& r = rows_[{target, c.opcode}];
    r.target = target;
    if (r.who.empty()) r.who = label(c.who, target);
    r.opcode = c.opcode;
    ++r.count;
    // Drops bits 0, 6 and 7 before comparing, so a status byte of 42h counts as 02h, CHECK
    // CONDITION.
    const uint8_t status = c.status & 0x3E;
    if (!c.has_status) ++r.other;
    else if (status == scsi::kGood) ++r.good;
    else if (status == scsi::kCheckCondition) ++r.check;
    else ++r.other;
    // The times are unsigned: an end before the start would wrap to a huge duration, so it counts
    // as 0.
    const uint64_t ns = end_ns > c.start_ns ? end_ns - c.start_ns : 0;
    r.total_ns += ns;
    r.max_ns = std::max(r.max_ns, ns);
    r.bytes += c.bytes;
    r.data_ns += c.data_ns;

    // The CHECK CONDITION before this command on the nexus: fetched by this one if it is a REQUEST
    // SENSE that brought sense data, else its sense is gone.
    Pending& p = pending_sense_[initiator][target];
    // The older CHECK CONDITION is settled before this command's own status is recorded; in the
    // other order a command would use up its own. A REQUEST SENSE that itself ends in CHECK
    // CONDITION loses the old sense and leaves a new one pending.
    if (p.pending) {
        const bool fetched = c.opcode == uint8_t(scsi::Op::RequestSense) && c.has_status && status == scsi::kGood;
        sense_outcome(target, p.who, fetched, c.sense, c.sense_count);
        p.pending = false;
    }
    if (c.has_status && status == scsi::kCheckCondition) {
        p.pending = true;
        p.who = c.who;
    }
}

// Equal outcomes of a target share one entry with a count. Data that cannot be decoded are counted
// as not fetched, with key and codes left at zero.
void CommandSummary::sense_outcome(int target, const char* who, bool fetched, const uint8_t* sense, size_t n) {
    Sense s;
    s.target = target;
    s.who = label(who, target);
    sg_scsi_sense_hdr h{};
    if (fetched && sense && n > 2 && sg_scsi_normalize_sense(sense, int(n), &h)) {
        s.fetched = true;
        s.key = h.sense_key;
        const bool fixed = h.response_code < 0x72;
        // Fixed format holds the additional code and qualifier in bytes 12 and 13, so 14 bytes are
        // needed; descriptor format has them in bytes 2 and 3, so 4 are enough. With 8 bytes of
        // fixed sense only the key is kept.
        s.has_asc = n >= (fixed ? 14u : 4u);
        if (s.has_asc) {
            s.asc = h.asc;
            s.ascq = h.ascq;
        }
    }
    Sense& kept = sense_[{target, s.fetched, s.key, s.asc, s.ascq, s.has_asc}];
    // A zero count marks an entry the lookup has just created, which still needs its target, name
    // and codes.
    if (kept.count == 0) kept = s;
    ++kept.count;
}

std::vector<CommandSummary::Row> CommandSummary::rows() const {
    std::vector<Row> out;
    for (const auto& [key, r] : rows_) out.push_back(r);
    return out;
}

std::vector<CommandSummary::Sense> CommandSummary::sense() const {
    // Works on a copy, so waiting CHECK CONDITIONs are not added again at each call and can still
    // be settled by later events.
    auto all = sense_;
    // A CHECK CONDITION still waiting when the run ends was not fetched.
    for (int i = 0; i < kIds; ++i)
        for (int t = 0; t < kIds; ++t) {
            if (!pending_sense_[i][t].pending) continue;
            // The same key sense_outcome() uses for sense not fetched, so both kinds fall into one
            // entry per target.
            Sense& s = all[{t, false, 0, 0, 0, false}];
            if (s.count == 0) {
                s.target = t;
                s.who = label(pending_sense_[i][t].who, t);
            }
            ++s.count;
        }
    std::vector<Sense> out;
    for (const auto& [key, s] : all) out.push_back(s);
    return out;
}

// Includes commands that are disconnected and waiting for their reselection.
uint64_t CommandSummary::unfinished() const {
    uint64_t n = 0;
    for (const auto& row : commands_)
        for (const Command& c : row) n += c.active;
    return n;
}

std::string CommandSummary::report() const {
    const std::vector<Row> table = rows();
    const uint64_t open = unfinished();
    static constexpr Phase kPhases[] = {Phase::DataOut, Phase::DataIn, Phase::Command, Phase::Status, Phase::MsgOut, Phase::MsgIn};
    std::string parity;
    for (Phase p : kPhases) {
        if (!parity_errors(p)) continue;
        parity += parity.empty() ? "  bytes with a parity error: " : ", ";
        parity += std::string(phase_name(p)) + " " + std::to_string(parity_errors(p));
    }
    // Sense needs no test of its own: a CHECK CONDITION is recorded only when a command ends, and
    // that has already made a row.
    if (table.empty() && open == 0 && parity.empty()) return {};
    char line[256];
    std::string out = "cable: commands by target and operation code\n";
    std::snprintf(line, sizeof line, "  %-8s %-6s %-27s %7s %7s %7s %7s %12s %12s %10s %8s\n", "target", "opcode",
                  "command", "count", "good", "check", "other", "mean us", "max us", "bytes", "MB/s");
    out += line;
    for (const Row& r : table) {
        char opcode[8];
        std::snprintf(opcode, sizeof opcode, "%02X", r.opcode);
        std::snprintf(line, sizeof line,
                      "  %-8s %-6s %-27s %7" PRIu64 " %7" PRIu64 " %7" PRIu64 " %7" PRIu64 " %12.3f %12.3f %10" PRIu64
                      " %8s\n",
                      r.who.c_str(), opcode, command_name(r.opcode).c_str(), r.count, r.good, r.check, r.other,
                      r.mean_us(), r.max_us(), r.bytes, rate(r, "-").c_str());
        out += line;
    }
    if (open) {
        std::snprintf(line, sizeof line, "  %" PRIu64 " command%s still under way when the run ended\n", open,
                      open == 1 ? "" : "s");
        out += line;
    }
    if (!parity.empty()) out += parity + "\n";
    const std::vector<Sense> sense = this->sense();
    if (!sense.empty()) {
        out += "cable: sense of the CHECK CONDITIONs, by target\n";
        for (const Sense& s : sense) {
            std::string what;
            if (!s.fetched) what = "not fetched (no REQUEST SENSE of the nexus brought it)";
            else if (!s.has_asc) what = sense_key_name(s.key) + " (the sense data ended before the additional sense code)";
            else what = sense_key_name(s.key) + ", " + asc_ascq_text(s.asc, s.ascq);
            std::snprintf(line, sizeof line, "  %-8s %7" PRIu64 " x  ", s.who.c_str(), s.count);
            // The description is joined as a string rather than formatted into the buffer, so its
            // length is not bound by the buffer's size.
            out += line + what + "\n";
        }
    }
    return out;
}

std::string CommandSummary::csv() const {
    std::string out = "target_id,target,opcode,command,count,good,check_condition,other,mean_us,max_us,bytes,"
                      "data_rate_mb_s\n";
    char line[256];
    for (const Row& r : rows()) {
        std::snprintf(line, sizeof line,
                      ",%02X,%s,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%.3f,%.3f,%" PRIu64 ",%s\n", r.opcode,
                      csv_field(command_name(r.opcode)).c_str(), r.count, r.good, r.check, r.other, r.mean_us(),
                      r.max_us(), r.bytes, rate(r, "").c_str());
        // The formatted part starts with a comma because the target's ID and name are put in front
        // of it here.
        out += std::to_string(r.target) + "," + csv_field(r.who) + line;
    }
    return out;
}

std::string CommandSummary::write_csv(const std::string& path) const {
    const std::string text = csv();
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return std::strerror(errno);
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved before fclose(), which may change errno.
    const int error = errno;
    // The file is closed whether or not the write succeeded. A failure here counts too, as
    // buffered data may reach the file only at the close, but an earlier write error takes
    // precedence.
    if (std::fclose(f) != 0 && written) return std::strerror(errno);
    return written ? std::string() : std::strerror(error);
}

}  // namespace bench
