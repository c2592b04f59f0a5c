// The SCSI cable of the bench: the one place where its devices meet.
//
// Every device (a board's chip as initiator or as target, a disk, the peer initiator, a real target
// behind iSCSI) talks to the bus, never to another device. The bus owns the cable's lines: BSY, SEL,
// RST, ATN, MSG, C/D, I/O, REQ, ACK and DB(7-0, P) are one value (Lines) with the time each last
// changed, and they change in one place, set_lines(); each change is an event of the record. What the
// devices ask for becomes line changes:
//   arbitration and selection  a device asks for the bus; when it is free the highest ID among those
//                              asking wins (BSY and the IDs on DB); within the selection time it
//                              asserts SEL, puts its own and the destination's ID on DB with ATN (I/O
//                              for a reselection) and releases BSY; then the device there is asked,
//                              and answers (BSY) at once or later, while it begins to listen, until
//                              the selection time-out of the device that selects
//   the connection             one initiator and one target; the target drives MSG, C/D and I/O (the
//                              phase) and REQ, the initiator ATN and ACK
//   transfers                  a rendezvous: the target offers bytes in an in phase or asks for bytes
//                              in an out phase; the initiator takes or supplies them while its own
//                              command (or logic) lets it. Each byte is one REQ/ACK handshake at the
//                              pair's timing: the asynchronous byte time, or one agreed period for a
//                              synchronous data phase, with at most `offset` REQs outstanding. A run
//                              of bytes is moved as one block for speed, each byte keeping the time
//                              its handshake gives; a device that looks at the cable in the middle of
//                              a run (a register read) first brings the run up to that moment. The
//                              target's REQ goes up as soon as it offers, and waits there until the
//                              initiator answers: the first byte's handshake spans the wait.
//   bus free and RST           the target releases BSY; any device may assert RST, which resets every
//                              device on the cable.
// The order of evaluation: a device's call takes effect at once, and the bus then looks at the
// handshake (poke) before it returns, unless the change must wait for a line. What the target does
// waits while the initiator holds ACK after a message byte (a chip waiting for Message Accepted): the
// end of that handshake, a phase change, bus free show on the cable, in the order the target asked for
// them, once ACK is released. What a device drives while it decides whether to answer a selection
// waits likewise until its BSY is on the cable. A change of ATN while bytes are moving goes with the
// byte in progress (the last one at the latest), and the target sees it once the handshakes are done.
//
// Everything that happens on the cable is recorded once, with its time (bench/bus_record.h); the bus
// trace and the waveform are both written from that record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/bus_record.h"
#include "bench/clock.h"
#include "bench/config.h"

namespace bench {

// A synchronous data transfer agreement between one initiator and one target.
struct SyncAgreement {
    uint32_t period_ns = 0;
    uint8_t offset = 0;  // 0: asynchronous
};

// What a device answers to at its ID: selection (as a target), reselection (as an initiator), or both
// (a board's chip).
enum class BusRole : uint8_t { Target = 1, Initiator = 2, TargetAndInitiator = 3 };

// A device's request for the bus: arbitrate at `own_id`, then select `dest_id` with or without ATN, or
// reselect the initiator at `dest_id`. `timeout_ns` of SEL without an answer ends it.
struct Selection {
    enum class Kind : uint8_t { Select, SelectWithAtn, Reselect };
    int own_id = 0;
    int dest_id = 0;
    Kind kind = Kind::Select;
    uint64_t timeout_ns = 0;

    bool atn() const { return kind == Kind::SelectWithAtn; }
    bool reselection() const { return kind == Kind::Reselect; }
};

// A device on the cable. A device may act as a target, as an initiator, or as both (a board's chip).
class BusDevice {
public:
    virtual ~BusDevice() = default;

    // What the record calls it: "board", "disk", "peer", ...
    virtual const char* kind() const = 0;

