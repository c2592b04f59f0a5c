// The record of the cable: everything that happens on the SCSI bus, once, with its virtual time.
//
// The bus owns the cable's lines (bench/scsi_bus.h). Every change of them is an event of the record
// that carries the lines as they stand from then on; most changes are also a fact an analyzer names
// (arbitration, selection, a phase, bus free, RST), some are only lines (SEL going up during a
// selection, RST released). A run of bytes is one event: the bus works out its REQ/ACK handshakes once
// (Handshakes below) and every view expands the same edges from it. Beside the cable the record
// carries a chip's commands and interrupts and a device's own notes. The record hands each event to its
// sinks as it happens, in time order, and keeps nothing itself, so a long run costs no memory.
//
// Each sink says which kinds of event it takes (BusRecordSink::kinds), and takes none once it has
// stopped (its file full, a write failed). The devices build an event only when some sink takes its
// kind (wants()), so what no view writes costs one test of a word: a listing that reached its limit
// leaves the chips' commands and the devices' notes unbuilt, and with no sink taking anything the
// record is off altogether.
//
// Time order: a run of bytes is reported when its last handshake ends, stamped with its first byte's
// time; the lines it changes on the way (its DB, REQ and ACK, and ATN when the initiator drops it
// before the last byte) are part of it. What happens elsewhere meanwhile (a chip command of another
// board, a device's note) is held while the run is open and handed on after it, so every sink sees
// nondecreasing times.
//
// The bus trace (bench/bus_trace.h), the waveform file (bench/vcd_writer.h) and the command summary
// (bench/command_summary.h) are sinks; tests attach their own.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Information phases as the MSG, C/D and I/O lines give them (the Status Register's bits 2-0).
enum class Phase : uint8_t {
    DataOut = 0,
    DataIn = 1,
    Command = 2,
    Status = 3,
    MsgOut = 6,
    MsgIn = 7,
    BusFree = 8,  // no target drives the bus (reads as 000 in the Status Register)
};

const char* phase_name(Phase p);
inline uint8_t phase_bits(Phase p) { return p == Phase::BusFree ? 0 : uint8_t(p); }
inline bool is_in_phase(Phase p) { return p == Phase::DataIn || p == Phase::Status || p == Phase::MsgIn; }
inline bool is_data_phase(Phase p) { return p == Phase::DataIn || p == Phase::DataOut; }

// The cable's lines, one bit each, 1 where a device asserts the line; DB7-0 go beside them as one byte.
namespace line {
enum : uint16_t {
    kBsy = 1u << 0,
    kSel = 1u << 1,
    kRst = 1u << 2,
    kAtn = 1u << 3,
    kMsg = 1u << 4,
    kCd = 1u << 5,
    kIo = 1u << 6,
    kReq = 1u << 7,
    kAck = 1u << 8,
    kDbp = 1u << 9,  // odd parity over DB7-0, while a device drives them with a byte
};
constexpr uint16_t kPhase = kMsg | kCd | kIo;
}  // namespace line

struct Lines {
    uint16_t mask = 0;  // line:: bits asserted
    uint8_t db = 0;     // DB7-0 (0 while nobody drives them)

    bool has(uint16_t lines) const { return (mask & lines) != 0; }
    Lines with(uint16_t lines, bool asserted) const {
        return {uint16_t(asserted ? mask | lines : mask & ~lines), db};
    }
    // DB driven with `value` and its parity (a sender with a parity fault drives DBP wrong); or, with
    // `parity` false, several IDs at once, when parity means nothing.
    Lines with_data(uint8_t value, bool parity = true, bool parity_error = false) const {
        const bool odd = (std::popcount(value) & 1) == 0;
        return {uint16_t(parity && odd != parity_error ? mask | line::kDbp : mask & ~line::kDbp), value};
    }
    Lines without_data() const { return {uint16_t(mask & ~line::kDbp), 0}; }
    // MSG, C/D and I/O as the target drives phase `p`.
    Lines with_phase(Phase p) const {
        const uint8_t b = phase_bits(p);
        uint16_t m = uint16_t(mask & ~line::kPhase);
        if (b & 4) m |= line::kMsg;
        if (b & 2) m |= line::kCd;
        if (b & 1) m |= line::kIo;
        return {m, db};
    }
    friend bool operator==(const Lines&, const Lines&) = default;
};

