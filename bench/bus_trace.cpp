#include "bench/bus_trace.h"

#include <cerrno>
#include <cstring>
#include <cinttypes>
#include <algorithm>
#include <cstdarg>

#include "bench/qs410.h"

namespace bench {

namespace {

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    char buf[256];
    va_list args;
    va_start(args, f);
    const int n = std::vsnprintf(buf, sizeof buf, f, args);
    va_end(args);
    if (n < 0) return {};
    if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
    std::string out(size_t(n) + 1, '\0');
    va_start(args, f);
    std::vsnprintf(out.data(), out.size(), f, args);
    va_end(args);
    out.resize(size_t(n));
    return out;
}

std::string hex_bytes(const uint8_t* b, size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += format(k ? " %02X" : "%02X", b[k]);
    return s;
}

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

const char* opcode_name(uint8_t op) {
    switch (op) {
        case 0x00: return "TEST UNIT READY";
        case 0x01: return "REZERO UNIT";
        case 0x03: return "REQUEST SENSE";
        case 0x04: return "FORMAT UNIT";
        case 0x08: return "READ (6)";
        case 0x0A: return "WRITE (6)";
        case 0x0B: return "SEEK (6)";
        case 0x12: return "INQUIRY";
        case 0x15: return "MODE SELECT (6)";
        case 0x16: return "RESERVE";
        case 0x17: return "RELEASE";
        case 0x1A: return "MODE SENSE (6)";
        case 0x1B: return "START STOP UNIT";
        case 0x1D: return "SEND DIAGNOSTIC";
        case 0x25: return "READ CAPACITY";
        case 0x28: return "READ (10)";
        case 0x2A: return "WRITE (10)";
        case 0x2B: return "SEEK (10)";
        case 0x2F: return "VERIFY (10)";
        case 0x35: return "SYNCHRONIZE CACHE";
        case 0x55: return "MODE SELECT (10)";
        case 0x5A: return "MODE SENSE (10)";
        default: return nullptr;
    }
}

const char* simple_message_name(uint8_t m) {
    switch (m) {
        case 0x00: return "COMMAND COMPLETE";
        case 0x02: return "SAVE DATA POINTERS";
        case 0x03: return "RESTORE POINTERS";
        case 0x04: return "DISCONNECT";
        case 0x05: return "INITIATOR DETECTED ERROR";
        case 0x06: return "ABORT";
        case 0x07: return "MESSAGE REJECT";
        case 0x08: return "NO OPERATION";
        case 0x09: return "MESSAGE PARITY ERROR";
        case 0x0A: return "LINKED COMMAND COMPLETE";
        case 0x0B: return "LINKED COMMAND COMPLETE (WITH FLAG)";
        case 0x0C: return "BUS DEVICE RESET";
        case 0x0D: return "ABORT TAG";
        case 0x0E: return "CLEAR QUEUE";
        case 0x0F: return "INITIATE RECOVERY";
        case 0x10: return "RELEASE RECOVERY";
        case 0x11: return "TERMINATE I/O PROCESS";
        case 0x20: return "SIMPLE QUEUE TAG";
        case 0x21: return "HEAD OF QUEUE TAG";
        case 0x22: return "ORDERED QUEUE TAG";
        case 0x23: return "IGNORE WIDE RESIDUE";
        default: return nullptr;
    }
}

// CDB length by group code (0: reserved, the opcode alone goes).
size_t cdb_length(uint8_t opcode) {
    static constexpr size_t kLength[8] = {6, 10, 10, 0, 0, 12, 6, 6};
    return kLength[opcode >> 5];
}

}  // namespace

