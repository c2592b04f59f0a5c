// A SCSI disk on the bench cable: its bus side, which owns the nexus. What a command does (its data
// phase, data and status) is decided by the logical unit behind it (bench/logical_unit.h): the
// simulated unit with its medium in memory, or a real target reached over iSCSI.
//
// Phases it drives, as the initiator sees them:
//   selection with ATN  -> MESSAGE OUT (identify; while ATN stays set, more messages: an SDTR is answered
//                          in MESSAGE IN, then COMMAND because no CDB has come yet)
//   selection, no ATN   -> COMMAND
//   after the CDB       -> (command overhead) DATA IN / DATA OUT / STATUS, or MESSAGE IN (Save Data
//                          Pointers, Disconnect) for a medium command whose identify granted disconnect
//                          privilege (bit 6); then bus free and, after the access time, a reselection
//                          with identify in MESSAGE IN and the data phase from its start
//   after the data      -> STATUS (one byte) -> MESSAGE IN (00 COMMAND COMPLETE) -> BUS FREE
// A medium command without disconnect lets the access time pass before its data phase. The data phase
// is exactly what the unit planned; the initiator's counter decides how much of it is taken, and no REQ
// is issued after its last byte. ATN raised at any time takes the target to MESSAGE OUT at its next
// phase change. A reselection waits, SEL up, until the initiator answers or 250 ms pass; then the disk
// tries again after the reselection time.
//
// Messages taken in MESSAGE OUT: identify, SDTR (01 03 01 period offset), ABORT (06), BUS DEVICE RESET
// (0C), MESSAGE REJECT (07, undoes an SDTR agreement just offered), NO OPERATION (08); anything else is
// answered with MESSAGE REJECT.
//
// Every command, once its CDB is in (its length by the group code), passes the checks of the nexus in
// this order before it reaches the unit:
//   a command held disconnected   another initiator's: BUSY. The same initiator's: the held one is
//                                 aborted, and the new one ends in CHECK CONDITION, ABORTED COMMAND,
//                                 overlapped commands attempted (4Eh)
//   the logical unit              one the unit does not have: CHECK CONDITION, ILLEGAL REQUEST, logical
//                                 unit not supported (25h)
//   a unit attention              pending for this initiator (a unit that reports resets raises one for
//                                 every initiator at power-on, bus reset and BUS DEVICE RESET): CHECK
//                                 CONDITION, UNIT ATTENTION, power on or reset (29h), and it is reported
// REQUEST SENSE and INQUIRY pass the last two. Sense is held per initiator, as a SCSI-2 target without
// queues holds it: the sense of a CHECK CONDITION waits for that initiator's next command. A REQUEST
// SENSE is answered here while there is something to report (a missing unit, held sense, a pending unit
// attention, in this order), cut to its allocation length (0 asks for 4 bytes), and that ends it. A
// REQUEST SENSE with nothing to report, and every other command, go to the unit; a command that reaches
// the unit ends the held sense (its own CHECK CONDITION holds new sense). RST and BUS DEVICE RESET drop
// all held sense.
//
// Fault settings (bench/config.h), each what a faulty or older target does on a real cable:
//   ignore-atn        after the identify it takes no more messages: ATN still set, it goes on to COMMAND
//   stay-connected    after COMMAND COMPLETE it keeps BSY and asks for another command (COMMAND)
//   save-only         Save Data Pointers where it would disconnect, then straight on to the data phase
//   bad-identify      its reselection's identify byte has bit 7 clear (00h for LUN 0)
//   wrong-data-phase  after a reselection the other data phase than the command's: its bytes go
//                     nowhere, the command is dropped and ends in CHECK CONDITION
//   drop-command      after the command bytes it goes bus free, without status or message (a target
//                     that drops a command it cannot take)
//   reject-extended   takes no extended message (SCSI-1): after the first byte (01h) it goes to MESSAGE
//                     IN with MESSAGE REJECT at once, although ATN is still asserted
//   reply-offset, reply-period    SDTR replies with these values whatever was asked
//   reject-sdtr-after=N           agrees to N SDTRs after power-on, answers Message Reject to the rest
//
// Not modelled: tagged queues, wide transfers, more than one command held disconnected at a time
// (another initiator then gets BUSY).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/clock.h"
#include "bench/config.h"
#include "bench/logical_unit.h"
#include "bench/memory_unit.h"
#include "bench/scsi_bus.h"

namespace bench {

class DiskTarget : public BusDevice {
public:
    // With no unit given, the simulated unit of `config`.
    DiskTarget(ScsiBus& bus, const DiskConfig& config, const Timings& timings,
               std::unique_ptr<LogicalUnit> unit = nullptr);
    ~DiskTarget() override;
    DiskTarget(const DiskTarget&) = delete;
    DiskTarget& operator=(const DiskTarget&) = delete;

    // BusDevice
    const char* kind() const override { return "disk"; }
    bool selected(int initiator_id, bool atn) override;
    void selection_done(bool answered) override;
    size_t target_ready() override;
    void send(Phase p, uint8_t* out, size_t n) override;
    void receive(Phase p, const uint8_t* in, size_t n, bool parity_error) override;
    void transfer_done(Phase p, size_t n) override;
    void atn_changed(bool asserted) override;
    void bus_free() override;
    void bus_reset() override;
    SyncAgreement agreement(int initiator_id) const override { return initiators_[initiator_id & 7].agreement; }
    bool sends_parity_errors() const override { return config_.parity_fault; }