// The REQ/ACK handshakes of a run of bytes, as the bus works them out when the run starts; every view
// of the record draws the same edges from them. Byte k starts at t0 + k * byte_ns (the bench's
// asynchronous byte time, or the agreed period of a synchronous data phase). Asynchronous, within the
// byte time: in an in phase the target puts the byte on DB, then REQ up, ACK up, REQ down, ACK down; in
// an out phase REQ comes first and the initiator answers it with the byte. Synchronous: REQ pulses at
// the period, each ACK a quarter period behind its REQ (so never more REQs outstanding than any offset
// allows), DB changing at the start of each period.
//
// A target asserts REQ as soon as it is in the phase with a byte to send or room for one; the
// initiator answers when its own command lets it, which may be much later. When the target's REQ waited
// so (`offered`), the first byte's REQ (and in an in phase its byte on DB) is drawn from the moment of
// the offer, `offer_ns`, as if that byte had started then; its ACK and everything after it keep the
// run's times, so the first handshake spans the wait.
struct Handshakes {
    uint64_t t0_ns = 0;
    uint64_t byte_ns = 0;
    bool synchronous = false;
    bool target_sends = false;  // an in phase
    bool offered = false;       // the first byte's REQ went up at offer_ns, before t0_ns
    uint64_t offer_ns = 0;

    struct Edges {
        uint64_t db_ns, req_ns, ack_ns, req_off_ns, ack_off_ns;
    };
    uint64_t start_ns(uint64_t k) const { return t0_ns + k * byte_ns; }
    // Bytes whose handshakes are over at `t` (of `n`).
    uint64_t done_by(uint64_t t, uint64_t n) const {
        if (byte_ns == 0) return n;
        return t < t0_ns ? 0 : std::min<uint64_t>(n, (t - t0_ns) / byte_ns);
    }
    Edges edges(uint64_t k) const {
        Edges x = edges_from(start_ns(k));
        if (k == 0 && offered && offer_ns < t0_ns) {
            // REQ (and the target's byte) from the offer; the initiator answers with ACK at the run's time.
            const Edges o = edges_from(offer_ns);
            x.req_ns = o.req_ns;
            if (synchronous || target_sends) x.db_ns = o.db_ns;
        }
        return x;
    }
    // The edges of a byte whose handshake starts at `ts` and runs without waiting.
    Edges edges_from(uint64_t ts) const {
        const uint64_t p = byte_ns;
        if (synchronous) return {ts, ts + p / 4, ts + p / 2, ts + 3 * p / 4, ts + p};
        if (target_sends) return {ts, ts + p / 5, ts + 2 * p / 5, ts + 3 * p / 5, ts + 4 * p / 5};
        return {ts + 3 * p / 10, ts + p / 5, ts + 2 * p / 5, ts + 3 * p / 5, ts + 4 * p / 5};
    }
};

struct BusEvent {
    enum class Kind : uint8_t {
        Lines,         // id: the device that changed them (-1: the cable); the lines alone changed;
                       // offer: the target's REQ the initiator has not answered yet (phase, byte_ns,
                       // offset as a run in that phase would have them; in an in phase the byte it
                       // drives on DB comes with the Bytes event that answers it)
        Arbitration,   // id: winner; mask: the IDs that arbitrated; count: the devices that
                       // arbitrated at the winner's ID (more than one: on a cable they all win)
        Selection,     // id: the device that selects; peer: destination; flags: atn, reselection
        Answered,      // id: the device that answered (BSY); peer: the one that selected it
        TimedOut,      // id: the device that selected; peer: destination
        Phase,         // id: target; phase: the phase it drives now
        Bytes,         // id: sender, peer: receiver, phase, count, byte_ns, offset; the bytes alongside;
                       // atn_changes: ATN went to `atn` at atn_ns; ack_held: the last ACK stays up
        Atn,           // id: initiator; flags: asserted
        AckHeld,       // id: initiator (ACK stays asserted after a message byte)
        AckReleased,   // id: initiator
        Fault,         // id: target, peer: initiator, phase; a data phase whose handshakes stop pairing
                       // up, for `causes`: the offsets differ, or the sender (byte_ns) is faster than
                       // the period the receiver agreed to (agreed_ns)
        BusFree,       // id: the target that released the bus (-1 after RST)
        Reset,         // id: who asserted RST; duration_ns
        ChipCommand,   // id: board; value: the command byte
        Interrupt,     // id: board; value: interrupt status, status, seq
        Note,          // id: device; text
    };
    // Fault: why the handshakes stopped pairing up (bits of `causes`).
    static constexpr uint8_t kOffsetsDiffer = 1u << 0;
    static constexpr uint8_t kSenderTooFast = 1u << 1;

    BusEvent(Kind k, uint64_t t) : kind(k), time_ns(t) {}

    Kind kind;
    uint64_t time_ns;
    // The cable's lines from this event on (for Bytes: once its last handshake is over). Events off
    // the cable (a chip's command or interrupt, a note) leave them empty.
    Lines lines;
    int id = -1;
    int peer = -1;
    const char* who = "";  // the device's kind ("board", "disk", "peer")
    const char* peer_who = "";
    Phase phase = Phase::BusFree;
    bool atn = false;
    bool reselection = false;
    uint8_t mask = 0;
    uint32_t count = 0;
    uint64_t byte_ns = 0;
    uint8_t offset = 0;
    uint8_t value = 0, status = 0, seq = 0;
    uint64_t duration_ns = 0;
    uint8_t causes = 0;      // Fault
    uint32_t agreed_ns = 0;  // Fault: the period the receiver agreed to
    const uint8_t* bytes = nullptr;  // Bytes: `count` bytes, valid during the call
    bool parity_error = false;
    bool atn_changes = false;
    uint64_t atn_ns = 0;
    bool ack_held = false;
    bool offer = false;       // Lines: REQ went up at the target's offer
    bool offered = false;     // Bytes: the first byte's REQ went up at offered_ns, before the run
    uint64_t offered_ns = 0;
    std::string text;