std::string decode_cdb(const uint8_t* cdb, size_t n) {
    if (n == 0) return "no bytes";
    const uint8_t op = cdb[0];
    const int group = op >> 5;
    std::string s;
    if (const char* name = opcode_name(op)) s = name;
    else if (group == 3 || group == 4) s = format("reserved group %d opcode %02Xh", group, op);
    else s = format("opcode %02Xh", op);
    if ((op == 0x08 || op == 0x0A) && n >= 6) {
        const uint32_t lba = uint32_t(cdb[1] & 0x1F) << 16 | be16(&cdb[2]);
        const uint32_t blocks = cdb[4] == 0 ? 256 : cdb[4];
        s += format(" LBA %" PRIu32 ", %" PRIu32 " block%s", lba, blocks, blocks == 1 ? "" : "s");
    } else if ((op == 0x28 || op == 0x2A || op == 0x2F) && n >= 10) {
        const uint32_t blocks = be16(&cdb[7]);
        s += format(" LBA %" PRIu32 ", %" PRIu32 " block%s", be32(&cdb[2]), blocks, blocks == 1 ? "" : "s");
        if (cdb[1] & 0x10) s += ", DPO";
        if (cdb[1] & 0x08) s += ", FUA";
        if (cdb[1] & 0x01) s += ", RelAdr";
    } else if ((op == 0x03 || op == 0x12 || op == 0x1A) && n >= 6) {
        s += format(" allocation length %u", cdb[4]);
    }
    if ((cdb[0] >> 5) != 0 || op != 0x00 || n >= 6) {
        const size_t len = cdb_length(op);
        if (len && n >= len) {
            const uint8_t control = cdb[len - 1];
            if (control & 0x01) s += ", link";
            if (control & 0x02) s += ", flag";
            if (control & 0xC0) s += format(", vendor bits %02Xh", control & 0xC0);
        }
    }
    if ((op & 0xE0) != 0 && n >= 2 && (cdb[1] >> 5) && (op >> 5) <= 1) s += format(", LUN %d in the CDB", cdb[1] >> 5);
    return s;
}

const char* status_byte_name(uint8_t status) {
    switch (status & 0x3E) {
        case 0x00: return "GOOD";
        case 0x02: return "CHECK CONDITION";
        case 0x04: return "CONDITION MET";
        case 0x08: return "BUSY";
        case 0x10: return "INTERMEDIATE";
        case 0x14: return "INTERMEDIATE-CONDITION MET";
        case 0x18: return "RESERVATION CONFLICT";
        case 0x22: return "COMMAND TERMINATED";
        case 0x28: return "QUEUE FULL";
        default: return "reserved status";
    }
}

size_t message_length(const uint8_t* m, size_t avail) {
    if (avail == 0) return 0;
    if (m[0] == 0x01) {
        if (avail < 2) return 0;
        return 2 + (m[1] == 0 ? 256 : m[1]);
    }
    if (m[0] >= 0x20 && m[0] <= 0x2F) return 2;
    return 1;
}

std::string decode_message(const uint8_t* m, size_t n) {
    if (n == 0) return "no bytes";
    if (m[0] & 0x80) {
        std::string s = format("IDENTIFY LUN %d", m[0] & 0x07);
        if (m[0] & 0x40) s += ", may disconnect";
        if (m[0] & 0x20) s += ", target routine";
        return s;
    }
    if (m[0] == 0x01) {
        if (n >= 5 && m[1] == 3 && m[2] == 0x01) {
            if (m[4] == 0) return format("SDTR period %u ns, offset 0 (asynchronous)", m[3] * 4u);
            return format("SDTR period %u ns, offset %u", m[3] * 4u, m[4]);
        }
        if (n >= 4 && m[1] == 2 && m[2] == 0x03) {
            // Transfer width exponent: 0, 1 and 2 are 8, 16 and 32 bits; the rest are reserved.
            if (m[3] > 2) return format("WDTR width exponent %02Xh (reserved)", m[3]);
            return format("WDTR %u-bit transfers", 8u << m[3]);
        }
        if (n >= 7 && m[1] == 5 && m[2] == 0x00) return format("MODIFY DATA POINTER by %" PRId32, int32_t(be32(&m[3])));
        return format("EXTENDED MESSAGE code %02Xh, %zu bytes", n >= 3 ? m[2] : 0, n);
    }
    if (const char* name = simple_message_name(m[0])) {
        if (n >= 2 && m[0] >= 0x20 && m[0] <= 0x2F) return format("%s %02Xh", name, m[1]);
        return name;
    }
    return format("unknown message %02Xh", m[0]);
}

std::string decode_interrupt(uint8_t intstat) {
    static const char* const kBits[8] = {"selected", "selected with ATN", "reselected", "function complete",
                                         "bus service", "disconnect", "illegal command", "SCSI reset"};
    std::string s;
    for (int b = 7; b >= 0; --b) {
        if (!(intstat & (1u << b))) continue;
        if (!s.empty()) s += ", ";
        s += kBits[b];
    }
    return s.empty() ? "none" : s;
}

// ---------------------------------------------------------------------------------------------------

