// The peer initiator: another host adapter on the bench cable that sends commands to the board while
// the board runs in target mode.
//
// What it does: when the board (the ID given at construction, or whichever ID the board enables its
// selection response at later) enables its selection response and no disk holds a disconnected
// command with the board, the peer waits a gap and runs the next command of its script: it arbitrates,
// selects the board (with ATN and identify 80h, or C0h to grant disconnect, or without ATN), sends the
// CDB, and then answers the phases the board drives:
//   MESSAGE OUT  identify, then (SDTR step) 01 03 01 period/4 offset with ATN kept up after the
//                identify and dropped before the last byte; the same for the messages the board does
//                not support: WIDE DATA TRANSFER REQUEST (01 02 03 01) and an SDTR one byte short
//                (01 02 01 period/4), each followed by a Test Unit Ready if the board asks for a command
//   COMMAND      the CDB bytes;  DATA OUT  its data;  DATA IN / STATUS / MESSAGE IN  taken and checked
//   messages     COMMAND COMPLETE, SAVE DATA POINTERS, RESTORE POINTERS, DISCONNECT (then it waits to be
//                reselected and restores its pointers at the identify), MESSAGE REJECT, SDTR reply
// Bus free ends a connection: after status and COMMAND COMPLETE the command is judged, after
// DISCONNECT the peer waits for the reselection, after an SDTR reply the agreement is kept.
//
// Judging: GOOD status with COMMAND COMPLETE is good, CHECK CONDITION counts as check; read data must
// equal what the peer last wrote over the same bytes (the board is a one-buffer loopback device) and
// sense data must be the board's eight fixed bytes (as many as the allocation length takes), else
// miscompare; an unsupported message answered with MESSAGE REJECT is good; a command cut off by a bus
// reset or ended without status counts as aborted; any other status, message or overrun is an error.
//
// Default script, repeated: SDTR once after each reset (or, with sdtr_after_reset off, once in the
// run: after a reset it stays asynchronous, as SCSI has it), Test Unit Ready, Write (6) 1 block,
// Read (6) 1 block, Request Sense (allocation length 18, or the setting's), Write (10) 2 blocks and
// Read (10) 2 blocks, both granting disconnect.
//
// Faults (PeerFaults in bench/config.h), each what a faulty or badly timed initiator does:
//   atn-at=POINT     raises ATN on the handshake of the first byte at POINT (a message for the board:
//                    MESSAGE REJECT in MESSAGE IN, ABORT at the reselection, INITIATOR DETECTED ERROR
//                    elsewhere); the board's command then ends with bus service
//   atn-late         raises ATN after that byte's ACK instead, and drops it after the last message
//                    byte's handshake instead of before its ACK: the board sees it when it is idle, or
//                    asks for one more message
//   atn-early        drops ATN right after the identify when an SDTR follows: a target may go on to
//                    the command, and the SDTR is never sent (the negotiation ends without a reply)
//   reset-at=POINT   asserts RST at POINT instead of answering the REQ there
//   reselect=US      answers a reselection only once SEL has been up US microseconds (never: not at all)
//   parity-error     every byte it sends carries a parity error
//   stop-after=N     answers no REQ of a data phase after N bytes of the command's data: its transfer
//                    count ran out, or it went off the cable, and the board's data phase never ends
// POINT is where the board first drives a phase of the command (data-in, data-out, status, message-in;
// message-out is the board's request for messages after the identify) or the reselection.
//
// Not modelled: selecting disks, tagged queues, checking the parity of what it receives.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/clock.h"
#include "bench/config.h"
#include "bench/scsi_bus.h"

namespace bench {

class PeerInitiator : public BusDevice {
public:
    static constexpr uint32_t kBlockSize = 512;  // the board's default block size

    struct Counts {
        uint32_t commands = 0;  // commands the board answered the selection of
        uint32_t good = 0;
        uint32_t check = 0;
        uint32_t miscompare = 0;
        uint32_t aborted = 0;
        uint32_t errors = 0;  // wrong status, message or data length
        uint32_t sdtr_sent = 0;
        uint32_t sdtr_agreed = 0;
        uint32_t sdtr_rejected = 0;
        uint32_t bus_resets = 0;  // resets the peer itself asserted
    };