    // ---- selection ----
    // As a target: selected by `initiator_id`, with ATN or not. True: it answers (BSY); it then drives
    // its first phase. False: not (now); it is asked again if it begins to listen before the time-out.
    virtual bool selected(int initiator_id, bool atn) { (void)initiator_id; (void)atn; return false; }
    // As an initiator: reselected by `target_id`. True: it answers and the target goes on.
    virtual bool reselected(int target_id) { (void)target_id; return false; }
    // The (re)selection this device asked for ended: answered (it is connected now) or timed out.
    virtual void selection_done(bool answered) { (void)answered; }
    // A device began to listen for (re)selection at `id` (a chip's Enable Selection/Reselection).
    virtual void listening(int id) { (void)id; }

    // ---- transfers ----
    // As the target of the connection: bytes it moves now, without a decision in between, in the
    // phase it drives (0: REQ is not asserted).
    virtual size_t target_ready() { return 0; }
    // As the initiator: bytes it takes or supplies now in phase `p` (0: it does not answer REQ yet).
    virtual size_t initiator_ready(Phase p) { (void)p; return 0; }
    // The bytes of a run: the sender fills `out`, then the receiver takes `in`.
    virtual void send(Phase p, uint8_t* out, size_t n) { (void)p; (void)out; (void)n; }
    virtual void receive(Phase p, const uint8_t* in, size_t n, bool parity_error) {
        (void)p; (void)in; (void)n; (void)parity_error;
    }
    // As the target: the handshakes of `n` bytes are complete (for a message byte whose ACK the
    // initiator held, only once it released ACK). The target decides what comes next.
    virtual void transfer_done(Phase p, size_t n) { (void)p; (void)n; }
    // As the initiator: the target asserts REQ in phase `p` and the initiator did not answer it (its
    // command does not move bytes there): commands that end at the target's next request end now.
    virtual void requested(Phase p) { (void)p; }
    // A synchronous data phase whose two sides disagree on the offset, or whose sender is faster than
    // the receiver agreed to: after the bytes of one window the handshakes no longer pair up and
    // nothing more moves.
    virtual void transfer_fault() {}
    // As the target: the initiator raised or dropped ATN between handshakes.
    virtual void atn_changed(bool asserted) { (void)asserted; }

    // ---- connection ----
    virtual void bus_free() {}   // the connection this device was part of ended
    virtual void bus_reset() {}  // RST

    // The synchronous agreement this device keeps with `other_id` (offset 0: asynchronous): the period
    // it sends at, and the window of its REQs (as target) or of the REQs it answers (as initiator).
    virtual SyncAgreement agreement(int other_id) const { (void)other_id; return {}; }
    // The shortest period at which it still takes bytes from `other_id` in a synchronous data phase:
    // a device holds the sender to what it agreed to.
    virtual uint32_t receive_period_ns(int other_id) const { return agreement(other_id).period_ns; }
    // The bytes it sends carry a parity error (a fault setting).
    virtual bool sends_parity_errors() const { return false; }
};

class ScsiBus {
public:
    static constexpr int kIds = 8;

    ScsiBus(Clock& clock, const Timings& timings);
    ~ScsiBus();
    ScsiBus(const ScsiBus&) = delete;
    ScsiBus& operator=(const ScsiBus&) = delete;

    Clock& clock() { return clock_; }
    const Timings& timings() const { return timings_; }
    BusRecord& record() { return record_; }
    const BusRecord& record() const { return record_; }

    // ---- attachment: a device answers at an ID as a target, as an initiator, or both ----
    void attach(int id, BusDevice* d, BusRole role);
    void detach(BusDevice* d);  // from every ID, dropping its selection and its connection

    // ---- arbitration and selection ----
    // `d` asks for the bus for selection `s`. The answer, or the time-out, comes through
    // d->selection_done.
    void request_selection(BusDevice* d, const Selection& s);
    void cancel_selection(BusDevice* d);
    bool is_selecting(const BusDevice* d) const;
    // A device at `id` begins to answer (re)selection: a selection of `id` under way is answered now.
    void listening(int id);

