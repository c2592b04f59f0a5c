// A SCSI disk on the bench cable: its bus side. What a command does (its data phase, data, status and
// sense) is decided by the logical unit behind it (bench/logical_unit.h): the simulated unit with its
// medium in memory, or a real target reached over iSCSI.
//
// Phases it drives, as the initiator sees them:
//   selection with ATN  -> MESSAGE OUT (identify; while ATN stays set, more messages: an SDTR is answered
//                          in MESSAGE IN, then COMMAND because no CDB has come yet)
//   selection, no ATN   -> COMMAND
//   after the CDB       -> DATA IN / DATA OUT / STATUS, or MESSAGE IN (Save Data Pointers, Disconnect) for
//                          a Read or Write whose identify granted disconnect privilege (bit 6); then bus
//                          free and, after the access time, a reselection with identify in MESSAGE IN
//                          and the data phase from its start
//   after the data      -> STATUS (one byte) -> MESSAGE IN (00 COMMAND COMPLETE) -> BUS FREE
// The data phase is exactly the CDB's transfer length; the initiator's counter decides how much of it
// is taken, and no REQ is issued after its last byte. ATN raised at any time takes the target to
// MESSAGE OUT at its next phase change.
//
// Messages taken in MESSAGE OUT: identify, SDTR (01 03 01 period offset), ABORT (06), BUS DEVICE RESET
// (0C), MESSAGE REJECT (07, undoes an SDTR agreement just offered), NO OPERATION (08); anything else is
// answered with MESSAGE REJECT.
//
// A new command on a nexus that still holds a disconnected one aborts the held one and ends in CHECK
// CONDITION, ABORTED COMMAND, overlapped commands attempted (4Eh): the bus side keeps that sense and
// answers the initiator's next REQUEST SENSE itself.
//
// Not modelled: tagged queues, wide transfers, more than one command held disconnected at a time
// (another initiator then gets BUSY).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <memory>

#include "bench/clock.h"
#include "bench/config.h"
#include "bench/logical_unit.h"
#include "bench/memory_unit.h"
#include "bench/scsi_bus.h"

namespace bench {

class DiskTarget : public ScsiTarget {
public:
    // With no unit given, the simulated unit of `config`.
    DiskTarget(ScsiBus& bus, const DiskConfig& config, const Timings& timings,
               std::unique_ptr<LogicalUnit> unit = nullptr);
    ~DiskTarget() override;
    DiskTarget(const DiskTarget&) = delete;
    DiskTarget& operator=(const DiskTarget&) = delete;

    // ScsiTarget
    bool select(int initiator_id, bool atn) override;
    Phase phase() const override { return phase_; }
    void write_byte(uint8_t value) override;
    uint8_t read_byte() override;
    void set_atn(bool asserted) override;
    void bus_reset() override;
    uint64_t take_busy_ns() override;
    SyncAgreement agreement(int initiator_id) const override { return agreements_[initiator_id & 7]; }
    bool parity_fault() const override { return config_.parity_fault; }

    const DiskConfig& config() const { return config_; }
    LogicalUnit& unit() { return *unit_; }
    const LogicalUnit& unit() const { return *unit_; }
    // The simulated unit's medium, for tests and inspection (null for another unit).
    MemoryUnit* memory_unit() { return dynamic_cast<MemoryUnit*>(unit_.get()); }
    const MemoryUnit* memory_unit() const { return dynamic_cast<const MemoryUnit*>(unit_.get()); }
    // The same for the default 512-byte blocks: block `lba` (zeros where never written, or without a
    // simulated unit) and the number of blocks written at least once.
    static constexpr uint32_t kBlockSize = 512;
    std::array<uint8_t, kBlockSize> block(uint32_t lba) const;
    void set_block(uint32_t lba, const std::array<uint8_t, kBlockSize>& data);
    size_t allocated_blocks() const;
    // A command waits disconnected for its reselection.
    bool has_disconnected_command() const { return parked_; }

private:
    // What the target does next once the bytes of the present phase are through.
    enum class Next : uint8_t { Command, Data, Status, MsgIn, BusFree, Disconnect };
    // Who supplies the data phase: the unit, or the bus side's own sense reply.
    enum class DataSource : uint8_t { None, Unit, BusSense };

    // Phase sequencing.
    void go(Next next);
    void enter(Phase p);
    void release_bus();
    void finish_message_out();
    void take_message_out_byte(uint8_t value);
    bool message_out_complete() const;
    void handle_message_out();
    void queue_message_in(std::initializer_list<uint8_t> bytes, Next after);
    void reply_message(std::initializer_list<uint8_t> bytes);
    void drop_rest_of_message_in();
    static size_t message_length(const uint8_t* m, size_t avail);

    // Commands.
    void execute();
    void finish_command(uint8_t status);
    void end_data_phase();
    void log_data_phase_end();
    void trace_data_byte(uint8_t b);

    // Disconnection and reselection.
    void park();
    void try_reselect();
    void drop_parked();

    int lun() const;

    ScsiBus& bus_;
    DiskConfig config_;
    Timings timings_;

    std::unique_ptr<LogicalUnit> unit_;

    // Per initiator: synchronous agreement; overlapped-commands sense the bus side answers itself.
    std::array<SyncAgreement, ScsiBus::kIds> agreements_{};
    uint8_t overlapped_mask_ = 0;

    // The connection.
    Phase phase_ = Phase::BusFree;
    int initiator_ = -1;
    bool atn_ = false;
    int identify_ = -1;  // identify message of this nexus, -1: none came (selection without ATN)
    uint64_t busy_ns_ = 0;
    Next resume_ = Next::Command;  // where MESSAGE OUT returns to
    int messages_out_ = 0;         // complete messages taken in this MESSAGE OUT phase
    std::array<uint8_t, 16> msg_out_{};
    size_t msg_out_len_ = 0;        // bytes of the message being taken (may exceed the buffer)
    std::array<uint8_t, 16> msg_in_{};
    size_t msg_in_len_ = 0, msg_in_pos_ = 0;
    size_t replies_len_ = 0;  // message-in bytes queued as replies in this MESSAGE OUT phase
    Next after_msg_in_ = Next::BusFree;
    bool last_msg_in_was_sdtr_ = false;

    std::array<uint8_t, 16> cdb_{};
    size_t cdb_len_ = 0, cdb_need_ = 0;
    uint8_t status_ = scsi::kGood;

    // The data phase.
    DataSource source_ = DataSource::None;
    bool data_out_ = false;
    std::array<uint8_t, scsi::kSenseLength> reply_{};
    uint64_t data_len_ = 0, data_pos_ = 0, saved_pos_ = 0;
    uint64_t corrupt_pos_ = UINT64_MAX;
    std::string trace_data_;  // the bytes of the data phase under way, for the bus trace

    // A command waiting disconnected.
    bool parked_ = false;
    int parked_initiator_ = -1;
    struct ParkedCommand {
        int identify;
        bool data_out;
        uint64_t data_len, saved_pos, corrupt_pos;
    } parked_command_{};
    Clock::EventId reselect_event_ = 0;
};

}  // namespace bench