    PeerInitiator(ScsiBus& bus, const PeerConfig& config, const Timings& timings, int board_id);
    ~PeerInitiator() override;
    PeerInitiator(const PeerInitiator&) = delete;
    PeerInitiator& operator=(const PeerInitiator&) = delete;

    // BusDevice
    const char* kind() const override { return "peer"; }
    bool reselected(int target_id) override;
    void selection_done(bool answered) override;
    void listening(int id) override;
    size_t initiator_ready(Phase p) override;
    void send(Phase p, uint8_t* out, size_t n) override;
    void receive(Phase p, const uint8_t* in, size_t n, bool parity_error) override;
    void bus_free() override;
    void bus_reset() override;
    SyncAgreement agreement(int target_id) const override;
    bool sends_parity_errors() const override { return config_.faults.parity_error; }

    // Its counts, one or two lines (a command still in progress counts as aborted).
    std::string report() const;
    const Counts& counts() const { return counts_; }
    // The counts as the report gives them: a command still in progress counts as aborted.
    Counts final_counts() const;
    bool command_in_progress() const { return state_ != State::Idle; }
    const PeerConfig& config() const { return config_; }

private:
    enum class State : uint8_t { Idle, Connected, Disconnected };

    // The command in progress.
    struct Command {
        PeerStep step = PeerStep::TestUnitReady;
        bool atn = true;
        std::array<uint8_t, 8> msg_out{};
        size_t msg_out_len = 0, msg_out_pos = 0;
        std::array<uint8_t, 16> cdb{};
        size_t cdb_len = 0, cdb_pos = 0;
        bool reads = false;   // judged by its data in
        bool writes = false;  // sends data out
        size_t data_len = 0;  // bytes the CDB asks for
        std::vector<uint8_t> data_out;
        std::vector<uint8_t> data_in;
        size_t data_pos = 0, saved_pos = 0, data_high = 0;
        bool overrun = false;
        int status = -1;
        bool complete = false;    // COMMAND COMPLETE came
        bool disconnect = false;  // DISCONNECT came; bus free then means "wait for reselection"
        bool bad_message = false;
        std::vector<uint8_t> extended;  // an extended message being taken
        bool sdtr_replied = false, sdtr_rejected = false;
        bool message_rejected = false;  // MESSAGE REJECT for the message of a message step
        SyncAgreement sdtr_reply;
        // Faults: done once per command.
        bool atn_raised = false, reset_asserted = false, stop_noted = false, reselect_noted = false;
        bool rejects_message_in = false;  // raised ATN to reject what came in MESSAGE IN
        size_t data_moved = 0;            // data bytes of the command, over all its data phases
    };

    static void on_gap(void* self);
    static void on_reset(void* self);
    static void on_atn(void* self);
    static void on_reselect_due(void* self);
    // The faults at a point of the command (bench/config.h PeerFaults).
    void at_point(PeerPoint point);
    bool resets_at(PeerPoint point);  // true: RST comes instead of an answer
    void change_atn(bool asserted);   // now, or one handshake late (atn-late)
    size_t data_allowed(size_t wanted);
    void run_next();
    bool pick_step(PeerStep& step);
    void build(PeerStep step);
    void finish();
    bool sense_is_good() const;
    void judge_command();
    void take_message(uint8_t m);
    // ATN stays up while more than one message byte is left, and drops before the last one.
    bool wants_atn() const { return cmd_.msg_out_pos + 1 < cmd_.msg_out_len; }

    ScsiBus& bus_;
    PeerConfig config_;
    Timings timings_;
    int board_id_;
    std::vector<PeerStep> script_;
    size_t next_ = 0;
    bool sdtr_done_ = false;  // since the last reset
    SyncAgreement agreement_;
    Clock::TimerId gap_timer_, reset_timer_, atn_timer_, reselect_timer_;
    bool selecting_ = false;
    bool atn_pending_ = false;     // the late ATN change: raised (true) or dropped
    PeerPoint reset_point_ = PeerPoint::None;
    bool reselect_due_ = false;    // a late answer's time has come

    State state_ = State::Idle;
    Command cmd_;
    Counts counts_;

    // What the board's buffer holds as far as the peer knows: its last writes.
    std::vector<uint8_t> image_;
    uint32_t writes_ = 0;
};

}  // namespace bench
