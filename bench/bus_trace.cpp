/*
 * Turns the events of the cable's record into a text listing, one line for each fact, with its
 * time, the time since the line before and the device. event() is where the record comes in:
 * simple facts become a line at once, while runs of bytes are gathered into whole messages, CDBs
 * and data phases and put into words by the decode functions. A line whose text is not complete
 * yet reserves a place in a queue, and later lines wait behind it, so the listing stays in order
 * of start time. What is still gathered or queued comes out with flush(), which has to be called
 * at the end of a run.
 */
#include "bench/bus_trace.h"

#include <scsi/sg_lib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "bench/qs410.h"
#include "bench/scsi_codes.h"

namespace bench {

namespace {

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
// The first pass prints into the stack buffer and learns the full length. Text of 256 characters
// or more is printed again into a string of the right size; the argument list is started anew for
// that, since the first pass used it up.
std::string format(const char* f, ...) {
    char buf[256];
    va_list args;
    va_start(args, f);
    const int n = std::vsnprintf(buf, sizeof buf, f, args);
    va_end(args);
    if (n < 0) return {};
    if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
    // One character more than the text, for the terminating zero that vsnprintf writes; the resize
    // below drops it again.
    std::string out(size_t(n) + 1, '\0');
    va_start(args, f);
    std::vsnprintf(out.data(), out.size(), f, args);
    va_end(args);
    out.resize(size_t(n));
    return out;
}

using scsi::be32;
using scsi::cdb_length;
using scsi::Op;

// Null for a code that is not among the enumerators: decode_cdb casts whatever byte it finds to
// Op, so that case is ordinary and the caller words it by group.
const char* opcode_name(Op op) {
    switch (op) {
        case Op::TestUnitReady: return "TEST UNIT READY";
        case Op::RezeroUnit: return "REZERO UNIT";
        case Op::RequestSense: return "REQUEST SENSE";
        case Op::FormatUnit: return "FORMAT UNIT";
        case Op::Read6: return "READ (6)";
        case Op::Write6: return "WRITE (6)";
        case Op::Seek6: return "SEEK (6)";
        case Op::Inquiry: return "INQUIRY";
        case Op::ModeSelect6: return "MODE SELECT (6)";
        case Op::Reserve: return "RESERVE";
        case Op::Release: return "RELEASE";
        case Op::ModeSense6: return "MODE SENSE (6)";
        case Op::StartStopUnit: return "START STOP UNIT";
        case Op::SendDiagnostic: return "SEND DIAGNOSTIC";
        case Op::ReadCapacity10: return "READ CAPACITY";
        case Op::Read10: return "READ (10)";
        case Op::Write10: return "WRITE (10)";
        case Op::Seek10: return "SEEK (10)";
        case Op::Verify10: return "VERIFY (10)";
        case Op::SynchronizeCache: return "SYNCHRONIZE CACHE";
        case Op::ModeSelect10: return "MODE SELECT (10)";
        case Op::ModeSense10: return "MODE SENSE (10)";
    }
    return nullptr;
}

// Null for a code without a name here. IDENTIFY (80h and up) and extended messages (01h) never get
// this far, because decode_message takes them first.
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

}  // namespace

// Accepts a CDB of any length, cut short or not: fields are read only after `n` shows that they
// are there. The group is the opcode's top three bits, so 28h is group 1 and C0h is group 6,
// vendor-specific.
std::string decode_cdb(const uint8_t* cdb, size_t n) {
    if (n == 0) return "no bytes";
    const uint8_t code = cdb[0];
    const Op op = Op(code);
    const int group = code >> 5;
    std::string s;
    if (const char* name = opcode_name(op)) s = name;
    else if (group == 3 || group == 4) s = format("reserved group %d opcode %02Xh", group, code);
    else if (group >= 6) s = format("vendor-specific opcode %02Xh", code);
    else s = format("opcode %02Xh", code);
    // The length tests come before the fields are read: a READ (10) of which six bytes came is
    // named, but gets no address or block count.
    const bool rw6 = (op == Op::Read6 || op == Op::Write6) && n >= 6;
    const bool rw10 = (op == Op::Read10 || op == Op::Write10 || op == Op::Verify10) && n >= 10;
    if (rw6 || rw10) {
        const uint32_t blocks = scsi::rw_blocks(cdb);
        s += format(" LBA %" PRIu32 ", %" PRIu32 " block%s", scsi::rw_lba(cdb), blocks, blocks == 1 ? "" : "s");
        if (rw10 && (cdb[1] & 0x10)) s += ", DPO";
        if (rw10 && (cdb[1] & 0x08)) s += ", FUA";
        if (rw10 && (cdb[1] & 0x01)) s += ", RelAdr";
    } else if ((op == Op::RequestSense || op == Op::Inquiry || op == Op::ModeSense6) && n >= 6) {
        s += format(" allocation length %u", cdb[4]);
        if (op == Op::Inquiry && (cdb[1] & 0x01)) s += format(", EVPD page %02Xh", cdb[2]);
        if (op == Op::ModeSense6) s += format(", page %02Xh", cdb[2] & 0x3F);
    }
    if ((cdb[0] >> 5) != 0 || op != Op::TestUnitReady || n >= 6) {
        // The control byte is the last one of the CDB, so its place follows from the group's
        // length: cdb[9] in a ten-byte command. A length of 0 (a reserved group) or a CDB cut
        // short leaves it out.
        const size_t len = cdb_length(code);
        if (len && n >= len) {
            const uint8_t control = cdb[len - 1];
            if (control & 0x01) s += ", link";
            if (control & 0x02) s += ", flag";
            if (control & 0xC0) s += format(", vendor bits %02Xh", control & 0xC0);
        }
    }
    if ((code & 0xE0) != 0 && n >= 2 && (cdb[1] >> 5) && (code >> 5) <= 1) s += format(", LUN %d in the CDB", cdb[1] >> 5);
    return s;
}

// The texts of status, sense key and additional sense code are the SCSI library's (sg3_utils), in the
// listing's capitals where they are names.
namespace {

std::string capitals(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The table of all 256 names is built on the first call and kept for good, so the pointer returned
// stays valid and a status byte in the listing costs only an array access.
const char* status_byte_name(uint8_t status) {
    static const std::array<std::string, 256> kNames = [] {
        std::array<std::string, 256> names;
        char text[128];
        for (size_t k = 0; k < names.size(); ++k) {
            sg_get_scsi_status_str(int(k), sizeof text, text);
            // The codes it does not know are the reserved ones.
            names[k] = std::strncmp(text, "Unknown", 7) == 0 ? "reserved status" : capitals(text);
        }
        return names;
    }();
    return kNames[status].c_str();
}

// Only the low four bits are the key; the mask lets a caller pass the whole sense byte with its
// flag bits.
std::string sense_key_name(uint8_t key) {
    char text[80];
    sg_get_sense_key_str(key & 0x0F, sizeof text, text);
    return capitals(text);
}

// The library puts a lead before its text, which would only repeat what the listing says already;
// it is taken off when present and the text left alone otherwise. The result is a copy, as the
// view points into the local buffer.
std::string asc_ascq_meaning(uint8_t asc, uint8_t ascq) {
    char text[160];
    sg_get_asc_ascq_str(asc, ascq, sizeof text, text);
    std::string_view t = text;
    constexpr std::string_view kLead = "Additional sense: ";
    if (t.substr(0, kLead.size()) == kLead) t.remove_prefix(kLead.size());
    return std::string(t);
}

std::string asc_ascq_text(uint8_t asc, uint8_t ascq) {
    return format("%02Xh/%02Xh ", asc, ascq) + asc_ascq_meaning(asc, ascq);
}

// Words as much of the sense data as arrived, and says where it was cut off instead of reading on.
// Bit 7 of the first byte is not part of the response code, so F0h is taken as 70h; an odd code
// (71h, 73h) is a deferred error.
std::string decode_sense(const uint8_t* sense, size_t n) {
    if (n == 0) return "sense: no bytes";
    const uint8_t code = sense[0] & 0x7F;
    const bool fixed = code == 0x70 || code == 0x71;
    if (!fixed && code != 0x72 && code != 0x73) return format("sense: response code %02Xh, not sense data", code);
    std::string s = format("sense %02Xh %s", code, code & 1 ? "deferred" : "current");
    if (!fixed) s += ", descriptor format";
    sg_scsi_sense_hdr h{};
    // The library reads the sense key from byte 2 (1 in the descriptor format), the additional sense
    // code and its qualifier from bytes 12 and 13 (2 and 3): a Request Sense cut short sends fewer.
    const size_t key_at = fixed ? 2 : 1, asc_at = fixed ? 12 : 2, ascq_at = asc_at + 1;
    if (n <= key_at || !sg_scsi_normalize_sense(sense, int(n), &h)) return s + ", cut off before the sense key";
    s += ", ";
    s += sense_key_name(h.sense_key);
    // In the fixed format, 12 bytes or fewer end before the additional sense code, 13 bring the
    // code without its qualifier, and 14 or more bring both. The shorter cases are told apart so
    // that a missing byte is not listed as a zero.
    if (n <= ascq_at) s += n <= asc_at ? ", no additional sense code sent" : format(", ASC %02Xh, no qualifier sent", h.asc);
    else s += ", " + asc_ascq_text(h.asc, h.ascq);
    uint64_t information = 0;
    // The information field of the fixed format ends with byte 6, hence 7 bytes; the descriptor
    // format has an 8-byte header before its descriptors. The field is listed only when the
    // library reports one.
    if (n >= (fixed ? 7u : 8u) && sg_get_sense_info_fld(sense, int(n), &information))
        s += format(", information %" PRIX64 "h", information);
    return s;
}

// Tests the first byte in order: IDENTIFY by its top bit, then extended messages, then the named
// codes. C0h gives "IDENTIFY LUN 0, may disconnect".
std::string decode_message(const uint8_t* m, size_t n) {
    if (n == 0) return "no bytes";
    if (m[0] & 0x80) {
        std::string s = format("IDENTIFY LUN %d", m[0] & 0x07);
        if (m[0] & 0x40) s += ", may disconnect";
        if (m[0] & 0x20) s += ", target routine";
        return s;
    }
    if (m[0] == 0x01) {
        // Length byte and extended code must both match before the fields are read. The period
        // goes over the cable in units of 4 ns: 01 03 01 32 0F (hex) has a period byte of 50 and
        // lists as 200 ns, offset 15.
        if (n >= 5 && m[1] == 3 && m[2] == 0x01) {
            if (m[4] == 0) return format("SDTR period %u ns, offset 0 (asynchronous)", m[3] * 4u);
            return format("SDTR period %u ns, offset %u", m[3] * 4u, m[4]);
        }
        if (n >= 4 && m[1] == 2 && m[2] == 0x03) {
            // Transfer width exponent: 0, 1 and 2 are 8, 16 and 32 bits; the rest are reserved.
            if (m[3] > 2) return format("WDTR width exponent %02Xh (reserved)", m[3]);
            // An exponent of 1 gives 8 << 1 = 16 bits. Larger values than 2 have returned already,
            // which also keeps the shift in range.
            return format("WDTR %u-bit transfers", 8u << m[3]);
        }
        // The four bytes are one signed number, most significant first, so FFFFFFFFh lists as -1:
        // the pointer can move backwards.
        if (n >= 7 && m[1] == 5 && m[2] == 0x00) return format("MODIFY DATA POINTER by %" PRId32, int32_t(be32(&m[3])));
        return format("unknown extended message %02Xh, %zu bytes", n >= 3 ? m[2] : 0, n);
    }
    if (const char* name = simple_message_name(m[0])) {
        // Codes 20h to 2Fh have a second byte, which is listed after the name: 20 05 gives "SIMPLE
        // QUEUE TAG 05h".
        if (n >= 2 && m[0] >= 0x20 && m[0] <= 0x2F) return format("%s %02Xh", name, m[1]);
        return name;
    }
    return format("unknown message %02Xh", m[0]);
}

namespace {

// Names the bits from 7 down to 0, appending to the caller's string: 18h gives "bus service,
// function complete". The order of kBits is the order of the bits, index 0 for bit 0.
void put_interrupt(std::string& s, uint8_t intstat) {
    static const char* const kBits[8] = {"selected", "selected with ATN", "reselected", "function complete",
                                         "bus service", "disconnect", "illegal command", "SCSI reset"};
    if (intstat == 0) {
        s += "none";
        return;
    }
    bool first = true;
    for (int b = 7; b >= 0; --b) {
        if (!(intstat & (1u << b))) continue;
        if (!first) s += ", ";
        first = false;
        s += kBits[b];
    }
}

}  // namespace

std::string decode_interrupt(uint8_t intstat) {
    std::string s;
    put_interrupt(s, intstat);
    return s;
}

// ---------------------------------------------------------------------------------------------------
// The listing. Lines are built by appending to strings kept from line to line: a whole automatic-test
// pass lists over half a million lines, and the trace must cost the run little.

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void put_hex2(std::string& s, uint8_t v) {
    const char b[2] = {kHex[v >> 4], kHex[v & 15]};
    s.append(b, 2);
}

void put_hex_bytes(std::string& s, const uint8_t* b, size_t n) {
    char buf[64];
    size_t at = 0;
    for (size_t k = 0; k < n; ++k) {
        // A further byte takes up to three characters (a space and two digits). When they may not
        // fit, the buffer is handed over and begun again, so `n` has no upper limit; the first 21
        // bytes make 62 characters and go together.
        if (at + 3 > sizeof buf) {
            s.append(buf, at);
            at = 0;
        }
        if (k) buf[at++] = ' ';
        buf[at++] = kHex[b[k] >> 4];
        buf[at++] = kHex[b[k] & 15];
    }
    s.append(buf, at);
}

void put_u64(std::string& s, uint64_t v) {
    // Twenty digits hold the largest 64-bit value, so to_chars cannot run out of room. It writes
    // no terminating zero; the length comes from the pointer it returns.
    char b[20];
    s.append(b, size_t(std::to_chars(b, b + sizeof b, v).ptr - b));
}

// Microseconds with three decimals ("4021.000"), right-aligned in `width`, after `sign` if not 0,
// written backwards so that it ends at `end`; returns where it begins.
char* us_before(char* end, uint64_t ns, int width, char sign) {
    char* p = end;
    uint64_t frac = ns % 1000, us = ns / 1000;
    *--p = char('0' + frac % 10);
    *--p = char('0' + frac / 10 % 10);
    *--p = char('0' + frac / 100);
    *--p = '.';
    // Runs at least once, so that a time below a microsecond still gets a digit before the point:
    // 7 ns is "0.007".
    do {
        *--p = char('0' + us % 10);
        us /= 10;
    } while (us);
    // The sign goes directly before the first digit and the padding before the sign, so signed and
    // unsigned columns both end at `end`.
    if (sign) *--p = sign;
    while (end - p < width) *--p = ' ';
    return p;
}

void put_us(std::string& s, uint64_t ns, int width, char sign) {
    // Large enough for the longest 64-bit time with its sign; capping the width at 40 keeps the
    // padding inside it as well.
    char b[48];
    char* const end = b + sizeof b;
    const char* p = us_before(end, ns, std::min(width, 40), sign);
    s.append(p, size_t(end - p));
}

// Shorter labels are padded to this width so that the event texts line up; a longer one is not cut
// and pushes its text to the right.
constexpr int kLabelWidth = 8;
// Room kept at the end of a bounded file for the closing line.
constexpr uint64_t kClosingRoom = 160;

}  // namespace

// The heads match the columns write_line builds: time in 14 characters, two spaces, delta in 9,
// two spaces, the label in kLabelWidth, two spaces, the text. A change of width there needs one
// here.
const char* BusTrace::header() { return "       time us   delta us  who       event\n"; }

BusTrace::BusTrace(BusRecord& record) : record_(record) {
    // FFh stands for "no command seen yet" between an initiator and a target; it differs from the
    // REQUEST SENSE opcode, so data is not taken for sense before such a command was listed.
    std::memset(last_opcode_, 0xFF, sizeof last_opcode_);
    // When the file stops taking text, the record asks kinds() again. Without this it would go on
    // delivering events, and the devices building them, for a listing that has ended.
    file_.on_stop([this] { record_.kinds_changed(); });
}

// Nothing once neither the file nor the memory copy takes text. A full file does not end the
// capture: while text is kept in memory the events are still wanted.
uint32_t BusTrace::kinds() const {
    if (!file_.writing() && !file_.capturing()) return 0;
    // Lines alone are the waveform's.
    return (cable_only_ ? kCableKinds : kAllKinds) & ~kind_bit(BusEvent::Kind::Lines);
}

// The record holds a plain pointer to this sink, so it has to be taken out before the object goes,
// and the record must outlive the trace. Lines still gathered or queued are not written here;
// flush() comes first.
BusTrace::~BusTrace() {
    if (attached_) record_.remove_sink(this);
}

// Both open() and capture() come through here, in either order. The sink is added once; a second
// entry in the record's list would deliver each event twice.
void BusTrace::attach() {
    if (attached_) return;
    record_.add_sink(this);
    attached_ = true;
}

bool BusTrace::open(const std::string& path, uint64_t limit_bytes) {
    if (!file_.open(path, limit_bytes)) return false;
    // The heads are written before the sink is attached, so no event can come ahead of them. The
    // file is open by then too, and kinds() answers accordingly when the record asks on attaching.
    // A failed open leaves the sink as it was.
    start();
    attach();
    return true;
}

void BusTrace::capture() {
    // The heads go to memory alone, and only when capturing begins: a repeated call does not put
    // them in the middle of the text, and a file gets its own from start().
    if (file_.capture()) file_.keep(header(), std::strlen(header()));
    attach();
}

// The column heads open the file.
void BusTrace::start() {
    const std::string head = header();
    // With a limit too small for the heads and a closing line together, the heads are left out;
    // the first event's line then meets the limit and closes the file.
    if (file_.fits(head.size(), kClosingRoom)) file_.write(head.data(), head.size());
}

void BusTrace::flush() {
    // Gathered text is turned into lines before the queue is emptied, because these two calls fill
    // the places reserved for the open data phase and messages. Emptying first would skip those
    // places as not ready.
    flush_data();
    // What is still assembled goes out as it is: the listing ends with everything that happened.
    end_messages();
    for (; queue_head_ < queue_tail_; ++queue_head_) {
        Queued& q = queue_[queue_head_];
        if (q.ready) write_line(q.time_ns, q.who, q.id, q.text);
    }
    queue_head_ = queue_tail_ = 0;
    file_.flush();
}

// Writes at once when nothing is waiting, otherwise queues behind the reserved places. The text is
// copied, since callers pass body_ and use it again for the next line, but `who` is kept as a
// pointer and must stay valid until the line is written.
void BusTrace::line(uint64_t time_ns, const char* who, int id, const std::string& text) {
    if (queue_head_ == queue_tail_) {
        write_line(time_ns, who, id, text);
        return;
    }
    Queued& q = queue_[reserve_line()];
    q.ready = true;
    q.time_ns = time_ns;
    q.who = who;
    q.id = id;
    q.text.assign(text);
}

// A place in the listing for a line that is not known yet: what comes after it waits. The queue's
// entries are used again once it has drained, strings and all.
uint64_t BusTrace::reserve_line() {
    if (queue_tail_ == queue_.size()) queue_.emplace_back();
    queue_[queue_tail_].ready = false;
    // The place's index is its slot number. It stays good until filled, because head and tail go
    // back to 0 only when no place is waiting.
    return queue_tail_++;
}

void BusTrace::fill_line(uint64_t slot, uint64_t time_ns, const char* who, int id, const std::string& text) {
    if (slot < queue_head_ || slot >= queue_tail_) return;
    Queued& q = queue_[size_t(slot)];
    q.ready = true;
    q.time_ns = time_ns;
    q.who = who;
    q.id = id;
    q.text.assign(text);
    for (; queue_head_ < queue_tail_ && queue_[queue_head_].ready; ++queue_head_) {
        const Queued& f = queue_[queue_head_];
        write_line(f.time_ns, f.who, f.id, f.text);
    }
    if (queue_head_ == queue_tail_) queue_head_ = queue_tail_ = 0;
}

void BusTrace::write_line(uint64_t time_ns, const char* who, int id, const std::string& text) {
    if (!file_.writing() && !file_.capturing()) return;
    const bool down = !first_line_ && time_ns < last_ns_;  // never, with the record in time order
    // The smaller time is taken from the larger, since the unsigned difference would wrap round to
    // a huge number; the direction is shown by the sign.
    const uint64_t delta = first_line_ ? 0 : down ? last_ns_ - time_ns : time_ns - last_ns_;
    first_line_ = false;
    last_ns_ = time_ns;
    // Time and delta, built backwards in one buffer.
    char head[64];
    char* const head_end = head + sizeof head;
    char* p = head_end;
    *--p = ' ';
    *--p = ' ';
    p = us_before(p, delta, 9, down ? '-' : '+');
    *--p = ' ';
    *--p = ' ';
    p = us_before(p, time_ns, 14, 0);
    std::string& l = out_;
    l.assign(p, size_t(head_end - p));
    const size_t label_at = l.size();
    if (!(who && *who)) {
        l += "cable";
    } else {
        l += who;
        l += ' ';
        if (id < 0) l += '?';
        else put_u64(l, uint64_t(id));
    }
    if (l.size() < label_at + kLabelWidth) l.append(label_at + kLabelWidth - l.size(), ' ');
    l += "  ";
    l += text;
    l += '\n';
    // The memory copy is taken before the file's limit is looked at, so it goes on growing after
    // the file has closed.
    file_.keep(l.data(), l.size());
    if (!file_.writing()) return;
    // A line must fit with room left for the closing line, or that could not be written within the
    // limit any more. The first line that does not fit is replaced by the closing line, and the
    // file takes nothing after it.
    if (!file_.fits(l.size(), kClosingRoom)) {
        std::string last;
        put_us(last, time_ns, 14, 0);
        last += "  trace limit of ";
        put_u64(last, file_.limit());
        last += " bytes reached: nothing after this moment is listed\n";
        file_.end_at_limit(last);
        return;
    }
    file_.write(l.data(), l.size());
}

// Lists the gathered bytes and empties the entry for the next message. `whole` is false when the
// message was cut off; the bytes are then shown without decoding, as their fields may be missing.
void BusTrace::list_message(Message& m, bool whole) {
    const uint8_t* b = m.bytes.data();
    const size_t have = m.bytes.size();
    std::string& s = body_;
    s.clear();
    s += phase_name(m.phase);
    s += "  ";
    put_hex_bytes(s, b, have);
    s += "  ";
    if (!whole) s += m.phase == Phase::Command ? "incomplete CDB" : "incomplete message";
    else s += m.phase == Phase::Command ? decode_cdb(b, have) : decode_message(b, have);
    if (m.parity_error) s += "  PARITY ERROR";
    m.parity_error = false;
    // Remembers the command by initiator and target, so that data_bytes can recognise the sense
    // data that answers it. The range tests keep an unknown ID (-1) out of the array.
    if (m.phase == Phase::Command && have && m.id >= 0 && m.id < 8 && m.peer >= 0 && m.peer < 8)
        last_opcode_[m.id][m.peer] = b[0];
    if (m.has_slot) {
        m.has_slot = false;
        fill_line(m.slot, m.time_ns, m.who, m.id, s);
    } else {
        line(m.time_ns, m.who, m.id, s);
    }
    // Cleared last, because `b` points into these bytes until the text is built and the opcode
    // remembered.
    m.bytes.clear();
}

// Gathers bytes by sender and phase, across runs if need be. A run may hold several messages: each
// is listed as soon as its length is reached, and the next byte begins a new one with its own
// start time.
void BusTrace::message_bytes(const BusEvent& e) {
    Message* msg = nullptr;
    for (Message& m : messages_)
        if (m.id == e.id && m.phase == e.phase) msg = &m;
    if (!msg) {
        messages_.push_back({});
        msg = &messages_.back();
        msg->id = e.id;
        msg->phase = e.phase;
    }
    msg->who = e.who;
    msg->peer = e.peer;
    const bool command = e.phase == Phase::Command;
    for (uint32_t k = 0; k < e.count; ++k) {
        // The time of this byte's handshake, not of the run: a message that begins at byte 1 of a
        // run at 1000 ns with 200 ns a byte is listed at 1200 ns.
        if (msg->bytes.empty()) msg->time_ns = e.handshakes().start_ns(k);
        msg->bytes.push_back(e.bytes[k]);
        msg->parity_error |= e.parity_error;
        const uint8_t* b = msg->bytes.data();
        const size_t have = msg->bytes.size();
        // The length of a message can depend on bytes still to come, so it is worked out again
        // with each byte; 0 means that it is not known yet.
        size_t len = command ? cdb_length(b[0]) : scsi::message_length(b, have);
        if (command && len == 0) len = 1;  // a reserved group: the opcode alone goes
        if (len != 0 && have >= len) list_message(*msg, true);
    }
    // A message still to be completed keeps its place: what happens meanwhile is listed after it.
    if (!msg->bytes.empty() && !msg->has_slot) {
        msg->has_slot = true;
        msg->slot = reserve_line();
    }
}

// A phase change, bus free or RST cuts off a message that is not whole: it is listed as it came.
void BusTrace::end_messages() {
    // Listing fills any place a message had reserved, so dropping the entries afterwards leaves no
    // place that would hold up the queue.
    for (Message& m : messages_)
        if (!m.bytes.empty()) list_message(m, false);
    messages_.clear();
}

void BusTrace::bytes_event(const BusEvent& e) {
    switch (e.phase) {
        case Phase::MsgOut:
        case Phase::MsgIn:
        case Phase::Command: message_bytes(e); return;
        case Phase::Status:
            for (uint32_t k = 0; k < e.count; ++k) {
                body_.clear();
                body_ += "STATUS  ";
                put_hex2(body_, e.bytes[k]);
                body_ += ' ';
                body_ += status_byte_name(e.bytes[k]);
                if (e.parity_error) body_ += "  PARITY ERROR";
                line(e.handshakes().start_ns(k), e.who, e.id, body_);
            }
            return;
        case Phase::DataIn:
        case Phase::DataOut: data_bytes(e); return;
        case Phase::BusFree: return;
    }
}

void BusTrace::data_bytes(const BusEvent& e) {
    // A data line covers one sender in one phase. Further runs of the same kind are added to it,
    // so a long transfer that comes in many runs is still one line.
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
        // In a data in phase the sender is the target, so the command is looked up under the
        // receiver first: last_opcode_ is indexed by initiator, then target.
        data_.sense = e.phase == Phase::DataIn && e.id >= 0 && e.id < 8 && e.peer >= 0 && e.peer < 8 &&
                      last_opcode_[e.peer][e.id] == uint8_t(Op::RequestSense);
    }
    if (data_.sense)
        for (uint32_t k = 0; k < e.count && data_.count + k < kSenseKept; ++k) data_.sense_bytes[data_.count + k] = e.bytes[k];
    // The count from before this run is the offset of its first byte, here and in the sense bytes
    // above; it is raised only after all three copies are made.
    for (uint32_t k = 0; k < e.count && data_.count + k < 4; ++k) data_.first[data_.count + k] = e.bytes[k];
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
    std::string& s = body_;
    s.clear();
    s += phase_name(data_.phase);
    s += "  ";
    put_u64(s, data_.count);
    s += data_.count == 1 ? " byte  " : " bytes  ";
    if (data_.count <= 4) {
        put_hex_bytes(s, data_.first, size_t(data_.count));
    } else if (data_.count <= 8) {
        // From five to eight bytes, the first and last four overlap and the overlap is skipped.
        // With six bytes `last` holds bytes 2 to 5, so the two from last + 2 on are bytes 4 and 5.
        put_hex_bytes(s, data_.first, 4);
        s += ' ';
        put_hex_bytes(s, data_.last + (8 - data_.count), size_t(data_.count - 4));
    } else {
        put_hex_bytes(s, data_.first, 4);
        s += " .. ";
        put_hex_bytes(s, data_.last, 4);
    }
    // An offset of 0 means asynchronous handshakes, for which the byte time is not listed.
    if (data_.offset) {
        s += "  synchronous, ";
        put_u64(s, data_.byte_ns);
        s += " ns, offset ";
        put_u64(s, data_.offset);
    }
    if (data_.parity_error) s += "  PARITY ERROR";
    if (data_.sense) {
        s += "  ";
        s += decode_sense(data_.sense_bytes, size_t(std::min<uint64_t>(data_.count, kSenseKept)));
    }
    if (data_.has_slot) fill_line(data_.slot, data_.time_ns, data_.who, data_.id, s);
    else line(data_.time_ns, data_.who, data_.id, s);
}

// Closes what the new event ends before it words the event itself. That order matters twice: the
// earlier lines must come first, and flush_data and end_messages build their text in body_, which
// is cleared only after them.
void BusTrace::event(const BusEvent& e) {
    if (!enabled() || e.kind == BusEvent::Kind::Lines) return;  // lines alone: the waveform shows them
    if (data_.active && !(e.kind == BusEvent::Kind::Bytes && is_data_phase(e.phase))) {
        // Something else on the cable ends the data line. A chip command, an interrupt or a note
        // does not: the data line reserves its place once, the event is queued after it, and later
        // runs still add to the count.
        if (is_cable_event(e.kind)) {
            flush_data();
        } else if (!data_.has_slot) {  // the data phase goes on: its line keeps its place
            data_.has_slot = true;
            data_.slot = reserve_line();
        }
    }
    if (e.kind == BusEvent::Kind::Phase || e.kind == BusEvent::Kind::BusFree || e.kind == BusEvent::Kind::Reset)
        end_messages();
    std::string& s = body_;
    s.clear();
    switch (e.kind) {
        case BusEvent::Kind::Arbitration:
            s += "ARBITRATION won (IDs arbitrating:";
            for (int b = 7; b >= 0; --b) {
                if (!(e.mask & (1u << b))) continue;
                s += ' ';
                s += char('0' + b);
            }
            s += ')';
            if (e.count > 1) s += "  ID CLASH: another device is at this ID";
            break;
        case BusEvent::Kind::Selection:
            s += e.reselection ? "RESELECTION of ID " : "SELECTION of ID ";
            put_u64(s, uint64_t(e.peer & 7));
            if (e.atn) s += ", ATN";
            break;
        case BusEvent::Kind::Answered:
            s += "answers ID ";
            put_u64(s, uint64_t(e.peer & 7));
            s += " (BSY)";
            break;
        case BusEvent::Kind::TimedOut:
            s += "SELECTION TIME-OUT: ID ";
            put_u64(s, uint64_t(e.peer & 7));
            s += " did not answer";
            break;
        case BusEvent::Kind::Phase:
            s += phase_name(e.phase);
            s += " phase";
            break;
        case BusEvent::Kind::Bytes:
            // Bytes make their own lines in body_, so this case returns instead of going on to the
            // line() at the end.
            bytes_event(e);
            if (e.atn_changes) {
                // The initiator changed ATN while the bytes moved (before the last byte of a message).
                flush_data();
                // The event gives sender and receiver, but ATN belongs to the initiator: the
                // sender in an out phase, the receiver in an in phase.
                const bool initiator_sends = !is_in_phase(e.phase);
                line(e.atn_ns, initiator_sends ? e.who : e.peer_who, initiator_sends ? e.id : e.peer,
                     e.atn ? "ATN asserted" : "ATN released");
            }
            return;
        case BusEvent::Kind::Atn: s += e.atn ? "ATN asserted" : "ATN released"; break;
        case BusEvent::Kind::AckHeld: s += "ACK held on the message byte"; break;
        case BusEvent::Kind::AckReleased: s += "ACK released"; break;
        case BusEvent::Kind::Fault:
            s += "handshakes out of step: ";
            if (e.causes & BusEvent::kOffsetsDiffer) s += "the sides' synchronous offsets differ";
            // Joins the two reasons only when both bits are set; with one of them the sentence has
            // a single part.
            if (e.causes == (BusEvent::kOffsetsDiffer | BusEvent::kSenderTooFast)) s += " and ";
            if (e.causes & BusEvent::kSenderTooFast) {
                // The sender's pulses are shorter than the receiver agreed to take.
                const bool target_sends = e.phase == Phase::DataIn;
                // A fault names the target in `id` and the initiator in `peer`. Which of them
                // sends depends on the phase, so the two pairs change places between data in and
                // data out.
                s += target_sends ? e.who : e.peer_who;
                s += ' ';
                put_u64(s, uint64_t((target_sends ? e.id : e.peer) & 7));
                s += " sends at ";
                put_u64(s, e.byte_ns);
                s += " ns, faster than the ";
                put_u64(s, e.agreed_ns);
                s += " ns ";
                s += target_sends ? e.peer_who : e.who;
                s += ' ';
                put_u64(s, uint64_t((target_sends ? e.peer : e.id) & 7));
                s += " agreed to";
            }
            s += ", the data phase stops";
            break;
        case BusEvent::Kind::BusFree: s += "BUS FREE";
            break;
        case BusEvent::Kind::Reset:
            // After a reset no command is under way, so data that comes later must not be decoded
            // as the answer to a REQUEST SENSE from before it.
            std::memset(last_opcode_, 0xFF, sizeof last_opcode_);
            s += "RST asserted for ";
            put_u64(s, e.duration_ns / 1000);
            s += " us: bus reset";
            break;
        case BusEvent::Kind::Lines: return;
        case BusEvent::Kind::ChipCommand:
            s += "chip command ";
            put_hex2(s, e.value);
            s += ' ';
            s += qs410::command_name(e.value);
            // Bit 7 of the command byte asks for DMA; it is listed apart from the command's name.
            if (e.value & 0x80) s += " with DMA";
            break;
        case BusEvent::Kind::Interrupt:
            s += "chip interrupt ";
            put_hex2(s, e.value);
            s += " (";
            put_interrupt(s, e.value);
            s += "), status ";
            put_hex2(s, e.status);
            s += ", sequence step ";
            put_u64(s, e.seq);
            break;
        // A note brings its text complete, so it is passed on as it is, without the copy through
        // body_.
        case BusEvent::Kind::Note: line(e.time_ns, e.who, e.id, e.text); return;
    }
    line(e.time_ns, e.who, e.id, s);
}

}  // namespace bench
