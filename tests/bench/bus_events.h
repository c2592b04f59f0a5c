// Events of the cable's record, built by hand, for the tests of its sinks (the listing, the waveform):
// each call reports one thing happening on the cable at a given time, as the bus and the devices do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bus_record.h"

namespace bench::testing {

class CableEvents {
public:
    explicit CableEvents(BusRecord& record) : record_(record) {}

    void arbitration(uint64_t t, int winner, uint8_t mask, const char* who = "board") {
        BusEvent e = make(BusEvent::Kind::Arbitration, t, winner, who);
        e.mask = mask;
        record_.emit(e);
    }
    void selection(uint64_t t, int id, int dest, bool atn, bool reselection = false, const char* who = "board") {
        BusEvent e = make(BusEvent::Kind::Selection, t, id, who);
        e.peer = dest;
        e.atn = atn;
        e.reselection = reselection;
        reselection_ = reselection;
        record_.emit(e);
    }
    // The connection that follows: its target and initiator are the two sides of the runs after it.
    void answered(uint64_t t, int id, int selector, const char* who = "disk") {
        BusEvent e = make(BusEvent::Kind::Answered, t, id, who);
        e.peer = selector;
        e.reselection = reselection_;
        target_ = reselection_ ? selector : id;
        initiator_ = reselection_ ? id : selector;
        record_.emit(e);
    }
    void timed_out(uint64_t t, int id, int dest, const char* who = "board") {
        BusEvent e = make(BusEvent::Kind::TimedOut, t, id, who);
        e.peer = dest;
        record_.emit(e);
    }
    void phase(uint64_t t, Phase p, int target = 0, const char* who = "disk") {
        BusEvent e = make(BusEvent::Kind::Phase, t, target, who);
        e.phase = p;
        e.lines = Lines{line::kBsy}.with_phase(p);
        record_.emit(e);
    }
    // A run of bytes from `sender`, the first at `t`, one every `byte_ns`.
    void bytes(uint64_t t, Phase p, const std::vector<uint8_t>& b, int sender = 0, const char* who = "disk",
               uint64_t byte_ns = 1000, uint8_t offset = 0, bool parity_error = false) {
        BusEvent e = make(BusEvent::Kind::Bytes, t, sender, who);
        e.peer = sender == target_ ? initiator_ : target_;
        e.phase = p;
        e.count = uint32_t(b.size());
        e.byte_ns = byte_ns;
        e.offset = offset;
        e.bytes = b.data();
        e.parity_error = parity_error;
        record_.emit_run(e);
    }
    // A Message Out run of the initiator at `sender` that drops ATN before its last byte.
    void message_out_dropping_atn(uint64_t t, const std::vector<uint8_t>& b, int sender = 6, uint64_t byte_ns = 1000) {
        BusEvent e = make(BusEvent::Kind::Bytes, t, sender, "board");
        e.peer = 0;
        e.peer_who = "disk";
        e.phase = Phase::MsgOut;
        e.count = uint32_t(b.size());
        e.byte_ns = byte_ns;
        e.bytes = b.data();
        e.atn_changes = true;
        e.atn = false;
        e.atn_ns = t + (b.size() - 1) * byte_ns;
        record_.emit_run(e);
    }
    void atn(uint64_t t, bool asserted, int id = 6, const char* who = "board") {
        BusEvent e = make(BusEvent::Kind::Atn, t, id, who);
        e.atn = asserted;
        record_.emit(e);
    }
    void ack_held(uint64_t t, int id = 6) { record_.emit(make(BusEvent::Kind::AckHeld, t, id, "board")); }
    void ack_released(uint64_t t, int id = 6) { record_.emit(make(BusEvent::Kind::AckReleased, t, id, "board")); }
    void fault(uint64_t t, int id = 0) {
        BusEvent e = make(BusEvent::Kind::Fault, t, id, "disk");
        e.causes = BusEvent::kOffsetsDiffer;
        record_.emit(e);
    }
    void bus_free(uint64_t t, int id = 0, const char* who = "disk") {
        record_.emit(make(BusEvent::Kind::BusFree, t, id, who));
    }
    void reset(uint64_t t, uint64_t duration_ns, int by = 6) {
        BusEvent e = make(BusEvent::Kind::Reset, t, by, "board");
        e.duration_ns = duration_ns;
        record_.emit(e);
    }
    void chip_command(uint64_t t, uint8_t value, int board = 6) {
        BusEvent e = make(BusEvent::Kind::ChipCommand, t, board, "board");
        e.value = value;
        record_.emit(e);
    }
    void interrupt(uint64_t t, uint8_t intstat, uint8_t status, uint8_t seq, int board = 6) {
        BusEvent e = make(BusEvent::Kind::Interrupt, t, board, "board");
        e.value = intstat;
        e.status = status;
        e.seq = seq;
        record_.emit(e);
    }
    void note(uint64_t t, const std::string& text, int id = 0, const char* who = "peer") {
        BusEvent e = make(BusEvent::Kind::Note, t, id, who);
        e.text = text;
        record_.emit(e);
    }

    // A whole asynchronous selection of `dest` by `id` with ATN: arbitration, SEL 5 us later, the answer.
    void select(uint64_t t, int id, int dest) {
        arbitration(t, id, uint8_t(1u << id));
        selection(t + 5000, id, dest, true);
        answered(t + 5000, dest, id);
    }

private:
    static BusEvent make(BusEvent::Kind k, uint64_t t, int id, const char* who) {
        BusEvent e{k, t};
        e.id = id;
        e.who = who;
        return e;
    }
    BusRecord& record_;
    bool reselection_ = false;
    int target_ = -1, initiator_ = -1;  // of the last connection
};

}  // namespace bench::testing
