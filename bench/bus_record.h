// The record of the cable: everything that happens on the SCSI bus, once, with its virtual time.
//
// Devices and the bus report events (arbitration, selection, phases, runs of bytes with their handshake
// timing, ATN, bus free, RST, a chip's commands and interrupts, a device's own notes). The record hands
// each event to its sinks as it happens, in time order, and keeps nothing itself, so a long run costs
// no memory; with no sink attached the devices skip building events altogether (recording is then one
// test of a flag).
//
// Time order: a run of bytes is reported when its last handshake ends, stamped with its first byte's
// time, and whatever happens on the cable while it goes (ATN dropped before its last byte, a chip
// command of another board, a device's note) is reported before it. The record holds those events
// while a run is open and hands them on after the run, so every sink sees nondecreasing times.
//
// The bus trace (bench/bus_trace.h) and the waveform file (bench/vcd_writer.h) are sinks; tests attach
// their own.
#pragma once

#include <algorithm>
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

struct BusEvent {
    enum class Kind : uint8_t {
        Arbitration,   // id: winner; mask: the IDs that arbitrated
        Selection,     // id: the device that selects; peer: destination; flags: atn, reselection
        Answered,      // id: the device that answered (BSY); peer: the one that selected it
        TimedOut,      // id: the device that selected; peer: destination
        Phase,         // id: target; phase: the phase it drives now
        Bytes,         // id: sender, peer: receiver, phase, count, byte_ns, offset; the bytes alongside
        Atn,           // id: initiator; flags: asserted
        AckHeld,       // id: initiator (ACK stays asserted after a message byte)
        AckReleased,   // id: initiator
        Fault,         // id: target; a data phase whose sides disagree on the offset stops
        BusFree,       // id: the target that released the bus (-1 after RST)
        Reset,         // id: who asserted RST; duration_ns
        ChipCommand,   // id: board; value: the command byte
        Interrupt,     // id: board; value: interrupt status, status, seq
        Note,          // id: device; text
    };
    BusEvent(Kind k, uint64_t t) : kind(k), time_ns(t) {}

    Kind kind;
    uint64_t time_ns;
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
    const uint8_t* bytes = nullptr;  // Bytes: `count` bytes, valid during the call
    bool parity_error = false;
    std::string text;
};

// The event is on the cable's lines (not a chip's command or interrupt, nor a device's note).
inline bool is_cable_event(BusEvent::Kind k) {
    return k != BusEvent::Kind::ChipCommand && k != BusEvent::Kind::Interrupt && k != BusEvent::Kind::Note;
}

class BusRecordSink {
public:
    virtual ~BusRecordSink() = default;
    virtual void event(const BusEvent& e) = 0;
    // The run ends (or the program is interrupted): write out what is buffered.
    virtual void flush() {}
};

class BusRecord {
public:
    void add_sink(BusRecordSink* s) {
        sinks_.push_back(s);
        enabled_ = true;
    }
    void remove_sink(BusRecordSink* s);
    bool enabled() const { return enabled_; }
    void emit(const BusEvent& e) {
        if (run_open_) {
            held_.push_back(e);
            return;
        }
        deliver(e);
    }

    // A run of bytes starts: the events raised before its Bytes event wait for it.
    void begin_run() { run_open_ = enabled_; }
    // The run's Bytes event: the events held from before its first byte, the run, then the rest.
    void emit_run(const BusEvent& bytes) { release_held(&bytes); }
    // The run ended without its bytes (a reset, a device gone): the events held go on.
    void end_run() { release_held(nullptr); }

    // The run ends (or the program is interrupted): what is held goes on, then every sink writes out.
    void flush() {
        end_run();
        for (BusRecordSink* s : sinks_) s->flush();
    }

private:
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
    void deliver(const BusEvent& e) {
        for (BusRecordSink* s : sinks_) s->event(e);
    }

    std::vector<BusRecordSink*> sinks_;
    bool enabled_ = false;
    bool run_open_ = false;
    std::vector<BusEvent> held_;  // raised while a run was open; never a Bytes event
};

}  // namespace bench