    // ---- the connection ----
    bool connected() const { return target_ != nullptr; }
    bool is_free() const { return !target_ && stage_ == Stage::None && !lines_.has(line::kRst); }
    BusDevice* target() const { return target_; }
    BusDevice* initiator() const { return initiator_; }
    int target_id() const { return target_id_; }
    int initiator_id() const { return initiator_id_; }
    // The phase the target drives, as the initiator sees it (BusFree when there is no connection).
    Phase phase() const { return target_ ? phase_ : Phase::BusFree; }
    bool atn() const { return lines_.has(line::kAtn); }
    // The initiator keeps ACK asserted after the last handshake (a message byte it has not accepted).
    bool is_ack_held() const { return lines_.has(line::kAck); }

    // The cable's lines as they stand, and when one of them (a line:: bit, or 0 for DB7-0) last changed.
    // A run of bytes moves as a block: its edges are in the record, and its last byte shows here once
    // its handshakes are over (settle() brings a run up to the present).
    const Lines& lines() const { return lines_; }
    uint64_t changed_ns(uint16_t line_bit) const;

    // Target side. A phase change or bus free while the initiator holds ACK shows when ACK is released.
    void set_phase(BusDevice* t, Phase p);
    void release(BusDevice* t);
    // Initiator side.
    void set_atn(BusDevice* i, bool asserted);
    void hold_ack(BusDevice* i);
    void release_ack(BusDevice* i);
    // The initiator started a command: it answers the target's next REQ afresh.
    void initiator_command(BusDevice* i);
    // Either side: what it can move changed; the bus looks at the handshake again.
    void poke();
    // A run under way is brought up to the present moment (before a device looks at its own state).
    void settle();
    bool run_active() const { return run_.active; }

    // Arbitrations won at an ID that another device on the cable has as well (two boards set to one
    // ID, or a board set to a disk's): on a cable both answer a selection or reselection of that ID,
    // and two that arbitrate at once both win. The bench lets the winner go on, answers at that ID with
    // one device, and flags it: what the programs show after it may not hold on a cable.
    struct IdClash {
        uint64_t time_ns;
        int id;
    };
    uint64_t id_clashes() const { return id_clashes_; }
    const IdClash& first_id_clash() const { return first_id_clash_; }

    // ---- RST: every device resets ----
    void reset(int by_id);

    // ---- disconnected commands ----
    // A target that disconnected from an initiator marks the nexus until it has reselected (or a reset
    // drops it), so that the peer knows not to select a board that waits for a disk.
    void set_disconnected(int target_id, int initiator_id, bool pending);
    bool has_disconnected_with(int initiator_id) const;

    // The record's label of a device: "board 6", "disk 0", "peer 0" (its ID on the cable now).
    std::string label(const BusDevice* d) const;
    int id_of(const BusDevice* d) const;