BusTrace::~BusTrace() {
    if (attached_) record_.remove_sink(this);
    if (file_) std::fclose(file_);
}

void BusTrace::attach() {
    if (attached_) return;
    record_.add_sink(this);
    attached_ = true;
}

bool BusTrace::open(const std::string& path, uint64_t limit_bytes) {
    if (file_) std::fclose(file_);
    file_ = std::fopen(path.c_str(), "w");
    failed_ = false;
    if (!file_) return false;
    limit_bytes_ = limit_bytes;
    attach();
    return true;
}

void BusTrace::capture() {
    capture_ = true;
    attach();
}

void BusTrace::write_failed(int error) {
    if (failed_) return;
    failed_ = true;
    if (on_error_) on_error_(std::strerror(error));
}

void BusTrace::flush() {
    flush_data();
    if (file_ && !failed_ && std::fflush(file_) != 0) write_failed(errno);
}

void BusTrace::line(uint64_t time_ns, const char* who, int id, const std::string& text) {
    if (limit_reached_) return;
    const uint64_t delta = first_line_ ? 0 : time_ns - std::min(time_ns, last_ns_);
    first_line_ = false;
    last_ns_ = time_ns;
    std::string label = !(who && *who) ? std::string("cable") : id < 0 ? format("%s ?", who) : format("%s %d", who, id);
    std::string l = format("%10" PRIu64 ".%03" PRIu64 "  %+9.3f  %-8s  ", time_ns / 1000, time_ns % 1000,
                           double(delta) / 1000.0, label.c_str());
    l += text;
    l += '\n';
    if (capture_) text_ += l;
    if (!file_ || failed_) return;
    if (written_ + l.size() > limit_bytes_) {
        const std::string last = format("%10" PRIu64 ".%03" PRIu64 "  trace limit of %" PRIu64
                                        " bytes reached: nothing after this moment is listed\n",
                                        time_ns / 1000, time_ns % 1000, limit_bytes_);
        if (std::fputs(last.c_str(), file_) < 0) write_failed(errno);
        limit_reached_ = true;
        return;
    }
    if (std::fwrite(l.data(), 1, l.size(), file_) != l.size()) write_failed(errno);
    written_ += l.size();
}

void BusTrace::message_bytes(const BusEvent& e) {
    Message* msg = nullptr;
    for (Message& m : messages_)
        if (m.id == e.id && m.phase == e.phase) msg = &m;
    if (!msg) {
        messages_.push_back({e.id, e.phase, {}, e.time_ns, e.who});
        msg = &messages_.back();
    }
    const bool command = e.phase == Phase::Command;
    for (uint32_t k = 0; k < e.count; ++k) {
        if (msg->bytes.empty()) msg->time_ns = e.time_ns + k * e.byte_ns;
        msg->bytes.push_back(e.bytes[k]);
        const uint8_t* b = msg->bytes.data();
        const size_t have = msg->bytes.size();
        size_t len = command ? cdb_length(b[0]) : message_length(b, have);
        if (command && len == 0) len = 1;  // a reserved group: the opcode alone goes
        if (len != 0 && have >= len) {
            const std::string meaning = command ? decode_cdb(b, have) : decode_message(b, have);
            line(msg->time_ns, msg->who, msg->id,
                 format("%s  %s  %s", phase_name(e.phase), hex_bytes(b, have).c_str(), meaning.c_str()));
            msg->bytes.clear();
        }
    }
}

void BusTrace::bytes_event(const BusEvent& e) {
    switch (e.phase) {
        case Phase::MsgOut:
        case Phase::MsgIn:
        case Phase::Command: message_bytes(e); return;
        case Phase::Status:
            line(e.time_ns, e.who, e.id, format("STATUS  %02X %s", e.bytes[0], status_byte_name(e.bytes[0])));
            return;
        case Phase::DataIn:
        case Phase::DataOut: data_bytes(e); return;
        case Phase::BusFree: return;
    }
}

void BusTrace::data_bytes(const BusEvent& e) {
    if (data_.active && (data_.phase != e.phase || data_.id != e.id)) flush_data();
    if (!data_.active) {
        data_ = {};
        data_.active = true;
        data_.phase = e.phase;
        data_.id = e.id;
        data_.who = e.who;
        data_.time_ns = e.time_ns;
        data_.byte_ns = e.byte_ns;
        data_.offset = e.offset;
    }
    for (uint32_t k = 0; k < e.count; ++k) {
        if (data_.count + k < 4) data_.first[data_.count + k] = e.bytes[k];
    }
    // The last four bytes: shift in what this run brings.
    for (uint32_t k = e.count > 4 ? e.count - 4 : 0; k < e.count; ++k) {
        std::copy(data_.last + 1, data_.last + 4, data_.last);
        data_.last[3] = e.bytes[k];
    }
    data_.count += e.count;
    data_.parity_error |= e.parity_error;
}