    const DiskConfig& config() const { return config_; }
    LogicalUnit& unit() { return *unit_; }
    const LogicalUnit& unit() const { return *unit_; }
    // The simulated unit's medium, for tests and inspection (null for another unit).
    MemoryUnit* memory_unit() { return dynamic_cast<MemoryUnit*>(unit_.get()); }
    const MemoryUnit* memory_unit() const { return dynamic_cast<const MemoryUnit*>(unit_.get()); }
    // The same in 512-byte pieces, the default block size: the first 512 bytes of block `lba` (zeros
    // where never written, or without a simulated unit), and the number of blocks written at least
    // once. For other block sizes memory_unit()->block() gives the whole block.
    static constexpr uint32_t kBlockSize = 512;
    std::array<uint8_t, kBlockSize> block(uint32_t lba) const;
    void set_block(uint32_t lba, const std::array<uint8_t, kBlockSize>& data);
    size_t allocated_blocks() const;
    // A command waits disconnected for its reselection.
    bool has_disconnected_command() const { return parked_; }
    // The phase the disk drives (BusFree when it is not connected).
    Phase phase() const { return phase_; }

private:
    // What the target does next once the bytes of the present phase are through.
    enum class Next : uint8_t { Command, Data, Status, MsgIn, BusFree, Disconnect };
    // Who supplies the data phase: the unit, or the bus side's own sense reply.
    // Wrong: a data phase in the other direction than the command's (a fault setting).
    enum class DataSource : uint8_t { None, Unit, BusSense, Wrong };

    static void on_delay(void* self);
    static void on_reselect(void* self);

    // Phase sequencing.
    void go(Next next);
    void go_after(uint64_t delay_ns, Next next);
    void enter(Phase p);
    void release_bus();
    void take_message_out_byte(uint8_t value);
    bool message_out_complete() const;
    void handle_message_out();
    void queue_message_in(std::initializer_list<uint8_t> bytes, Next after);
    void reply_message(std::initializer_list<uint8_t> bytes);
    void drop_rest_of_message_in();

    // Commands.
    void take_command_bytes(const uint8_t* in, size_t n);
    void execute();
    bool nexus_refuses();
    bool answer_request_sense();
    void refuse(const scsi::Sense& sense);
    void set_status(const UnitStatus& end);
    void finish_command(const UnitStatus& end);
    void end_data_phase();
    void raise_unit_attention();

    // Disconnection and reselection.
    void park();
    void try_reselect();
    void drop_parked();
    void lose_unit();

    int lun() const;

    ScsiBus& bus_;
    DiskConfig config_;
    Timings timings_;
    std::unique_ptr<LogicalUnit> unit_;
    Clock::TimerId delay_timer_, reselect_timer_;
    Next delayed_next_ = Next::Command;

    // The nexus with each initiator.
    struct Initiator {
        SyncAgreement agreement;
        std::vector<uint8_t> sense;  // held for its next REQUEST SENSE (empty: none)
        bool unit_attention = false;
    };
    std::array<Initiator, ScsiBus::kIds> initiators_{};
    uint32_t sdtr_requests_ = 0;  // since power-on, for the reject-after setting

    // The connection.
    Phase phase_ = Phase::BusFree;
    bool ready_ = false;  // REQ may go up in the present phase (false while the disk is busy)
    int initiator_ = -1;
    int identify_ = -1;  // identify message of this nexus, -1: none came (selection without ATN)
    Next resume_ = Next::Command;  // where MESSAGE OUT returns to
    int messages_out_ = 0;         // complete messages taken in this MESSAGE OUT phase
    std::array<uint8_t, 16> msg_out_{};
    size_t msg_out_len_ = 0;        // bytes of the message being taken (may exceed the buffer)
    std::array<uint8_t, 16> msg_in_{};
    size_t msg_in_len_ = 0, msg_in_pos_ = 0;
    size_t replies_len_ = 0;  // message-in bytes queued as replies in this MESSAGE OUT phase
    Next after_msg_in_ = Next::BusFree;
    bool last_msg_in_was_sdtr_ = false;
    bool rejecting_ = false;  // the message out being taken is refused at its first byte (reject-extended)

    UnitCommand command_;  // the CDB as it comes in; complete once `cdb_got_` reaches its length
    size_t cdb_got_ = 0;
    uint8_t status_ = scsi::kGood;

    // The data phase.
    DataSource source_ = DataSource::None;
    bool data_out_ = false;
    bool medium_ = false;
    std::vector<uint8_t> reply_;  // the bus side's own data: the sense REQUEST SENSE takes
    uint64_t data_len_ = 0, data_pos_ = 0, saved_pos_ = 0;
    uint64_t corrupt_pos_ = UINT64_MAX;

    // A command waiting disconnected.
    bool parked_ = false;
    bool reselecting_ = false;
    int parked_initiator_ = -1;
    struct ParkedCommand {
        int identify;
        bool data_out;
        uint64_t data_len, saved_pos, corrupt_pos;
    } parked_command_{};
    bool reported_lost_ = false;
};

}  // namespace bench