    // A line of the device's own (a verdict, a decision) into the record, stamped now.
    void note(const BusDevice* d, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool recording() const { return record_.enabled(); }

private:
    struct Attachment {
        BusDevice* device;
        int id;
        BusRole role;
    };
    struct Request {
        BusDevice* device;
        Selection s;
    };
    // Where a selection stands: arbitration won, SEL asserted, both IDs on DB, BSY released (the
    // destination is asked at the end of the selection time), the destination deciding, SEL up until
    // an answer or the time-out.
    enum class Stage : uint8_t { None, Arbitrated, SelAsserted, IdsDriven, BusyReleased, Asking, Waiting };
    struct Run {
        bool active = false;  // from its first REQ until its bytes are handed over
        Phase phase = Phase::BusFree;
        size_t n = 0;
        Handshakes plan;
        uint8_t offset = 0;
        bool atn_changes = false;  // the initiator changed ATN while the bytes moved: to `atn` at atn_ns
        bool atn = false;
        uint64_t atn_ns = 0;
    };
    // A change of the target's that waits for ACK (or for its own answer to reach the cable).
    struct Pending {
        enum class What : uint8_t { HandshakeDone, Phase, Release } what;
        Phase phase;
        size_t n;
    };

    static void on_arbitration(void* self);
    static void on_selection_lines(void* self);
    static void on_selection_timeout(void* self);
    static void on_run_end(void* self);
    static void on_reset_end(void* self);

    // The one place where the lines change: from now on (or from `when`) they are `next`.
    void set_lines(const Lines& next, uint64_t when);
    void set_lines(const Lines& next) { set_lines(next, clock_.now_ns()); }
    // An event of the record at the present moment, by device `d` at `id`, with the lines as they stand.
    BusEvent event(BusEvent::Kind k, int id, const char* who) const;
    void record_lines(int id, const char* who);

    void schedule_arbitration();
    void arbitrate();
    void selection_lines_step();
    bool try_answer();
    bool answer(BusDevice* d, const Request& r);
    void connect(BusDevice* initiator, int initiator_id, BusDevice* target, int target_id);
    void end_selection(bool answered);
    void release_lines_of_selection();
    bool target_waits() const { return stage_ == Stage::Asking || is_ack_held(); }
    void drain(BusDevice* t, bool evaluate_each);
    void apply_phase(Phase p);
    void free_bus(BusDevice* t);
    void evaluate();
    void start_run(size_t n, bool target_sends);
    void complete_run(size_t n);
    void drop_connection();
    uint64_t data_byte_ns() const;
    Handshakes plan_at(uint64_t t0, uint8_t& offset) const;
    void offer();
    void withdraw_offer();
    void plan_data_phase(Phase p);

    Clock& clock_;
    Timings timings_;
    BusRecord record_;
    std::vector<Attachment> attached_;

    // The lines, and when each last changed (index: the line's bit number; kLineBits: DB7-0).
    static constexpr int kLineBits = 10;
    Lines lines_;
    uint64_t changed_ns_[kLineBits + 1]{};

    // Arbitration and selection.
    std::vector<Request> requests_;
    uint64_t id_clashes_ = 0;
    IdClash first_id_clash_{0, -1};
    Stage stage_ = Stage::None;
    Request selection_{};
    uint64_t arbitration_ns_ = 0;
    uint64_t free_since_ns_ = 0;
    Clock::TimerId arbitration_timer_, selection_lines_timer_, selection_timer_, run_timer_, reset_timer_;

    // The connection.
    BusDevice* target_ = nullptr;
    BusDevice* initiator_ = nullptr;
    int target_id_ = -1, initiator_id_ = -1;
    Phase phase_ = Phase::BusFree;
    std::vector<Pending> pending_;  // in the order the target asked
    bool req_answered_ = false;  // the initiator was told of the present REQ (or took it)
    bool offered_ = false;       // the target's REQ is up and waits for the initiator's answer
    uint64_t offered_ns_ = 0;    // since then
    bool faulted_ = false;       // the data phase's handshakes no longer pair up
    uint32_t budget_ = UINT32_MAX;  // bytes the data phase moves before they stop pairing up
    // Why they will stop (BusEvent::Fault causes), the sender's period and the receiver's agreed one.
    uint8_t fault_causes_ = 0;
    uint32_t sent_ns_ = 0, agreed_ns_ = 0;
    Run run_;
    int target_id_run_ = -1, initiator_id_run_ = -1;  // the run's two sides, for its record
    uint64_t resume_t0_ns_ = 0;  // a run split by settle() goes on from this byte's start
    uint64_t last_run_end_ns_ = UINT64_MAX, last_ack_ns_ = 0;  // when the last run ended; its last ACK
    std::vector<uint8_t> buffer_;
    uint8_t disconnected_[kIds]{};
};

}  // namespace bench