void BusTrace::flush_data() {
    if (!data_.active) return;
    data_.active = false;
    std::string s = format("%s  %" PRIu64 " byte%s", phase_name(data_.phase), data_.count, data_.count == 1 ? "" : "s");
    if (data_.count <= 4) {
        s += "  " + hex_bytes(data_.first, size_t(data_.count));
    } else if (data_.count <= 8) {
        s += "  " + hex_bytes(data_.first, 4) + " " + hex_bytes(data_.last + (8 - data_.count), size_t(data_.count - 4));
    } else {
        s += "  " + hex_bytes(data_.first, 4) + " .. " + hex_bytes(data_.last, 4);
    }
    if (data_.offset) s += format("  synchronous, %" PRIu64 " ns, offset %u", data_.byte_ns, data_.offset);
    if (data_.parity_error) s += "  PARITY ERROR";
    line(data_.time_ns, data_.who, data_.id, s);
}

void BusTrace::event(const BusEvent& e) {
    if (!enabled()) return;
    if (data_.active && !(e.kind == BusEvent::Kind::Bytes && is_data_phase(e.phase))) flush_data();
    switch (e.kind) {
        case BusEvent::Kind::Arbitration: {
            std::string ids;
            for (int b = 7; b >= 0; --b)
                if (e.mask & (1u << b)) ids += format(ids.empty() ? "%d" : " %d", b);
            line(e.time_ns, e.who, e.id, format("ARBITRATION won (IDs arbitrating: %s)", ids.c_str()));
            return;
        }
        case BusEvent::Kind::Selection:
            line(e.time_ns, e.who, e.id,
                 format("%s of ID %d%s", e.reselection ? "RESELECTION" : "SELECTION", e.peer, e.atn ? ", ATN" : ""));
            return;
        case BusEvent::Kind::Answered: line(e.time_ns, e.who, e.id, format("answers ID %d (BSY)", e.peer)); return;
        case BusEvent::Kind::TimedOut:
            line(e.time_ns, e.who, e.id, format("SELECTION TIME-OUT: ID %d did not answer", e.peer));
            return;
        case BusEvent::Kind::Phase:
            messages_.clear();  // a message cut by the phase change stays unlisted
            line(e.time_ns, e.who, e.id, format("%s phase", phase_name(e.phase)));
            return;
        case BusEvent::Kind::Bytes: bytes_event(e); return;
        case BusEvent::Kind::Atn: line(e.time_ns, e.who, e.id, e.atn ? "ATN asserted" : "ATN released"); return;
        case BusEvent::Kind::AckHeld: line(e.time_ns, e.who, e.id, "ACK held on the message byte"); return;
        case BusEvent::Kind::AckReleased: line(e.time_ns, e.who, e.id, "ACK released"); return;
        case BusEvent::Kind::Fault:
            line(e.time_ns, e.who, e.id,
                 "handshakes out of step: the sides' synchronous offsets differ, the data phase stops");
            return;
        case BusEvent::Kind::BusFree:
            messages_.clear();
            line(e.time_ns, e.who, e.id, "BUS FREE");
            return;
        case BusEvent::Kind::Reset:
            messages_.clear();
            line(e.time_ns, e.who, e.id, format("RST asserted for %" PRIu64 " us: bus reset", e.duration_ns / 1000));
            return;
        case BusEvent::Kind::ChipCommand:
            line(e.time_ns, e.who, e.id,
                 format("chip command %02X %s%s", e.value, qs410::command_name(e.value),
                        (e.value & 0x80) ? " with DMA" : ""));
            return;
        case BusEvent::Kind::Interrupt:
            line(e.time_ns, e.who, e.id,
                 format("chip interrupt %02X (%s), status %02X, sequence step %d", e.value,
                        decode_interrupt(e.value).c_str(), e.status, e.seq));
            return;
        case BusEvent::Kind::Note: line(e.time_ns, e.who, e.id, e.text); return;
    }
}

}  // namespace bench
