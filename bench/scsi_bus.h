// The SCSI cable of the bench and the two sides of a connection on it.
//
// The bus is modelled at the level of REQ/ACK handshakes: one call moves one byte in the phase the
// target drives. Two kinds of device sit on it:
//   - autonomous targets (the disks): the chip, as initiator, selects them and moves bytes by calling
//     them (ScsiTarget); they may disconnect and reselect the initiator later on the clock.
//   - autonomous initiators (the peer): the chip, as target, drives the phases and the peer answers
//     each byte (ScsiInitiator); the peer selects the board through the bus (SelectionListener).
// Every arbitration, selection, phase change, byte, message and interrupt can be written to a trace.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "bench/clock.h"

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

// A synchronous data transfer agreement between one initiator and one target.
struct SyncAgreement {
    uint32_t period_ns = 0;
    uint8_t offset = 0;  // 0: asynchronous
};

// A target that runs on its own: what an initiator talks to once it has selected it.
class ScsiTarget {
public:
    virtual ~ScsiTarget() = default;
    // Selection by `initiator_id`, with ATN asserted or not. False: the target does not answer and the
    // selection times out.
    virtual bool select(int initiator_id, bool atn) = 0;
    // The information phase the target drives now; BusFree once it has released the bus.
    virtual Phase phase() const = 0;
    // One byte from the initiator in an out phase (Message Out, Command, Data Out).
    virtual void write_byte(uint8_t value) = 0;
    // One byte to the initiator in an in phase (Data In, Status, Message In), taken with ACK.
    virtual uint8_t read_byte() = 0;
    // The initiator raises or drops ATN (asks for a Message Out phase).
    virtual void set_atn(bool asserted) = 0;
    // RST: back to bus free, agreements to asynchronous, disconnected commands dropped.
    virtual void bus_reset() = 0;
    // Time the target needs before it asserts REQ again (command overhead, disk access). Taken once:
    // the call returns the time gathered since the last call and starts again from 0.
    virtual uint64_t take_busy_ns() = 0;
    // The synchronous agreement with `initiator_id`.
    virtual SyncAgreement agreement(int initiator_id) const = 0;
    // A parity fault is injected on the bytes this target sends.
    virtual bool parity_fault() const = 0;
};

// An initiator: what a target talks to. The peer implements all of it; the chip implements only
// `reselected` (for disks that come back after a disconnect).
class ScsiInitiator {
public:
    virtual ~ScsiInitiator() = default;
    // Reselection by `target_id`. For an autonomous target `target` is that target, through which the
    // initiator moves the bytes; for the board in target mode it is null and the board drives the
    // phases through the calls below. False: the initiator does not answer (the reselection times out).
    virtual bool reselected(int target_id, ScsiTarget* target) = 0;
    // The target drives an out phase and asks for the initiator's next byte (REQ, then ACK).
    virtual uint8_t supply_byte(Phase phase) { (void)phase; return 0; }
    // The target drives an in phase and hands over one byte.
    virtual void accept_byte(Phase phase, uint8_t value) { (void)phase; (void)value; }
    // The initiator asserts ATN.
    virtual bool atn() const { return false; }
    // The target released the bus (disconnect or end of command).
    virtual void bus_free() {}
    virtual void bus_reset() {}
    // The synchronous agreement with `target_id`.
    virtual SyncAgreement agreement(int target_id) const { (void)target_id; return {}; }
    // The board at `board_id` has enabled its selection response (Enable Selection/Reselection).
    virtual void board_listening(int board_id) { (void)board_id; }
};

// A device whose selection response is done by its own hardware: the board's chip in target mode.
class SelectionListener {
public:
    virtual ~SelectionListener() = default;
    // Selection by `initiator_id` with ATN or not. False: the device does not answer (time-out).
    virtual bool selected(int initiator_id, bool atn) = 0;
};

// A readable, timestamped log of what happened on the cable, one line an event. Off unless opened.
class BusTrace {
public:
    BusTrace() = default;
    ~BusTrace();
    BusTrace(const BusTrace&) = delete;
    BusTrace& operator=(const BusTrace&) = delete;

    bool open(const std::string& path);  // false if the file cannot be written
    bool enabled() const { return file_ != nullptr || capture_; }
    // `report` is called once, with the reason, when a write to the file fails; the file ends there.
    void on_write_error(std::function<void(const std::string& reason)> report) { on_write_error_ = std::move(report); }
    // Writes out what is buffered; false when the file has lost lines.
    bool flush();
    // Keep the lines in memory (tests read them with text()).
    void capture() { capture_ = true; }
    const std::string& text() const { return text_; }
    void line(uint64_t time_ns, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    void write_failed(int error);

    std::FILE* file_ = nullptr;
    bool write_failed_ = false;
    std::function<void(const std::string&)> on_write_error_;
    bool capture_ = false;
    std::string text_;
};

class ScsiBus {
public:
    static constexpr int kIds = 8;

    explicit ScsiBus(Clock& clock) : clock_(clock) {}

    void attach_target(int id, ScsiTarget* t) { targets_[id & 7] = t; }
    void attach_initiator(int id, ScsiInitiator* i) { initiators_[id & 7] = i; }
    void attach_listener(int id, SelectionListener* l) { listeners_[id & 7] = l; }
    ScsiTarget* target_at(int id) const { return targets_[id & 7]; }
    ScsiInitiator* initiator_at(int id) const { return initiators_[id & 7]; }

    // Selection of an autonomous target by an initiator. Null: nobody answered.
    ScsiTarget* select_target(int initiator_id, int target_id, bool atn);
    // Selection of a program-driven board by an autonomous initiator (the peer).
    bool select_board(int initiator_id, int target_id, bool atn);
    // Reselection of `initiator_id` by `target_id`; `target` as in ScsiInitiator::reselected.
    bool reselect(int target_id, int initiator_id, ScsiTarget* target);
    // RST: every device resets.
    void reset();
    // The board's chip enabled selection/reselection: every initiator is told (the peer may select it).
    void selection_enabled(int board_id);
    // Disconnected commands: a target that disconnected from an initiator marks the nexus until it has
    // reselected (or a reset drops it), so the peer knows not to select a board that waits for a disk.
    void set_disconnected(int target_id, int initiator_id, bool pending) {
        if (pending) disconnected_[target_id & 7] |= uint8_t(1u << (initiator_id & 7));
        else disconnected_[target_id & 7] &= uint8_t(~(1u << (initiator_id & 7)));
    }
    bool has_disconnected_with(int initiator_id) const {
        for (uint8_t m : disconnected_)
            if (m & (1u << (initiator_id & 7))) return true;
        return false;
    }

    Clock& clock() { return clock_; }
    BusTrace& trace() { return trace_; }
    // Write a trace line stamped with the present virtual time.
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    Clock& clock_;
    BusTrace trace_;
    ScsiTarget* targets_[kIds]{};
    ScsiInitiator* initiators_[kIds]{};
    SelectionListener* listeners_[kIds]{};
    uint8_t disconnected_[kIds]{};
};

}  // namespace bench