    // Bytes: the handshakes the bus worked out for the run (an offer: those its first byte would have).
    Handshakes handshakes() const {
        return {time_ns, byte_ns, offset > 0 && is_data_phase(phase), is_in_phase(phase), offered, offered_ns};
    }
};

// The event is on the cable's lines (not a chip's command or interrupt, nor a device's note).
inline bool is_cable_event(BusEvent::Kind k) {
    return k != BusEvent::Kind::ChipCommand && k != BusEvent::Kind::Interrupt && k != BusEvent::Kind::Note;
}

// The kinds of event as bits of a word, for what a sink takes.
constexpr uint32_t kind_bit(BusEvent::Kind k) { return 1u << unsigned(k); }
constexpr uint32_t kAllKinds = kind_bit(BusEvent::Kind::Note) * 2 - 1;
// What an analyzer clipped on the cable sees: everything but the chips' commands and interrupts and the
// devices' notes.
constexpr uint32_t kCableKinds = kAllKinds & ~(kind_bit(BusEvent::Kind::ChipCommand) |
                                               kind_bit(BusEvent::Kind::Interrupt) | kind_bit(BusEvent::Kind::Note));

class BusRecordSink {
public:
    virtual ~BusRecordSink() = default;
    virtual void event(const BusEvent& e) = 0;
    // The run ends (or the program is interrupted): write out what is buffered.
    virtual void flush() {}
    // The kinds of event it takes (kind_bit()s); 0 once it has stopped. A sink whose answer changes
    // tells its record (BusRecord::kinds_changed).
    virtual uint32_t kinds() const { return kAllKinds; }
};

class BusRecord {
public:
    void add_sink(BusRecordSink* s) {
        sinks_.push_back({s, 0});
        kinds_changed();
    }
    void remove_sink(BusRecordSink* s);
    // A sink takes other kinds now (it stopped: its file reached its limit, a write failed).
    void kinds_changed();
    // Some sink takes some kind of event.
    bool enabled() const { return kinds_ != 0; }
    // Some sink takes events of kind `k`: only then is one worth building.
    bool wants(BusEvent::Kind k) const { return (kinds_ & kind_bit(k)) != 0; }
    void emit(const BusEvent& e) {
        if (!wants(e.kind)) return;
        if (run_open_) {
            held_.push_back(e);
            return;
        }
        deliver(e);
    }

    // A run of bytes starts: the events raised before its Bytes event wait for it.
    void begin_run() { run_open_ = enabled(); }
    // The run's Bytes event: the events held from before its first byte, the run, then the rest.
    void emit_run(const BusEvent& bytes) { release_held(wants(BusEvent::Kind::Bytes) ? &bytes : nullptr); }
    // The run ended without its bytes (a reset, a device gone): the events held go on.
    void end_run() { release_held(nullptr); }

    // The run ends (or the program is interrupted): what is held goes on, then every sink writes out.
    void flush() {
        end_run();
        for (size_t k = 0; k < sinks_.size(); ++k) sinks_[k].sink->flush();
    }

private:
    struct Attached {
        BusRecordSink* sink;
        uint32_t kinds;  // as it last said
    };

    // The run closes: the events held go on in time order, `bytes` (if any) in its place among them.
    void release_held(const BusEvent* bytes) {
        run_open_ = false;
        if (held_.empty()) {
            if (bytes) deliver(*bytes);
            return;
        }
        std::vector<BusEvent> held;
        held.swap(held_);  // a sink may raise events of its own meanwhile
        std::stable_sort(held.begin(), held.end(),
                         [](const BusEvent& a, const BusEvent& b) { return a.time_ns < b.time_ns; });
        size_t k = 0;
        if (bytes) {
            for (; k < held.size() && held[k].time_ns < bytes->time_ns; ++k) deliver(held[k]);
            deliver(*bytes);
        }
        for (; k < held.size(); ++k) deliver(held[k]);
    }
    // By index: a sink that stops while it takes an event changes the kinds, not the list.
    void deliver(const BusEvent& e) {
        const uint32_t bit = kind_bit(e.kind);
        for (size_t k = 0; k < sinks_.size(); ++k)
            if (sinks_[k].kinds & bit) sinks_[k].sink->event(e);
    }

    std::vector<Attached> sinks_;
    uint32_t kinds_ = 0;  // what any sink takes
    bool run_open_ = false;
    std::vector<BusEvent> held_;  // raised while a run was open; never a Bytes event
};

}  // namespace bench
